// The tool's command line as a whole, across its commands: the global options (--home, --trace
// and its words, VTB_TRACE), usage errors and help, an agent that is not installed, and what
// reaches standard output and standard error (unwritable output, terminals, bounded lines).
#include "tooltest.h"

namespace {

using namespace tooltest;

TEST_F(ToolTest, HomeOptionStandsInForTheEnvironment) {
  Result r = run({"--home", home_, "meta", "ux"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected("meta.txt"));
  // Also among the command's own arguments, and relative to the current directory.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  r = run({"dirs", "ux", "--home", "home"}, false);
  fs::current_path(cwd);
  EXPECT_EQ(r.status, 0);
  // The tool makes the directory absolute from the current directory, which has no symbolic
  // links in it.
  EXPECT_EQ(r.out, replaceAll(expected("dirs.txt"), home_, fs::canonical(home_).string()));

  // --home wins over MORVEXHOME: the file in the environment's home is not read.
  writeFile(configFile(), "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n]\n");
  std::string other = tmp_.file("other");
  fs::copy(sourceDir() + "/../examples/home", other, fs::copy_options::recursive);
  r = run({"--home", other, "config", "show", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("(" + other + "/config/"), std::string::npos) << r.err;
  r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n]\n");
}

TEST_F(ToolTest, MissingAgentIsReportedByEveryCommand) {
  const std::string noDescriptor =
      "Could not find a deployment descriptor in: " + home_ + "/config/\n";
  const std::string noFile = " (no file named zz_dd_<version>.xml in " + home_ + "/config/";
  const std::string notInstalled =
      "MorvexConfig: no agent with product code zz is installed in " + home_ + ")\n";
  const std::string notThere =
      "Agent zz is not installed in " + home_ + "/: nothing was changed\nzavagt: ";
  const std::string notChanged = "zz is not installed in the install home; nothing was changed\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"meta", "zz"},
       noDescriptor + "zavagt: meta: could not load the metadata of zz" + noFile + ")\n"},
      {{"config", "show", "zz"},
       noDescriptor + "zavagt: config show: could not read the configuration of zz" + noFile +
           ": no such file: " + home_ + "/config/" + hostName() + "_zz.cfg)\n"},
      {{"config", "validate", "zz"},
       noDescriptor + "zavagt: config validate: could not read the configuration of zz" + noFile +
           ": no such file: " + home_ + "/config/" + hostName() + "_zz.cfg)\n"},
      {{"config", "set", "zz", "basic", "A=1"}, notThere + "config set: " + notChanged},
      // --force makes no file for an agent that is not there.
      {{"config", "set", "zz", "basic", "A=1", "--force"}, notThere + "config set: " + notChanged},
      {{"basic", "get", "zz"}, notThere + "basic get: could not read the basic settings of zz\n"},
      {{"basic", "set", "zz", "A=1"},
       notThere + "basic set: could not apply the basic settings of zz; nothing was changed\n"},
      {{"zel", "zz"},
       "Error getting ZEL settings from agent: zz\n"
       "zavagt: zel: could not read the management-server connection settings of zz (" +
           home_ + "/bin/MorvexConfig -A -g zz exited with status 1: " + notInstalled},
      // Each error line once.
      {{"dirs", "zz"},
       "Unable to determine agent binary dir, with command [prodq -p zz]\n"
       "Unable to determine agent framework dir, with command [prodq -p zz]\n"
       "zavagt: dirs: could not find the agent directory, framework directory, bin directory "
       "and executables of zz (the search exited with status 1: prodq: no product zz is "
       "installed in " +
           home_ + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    if (c.err.empty())  // the settings file's name changes from run to run
      EXPECT_THAT(r.err, testing::MatchesRegex(
                             "zavagt: basic set: the configuration tool did not apply the "
                             "settings of zz \\(.*/bin/MorvexConfig -A  -p [^ ]+ zz exited with "
                             "status 1: " +
                             notInstalled.substr(0, notInstalled.find(" installed")) + ".*"));
    else
      EXPECT_EQ(r.err, c.err);
  }
  // Nothing is printed for an agent that is not installed.
  EXPECT_EQ(run({"dirs", "zz"}).out, "");
  EXPECT_EQ(run({"dirs", "zz", "--json"}).out.rfind("{\n  \"error\": {", 0), 0u);
  EXPECT_FALSE(testutil::exists(home_ + "/config/" + hostName() + "_zz.cfg"));
}

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    bool withHome;
    const char* err;
  } cases[] = {
      {{}, true, "zavagt: no command given\nTry 'zavagt --help'.\n"},
      {{"frobnicate"}, true, "zavagt: unknown command frobnicate\nTry 'zavagt --help'.\n"},
      {{"--bogus"}, true, "zavagt: unknown option --bogus\nTry 'zavagt --help'.\n"},
      {{"config"}, true, "zavagt: config: no subcommand given\nTry 'zavagt config --help'.\n"},
      {{"runas", "chmod"},
       true,
       "zavagt: runas: unknown subcommand chmod\nTry 'zavagt runas --help'.\n"},
      {{"meta"}, true, "zavagt: meta: missing operand: expected PC\nTry 'zavagt meta --help'.\n"},
      {{"meta", "ux", "extra"},
       true,
       "zavagt: meta: unexpected operand: extra\nTry 'zavagt meta --help'.\n"},
      {{"meta", "ux", "-x"}, true, "zavagt: meta: unknown option -x\nTry 'zavagt meta --help'.\n"},
      {{"runas", "get", "f", "--bogus"},
       true,
       "zavagt: runas get: unknown option --bogus\nTry 'zavagt runas get --help'.\n"},
      {{"config", "show", "ux", "-s"},
       true,
       "zavagt: config show: option -s (--suffix) needs a value\n"
       "Try 'zavagt config show --help'.\n"},
      {{"config", "show", "../ux"},
       true,
       "zavagt: config show: not a product code: ../ux\nTry 'zavagt config show --help'.\n"},
      {{"config", "show", "ux", "-s", "a b"},
       true,
       "zavagt: config show: not a configuration file suffix: a b\n"
       "Try 'zavagt config show --help'.\n"},
      {{"config", "set", "ux", "basic"},
       true,
       "zavagt: config set: no KEY=VALUE given, neither as an operand nor in --values-from\n"
       "Try 'zavagt config set --help'.\n"},
      {{"config", "set", "ux", "basic", "HOSTNAME"},
       true,
       "zavagt: config set: not a KEY=VALUE operand: HOSTNAME\n"
       "Try 'zavagt config set --help'.\n"},
      {{"config", "set", "ux", "basic", "=v"},
       true,
       "zavagt: config set: empty key in: =v\nTry 'zavagt config set --help'.\n"},
      {{"config", "set", "ux", "basic", "K= v"},
       true,
       "zavagt: config set: white space at the start or end of a key or value is not kept: "
       "K= v\nTry 'zavagt config set --help'.\n"},
      {{"config", "set", "ux", ":id", "K=v"},
       true,
       "zavagt: config set: empty section name in: :id\nTry 'zavagt config set --help'.\n"},
      // What the settings file cannot take is the library's to say.
      {{"basic", "set", "ux", "K=a\nb"},
       true,
       "zavagt: basic set: the value of K holds U+000A, a line break or control character, at "
       "character 2\nTry 'zavagt basic set --help'.\n"},
      {{"basic", "set", "ux", "#K=v"},
       true,
       "zavagt: basic set: the key #K begins with '#', which would make its line a comment\n"
       "Try 'zavagt basic set --help'.\n"},
      {{"config", "set", "ux", "basic", "K=v", "--lock-wait", "1.5"},
       true,
       "zavagt: config set: --lock-wait 1.5: not a whole number of seconds from 0 to 86400\n"
       "Try 'zavagt config set --help'.\n"},
      {{"config", "delete", "ux", "basic", "--lock-wait", "86401"},
       true,
       "zavagt: config delete: --lock-wait 86401: not a whole number of seconds from 0 to "
       "86400\nTry 'zavagt config delete --help'.\n"},
      {{"config", "set", "ux", "basic", "K=v", "--lock-wait", "-1"},
       true,
       "zavagt: config set: --lock-wait -1: not a whole number of seconds from 0 to 86400\n"
       "Try 'zavagt config set --help'.\n"},
      {{"basic", "set", "ux", "K=v", "--lock-wait", "5"},
       true,
       "zavagt: basic set: unknown option --lock-wait\nTry 'zavagt basic set --help'.\n"},
      {{"basic", "set", "ux", "-t", "a;b", "K=v"},
       true,
       "zavagt: basic set: not a configuration tool option: a;b\n"
       "Try 'zavagt basic set --help'.\n"},
      {{"--trace", "loud", "meta", "ux"},
       true,
       "zavagt: meta: --trace loud: not a list of trace flag words\nTry 'zavagt meta --help'.\n"},
      // Before the command word only the global options are known; a group of letters is
      // refused at its first.
      {{"--json", "meta", "ux"}, true, "zavagt: unknown option --json\nTry 'zavagt --help'.\n"},
      {{"-s", "x", "meta", "ux"}, true, "zavagt: unknown option -s\nTry 'zavagt --help'.\n"},
      {{"-xy", "meta", "ux"}, true, "zavagt: unknown option -x\nTry 'zavagt --help'.\n"},
      {{"--home"}, true, "zavagt: option --home needs a value\nTry 'zavagt --help'.\n"},
      // Among the command's arguments every global option but --version is known.
      {{"meta", "ux", "--version"},
       true,
       "zavagt: meta: unknown option --version\nTry 'zavagt meta --help'.\n"},
      {{"meta", "ux", "--trace"},
       true,
       "zavagt: meta: option --trace needs a value\nTry 'zavagt meta --help'.\n"},
      // Between a group and its subcommand there are no options.
      {{"config", "--home", "h", "show", "ux"},
       true,
       "zavagt: config: unknown subcommand --home\nTry 'zavagt config --help'.\n"},
      {{"meta", "ux"},
       false,
       "zavagt: meta: no install home: give --home DIR or set MORVEXHOME\n"
       "Try 'zavagt meta --help'.\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Result r = run(c.args, c.withHome);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ToolTest, HelpListsEverySubcommand) {
  Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  const char* synopses[] = {
      "zavagt config show PC [-s SUFFIX] [--show-secrets] [--json]\n",
      "zavagt config set PC [-s SUFFIX] [-i INSTANCE] [-f] [--all-findings] [--lock-wait SECONDS] "
      "[--values-from FILE] [--mode MODE] [--owner USER] [--group GROUP] [--backup] [--json] "
      "[--dry-run] [--diff] SECTION[:ID] [KEY=VALUE...]\n",
      "zavagt config delete PC [-s SUFFIX] [-i INSTANCE] [-f] [--all-findings] [--lock-wait "
      "SECONDS] [--mode MODE] [--owner USER] [--group GROUP] [--backup] [--json] "
      "[--missing-ok] [--dry-run] [--diff] SECTION[:ID] [KEY...]\n",
      "zavagt config check [PC] [-a PC] [--json] FILE\n",
      "zavagt meta PC [--json]\n",
      "zavagt basic get PC [--show-secrets] [--json]\n",
      "zavagt basic set PC [-t OPTION] [-f] [--all-findings] [--values-from FILE] [--json] "
      "[--dry-run] [--diff] [KEY=VALUE...]\n",
      "zavagt zel PC [--show-secrets] [--json]\n",
      "zavagt dirs PC [--json]\n",
      "zavagt agents [--json]\n",
      "zavagt runas get FILE [--json]\n",
      "zavagt runas set FILE [-u USER] [-g GROUP] [--clear-user] [--clear-group] [--json] "
      "[--dry-run] [--diff]\n",
  };
  for (const char* s : synopses) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
    // Each subcommand's own help opens with its synopsis.
    std::string line = s;
    std::vector<std::string> args;
    size_t at = 7;  // after "zavagt "
    args.push_back(line.substr(at, line.find(' ', at) - at));
    if (args[0] == "config" || args[0] == "basic" || args[0] == "runas") {
      at += args[0].size() + 1;
      args.push_back(line.substr(at, line.find(' ', at) - at));
    }
    args.push_back("--help");
    Result h = run(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("Usage: " + line, 0), 0u) << h.out;
  }
  r = run({"config", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(synopses[3]), std::string::npos);
  EXPECT_NE(r.out.find("zavagt config validate PC [-s SUFFIX] [--json]\n"), std::string::npos);
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("zavagt ", 0), 0u);
}

// help and -h give the --help texts.
TEST_F(ToolTest, HelpCommandAndDashHGiveTheHelpTexts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> same;  // a command line that prints the same text
  } cases[] = {
      {{"help"}, {"--help"}},
      {{"-h"}, {"--help"}},
      {{"help", "config"}, {"config", "--help"}},
      {{"config", "-h"}, {"config", "--help"}},
      {{"help", "config", "validate"}, {"config", "validate", "--help"}},
      {{"config", "set", "ux", "-h"}, {"config", "set", "--help"}},
      {{"help", "meta"}, {"meta", "--help"}},
      {{"dirs", "-h"}, {"dirs", "--help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Result r = run(c.args), same = run(c.same);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, same.out);
    EXPECT_EQ(r.out.rfind("Usage: zavagt", 0), 0u) << r.out;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "nope"},
                                               {"help", "config", "nope"},
                                               {"help", "meta", "ux"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string words = args[1] + (args.size() > 2 ? " " + args[2] : "");
    EXPECT_EQ(r.err, "zavagt: help: no command " + words + "\nTry 'zavagt --help'.\n");
  }
  // Each option's help line, flags and options without a letter included.
  Result r = run({"config", "show", "--help"});
  EXPECT_NE(r.out.find("  -s, --suffix SUFFIX      the configuration file's suffix"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      --show-secrets       show password values instead of ********\n"),
            std::string::npos)
      << r.out;
  r = run({"config", "set", "-h"});
  EXPECT_NE(r.out.find("  -f, --force              go on even when the change adds errors\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ToolTest, TraceOptionSetsTheFlagWord) {
  Result r = run({"--trace", "detail", "meta", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected("meta.txt"));
  EXPECT_NE(r.err.find("Looking for files with name: ux_dd_*"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" Entry\n"), std::string::npos);

  r = run({"meta", "ux", "--trace", "flow"});
  EXPECT_NE(r.err.find("AgentFactory::getMetaDataFile"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" Entry\n"), std::string::npos) << r.err;

  // none silences the library's lines; the tool's own line still gives the library's reason.
  r = run({"--trace", "none", "config", "show", "zz"});
  EXPECT_EQ(r.status, 1);
  std::string zzFile = configFile();
  zzFile.replace(zzFile.rfind("_ux.cfg"), 7, "_zz.cfg");
  EXPECT_EQ(r.err,
            "zavagt: config show: could not read the configuration of zz (Could not find a "
            "deployment descriptor in: " +
                home_ + "/config/: no file named zz_dd_<version>.xml in " + home_ +
                "/config/: no such file: " + zzFile + ")\n");
}

// --home and --trace before the command word and among its arguments fill the same settings,
// the later one winning; --help and --version end the parse where they stand.
TEST_F(ToolTest, GlobalOptionsStandBeforeOrAfterTheCommand) {
  const std::string missing = tmp_.file("missing");
  Result r = run({"--home", missing, "meta", "ux", "--home", home_}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected("meta.txt"));
  r = run({"--home", home_, "meta", "ux", "--home", missing}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zavagt: meta: --home " + missing + ": not a directory\nTry 'zavagt meta --help'.\n");
  r = run({"--home", home_, "--", "meta", "ux"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected("meta.txt"));

  r = run({"--trace", "loud", "meta", "zz", "--trace", "none"});
  EXPECT_EQ(r.status, 1);
  // No trace line is written, so the failure line carries the reason.
  EXPECT_EQ(r.err.rfind("zavagt: meta: could not load the metadata of zz (Could not find a "
                        "deployment descriptor in: ",
                        0),
            0u)
      << r.err;
  r = run({"--trace", "none", "meta", "zz", "--trace", "loud"});
  EXPECT_EQ(r.status, 2);

  struct Case {
    std::vector<std::string> args;
    const char* out;  // how standard output begins
  } cases[] = {
      {{"--help", "--bogus"}, "Usage: zavagt [--home DIR]"},
      {{"--version", "--bogus"}, "zavagt "},
      {{"--home", home_, "--help", "meta"}, "Usage: zavagt [--home DIR]"},
      {{"meta", "--help", "--bogus"}, "Usage: zavagt meta PC"},
      {{"--home", missing, "config", "show", "--trace", "loud", "--help"},
       "Usage: zavagt config show PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
  }
}

// What a run of `meta zz` (an agent that is not installed) traced, by the texts of the trace
// facility's records ("DATE TIME [PID] NAME:LINE TEXT").
struct Traced {
  bool entry = false;       // flow: entry events
  bool detail = false;      // the descriptor search's detail line
  bool error = false;       // the missing descriptor's error line
  bool plainError = false;  // the same error line written plain, as without a trace setting
};

Traced tracedByMetaZz(const std::string& err) {
  static const std::regex record(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] [^ ]+:\d+ (.*)$)");
  const std::string missing = "Could not find a deployment descriptor in: ";
  Traced t;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, record)) {
      if (line.rfind(missing, 0) == 0) t.plainError = true;
      continue;
    }
    std::string text = m[1];
    if (text == "Entry") t.entry = true;
    if (text == "Looking for files with name: zz_dd_*") t.detail = true;
    if (text.rfind(missing, 0) == 0) t.error = true;
  }
  return t;
}

// --trace reads its words as VTB_TRACE does, but refuses a list with an item it does not know.
TEST_F(ToolTest, TraceWordsGiveTheFlagWord) {
  struct Case {
    const char* words;
    bool entry, detail, error;
  } cases[] = {
      {"detail", false, true, false},      {"DeTaIl", false, true, false},
      {"1", false, true, false},           {"flow", true, false, false},
      {"0x40", true, false, false},        {"0X41", true, true, false},
      {"error", false, false, true},       {"128", false, false, true},
      {"0x00c0", true, false, true},       {" flow\t, error ", true, false, true},
      {"none,detail", false, true, false}, {"all", true, true, true},
      {"4294967295", true, true, true},    {"0xFFFFFFFF", true, true, true},
      {"none", false, false, false},       {"0", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("--trace \"") + c.words + "\"");
    Result r = run({"meta", "zz", "--trace", c.words});
    EXPECT_EQ(r.status, 1);
    Traced t = tracedByMetaZz(r.err);
    EXPECT_EQ(t.entry, c.entry);
    EXPECT_EQ(t.detail, c.detail);
    EXPECT_EQ(t.error, c.error);
    EXPECT_FALSE(t.plainError);
    EXPECT_NE(r.err.find("zavagt: meta: could not load the metadata of zz"), std::string::npos);
  }

  const char* refused[] = {
      "",       "loud",       "detail,loud", "detail,", ",detail", " , ", "de tail",
      "error2", "-1",         "+1",          "0x",      "0x-1",    "0xg", "12abc",
      "1.5",    "4294967296", "0x100000000", "\v1",     "\n1",
  };
  for (const char* words : refused) {
    SCOPED_TRACE(std::string("--trace \"") + words + "\"");
    Result r = run({"--trace", words, "meta", "zz"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("zavagt: meta: --trace ") + words +
                         ": not a list of trace flag words\nTry 'zavagt meta --help'.\n");
  }
}

// Without --trace, VTB_TRACE reaches the library as it stands: the tool refuses none of its
// words, and the library passes over those it does not know.
TEST_F(ToolTest, VtbTraceIsLeftToTheLibrary) {
  struct Case {
    const char* value;
    bool entry, detail, error;
  } cases[] = {
      {"detail", false, true, false},
      {"flow,bogus", true, false, false},
      {" DETAIL , 0x80 ", false, true, true},
      // Nothing known: the library keeps its error lines, in its own form.
      {"bogus", false, false, true},
      {"none", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VTB_TRACE=\"") + c.value + "\"");
    Result r = run({"meta", "zz"}, true, {std::string("VTB_TRACE=") + c.value});
    EXPECT_EQ(r.status, 1);
    Traced t = tracedByMetaZz(r.err);
    EXPECT_EQ(t.entry, c.entry);
    EXPECT_EQ(t.detail, c.detail);
    EXPECT_EQ(t.error, c.error);
    EXPECT_FALSE(t.plainError);
  }
  // --trace wins over it.
  Result r = run({"meta", "zz", "--trace", "flow"}, true, {"VTB_TRACE=detail"});
  Traced t = tracedByMetaZz(r.err);
  EXPECT_TRUE(t.entry);
  EXPECT_FALSE(t.detail);
  // Without either, the error lines are plain.
  r = run({"meta", "zz"});
  t = tracedByMetaZz(r.err);
  EXPECT_TRUE(t.plainError);
  EXPECT_FALSE(t.error || t.detail || t.entry);
}

// Output that cannot be written (a full disk) is a failure, whatever the command did.
TEST_F(ToolTest, OutputThatCannotBeWrittenFails) {
  writeFile(configFile(), kExistingConfig);
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show", "ux"},
      {"config", "show", "ux", "--json"},
      {"meta", "ux"},
      {"dirs", "ux"},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Result r = run(args, true, {}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("zavagt: cannot write to standard output", 0), 0u) << r.err;
  }
  // A command that failed already keeps its status and its own message.
  Result r = run({"meta", "zz"}, true, {}, "", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zavagt: meta: could not load the metadata of zz"), std::string::npos);
  EXPECT_EQ(run({"meta"}, true, {}, "", "/dev/full").status, 2);
}

TEST_F(ToolTest, TraceFileThatIsALinkOrAFifoWithoutReaderIsNotUsed) {
  const std::string target = tmp_.file("target");
  writeFile(target, "", 0600);
  const std::string link = tmp_.file("trace.link");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  const std::string fifo = tmp_.file("trace.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string path;
    const char* why;
  };
  for (const Case& c :
       {Case{link, "it is a symbolic link"}, Case{fifo, "it is a FIFO that no process reads"}}) {
    SCOPED_TRACE(c.path);
    Result r = run({"meta", "zz"}, true, {"VTB_TRACE=error", "VTB_TRACE_FILE=" + c.path});
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.err);
    std::string first, line;
    std::getline(lines, first);
    EXPECT_EQ(first, "VTB_TRACE_FILE " + c.path + " is not used: " + c.why +
                         "; trace records go to standard error");
    // Then the trace records, each with its time stamp, and no second warning.
    int records = 0;
    const std::regex record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\] .*)");
    while (std::getline(lines, line)) {
      if (std::regex_match(line, record)) records++;
      EXPECT_EQ(line.find("VTB_TRACE_FILE"), std::string::npos) << line;
    }
    EXPECT_GT(records, 0) << r.err;
  }
  EXPECT_EQ(readFile(target), "");
}

// The tool shows the first kLine bytes of each of the library's error lines.
TEST_F(ToolTest, ErrorLinesDoNotCarryWholeInputs) {
  const std::string marker = " more bytes]";
  const size_t kLine = 200;
  // A damaged configuration file, as large as a secret a link might lead to.
  std::string damaged(200000, 's');
  writeFile(configFile(), damaged);
  Result r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 1);
  const std::string head = "No instances found in data stream: ";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err.substr(0, 200);
  std::string line = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(line, head + std::string(kLine - head.size(), 's') + " [... " +
                      std::to_string(head.size() + damaged.size() - kLine) + marker);

  // A configuration tool that prints one long line without '='.
  writeFile(home_ + "/bin/MorvexConfig",
            "#!/bin/sh\nprintf '[Prompts]\\n'\nhead -c 1000000 /dev/zero | tr '\\0' x\necho\n",
            0755);
  // The line is no setting: none is shown, and the line says why.
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 0);
  const std::string bad = "bad line format(no '='): ";
  ASSERT_EQ(r.err.rfind(bad, 0), 0u) << r.err.substr(0, 200);
  line = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(line, bad + std::string(kLine - bad.size(), 'x') + " [... " +
                      std::to_string(bad.size() + 1000000 - kLine) + marker);
  EXPECT_LT(r.err.size(), 20000u);
}

// On a terminal, every command shows control characters escaped, whatever they come from (the
// configuration file, the configuration tool's output, the descriptor, the operands); to a file
// or a pipe it writes the bytes as they are.
TEST_F(ToolTest, TerminalGetsControlCharactersEscapedAndPipesTheBytes) {
  // ESC ] ... BEL sets a terminal's title, ESC [ colours, CSI (U+009B) is ESC [ in one
  // character; then CR, DEL, NEL, U+2028, a lone byte 0x9B (CSI to an 8-bit terminal), a Latin-1
  // byte and a tab.
  const std::string value =
      "z\x1b]0;owned\x07[31m\rb\x7f"
      "c\xC2\x85"
      "d\xE2\x80\xA8"
      "e\xC2\x9B"
      "f\x9Bg\xE9h\ti";
  Result r = run({"config", "set", "ux", "other", "K=" + value, "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = readFile(configFile());
  ASSERT_EQ(file,
            "INSTANCE= [\n\tSECTION=other [ { K=z\x1b\\]0;owned\x07\\[31m\rb\x7f"
            "c\xC2\x85"
            "d\xE2\x80\xA8"
            "e\xC2\x9B"
            "f\x9Bg\xE9h\ti }  ]\n]\n");
  const std::string shown =
      "z\\x1b]0;owned\\x07[31m\\rb\\u007fc\\u0085d\\u2028e\\u009bf\\x9bg\xE9h\ti";
  writeFile(home_ + "/config/ux.settings",
            "ZELCONNECT=YES\nHOSTNAME=zhost\x1b[2J\xE2\x80\xA9\nNETWORKPROTOCOL=tcp\n"
            "PORTNUMBER=1918\n");
  const std::string descriptor = home_ + "/config/ux_dd_062300.xml";
  writeFile(descriptor, replaceAll(readFile(descriptor), ">Basic settings<",
                                   ">Basic&#x7F;&#x9B;&#x2028;settings<"));

  struct Case {
    std::vector<std::string> args;
    std::string raw;   // a part of the output to a file
    std::string seen;  // the same on a terminal
  } cases[] = {
      {{"config", "show", "ux", "--show-secrets"},
       file,
       "INSTANCE= [\n\tSECTION=other [ { K=z\\x1b\\]0;owned\\x07\\[31m\\rb\\u007fc\\u0085d\\u2028e"
       "\\u009bf\\x9bg\xE9h\ti }  ]\n]\n"},
      // JSON escapes the C0 controls itself; on a terminal the rest is escaped as JSON reads it.
      {{"config", "show", "ux", "--show-secrets", "--json"},
       "\"K\": \"z\\u001b]0;owned\\u0007[31m\\rb\x7f"
       "c\xC2\x85"
       "d\xE2\x80\xA8"
       "e\xC2\x9B"
       "f\xEF\xBF\xBDg\xEF\xBF\xBDh\\ti\"",
       "\"K\": \"z\\u001b]0;owned\\u0007[31m\\rb\\u007fc\\u0085d\\u2028e\\u009bf\xEF\xBF\xBDg"
       "\xEF\xBF\xBDh\\ti\""},
      {{"basic", "get", "ux"},
       "\nHOSTNAME=zhost\x1b[2J\xE2\x80\xA9\n",
       "\nHOSTNAME=zhost\\x1b[2J\\u2029\n"},
      {{"zel", "ux"}, "\nHOSTNAME=zhost\x1b[2J\xE2\x80\xA9\n", "\nHOSTNAME=zhost\\x1b[2J\\u2029\n"},
      {{"meta", "ux"},
       "label: Basic\x7f\xC2\x9B\xE2\x80\xA8settings\n",
       "label: Basic\\u007f\\u009b\\u2028settings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result piped = run(c.args);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(c.raw), std::string::npos) << piped.out;
    Result seen = runOnTerminal(c.args);
    EXPECT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.err, "");
    EXPECT_NE(seen.out.find(c.seen), std::string::npos) << seen.out;
    // The rest of the output is as it was.
    EXPECT_EQ(seen.out, replaceAll(piped.out, c.raw, c.seen));
  }
  EXPECT_EQ(run({"config", "show", "ux", "--show-secrets"}).out, file);

  // Error lines: the tool's own quotes an operand, the library's a damaged file. A library line
  // is one line wherever it goes; the tool's own line is escaped on a terminal only.
  r = runOnTerminal({"config", "delete", "ux", "other\x1b[2J\xC2\x9B"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zavagt: config delete: the default instance of ux has no section "
            "other\\x1b[2J\\u009b\n");
  r = run({"config", "delete", "ux", "other\x1b[2J\xC2\x9B"});
  EXPECT_EQ(r.err,
            "zavagt: config delete: the default instance of ux has no section other\x1b[2J\xC2\x9B"
            "\n");
  writeFile(configFile(), "\x1b[2J\rinjected\xE2\x80\xA8\x9B");
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "file");
    r = terminal ? runOnTerminal({"config", "show", "ux"}) : run({"config", "show", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "No instances found in data stream: \\x1b[2J\\rinjected\\u2028\\x9b");
  }
}

// Each command loads the agent's metadata once, however many rules it asks of it (the check of
// a change, the secrets of its diff, the basic settings read before and after).
TEST_F(ToolTest, EachCommandLoadsTheMetadataOnce) {
  writeFile(configFile(), kExistingConfig);
  const std::vector<std::vector<std::string>> commands = {
      {"config", "set", "ux", "basic", "ENCRYPTIONKEY=k1", "--diff"},
      {"config", "delete", "ux", "logfile:a", "--diff", "--json"},
      {"config", "show", "ux", "--json"},
      {"config", "validate", "ux"},
      {"basic", "get", "ux", "--json"},
      {"basic", "set", "ux", "ENCRYPTIONKEY=k2", "HOSTNAME=zh", "--diff"},
      {"basic", "set", "ux", "-t", "replace", "HOSTNAME=only", "--force", "--dry-run"},
      {"zel", "ux"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(joined(command));
    std::vector<std::string> args = {"--trace", "flow"};
    args.insert(args.end(), command.begin(), command.end());
    Result r = run(args);
    // config validate finds the errors kExistingConfig holds.
    EXPECT_EQ(r.status, command[1] == "validate" ? 1 : 0) << r.err.substr(0, 4000);
    size_t loads = 0;
    for (size_t at = r.err.find("AgentFactory::buildAgent"); at != std::string::npos;
         at = r.err.find("AgentFactory::buildAgent", at + 1)) {
      size_t end = r.err.find('\n', at);
      if (r.err.compare(end - 6, 6, " Entry") == 0) loads++;
    }
    EXPECT_EQ(loads, 1u) << r.err.substr(0, 4000);
  }
}

// A long option is taken by its whole name only: a prefix that getopt_long would take for it
// is refused as a usage error naming the option, before anything is read or written, so that
// no script comes to rely on an abbreviation.
TEST_F(ToolTest, LongOptionPrefixesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"config", "set", "ux", "basic", "HOSTNAME=h", "--dry"},
       "zavagt: config set: unknown option --dry (did you mean --dry-run?)\n"
       "Try 'zavagt config set --help'.\n"},
      {{"config", "delete", "ux", "basic", "--missing"},
       "zavagt: config delete: unknown option --missing (did you mean --missing-ok?)\n"
       "Try 'zavagt config delete --help'.\n"},
      {{"meta", "ux", "--js"},
       "zavagt: meta: unknown option --js (did you mean --json?)\nTry 'zavagt meta --help'.\n"},
      {{"meta", "ux", "--he"},
       "zavagt: meta: unknown option --he (did you mean --help?)\nTry 'zavagt meta --help'.\n"},
      // With its value in the same word, in the next one, or missing.
      {{"config", "show", "ux", "--suf=x"},
       "zavagt: config show: unknown option --suf (did you mean --suffix?)\n"
       "Try 'zavagt config show --help'.\n"},
      {{"config", "show", "ux", "--suf", "x"},
       "zavagt: config show: unknown option --suf (did you mean --suffix?)\n"
       "Try 'zavagt config show --help'.\n"},
      {{"config", "show", "ux", "--suf"},
       "zavagt: config show: unknown option --suf (did you mean --suffix?)\n"
       "Try 'zavagt config show --help'.\n"},
      // Before the command word, the global options alike.
      {{"--ho", "/", "meta", "ux"},
       "zavagt: unknown option --ho (did you mean --home?)\nTry 'zavagt --help'.\n"},
      {{"--vers"},
       "zavagt: unknown option --vers (did you mean --version?)\nTry 'zavagt --help'.\n"},
      {{"meta", "ux", "--tr", "all"},
       "zavagt: meta: unknown option --tr (did you mean --trace?)\nTry 'zavagt meta --help'.\n"},
      // A prefix of two options stays unknown.
      {{"config", "set", "ux", "basic", "HOSTNAME=h", "--d"},
       "zavagt: config set: unknown option --d\nTry 'zavagt config set --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(configFile()));

  // The whole names, with the value in either place, and a value that reads like an option.
  Result r = run({"config", "set", "ux", "basic", "HOSTNAME=h", "--dry-run", "--suffix=s"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"config", "set", "ux", "basic", "HOSTNAME=h", "--dry-run", "--instance", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("(dry run, nothing written)"));
  EXPECT_FALSE(fs::exists(configFile()));
}

}  // namespace
