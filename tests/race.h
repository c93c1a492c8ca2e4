// Races made deterministic: every entry of the system-call table (internal/sys.h) is wrapped so
// that a test runs a step of its own just before the n-th call of a kind, optionally counting only
// the calls on one name (a directory swapped for a link between two openat calls of a walk, a
// file replaced just before the rename). An Interleave installs the wrappers while it lives and
// puts the system's own calls back when it ends; the steps run in the calling thread, between
// the library's two calls, exactly once each.
#ifndef ZAVAGT_TESTS_RACE_H
#define ZAVAGT_TESTS_RACE_H

#include <sys/stat.h>
#include <sys/types.h>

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
// name argument (the path of open and openat, the source of rename and renameat, ...) is name
// when name is not empty.
struct Step {
  Call call;
  int nth;
  std::function<void()> run;
  std::string name;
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

// Counts the call and runs the steps due before it; errno is kept for the call itself.
inline void before(Call call, const char* name = nullptr) {
  State& s = state();
  s.counts[call]++;
  for (Step& step : s.steps) {
    if (step.done || step.call != call) continue;
    if (!step.name.empty() && (name == nullptr || step.name != name)) continue;
    if (++step.seen != step.nth) continue;
    step.done = true;
    step.run();
  }
}

inline const ZAV::sys::Table& wrapped() {
  static const ZAV::sys::Table table = {
      [](const char* p, int fl, mode_t m) { return before(OPEN, p), real().open(p, fl, m); },
      [](int fd) { return before(CLOSE), real().close(fd); },
      [](int fd, void* b, std::size_t n) { return before(READ), real().read(fd, b, n); },
      [](int fd, void* b, std::size_t n, off_t o) {
        return before(PREAD), real().pread(fd, b, n, o);
      },
      [](int fd, const void* b, std::size_t n) { return before(WRITE), real().write(fd, b, n); },
      [](int fd, const void* b, std::size_t n, off_t o) {
        return before(PWRITE), real().pwrite(fd, b, n, o);
      },
      [](int fd, struct stat* st) { return before(FSTAT), real().fstat(fd, st); },
      [](const char* p, struct stat* st) { return before(STAT, p), real().stat(p, st); },
      [](const char* p, struct stat* st) { return before(LSTAT, p), real().lstat(p, st); },
      [](const char* p, char* b, std::size_t n) {
        return before(READLINK, p), real().readlink(p, b, n);
      },
      [](int d, const char* p, int m, int fl) {
        return before(FACCESSAT, p), real().faccessat(d, p, m, fl);
      },
      [](int fd, uid_t u, gid_t g) { return before(FCHOWN), real().fchown(fd, u, g); },
      [](int fd, mode_t m) { return before(FCHMOD), real().fchmod(fd, m); },
      [](int fd, off_t n) { return before(FTRUNCATE), real().ftruncate(fd, n); },
      [](int fd) { return before(FSYNC), real().fsync(fd); },
      [](const char* a, const char* b) { return before(RENAME, a), real().rename(a, b); },
      [](const char* p) { return before(UNLINK, p), real().unlink(p); },
      [](int fd, int op) { return before(FLOCK), real().flock(fd, op); },
      [](const char* p, char* l, std::size_t n) {
        return before(LLISTXATTR, p), real().llistxattr(p, l, n);
      },
      [](const char* p, const char* nm, void* v, std::size_t n) {
        return before(LGETXATTR, p), real().lgetxattr(p, nm, v, n);
      },
      [](int fd, char* l, std::size_t n) { return before(FLISTXATTR), real().flistxattr(fd, l, n); },
      [](int fd, const char* nm, void* v, std::size_t n) {
        return before(FGETXATTR, nm), real().fgetxattr(fd, nm, v, n);
      },
      [](int fd, const char* nm, const void* v, std::size_t n, int fl) {
        return before(FSETXATTR, nm), real().fsetxattr(fd, nm, v, n, fl);
      },
      [](int fd, const char* nm) { return before(FREMOVEXATTR, nm), real().fremovexattr(fd, nm); },
      [](int d, const char* p, int fl, mode_t m) {
        return before(OPENAT, p), real().openat(d, p, fl, m);
      },
      [](int d, const char* p, struct stat* st, int fl) {
        return before(FSTATAT, p), real().fstatat(d, p, st, fl);
      },
      [](int d, const char* p, char* b, std::size_t n) {
        return before(READLINKAT, p), real().readlinkat(d, p, b, n);
      },
      [](int a, const char* from, int b, const char* to) {
        return before(RENAMEAT, from), real().renameat(a, from, b, to);
      },
      [](int d, const char* p, int fl) { return before(UNLINKAT, p), real().unlinkat(d, p, fl); },
      [](int d, const char* p, uid_t u, gid_t g, int fl) {
        return before(FCHOWNAT, p), real().fchownat(d, p, u, g, fl);
      },
  };
  return table;
}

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
