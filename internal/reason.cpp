#include "internal/reason.h"

namespace ZAV {

namespace {

const unsigned kQuotedLineLimit = 400;

}  // namespace

std::string firstLines(const String& text, unsigned count) {
  std::string joined;
  unsigned taken = 0;
  unsigned start = 0;
  while (taken < count && start < text.length()) {
    unsigned end = text.find('\n', start);
    if (end == String::NPOS) end = text.length();
    // A line of megabytes is quoted only in part anyway; converting it all would be waste.
    unsigned length = end - start < kQuotedLineLimit ? end - start : kQuotedLineLimit;
    String line = text.substr(start, length);
    line.trim();
    start = end + 1;
    if (line.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += line.utf8();
    taken++;
  }
  return joined;
}

std::string childStatusCause(const char* what, int status, const String& err) {
  std::string cause = std::string(what) + " exited with status " + std::to_string(status);
  std::string said = firstLines(err);
  if (!said.empty()) cause += ": " + said;
  return cause;
}

}  // namespace ZAV
