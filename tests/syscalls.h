// Helpers of the tests that come between the libraries and the system: every entry of the table of
// platform/base/sys.h wrapped so that a test sees each call by its kind and its number among the
// calls of that kind, and before it goes to the system may make it fail, make it come up short (a
// read or write that moves half the bytes) or run a step of its own (swap a directory, flip a
// link). The fault-injection tests and the race tests use it. One Interposer at a time, in the
// thread that runs the libraries; the table is the system's again when it ends.
#ifndef ZAVAGT_TESTS_SYSCALLS_H
#define ZAVAGT_TESTS_SYSCALLS_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/sys.h"

namespace syscalls {

enum Kind {
  OPEN,
  CLOSE,
  READ,
  PREAD,
  WRITE,
  PWRITE,
  FSTAT,
  STAT,
  LSTAT,
  READLINK,
  FACCESSAT,
  FCHOWN,
  FCHMOD,
  FTRUNCATE,
  FSYNC,
  RENAME,
  UNLINK,
  FLOCK,
  LLISTXATTR,
  LGETXATTR,
  FLISTXATTR,
  FGETXATTR,
  FSETXATTR,
  FREMOVEXATTR,
  WALK,    // openat of one component with O_PATH, as a path walk opens it
  CREATE,  // openat with O_CREAT
  OPENAT,  // any other openat
  FSTATAT,
  READLINKAT,
  RENAMEAT,
  UNLINKAT,
  FCHOWNAT,
  LINKAT,
  KINDS
};

inline const char* kindName(Kind kind) {
  static const char* const kNames[KINDS] = {
      "open",       "close",     "read",       "pread",     "write",      "pwrite",
      "fstat",      "stat",      "lstat",      "readlink",  "faccessat",  "fchown",
      "fchmod",     "ftruncate", "fsync",      "rename",    "unlink",     "flock",
      "llistxattr", "lgetxattr", "flistxattr", "fgetxattr", "fsetxattr",  "fremovexattr",
      "walk",       "create",    "openat",     "fstatat",   "readlinkat", "renameat",
      "unlinkat",   "fchownat",  "linkat"};
  return kNames[kind];
}

// What becomes of one call: it goes to the system, fails with error, or (for a read or write)
// moves only half of its bytes.
struct Verdict {
  static Verdict proceed() { return Verdict{0, false}; }
  static Verdict fail(int error) { return Verdict{error, false}; }
  static Verdict shortened() { return Verdict{0, true}; }
  int error;
  bool shortIo;
};

// Called before each call with its kind, its number among the calls of its kind (from 1) and
// the name it is given (the path, or the name relative to a directory; empty for a descriptor).
using Before = std::function<Verdict(Kind kind, int n, const char* name)>;

namespace detail {

struct State {
  Before before;
  int counts[KINDS] = {};
};

inline State& state() {
  static State s;
  return s;
}

inline const ZAV::sys::Table& real() { return ZAV::sys::systemCalls(); }

inline Verdict ask(Kind kind, const char* name) {
  State& s = state();
  int n = ++s.counts[kind];
  return s.before ? s.before(kind, n, name ? name : "") : Verdict::proceed();
}

template <class R>
R failed(const Verdict& v) {
  errno = v.error;
  return static_cast<R>(-1);
}

inline std::size_t half(std::size_t size) { return size > 1 ? size / 2 : size; }

// Each entry asks first, then fails, comes up short or forwards to the system.
#define ZAVAGT_SYSCALL(kind, name, call)                                             \
  do {                                                                               \
    ::syscalls::Verdict verdict_ = ::syscalls::detail::ask(kind, name);              \
    if (verdict_.error) return ::syscalls::detail::failed<decltype(call)>(verdict_); \
    return call;                                                                     \
  } while (0)

#define ZAVAGT_SYSCALL_IO(kind, call, shortCall)                                     \
  do {                                                                               \
    ::syscalls::Verdict verdict_ = ::syscalls::detail::ask(kind, nullptr);           \
    if (verdict_.error) return ::syscalls::detail::failed<decltype(call)>(verdict_); \
    if (verdict_.shortIo) return shortCall;                                          \
    return call;                                                                     \
  } while (0)

inline Kind openatKind(int flags) {
  return (flags & O_PATH) ? WALK : (flags & O_CREAT) ? CREATE : OPENAT;
}

inline const ZAV::sys::Table& table() {
  static const ZAV::sys::Table t = {
      [](const char* p, int fl, mode_t m) { ZAVAGT_SYSCALL(OPEN, p, real().open(p, fl, m)); },
      // A close that fails has released the descriptor all the same, as on Linux.
      [](int fd) {
        Verdict v = ask(CLOSE, nullptr);
        int rc = real().close(fd);
        return v.error ? failed<int>(v) : rc;
      },
      [](int fd, void* b, std::size_t n) {
        ZAVAGT_SYSCALL_IO(READ, real().read(fd, b, n), real().read(fd, b, half(n)));
      },
      [](int fd, void* b, std::size_t n, off_t o) {
        ZAVAGT_SYSCALL_IO(PREAD, real().pread(fd, b, n, o), real().pread(fd, b, half(n), o));
      },
      [](int fd, const void* b, std::size_t n) {
        ZAVAGT_SYSCALL_IO(WRITE, real().write(fd, b, n), real().write(fd, b, half(n)));
      },
      [](int fd, const void* b, std::size_t n, off_t o) {
        ZAVAGT_SYSCALL_IO(PWRITE, real().pwrite(fd, b, n, o), real().pwrite(fd, b, half(n), o));
      },
      [](int fd, struct stat* st) { ZAVAGT_SYSCALL(FSTAT, nullptr, real().fstat(fd, st)); },
      [](const char* p, struct stat* st) { ZAVAGT_SYSCALL(STAT, p, real().stat(p, st)); },
      [](const char* p, struct stat* st) { ZAVAGT_SYSCALL(LSTAT, p, real().lstat(p, st)); },
      [](const char* p, char* b, std::size_t n) {
        ZAVAGT_SYSCALL(READLINK, p, real().readlink(p, b, n));
      },
      [](int d, const char* p, int m, int fl) {
        ZAVAGT_SYSCALL(FACCESSAT, p, real().faccessat(d, p, m, fl));
      },
      [](int fd, uid_t u, gid_t g) { ZAVAGT_SYSCALL(FCHOWN, nullptr, real().fchown(fd, u, g)); },
      [](int fd, mode_t m) { ZAVAGT_SYSCALL(FCHMOD, nullptr, real().fchmod(fd, m)); },
      [](int fd, off_t n) { ZAVAGT_SYSCALL(FTRUNCATE, nullptr, real().ftruncate(fd, n)); },
      [](int fd) { ZAVAGT_SYSCALL(FSYNC, nullptr, real().fsync(fd)); },
      [](const char* a, const char* b) { ZAVAGT_SYSCALL(RENAME, a, real().rename(a, b)); },
      [](const char* p) { ZAVAGT_SYSCALL(UNLINK, p, real().unlink(p)); },
      [](int fd, int op) { ZAVAGT_SYSCALL(FLOCK, nullptr, real().flock(fd, op)); },
      [](const char* p, char* l, std::size_t n) {
        ZAVAGT_SYSCALL(LLISTXATTR, p, real().llistxattr(p, l, n));
      },
      [](const char* p, const char* nm, void* v, std::size_t n) {
        ZAVAGT_SYSCALL(LGETXATTR, p, real().lgetxattr(p, nm, v, n));
      },
      [](int fd, char* l, std::size_t n) {
        ZAVAGT_SYSCALL(FLISTXATTR, nullptr, real().flistxattr(fd, l, n));
      },
      [](int fd, const char* nm, void* v, std::size_t n) {
        ZAVAGT_SYSCALL(FGETXATTR, nullptr, real().fgetxattr(fd, nm, v, n));
      },
      [](int fd, const char* nm, const void* v, std::size_t n, int fl) {
        ZAVAGT_SYSCALL(FSETXATTR, nullptr, real().fsetxattr(fd, nm, v, n, fl));
      },
      [](int fd, const char* nm) {
        ZAVAGT_SYSCALL(FREMOVEXATTR, nullptr, real().fremovexattr(fd, nm));
      },
      [](int d, const char* p, int fl, mode_t m) {
        ZAVAGT_SYSCALL(openatKind(fl), p, real().openat(d, p, fl, m));
      },
      [](int d, const char* p, struct stat* st, int fl) {
        ZAVAGT_SYSCALL(FSTATAT, p, real().fstatat(d, p, st, fl));
      },
      [](int d, const char* p, char* b, std::size_t n) {
        ZAVAGT_SYSCALL(READLINKAT, p, real().readlinkat(d, p, b, n));
      },
      [](int a, const char* from, int b, const char* to) {
        ZAVAGT_SYSCALL(RENAMEAT, from, real().renameat(a, from, b, to));
      },
      [](int d, const char* p, int fl) { ZAVAGT_SYSCALL(UNLINKAT, p, real().unlinkat(d, p, fl)); },
      [](int d, const char* p, uid_t u, gid_t g, int fl) {
        ZAVAGT_SYSCALL(FCHOWNAT, p, real().fchownat(d, p, u, g, fl));
      },
      [](int a, const char* from, int b, const char* to, int fl) {
        ZAVAGT_SYSCALL(LINKAT, to, real().linkat(a, from, b, to, fl));
      },
  };
  return t;
}

#undef ZAVAGT_SYSCALL
#undef ZAVAGT_SYSCALL_IO

}  // namespace detail

// Routes the libraries' system calls through before while it lives.
class Interposer {
 public:
  explicit Interposer(Before before) {
    detail::state() = detail::State();
    detail::state().before = std::move(before);
    ZAV::sys::calls() = detail::table();
  }
  ~Interposer() {
    ZAV::sys::calls() = detail::real();
    detail::state().before = nullptr;
  }
  Interposer(const Interposer&) = delete;
  Interposer& operator=(const Interposer&) = delete;
  // The calls of a kind made so far.
  int count(Kind kind) const { return detail::state().counts[kind]; }
};

// A step run once, before the n-th call of a kind (n = 0: before the first call of the kind whose
// name is `name`); every other call proceeds.
inline Before stepBefore(Kind kind, int n, std::function<void()> step,
                         const std::string& name = std::string()) {
  auto done = std::make_shared<bool>(false);
  return [=](Kind k, int i, const char* called) {
    if (!*done && k == kind && (n > 0 ? i == n : name == called)) {
      *done = true;
      step();
    }
    return Verdict::proceed();
  };
}

}  // namespace syscalls

#endif  // ZAVAGT_TESTS_SYSCALLS_H
