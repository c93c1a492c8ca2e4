#include "internal/errinfo.h"

#include "vtb.h"

namespace ZAV {

namespace {

// The note of one thread. serial ties it to the last error it was noted for.
struct Note {
  unsigned long serial = 0;
  bool set = false;
  ErrorCode code = ErrorCode::None;
  std::string path;
  int sysError = 0;
  unsigned line = 0, column = 0;
};

thread_local Note note;

}  // namespace

void noteError(ErrorCode code, const std::string& path, int sysError, unsigned line,
               unsigned column) {
  note.serial = TRC1_LastErrorSerial();
  note.set = true;
  note.code = code;
  note.path = path;
  note.sysError = sysError;
  note.line = line;
  note.column = column;
}

ErrorInfo lastErrorInfo() {
  ErrorInfo info;
  const char* text = TRC1_LastError();
  if (text == nullptr || *text == '\0') return info;
  info.message = String(text);
  if (!note.set || note.serial != TRC1_LastErrorSerial()) {
    info.code = ErrorCode::Other;
    return info;
  }
  info.code = note.code;
  info.path = String(std::string_view(note.path));
  info.sysError = note.sysError;
  info.line = note.line;
  info.column = note.column;
  return info;
}

}  // namespace ZAV
