#include "internal/trust.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ownership.h"

namespace ZAV {

namespace {

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;

// strerror_r comes in two shapes, the GNU one returning the text and the XSI one filling the
// buffer; either is safe beside other threads, which strerror is not everywhere.
[[maybe_unused]] inline const char* errorTextOf(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] inline const char* errorTextOf(const char* text, const char*) { return text; }

std::string errorText(int code) {
  char buffer[256];
  buffer[0] = '\0';
  return errorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether the file of fd carries an access ACL beyond its mode. An O_PATH descriptor takes no
// fgetxattr; its name in /proc leads to the opened file and nowhere else.
bool hasAccessAcl(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::getxattr(self.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Why a directory or program on the way (opened as fd) is not root's alone; empty when it is. A
// sticky directory of root's may take others' entries, but none of them can take root's away.
std::string untrusted(const std::string& shown, int fd, const struct stat& st) {
  if (st.st_uid != 0)
    return shown + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
  const mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
  if (writable == 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) return std::string();
  // With an ACL the group bits are its mask: the write may be a named user's or group's.
  std::string who;
  if (writable & S_IWGRP)
    who = hasAccessAcl(fd) ? "its group or by the users and groups its ACL names" : "its group";
  if (writable & S_IWOTH) who += who.empty() ? "others" : " and by others";
  return shown + " is writable by " + who + " (mode " + modeText(st.st_mode) + ")";
}

// The components of a path, pushed so that the first is at the back; empty ones (from "//" or
// a trailing '/') name nothing.
void pushComponents(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
}

// The directory one up from shown, as a text for the messages.
std::string parentText(const std::string& shown) {
  if (shown.empty() || shown[0] != '/') return shown + "/..";
  std::string::size_type slash = shown.rfind('/');
  return slash == 0 ? "/" : shown.substr(0, slash);
}

// What a directory is called in the messages: at ends with '/', or is empty for the working
// directory.
std::string directoryText(const std::string& at) {
  if (at.empty()) return ".";
  if (at == "/") return at;
  return at.substr(0, at.size() - 1);
}

bool openDirectory(int base, const char* name, const std::string& shown, UniqueFd& fd,
                   struct stat& st, std::string& why) {
  fd.reset(::openat(base, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    why = "cannot check " + shown + ": " + errorText(errno);
    return false;
  }
  return true;
}

// The root directory, checked.
bool openRoot(UniqueFd& dir, struct stat& st, std::string& why) {
  if (!openDirectory(AT_FDCWD, "/", "/", dir, st, why)) return false;
  why = untrusted("/", dir.get(), st);
  return why.empty();
}

// The working directory, where a relative path starts, checked with every directory above it.
// The climb goes through ".." from the descriptors themselves, so that it checks the directories
// the working directory really lies in; getcwd only names them in the messages.
bool openWorkingDirectory(UniqueFd& dir, struct stat& st, std::string& why) {
  char name[PATH_MAX];
  std::string shown = ::getcwd(name, sizeof name) != nullptr ? name : ".";
  if (!openDirectory(AT_FDCWD, ".", shown, dir, st, why)) return false;
  UniqueFd current;
  struct stat currentSt;
  if (!openDirectory(dir.get(), ".", shown, current, currentSt, why)) return false;
  for (;;) {
    why = untrusted(shown, current.get(), currentSt);
    if (!why.empty()) return false;
    UniqueFd parent;
    struct stat parentSt;
    const std::string parentShown = parentText(shown);
    if (!openDirectory(current.get(), "..", parentShown, parent, parentSt, why)) return false;
    if (parentSt.st_dev == currentSt.st_dev && parentSt.st_ino == currentSt.st_ino) return true;
    current = std::move(parent);
    currentSt = parentSt;
    shown = parentShown;
  }
}

// The target of the link opened as fd.
bool readLink(const UniqueFd& fd, const struct stat& st, std::string& target) {
  std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  ssize_t n;
  while ((n = ::readlinkat(fd.get(), "", buffer.data(), buffer.size())) >=
         static_cast<ssize_t>(buffer.size()))
    buffer.resize(buffer.size() * 2);
  if (n < 0) return false;
  if (n == 0) {
    errno = ENOENT;
    return false;
  }
  target.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

// Walks path for a caller that is root; false with why when something on the way is not root's
// alone.
bool walk(const std::string& path, std::string& why) {
  // Nothing to run: the run fails as it always did.
  if (path.empty()) return true;
  // posix_spawnp would look such a name up in $PATH, directories this walk never sees.
  if (path.find('/') == std::string::npos) {
    why = "it is named without a directory, and a program run as root is named by its path";
    return false;
  }
  UniqueFd dir;
  struct stat dirSt;
  // The text naming dir in the messages, ending with '/' (empty: the working directory).
  std::string at;
  if (path[0] == '/') {
    if (!openRoot(dir, dirSt, why)) return false;
    at = "/";
  } else if (!openWorkingDirectory(dir, dirSt, why)) {
    return false;
  }

  std::vector<std::string> pending;
  pushComponents(path, pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const std::string shown = at + name;
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        why = "cannot check " + shown + ": " + errorText(error);
        return false;
      }
      // The exec will find nothing either, unless someone else can put an entry there first.
      if ((dirSt.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
      why = shown + " does not exist, and " + directoryText(at) +
            " takes new entries from others (mode " + modeText(dirSt.st_mode) + ")";
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) {
        why = shown + " is a symbolic link owned by uid " + std::to_string(st.st_uid) +
              ", not by root";
        return false;
      }
      std::string target;
      if (++links > kMaxLinks) {
        why = "cannot check " + shown + ": " + errorText(ELOOP);
        return false;
      }
      if (!readLink(fd, st, target)) {
        why = "cannot read the symbolic link " + shown + ": " + errorText(errno);
        return false;
      }
      // A relative target goes on from the link's own directory, which dir still is.
      pushComponents(target, pending);
      if (target[0] == '/') {
        if (!openRoot(dir, dirSt, why)) return false;
        at = "/";
      }
      continue;
    }
    why = untrusted(shown, fd.get(), st);
    if (!why.empty()) return false;
    if (pending.empty()) return true;
    // The exec stops here too (ENOTDIR), at an entry that only root can replace.
    if (!S_ISDIR(st.st_mode)) return true;
    dir = std::move(fd);
    dirSt = st;
    at = shown + "/";
  }
  // A path of only '/' and links to it: a directory, which no exec runs.
  return true;
}

}  // namespace

bool mayRunProgram(const std::string& path, std::string& refusal) {
  refusal.clear();
  if (::geteuid() != 0) return true;
  std::string why;
  if (walk(path, why)) return true;
  refusal = "Refusing to run " + path + " as root: " + why;
  return false;
}

bool acceptProgram(const TraceScope& trc, const String& path) {
  CharStar text = path.c_str();
  std::string refusal;
  if (mayRunProgram(std::string(text.get(), text.size()), refusal)) return true;
  ZAV_ERROR("%s", refusal.c_str());
  return false;
}

bool acceptCommand(const TraceScope& trc, const String& command) {
  if (::geteuid() != 0) return true;
  Array<String> words;
  if (!Util::splitCommand(command, words) || words.getSize() == 0) return true;
  // runCommand refuses a word holding a NUL character before it starts anything.
  if (words[0].view().find(XMLCh(0)) != std::u16string_view::npos) return true;
  return acceptProgram(trc, words[0]);
}

}  // namespace ZAV
