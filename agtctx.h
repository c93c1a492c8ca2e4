// One agent in one install home, and the rules of a change of its configuration in one place:
// what a change may add, which values are secret, where the agent's files live, and what the last
// failure was beside its text.
//
// An AgentContext names its install home, product code and suffix itself, so that contexts on
// different homes work at the same time from different threads; it keeps what it loads once (the
// latest metadata, a validator, the host architecture). It owns those; the caller owns every
// configuration, map and result it hands in or gets back. A context is used by one thread at a
// time. Nothing here throws.
//
// lastErrorInfo() is the calling thread's last failure as a caller can act on it: a code, the
// file concerned, the system's errno value, the line and column of a damaged config data stream,
// and the last-error text (TRC1_LastError, vtb.h). Like that text it is kept per thread and left
// as it was by a call that succeeds.
#ifndef AGTCTX_H
#define AGTCTX_H

#include <functional>
#include <memory>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "arryi.h"
#include "cfgv.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

// How a change ended: nothing to change; changed (or, on a dry run, would change); declined by the
// caller's change; refused because it adds errors; failed (ChangeResult::error says why).
enum class ChangeStatus { Unchanged, Changed, Declined, Refused, Failed };

// What a failure was. Other: a failure that none of the others names.
enum class ErrorCode {
  None,
  NoSuchFile,
  NotAStream,
  LockTimeout,
  Io,
  Refused,
  ToolFailed,
  NotInstalled,
  Unsafe,
  OutOfMemory,
  Other
};

// What the last failure was, beside its text.
struct ZAVAGT_EXPORT ErrorInfo {
  ErrorCode code = ErrorCode::None;  // None when there was no failure
  String path;                       // the file concerned, or empty
  int sysError = 0;                  // the system's errno value, 0 when none
  unsigned line = 0, column = 0;     // of a damaged config data stream, 1-based; 0 when none
  String message;                    // the last-error text
};

// The calling thread's last failure: the code, file, errno value and position that the library
// noted with its last error, and that error's text; code None (and the other fields empty) when
// the thread has no last error, Other when the library noted nothing more about it.
ZAVAGT_EXPORT ErrorInfo lastErrorInfo();

}  // namespace ZAV

#endif  // AGTCTX_H
