// Internal to libzavagt: what is kept about the calling thread's last failure beside its text, for
// lastErrorInfo() (agtctx.h). Where an operation sets the last error (an error line, a reason), it
// may note right after what a caller can act on; the note belongs to that last error only, and
// is forgotten as soon as the last error is replaced or cleared (TRC1_LastErrorSerial).
//
// Also the other half of the last error's rule, that a call that succeeds leaves it as it was:
// LastErrorKept puts the text and its note back after steps that wrote error lines although the
// call goes on to succeed, and ZAV_WARNING writes one such line. Everything here is per thread;
// the objects own copies of what they keep.
#ifndef ZAVAGT_INTERNAL_ERRINFO_H
#define ZAVAGT_INTERNAL_ERRINFO_H

#include <string>

#include "agtctx.h"
#include "internal/trace.h"

namespace ZAV {

// Notes code, path, errno value and position for the thread's last error as it stands.
void noteError(ErrorCode code, const std::string& path = std::string(), int sysError = 0,
               unsigned line = 0, unsigned column = 0);

// Gives the note of the thread's last error the file it concerns, for a failure noted by a step
// that did not know the file's name (the parse of a text read from it). Nothing when the last
// error has no note.
void noteErrorPath(const std::string& path);

// Notes a system failure: NoSuchFile for ENOENT, else Io.
void noteSystemError(const std::string& path, int sysError);

// Notes the refusal of the program that command would run (internal/trust.h): Unsafe, with the
// program's path.
void noteRefusedCommand(const String& command);

// The note of the thread's last error as it stands when taken, to be noted again for the error
// line that an outer step writes over it (internal/reason.h InnerReason), so that the outer line
// keeps the code of the failure it reports.
class KeptNote {
 public:
  KeptNote();
  // Notes it again for the last error as it now stands; nothing when there was none.
  void noteAgain() const;

 private:
  bool noted_;
  ErrorCode code_;
  std::string path_;
  int sysError_;
  unsigned line_, column_;
};

// Keeps the thread's last error and its note from its construction, and puts both back on
// destruction when they changed meanwhile, unless release() was called: for the steps of a call
// that succeeds although they write error lines or leave a reason.
class LastErrorKept {
 public:
  LastErrorKept();
  ~LastErrorKept();
  LastErrorKept(const LastErrorKept&) = delete;
  LastErrorKept& operator=(const LastErrorKept&) = delete;
  // The call fails after all: what the steps left is its last error.
  void release() { released_ = true; }

 private:
  std::string text_;
  unsigned long serial_;
  KeptNote note_;
  bool released_ = false;
};

}  // namespace ZAV

// An error-level line of a call that still succeeds (a warning): written as ZAV_ERROR writes it,
// wherever the caller's error lines go, but not kept as the last error.
#define ZAV_WARNING(...)          \
  do {                            \
    ::ZAV::LastErrorKept zavKept; \
    ZAV_ERROR(__VA_ARGS__);       \
  } while (0)

#endif  // ZAVAGT_INTERNAL_ERRINFO_H
