#include "agt_cfg/cfgwr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/ownership.h"
#include "base/sys.h"
#include "cds.h"
#include "cfgp.h"
#include "internal/children.h"
#include "internal/configread.h"
#include "internal/errinfo.h"
#include "internal/home.h"
#include "internal/names.h"
#include "internal/reason.h"
#include "internal/save.h"
#include "internal/streambytes.h"
#include "internal/trace.h"
#include "internal/trust.h"
#include "internal/walk.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

// The apply command's words after the tool ("-A [ -t <tOption>] -p <fileName> <product code>").
void appendApplyArguments(const String& productCode, String& cmd, const char* fileName,
                          const String& tOption);

// The apply command line with the tool under home; false, with its error line, without a tool.
bool settingsCommand(const TraceScope& trc, const String& home, const String& productCode,
                     String& cmd, const char* fileName, const String& tOption);

const char kFallbackSettingsFile[] = "./.zavxatmp";
const char kSettingsFilePrefix[] = "/zavxa.";

// A file this process created; removed on destruction unless kept.
class CreatedFile {
 public:
  CreatedFile() = default;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() { discard(); }
  void set(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }
  void discard() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

// A settings file handed out by createTempFile: removed and its name released on destruction.
class SettingsFile {
 public:
  explicit SettingsFile(char* name) : name_(name) {}
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;
  ~SettingsFile() { remove(); }
  explicit operator bool() const { return name_ != nullptr; }
  const char* name() const { return name_.get(); }
  void remove() {
    if (name_) ::unlink(name_.get());
    name_.reset();
  }

 private:
  MallocPtr<char> name_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void appendBytes(std::string& out, const String& text) {
  CharStar bytes(text);
  out.append(bytes.get(), bytes.size());
}

// One settings line: key, '=', value, a blank and the line end, taken as bytes so that no
// character of a key or value is read as a format.
void appendSetting(std::string& out, const String& key, const String& value) {
  appendBytes(out, key);
  out += '=';
  appendBytes(out, value);
  out += ' ';
  out += NEWLINE;
}

// Whether c ends a line or controls a terminal or reader: the C0 controls but TAB, DEL, the C1
// controls (NEL among them) and the Unicode line and paragraph separators.
bool isLineBreakOrControl(XMLCh c) {
  return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// "U+000D": how a refused character is named.
std::string codePointText(XMLCh c) {
  char text[8];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// The key as an error line can carry it: each refused character as \xNN or \uXXXX, so that
// the line stays one line and nothing of the key reaches a terminal raw.
std::string shownKey(const String& key) {
  std::string out;
  unsigned start = 0;
  for (unsigned i = 0; i <= key.length(); i++) {
    if (i < key.length() && !isLineBreakOrControl(key[i])) continue;
    out += key.substr(start, i - start).utf8();
    if (i < key.length()) {
      char escape[8];
      if (key[i] < 0x80)
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(key[i]));
      else
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(key[i]));
      out += escape;
    }
    start = i + 1;
  }
  return out;
}

// The index of the first refused character of text, or String::NPOS.
unsigned findLineBreakOrControl(const String& text) {
  for (unsigned i = 0; i < text.length(); i++)
    if (isLineBreakOrControl(text[i])) return i;
  return String::NPOS;
}

// Where index stands in text, counted in characters from 1: a surrogate pair is one character.
unsigned characterPlace(const String& text, unsigned index) {
  unsigned place = 1;
  for (unsigned i = 0; i < index; i++)
    if (text[i] < 0xD800 || text[i] > 0xDBFF || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
      place++;
  return place;
}

// Each setting that checkSetting refuses stops the whole change, with its line: applying the
// others would leave the tool with half of what the caller meant.
bool acceptSetting(const TraceScope& trc, const String& productCode, const String& key,
                   const String& value) {
  String reason;
  if (ConfigWriter::checkSetting(key, value, reason)) return true;
  ZAV_ERROR("Settings for %s not applied: %s", productCode.utf8().c_str(), reason.utf8().c_str());
  return false;
}

// The system's directory for temporary files, without a trailing '/'.
std::string temporaryDirectory() {
  const char* dir = ::secure_getenv("TMPDIR");
  std::string out = dir && *dir ? dir : "/tmp";
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Removes the fallback settings file that a killed earlier run left behind, when it can be shown
// to be one: a regular file of this user, last changed before this process started (with a
// second to spare, as the boot time is given in whole seconds). Otherwise the file is left alone
// and why says why.
bool removeStaleFallback(const char* name, std::string& why) {
  struct stat st;
  if (::lstat(name, &st) != 0) {
    why = "it cannot be examined";
    return false;
  }
  double start = 0;
  if (!S_ISREG(st.st_mode))
    why = "it is not a regular file";
  else if (st.st_uid != ::geteuid())
    why = "it belongs to another user";
  else if (!processStartTime(start))
    why = "the start of this process is not known";
  else if (static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 >= start - 1)
    why = "it is not older than this process";
  else if (::unlink(name) != 0)
    why = "it cannot be removed";
  else
    return true;
  return false;
}

// Creates the settings file owner-only under a unique name in the temporary directory (or, when
// none can be made there, as "./.zavxatmp", exclusively, after removing a stale one) and writes
// content into it. The name, for the caller to remove and free, or null.
char* writeSettingsFile(const TraceScope& trc, const std::string& content) {
  std::string name = temporaryDirectory() + kSettingsFilePrefix + "XXXXXX";
  UniqueFd fd;
  CreatedFile created;
  std::string leftAlone;  // why an existing fallback file was not removed
  int rc = ::mkostemp(&name[0], O_CLOEXEC);
  if (rc >= 0) {
    fd.reset(rc);
    created.set(name);
    ZAV_DETAIL("Creating temp file with name: %s", name.c_str());
  } else {
    name = kFallbackSettingsFile;
    ZAV_DETAIL("Creating temp file with name: %s", name.c_str());
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    rc = ::open(name.c_str(), flags, 0600);
    if (rc < 0 && errno == EEXIST) {
      // A run killed while its tool ran leaves the file behind, and every later run would fail.
      if (removeStaleFallback(name.c_str(), leftAlone)) {
        ZAV_DETAIL("Removed %s, left behind by an earlier run", name.c_str());
        rc = ::open(name.c_str(), flags, 0600);
      }
    }
    if (rc >= 0) {
      fd.reset(rc);
      created.set(name);
    }
  }
  // A file that is incomplete would have the tool apply only part of the settings.
  bool ok = fd.valid() && ::fchmod(fd.get(), 0600) == 0 &&
            writeAll(fd.get(), content.data(), content.size());
  ok = fd.close() && ok;
  char* result = ok ? ::strdup(name.c_str()) : nullptr;
  if (!result) {
    ZAV_ERROR("An error occurred opening file, %s, in write-mode", name.c_str());
    if (!leftAlone.empty())
      ZAV_CAUSE("%s already exists and is left alone: %s", name.c_str(), leftAlone.c_str());
    noteError(ErrorCode::Io, name);
    return nullptr;
  }
  created.keep();
  return result;
}

// The settings file for the entries of section, in the order of its entry names.
char* createTempFile(ConfigSection* section) {
  ZAV_TRACE("createTempFile", TRACE_INTERNAL);
  if (!section) return nullptr;
  std::string content;
  Array<String> names = section->getEntryNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    String value;
    section->getEntryValue(names[i], value);
    appendSetting(content, names[i], value);
  }
  return writeSettingsFile(trc, content);
}

// The settings file for the entries of settings, in the order of its keys.
char* createTempFile(const StrStrMap& settings) {
  ZAV_TRACE("createTempFile", TRACE_INTERNAL);
  std::string content;
  Array<String> keys = settings.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    settings.get(keys[i], value);
    appendSetting(content, keys[i], value);
  }
  return writeSettingsFile(trc, content);
}

// The configuration file's path, for a save. false, with its error line, when the product code
// or suffix would lead out of the configuration directory or there is no install home.
bool configFilePath(const TraceScope& trc, const char* operation, const String& productCode,
                    const String& suffix, std::string& path) {
  if (!acceptFileNameWord(trc, operation, "product code", productCode) ||
      !acceptFileNameWord(trc, operation, "suffix", suffix))
    return false;
  String directory;
  if (!Util::getMorvexConfigDir(directory)) {
    ZAV_ERROR("Unable to write agent's config");
    return false;
  }
  directory.append(configFileName(productCode, suffix));
  CharStar bytes(directory);
  path.assign(bytes.get(), bytes.size());
  return true;
}

// Writes config's config data stream (with or without the special sections) through save,
// prepared for its file (see internal/save.h for how). The text is built only once the file is
// known to be writable, so a file that may not be written is reported as such first; it is built
// as bytes, never as a String of twice the file's size.
bool saveText(FileSave& save, const AgentConfig& config, bool writeSpecialSections) {
  StreamBytes text;
  text.write(config, writeSpecialSections);
  return save.commit(text.view());
}

// writeSettings with the tool under home, or under the process's install home when home is null.
bool applySettings(const TraceScope& trc, const String* home, const String& productCode,
                   const StrStrMap& settings, const String& tOption) {
  // Nothing run is no success: the caller's settings were not applied.
  bool result = false;
  Array<String> keys = settings.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    settings.get(keys[i], value);
    if (!acceptSetting(trc, productCode, keys[i], value)) return false;
  }
  SettingsFile file(createTempFile(settings));
  if (file) {
    String cmd;
    bool made = home ? settingsCommand(trc, *home, productCode, cmd, file.name(), tOption)
                     : getConfigGetCommand(productCode, cmd, file.name(), tOption);
    if (made) result = runConfigCommand(cmd);
    file.remove();
  }
  return result;
}

}  // namespace

ConfigWriter::ConfigWriter(bool special) : writeSpecialSections(special) {}

ConfigWriter::~ConfigWriter() {}

bool ConfigWriter::writeStream(AgentConfig* config, String& out) {
  ConfigDataStreamWriter writer(config, writeSpecialSections);
  return writer.write(out);
}

bool ConfigWriter::writeStream(AgentConfig* config, FILE* file) {
  if (!config || !file) return false;
  StreamBytes text;
  text.write(*config, writeSpecialSections);
  std::string_view bytes = text.view();
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool ConfigWriter::writeConfig(AgentConfig* config, const String& productCode,
                               const String& suffix) {
  ZAV_TRACE("ConfigWriter::writeConfig", TRACE_API);
  if (!config || productCode.empty()) return false;
  std::string target;
  if (!configFilePath(trc, "ConfigWriter::writeConfig", productCode, suffix, target)) return false;
  ZAV_DETAIL("Saving config to file: %s", target.c_str());
  FileSave save(trc, target);
  return save.prepare() && saveText(save, *config, writeSpecialSections);
}

bool ConfigWriter::updateConfig(const String& productCode, const String& suffix,
                                const Change& change, unsigned lockWaitMs) {
  ZAV_TRACE("ConfigWriter::updateConfig", TRACE_API);
  if (!change || productCode.empty()) return false;
  std::string target;
  if (!configFilePath(trc, "ConfigWriter::updateConfig", productCode, suffix, target)) return false;
  ZAV_DETAIL("Updating config in file: %s", target.c_str());
  UniqueFd directory;
  ConfigLock lock;
  WalkedPath entry;
  if (!lockForChange(trc, target, lockWaitMs, directory, lock, entry)) return false;
  AgentConfig config;
  const bool existed = entry.exists;
  if (existed && !parseConfigFromEntry(entry, target, &config)) return false;
  if (!change(config, existed)) {
    ZAV_DETAIL("The change of %s was given up; nothing was saved", target.c_str());
    return false;
  }
  FileSave save(trc, target);
  if (!save.prepare(std::move(entry))) return false;
  save.removeLeftovers();
  return saveText(save, config, writeSpecialSections);
}

bool ConfigWriter::writeBasicConfig(AgentConfig* config, const String& productCode) {
  ZAV_TRACE("ConfigWriter::writeBasicConfig", TRACE_API);
  bool result = true;
  if (!config) {
    ZAV_ERROR("NULL AgentConfig object, no action taken");
    return false;
  }
  InstanceConfig* instance = config->getInstance(String());
  if (!instance) {
    ZAV_ERROR("AgentConfig does not contain a default instance");
    return false;
  }
  ConfigSection* basic = instance->getBasicSection();
  if (!basic || basic->getEntryNames().getSize() == 0) {
    ZAV_DETAIL("AgentConfig does not contain a basic section");
    return true;
  }
  Array<String> names = basic->getEntryNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    String value;
    basic->getEntryValue(names[i], value);
    if (!acceptSetting(trc, productCode, names[i], value)) return false;
  }
  // No settings file, or no tool to run, is no failure of this call: their lines stay in the
  // trace, but the last error stays as it was.
  LastErrorKept kept;
  SettingsFile file(createTempFile(basic));
  if (!file) return true;
  String cmd;
  if (getConfigGetCommand(productCode, cmd, file.name(), String())) {
    result = runConfigCommand(cmd);
    if (!result) kept.release();
  }
  file.remove();
  return result;
}

bool ConfigWriter::writeSettings(const String& productCode, StrStrMap settings,
                                 const String& tOption) {
  ZAV_TRACE("ConfigWriter::writeSettings", TRACE_API);
  return applySettings(trc, nullptr, productCode, settings, tOption);
}

bool writeSettingsUnder(const String& home, const String& productCode, const StrStrMap& settings,
                        const String& tOption) {
  ZAV_TRACE("writeSettingsUnder", TRACE_INTERNAL);
  return applySettings(trc, &home, productCode, settings, tOption);
}

bool ConfigWriter::writeSettings(const String& productCode, const StrStrMap& settings) {
  ZAV_TRACE("ConfigWriter::writeSettings", TRACE_API);
  StrStrMap copy(settings);
  return writeSettings(productCode, copy, String());
}

unsigned ConfigWriter::defaultLockWaitMs() {
  const char* text = ::secure_getenv("ZAVAGT_LOCK_WAIT");
  if (text == nullptr || *text == '\0') return DEFAULT_LOCK_WAIT_MS;
  unsigned long seconds = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return DEFAULT_LOCK_WAIT_MS;
    seconds = seconds * 10 + static_cast<unsigned long>(*p - '0');
    // A day is past any wait that ends; more would also overflow the milliseconds.
    if (seconds > 86400) return DEFAULT_LOCK_WAIT_MS;
  }
  return seconds == 0 ? DEFAULT_LOCK_WAIT_MS : static_cast<unsigned>(seconds * 1000);
}

bool ConfigWriter::checkSetting(const String& key, const String& value, String& reason) {
  std::string why;
  unsigned at = String::NPOS;
  if ((at = findLineBreakOrControl(key)) != String::NPOS) {
    why = "the key " + shownKey(key) + " holds " + codePointText(key[at]) +
          ", a line break or control character, at character " +
          std::to_string(characterPlace(key, at));
  } else if ((at = findLineBreakOrControl(value)) != String::NPOS) {
    why = "the value of " + shownKey(key) + " holds " + codePointText(value[at]) +
          ", a line break or control character, at character " +
          std::to_string(characterPlace(value, at));
  } else if ((at = key.find('=')) != String::NPOS) {
    why = "the key " + shownKey(key) + " holds '=' at character " +
          std::to_string(characterPlace(key, at)) + ", which would end it there";
  } else {
    unsigned first = 0;
    while (key[first] == u' ' || key[first] == u'\t') first++;
    if (key[first] != u'#') return true;
    why = "the key " + shownKey(key) + " begins with '#', which would make its line a comment";
  }
  reason = String(why);
  return false;
}

bool getConfigGetCommand(const String& productCode, String& cmd, const char* fileName,
                         const String& tOption) {
  ZAV_TRACE("getConfigGetCommand", TRACE_INTERNAL);
  if (!configToolWord(trc, cmd)) return false;
  appendApplyArguments(productCode, cmd, fileName, tOption);
  return true;
}

namespace {

void appendApplyArguments(const String& productCode, String& cmd, const char* fileName,
                          const String& tOption) {
  cmd.append(" -A ");
  if (!tOption.empty()) {
    cmd.append(" -t ");
    cmd.append(quoteWord(tOption));
  }
  cmd.append(" -p ");
  cmd.append(quotePath(String(fileName)));
  cmd.append(" ");
  cmd.append(quoteWord(productCode));
}

bool settingsCommand(const TraceScope& trc, const String& home, const String& productCode,
                     String& cmd, const char* fileName, const String& tOption) {
  if (!configToolWord(trc, home, cmd)) return false;
  appendApplyArguments(productCode, cmd, fileName, tOption);
  return true;
}

}  // namespace

bool runConfigCommand(const String& cmd) { return runConfigCommand(cmd, configToolLimits()); }

bool runConfigCommand(const String& cmd, const CommandLimits& limits) {
  ZAV_TRACE("runConfigCommand", TRACE_INTERNAL);
  if (!acceptCommand(trc, cmd)) {
    noteRefusedCommand(cmd);
    return false;
  }
  int status = -1;
  String out;
  String err;
  std::string killed;
  if (!runWithin(trc, limits, kToolTimeoutVariable, cmd, status, out, err, killed)) {
    ZAV_ERROR("Unable to execute command to get config data");
    if (!killed.empty()) ZAV_CAUSE("%s", killed.c_str());
    noteError(ErrorCode::ToolFailed);
  } else if (status != 0) {
    // The tool's refusal has no error line; its status and what it said are the reason.
    ZAV_REASON("%s", childStatusCause((const char*)cmd.c_str(), status, err).c_str());
    noteError(ErrorCode::ToolFailed);
  }
  return status == 0;
}

}  // namespace ZAV
