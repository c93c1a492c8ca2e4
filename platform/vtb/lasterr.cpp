// The last error of each thread: the text of its most recent error line and the causes added
// after it, kept in a buffer of the thread's own so that keeping it takes no lock and no
// allocation.
//
// One line or one cause takes at most kPieceLimit bytes, so that a line quoting a whole input
// (a tool's output, a long path) still leaves room for the causes that follow it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lasterror.h"
#include "vtb.h"

namespace {

const std::size_t kSize = TRC1_LAST_ERROR_SIZE;
const std::size_t kPieceLimit = 400;
const char kCut[] = "...";
const std::size_t kCutLength = sizeof kCut - 1;
const char kSeparator[] = ": ";

// Zero-initialised, so the thread's buffer needs no constructor and is empty from its start.
struct LastError {
  char text[kSize];
  std::size_t length;
  unsigned long serial;  // counts the times the text was replaced or cleared
};
thread_local LastError last;

// The largest n' <= n at which text[0..n') ends on a whole UTF-8 character; text[n] must exist.
std::size_t characterBoundary(const char* text, std::size_t n) {
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

void appendRaw(const char* p, std::size_t n) {
  std::size_t room = kSize - 1 - last.length;
  if (n > room) n = room;
  std::memcpy(last.text + last.length, p, n);
  last.length += n;
  last.text[last.length] = '\0';
}

// Appends the first n bytes of piece, of which total is the whole length (piece holds at least
// kPieceLimit + 1 bytes when total is larger): cut at a character boundary, with "...", when
// the piece or the room left is too short for it.
void appendPiece(const char* piece, std::size_t n, std::size_t total) {
  if (total == n && n > 0 && piece[n - 1] == '\n') n = total = n - 1;
  std::size_t room = kSize - 1 - last.length;
  std::size_t limit = room < kPieceLimit ? room : kPieceLimit;
  if (total <= limit) {
    appendRaw(piece, total);
    return;
  }
  if (limit < kCutLength) return;
  std::size_t keep = characterBoundary(piece, limit - kCutLength);
  appendRaw(piece, keep);
  appendRaw(kCut, kCutLength);
}

// Formats into a buffer just long enough to decide where a long piece is cut.
void appendFormatted(const char* format, va_list args) {
  char buffer[kPieceLimit + 2];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) {
    // Nothing could be formatted; the format still says which failure it was.
    std::size_t length = std::strlen(format);
    appendPiece(format, length < kPieceLimit + 1 ? length : kPieceLimit + 1, length);
    return;
  }
  std::size_t total = static_cast<std::size_t>(n);
  appendPiece(buffer, total < sizeof buffer - 1 ? total : sizeof buffer - 1, total);
}

void clear() {
  last.length = 0;
  last.text[0] = '\0';
  last.serial++;
}

}  // namespace

namespace vtb {

void keepErrorLine(const char* text) {
  clear();
  std::size_t total = std::strlen(text);
  appendPiece(text, total < kPieceLimit + 1 ? total : kPieceLimit + 1, total);
}

void keepErrorLine(const char* format, va_list args) {
  clear();
  appendFormatted(format, args);
}

}  // namespace vtb

extern "C" {

const char* TRC1_LastError(void) { return last.text; }

unsigned long TRC1_LastErrorSerial(void) { return last.serial; }

void TRC1_ClearLastError(void) { clear(); }

void TRC1_RestoreLastError(const char* text) {
  clear();
  // The text was this buffer's once, so it fits; a longer one is cut at a character boundary.
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  if (n > kSize - 1) n = characterBoundary(text, kSize - 1);
  appendRaw(text, n);
}

void TRC1_AddCause(const char* format, ...) {
  if (format == nullptr) return;
  if (last.length > 0) {
    // A separator without room for at least the cut mark after it would end the text in ": ".
    if (kSize - 1 - last.length < sizeof kSeparator - 1 + kCutLength) return;
    appendRaw(kSeparator, sizeof kSeparator - 1);
  }
  va_list args;
  va_start(args, format);
  appendFormatted(format, args);
  va_end(args);
}

void TRC1_SetLastError(const char* format, ...) {
  if (format == nullptr) return;
  clear();
  va_list args;
  va_start(args, format);
  appendFormatted(format, args);
  va_end(args);
}

}  // extern "C"
