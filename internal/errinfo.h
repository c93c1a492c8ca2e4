// Internal to libzavagt: what is kept about the calling thread's last failure beside its text, for
// lastErrorInfo() (agtctx.h). Where an operation sets the last error (an error line, a reason), it
// may note right after what a caller can act on; the note belongs to that last error only, and
// is forgotten as soon as the last error is replaced or cleared (TRC1_LastErrorSerial).
#ifndef ZAVAGT_INTERNAL_ERRINFO_H
#define ZAVAGT_INTERNAL_ERRINFO_H

#include <string>

#include "agtctx.h"

namespace ZAV {

// Notes code, path, errno value and position for the thread's last error as it stands.
void noteError(ErrorCode code, const std::string& path = std::string(), int sysError = 0,
               unsigned line = 0, unsigned column = 0);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_ERRINFO_H
