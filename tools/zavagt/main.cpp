// zavagt: a command-line tool over libzavagt, for deployment scripts and for people.
//
//   zavagt [--home DIR] [--trace WORDS] COMMAND [ARGS...]
//
// Results go to standard output. Errors go to standard error: the library's error lines, then
// one line of the tool's own. Exit status 0 on success, 1 when the operation failed, 2 for a
// usage error. The manual page (docs/zavagt.1) describes every subcommand.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "vtb.h"

#ifndef ZAVAGT_VERSION
#define ZAVAGT_VERSION "unknown"
#endif

namespace zavagt {

namespace {

const char* const kSuffixHelp = "the configuration file's suffix (HOST_PC_SUFFIX.cfg)";
const char* const kInstanceHelp = "the instance (default: the default instance, named \"\")";

}  // namespace

const std::vector<CommandSpec>& commands() {
  // Each entry: group, name, operands, options, --json, needs the home, operand counts, summary,
  // details, run.
  // clang-format off
  static const std::vector<CommandSpec> table = {
      {"config", "show", "PC", {{'s', "suffix", "SUFFIX", kSuffixHelp}}, true, true, 1, 1,
       "Prints the configuration of agent PC, every section included, as a config data stream "
       "or as JSON.",
       "The configuration is read from the agent's configuration file in the install home's\n"
       "config/ directory, named after this host, PC and SUFFIX. An agent whose metadata has\n"
       "only a \"basic\" section has no such file: its configuration is then empty.",
       runConfigShow},
      {"config", "set", "PC SECTION[:ID] KEY=VALUE...",
       {{'s', "suffix", "SUFFIX", kSuffixHelp}, {'i', "instance", "INSTANCE", kInstanceHelp}},
       false, true, 3, -1,
       "Merges the entries into section SECTION (with ID, when given) of the instance and saves "
       "the configuration file.",
       "The section is created when the instance has none of that name and ID. Every other\n"
       "section of the file is kept, \"basic\" and the start-up sections included. Each\n"
       "KEY=VALUE splits at its first '='; the value may hold any character, '=' and blanks\n"
       "included, but no white space at its start or end, which the file would not keep. When\n"
       "the agent has no configuration file yet, one is made, provided its metadata loads.",
       runConfigSet},
      {"config", "delete", "PC SECTION[:ID]",
       {{'s', "suffix", "SUFFIX", kSuffixHelp}, {'i', "instance", "INSTANCE", kInstanceHelp}},
       false, true, 2, 2,
       "Removes section SECTION (with ID, when given) from the instance and saves the "
       "configuration file.",
       "Every other section is kept. It is an error when the instance has no such section.",
       runConfigDelete},
      {"config", "check", "FILE", {}, false, false, 1, 1,
       "Parses FILE as a config data stream and reports whether it is valid.",
       "When it is not, the parser's error lines say where it broke, and the exit status is 1.",
       runConfigCheck},
      {nullptr, "meta", "PC", {}, true, true, 1, 1,
       "Prints the metadata of agent PC from its latest deployment descriptor.",
       "The descriptor is the file PC_dd_VERSION.xml of the install home's config/ directory\n"
       "with the greatest version text. The output names it, then lists the sections with\n"
       "their labels, constants and properties (type, whether required, default, allowed\n"
       "values, platforms).",
       runMeta},
      {"basic", "get", "PC", {}, true, true, 1, 1,
       "Prints the basic settings of agent PC, read through its configuration tool.",
       "The tool (bin/MorvexConfig -A -g PC) prints every setting it keeps; only the constants\n"
       "and properties of the metadata's \"basic\" section are shown, as KEY=VALUE lines.",
       runBasicGet},
      {"basic", "set", "PC KEY=VALUE...", {{'t', "option", "OPTION", "the tool's -t option"}},
       false, true, 2, -1, "Applies the settings to agent PC through its configuration tool.",
       "The settings are written to a temporary file, one KEY=VALUE line each, which\n"
       "bin/MorvexConfig -A [-t OPTION] -p FILE PC applies. A value may hold any character but\n"
       "a line end, and no white space at its start or end.",
       runBasicSet},
      {nullptr, "zel", "PC", {}, true, true, 1, 1,
       "Prints the management-server connection settings of agent PC, read through its "
       "configuration tool.",
       "", runZel},
      {nullptr, "dirs", "PC", {}, true, true, 1, 1,
       "Prints the agent, framework and bin directories of agent PC, its executables and the "
       "default crypto runtime directory.",
       "The directories come from bin/prodq -p PC and the agent's ini file config/PC.ini; the\n"
       "crypto runtime directory from the OKTRTE_DIR line of config/env.config. What was found\n"
       "is printed even when some item was not; the exit status is then 1.",
       runDirs},
      {"runas", "get", "FILE", {}, false, false, 1, 1,
       "Prints the user and group FILE runs as (user=, group=; empty when FILE runs as its "
       "caller).",
       "", runRunAsGet},
      {"runas", "set", "FILE",
       {{'u', "user", "USER", "run as USER (set-user-ID); without it, as the caller"},
        {'g', "group", "GROUP", "run with GROUP (set-group-ID); without it, the caller's"}},
       false, false, 1, 1, "Sets the user and group FILE runs as.",
       "Changing the owner of a file needs the privilege to do so (usually root).", runRunAsSet},
  };
  // clang-format on
  return table;
}

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The flag word of --trace: comma-separated numbers (decimal or 0x hex) and the words error,
// detail, flow, all and none, as VTB_TRACE takes them, except that an unknown item is an error.
bool parseTraceWords(const std::string& words, unsigned& flags) {
  flags = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = words.find(',', start);
    std::string item = words.substr(start, comma == std::string::npos ? comma : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (equalsIgnoringCase(item, "error")) {
      flags |= TRC1_ERROR;
    } else if (equalsIgnoringCase(item, "detail")) {
      flags |= TRC1_DETAIL;
    } else if (equalsIgnoringCase(item, "flow")) {
      flags |= TRC1_FLOW;
    } else if (equalsIgnoringCase(item, "all")) {
      flags |= 0xFFFFFFFFu;
    } else if (equalsIgnoringCase(item, "none")) {
      // adds nothing
    } else {
      if (item.empty()) return false;
      char* end = nullptr;
      errno = 0;
      bool hex = item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X');
      unsigned long long value = std::strtoull(item.c_str(), &end, hex ? 16 : 10);
      if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull || item[0] == '-' || item[0] == '+')
        return false;
      flags |= static_cast<unsigned>(value);
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The library's error lines, written as plain lines to standard error.
void errorLineSink(const TRC1_Record* record, void*) {
  if (record->kind != -1 || record->text == nullptr) return;
  std::string line = record->text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void printMainHelp() {
  std::string text =
      "Usage: zavagt [--home DIR] [--trace WORDS] COMMAND [ARGS...]\n"
      "       zavagt --help | --version\n\n"
      "Reads and changes the configuration of the monitoring agents installed under one\n"
      "install home ($MORVEXHOME, or --home DIR).\n\nCommands:\n";
  for (const CommandSpec& def : commands()) text += "  " + synopsis(def) + "\n";
  text +=
      "\nEach command takes --help. PC is an agent's product code.\n\n"
      "Global options:\n"
      "  --home DIR     the install home, instead of $MORVEXHOME\n"
      "  --trace WORDS  trace the library: error, detail, flow, all, none or a number,\n"
      "                 comma-separated, as VTB_TRACE takes them; the records go to\n"
      "                 $VTB_TRACE_FILE, else to standard error\n"
      "  --version      print the version and exit\n"
      "  --help         print this help and exit\n\n"
      "Exit status: 0 success, 1 the operation failed, 2 a usage error.\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void printGroupHelp(const std::string& group) {
  std::string text = "Usage: zavagt " + group + " SUBCOMMAND [ARGS...]\n\nSubcommands:\n";
  for (const CommandSpec& def : commands())
    if (def.group && group == def.group) text += "  " + synopsis(def) + "\n";
  text += "\nEach subcommand takes --help.\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

bool isGroup(const std::string& word) {
  for (const CommandSpec& def : commands())
    if (def.group && word == def.group) return true;
  return false;
}

const CommandSpec* findCommand(const std::string& group, const std::string& name) {
  for (const CommandSpec& def : commands()) {
    if (group.empty() ? def.group == nullptr : def.group && group == def.group)
      if (name == def.name) return &def;
  }
  return nullptr;
}

// Applies --home: MORVEXHOME, which the library reads on every call, names DIR made absolute.
bool applyHome(const Globals& globals, std::string& error) {
  if (!globals.homeSet) return true;
  std::string dir = globals.home;
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--home " + dir + ": not a directory";
    return false;
  }
  if (dir[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      error = std::string("cannot resolve --home ") + dir + ": " + std::strerror(errno);
      return false;
    }
    dir = std::string(cwd) + "/" + dir;
  }
  ::setenv(ZAV::MORVEXHOME, dir.c_str(), 1);
  return true;
}

// Without --trace or VTB_TRACE the library's error lines are written as plain lines; with
// either, the trace facility writes its own records where it is told to.
bool applyTrace(const Globals& globals, std::string& error) {
  if (globals.traceSet) {
    unsigned flags = 0;
    if (!parseTraceWords(globals.trace, flags)) {
      error = "--trace " + globals.trace + ": not a list of trace flag words";
      return false;
    }
    TRC1_SetFlags(flags);
    return true;
  }
  const char* env = std::getenv("VTB_TRACE");
  if (env != nullptr && *env != '\0') return true;
  TRC1_SetSink(errorLineSink, nullptr);
  TRC1_SetFlags(TRC1_ERROR);
  return true;
}

int run(int argc, char** argv) {
  enum { OPT_HELP = 256, OPT_VERSION, OPT_HOME, OPT_TRACE };
  static const option longOptions[] = {{"help", no_argument, nullptr, OPT_HELP},
                                       {"version", no_argument, nullptr, OPT_VERSION},
                                       {"home", required_argument, nullptr, OPT_HOME},
                                       {"trace", required_argument, nullptr, OPT_TRACE},
                                       {nullptr, 0, nullptr, 0}};
  Globals globals;
  opterr = 0;
  int code;
  // '+': the first operand is the command; what follows it is the command's to parse.
  while ((code = getopt_long(argc, argv, "+:", longOptions, nullptr)) != -1) {
    switch (code) {
      case OPT_HELP:
        printMainHelp();
        return EXIT_OK;
      case OPT_VERSION:
        std::printf("zavagt %s\n", ZAVAGT_VERSION);
        return EXIT_OK;
      case OPT_HOME:
        globals.homeSet = true;
        globals.home = optarg;
        break;
      case OPT_TRACE:
        globals.traceSet = true;
        globals.trace = optarg;
        break;
      case ':':
        return usageError("", std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return usageError("", std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind >= argc) return usageError("", "no command given");

  std::string group, name = argv[optind];
  int first = optind;  // argv[first] stands in for the program name of the command's parse
  if (isGroup(name)) {
    group = name;
    if (optind + 1 >= argc) return usageError(group, "no subcommand given");
    name = argv[optind + 1];
    if (name == "--help") {
      printGroupHelp(group);
      return EXIT_OK;
    }
    first = optind + 1;
  }
  const CommandSpec* def = findCommand(group, name);
  if (def == nullptr)
    return usageError(
        group, "unknown " + std::string(group.empty() ? "command" : "subcommand") + " " + name);

  Invocation inv;
  bool help = false;
  std::string error;
  if (!parseArguments(*def, argc - first, argv + first, inv, globals, help, error))
    return usageError(commandName(*def), error);
  if (help) {
    printCommandHelp(*def);
    return EXIT_OK;
  }
  if (!applyHome(globals, error) || !applyTrace(globals, error))
    return usageError(commandName(*def), error);
  ZAV::String home;
  if (def->needsHome && !ZAV::Util::getMorvexHomeDir(home))
    return usageError(commandName(*def), "no install home: give --home DIR or set MORVEXHOME");

  return def->run(inv);
}

}  // namespace

}  // namespace zavagt

// Output that never reached its reader is a failure, as in cat: what stands buffered is written
// out and the stream closed, and a write error on the way makes the exit status 1.
int main(int argc, char** argv) {
  int status = zavagt::run(argc, argv);
  errno = 0;
  bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  int error = errno;
  if (std::fclose(stdout) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return status;
  std::string line = "zavagt: cannot write to standard output";
  if (error != 0) line += std::string(": ") + std::strerror(error);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status == zavagt::EXIT_OK ? zavagt::EXIT_FAILED : status;
}
