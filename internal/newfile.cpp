/*
 * Makes a fresh file beside a target, fills it and carries over the old file's extended
 * attributes, so that a caller can rename it into place. createNewFile hands the descriptor to a
 * UniqueFd and the name to a NewFile; the caller writes and copies attributes, renames, then calls
 * keep(), without which the destructor unlinks the name. Most failures are left in errno, to be
 * read before another call changes it. The size check and the signal guard let a write past the
 * limit fail as an ordinary error.
 */
#include "internal/newfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/sys.h"

namespace ZAV {

namespace {

// kRandomLength characters for a fresh name. They need not be secret, only unlikely to be taken:
// creation is exclusive and a taken name is simply tried again.
void randomSuffix(char* out) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomLength];
  // GRND_NONBLOCK makes the call fail rather than wait when the random pool is not ready; the
  // time, process id and buffer address are then mixed instead.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                             (static_cast<unsigned long long>(::getpid()) << 40) ^
                             reinterpret_cast<unsigned long long>(out);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is taken because the low bits of such a multiply-and-add generator repeat in
      // short cycles.
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  // The - 1 leaves out the closing NUL, so 62 characters remain: byte 255 gives index 7, 'H'.
  for (std::size_t i = 0; i < kRandomLength; i++) out[i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

// The names in a NUL-separated list, as the *listxattr calls give it.
std::vector<std::string> splitNames(const std::vector<char>& list, std::size_t size) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (list[i] != '\0') continue;
    // A name is taken only once its NUL is seen, and empty ones are skipped.
    if (i > start) names.emplace_back(&list[start], i - start);
    start = i + 1;
  }
  return names;
}

// The extended attribute names of the file open at fd. A file system without extended
// attributes has none. false with errno otherwise.
bool listAttributes(int fd, std::vector<std::string>& names) {
  const sys::Table& sys = sys::calls();
  names.clear();
  for (;;) {
    ssize_t size = sys.flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    if (size == 0) return true;
    std::vector<char> list(static_cast<std::size_t>(size));
    ssize_t got = sys.flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew in between
    if (got < 0) return false;
    names = splitNames(list, static_cast<std::size_t>(got));
    return true;
  }
}

// One attribute's value. false with errno (ENODATA when the file has no such attribute).
bool getAttribute(int fd, const std::string& name, std::string& value) {
  const sys::Table& sys = sys::calls();
  for (;;) {
    ssize_t size = sys.fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    // The extra byte keeps the buffer from being empty: with size 0 the second call would only
    // report the length again and read nothing.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    ssize_t got = sys.fgetxattr(fd, name.c_str(), buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
  }
}

// Attributes a new file may get from its directory (a default ACL) or its creator.
bool isRemovableOnNewFile(const std::string& name) {
  return name == "system.posix_acl_access" || name.compare(0, 5, "user.") == 0;
}

}  // namespace

// The name is cleared so that a second call does nothing. dir_ is borrowed, so the directory
// descriptor must stay open until the file is kept or discarded.
void NewFile::discard() {
  if (!name_.empty()) sys::calls().unlinkat(dir_, name_.c_str(), 0);
  name_.clear();
}

std::string newFileName(const std::string& prefix, const std::string& target) {
  std::string name = prefix + target + "." + std::string(kRandomLength, 'X');
  // With the prefix ".zavcfg." (8) plus the dot and 6 random characters, a target of up to 240
  // bytes fits the 255 of NAME_MAX; a longer one is left out of the name.
  if (name.size() > NAME_MAX) name = prefix + std::string(kRandomLength, 'X');
  return name;
}

bool createNewFile(int dir, const std::string& prefix, const std::string& target, mode_t mode,
                   UniqueFd& fd, NewFile& file) {
  std::string name = newFileName(prefix, target);
  // Both forms of the name end in the placeholders, so each attempt overwrites them in place and
  // the length never changes.
  char* suffix = &name[name.size() - kRandomLength];
  for (int attempt = 0; attempt < 100; attempt++) {
    randomSuffix(suffix);
    int rc = sys::calls().openat(dir, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (rc >= 0) {
      fd.reset(rc);
      file.dir_ = dir;
      // Any name the object already held would be overwritten without its file being removed, so
      // pass one that holds none.
      file.name_ = name;
      return true;
    }
    // Only a taken name is worth another try; after 100 of them errno is still EEXIST.
    if (errno != EEXIST) return false;
  }
  return false;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  const sys::Table& sys = sys::calls();
  while (size > 0) {
    ssize_t n = sys.write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    // A write may take only part: if 4 of 10 bytes go, the next round starts at the fifth with 6
    // left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void syncDirectory(int dir) {
  const sys::Table& sys = sys::calls();
  // Opening "." gives a descriptor that can be synced even where dir was opened with O_PATH, on
  // which fsync fails.
  int rc = sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (rc < 0) return;
  sys.fsync(rc);
  sys.close(rc);
}

bool copyAttributes(int old, int fd, const char* skip, std::string& failed) {
  std::vector<std::string> names, present;
  if (!listAttributes(old, names) || !listAttributes(fd, present)) {
    failed = "(list)";
    return false;
  }
  for (const std::string& name : names) {
    if (skip && name == skip) continue;
    std::string value, now;
    if (!getAttribute(old, name, value)) {
      if (errno == ENODATA) continue;  // removed since it was listed
      failed = name;
      return false;
    }
    // An equal value is not set again, so an attribute the caller may not set does no harm when it
    // already matches.
    if (getAttribute(fd, name, now) && now == value) continue;
    if (sys::calls().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      failed = name;
      return false;
    }
  }
  for (const std::string& name : present) {
    bool kept = false;
    // The comparison is with all the old names, skip included, so a skipped attribute that both
    // files have is neither copied nor removed.
    for (const std::string& n : names) kept = kept || n == name;
    // Other extra attributes, such as a security label the system gave the new file, stay without
    // counting as a failure.
    if (kept || !isRemovableOnNewFile(name)) continue;
    if (sys::calls().fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
      failed = name;
      return false;
    }
  }
  return true;
}

FileSizeSignalHeld::FileSizeSignalHeld() {
  sigemptyset(&signal_);
  sigaddset(&signal_, SIGXFSZ);
  // The mask belongs to the calling thread, so the object must be destroyed in the thread that
  // made it.
  held_ = pthread_sigmask(SIG_BLOCK, &signal_, &old_) == 0;
  sigset_t pending;
  pendingBefore_ = held_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ);
}

FileSizeSignalHeld::~FileSizeSignalHeld() {
  if (!held_) return;
  sigset_t pending;
  // The signal is taken back before the mask is restored, since unblocking would deliver it at
  // once. If the caller already had it blocked, it is left pending.
  if (!pendingBefore_ && sigismember(&old_, SIGXFSZ) == 0 && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGXFSZ)) {
    // A zero timeout makes the call return at once instead of waiting.
    struct timespec none = {0, 0};
    sigtimedwait(&signal_, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool withinFileSizeLimit(std::size_t size, unsigned long long& limit) {
  struct rlimit rl;
  // An unlimited or unreadable limit counts as no limit, and the limit argument is then left
  // unset.
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
  limit = static_cast<unsigned long long>(rl.rlim_cur);
  // A size equal to the limit fits: with 4096, 4096 bytes pass and 4097 do not.
  return static_cast<unsigned long long>(size) <= limit;
}

}  // namespace ZAV
