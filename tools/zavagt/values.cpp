/*
 * Gathers the settings of a run from a file or standard input and from the operands into one list
 * of key and value pairs. The file's text is split by the library, and each resulting pair is
 * checked here; the operands are then merged in by parseSettings. The first problem ends the run
 * with a message written and an exit status set.
 */
#include "values.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agt_cfg/cfgwr.h"
#include "agtctx.h"

namespace zavagt {

namespace {

// fread returns 0 both at the end of input and on an error, so ferror decides which it was.
bool readStandardInput(std::string& text) {
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
  return !std::ferror(stdin);
}

// What parseSettings checks of an operand, for a setting of the file: the key and the value's
// character positions may be named, the value never.
bool checkFileSetting(const std::string& name, const std::string& key, const std::string& value,
                      bool lineBased, std::string& error) {
  if (hasOuterSpace(key) || hasOuterSpace(value)) {
    error = "--values-from " + name + ": white space at the start or end of the key or value of " +
            key + " is not kept";
    return false;
  }
  ZAV::String reason;
  // The writer's own check applies only to line-based settings; its reason becomes the message.
  if (lineBased && !ZAV::ConfigWriter::checkSetting(zstr(key), zstr(value), reason)) {
    error = "--values-from " + name + ": " + str(reason);
    return false;
  }
  return true;
}

}  // namespace

bool settingsOf(const Invocation& inv, size_t first, bool lineBased,
                std::vector<std::pair<std::string, std::string>>& settings, int& status) {
  std::string error;
  if (inv.has("values-from")) {
    const std::string file = inv.get("values-from");
    const std::string name = file == "-" ? "standard input" : file;
    ZAV::StrStrMap map;
    bool read = false;
    if (file == "-") {
      std::string text;
      if (!readStandardInput(text)) {
        status =
            failure(inv, "cannot read standard input: " + std::string(std::strerror(errno)), false);
        return false;
      }
      read = ZAV::parseSettingsText(ZAV::String(text.data(), text.size()), map);
    } else {
      read = ZAV::readSettingsFile(zstr(file), map);
    }
    if (!read) {
      // Fetched before anything else calls the library. Only a refusal with a nonzero line number
      // is a usage error; other cases count as a failure to read.
      const ZAV::ErrorInfo info = ZAV::lastErrorInfo();
      if (info.code == ZAV::ErrorCode::Refused && info.line != 0) {
        status = usageError(inv, "--values-from " + name + ": line " + std::to_string(info.line) +
                                     " is not a KEY=VALUE line; nothing was changed");
      } else {
        status = failure(inv, "cannot read --values-from " + name + "; nothing was changed");
      }
      return false;
    }
    ZAV::Array<ZAV::String> keys = map.getKeys();
    for (unsigned i = 0; i < keys.getSize(); i++) {
      ZAV::String value;
      map.get(keys[i], value);
      // Added before it is checked, so after a false return settings may be partly filled and must
      // not be used.
      settings.emplace_back(str(keys[i]), str(value));
      if (!checkFileSetting(name, settings.back().first, settings.back().second, lineBased,
                            error)) {
        status = usageError(inv, error);
        return false;
      }
    }
  }
  // Gets the list already holding the file's pairs: with A=1 and B=2 there, an operand A=3 leaves
  // A=3, B=2.
  if (!parseSettings(inv.operands, first, lineBased, settings, error)) {
    status = usageError(inv, error);
    return false;
  }
  if (settings.empty()) {
    status = usageError(inv, "no KEY=VALUE given, neither as an operand nor in --values-from");
    return false;
  }
  return true;
}

}  // namespace zavagt
