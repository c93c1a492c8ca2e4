#include "cfgp.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/ownership.h"
#include "base/pages.h"
#include "base/sys.h"
#include "cds.h"
#include "internal/cdsread.h"
#include "internal/children.h"
#include "internal/configread.h"
#include "internal/errinfo.h"
#include "internal/home.h"
#include "internal/model.h"
#include "internal/names.h"
#include "internal/reason.h"
#include "internal/trace.h"
#include "internal/trust.h"
#include "internal/walk.h"
#include "metap.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

const char kPromptsHeader[] = "[Prompts]";

// The keys of the management-server connection settings that getZELSettings hands back.
const char* const kZELKeys[] = {"ZELCONNECT",
                                "NETWORKPROTOCOL",
                                "COMMENT",
                                "HOSTNAME",
                                "FIREWALL",
                                "BK1NETWORKPROTOCOL",
                                "PORTNUMBER",
                                "BK2NETWORKPROTOCOL",
                                "CELLNAME",
                                "NETNAME",
                                "LUNAME",
                                "LOGMODE",
                                "IPPIPEPORTNUMBER",
                                "FTO",
                                "MIRROR",
                                "FIREWALL2",
                                "HSNETWORKPROTOCOL",
                                "BK1HSNETWORKPROTOCOL",
                                "BK2HSNETWORKPROTOCOL",
                                "HSPORTNUMBER",
                                "HSNETNAME",
                                "HSLUNAME",
                                "HSLOGMODE",
                                "HSIPPIPEPORTNUMBER",
                                "PRIMARYIP"};

// The configuration tool's exit status for its read command, with its standard output in out;
// -1221 when no command was run. The tool is the one under home, or under the process's install
// home when home is null.
int getMorvexConfigOutput(const String* home, const String& productCode, String& out) {
  ZAV_TRACE("getMorvexConfigOutput", TRACE_INTERNAL);
  int status = -1221;
  String cmd;
  if (home == nullptr) {
    if (!getConfigGetCommand(productCode, cmd)) return status;
  } else {
    if (!configToolWord(trc, *home, cmd)) return status;
    cmd.append(" -A -g ");
    cmd.append(quoteWord(productCode));
  }
  if (!acceptCommand(trc, cmd)) {
    noteRefusedCommand(cmd);
    return status;
  }
  String err;
  std::string killed;
  if (!runWithin(trc, configToolLimits(), kToolTimeoutVariable, cmd, status, out, err, killed)) {
    ZAV_ERROR("Unable to execute command to get config data");
    if (!killed.empty()) ZAV_CAUSE("%s", killed.c_str());
    noteError(ErrorCode::ToolFailed);
  } else if (status != 0) {
    // No error line here: callers decide whether the tool's failure is theirs.
    ZAV_REASON("%s", childStatusCause((const char*)cmd.c_str(), status, err).c_str());
    noteError(ErrorCode::ToolFailed);
  }
  return status;
}

// Handles one trimmed line of the tool's output.
void takeLine(const TraceScope& trc, const String& line, StrStrMap& props,
              const StrStrMap* zelKeys) {
  if (line[0] == '#') return;
  unsigned eq = line.find('=', 0);
  if (eq == String::NPOS) {
    // The line is ignored and the call goes on: no failure of the caller's.
    if (!(line == kPromptsHeader))
      ZAV_WARNING("bad line format(no '='): %s", (const char*)line.c_str());
    return;
  }
  String key = line.substr(0, eq);
  if (zelKeys && !zelKeys->contains(key)) return;
  props.put(key, line.substr(eq + 1));
}

// Puts the key=value lines of the tool's output into props (later values win; props is never
// cleared); with zelSettingsOnly, only the ZEL keys.
void buildProps(const String& text, StrStrMap& props, bool zelSettingsOnly) {
  ZAV_TRACE("buildProps", TRACE_INTERNAL);
  std::unique_ptr<StrStrMap> zelKeys;
  if (zelSettingsOnly) {
    zelKeys = std::make_unique<StrStrMap>();
    for (const char* key : kZELKeys) zelKeys->put(String(key), String());
  }
  unsigned start = 0;
  for (unsigned end = text.find('\n', start); end != String::NPOS; end = text.find('\n', start)) {
    String line = text.substr(start, end - start);
    line.trim();
    takeLine(trc, line, props, zelKeys.get());
    start = end + 1;
  }
  // A tool that does not end its last line still printed a setting; dropping it would lose it.
  // A tail of white space alone is no line at all, only the end of the output.
  if (start < text.length()) {
    String line = text.substr(start);
    line.trim();
    if (!line.empty()) takeLine(trc, line, props, zelKeys.get());
  }
}

// Writes into section the value printed for each constant and property of the agent's "basic"
// section. false when the metadata has no such section, or a constant or required property was
// not printed; every item is still looked at.
bool buildBasicSection(StrStrMap& props, Agent& agent, ConfigSection* section) {
  ZAV_TRACE("buildBasicSection", TRACE_INTERNAL);
  const Section* basic = agent.getSection(String(kBasicSection));
  if (!basic) {
    ZAV_ERROR("Meta Data contained no basic section");
    return false;
  }
  bool result = true;
  String value;
  for (const MetaPropertyList* node = basic->getProperties(); node; node = node->next) {
    const MetaPropertyType* item = node->metaProperty;
    if (!item) continue;
    switch (item->getMetaType()) {
      case 1: {
        const Constant* constant = dynamic_cast<const Constant*>(item);
        if (!constant) break;
        String name = constant->getName();
        if (props.get(name, value)) {
          section->writeEntry(name, value);
        } else {
          ZAV_ERROR("Missing config constant property: %s", (const char*)name.c_str());
          result = false;
        }
        break;
      }
      case 2: {
        const Property* property = dynamic_cast<const Property*>(item);
        if (!property) break;
        String name = property->getName();
        if (props.get(name, value)) {
          section->writeEntry(name, value);
        } else if (property->isRequired()) {
          ZAV_ERROR("Missing config required property: %s", (const char*)name.c_str());
          result = false;
        }
        break;
      }
      default:
        break;
    }
  }
  return result;
}

}  // namespace

ConfigParser::ConfigParser() {}

ConfigParser::~ConfigParser() {}

bool ConfigParser::parseConfig(const String& productCode, const String& suffix,
                               AgentConfig* config) {
  ZAV_TRACE("ConfigParser::parseConfig", TRACE_API);
  if (!config || productCode.empty()) return false;
  if (!acceptFileNameWord(trc, "ConfigParser::parseConfig", "product code", productCode) ||
      !acceptFileNameWord(trc, "ConfigParser::parseConfig", "suffix", suffix))
    return false;
  String path;
  if (!Util::getMorvexConfigDir(path)) {
    ZAV_ERROR("Unable to get config from product code");
    return false;
  }
  path.append(configFileName(productCode, suffix));

  CharStar file(path);
  // The file is found one component at a time and read through what was found, links
  // followed only as a save would write through them, so that a link planted beside the
  // configuration never shows root what it leads to.
  WalkedPath entry;
  WalkFailure why;
  const bool walked = walkPath(std::string(file.get(), file.size()), entry, why);
  if (!walked && (!why.refusal.empty() || (why.error != ENOENT && why.error != ENOTDIR))) {
    ZAV_ERROR("Error reading file: %s: %s", (const char*)file, why.text().c_str());
    noteWalkFailure(why, std::string(file.get(), file.size()));
    return false;
  }
  if (walked && entry.exists) {
    ZAV_DETAIL("Parsing config from: %s", (const char*)file);
    return parseConfigFromEntry(entry, std::string(file.get(), file.size()), config);
  }

  Agent agent;
  if (!getAgentMetaData(productCode, agent)) {
    ZAV_CAUSE("no such file: %s", (const char*)path.c_str());
    noteError(ErrorCode::NoSuchFile, std::string(file.get(), file.size()), ENOENT);
    return false;
  }
  const SectionList* sections = agent.getSections();
  if (sections && !sections->next && sections->section &&
      sections->section->getName() == kBasicSection) {
    ZAV_DETAIL("agent only has a basic section, returning true");
    return true;
  }
  ZAV_ERROR("could not find config file: %s", (const char*)path.c_str());
  ZAV_CAUSE("no such file");
  noteError(ErrorCode::NoSuchFile, std::string(file.get(), file.size()), ENOENT);
  return false;
}

namespace {

// The 1-based line and column of the character at position in text (of count units, each
// counted by counts), as an editor shows them: the units of one character count once.
template <class Unit, class Counts>
void locate(const Unit* text, std::size_t count, std::size_t position, Counts counts,
            unsigned& line, unsigned& column) {
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < position && i < count; i++) {
    if (text[i] == Unit('\n')) {
      line++;
      column = 1;
    } else if (counts(text[i])) {
      column++;
    }
  }
}

// Notes the line and column of a text that broke at the parser's error position at (negative:
// it holds no whole instance block and so breaks where it ends), counting characters as a
// reader sees them: a pair of units is one column.
void noteBrokenStream(const String& text, int at) {
  unsigned line, column;
  locate(
      text.data(), text.length(), at < 0 ? text.length() : static_cast<std::size_t>(at),
      [](XMLCh c) { return c < 0xDC00 || c > 0xDFFF; }, line, column);
  noteError(ErrorCode::NotAStream, std::string(), 0, line, column);
}

// Gives the text's memory back to the system as the parse reads past it, so that the text and
// the model it becomes are not both held whole: a file is read into a buffer of its size, and
// its model takes one to two times that again. A large text goes back in whole huge pages, about
// a sixteenth of it at a time; a small one in pages of 4 KiB, at least 64 KiB at a time.
class TextPages : public ReadPast {
 public:
  TextPages(char* text, std::size_t length)
      : ReadPast(std::max(std::size_t(64) << 10, std::min(std::size_t(4) << 20, length / 16))),
        text_(text),
        length_(length),
        page_(length >= (std::size_t(32) << 20) ? std::size_t(2) << 20 : std::size_t(4) << 10) {}
  void upTo(std::size_t offset) override {
    // A page short of where the parse stands: it may look back at the character before.
    const std::size_t keep = 4096;
    if (offset > length_ || offset < done_ + keep) return;
    done_ =
        static_cast<std::size_t>(releasePages(text_ + done_, offset - keep - done_, page_) - text_);
  }

 private:
  char* text_;
  std::size_t length_;
  std::size_t page_;
  std::size_t done_ = 0;
};

// Whether the length bytes at bytes hold no NUL; else its line, noted with path as the last error.
bool withoutNul(const TraceScope& trc, const char* bytes, std::size_t length, const char* path) {
  // A NUL cannot be part of a config data stream; reading on to it only would drop every block
  // after it, and a save of what was read would then lose them for good.
  const void* nul = std::memchr(bytes, '\0', length);
  if (!nul) return true;
  std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
  ZAV_ERROR("Error reading file: %s holds a NUL byte at offset %s", path,
            std::to_string(at).c_str());
  unsigned line, column;
  // The text is UTF-8 here: a continuation byte is no character of its own.
  locate(
      bytes, length, at, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; },
      line, column);
  noteError(ErrorCode::NotAStream, path, 0, line, column);
  return false;
}

// ConfigParser::parseConfigFromStream on the length UTF-8 bytes at bytes, read from the file open
// at fd (named path in the lines), under its traced name and with its lines: from the bytes,
// never held as 16-bit characters save to say where the text broke.
bool parseStreamBytes(int fd, char* bytes, std::size_t length, const char* path,
                      AgentConfig* config) {
  ZAV_TRACE("ConfigParser::parseConfigFromStream", TRACE_API);
  int at = -1;
  TextPages pages(bytes, length);
  BytesParse parsed = parseBytesTelling(bytes, length, *config, at, &pages);
  if (parsed == BytesParse::kParsed) return true;
  if (parsed == BytesParse::kAgain) {
    // The failure's lines quote the text given back: the same descriptor's bytes are read again,
    // and parsed whole.
    std::size_t got = 0;
    int error = 0;
    while (got < length && !error) {
      ssize_t n = sys::calls().pread(fd, bytes + got, length - got, off_t(got));
      if (n > 0)
        got += static_cast<std::size_t>(n);
      else if (n == 0)
        error = EIO;  // shorter than a moment ago: changed while read
      else if (errno != EINTR)
        error = errno;
    }
    if (error) {
      ZAV_ERROR("Error reading file: %s", std::strerror(error));
      noteSystemError(path, error);
      return false;
    }
    if (!withoutNul(trc, bytes, length, path)) return false;
    if (ConfigDataStreamParser::parseBytes(bytes, length, *config, at)) return true;
  }
  ZAV_CAUSE("not a valid config data stream");
  noteBrokenStream(String(bytes, length), at);
  noteErrorPath(path);
  return false;
}

// Reads the file open at fd (named path in the lines) and parses it into config.
bool readAndParse(const TraceScope& trc, int fd, const char* path, AgentConfig* config) {
  char* buffer = nullptr;
  std::size_t length = 0;
  int error = sys::readOpenFile(fd, &buffer, &length);
  if (!buffer) {
    ZAV_ERROR("Error reading file: %s", std::strerror(error));
    noteSystemError(path, error);
    return false;
  }
  MallocPtr<char> owned(buffer);
  return withoutNul(trc, owned.get(), length, path) &&
         parseStreamBytes(fd, owned.get(), length, path, config);
}

// Opens the walked entry for reading; O_NONBLOCK keeps a FIFO swapped in from holding the open.
bool openEntry(const TraceScope& trc, const WalkedPath& entry, UniqueFd& fd) {
  if (!entry.exists) {
    ZAV_ERROR("Error reading file: %s", std::strerror(ENOENT));
    noteError(ErrorCode::NoSuchFile, entry.shown, ENOENT);
    return false;
  }
  if (reopenEntry(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd)) return true;
  const int error = errno;
  ZAV_ERROR("Error reading file: %s", std::strerror(error));
  noteSystemError(entry.shown, error);
  return false;
}

}  // namespace

bool parseConfigFromEntry(const WalkedPath& entry, const std::string& shown, AgentConfig* config) {
  ZAV_TRACE("ConfigParser::parseConfigFromFile", TRACE_API);
  UniqueFd fd;
  return config && openEntry(trc, entry, fd) && readAndParse(trc, fd.get(), shown.c_str(), config);
}

bool ConfigParser::parseConfigFromFile(const char* path, AgentConfig* config) {
  ZAV_TRACE("ConfigParser::parseConfigFromFile", TRACE_API);
  if (!path || !config) return false;
  WalkedPath entry;
  WalkFailure why;
  if (!walkPath(path, entry, why)) {
    if (!why.refusal.empty())
      ZAV_ERROR("Error reading file: %s: %s", path, why.refusal.c_str());
    else
      ZAV_ERROR("Error reading file: %s", std::strerror(why.error));
    noteWalkFailure(why, path);
    return false;
  }
  UniqueFd fd;
  return openEntry(trc, entry, fd) && readAndParse(trc, fd.get(), path, config);
}

bool ConfigParser::parseConfigFromStream(const String& text, AgentConfig* config) {
  ZAV_TRACE("ConfigParser::parseConfigFromStream", TRACE_API);
  if (!config) return false;
  ConfigDataStreamParser parser(text);
  if (parser.parse(*config)) return true;
  // The parser's line says where the text broke; this says what that makes of the whole.
  ZAV_CAUSE("not a valid config data stream");
  noteBrokenStream(text, parser.getErrorPosition());
  return false;
}

bool ConfigParser::getConfigFilePath(const String& productCode, const String& suffix,
                                     String& path) {
  for (const String* word : {&productCode, &suffix}) {
    if (!isFileNameWord(*word)) {
      ZAV_REASON("%s \"%s\" holds '/' or a NUL character",
                 word == &productCode ? "product code" : "suffix", (const char*)word->c_str());
      return false;
    }
  }
  if (productCode.empty()) {
    ZAV_REASON("empty product code");
    return false;
  }
  String directory;
  if (!Util::getMorvexConfigDir(directory)) {
    ZAV_REASON("no install home: %s is not set", MORVEXHOME);
    return false;
  }
  directory.append(configFileName(productCode, suffix));
  path = std::move(directory);
  return true;
}

bool ConfigParser::getAgentMetaData(const String& productCode, Agent& agent) {
  ZAV_TRACE("ConfigParser::getAgentMetaData", TRACE_INTERNAL);
  String directory;
  if (!Util::getMorvexConfigDir(directory)) {
    // No trace line belongs here; the reason still must not be missing.
    ZAV_REASON("no install home: %s is not set", MORVEXHOME);
    return false;
  }
  String fileName;
  if (!AgentFactory::getAgentMetaFile(directory, productCode, fileName)) {
    InnerReason inner;
    ZAV_ERROR("Could not find a deployment descriptor in: %s", (const char*)directory.c_str());
    inner.addAsCause();
    return false;
  }
  String path(directory);
  path.append(fileName);
  // The status is a char; read it as signed wherever plain char is unsigned.
  int status = static_cast<signed char>(AgentFactory::buildAgent(path, agent));
  if (status != 0) {
    InnerReason inner;
    ZAV_ERROR("Error getting agent deployment meta-data: %d", status);
    inner.addAsCause();
    return false;
  }
  return true;
}

bool ConfigParser::getBasicConfig(const String& productCode, ConfigSection* section) {
  ZAV_TRACE("ConfigParser::getBasicConfig", TRACE_API);
  if (!section) {
    ZAV_ERROR("NULL passed in for basic config section");
    return false;
  }
  // Refused here, a product code never reaches the descriptor lookup, whose own failure line
  // would wrongly say that no descriptor exists.
  if (!acceptFileNameWord(trc, "ConfigParser::getBasicConfig", "product code", productCode)) {
    ZAV_ERROR("Error getting basic config data");
    return false;
  }
  Agent agent;
  if (!getAgentMetaData(productCode, agent)) {
    InnerReason inner;
    ZAV_ERROR("Error getting basic config data");
    inner.addAsCause();
    return false;
  }
  if (!agent.getSection(String(kBasicSection))) return true;

  String output;
  {
    // A tool that fails leaves the section empty, which is this call's success: its error lines
    // stay in the trace, not in the last error.
    LastErrorKept kept;
    if (getMorvexConfigOutput(nullptr, productCode, output) != 0) return true;
  }
  ZAV_DETAIL("STDOUT: %s", (const char*)output.c_str());
  StrStrMap props;
  buildProps(output, props, false);
  if (!buildBasicSection(props, agent, section)) {
    InnerReason inner;
    ZAV_ERROR("Error merging key-values with data model.");
    inner.addAsCause();
    return false;
  }
  return true;
}

bool readBasicSettingsUnder(const String& home, const String& productCode, Agent& agent,
                            ConfigSection& section) {
  ZAV_TRACE("readBasicSettingsUnder", TRACE_INTERNAL);
  if (!agent.getSection(String(kBasicSection))) return true;
  String output;
  if (getMorvexConfigOutput(&home, productCode, output) != 0) return false;
  StrStrMap props;
  buildProps(output, props, false);
  // A constant or required property the tool did not print is no failure of the read: the
  // values found are what there is, and a change may well be what mends it.
  buildBasicSection(props, agent, &section);
  return true;
}

bool ConfigParser::getZELSettings(const String& productCode, StrStrMap& settings) {
  ZAV_TRACE("ConfigParser::getZELSettings", TRACE_API);
  String output;
  if (getMorvexConfigOutput(nullptr, productCode, output) == 0) {
    ZAV_DETAIL("STDOUT: %s", (const char*)output.c_str());
    buildProps(output, settings, true);
    return true;
  }
  InnerReason inner;
  ZAV_ERROR("Error getting ZEL settings from agent: %s", (const char*)productCode.c_str());
  inner.addAsCause();
  return false;
}

bool getConfigGetCommand(const String& productCode, String& cmd) {
  ZAV_TRACE("getConfigGetCommand", TRACE_INTERNAL);
  if (!configToolWord(trc, cmd)) return false;
  cmd.append(" -A -g ");
  cmd.append(quoteWord(productCode));
  return true;
}

}  // namespace ZAV
