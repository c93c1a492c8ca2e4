// Internal to libzavagt: composing the causes that the last error (vtb.h) carries after an error
// line whose wording is fixed: what a child process said, and the reason a failed inner call
// left behind.
//
// Everything here runs only on a failure path; nothing is kept between calls.
#ifndef ZAVAGT_INTERNAL_REASON_H
#define ZAVAGT_INTERNAL_REASON_H

#include <string>

#include "internal/errinfo.h"
#include "vtb.h"
#include "zav.h"

namespace ZAV {

// How many lines of a child's standard error a cause quotes.
inline constexpr unsigned kQuotedErrorLines = 3;

// The first lines of text (at most count, the blank ones skipped), each trimmed, joined by
// " / "; empty when there is none.
std::string firstLines(const String& text, unsigned count = kQuotedErrorLines);

// Why a child that ran gave no usable result: "<what> exited with status N", followed by ": "
// and the first lines of its standard error when it wrote any.
std::string childStatusCause(const char* what, int status, const String& err);

// The calling thread's last error as a failed inner call left it, to be added after the error
// line its caller writes next, so that the outer line does not hide the inner reason. Taken only
// after the inner call failed, and only where every failure of that call leaves a reason. What
// was noted with the inner reason (internal/errinfo.h) goes with it, since the outer line reports
// the same failure.
class InnerReason {
 public:
  InnerReason() : text_(TRC1_LastError()) {}
  // Adds the inner reason as a cause of the last error (nothing when there was none).
  void addAsCause() const {
    if (!text_.empty()) TRC1_AddCause("%s", text_.c_str());
    note_.noteAgain();
  }

 private:
  std::string text_;
  KeptNote note_;
};

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_REASON_H
