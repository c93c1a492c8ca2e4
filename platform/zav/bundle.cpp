// ResourceBundle: a UTF-8 file of key=value lines read whole into an ordered map.
//
// Syntax: one entry a line; the key is the text before the first '=', the value everything after
// it, both trimmed of blanks, tabs and CR. Blank lines, comment lines (first non-blank character
// is the comment character), lines without '=' and lines with an empty key carry no entry.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zav.h"

namespace ZAV {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// [begin, end) without its leading and trailing blanks, as a String.
String trimmed(const char* begin, const char* end) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  return String(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

ResourceBundleException::ResourceBundleException(const String& message) : message_(message) {}

ResourceBundleException::ResourceBundleException(const ResourceBundleException& other) = default;

ResourceBundleException::~ResourceBundleException() = default;

ResourceBundle::ResourceBundle(const String& path, char comment) {
  CharStar file = path.c_str();
  char* raw = nullptr;
  std::size_t length = 0;
  int rc = Util::readFile(file, &raw, &length);
  if (rc != 0) {
    String message("cannot read ");
    message.append(path);
    message.append(": ");
    message.append(std::strerror(rc));
    throw ResourceBundleException(message);
  }
  std::unique_ptr<char, decltype(&std::free)> text(raw, &std::free);

  const char* p = text.get();
  const char* end = p + length;
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!eol) eol = end;
    const char* first = p;
    while (first < eol && isBlank(*first)) ++first;
    if (first < eol && *first != comment) {
      const char* eq = static_cast<const char*>(std::memchr(first, '=', eol - first));
      if (eq) {
        String key = trimmed(first, eq);
        if (!key.empty()) values_.put(key, trimmed(eq + 1, eol));
      }
    }
    if (eol == end) break;
    p = eol + 1;
  }
}

ResourceBundle::~ResourceBundle() = default;

}  // namespace ZAV
