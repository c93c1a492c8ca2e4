// The command-line plumbing of zavagt: how a subcommand declares its options and operands, how
// its arguments are parsed, and the few helpers every subcommand shares (text conversion, checks
// of product codes and KEY=VALUE operands, JSON output, the failure line).
//
// Nothing here owns library objects. A CommandSpec is a static description; an Invocation holds
// copies of the parsed arguments and lives for one run of one subcommand.
#ifndef ZAVAGT_TOOL_CLI_H
#define ZAVAGT_TOOL_CLI_H

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agtctx.h"
#include "vtb.h"
#include "zav.h"

namespace zavagt {

// Exit statuses of the tool.
enum ExitStatus { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

typedef nlohmann::ordered_json Json;

// One option of a subcommand, given as -letter or --longName, followed by its value unless it is a
// flag (valueName null). letter is 0 for an option that has only its long name.
struct OptionSpec {
  char letter;
  const char* longName;
  const char* valueName;
  const char* help;
};

struct Invocation;

// A subcommand: its words ("config", "show"), what it takes and the function that runs it.
struct CommandSpec {
  const char* group;  // "config", "basic", "runas", or null for a command of one word
  const char* name;
  const char* operands;  // the operand part of the synopsis, e.g. "PC SECTION[:ID] KEY=VALUE..."
  std::vector<OptionSpec> options;
  bool json;       // whether --json applies
  bool needsHome;  // whether the install home must be known
  int minOperands;
  int maxOperands;  // -1: no limit
  const char* summary;
  const char* details;  // paragraphs of the --help text; may be empty
  int (*run)(const Invocation& inv);
};

// The global options --home and --trace; they may stand before the subcommand or among its
// arguments.
struct Globals {
  bool homeSet = false;
  std::string home;
  bool traceSet = false;
  std::string trace;
};

// The options of the subcommands that change something (change.h).
struct ChangeOptions {
  bool dryRun = false;
  bool diff = false;
  bool missingOk = false;
};

// What the parser found for one run of one subcommand.
struct Invocation {
  const CommandSpec* def = nullptr;
  std::map<std::string, std::string> values;  // by the option's long name; empty for a flag
  bool json = false;
  bool quiet = false;  // -q: no success line (a query's answer and every JSON answer stay)
  ChangeOptions change;
  std::vector<std::string> operands;

  bool has(const char* longName) const { return values.count(longName) != 0; }
  // The value of the option, or the empty text when it was not given.
  std::string get(const char* longName) const;
  // "config show", "meta": how the subcommand is named in messages.
  std::string commandName() const;
};

// The subcommand's words joined by a blank.
std::string commandName(const CommandSpec& def);

// Parses the global options before the command word: argv[1] up to the first operand, which is
// argv[command] (command is argc when there is none; a "--" before it is passed over). false with
// a message in error on a usage error; help or version is set when --help or --version was
// given (the arguments after it are then not checked).
bool parseGlobalOptions(int argc, char** argv, Globals& globals, bool& help, bool& version,
                        int& command, std::string& error);

// Parses argv[1..argc-1], the subcommand's own options, the global options but --version, and
// its operands (options and operands may be mixed; "--" ends the options). false with a message
// in error on a usage error; help is set when --help was given (the other arguments are then not
// checked).
bool parseArguments(const CommandSpec& def, int argc, char** argv, Invocation& inv,
                    Globals& globals, bool& help, std::string& error);

// One option as the parse of a command line reads it, for what lists the options (the shell
// completion): its long name (null for a letter that has none), its letter (0 when none) and the
// name of its value (null for a flag; "VALUE" where nothing names it).
struct ScannedOption {
  const char* longName;
  char letter;
  const char* valueName;
};

// Every option that parseArguments reads for def, or with def null every option that
// parseGlobalOptions reads, in the order of their tables.
std::vector<ScannedOption> scannedOptions(const CommandSpec* def);

// Writes the --help text of the subcommand to standard output.
void printCommandHelp(const CommandSpec& def);
// The synopsis line without "Usage: ".
std::string synopsis(const CommandSpec& def);

// Writes "zavagt: <command>: <message>" and a pointer to --help to standard error; returns
// EXIT_USAGE. With json, standard output also gets the failure object of code kUsage.
int usageError(const std::string& command, const std::string& message, bool json = false);
// The same for a usage error found once the subcommand's arguments are parsed.
int usageError(const Invocation& inv, const std::string& message);
// Writes "zavagt: <command>: <message>" to standard error; returns EXIT_FAILED. With withReason,
// the library's last error (TRC1_LastError) follows in parentheses, as far as it says more than
// the error lines already written: the causes added after the last one, or the whole reason of a
// failure that wrote no line.
int failure(const std::string& command, const std::string& message, bool withReason = true);
// The same for the subcommand of inv; with --json, standard output also gets the failure object
// of the library's last error (lastErrorInfo), or of code "Other" and message when the library
// noted none.
int failure(const Invocation& inv, const std::string& message, bool withReason = true);
// The same, with answer as the JSON written under --json (a failureJson, perhaps with members of
// the command's own).
int failure(const Invocation& inv, const std::string& message, const Json& answer,
            bool withReason = true);

// The JSON answer of every failure, one shape for all commands: {"error": {"code", "message",
// "path", "line", "column"}, "findings": [...]}. code is the name of the library's ErrorCode
// ("NoSuchFile") or one of the tool's own below; path is null when empty, line and column null
// when 0; findings are those a refused change adds or a check found (findingsJson), else [].
Json failureJson(const std::string& code, const std::string& message, const std::string& path,
                 unsigned line, unsigned column, const Json& findings = Json::array());
// From what the library says the failure was; its message is the last error's text.
Json failureJson(const ZAV::ErrorInfo& error, const Json& findings = Json::array());

// The tool's own error codes: a usage error (exit status 2), a check that found errors, a
// section that config delete did not find.
inline constexpr const char* kUsage = "Usage";
inline constexpr const char* kInvalid = "Invalid";
inline constexpr const char* kNoSuchSection = "NoSuchSection";

// The name of the library's error code, as the JSON answers give it: "NoSuchFile".
const char* errorCodeName(ZAV::ErrorCode code);
// Called by the sink that writes the library's error lines, after writing one: remembers the
// last error as that line left it, so that failure does not repeat it.
void noteShownError();

// Between the toolkit's String and UTF-8 std::string.
std::string str(const ZAV::String& s);
inline ZAV::String zstr(const std::string& s) { return ZAV::String(s.c_str(), s.size()); }

// true when value is a plain word as the library quotes words (ZAV::isPlainWord): not empty,
// made only of letters, digits, '_', '-' and '.'. Product codes, configuration file suffixes and
// the configuration tool's -t value must be.
bool isWord(const std::string& value);

// true when the text begins or ends with a blank, tab, carriage return or line end: such
// white space does not survive the file formats the library reads back.
bool hasOuterSpace(const std::string& text);

// Splits each KEY=VALUE operand at its first '=' and checks it: the key must not be empty, and
// neither key nor value may begin or end with white space; with lineBased set, each must also be
// a setting that the configuration tool's settings file can take (ZAV::ConfigWriter::
// checkSetting, whose reason is the message). Later operands replace earlier ones of the same
// key, which keeps its first position. false with a message on the first bad operand.
bool parseSettings(const std::vector<std::string>& operands, size_t first, bool lineBased,
                   std::vector<std::pair<std::string, std::string>>& settings, std::string& error);

// Everything the tool writes goes through these. To a terminal the text is written as
// shownOnTerminal makes it, so that escape sequences in an agent's files or a tool's output
// never reach it raw; to a file or a pipe, as it stands, byte for byte.

// Writes the JSON value, indented, and a line end to standard output. Text that is not valid
// UTF-8 is written with replacement characters.
void printJson(const Json& value);

// Writes the text to standard output.
void printText(const std::string& text);

// Writes the text to standard error.
void printError(const std::string& text);

// The text with its control characters escaped, line ends and tabs kept: the C0 controls as \r or
// \xNN; DEL, the C1 controls (NEL among them), U+2028 and U+2029 as \uXXXX, as JSON escapes
// them; a byte 0x80-0x9F that is not part of UTF-8 as \xNN. Everything else, text that is not
// UTF-8 included, is kept.
std::string shownOnTerminal(const std::string& text);

// At most limit bytes of text (never cut inside a UTF-8 character) on one line: escaped as
// shownOnTerminal escapes, with line ends and tabs too written as \n and \t, and, when the text
// was cut, a marker saying how many bytes were left out. Texts from outside (file contents,
// names, another program's output) go through it before they become part of an error line.
std::string oneLine(const std::string& text, size_t limit);

// The sink of the library's trace records when neither --trace nor VTB_TRACE is given: each error
// line is written to standard error once, as oneLine makes it, and nothing else; each is noted
// as shown (noteShownError).
void libraryLineSink(const TRC1_Record* record, void* context);

// While one lives, the library's error lines are dropped: for a look-up whose failure the tool
// handles itself and which would only repeat what the user is told otherwise. The last error is
// put back as it was when it goes.
class QuietLibrary {
 public:
  QuietLibrary();
  ~QuietLibrary();
  QuietLibrary(const QuietLibrary&) = delete;
  QuietLibrary& operator=(const QuietLibrary&) = delete;

 private:
  std::string lastError_;
};

}  // namespace zavagt

#endif  // ZAVAGT_TOOL_CLI_H
