// Helpers of the save tests (save_test, update_test, savefaults_test, concurrency_test): an
// install home with its configuration directory, a child process that may run as another user,
// and the extended attributes and POSIX ACLs of a file, read and set with the system calls.
#ifndef ZAVAGT_TESTS_SAVETEST_H
#define ZAVAGT_TESTS_SAVETEST_H

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"
#include "zav.h"

namespace savetest {

inline std::string hostName() {
  ZAV::CharStar name = ZAV::Util::getHostName().c_str();
  return std::string(name.get(), name.size());
}

// An install home with a configuration directory, named by MORVEXHOME while it lives.
class Home {
 public:
  Home()
      : dir_(root_.file("home")), config_(dir_ + "/config/"), env_(ZAV::MORVEXHOME, dir_.c_str()) {
    testutil::makeDirs(config_);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::string& root() const { return root_.path(); }
  // Ends with '/'.
  const std::string& configDir() const { return config_; }
  std::string configName(const std::string& productCode = "ux") const {
    return hostName() + "_" + productCode + ".cfg";
  }
  std::string configFile(const std::string& productCode = "ux") const {
    return config_ + configName(productCode);
  }

 private:
  testutil::TempDir root_;
  std::string dir_;
  std::string config_;
  testutil::ScopedEnv env_;
};

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

inline struct stat statOf(const std::string& path) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// Who a child runs as.
struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// What a child reported: its exit status (77: it could not become the identity) and its text.
struct ChildReport {
  int status = -1;
  std::string text;
};

// Runs body in a child process, as the identity when one is given (which needs root), and
// collects the text body returns. A child that hangs is ended by an alarm.
inline ChildReport inChild(const Identity* as, const std::function<std::string()>& body) {
  ChildReport report;
  int fds[2];
  if (pipe(fds) != 0) return report;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(120);
    if (as && (setgroups(as->groups.size(), as->groups.data()) != 0 || setgid(as->gid) != 0 ||
               setuid(as->uid) != 0))
      _exit(77);
    std::string text = body();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      report.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  report.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return report;
}

// Every extended attribute of a file (not following a link): name -> value.
inline std::map<std::string, std::string> attributesOf(const std::string& path) {
  std::map<std::string, std::string> out;
  char list[4096];
  ssize_t size = llistxattr(path.c_str(), list, sizeof list);
  for (ssize_t i = 0; i < size; i += static_cast<ssize_t>(std::strlen(list + i)) + 1) {
    char value[4096];
    ssize_t n = lgetxattr(path.c_str(), list + i, value, sizeof value);
    out[list + i] = n >= 0 ? std::string(value, static_cast<std::size_t>(n)) : "?";
  }
  return out;
}

// One entry of a POSIX ACL: tag (ACL_USER_OBJ 1, ACL_USER 2, ACL_GROUP_OBJ 4, ACL_GROUP 8,
// ACL_MASK 0x10, ACL_OTHER 0x20), permission bits (4 read, 2 write, 1 execute) and, for users
// and groups, the id.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// The value of system.posix_acl_access for the entries (given in the kernel's order: by tag,
// then by id), in the kernel's little-endian form: version 2, then 8 bytes an entry.
inline std::string aclValue(const std::vector<AclEntry>& entries) {
  std::string out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.tag == 2 || e.tag == 8 ? e.id : 0xFFFFFFFFu, 4);
  }
  return out;
}

// The ACL u::rw-, u:<reader>:r--, g::---, m::r--, o::---: the owner and one other user may read
// the file, its group may not (the mode reads 0640).
inline std::string ownerAndOneReader(std::uint32_t reader) {
  return aclValue({{1, 6, 0}, {2, 4, reader}, {4, 0, 0}, {0x10, 4, 0}, {0x20, 0, 0}});
}

// Sets an attribute; false, with errno, where the file system or the caller may not.
inline bool setAttribute(const std::string& path, const std::string& name,
                         const std::string& value) {
  return lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

}  // namespace savetest

#endif  // ZAVAGT_TESTS_SAVETEST_H
