/*
 * Tests each character against a small plain set and quotes the whole value if one falls outside
 * it or the value is empty.
 */
#include "words.h"

namespace ZAV {

namespace {

bool isPlain(XMLCh c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

String quoteWord(const String& value) {
  bool plain = !value.empty();
  for (unsigned i = 0; plain && i < value.length(); i++) plain = isPlain(value[i]);
  if (plain) return value;
  String out;
  out.reserve(value.length() + 2);
  out.append('\'');
  for (unsigned i = 0; i < value.length(); i++) {
    // Closes the quotes, adds an escaped quote, reopens them: it's becomes 'it'\''s'.
    if (value[i] == '\'')
      out.append("'\\''");
    else
      out.append(value[i]);
  }
  out.append('\'');
  return out;
}

}  // namespace ZAV
