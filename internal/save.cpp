#include "internal/save.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/sys.h"
#include "internal/errinfo.h"
#include "internal/newfile.h"

namespace ZAV {

namespace {

const char kTempPrefix[] = ".zavcfg.";

// Closes through the table, so that a failing close(2) can be seen and injected.
bool closeFd(UniqueFd& fd) {
  int raw = fd.release();
  return raw < 0 || sys::calls().close(raw) == 0;
}

bool writeAllAt(int fd, std::string_view bytes) {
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

// Takes an exclusive flock on fd by the deadline (milliseconds of CLOCK_MONOTONIC). Between
// tries it sleeps in poll(2) on an inotify watch of the lock file, which wakes it when any
// holder closes the file (a flock is let go when its last descriptor closes); without inotify
// it sleeps in short pauses. false with errno: EWOULDBLOCK when another holder kept it past the
// deadline.
bool lockBy(int fd, long long deadline) {
  const sys::Table& sys = sys::calls();
  UniqueFd watch;
  long long pause = 1;
  for (;;) {
    if (sys.flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    long long left = deadline - millisecondsNow();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    if (!watch.valid()) {
      // The watch is set up before the next try, so a release between the two is not missed.
      watch.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      if (watch.valid() &&
          ::inotify_add_watch(watch.get(), descriptorPath(fd).c_str(),
                              IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF) < 0)
        watch.reset();
      if (watch.valid()) continue;
    }
    if (watch.valid()) {
      struct pollfd p = {watch.get(), POLLIN, 0};
      int wait = left > 1000000 ? 1000000 : static_cast<int>(left);
      if (::poll(&p, 1, wait) > 0) {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
      }
      continue;
    }
    long long wait = pause < left ? pause : left;
    struct timespec ts = {static_cast<time_t>(wait / 1000),
                          static_cast<long>(wait % 1000) * 1000000};
    ::nanosleep(&ts, nullptr);
    if (pause < 16) pause *= 2;
  }
}

// The text of a small file of the system's (nothing when it cannot be read).
std::string readSmallFile(const char* path) {
  std::string text;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

bool processStartTime(double& start) {
  std::string stat = readSmallFile("/proc/self/stat");
  // The command name, in brackets, may hold blanks and brackets itself.
  std::string::size_type close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  // starttime is the 22nd field; the text after the name starts with the 3rd.
  for (int field = 3; field < 22; field++) {
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return false;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(p + 1, &end, 10);
  if (end == p + 1) return false;
  std::string all = readSmallFile("/proc/stat");
  std::string::size_type at = all.find("\nbtime ");
  if (at == std::string::npos) return false;
  unsigned long long boot = std::strtoull(all.c_str() + at + 7, nullptr, 10);
  long perSecond = ::sysconf(_SC_CLK_TCK);
  if (boot == 0 || perSecond <= 0) return false;
  start = static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(perSecond);
  return true;
}

void FileSave::reason(const char* step, int error) {
  reason(std::string(step) + ": " + std::strerror(error));
  error_ = error;
}

void FileSave::reason(const std::string& text) {
  step_ = text;
  error_ = 0;
  ZAV_ERROR("Saving %s: %s", entry_.shown.empty() ? shown_.c_str() : entry_.shown.c_str(),
            step_.c_str());
}

void FileSave::summary(const char* format) {
  ZAV_ERROR(format, shown_.c_str());
  if (!step_.empty()) ZAV_CAUSE("%s", step_.c_str());
  noteError(ErrorCode::Io, entry_.shown.empty() ? shown_ : entry_.shown, error_);
}

bool FileSave::makeBackup(const std::string* old) {
  const sys::Table& sys = sys::calls();
  const int dir = entry_.dir.get();
  char stamp[32];
  const time_t now = ::time(nullptr);
  struct tm utc;
  if (::gmtime_r(&now, &utc) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    reason("naming the backup after the time", errno == 0 ? EOVERFLOW : errno);
    return false;
  }
  const struct stat& was = entry_.st;
  // Saves within one second each keep their own.
  for (int n = 1; n <= 100; n++) {
    const std::string name =
        entry_.name + "." + stamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + "~";
    bool made = false;
    if (old == nullptr) {
      // Through the descriptor the walk checked: the inode linked is the one that was walked to,
      // whatever now stands at its name.
      made = sys.linkat(AT_FDCWD, descriptorPath(entry_.file.get()).c_str(), dir, name.c_str(),
                        AT_SYMLINK_FOLLOW) == 0;
    } else {
      int rc =
          sys.openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (rc >= 0) {
        UniqueFd fd(rc);
        backupName_ = name;  // removed again should a step below fail
        // What may not be given to it stays the caller's and owner-only: a copy must let no one
        // read what the file let no one read.
        const bool owned = sys.fchown(fd.get(), was.st_uid, was.st_gid) == 0;
        const mode_t mode = owned ? (was.st_mode & 0777) : (was.st_mode & 0600);
        if (!writeAllAt(fd.get(), *old) || sys.fchmod(fd.get(), mode) != 0 ||
            sys.fsync(fd.get()) != 0 || !closeFd(fd)) {
          const int error = errno;
          dropBackup();
          reason(("keeping the old text as " + name).c_str(), error);
          return false;
        }
        made = true;
      }
    }
    if (made) {
      backupName_ = name;
      backupPath_ = entry_.shown.substr(0, entry_.shown.size() - entry_.name.size()) + name;
      ZAV_DETAIL("Kept %s as it was in %s", entry_.shown.c_str(), backupPath_.c_str());
      return true;
    }
    if (errno != EEXIST) break;
  }
  reason("keeping the old file beside it", errno);
  return false;
}

void FileSave::dropBackup() {
  if (backupName_.empty()) return;
  sys::calls().unlinkat(entry_.dir.get(), backupName_.c_str(), 0);
  backupName_.clear();
  backupPath_.clear();
}

bool FileSave::prepare() {
  WalkFailure why;
  WalkedPath entry;
  if (!walkPath(shown_, entry, why)) {
    reason(why.text());
    summary("Failed to open file in write mode: %s");
    noteWalkFailure(why, shown_);
    return false;
  }
  return prepare(std::move(entry));
}

bool FileSave::prepare(WalkedPath entry) {
  entry_ = std::move(entry);
  if (entry_.followed > 0)
    ZAV_DETAIL("%s is a symbolic link; saving its target %s", shown_.c_str(), entry_.shown.c_str());
  return check();
}

bool FileSave::check() {
  const sys::Table& sys = sys::calls();
  if (entry_.exists && S_ISDIR(entry_.st.st_mode)) {
    reason("opening it for writing", EISDIR);
    summary("Failed to open file in write mode: %s");
    return false;
  }
  // A file that may not be written keeps its protection although its directory could take a
  // new one: refused as opening it for writing would be.
  if (entry_.exists && sys.faccessat(entry_.dir.get(), entry_.name.c_str(), W_OK,
                                     AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    reason("checking write access", errno);
    summary("Failed to open file in write mode: %s");
    return false;
  }
  return true;
}

void FileSave::removeLeftovers() {
  const std::string pattern = newFileName(kTempPrefix, entry_.name);
  if (pattern.size() == sizeof kTempPrefix - 1 + kRandomLength) return;
  const std::string prefix = pattern.substr(0, pattern.size() - kRandomLength);
  double start = 0;
  if (!processStartTime(start)) return;
  const sys::Table& sys = sys::calls();
  int rc = sys.openat(entry_.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (rc < 0) return;
  DIR* listing = ::fdopendir(rc);
  if (!listing) {
    sys.close(rc);
    return;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(listing)) {
    std::string name = e->d_name;
    if (name.size() != pattern.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    if (sys.fstatat(entry_.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 >= start - 1) continue;
    stale.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    if (sys.unlinkat(entry_.dir.get(), name.c_str(), 0) == 0)
      ZAV_DETAIL("Removed %s%s, left by a save that did not end",
                 entry_.shown.substr(0, entry_.shown.size() - entry_.name.size()).c_str(),
                 name.c_str());
  }
}

bool FileSave::commit(std::string_view bytes) {
  unsigned long long limit = 0;
  if (!withinFileSizeLimit(bytes.size(), limit)) {
    reason("the new text (" + std::to_string(bytes.size()) +
           " bytes) is larger than the file-size limit (RLIMIT_FSIZE, " + std::to_string(limit) +
           " bytes)");
    error_ = EFBIG;
    summary("Failed to write to file: %s");
    return false;
  }
  FileSizeSignalHeld held;
  std::string why;
  // Only a regular file is rewritten in place; anything else standing at the name is replaced.
  const struct stat& old = entry_.st;
  const bool regular = entry_.exists && S_ISREG(old.st_mode);
  if (regular && old.st_nlink > 1) {
    why = "it has " + std::to_string(old.st_nlink) + " hard links";
  } else if (regular && ::geteuid() != 0 && old.st_uid != ::geteuid()) {
    why = "its owner cannot be given to a new file";
  } else {
    Outcome outcome = replace(bytes, regular, why);
    if (outcome == Outcome::DONE) {
      ZAV_DETAIL("Saved %s by replacing it", entry_.shown.c_str());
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

FileSave::Outcome FileSave::replace(std::string_view bytes, bool canFallBack, std::string& why) {
  const sys::Table& sys = sys::calls();
  const int dir = entry_.dir.get();
  const struct stat& old = entry_.st;
  UniqueFd fd;
  NewFile temp;
  // A new file is created with the mode fopen would use, so that the umask and the directory's
  // default ACL apply as they always did; a replacement starts owner-only and takes the old
  // file's attributes and bits before it becomes visible.
  const bool givenMode = !entry_.exists && options_.newMode >= 0;
  if (!createNewFile(dir, kTempPrefix, entry_.name, entry_.exists || givenMode ? 0600 : 0666, fd,
                     temp)) {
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
  if (entry_.exists) {
    // The owner goes first: changing it clears set-ID bits and file capabilities, which the
    // attributes and the mode then put back.
    struct stat now;
    if (sys.fstat(fd.get(), &now) != 0) {
      reason("reading the new file's status", errno);
      return Outcome::FAILED;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        sys.fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      if (!canFallBack) {
        reason("giving the new file the old owner", errno);
        return Outcome::FAILED;
      }
      why = std::string("its owner and group cannot be given to a new file (") +
            std::strerror(errno) + ")";
      return Outcome::FALLBACK;
    }
    // The old file's attributes are read from the file the walk found, opened again for it.
    UniqueFd oldFile;
    std::string attribute = "(list)";
    bool copied = false;
    if (S_ISREG(old.st_mode)) {
      copied = reopenEntry(entry_, O_RDONLY | O_NONBLOCK | O_NOCTTY, oldFile) &&
               copyAttributes(oldFile.get(), fd.get(), nullptr, attribute);
    } else {
      // Not a regular file (a FIFO, a device): its attributes are not read through an open.
      copied = true;
    }
    if (!copied) {
      if (!canFallBack) {
        reason("giving the new file the old attributes", errno);
        return Outcome::FAILED;
      }
      why = "its attribute " + attribute + " cannot be given to a new file (" +
            std::strerror(errno) + ")";
      return Outcome::FALLBACK;
    }
    if (sys.fchmod(fd.get(), old.st_mode & 07777) != 0) {
      reason("setting the new file's mode", errno);
      return Outcome::FAILED;
    }
  } else {
    // The owner first, as above: a change of owner may clear bits the mode then sets.
    if ((options_.newOwner != static_cast<uid_t>(-1) ||
         options_.newGroup != static_cast<gid_t>(-1)) &&
        sys.fchown(fd.get(), options_.newOwner, options_.newGroup) != 0) {
      reason("giving the new file its owner and group", errno);
      return Outcome::FAILED;
    }
    if (givenMode && sys.fchmod(fd.get(), static_cast<mode_t>(options_.newMode)) != 0) {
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
  if (options_.backup && entry_.exists && S_ISREG(old.st_mode) && !makeBackup(nullptr))
    return Outcome::FAILED;
  if (sys.renameat(dir, temp.name().c_str(), dir, entry_.name.c_str()) != 0) {
    int error = errno;
    // A link to the old inode would follow a rewrite in place: that one makes a copy instead.
    dropBackup();
    if (canFallBack && renameRefusal(error)) {
      why = std::string("it cannot be replaced (") + std::strerror(error) + ")";
      return Outcome::FALLBACK;
    }
    reason("putting the new file in its place", error);
    return Outcome::FAILED;
  }
  temp.keep();
  syncDirectory(dir);
  return Outcome::DONE;
}

bool FileSave::rewriteInPlace(std::string_view bytes, const std::string& why) {
  const sys::Table& sys = sys::calls();
  const char* target = entry_.shown.c_str();
  ZAV_DETAIL("Saving %s in place, which is not crash-atomic: %s", target, why.c_str());
  const int flags = O_NONBLOCK | O_NOCTTY;
  // Read access lets the old text be put back should the rewrite fail part way.
  bool readable = true;
  UniqueFd fd;
  bool opened = reopenEntry(entry_, O_RDWR | flags, fd);
  if (!opened && errno == EACCES) {
    readable = false;
    opened = reopenEntry(entry_, O_WRONLY | flags, fd);
  }
  if (!opened) {
    reason("opening it for writing", errno);
    summary("Failed to open file in write mode: %s");
    return false;
  }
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
  if (options_.backup) {
    if (!readable) {
      reason("reading the old text to keep it", EACCES);
      summary("Failed to write to file: %s");
      return false;
    }
    if (!makeBackup(&old)) {
      summary("Failed to write to file: %s");
      return false;
    }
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
      ZAV_DETAIL("Saved %s in place", target);
      return true;
    }
    step = "closing the file";
  }
  reason(step, errno);
  // The text on disk may now be part old, part new: the old one goes back if it can.
  if (!readable) {
    ZAV_ERROR("Saving %s: the old text could not be read first and is not put back", target);
  } else {
    if (!fd.valid()) reopenEntry(entry_, O_WRONLY | flags, fd);
    if (!fd.valid() || !putBack(fd.get(), old))
      ZAV_ERROR("Saving %s: the old text could not be put back: %s", target, std::strerror(errno));
    else if (!closeFd(fd))
      ZAV_ERROR("Saving %s: the old text could not be put back: %s", target, std::strerror(errno));
    else
      dropBackup();  // the file is as it was; a backup that is not put back is kept
  }
  summary("Failed to write to file: %s");
  return false;
}

bool ConfigLock::acquire(const TraceScope& trc, int dir, const std::string& name,
                         const std::string& path, uid_t owner, bool fileExists, unsigned waitMs) {
  const sys::Table& sys = sys::calls();
  const long long deadline = millisecondsNow() + waitMs;
  const std::string lockName = name + kLockSuffix;
  const std::string lockPath = path + kLockSuffix;
  const uid_t caller = ::geteuid();
  // Noted as code, with the file a caller acts on: the configuration file for a wait that ended,
  // the lock file for one that cannot be used or made.
  auto fail = [&](const std::string& why, ErrorCode code, const std::string& concerned, int error) {
    ZAV_ERROR("Could not lock config file %s: %s", path.c_str(), why.c_str());
    noteError(code, concerned, error);
    lockFile_.reset();
    return false;
  };
  // What to do about a lock file that cannot be used; the first change of a file that does not
  // exist yet can do nothing else about it. Unsafe when it is refused, Io when the system's
  // error (error) stands in the way.
  auto unusable = [&](const std::string& why, int error = 0) {
    std::string text = "the lock file " + lockPath + " cannot be used: " + why;
    if (!fileExists) text += "; " + path + " does not exist yet";
    text += "; remove " + lockPath + " to let changes go ahead";
    return fail(text, error == 0 ? ErrorCode::Unsafe : ErrorCode::Io, lockPath, error);
  };

  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; !lockFile_.valid(); attempt++) {
    int rc = sys.openat(dir, lockName.c_str(), flags, 0);
    if (rc >= 0) {
      lockFile_.reset(rc);
      break;
    }
    if (errno != ENOENT || attempt == 3) {
      int error = errno;
      if (error == ELOOP) return unusable("it is a symbolic link");
      return unusable(std::strerror(error), error);
    }
    rc = sys.openat(dir, lockName.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (rc < 0) {
      if (errno == EEXIST) continue;  // made by another change meanwhile
      int error = errno;
      return fail("the lock file " + lockPath + " cannot be made: " + std::strerror(error),
                  ErrorCode::Io, lockPath, error);
    }
    lockFile_.reset(rc);
    // Made owner-only by whoever changes the file first; it goes to the file's owner, so that
    // the lock file of an agent's configuration is the agent's as the configuration is.
    if (owner != caller && sys.fchown(rc, owner, static_cast<gid_t>(-1)) != 0)
      ZAV_DETAIL("Lock file %s kept by uid %u: %s", lockPath.c_str(), unsigned(caller),
                 std::strerror(errno));
  }
  struct stat st;
  if (sys.fstat(lockFile_.get(), &st) != 0) {
    int error = errno;
    return unusable(std::strerror(error), error);
  }
  if (!S_ISREG(st.st_mode)) return unusable("it is not a regular file");
  if (st.st_uid != owner && st.st_uid != 0 && st.st_uid != caller) {
    return unusable("it belongs to uid " + std::to_string(st.st_uid) +
                    ", neither the configuration file's owner (uid " + std::to_string(owner) +
                    "), root nor the caller (uid " + std::to_string(caller) + ")");
  }
  // A lock file that others may open would let them hold every change off.
  const bool mayChange = st.st_uid == caller || caller == 0;
  if ((st.st_mode & 077) != 0 && mayChange && sys.fchmod(lockFile_.get(), st.st_mode & 0700) != 0) {
    int error = errno;
    return unusable(std::string("its mode cannot be made owner-only: ") + std::strerror(error),
                    error);
  }
  if ((st.st_mode & 077) != 0 && !mayChange)
    return unusable("others may open it (mode " + std::to_string((st.st_mode >> 6) & 7) +
                    std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")");
  if (!lockBy(lockFile_.get(), deadline)) {
    int error = errno;
    if (error == EWOULDBLOCK)
      return fail("another change of it did not end in time", ErrorCode::LockTimeout, path, 0);
    return fail(std::strerror(error), ErrorCode::Io, lockPath, error);
  }
  return true;
}

bool lockForChange(const TraceScope& trc, const std::string& path, unsigned waitMs, UniqueFd& dir,
                   ConfigLock& lock, WalkedPath& entry) {
  const std::string::size_type slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  const std::string base = path.substr(0, slash + 1);
  WalkFailure why;
  if (!walkDirectory(base, dir, why)) {
    ZAV_ERROR("Could not lock config file %s: %s", path.c_str(), why.text().c_str());
    noteWalkFailure(why, base);
    return false;
  }
  // The name is walked before the lock, for the owner its lock file is given (and a link the save
  // would refuse is refused before anything is made), and again once the lock is had.
  for (int walk = 0; walk < 2; walk++) {
    entry = WalkedPath();
    if (!walkEntry(dir.get(), base, name, entry, why)) {
      ZAV_ERROR("Error reading file: %s: %s", path.c_str(), why.text().c_str());
      noteWalkFailure(why, path);
      return false;
    }
    const uid_t owner = entry.exists ? entry.st.st_uid : ::geteuid();
    if (walk == 0 && !lock.acquire(trc, dir.get(), name, path, owner, entry.exists, waitMs))
      return false;
  }
  return true;
}

}  // namespace ZAV
