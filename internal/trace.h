// Internal to libzavagt: the trace plumbing of a traced operation.
//
// A unit says ZAV_TRACE_UNIT() once; a traced operation opens with ZAV_TRACE(name, classWord),
// which owns the operation's static anchor, reads the flag word once and writes the entry event;
// the exit event follows when the operation returns, but never while an exception unwinds it.
// ZAV_DETAIL evaluates its arguments only when its flag is set, so a detail line that would
// format a whole text costs one test when it is off. ZAV_ERROR always formats its line: the line
// becomes the thread's last error (vtb.h) even when error lines are not written out. It stands
// only where an operation fails, so the cost falls on failures and never on the success path.
// ZAV_CAUSE adds to that last error what the line's fixed wording does not say (a system
// reason, a child's status); ZAV_REASON gives the reason of a failure that has no error line.
// Neither writes a record.
//
// Contract of the line macros: ZAV_DETAIL and ZAV_ERROR write through the TraceScope named trc
// in the enclosing scope, and report the line they stand on. That is the one ZAV_TRACE declares,
// or a `const TraceScope& trc` parameter of a helper that writes lines on behalf of the traced
// operation that called it (the lines then carry that operation's name and flags).
#ifndef ZAVAGT_TRACE_H
#define ZAVAGT_TRACE_H

#include <exception>

#include "vtb.h"

namespace ZAV {

enum : unsigned { TRACE_API = 0x200, TRACE_INTERNAL = 0x800 };

class TraceScope {
 public:
  TraceScope(TRC1_Anchor& anchor, int line) : anchor_(anchor), line_(line), unwinding_(0) {
    unsigned generation = __atomic_load_n(anchor.generation, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&anchor.cachedGeneration, __ATOMIC_ACQUIRE) == generation)
      flags_ = __atomic_load_n(&anchor.cachedFlags, __ATOMIC_RELAXED);
    else
      flags_ = TRC1_Sync(&anchor);
    // Counting the exceptions in flight costs a call into the runtime; only an operation that
    // will write its exit event needs the count.
    if (flags_ & TRC1_FLOW) {
      unwinding_ = std::uncaught_exceptions();
      TRC1_Event(&anchor_, line_, TRC1_ENTRY);
    }
  }
  ~TraceScope() {
    if ((flags_ & TRC1_FLOW) && std::uncaught_exceptions() == unwinding_)
      TRC1_Event(&anchor_, line_, TRC1_EXIT);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  bool flow() const { return (flags_ & TRC1_FLOW) != 0; }
  bool detail() const { return (flags_ & TRC1_DETAIL) != 0; }
  bool error() const { return (flags_ & TRC1_ERROR) != 0; }
  unsigned flags() const { return flags_; }
  TRC1_Anchor* anchor() const { return &anchor_; }

 private:
  TRC1_Anchor& anchor_;
  int line_;
  int unwinding_;
  unsigned flags_;
};

}  // namespace ZAV

#define ZAV_TRACE_UNIT()                                             \
  namespace {                                                        \
  const TRC1_UnitBlock TRC1__CUB_ = {400,      0,                    \
                                     __FILE__, sizeof(__FILE__) - 1, \
                                     __DATE__, sizeof(__DATE__) - 1, \
                                     __TIME__, sizeof(__TIME__) - 1, \
                                     "1",      1,                    \
                                     "*",      1,                    \
                                     {0, 0, 0}};                     \
  unsigned TRC1__INIT_ = 1;                                          \
  }

#define ZAV_TRACE(name, classWord)                                                             \
  static TRC1_Anchor zavTraceAnchor = {                                                        \
      &TRC1__CUB_, name, sizeof(name) - 1, __LINE__, &TRC1__INIT_, (classWord), 0, 0, {0, 0}}; \
  ::ZAV::TraceScope trc(zavTraceAnchor, __LINE__)

#define ZAV_DETAIL(...)                                                                         \
  do {                                                                                          \
    if (trc.detail()) TRC1_Line(trc.anchor(), __LINE__, trc.flags(), TRC1_DETAIL, __VA_ARGS__); \
  } while (0)

#define ZAV_ERROR(...)                                                       \
  do {                                                                       \
    TRC1_Line(trc.anchor(), __LINE__, trc.flags(), TRC1_ERROR, __VA_ARGS__); \
  } while (0)

#define ZAV_CAUSE(...) TRC1_AddCause(__VA_ARGS__)
#define ZAV_REASON(...) TRC1_SetLastError(__VA_ARGS__)

#endif  // ZAVAGT_TRACE_H
