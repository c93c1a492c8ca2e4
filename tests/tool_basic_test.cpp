// The tool's basic commands (basic get, basic set): the settings applied and read back through
// the agent's configuration tool, refused before it runs when the metadata or a line of the
// settings file does not allow them, and the configuration tool's own failures and hangs.
#include "tooltest.h"

namespace {

using namespace tooltest;

TEST_F(ToolTest, BasicSetAppliesThroughTheToolAndReadsBack) {
  Result r = run({"basic", "set", "ux", "HOSTNAME=zhost two=2", "MIRROR=zbackup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "basic settings of ux: changed\n");
  // UX_LOG_LEVEL is a setting of the tool that the metadata's basic section does not name: only
  // --force gives it to the tool.
  r = run({"basic", "set", "ux", "UX_LOG_LEVEL=ALL", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "error unknown-key: default instance, section basic: section basic has no key "
            "UX_LOG_LEVEL\n");
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "ZELCONNECT=YES\nHOSTNAME=zhost two=2\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
            "MIRROR=zbackup\n");
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"),
            "ZELCONNECT=YES\nHOSTNAME=zhost two=2\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
            "UX_LOG_LEVEL=ALL\nMIRROR=zbackup\n");

  // -t reaches the tool: "replace" drops every setting not given, so a replacing change must
  // give every constant and required property; with --force the next read shows what is gone.
  r = run({"basic", "set", "ux", "-t", "replace", "HOSTNAME=h", "PORTNUMBER=1", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"), "HOSTNAME=h\nPORTNUMBER=1\n");
  // What the tool keeps is shown, beside the lines that say what is missing.
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "HOSTNAME=h\nPORTNUMBER=1\n");
  EXPECT_EQ(r.err,
            "Missing config constant property: ZELCONNECT\n"
            "Missing config required property: NETWORKPROTOCOL\n");
  r = run({"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=h2",
           "NETWORKPROTOCOL=udp", "PORTNUMBER=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"),
            "ZELCONNECT=YES\nHOSTNAME=h2\nNETWORKPROTOCOL=udp\nPORTNUMBER=2\n");
}

// basic set checks the settings against the metadata's basic section before the tool runs.
TEST_F(ToolTest, BasicSetRefusesSettingsTheMetadataDoesNotAllow) {
  const std::string settings = readFile(home_ + "/config/ux.settings");
  const std::string place = "default instance, section basic: ";
  struct Case {
    std::vector<std::string> args;
    std::string findings;
    unsigned errors;
  } cases[] = {
      {{"UNKNOWNKEY=1"},
       "error unknown-key: " + place + "section basic has no key UNKNOWNKEY\n",
       1},
      {{"PORTNUMBER=19x", "HOSTNAME=h"},
       "error not-numeric: " + place + "PORTNUMBER must be a number, not \"19x\"\n",
       1},
      {{"NETWORKPROTOCOL=ftp"},
       "error not-allowed-value: " + place +
           "NETWORKPROTOCOL must be one of tcp, tls, udp, not \"ftp\"\n",
       1},
      {{"ZELCONNECT=NO"},
       "error constant-mismatch: " + place +
           "ZELCONNECT is a constant and must be \"YES\", not \"NO\"\n",
       1},
      {{"-t", "replace", "HOSTNAME=only"},
       "error missing-constant: " + place +
           "section basic lacks the constant ZELCONNECT, which must be \"YES\"\n"
           "error missing-required: " +
           place + "section basic lacks the required key NETWORKPROTOCOL\n" +
           "error missing-required: " + place + "section basic lacks the required key PORTNUMBER\n",
       3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"basic", "set", "ux"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The settings for ux are refused: they add " + std::to_string(c.errors) +
                         " error finding(s); nothing was applied\n" + c.findings +
                         "zavagt: basic set: refused: " + std::to_string(c.errors) +
                         (c.errors == 1 ? " error" : " errors") +
                         " in the settings for ux; nothing was applied (--force applies them "
                         "anyway)\n");
    EXPECT_EQ(readFile(home_ + "/config/ux.settings"), settings);
  }
}

TEST_F(ToolTest, ToolRefusalsAreFailuresWithTheToolsReason) {
  std::string settings = readFile(home_ + "/config/ux.settings");
  Result r = run({"basic", "set", "ux", "--option", "bogus", "HOSTNAME=h"});
  EXPECT_EQ(r.status, 1);
  // The tool's refusal has no library line; its status and standard error are the reason.
  EXPECT_THAT(r.err, testing::MatchesRegex(
                         "zavagt: basic set: the configuration tool did not apply the settings of "
                         "ux \\(.*/bin/MorvexConfig -A  -t bogus -p [^ ]+ ux exited with status 2: "
                         "MorvexConfig: -t takes merge or replace, not: bogus / usage: .*\\)\n"));
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"), settings);

  // A configuration tool that fails leaves the library with no output to read; what the tool
  // wrote on its standard error says why, cut to ten lines of bounded length.
  writeFile(home_ + "/bin/MorvexConfig", "#!/bin/sh\necho broken >&2\nexit 3\n", 0755);
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string failed =
      " (" + home_ + "/bin/MorvexConfig -A -g ux exited with status 3: broken)\n";
  EXPECT_EQ(r.err,
            "zavagt: basic get: the configuration tool gave no basic settings for ux" + failed);
  r = run({"basic", "set", "ux", "HOSTNAME=h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, testing::MatchesRegex(
                         "zavagt: basic set: the configuration tool did not apply the settings of "
                         "ux \\(.*/bin/MorvexConfig -A -g ux exited with status 3: broken\\)\n"));
  r = run({"zel", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error getting ZEL settings from agent: ux\n"
            "zavagt: zel: could not read the management-server connection settings of ux" +
                failed);

  // A tool that writes much on its standard error: the line that quotes it stays bounded.
  writeFile(home_ + "/bin/MorvexConfig",
            "#!/bin/sh\ni=0\nwhile [ $i -lt 50 ]; do printf 'line %d %0500d\\n' $i 0 >&2; "
            "i=$((i+1)); done\nexit 4\n",
            0755);
  for (const char* command : {"get", "set"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"basic", command, "ux"};
    if (std::string(command) == "set") args.push_back("HOSTNAME=h");
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.err.size(), 1200u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("exited with status 4: line 0 000"), std::string::npos) << r.err;
  }
}

TEST_F(ToolTest, BasicSetRunsNoToolWhenNothingWouldChange) {
  // The configuration tool, wrapped so that each run leaves its arguments in a log.
  std::string bin = home_ + "/bin/", log = tmp_.file("calls.log");
  fs::rename(bin + "MorvexConfig", bin + "MorvexConfig.real");
  writeFile(bin + "MorvexConfig",
            "#!/bin/sh\necho \"$*\" >>'" + log +
                "'\nexec \"$(dirname \"$0\")/MorvexConfig.real\" \"$@\"\n",
            0755);
  struct Case {
    const char* fault;  // what the row catches
    std::vector<std::string> args;
    bool applies;        // whether the tool is run to apply settings
    const char* report;  // the line that says whether anything changed
  } cases[] = {
      {"a value the tool already prints applied again",
       {"basic", "set", "ux", "HOSTNAME=zhost.example.com"},
       false,
       "unchanged"},
      {"a merge of values already held taken for a change",
       {"basic", "set", "ux", "-t", "merge", "PORTNUMBER=1918", "NETWORKPROTOCOL=tcp"},
       false,
       "unchanged"},
      {"a new value not applied", {"basic", "set", "ux", "PORTNUMBER=1919"}, true, "changed"},
      {"a dry run that runs the tool's apply command",
       {"basic", "set", "ux", "PORTNUMBER=1920", "--dry-run"},
       false,
       "changed (dry run, nothing written)"},
      {"a replace that restates every setting taken for a change",
       {"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=zhost.example.com",
        "NETWORKPROTOCOL=tcp", "PORTNUMBER=1919"},
       false,
       "unchanged"},
      // Dropping a required property takes --force.
      {"a replace that drops a setting taken for no change",
       {"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=zhost.example.com",
        "PORTNUMBER=1919", "--force"},
       true,
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + ": " + joined(c.args));
    writeFile(log, "");
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string calls = readFile(log);
    EXPECT_EQ(calls.find(" -p ") != std::string::npos, c.applies) << calls;
    EXPECT_EQ(r.out, std::string("basic settings of ux: ") + c.report + "\n");
  }
}

// Whether pid no longer runs (gone, or a zombie nobody reaped); a killed process may take a
// moment, so this waits for a few seconds at most.
bool processEnded(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return true;
    if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') return true;
    usleep(10000);
  }
  return false;
}

// The pids written into path, one a line (a tool may run more than once in one command).
std::vector<pid_t> pidsFrom(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
  return pids;
}

TEST_F(ToolTest, ToolsThatNeverFinishAreKilledWithWhatTheyStarted) {
  const std::string tmpDir = tmp_.file("tmp");
  testutil::makeDirs(tmpDir);
  const std::string pidFile = tmp_.file("background.pid");
  const std::string hang = "#!/bin/sh\nsleep 1000 & echo $! >> '" + pidFile + "'\nsleep 1000\n";
  const std::string toolKilled =
      "killed with its process group after the time limit of 0.3 seconds, set by "
      "ZAVAGT_TOOL_TIMEOUT)\n";
  const std::string noTool = "Unable to execute command to get config data\n";
  struct Case {
    const char* what;
    const char* tool;  // the one that hangs
    std::vector<std::string> args;
    std::string variable;
    std::string err;
  };
  const Case cases[] = {
      // basic set reads the settings first, to tell whether anything changes.
      {"basic set",
       "MorvexConfig",
       {"basic", "set", "ux", "HOSTNAME=h"},
       "ZAVAGT_TOOL_TIMEOUT=0.3",
       // The tool's line is shown once, however often it was written.
       noTool + "zavagt: basic set: the configuration tool did not apply the settings of ux (" +
           toolKilled},
      {"basic get",
       "MorvexConfig",
       {"basic", "get", "ux"},
       "ZAVAGT_TOOL_TIMEOUT=0.3",
       noTool + "zavagt: basic get: the configuration tool gave no basic settings for ux (" +
           toolKilled},
      {"dirs",
       "prodq",
       {"dirs", "ux"},
       "ZAVAGT_QUERY_TIMEOUT=0.3",
       "Unable to determine agent binary dir, with command [prodq -p ux]\n"
       "Unable to determine agent framework dir, with command [prodq -p ux]\n"
       "zavagt: dirs: could not find the agent directory, framework directory, bin directory and "
       "executables of ux (the search was killed with its process group after the time limit of "
       "0.3 seconds, set by ZAVAGT_QUERY_TIMEOUT)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tool = home_ + "/bin/" + c.tool;
    const std::string saved = readFile(tool);
    writeFile(tool, hang, 0755);
    std::remove(pidFile.c_str());
    Result r = run(c.args, true, {c.variable, "TMPDIR=" + tmpDir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The settings file is gone, and so is what each run of the tool started.
    EXPECT_TRUE(fs::is_empty(tmpDir));
    std::vector<pid_t> background = pidsFrom(pidFile);
    EXPECT_FALSE(background.empty());
    for (pid_t pid : background) EXPECT_TRUE(processEnded(pid)) << pid;
    writeFile(tool, saved, 0755);
  }
}

TEST_F(ToolTest, ToolLeavingABackgroundProcessOnItsOutputStillReturns) {
  // The tool applies the settings and exits, but a process it left behind keeps its output open.
  const std::string tool = home_ + "/bin/MorvexConfig";
  const std::string pidFile = tmp_.file("background.pid");
  std::string script = readFile(tool);
  const std::string at = "\nLC_ALL=C\n";
  ASSERT_NE(script.find(at), std::string::npos);
  script.insert(script.find(at) + 1, "sleep 1000 & echo $! >> '" + pidFile + "'\n");
  writeFile(tool, script, 0755);
  const std::string tmpDir = tmp_.file("tmp");
  testutil::makeDirs(tmpDir);

  Result r = run({"basic", "set", "ux", "HOSTNAME=zhost"}, true, {"TMPDIR=" + tmpDir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(readFile(home_ + "/config/ux.settings").find("HOSTNAME=zhost\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmpDir));
  // What the tool left behind is not killed: it may be the agent the tool restarted.
  std::vector<pid_t> background = pidsFrom(pidFile);
  EXPECT_FALSE(background.empty());
  for (pid_t pid : background) {
    EXPECT_EQ(0, kill(pid, 0)) << pid;
    kill(pid, SIGKILL);
  }
}

// The settings file is read line by line: whatever would end a setting's line or control the
// reader is refused before the tool runs, --force or not, and the settings stay as they were.
TEST_F(ToolTest, BasicSetRefusesLineBreaksAndControlCharactersBeforeTheToolRuns) {
  const std::string settings = readFile(home_ + "/config/ux.settings");
  struct Case {
    std::string operand;
    std::string reason;
  } cases[] = {
      // Without the check the tool would read a second setting, one the metadata refuses.
      {"HOSTNAME=zhost\rNETWORKPROTOCOL=bogus",
       "the value of HOSTNAME holds U+000D, a line break or control character, at character 6"},
      {"HOSTNAME=a\vb",
       "the value of HOSTNAME holds U+000B, a line break or control character, at character 2"},
      {"HOSTNAME=a\fb",
       "the value of HOSTNAME holds U+000C, a line break or control character, at character 2"},
      {"HOSTNAME=\x1b[2Jz",
       "the value of HOSTNAME holds U+001B, a line break or control character, at character 1"},
      {"HOSTNAME=z\x7f",
       "the value of HOSTNAME holds U+007F, a line break or control character, at character 2"},
      {"HOSTNAME=a\xC2\x85z",
       "the value of HOSTNAME holds U+0085, a line break or control character, at character 2"},
      {"HOSTNAME=a\xE2\x80\xA8z",
       "the value of HOSTNAME holds U+2028, a line break or control character, at character 2"},
      {"HOST\x1bNAME=z",
       "the key HOST\\x1bNAME holds U+001B, a line break or control character, at character 5"},
  };
  for (const Case& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(c.reason + (force ? " --force" : ""));
      std::vector<std::string> args = {"basic", "set", "ux", "PORTNUMBER=1919", c.operand};
      if (force) args.push_back("--force");
      Result r = run(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zavagt: basic set: " + c.reason + "\nTry 'zavagt basic set --help'.\n");
      EXPECT_EQ(readFile(home_ + "/config/ux.settings"), settings);
    }
  }
  // A tab is no line break: it reaches the tool and comes back.
  Result r = run({"basic", "set", "ux", "HOSTNAME=a\tb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(run({"basic", "get", "ux"}).out.find("\nHOSTNAME=a\tb\n"), std::string::npos);
}

}  // namespace
