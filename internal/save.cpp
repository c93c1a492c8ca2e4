#include "internal/save.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/sys.h"

namespace ZAV {

namespace {

const char kTempPrefix[] = ".zavcfg.";

// A file this save created; removed (through the table) on destruction unless kept.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }
  void set(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }
  void discard() {
    if (!path_.empty()) sys::calls().unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

// Closes through the table, so that a failing close(2) can be seen and injected.
bool closeFd(UniqueFd& fd) {
  int raw = fd.release();
  return raw < 0 || sys::calls().close(raw) == 0;
}

// A write that takes no byte makes no progress: reported as an I/O error rather than retried.
bool writeAll(int fd, const char* data, std::size_t size) {
  const sys::Table& sys = sys::calls();
  while (size > 0) {
    ssize_t n = sys.write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAllAt(int fd, const std::string& bytes) {
  const sys::Table& sys = sys::calls();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = sys.pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readAllAt(int fd, std::string& bytes) {
  const sys::Table& sys = sys::calls();
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = sys.pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The directory part of path, ending with '/'; "./" for a bare name.
std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The link's text. false with errno when it cannot be read.
bool readLink(const std::string& path, off_t sizeHint, std::string& text) {
  std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) + 1 : 256;
  for (;;) {
    std::vector<char> buffer(size);
    ssize_t n = sys::calls().readlink(path.c_str(), buffer.data(), size);
    if (n < 0) return false;
    // A link that fills the buffer may have been cut: read it again with more room.
    if (static_cast<std::size_t>(n) < size) {
      text.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    size *= 2;
  }
}

// Six characters for a temporary name. The name need not be secret, only unlikely to be taken:
// creation is exclusive and a taken name is simply tried again.
void randomSuffix(char* out) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                             (static_cast<unsigned long long>(::getpid()) << 40) ^
                             reinterpret_cast<unsigned long long>(out);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (int i = 0; i < 6; i++) out[i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

// Creates a new file in dir (ending with '/') under a fresh name, exclusively and never through
// a link, with mode (less the umask). false with errno when no name could be had.
bool createExclusive(const std::string& dir, mode_t mode, UniqueFd& fd, TempFile& file) {
  std::string path = dir + kTempPrefix + "XXXXXX";
  char* suffix = &path[path.size() - 6];
  for (int attempt = 0; attempt < 100; attempt++) {
    randomSuffix(suffix);
    int rc =
        sys::calls().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (rc >= 0) {
      fd.reset(rc);
      file.set(path);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Makes a rename in dir survive a crash. Not a failure of the save when it cannot be done: the
// new file is in place and complete by then.
void syncDirectory(const std::string& dir) {
  int rc = sys::calls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (rc < 0) return;
  UniqueFd fd(rc);
  sys::calls().fsync(fd.get());
  closeFd(fd);
}

// The names in a NUL-separated list, as the *listxattr calls give it.
std::vector<std::string> splitNames(const std::vector<char>& list, std::size_t size) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (list[i] != '\0') continue;
    if (i > start) names.emplace_back(&list[start], i - start);
    start = i + 1;
  }
  return names;
}

// The extended attribute names of a file, by path (not following a link) when fd < 0. A file
// system without extended attributes has none. false with errno otherwise.
bool listAttributes(const std::string& path, int fd, std::vector<std::string>& names) {
  const sys::Table& sys = sys::calls();
  names.clear();
  for (;;) {
    ssize_t size =
        fd < 0 ? sys.llistxattr(path.c_str(), nullptr, 0) : sys.flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    std::vector<char> list(static_cast<std::size_t>(size));
    ssize_t got = fd < 0 ? sys.llistxattr(path.c_str(), list.data(), list.size())
                         : sys.flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) return false;
    names = splitNames(list, static_cast<std::size_t>(got));
    return true;
  }
}

// One attribute's value, by path (not following a link) when fd < 0. false with errno (ENODATA
// when the file has no such attribute).
bool getAttribute(const std::string& path, int fd, const std::string& name, std::string& value) {
  const sys::Table& sys = sys::calls();
  for (;;) {
    ssize_t size = fd < 0 ? sys.lgetxattr(path.c_str(), name.c_str(), nullptr, 0)
                          : sys.fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    ssize_t got = fd < 0 ? sys.lgetxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size())
                         : sys.fgetxattr(fd, name.c_str(), buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
  }
}

// Attributes a new file may get from its directory (a default ACL) or its creator, and which the
// old file did not have: removed, so that the new file grants no access the old one did not.
bool isRemovableOnNewFile(const std::string& name) {
  return name == "system.posix_acl_access" || name.compare(0, 5, "user.") == 0;
}

// Gives the new file (fd) the extended attributes of the old one (at path): the same names with
// the same values. false with errno and the attribute's name in failed otherwise.
bool copyAttributes(const std::string& path, int fd, std::string& failed) {
  std::vector<std::string> names, present;
  if (!listAttributes(path, -1, names) || !listAttributes(path, fd, present)) {
    failed = "(list)";
    return false;
  }
  for (const std::string& name : names) {
    std::string value, now;
    if (!getAttribute(path, -1, name, value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      failed = name;
      return false;
    }
    if (getAttribute(path, fd, name, now) && now == value) continue;
    if (sys::calls().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      failed = name;
      return false;
    }
  }
  for (const std::string& name : present) {
    bool kept = false;
    for (const std::string& n : names) kept = kept || n == name;
    if (kept || !isRemovableOnNewFile(name)) continue;
    if (sys::calls().fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
      failed = name;
      return false;
    }
  }
  return true;
}

// Whether a refused rename is one that a rewrite in place gets round: a bind-mounted file or a
// name on another file system (EXDEV, EBUSY), a sticky directory or a policy that lets the file be
// written but not replaced (EPERM, EACCES).
bool renameRefusal(int error) {
  return error == EXDEV || error == EBUSY || error == EPERM || error == EACCES;
}

// Writes old back as the whole content of fd. false when it cannot be done.
bool putBack(int fd, const std::string& old) {
  const sys::Table& sys = sys::calls();
  return writeAllAt(fd, old) && sys.ftruncate(fd, static_cast<off_t>(old.size())) == 0 &&
         sys.fsync(fd) == 0;
}

long long millisecondsNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Takes an exclusive flock on fd by the deadline (milliseconds of CLOCK_MONOTONIC). false with
// errno: EWOULDBLOCK when another holder kept it past the deadline.
bool lockBy(int fd, long long deadline) {
  long long pause = 1;
  for (;;) {
    if (sys::calls().flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    long long left = deadline - millisecondsNow();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    // Short pauses that grow: a lock held for one save is usually free again within a few ms.
    long long wait = pause < left ? pause : left;
    struct timespec ts = {static_cast<time_t>(wait / 1000),
                          static_cast<long>(wait % 1000) * 1000000};
    ::nanosleep(&ts, nullptr);
    if (pause < 16) pause *= 2;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool walkLinks(const std::string& name, LinkWalk& walk) {
  const sys::Table& sys = sys::calls();
  std::string current = name;
  // Each link followed, with its owner, for the protected-link rule.
  std::vector<std::pair<std::string, uid_t>> links;
  for (;;) {
    if (sys.lstat(current.c_str(), &walk.st) != 0) {
      if (errno != ENOENT) {
        walk.step = "looking up the file";
        walk.error = errno;
        return false;
      }
      walk.exists = false;
      break;
    }
    if (!S_ISLNK(walk.st.st_mode)) {
      walk.exists = true;
      break;
    }
    std::string link;
    int error = 0;
    if (walk.followed == kMaxLinks)
      error = ELOOP;
    else if (!readLink(current, walk.st.st_size, link))
      error = errno;
    else if (link.empty())
      error = ENOENT;
    if (error != 0) {
      walk.step = "following a symbolic link";
      walk.error = error;
      return false;
    }
    links.emplace_back(current, walk.st.st_uid);
    current = link[0] == '/' ? link : directoryOf(current) + link;
    walk.followed++;
  }
  const uid_t caller = ::geteuid();
  const uid_t owner = walk.exists ? walk.st.st_uid : caller;
  for (const auto& l : links) {
    if (l.second == caller || l.second == owner) continue;
    walk.refusal = "refusing to follow symbolic link " + l.first + ": its owner (uid " +
                   std::to_string(l.second) + ") is neither the caller (uid " +
                   std::to_string(caller) + ") nor the owner of the file it leads to (uid " +
                   std::to_string(owner) + ")";
    return false;
  }
  walk.target = current;
  return true;
}

void FileSave::reason(const char* step, int error) {
  step_ = std::string(step) + ": " + std::strerror(error);
  ZAV_ERROR("Saving %s: %s", target_.empty() ? shown_.c_str() : target_.c_str(), step_.c_str());
}

void FileSave::summary(const char* format) {
  ZAV_ERROR(format, shown_.c_str());
  if (!step_.empty()) ZAV_CAUSE("%s", step_.c_str());
}

bool FileSave::prepare() {
  const sys::Table& sys = sys::calls();
  LinkWalk walk;
  if (!walkLinks(shown_, walk)) {
    if (!walk.refusal.empty()) {
      ZAV_ERROR("Saving %s: %s", shown_.c_str(), walk.refusal.c_str());
      step_ = walk.refusal;
    } else {
      reason(walk.step, walk.error);
    }
    summary("Failed to open file in write mode: %s");
    return false;
  }
  old_ = walk.st;
  exists_ = walk.exists;
  target_ = walk.target;
  dir_ = directoryOf(target_);
  if (walk.followed > 0)
    ZAV_DETAIL("%s is a symbolic link; saving its target %s", shown_.c_str(), target_.c_str());
  // A file that may not be written keeps its protection although its directory could take a
  // new one: refused as opening it for writing would be.
  if (exists_ && sys.faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    reason("checking write access", errno);
    summary("Failed to open file in write mode: %s");
    return false;
  }
  return true;
}

bool FileSave::commit(const std::string& bytes) {
  std::string why;
  // Only a regular file is rewritten in place; anything else standing at the name is replaced.
  const bool regular = exists_ && S_ISREG(old_.st_mode);
  if (regular && old_.st_nlink > 1) {
    why = "it has " + std::to_string(old_.st_nlink) + " hard links";
  } else if (regular && ::geteuid() != 0 && old_.st_uid != ::geteuid()) {
    why = "its owner cannot be given to a new file";
  } else {
    Outcome outcome = replace(bytes, regular, why);
    if (outcome == Outcome::DONE) {
      ZAV_DETAIL("Saved %s by replacing it", target_.c_str());
      return true;
    }
    if (outcome == Outcome::REPORTED) return false;
    if (outcome == Outcome::FAILED) {
      summary("Failed to write to file: %s");
      return false;
    }
  }
  return rewriteInPlace(bytes, why);
}

FileSave::Outcome FileSave::replace(const std::string& bytes, bool canFallBack, std::string& why) {
  const sys::Table& sys = sys::calls();
  UniqueFd fd;
  TempFile temp;
  // A new file is created with the mode fopen would use, so that the umask and the directory's
  // default ACL apply as they always did; a replacement starts owner-only and takes the old
  // file's attributes and bits before it becomes visible.
  if (!createExclusive(dir_, exists_ ? 0600 : 0666, fd, temp)) {
    int error = errno;
    if (canFallBack && (error == EACCES || error == EPERM)) {
      why = std::string("the directory takes no new file (") + std::strerror(error) + ")";
      return Outcome::FALLBACK;
    }
    reason("creating a new file beside it", error);
    // Reported as opening the file was: no byte has been written anywhere.
    summary("Failed to open file in write mode: %s");
    return Outcome::REPORTED;
  }
  if (!writeAll(fd.get(), bytes.data(), bytes.size())) {
    reason("writing the new text", errno);
    return Outcome::FAILED;
  }
  if (exists_) {
    // The owner goes first: changing it clears set-ID bits and file capabilities, which the
    // attributes and the mode then put back.
    struct stat now;
    if (sys.fstat(fd.get(), &now) != 0) {
      reason("reading the new file's status", errno);
      return Outcome::FAILED;
    }
    if ((now.st_uid != old_.st_uid || now.st_gid != old_.st_gid) &&
        sys.fchown(fd.get(), old_.st_uid, old_.st_gid) != 0) {
      if (!canFallBack) {
        reason("giving the new file the old owner", errno);
        return Outcome::FAILED;
      }
      why = std::string("its owner and group cannot be given to a new file (") +
            std::strerror(errno) + ")";
      return Outcome::FALLBACK;
    }
    std::string attribute;
    if (!copyAttributes(target_, fd.get(), attribute)) {
      if (!canFallBack) {
        reason("giving the new file the old attributes", errno);
        return Outcome::FAILED;
      }
      why = "its attribute " + attribute + " cannot be given to a new file (" +
            std::strerror(errno) + ")";
      return Outcome::FALLBACK;
    }
    if (sys.fchmod(fd.get(), old_.st_mode & 07777) != 0) {
      reason("setting the new file's mode", errno);
      return Outcome::FAILED;
    }
  }
  if (sys.fsync(fd.get()) != 0) {
    reason("syncing the new text", errno);
    return Outcome::FAILED;
  }
  if (!closeFd(fd)) {
    reason("closing the new file", errno);
    return Outcome::FAILED;
  }
  if (sys.rename(temp.path().c_str(), target_.c_str()) != 0) {
    int error = errno;
    if (canFallBack && renameRefusal(error)) {
      why = std::string("it cannot be replaced (") + std::strerror(error) + ")";
      return Outcome::FALLBACK;
    }
    reason("putting the new file in its place", error);
    return Outcome::FAILED;
  }
  temp.keep();
  syncDirectory(dir_);
  return Outcome::DONE;
}

bool FileSave::rewriteInPlace(const std::string& bytes, const std::string& why) {
  const sys::Table& sys = sys::calls();
  ZAV_DETAIL("Saving %s in place, which is not crash-atomic: %s", target_.c_str(), why.c_str());
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Read access lets the old text be put back should the rewrite fail part way.
  bool readable = true;
  int rc = sys.open(target_.c_str(), O_RDWR | flags, 0);
  if (rc < 0 && errno == EACCES) {
    readable = false;
    rc = sys.open(target_.c_str(), O_WRONLY | flags, 0);
  }
  if (rc < 0) {
    reason("opening it for writing", errno);
    summary("Failed to open file in write mode: %s");
    return false;
  }
  UniqueFd fd(rc);
  struct stat st;
  std::string old;
  if (sys.fstat(fd.get(), &st) != 0) {
    reason("reading the file's status", errno);
    summary("Failed to write to file: %s");
    return false;
  }
  if (!S_ISREG(st.st_mode) || (readable && !readAllAt(fd.get(), old))) {
    reason("reading the old text", S_ISREG(st.st_mode) ? errno : EINVAL);
    summary("Failed to write to file: %s");
    return false;
  }
  const char* step = nullptr;
  if (!writeAllAt(fd.get(), bytes))
    step = "writing the new text";
  else if (sys.ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    step = "cutting the file to the new text";
  else if (sys.fsync(fd.get()) != 0)
    step = "syncing the new text";
  if (!step) {
    if (closeFd(fd)) {
      ZAV_DETAIL("Saved %s in place", target_.c_str());
      return true;
    }
    step = "closing the file";
  }
  reason(step, errno);
  // The text on disk may now be part old, part new: the old one goes back if it can.
  if (!readable) {
    ZAV_ERROR("Saving %s: the old text could not be read first and is not put back",
              target_.c_str());
  } else {
    if (!fd.valid()) {
      rc = sys.open(target_.c_str(), O_WRONLY | flags, 0);
      if (rc >= 0) fd.reset(rc);
    }
    if (!fd.valid() || !putBack(fd.get(), old))
      ZAV_ERROR("Saving %s: the old text could not be put back: %s", target_.c_str(),
                std::strerror(errno));
    else if (!closeFd(fd))
      ZAV_ERROR("Saving %s: the old text could not be put back: %s", target_.c_str(),
                std::strerror(errno));
  }
  summary("Failed to write to file: %s");
  return false;
}

bool ConfigLock::acquire(const TraceScope& trc, const std::string& path, unsigned waitMs) {
  const sys::Table& sys = sys::calls();
  const long long deadline = millisecondsNow() + waitMs;
  const std::string lockPath = path + kLockSuffix;
  auto fail = [&](const char* why) {
    ZAV_ERROR("Could not lock config file %s: %s", path.c_str(), why);
    lockFile_.reset();
    file_.reset();
    return false;
  };

  // Read access is enough for flock; write access is asked first because flock over NFS needs it.
  const int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int rc = sys.open(lockPath.c_str(), O_RDWR | flags, 0666);
  if (rc < 0 && errno == EACCES) rc = sys.open(lockPath.c_str(), O_RDONLY | flags, 0666);
  // A lock file that cannot be had, or is not a plain file (a link or a FIFO put in its place),
  // is not used: the lock on the configuration file below then stands alone.
  if (rc >= 0) {
    lockFile_.reset(rc);
    struct stat st;
    if (sys.fstat(rc, &st) != 0 || !S_ISREG(st.st_mode)) lockFile_.reset();
  }
  if (lockFile_.valid() && !lockBy(lockFile_.get(), deadline)) {
    return fail(errno == EWOULDBLOCK ? "another change of it did not end in time"
                                     : std::strerror(errno));
  }
  if (!lockFile_.valid())
    ZAV_DETAIL("No usable lock file %s; locking the config file alone", lockPath.c_str());

  // The configuration file itself: a replace swaps the file at the name, so a lock taken on the
  // file that was there counts only once the name still leads to it.
  for (;;) {
    rc = sys.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    if (rc < 0) {
      if (lockFile_.valid()) return true;
      return fail(errno == ENOENT ? "it has no lock file and does not exist yet"
                                  : std::strerror(errno));
    }
    file_.reset(rc);
    struct stat held, named;
    bool locked = sys.fstat(rc, &held) == 0;
    if (locked && !S_ISREG(held.st_mode)) errno = EINVAL;
    locked = locked && S_ISREG(held.st_mode) && lockBy(rc, deadline);
    if (!locked) {
      int error = errno;
      file_.reset();
      if (error == EWOULDBLOCK) return fail("another change of it did not end in time");
      if (lockFile_.valid()) return true;
      return fail(std::strerror(error));
    }
    if (sys.stat(path.c_str(), &named) == 0 && sameFile(held, named)) return true;
    file_.reset();
    // Replaced while we waited: the file now at the name is locked next, within the same time.
    if (millisecondsNow() > deadline) return fail("another change of it did not end in time");
  }
}

}  // namespace ZAV
