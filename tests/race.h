// Races made deterministic: every entry of the system-call table (internal/sys.h) is wrapped so
// that a test runs a step of its own just before the n-th call of a kind (or makes that call
// fail), optionally counting only the calls on one name (a directory swapped for a link between two
// openat calls of a walk, a file replaced just before the rename). An Interleave installs the
// wrappers while it lives and puts the system's own calls back when it ends; the steps run in the
// calling thread, between the library's two calls, exactly once each.
#ifndef ZAVAGT_TESTS_RACE_H
#define ZAVAGT_TESTS_RACE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/sys.h"

namespace race {

enum Call {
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
  OPENAT,
  FSTATAT,
  READLINKAT,
  RENAMEAT,
  UNLINKAT,
  FCHOWNAT,
  CALLS
};

// A step of the test's: run before the nth call (from 1) of call, counting only the calls whose
// name argument (the path of open and openat, the source of rename and renameat, the attribute of
// the *xattr calls) is name when name is not empty. With an error, that call then fails with it
// instead of being made: a fault at a chosen step.
struct Step {
  Call call;
  int nth;
  std::function<void()> run;
  std::string name;
  int error = 0;
  int seen = 0;
  bool done = false;
};

namespace detail {

struct State {
  std::vector<Step> steps;
  int counts[CALLS] = {};
};

inline State& state() {
  static State s;
  return s;
}

inline const ZAV::sys::Table& real() { return ZAV::sys::systemCalls(); }

// Counts the call and runs the steps due before it. The error the call is to fail with, or 0.
inline int before(Call call, const char* name) {
  State& s = state();
  s.counts[call]++;
  int error = 0;
  for (Step& step : s.steps) {
    if (step.done || step.call != call) continue;
    if (!step.name.empty() && (name == nullptr || step.name != name)) continue;
    if (++step.seen != step.nth) continue;
    step.done = true;
    if (step.run) step.run();
    if (step.error != 0) error = step.error;
  }
  return error;
}

// The call, after the steps due before it, or its failure with the error a step gives.
#define RACE_CALL(kind, name, call)           \
  do {                                        \
    if (int error_ = before(kind, name)) {    \
      errno = error_;                         \
      return static_cast<decltype(call)>(-1); \
    }                                         \
    return call;                              \
  } while (0)

inline const ZAV::sys::Table& wrapped() {
  static const ZAV::sys::Table table = {
      [](const char* p, int fl, mode_t m) { RACE_CALL(OPEN, p, real().open(p, fl, m)); },
      [](int fd) { RACE_CALL(CLOSE, nullptr, real().close(fd)); },
      [](int fd, void* b, std::size_t n) { RACE_CALL(READ, nullptr, real().read(fd, b, n)); },
      [](int fd, void* b, std::size_t n, off_t o) {
        RACE_CALL(PREAD, nullptr, real().pread(fd, b, n, o));
      },
      [](int fd, const void* b, std::size_t n) {
        RACE_CALL(WRITE, nullptr, real().write(fd, b, n));
      },
      [](int fd, const void* b, std::size_t n, off_t o) {
        RACE_CALL(PWRITE, nullptr, real().pwrite(fd, b, n, o));
      },
      [](int fd, struct stat* st) { RACE_CALL(FSTAT, nullptr, real().fstat(fd, st)); },
      [](const char* p, struct stat* st) { RACE_CALL(STAT, p, real().stat(p, st)); },
      [](const char* p, struct stat* st) { RACE_CALL(LSTAT, p, real().lstat(p, st)); },
      [](const char* p, char* b, std::size_t n) {
        RACE_CALL(READLINK, p, real().readlink(p, b, n));
      },
      [](int d, const char* p, int m, int fl) {
        RACE_CALL(FACCESSAT, p, real().faccessat(d, p, m, fl));
      },
      [](int fd, uid_t u, gid_t g) { RACE_CALL(FCHOWN, nullptr, real().fchown(fd, u, g)); },
      [](int fd, mode_t m) { RACE_CALL(FCHMOD, nullptr, real().fchmod(fd, m)); },
      [](int fd, off_t n) { RACE_CALL(FTRUNCATE, nullptr, real().ftruncate(fd, n)); },
      [](int fd) { RACE_CALL(FSYNC, nullptr, real().fsync(fd)); },
      [](const char* a, const char* b) { RACE_CALL(RENAME, a, real().rename(a, b)); },
      [](const char* p) { RACE_CALL(UNLINK, p, real().unlink(p)); },
      [](int fd, int op) { RACE_CALL(FLOCK, nullptr, real().flock(fd, op)); },
      [](const char* p, char* l, std::size_t n) {
        RACE_CALL(LLISTXATTR, p, real().llistxattr(p, l, n));
      },
      [](const char* p, const char* nm, void* v, std::size_t n) {
        RACE_CALL(LGETXATTR, p, real().lgetxattr(p, nm, v, n));
      },
      [](int fd, char* l, std::size_t n) {
        RACE_CALL(FLISTXATTR, nullptr, real().flistxattr(fd, l, n));
      },
      [](int fd, const char* nm, void* v, std::size_t n) {
        RACE_CALL(FGETXATTR, nm, real().fgetxattr(fd, nm, v, n));
      },
      [](int fd, const char* nm, const void* v, std::size_t n, int fl) {
        RACE_CALL(FSETXATTR, nm, real().fsetxattr(fd, nm, v, n, fl));
      },
      [](int fd, const char* nm) { RACE_CALL(FREMOVEXATTR, nm, real().fremovexattr(fd, nm)); },
      [](int d, const char* p, int fl, mode_t m) {
        RACE_CALL(OPENAT, p, real().openat(d, p, fl, m));
      },
      [](int d, const char* p, struct stat* st, int fl) {
        RACE_CALL(FSTATAT, p, real().fstatat(d, p, st, fl));
      },
      [](int d, const char* p, char* b, std::size_t n) {
        RACE_CALL(READLINKAT, p, real().readlinkat(d, p, b, n));
      },
      [](int a, const char* from, int b, const char* to) {
        RACE_CALL(RENAMEAT, from, real().renameat(a, from, b, to));
      },
      [](int d, const char* p, int fl) { RACE_CALL(UNLINKAT, p, real().unlinkat(d, p, fl)); },
      [](int d, const char* p, uid_t u, gid_t g, int fl) {
        RACE_CALL(FCHOWNAT, p, real().fchownat(d, p, u, g, fl));
      },
  };
  return table;
}

#undef RACE_CALL

}  // namespace detail

// Runs the steps inside the library's calls while it lives. One at a time, on the thread that
// calls the library.
class Interleave {
 public:
  explicit Interleave(std::vector<Step> steps) {
    detail::state() = detail::State();
    detail::state().steps = std::move(steps);
    ZAV::sys::calls() = detail::wrapped();
  }
  ~Interleave() { ZAV::sys::calls() = detail::real(); }
  Interleave(const Interleave&) = delete;
  Interleave& operator=(const Interleave&) = delete;

  // The calls of a kind made so far.
  int count(Call call) const { return detail::state().counts[call]; }
  // Whether every step has run.
  bool allRan() const {
    for (const Step& step : detail::state().steps)
      if (!step.done) return false;
    return true;
  }
};

}  // namespace race

#endif  // ZAVAGT_TESTS_RACE_H
