/*
 * Keeps one note per thread beside the last error: code, path, errno value and position, stamped
 * with the serial that error had when noted. The stamp decides whether the note still counts, so
 * nothing has to clear it when another error comes. An operation therefore sets its error first
 * and notes it after; lastErrorInfo() joins text and note.
 */
#include "internal/errinfo.h"

#include <cerrno>
#include <cstring>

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

bool noteIsCurrent() { return note.set && note.serial == TRC1_LastErrorSerial(); }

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

void noteErrorPath(const std::string& path) {
  if (noteIsCurrent()) note.path = path;
}

void noteSystemError(const std::string& path, int sysError) {
  noteError(sysError == ENOENT ? ErrorCode::NoSuchFile : ErrorCode::Io, path, sysError);
}

void noteRefusedCommand(const String& command) {
  Array<String> words;
  std::string program;
  // The path stays empty when the command cannot be split or has no words; the refusal is noted
  // all the same.
  if (Util::splitCommand(command, words) && words.getSize() > 0) program = words[0].utf8();
  noteError(ErrorCode::Unsafe, program);
}

// noted_ is declared first, so path_ can test it; the other fields may be stale, but noteAgain()
// uses them only when noted_ is set.
KeptNote::KeptNote()
    : noted_(noteIsCurrent()),
      code_(note.code),
      path_(noted_ ? note.path : std::string()),
      sysError_(note.sysError),
      line_(note.line),
      column_(note.column) {}

void KeptNote::noteAgain() const {
  if (noted_) noteError(code_, path_, sysError_, line_, column_);
}

LastErrorKept::LastErrorKept() : text_(TRC1_LastError()), serial_(TRC1_LastErrorSerial()) {}

LastErrorKept::~LastErrorKept() {
  if (released_) return;
  // A cause added meanwhile changes the text but not the serial.
  if (serial_ == TRC1_LastErrorSerial() && std::strcmp(text_.c_str(), TRC1_LastError()) == 0)
    return;
  // The text goes back before the note, because noteAgain() stamps the serial current at that
  // moment.
  TRC1_RestoreLastError(text_.c_str());
  note_.noteAgain();
}

ErrorInfo lastErrorInfo() {
  ErrorInfo info;
  const char* text = TRC1_LastError();
  if (text == nullptr || *text == '\0') return info;
  info.message = String(text);
  if (!noteIsCurrent()) {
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
