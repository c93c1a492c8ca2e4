#include "cli.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agt_cfg/cfgwr.h"
#include "change.h"
#include "internal/escape.h"
#include "internal/names.h"
#include "vtb.h"

namespace zavagt {

namespace {

// getopt_long codes of the options that have no letter; a command's own options without a letter
// take OPT_OWN and their place in its list.
enum { OPT_HELP = 256, OPT_VERSION, OPT_JSON, OPT_HOME, OPT_TRACE, OPT_OWN = 1024 };

// The tool's own options. Both scans read them from here: the one before the command word takes
// them all, the one among a command's arguments those marked amongArguments.
struct GlobalOption {
  const char* name;
  const char* valueName;  // null for a flag
  int code;
  bool amongArguments;
};

const GlobalOption kGlobalOptions[] = {
    {"help", nullptr, OPT_HELP, true},
    {"version", nullptr, OPT_VERSION, false},
    {"home", "DIR", OPT_HOME, true},
    {"trace", "WORDS", OPT_TRACE, true},
};

int optionCode(const CommandSpec& def, size_t i) {
  return def.options[i].letter ? def.options[i].letter : OPT_OWN + static_cast<int>(i);
}

const OptionSpec* findOption(const CommandSpec* def, int code) {
  if (def == nullptr) return nullptr;
  for (size_t i = 0; i < def->options.size(); i++)
    if (optionCode(*def, i) == code) return &def->options[i];
  return nullptr;
}

std::string optionName(const CommandSpec* def, int code) {
  if (const OptionSpec* o = findOption(def, code))
    return o->letter ? std::string("-") + o->letter + " (--" + o->longName + ")"
                     : std::string("--") + o->longName;
  switch (code) {
    case OPT_HOME:
      return "--home";
    case OPT_TRACE:
      return "--trace";
    default:
      return "an option";
  }
}

// What reaches a terminal is escaped (shownOnTerminal); a file or pipe gets the bytes as they are.
void writeAll(std::FILE* stream, const std::string& text) {
  if (::isatty(::fileno(stream))) {
    std::string shown = shownOnTerminal(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
  } else {
    std::fwrite(text.data(), 1, text.size(), stream);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text broken into lines of at most width characters at its blanks.
std::string wrap(const std::string& text, size_t width) {
  std::string out, line;
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    std::string word = text.substr(start, blank == std::string::npos ? blank : blank - start);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out + line + "\n";
}

// The tables of one getopt_long pass: before the command word (def null) the global options;
// among a command's arguments also its own options, --json and the change options. longOptions
// ends with its terminating entry.
void scanTables(const CommandSpec* def, std::string& shortOptions,
                std::vector<option>& longOptions) {
  // '+': the first operand ends the pass. '-': operands come back in place as code 1, whatever
  // POSIXLY_CORRECT says. ':': a missing value is told apart from an unknown option.
  // 'h' is --help.
  shortOptions = def ? "-:h" : "+:h";
  longOptions.clear();
  if (def) {
    for (size_t i = 0; i < def->options.size(); i++) {
      const OptionSpec& o = def->options[i];
      int has = o.valueName ? required_argument : no_argument;
      if (o.letter) {
        shortOptions += o.letter;
        if (o.valueName) shortOptions += ':';
      }
      longOptions.push_back({o.longName, has, nullptr, optionCode(*def, i)});
    }
    if (def->json) longOptions.push_back({"json", no_argument, nullptr, OPT_JSON});
    shortOptions += 'q';
    longOptions.push_back({"quiet", no_argument, nullptr, 'q'});
    appendChangeOptions(*def, longOptions);
  }
  for (const GlobalOption& g : kGlobalOptions)
    if (!def || g.amongArguments)
      longOptions.push_back(
          {g.name, g.valueName ? required_argument : no_argument, nullptr, g.code});
  longOptions.push_back({nullptr, 0, nullptr, 0});
}

// getopt_long also takes an unambiguous prefix of a long option's name for the option; the tool
// does not, so that no script comes to rely on an abbreviation that a later option would make
// ambiguous. false with the message when word, which getopt_long read as the long option name,
// gives only a prefix of it.
bool wholeName(const char* word, const char* name, std::string& error) {
  std::string given = word;
  given = given.substr(0, given.find('='));
  if (given == std::string("--") + name) return true;
  error = "unknown option " + given + " (did you mean --" + name + "?)";
  return false;
}

// One getopt_long pass over argv[1..argc-1]. Before the command word (def null) only the global
// options are read and the first operand ends the pass; among a command's arguments its own
// options and --json are read too, and operands come into inv in place. --help and --version end
// the pass where they stand, their code then in stop (else 0); next is where the pass ended.
bool scanOptions(const CommandSpec* def, int argc, char** argv, Globals& globals, Invocation& inv,
                 int& stop, int& next, std::string& error) {
  std::string shortOptions;
  std::vector<option> longOptions;
  scanTables(def, shortOptions, longOptions);

  stop = 0;
  optind = 0;  // glibc: start a fresh scan
  opterr = 0;
  int code, index = -1;
  while ((code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &index)) != -1) {
    if (index >= 0) {
      // A value in the next word leaves optarg pointing at that word itself.
      int at = optarg != nullptr && optarg == argv[optind - 1] ? optind - 2 : optind - 1;
      if (!wholeName(argv[at], longOptions[index].name, error)) return false;
      index = -1;
    }
    switch (code) {
      case 1:
        inv.operands.push_back(optarg);
        break;
      case 'h':
        stop = OPT_HELP;
        next = optind;
        return true;
      case OPT_HELP:
      case OPT_VERSION:
        stop = code;
        next = optind;
        return true;
      case OPT_JSON:
        inv.json = true;
        break;
      case 'q':
        inv.quiet = true;
        break;
      case OPT_HOME:
        globals.homeSet = true;
        globals.home = optarg;
        break;
      case OPT_TRACE:
        globals.traceSet = true;
        globals.trace = optarg;
        break;
      case ':':
        if (std::strncmp(argv[optind - 1], "--", 2) == 0)
          for (const option& o : longOptions)
            if (o.name && o.val == optopt && !wholeName(argv[optind - 1], o.name, error))
              return false;
        error = "option " + optionName(def, optopt) + " needs a value";
        return false;
      case '?':
        if (optopt > 0 && optopt < 256)
          error = std::string("unknown option -") + static_cast<char>(optopt);
        else
          error = std::string("unknown option ") + argv[optind - 1];
        return false;
      default:
        if (applyChangeOption(code, inv.change)) break;
        if (const OptionSpec* o = findOption(def, code))
          inv.values[o->longName] = o->valueName ? optarg : "";
        break;
    }
  }
  next = optind;
  return true;
}

}  // namespace

std::vector<ScannedOption> scannedOptions(const CommandSpec* def) {
  std::string shortOptions;
  std::vector<option> longOptions;
  scanTables(def, shortOptions, longOptions);
  // The letters and whether each takes a value, past the leading mode characters.
  std::vector<std::pair<char, bool>> letters;
  for (size_t i = shortOptions.find_first_not_of("+-:"); i < shortOptions.size(); i++) {
    bool hasValue = i + 1 < shortOptions.size() && shortOptions[i + 1] == ':';
    letters.emplace_back(shortOptions[i], hasValue);
    while (i + 1 < shortOptions.size() && shortOptions[i + 1] == ':') i++;
  }
  std::vector<ScannedOption> scanned;
  for (const option& o : longOptions) {
    if (o.name == nullptr) break;
    ScannedOption s = {o.name, 0, o.has_arg ? "VALUE" : nullptr};
    for (auto& letter : letters)
      if (letter.first == o.val) {
        s.letter = letter.first;
        letter.first = 0;  // paired with its long name
      }
    if (const OptionSpec* own = findOption(def, o.val)) s.valueName = own->valueName;
    for (const GlobalOption& g : kGlobalOptions)
      if (g.code == o.val) s.valueName = g.valueName;
    scanned.push_back(s);
  }
  for (const auto& letter : letters)
    if (letter.first) scanned.push_back({nullptr, letter.first, letter.second ? "VALUE" : nullptr});
  return scanned;
}

std::string Invocation::get(const char* longName) const {
  auto it = values.find(longName);
  return it == values.end() ? std::string() : it->second;
}

std::string Invocation::commandName() const { return zavagt::commandName(*def); }

std::string commandName(const CommandSpec& def) {
  return def.group ? std::string(def.group) + " " + def.name : std::string(def.name);
}

std::string synopsis(const CommandSpec& def) {
  std::string line = "zavagt " + commandName(def);
  std::string operands = def.operands;
  // The operands that name the agent or file come first, as the synopses in the manual show.
  std::string lead = operands, rest;
  size_t blank = operands.find(' ');
  if (blank != std::string::npos) {
    lead = operands.substr(0, blank);
    rest = operands.substr(blank + 1);
  }
  if (!lead.empty()) line += " " + lead;
  for (const OptionSpec& o : def.options) {
    line += o.letter ? std::string(" [-") + o.letter : std::string(" [--") + o.longName;
    line += o.valueName ? std::string(" ") + o.valueName + "]" : std::string("]");
  }
  if (def.json) line += " [--json]";
  line += changeOptionsSynopsis(def);
  if (!rest.empty()) line += " " + rest;
  return line;
}

void printCommandHelp(const CommandSpec& def) {
  std::string text = "Usage: " + synopsis(def) + "\n\n" + wrap(def.summary, 88);
  if (*def.details) text += std::string("\n") + def.details + "\n";
  text += "\nOptions:\n";
  for (const OptionSpec& o : def.options) {
    std::string left = o.letter ? std::string("  -") + o.letter + ", " : std::string("      ");
    left += std::string("--") + o.longName + (o.valueName ? std::string(" ") + o.valueName : "");
    if (left.size() < 26) left.resize(26, ' ');
    text += left + " " + o.help + "\n";
  }
  if (def.json) text += "      --json               print the result as JSON\n";
  text += changeOptionsHelp(def);
  text += "  -q, --quiet              print no line when it succeeds (an answer stays)\n";
  text += "  -h, --help               print this help and exit\n";
  text += "      --home DIR           use DIR as the install home instead of $MORVEXHOME\n";
  text += "      --trace WORDS        trace the library (flag words as VTB_TRACE takes them)\n";
  writeAll(stdout, text);
}

bool parseGlobalOptions(int argc, char** argv, Globals& globals, bool& help, bool& version,
                        int& command, std::string& error) {
  Invocation none;  // before the command word there are neither its options nor operands
  int stop = 0;
  if (!scanOptions(nullptr, argc, argv, globals, none, stop, command, error)) return false;
  help = stop == OPT_HELP;
  version = stop == OPT_VERSION;
  return true;
}

bool parseArguments(const CommandSpec& def, int argc, char** argv, Invocation& inv,
                    Globals& globals, bool& help, std::string& error) {
  inv.def = &def;
  int stop = 0, next = 0;
  if (!scanOptions(&def, argc, argv, globals, inv, stop, next, error)) return false;
  help = stop == OPT_HELP;
  if (help) return true;
  for (int i = next; i < argc; i++) inv.operands.push_back(argv[i]);

  int n = static_cast<int>(inv.operands.size());
  if (n < def.minOperands) {
    std::string operands = def.operands;
    error = "missing operand: expected " + operands;
    return false;
  }
  if (def.maxOperands >= 0 && n > def.maxOperands) {
    error = "unexpected operand: " + inv.operands[def.maxOperands];
    return false;
  }
  return true;
}

int usageError(const std::string& command, const std::string& message, bool json) {
  std::string where = command.empty() ? "" : command + ": ";
  std::string help = command.empty() ? "zavagt --help" : "zavagt " + command + " --help";
  writeAll(stderr, "zavagt: " + where + message + "\nTry '" + help + "'.\n");
  if (json) printJson(failureJson(kUsage, message, "", 0, 0));
  return EXIT_USAGE;
}

int usageError(const Invocation& inv, const std::string& message) {
  return usageError(inv.commandName(), message, inv.json);
}

const char* errorCodeName(ZAV::ErrorCode code) {
  switch (code) {
    case ZAV::ErrorCode::None:
      return "None";
    case ZAV::ErrorCode::NoSuchFile:
      return "NoSuchFile";
    case ZAV::ErrorCode::NotAStream:
      return "NotAStream";
    case ZAV::ErrorCode::LockTimeout:
      return "LockTimeout";
    case ZAV::ErrorCode::Io:
      return "Io";
    case ZAV::ErrorCode::Refused:
      return "Refused";
    case ZAV::ErrorCode::ToolFailed:
      return "ToolFailed";
    case ZAV::ErrorCode::NotInstalled:
      return "NotInstalled";
    case ZAV::ErrorCode::Unsafe:
      return "Unsafe";
    case ZAV::ErrorCode::OutOfMemory:
      return "OutOfMemory";
    case ZAV::ErrorCode::Other:
      return "Other";
  }
  return "Other";
}

Json failureJson(const std::string& code, const std::string& message, const std::string& path,
                 unsigned line, unsigned column, const Json& findings) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  error["path"] = path.empty() ? Json() : Json(path);
  error["line"] = line == 0 ? Json() : Json(line);
  error["column"] = column == 0 ? Json() : Json(column);
  Json result = Json::object();
  result["error"] = error;
  result["findings"] = findings;
  return result;
}

Json failureJson(const ZAV::ErrorInfo& error, const Json& findings) {
  return failureJson(errorCodeName(error.code), str(error.message), str(error.path), error.line,
                     error.column, findings);
}

namespace {

// The last error as it stood after each error line written to standard error: the form in which
// that line reappears inside a later last error.
std::vector<std::string> shownErrors;

// What the last error says beyond the error lines already shown; empty when nothing. A line's
// caller may have added the line's text after its own as a cause, so shown lines are taken off
// the front again and again.
std::string unshownReason() {
  std::string rest = TRC1_LastError();
  for (bool stripped = true; stripped && !rest.empty();) {
    stripped = false;
    for (const std::string& shown : shownErrors) {
      if (rest == shown) return std::string();
      if (rest.size() > shown.size() + 2 && rest.compare(0, shown.size(), shown) == 0 &&
          rest.compare(shown.size(), 2, ": ") == 0) {
        rest.erase(0, shown.size() + 2);
        stripped = true;
      }
    }
  }
  return rest;
}

}  // namespace

void noteShownError() { shownErrors.emplace_back(TRC1_LastError()); }

int failure(const std::string& command, const std::string& message, bool withReason) {
  std::string reason = withReason ? unshownReason() : std::string();
  writeAll(stderr, "zavagt: " + command + ": " + message +
                       (reason.empty() ? std::string() : " (" + oneLine(reason, 1024) + ")") +
                       "\n");
  return EXIT_FAILED;
}

int failure(const Invocation& inv, const std::string& message, bool withReason) {
  if (!inv.json) return failure(inv.commandName(), message, withReason);
  ZAV::ErrorInfo error = ZAV::lastErrorInfo();
  Json answer = error.code == ZAV::ErrorCode::None ? failureJson("Other", message, "", 0, 0)
                                                   : failureJson(error);
  return failure(inv, message, answer, withReason);
}

int failure(const Invocation& inv, const std::string& message, const Json& answer,
            bool withReason) {
  failure(inv.commandName(), message, withReason);
  if (inv.json) printJson(answer);
  return EXIT_FAILED;
}

std::string str(const ZAV::String& s) {
  ZAV::CharStar text = s.c_str();
  return std::string(text.get(), text.size());
}

bool isWord(const std::string& value) { return ZAV::isPlainWord(zstr(value)); }

bool hasOuterSpace(const std::string& text) {
  return !text.empty() && (isSpace(text.front()) || isSpace(text.back()));
}

bool parseSettings(const std::vector<std::string>& operands, size_t first, bool lineBased,
                   std::vector<std::pair<std::string, std::string>>& settings, std::string& error) {
  // Where each key stands in settings, so that a repeated key costs one look-up.
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < settings.size(); i++) position.emplace(settings[i].first, i);
  for (size_t i = first; i < operands.size(); i++) {
    const std::string& operand = operands[i];
    size_t eq = operand.find('=');
    if (eq == std::string::npos) {
      error = "not a KEY=VALUE operand: " + operand;
      return false;
    }
    std::string key = operand.substr(0, eq), value = operand.substr(eq + 1);
    if (key.empty()) {
      error = "empty key in: " + operand;
      return false;
    }
    if (hasOuterSpace(key) || hasOuterSpace(value)) {
      error = "white space at the start or end of a key or value is not kept: " + operand;
      return false;
    }
    ZAV::String reason;
    if (lineBased && !ZAV::ConfigWriter::checkSetting(zstr(key), zstr(value), reason)) {
      error = str(reason);
      return false;
    }
    auto found = position.find(key);
    if (found != position.end()) {
      settings[found->second].second = value;
    } else {
      position.emplace(key, settings.size());
      settings.emplace_back(key, value);
    }
  }
  return true;
}

void printJson(const Json& value) {
  writeAll(stdout, value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

void printText(const std::string& text) { writeAll(stdout, text); }

void printError(const std::string& text) { writeAll(stderr, text); }

std::string shownOnTerminal(const std::string& text) { return ZAV::escapeControls(text, true); }

std::string oneLine(const std::string& text, size_t limit) {
  return ZAV::cutAndEscaped(text, limit);
}

namespace {

// The sink's state: records come one at a time (the trace facility serialises them).
struct LibraryLines {
  std::unordered_set<std::string> written;
  int quiet = 0;
};

LibraryLines& libraryLines() {
  static LibraryLines lines;
  return lines;
}

// A library line may quote a whole file or a whole output; this much of it says what went wrong.
const size_t kLibraryLineLimit = 200;

}  // namespace

void libraryLineSink(const TRC1_Record* record, void*) {
  if (!(record->level & TRC1_ERROR) || record->text == nullptr) return;
  LibraryLines& lines = libraryLines();
  if (lines.quiet) return;
  std::string text = record->text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::string line = oneLine(text, kLibraryLineLimit) + "\n";
  // Several look-ups of one failed step repeat its line; once says it.
  if (lines.written.insert(line).second) writeAll(stderr, line);
  noteShownError();
}

QuietLibrary::QuietLibrary() : lastError_(TRC1_LastError()) { libraryLines().quiet++; }

QuietLibrary::~QuietLibrary() {
  libraryLines().quiet--;
  // What failed while quiet is no reason for a later failure.
  if (lastError_.empty())
    TRC1_ClearLastError();
  else
    TRC1_SetLastError("%s", lastError_.c_str());
}

}  // namespace zavagt
