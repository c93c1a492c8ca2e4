/*
 * Tests values character by character and either quotes, joins or refuses them, so that each stays
 * one shell word or one file name. The quoting functions test first and copy into single quotes
 * only when the test fails. Both configToolWord forms end in the same path check and quoting, and
 * no state is kept between calls.
 */
#include "internal/names.h"

namespace ZAV {

namespace {

bool isPlain(XMLCh c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool allPlain(const String& value, bool slashIsPlain) {
  // An empty value counts as not plain, so quoteWord turns it into '' and the word keeps its place
  // in the command line instead of vanishing.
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
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (value[i] == '\'')
      out.append("'\\''");
    else
      out.append(value[i]);
  }
  out.append('\'');
  return out;
}

}  // namespace

bool isPlainWord(const String& value) { return allPlain(value, false); }

String quoteWord(const String& value) { return isPlainWord(value) ? value : singleQuoted(value); }

String quotePath(const String& path) { return allPlain(path, true) ? path : singleQuoted(path); }

String configFileName(const String& productCode, const String& suffix) {
  String name = Util::getHostName();
  name.append("_");
  name.append(productCode);
  if (!suffix.empty()) {
    name.append("_");
    name.append(suffix);
  }
  name.append(".cfg");
  return name;
}

bool configToolWord(const TraceScope& trc, String& cmd) {
  String home;
  if (!Util::getMorvexHomeDir(home)) {
    ZAV_ERROR("Could not get path to path to <%s>", MORVEXHOME);
    return false;
  }
  return configToolWord(trc, home, cmd);
}

bool configToolWord(const TraceScope& trc, const String& home, String& cmd) {
  cmd = home;
  cmd.append("bin/MorvexConfig");
  // The test needs the raw path; quoted first, the quotes would count as part of the name.
  if (!Util::pathExists(cmd)) {
    ZAV_ERROR("config executable does not exist: %s", (const char*)cmd.c_str());
    return false;
  }
  cmd = quotePath(cmd);
  return true;
}

bool isFileNameWord(const String& value) {
  // An empty value passes, and configFileName then leaves out an empty suffix.
  for (unsigned i = 0; i < value.length(); i++)
    if (value[i] == '/' || value[i] == 0) return false;
  return true;
}

bool acceptFileNameWord(const TraceScope& trc, const char* operation, const char* what,
                        const String& value) {
  if (isFileNameWord(value)) return true;
  String shown;
  for (unsigned i = 0; i < value.length(); i++) {
    // A raw NUL would end the %s text early and hide the rest of the value.
    if (value[i] == 0)
      shown.append("\\0");
    else
      shown.append(value[i]);
  }
  ZAV_ERROR("%s: refused %s \"%s\": it holds '/' or a NUL character", operation, what,
            (const char*)shown.c_str());
  return false;
}

}  // namespace ZAV
