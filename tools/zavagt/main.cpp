// zavagt: a command-line tool over libzavagt, for deployment scripts and for people.
//
//   zavagt [--home DIR] [--trace WORDS] COMMAND [ARGS...]
//
// Results go to standard output. Errors go to standard error: the library's error lines, then
// one line of the tool's own ("zavagt: out of memory" when memory ran out). Exit status 0 on
// success, 1 when the operation failed, 2 for a usage error. The manual page (docs/zavagt.1)
// describes every subcommand.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/tracetext.h"
#include "base/tracewords.h"
#include "commands.h"
#include "completion.h"
#include "vtb.h"

#ifndef ZAVAGT_VERSION
// The build may define ZAVAGT_VERSION itself, on the compiler's command line for example; the
// guard then keeps that value. Without one, --version prints "zavagt unknown".
#define ZAVAGT_VERSION "unknown"
#endif

namespace zavagt {

namespace {

// Whether --json stands among the arguments (before a "--"): a usage error, and memory that ran
// out, then answer with JSON too, although the arguments could not be parsed or the command
// not finish. Takes no memory.
bool asksForJson(int argc, char** argv) {
  // Starts at 1 because argv[0] is no argument: it is the program name when main asks, and the
  // command word when run asks with argv + first. For "config show PC -- --json" the "--" is met
  // first and the answer is false.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

// These texts stand apart from the table because several entries use the same option: --suffix,
// for one, belongs to config show, set, delete and validate. A change of wording here reaches each
// command that takes the option.
const char* const kSuffixHelp = "the configuration file's suffix (HOST_PC_SUFFIX.cfg)";
const char* const kInstanceHelp = "the instance (default: the default instance, named \"\")";
const char* const kForceHelp = "go on even when the change adds errors";
const char* const kAllFindingsHelp =
    "also list the findings that were there before, not only their count";
const char* const kSecretsHelp = "show password values instead of ********";
const char* const kLockWaitHelp =
    "wait SECONDS at most for the file's lock (else $ZAVAGT_LOCK_WAIT, 60)";
const char* const kValuesFromHelp =
    "read KEY=VALUE lines from FILE (- for standard input) before the operands";
const char* const kModeHelp = "octal mode of a file the change creates (else 0666 less the umask)";
const char* const kOwnerHelp = "owner of a file the change creates (else the caller)";
const char* const kGroupHelp = "group of a file the change creates (else the caller's)";
const char* const kBackupHelp = "keep the file as it was as FILE.<UTC time>~ before saving";

}  // namespace

// The one list that help, command lookup and dispatch all read, so a new entry is found and listed
// without a change to them. Entries are listed in help in the order they stand here. In an option,
// a letter of 0 leaves only the long form, and a null value name marks an option without a value.
// A null group makes a top-level command. Of the two operand counts, a maximum of -1 sets no
// limit. The table is built on the first call and lives until the program ends, so references and
// pointers to its entries stay valid.
const std::vector<CommandSpec>& commands() {
  // Each entry: group, name, operands, options, --json, needs the home, operand counts, summary,
  // details, run.
  // clang-format off
  static const std::vector<CommandSpec> table = {
      {"config", "show", "PC",
       {{'s', "suffix", "SUFFIX", kSuffixHelp}, {0, "show-secrets", nullptr, kSecretsHelp}},
       true, true, 1, 1,
       "Prints the configuration of agent PC, every section included, as a config data stream "
       "or as JSON.",
       "The configuration is read from the agent's configuration file in the install home's\n"
       "config/ directory, named after this host, PC and SUFFIX; an agent that has none yet\n"
       "gets one from `zavagt config set`; until then its configuration is empty (a note on\n"
       "standard error says so). Values of the properties that the metadata makes passwords\n"
       "are shown as ******** unless --show-secrets is given.",
       runConfigShow},
      {"config", "set", "PC SECTION[:ID] [KEY=VALUE...]",
       {{'s', "suffix", "SUFFIX", kSuffixHelp}, {'i', "instance", "INSTANCE", kInstanceHelp},
        {'f', "force", nullptr, kForceHelp}, {0, "all-findings", nullptr, kAllFindingsHelp},
        {0, "lock-wait", "SECONDS", kLockWaitHelp}, {0, "values-from", "FILE", kValuesFromHelp},
        {0, "mode", "MODE", kModeHelp}, {0, "owner", "USER", kOwnerHelp},
        {0, "group", "GROUP", kGroupHelp}, {0, "backup", nullptr, kBackupHelp}},
       true, true, 2, -1,
       "Merges the entries into section SECTION (with ID, when given) of the instance and saves "
       "the configuration file.",
       "The section is created when the instance has none of that name and ID. Every other\n"
       "section of the file is kept, \"basic\" and the start-up sections included. Each\n"
       "KEY=VALUE splits at its first '='; the value may hold any character, '=' and blanks\n"
       "included, but no white space at its start or end, which the file would not keep. When\n"
       "the agent has no configuration file yet, one is made, provided its metadata loads.\n"
       "When the result equals what the file holds, the file is not rewritten; the output\n"
       "says whether anything changed (exit status 0 either way). The result is checked\n"
       "against the metadata first (see config validate), in the instances it alters: a change\n"
       "that adds an error is refused and nothing is written. The findings it adds are shown,\n"
       "and one line counts those that were there before (--all-findings lists them).\n"
       "--force saves anyway; --dry-run checks too. The file's\n"
       "lock is held from the read to the save: while another change holds it, the command\n"
       "waits --lock-wait SECONDS (default $ZAVAGT_LOCK_WAIT, else 60), then fails with\n"
       "nothing changed. A command line is visible to every local user: give secrets in\n"
       "--values-from FILE (or - for standard input), one KEY=VALUE a line, taken as it stands;\n"
       "the operands follow it, a key given twice taking the last value.",
       runConfigSet},
      {"config", "delete", "PC SECTION[:ID] [KEY...]",
       {{'s', "suffix", "SUFFIX", kSuffixHelp}, {'i', "instance", "INSTANCE", kInstanceHelp},
        {'f', "force", nullptr, kForceHelp}, {0, "all-findings", nullptr, kAllFindingsHelp},
        {0, "lock-wait", "SECONDS", kLockWaitHelp}, {0, "mode", "MODE", kModeHelp},
        {0, "owner", "USER", kOwnerHelp}, {0, "group", "GROUP", kGroupHelp},
        {0, "backup", nullptr, kBackupHelp}},
       true, true, 2, -1,
       "Removes section SECTION (with ID, when given) from the instance, or with KEYs only those "
       "entries of it, and saves the configuration file.",
       "Every other section is kept, and with KEYs the section itself too; a KEY the section\n"
       "does not hold is no change. It is an error when the instance has no such section\n"
       "(with --missing-ok it is no change). When nothing is removed, the file is not\n"
       "rewritten; the output says whether anything changed. The result is checked as\n"
       "config set checks it; --force saves anyway. The lock is waited for as config set\n"
       "waits for it.",
       runConfigDelete},
      {"config", "validate", "PC", {{'s', "suffix", "SUFFIX", kSuffixHelp}}, true, true, 1, 1,
       "Checks the configuration of agent PC against the agent's metadata.",
       "Each finding is one line: error or warning, its code, the instance and section it\n"
       "concerns and what to change; with --json an array of objects. The checks: sections the\n"
       "metadata declares, IDs of repeatable sections and none on the others, each section once\n"
       "(once per ID), the default instance only where the key property allows it, constants\n"
       "with their values, required properties present, numbers and allowed values, no keys\n"
       "the section does not declare; properties meant for other platforms are warnings.\n"
       "The exit status is 1 when there is an error, 0 otherwise; on success a last line\n"
       "counts the warnings. An installed agent without a configuration file yet is checked\n"
       "as an empty configuration.",
       runConfigValidate},
      {"config", "check", "[PC] FILE", {{'a', "agent", "PC", "also check FILE against agent PC"}},
       true, false, 1, 2,
       "Parses FILE as a config data stream and reports whether it is valid.",
       "FILE - reads standard input. When the text is not valid, the line and column where it\n"
       "stops being a config data stream are named, with a short excerpt, and the exit status\n"
       "is 1. With PC (or --agent PC) the configuration is then checked as config validate\n"
       "checks it.",
       runConfigCheck},
      {nullptr, "meta", "PC", {}, true, true, 1, 1,
       "Prints the metadata of agent PC from its latest deployment descriptor.",
       "The descriptor is the file PC_dd_VERSION.xml of the install home's config/ directory\n"
       "with the greatest version text. The output names it, then lists the sections with\n"
       "their labels, constants and properties (type, whether required, default, allowed\n"
       "values, platforms).",
       runMeta},
      {"basic", "get", "PC", {{0, "show-secrets", nullptr, kSecretsHelp}}, true, true, 1, 1,
       "Prints the basic settings of agent PC, read through its configuration tool.",
       "The tool (bin/MorvexConfig -A -g PC) prints every setting it keeps; only the constants\n"
       "and properties of the metadata's \"basic\" section are shown, as KEY=VALUE lines.\n"
       "Password values are shown as ******** unless --show-secrets is given. When the tool\n"
       "fails, what it wrote on its standard error is shown.",
       runBasicGet},
      {"basic", "set", "PC [KEY=VALUE...]",
       {{'t', "option", "OPTION", "the tool's -t option"}, {'f', "force", nullptr, kForceHelp},
        {0, "all-findings", nullptr, kAllFindingsHelp},
        {0, "values-from", "FILE", kValuesFromHelp}},
       true, true, 1, -1, "Applies the settings to agent PC through its configuration tool.",
       "The settings are written to a temporary file, one KEY=VALUE line each, which\n"
       "bin/MorvexConfig -A [-t OPTION] -p FILE PC applies. A value may hold any character but\n"
       "a line end, and no white space at its start or end. They are checked against the\n"
       "metadata's \"basic\" section first: keys it does not declare, numbers, allowed values,\n"
       "constants; with -t replace also that every constant and required property is given.\n"
       "Settings with an error are refused before the tool runs; --force applies them anyway.\n"
       "Then they are compared with the settings basic get reads: without -t or with -t merge,\n"
       "a change is a given value that differs; with -t replace, also a setting not given;\n"
       "when nothing would change, the tool is not run. With another -t OPTION the tool always\n"
       "runs, and the settings read after it tell whether anything changed. A command line is\n"
       "visible to every local user: give secrets in --values-from FILE (- for standard input).",
       runBasicSet},
      {nullptr, "zel", "PC", {{0, "show-secrets", nullptr, kSecretsHelp}}, true, true, 1, 1,
       "Prints the management-server connection settings of agent PC, read through its "
       "configuration tool.",
       "Values of the properties that the metadata's \"basic\" section makes passwords are\n"
       "shown as ******** unless --show-secrets is given.",
       runZel},
      {nullptr, "dirs", "PC", {}, true, true, 1, 1,
       "Prints the agent, framework and bin directories of agent PC, its executables and the "
       "default crypto runtime directory.",
       "The directories come from bin/prodq -p PC and the agent's ini file config/PC.ini; the\n"
       "crypto runtime directory from the OKTRTE_DIR line of config/env.config. What was found\n"
       "is printed even when some item was not; the exit status is then 1. For an agent that\n"
       "is not installed nothing is printed.",
       runDirs},
      {nullptr, "agents", "", {}, true, true, 0, 0,
       "Lists the agents installed in the install home.",
       "An agent is listed when the install home's config/ directory holds a deployment\n"
       "descriptor of its product code: its product code and description, the descriptor\n"
       "that is used (the latest version), and its configuration file on this host, with\n"
       "whether it exists yet.",
       runAgents},
      {"runas", "get", "FILE", {}, true, false, 1, 1,
       "Prints the user and group FILE runs as (user=, group=; empty when FILE runs as its "
       "caller).",
       "", runRunAsGet},
      {"runas", "set", "FILE",
       {{'u', "user", "USER", "run as USER: the owner, with the set-user-ID bit"},
        {'g', "group", "GROUP", "run with GROUP: the group, with the set-group-ID bit"},
        {0, "clear-user", nullptr, "run as the caller: clear the set-user-ID bit"},
        {0, "clear-group", nullptr, "run with the caller's group: clear the set-group-ID bit"}},
       true, false, 1, 1, "Sets the user and group FILE runs as.",
       "What no option names is left as it is: -g GROUP alone keeps the owner and the\n"
       "set-user-ID bit. --clear-user and --clear-group keep the owner and the group. At\n"
       "least one option is needed; -u and --clear-user, or -g and --clear-group, exclude\n"
       "each other. Changing the owner of a file needs the privilege to do so (usually root).\n"
       "When FILE already has that owner, group and set-ID bits, it is not touched.",
       runRunAsSet},
  };
  // clang-format on
  return table;
}

namespace {

// Gathers the whole text first and writes it in one piece. The command lines come from the table
// through synopsis, while the global options are spelled out here and must be kept in step with
// parseGlobalOptions by hand.
void printMainHelp() {
  std::string text =
      "Usage: zavagt [--home DIR] [--trace WORDS] COMMAND [ARGS...]\n"
      "       zavagt help [COMMAND] | --help | --version\n\n"
      "Reads and changes the configuration of the monitoring agents installed under one\n"
      "install home ($MORVEXHOME, or --home DIR).\n\nCommands:\n";
  for (const CommandSpec& def : commands()) text += "  " + synopsis(def) + "\n";
  text +=
      "\nEach command takes --help (or -h; zavagt help COMMAND says the same). PC is an agent's\n"
      "product code.\n\n"
      "Global options:\n"
      "  --home DIR     the install home, instead of $MORVEXHOME\n"
      "  --trace WORDS  trace the library: error, detail, flow, all, none or a number,\n"
      "                 comma-separated, as VTB_TRACE takes them; the records go to\n"
      "                 $VTB_TRACE_FILE, else to standard error\n"
      "  --version      print the version and exit\n"
      "  -h, --help     print this help and exit\n\n"
      "Exit status: 0 success, 1 the operation failed, 2 a usage error.\n";
  // The result is not looked at here: a failed write leaves the stream's error flag set, and main
  // turns that into exit status 1 at the end.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Callers pass a word that isGroup has accepted, so at least one entry matches and the list is not
// empty. A top-level command has a null group, which is ruled out before the comparison because a
// std::string must not be compared with a null pointer.
void printGroupHelp(const std::string& group) {
  std::string text = "Usage: zavagt " + group + " SUBCOMMAND [ARGS...]\n\nSubcommands:\n";
  for (const CommandSpec& def : commands())
    if (def.group && group == def.group) text += "  " + synopsis(def) + "\n";
  text += "\nEach subcommand takes --help.\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// A group exists only through the entries that name it: "config" is one because config show and
// others carry it, while "meta" has a null group and is none. Removing the last entry of a group
// removes the group too.
bool isGroup(const std::string& word) {
  for (const CommandSpec& def : commands())
    if (def.group && word == def.group) return true;
  return false;
}

// An empty group asks for a top-level command only: ("", "meta") finds its entry, but ("", "show")
// gives null, because show belongs to config. The result points into the static table, so the
// caller does not free it and may keep it.
const CommandSpec* findCommand(const std::string& group, const std::string& name) {
  for (const CommandSpec& def : commands()) {
    // The conditional takes in the whole right-hand side: without a group the entry must have
    // none, otherwise the entry must have one and it must be equal.
    if (group.empty() ? def.group == nullptr : def.group && group == def.group)
      if (name == def.name) return &def;
  }
  return nullptr;
}

// zavagt help [GROUP] [COMMAND]: the --help text of the program, a group or a command.
int runHelp(int argc, char** argv) {
  // Here argc and argv hold only the words after "help", so argv[0] is the first of them and not a
  // program name.
  if (argc == 0) {
    printMainHelp();
    return EXIT_OK;
  }
  // words keeps the request as it was typed, joined with blanks, for the error message: "help
  // config nosuch" is answered with "help: no command config nosuch".
  std::string first = argv[0], words = first;
  for (int i = 1; i < argc; i++) words += std::string(" ") + argv[i];
  if (isGroup(first) && argc == 1) {
    printGroupHelp(first);
    return EXIT_OK;
  }
  // Only two shapes can name a command: a group and one more word, or one word that is no group.
  // Any other shape leaves def null and ends as a usage error, so "help meta PC" is refused and
  // not taken as "help meta".
  const CommandSpec* def = nullptr;
  if (isGroup(first) && argc == 2) def = findCommand(first, argv[1]);
  if (!isGroup(first) && argc == 1) def = findCommand("", first);
  if (def == nullptr) return usageError("", "help: no command " + words);
  printCommandHelp(*def);
  return EXIT_OK;
}

// Applies --home: DIR, made absolute, becomes the library's install home ahead of MORVEXHOME.
bool applyHome(const Globals& globals, std::string& error) {
  // Without --home nothing is set, and the library finds the install home its own way when run
  // asks for it.
  if (!globals.homeSet) return true;
  std::string dir = globals.home;
  struct stat st;
  // The order matters: st may be read only once stat has succeeded. stat follows symbolic links,
  // so a link to a directory is accepted. A relative DIR is looked up from the same working
  // directory that is put in front of it below.
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--home " + dir + ": not a directory";
    return false;
  }
  // An absolute path keeps naming the same directory whatever the working directory is later. With
  // /opt as the working directory, "--home inst" becomes "/opt/inst". The parts are only joined,
  // not tidied: "--home ." becomes "/opt/.".
  if (dir[0] != '/') {
    char cwd[4096];
    // getcwd fails when the path with its ending zero does not fit into the buffer, or when the
    // working directory has been removed. An absolute --home does not come this way and works even
    // then.
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      error = std::string("cannot resolve --home ") + dir + ": " + std::strerror(errno);
      return false;
    }
    dir = std::string(cwd) + "/" + dir;
  }
  // Has to happen before run calls getMorvexHomeDir, which would otherwise answer without knowing
  // of --home.
  ZAV::Util::setMorvexHomeDir(zstr(dir));
  return true;
}

// Without --trace or VTB_TRACE the library's error lines are written as plain lines; with
// either, the trace facility writes its own records where it is told to.
bool applyTrace(const Globals& globals, std::string& error) {
  // --trace goes first and returns on both paths, so VTB_TRACE is not looked at when the option is
  // given.
  if (globals.traceSet) {
    unsigned flags = 0;
    bool anyKnown = false;
    // Unlike VTB_TRACE, which passes over what it does not know, --trace refuses it.
    if (!ZAV::parseTraceWords(globals.trace.c_str(), flags, anyKnown)) {
      error = "--trace " + globals.trace + ": not a list of trace flag words";
      return false;
    }
    // Only the flags are set and no sink, so the records take the trace facility's own form and
    // destination.
    TRC1_SetFlags(flags);
    return true;
  }
  // A variable that is set but empty counts as not set, so "VTB_TRACE= zavagt ..." still gets
  // plain error lines. With a value in it, flags and sink are both left to the trace facility.
  const char* env = std::getenv("VTB_TRACE");
  if (env != nullptr && *env != '\0') return true;
  // The sink is in place before the error flag goes on, so the first error line already passes
  // through libraryLineSink. Only TRC1_ERROR is asked for: detail and flow records need --trace or
  // VTB_TRACE.
  TRC1_SetSink(libraryLineSink, nullptr);
  TRC1_SetFlags(TRC1_ERROR);
  return true;
}

// Finds the command, parses its arguments and runs it; the result is the exit status. The help and
// version answers return before the install home and tracing are set up, so they work on a machine
// without either. Each step relies on the one before: the global options give the position of the
// command word, that word gives the table entry, and the entry says how to parse the rest.
// std::bad_alloc is let through to main.
int run(int argc, char** argv) {
  // For the build, which installs the script; left out of --help and of the script itself, as
  // it is no command for people or scripts.
  if (argc == 2 && std::strcmp(argv[1], "--bash-completion") == 0) {
    printText(bashCompletionScript());
    return EXIT_OK;
  }
  Globals globals;
  bool help = false, version = false;
  int command = 0;
  std::string error;
  // On success command is the index in argv of the first word after the global options; it equals
  // argc when there is none.
  if (!parseGlobalOptions(argc, argv, globals, help, version, command, error))
    return usageError("", error);
  // Tested ahead of version, so help is what gets printed when both are set.
  if (help) {
    printMainHelp();
    return EXIT_OK;
  }
  if (version) {
    std::printf("zavagt %s\n", ZAVAGT_VERSION);
    return EXIT_OK;
  }
  // Must come before argv[command] is used: argv[argc] is a null pointer, which strcmp must not be
  // given.
  if (command >= argc) return usageError("", "no command given");
  // "help" is no entry of the table, so it is taken out before the lookup. In "zavagt --home /x
  // help config set", argc is 6 and command is 3, so runHelp gets the 2 words "config" and "set".
  if (std::strcmp(argv[command], "help") == 0)
    return runHelp(argc - command - 1, argv + command + 1);

  std::string group, name = argv[command];
  // For "zavagt meta PC" first stays 1 and the parse sees "meta PC"; for "zavagt config show PC"
  // it becomes 2 and the parse sees "show PC". Either way the count passed on is argc - first,
  // here 2, and the operands begin at index 1.
  int first = command;  // argv[first] stands in for the program name of the command's parse
  if (isGroup(name)) {
    group = name;
    // The same guard as for the command word: a group alone, as in "zavagt config", has nothing at
    // command + 1 to read.
    if (command + 1 >= argc) return usageError(group, "no subcommand given");
    name = argv[command + 1];
    // Help asked for right after the group is answered here; further down the word would be looked
    // up as a subcommand's name and refused.
    if (name == "--help" || name == "-h") {
      printGroupHelp(group);
      return EXIT_OK;
    }
    first = command + 1;
  }
  // When the word was no group, group is still empty and the lookup is among the top-level
  // commands. The same emptiness picks "command" or "subcommand" in the message.
  const CommandSpec* def = findCommand(group, name);
  if (def == nullptr)
    return usageError(
        group, "unknown " + std::string(group.empty() ? "command" : "subcommand") + " " + name);

  // The globals are handed to this parse as well and are applied only after it. When it fails, the
  // answer's form is taken from the raw arguments, not from inv, which may be only partly filled.
  Invocation inv;
  if (!parseArguments(*def, argc - first, argv + first, inv, globals, help, error))
    return usageError(commandName(*def), error,
                      def->json && asksForJson(argc - first, argv + first));
  // The command's own --help is answered before the home is checked, so "zavagt meta --help" needs
  // no MORVEXHOME.
  if (help) {
    printCommandHelp(*def);
    return EXIT_OK;
  }
  // The home comes first, and when it is refused the trace settings are left untouched. The parse
  // has succeeded by now, so usageError can take its form from inv.
  if (!applyHome(globals, error) || !applyTrace(globals, error)) return usageError(inv, error);
  ZAV::String home;
  // Only entries that need the home are stopped here. config check, runas get and runas set have
  // the flag off, because they can work on the FILE they are given alone. The path itself is not
  // used further; only whether there is one counts.
  if (def->needsHome && !ZAV::Util::getMorvexHomeDir(home))
    return usageError(inv, "no install home: give --home DIR or set MORVEXHOME");

  // What failed before the command began is no reason for its failure.
  TRC1_ClearLastError();
  return def->run(inv);
}

}  // namespace

}  // namespace zavagt

// Output that never reached its reader is a failure, as in cat: what stands buffered is written
// out and the stream closed, and a write error on the way makes the exit status 1.
int main(int argc, char** argv) {
  // Starts as a failure because the assignment below does not happen when run throws: after
  // std::bad_alloc the status is still EXIT_FAILED.
  int status = zavagt::EXIT_FAILED;
  try {
    status = zavagt::run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever the command had begun is undone by its owners on the way here: no file is left
    // half-changed. The line is written without taking any more memory.
    static const char line[] = "zavagt: out of memory\n";
    // Goes straight to the descriptor, past the stdio buffers. The size less 1 leaves out the
    // string's ending zero. The result is stored only because the call's result is expected to be
    // used; if this write fails too, there is nothing left to try.
    ssize_t ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
    (void)ignored;
    // Under --json the answer is the failure object, in place of whatever was half written.
    static const char answer[] =
        "{\n  \"error\": {\n    \"code\": \"OutOfMemory\",\n    \"message\": \"out of memory\",\n"
        "    \"path\": null,\n    \"line\": null,\n    \"column\": null\n  },\n"
        "  \"findings\": []\n}\n";
    // The Invocation is gone once the exception has left run, so the arguments themselves are
    // asked again, which takes no memory.
    if (zavagt::asksForJson(argc, argv)) {
      // Drops what still stands in the buffer of stdout, so that the answer does not follow the
      // first half of another JSON document. Bytes that were already passed to the system are not
      // called back.
      __fpurge(stdout);
      std::fputs(answer, stdout);
    }
  }
  // Cleared so that a value found afterwards comes from the flush. If an earlier write failed and
  // this flush succeeds, errno stays 0 and the message below gives no reason.
  errno = 0;
  // The flush alone is not enough: a write that failed earlier may have left nothing to flush, and
  // only the stream's error flag still tells of it.
  bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  // Saved at once, because fclose may change errno.
  int error = errno;
  // The stream is closed in every case, since some file systems report a failed write only then.
  // Its error is taken only when all was well before, so the first failure is the one reported.
  if (std::fclose(stdout) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return status;
  // For output sent to a full disk the line reads "zavagt: cannot write to standard output: No
  // space left on device".
  std::string line = "zavagt: cannot write to standard output";
  if (error != 0) line += std::string(": ") + std::strerror(error);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Only a success is turned into a failure. A command that ended with 1 or 2 keeps its status, so
  // a usage error is still told apart when the output is lost as well.
  return status == zavagt::EXIT_OK ? zavagt::EXIT_FAILED : status;
}
