/*
 * Quotes text as shell words, leaving it unchanged when it is non-empty and wholly plain, and
 * builds configuration file names that start with the host name.
 */
#include "names.h"

namespace ZAV {

namespace {

bool isPlain(XMLCh c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool allPlain(const String& value, bool slashIsPlain) {
  // Empty text is not plain, so it becomes '' and still stands as a word.
  if (value.empty()) return false;
  for (unsigned i = 0; i < value.length(); i++)
    if (!isPlain(value[i]) && !(slashIsPlain && value[i] == '/')) return false;
  return true;
}

String singleQuoted(const String& value) {
  String out;
  out.reserve(value.length() + 2);
  out.append('\'');
  for (unsigned i = 0; i < value.length(); i++) {
    // Nothing can be escaped inside single quotes, so they close, \' follows and they reopen: a'b
    // becomes 'a'\''b'.
    if (value[i] == '\'')
      out.append("'\\''");
    else
      out.append(value[i]);
  }
  out.append('\'');
  return out;
}

}  // namespace

String quoteWord(const String& value) {
  return allPlain(value, false) ? value : singleQuoted(value);
}

String quotePath(const String& path) { return allPlain(path, true) ? path : singleQuoted(path); }

String configFileName(const String& productCode, const String& suffix) {
  String name = Util::getHostName();
  name.append("_");
  name.append(productCode);
  // An empty suffix adds no second underscore: host_code.cfg.
  if (!suffix.empty()) {
    name.append("_");
    name.append(suffix);
  }
  name.append(".cfg");
  return name;
}

}  // namespace ZAV
