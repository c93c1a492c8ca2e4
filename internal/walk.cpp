#include "internal/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/sys.h"
#include "internal/errinfo.h"

namespace ZAV {

namespace {

constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr char kLookingUp[] = "looking up the file";
constexpr char kFollowing[] = "following a symbolic link";

// One walk: the caller the link rule compares with and the links followed so far, which count
// against kMaxLinks across every nested link.
struct Walk {
  explicit Walk(WalkFailure& failure) : why(failure) {}
  bool fail(const char* step, int error) {
    why.step = step;
    why.error = error;
    return false;
  }
  const uid_t caller = ::geteuid();
  int followed = 0;
  WalkFailure& why;
};

bool walkFrom(Walk& w, int start, const std::string& path, const std::string& base,
              WalkedPath& out);

// The components of path, without the empty ones that doubled or trailing slashes give.
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) parts.emplace_back(path, i, slash - i);
    i = slash + 1;
  }
  return parts;
}

// The text of the link open at fd. false with errno when it cannot be read.
bool readLinkText(int fd, off_t sizeHint, std::string& text) {
  std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) + 1 : 256;
  for (;;) {
    std::vector<char> buffer(size);
    ssize_t n = sys::calls().readlinkat(fd, "", buffer.data(), size);
    if (n < 0) return false;
    // A link that fills the buffer may have been cut: read it again with more room.
    if (static_cast<std::size_t>(n) < size) {
      text.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    size *= 2;
  }
}

// The directory part of a shown path, ending with '/', or empty.
std::string directoryOf(const std::string& shown) {
  std::size_t slash = shown.rfind('/');
  return slash == std::string::npos ? std::string() : shown.substr(0, slash + 1);
}

// Follows the link open at link (whose status is st, shown as shown, in directory dir) to what
// it leads to, into out, and applies the link rule to it.
bool followLink(Walk& w, int dir, int link, const struct stat& st, const std::string& shown,
                WalkedPath& out) {
  if (w.followed == kMaxLinks) return w.fail(kFollowing, ELOOP);
  w.followed++;
  std::string text;
  if (!readLinkText(link, st.st_size, text)) return w.fail(kFollowing, errno);
  if (text.empty()) return w.fail(kFollowing, ENOENT);
  if (!walkFrom(w, dir, text, directoryOf(shown), out)) return false;
  const uid_t owner = out.exists ? out.st.st_uid : w.caller;
  if (st.st_uid == w.caller || st.st_uid == owner) return true;
  w.why.refusal = "refusing to follow symbolic link " + shown + ": its owner (uid " +
                  std::to_string(st.st_uid) + ") is neither the caller (uid " +
                  std::to_string(w.caller) + ") nor the owner of the file it leads to (uid " +
                  std::to_string(owner) + ")";
  return false;
}

// Looks name up in dir (owned here, handed to out) and follows it when it is a link.
bool enterEntry(Walk& w, UniqueFd dir, const std::string& name, const std::string& shown,
                WalkedPath& out) {
  const sys::Table& sys = sys::calls();
  UniqueFd fd(sys.openat(dir.get(), name.c_str(), kPathFlags, 0));
  struct stat st;
  if (!fd.valid()) {
    if (errno != ENOENT) return w.fail(kLookingUp, errno);
    out.dir = std::move(dir);
    out.name = name;
    out.shown = shown;
    out.exists = false;
    out.file.reset();
    return true;
  }
  if (sys.fstat(fd.get(), &st) != 0) return w.fail(kLookingUp, errno);
  if (S_ISLNK(st.st_mode)) return followLink(w, dir.get(), fd.get(), st, shown, out);
  out.dir = std::move(dir);
  out.name = name;
  out.shown = shown;
  out.exists = true;
  out.file = std::move(fd);
  out.st = st;
  return true;
}

// The directory name leads to from dir, following a link to one.
bool enterDirectory(Walk& w, int dir, const std::string& name, const std::string& shown,
                    UniqueFd& next) {
  const sys::Table& sys = sys::calls();
  UniqueFd fd(sys.openat(dir, name.c_str(), kPathFlags, 0));
  struct stat st;
  if (!fd.valid() || sys.fstat(fd.get(), &st) != 0) return w.fail(kLookingUp, errno);
  if (S_ISLNK(st.st_mode)) {
    WalkedPath sub;
    if (!followLink(w, dir, fd.get(), st, shown, sub)) return false;
    if (!sub.exists) return w.fail(kLookingUp, ENOENT);
    if (!S_ISDIR(sub.st.st_mode)) return w.fail(kLookingUp, ENOTDIR);
    next = std::move(sub.file);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return w.fail(kLookingUp, ENOTDIR);
  next = std::move(fd);
  return true;
}

// Walks path from start (a directory descriptor or AT_FDCWD; "/" for an absolute path); base
// is the shown path of start, ending with '/' or empty.
bool walkFrom(Walk& w, int start, const std::string& path, const std::string& base,
              WalkedPath& out) {
  if (path.empty()) return w.fail(kLookingUp, ENOENT);
  const bool absolute = path[0] == '/';
  UniqueFd dir(sys::calls().openat(absolute ? AT_FDCWD : start, absolute ? "/" : ".",
                                   O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return w.fail(kLookingUp, errno);
  std::string shown = absolute ? std::string("/") : base;
  std::vector<std::string> parts = componentsOf(path);
  if (parts.empty()) return enterEntry(w, std::move(dir), ".", shown, out);
  for (std::size_t i = 0; i + 1 < parts.size(); i++) {
    shown += parts[i];
    UniqueFd next;
    if (!enterDirectory(w, dir.get(), parts[i], shown, next)) return false;
    dir = std::move(next);
    shown += '/';
  }
  return enterEntry(w, std::move(dir), parts.back(), shown + parts.back(), out);
}

}  // namespace

void noteWalkFailure(const WalkFailure& why, const std::string& path) {
  if (!why.refusal.empty())
    noteError(ErrorCode::Unsafe, path);
  else
    noteSystemError(path, why.error);
}

std::string WalkFailure::refusalLine() const {
  std::string line = refusal;
  if (!line.empty()) line[0] = 'R';
  return line;
}

std::string WalkFailure::text() const {
  if (!refusal.empty()) return refusal;
  return std::string(step ? step : kLookingUp) + ": " + std::strerror(error);
}

bool walkPath(const std::string& path, WalkedPath& out, WalkFailure& why) {
  Walk w(why);
  if (path.empty()) return w.fail(kLookingUp, ENOENT);
  const bool trailingSlash = path.back() == '/';
  if (!walkFrom(w, AT_FDCWD, path, std::string(), out)) return false;
  out.followed = w.followed;
  if (trailingSlash) {
    if (!out.exists) return w.fail(kLookingUp, ENOENT);
    return w.fail(kLookingUp, S_ISDIR(out.st.st_mode) ? EISDIR : ENOTDIR);
  }
  return true;
}

bool walkEntry(int dir, const std::string& base, const std::string& name, WalkedPath& out,
               WalkFailure& why) {
  Walk w(why);
  if (name.empty()) return w.fail(kLookingUp, ENOENT);
  if (!walkFrom(w, dir, name, base, out)) return false;
  out.followed = w.followed;
  return true;
}

bool walkDirectory(const std::string& path, UniqueFd& dir, WalkFailure& why) {
  Walk w(why);
  WalkedPath out;
  if (!walkFrom(w, AT_FDCWD, path, std::string(), out)) return false;
  if (!out.exists) return w.fail(kLookingUp, ENOENT);
  if (!S_ISDIR(out.st.st_mode)) return w.fail(kLookingUp, ENOTDIR);
  dir = std::move(out.file);
  return true;
}

bool reopenEntry(const WalkedPath& entry, int flags, UniqueFd& fd) {
  const sys::Table& sys = sys::calls();
  fd.reset(sys.openat(entry.dir.get(), entry.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  struct stat st;
  if (sys.fstat(fd.get(), &st) != 0) {
    fd.reset();
    return false;
  }
  if (!entry.exists || st.st_dev != entry.st.st_dev || st.st_ino != entry.st.st_ino) {
    fd.reset();
    errno = ESTALE;
    return false;
  }
  return true;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace ZAV
