// The zavagt tool, run as a program against a fresh copy of examples/home for every test: its
// standard output against the expected files of tests/data/tool/ (with @HOME@ standing for the
// copy's path and @HOST@ for this host's name), its exit status and its standard error.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "zav.h"

#ifndef ZAVAGT_TOOL
#error "ZAVAGT_TOOL must name the built zavagt program"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string sourceDir() {
  const char* dir = std::getenv("ZAVAGT_TEST_SOURCE");
  return dir ? dir : ".";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string hostName() {
  ZAV::CharStar name = ZAV::Util::getHostName().c_str();
  return name.get();
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    fs::copy(sourceDir() + "/../examples/home", home_, fs::copy_options::recursive);
  }

  // Runs the tool with args, MORVEXHOME naming the copy (unless withHome is false) and no trace
  // settings from the environment; standard input is empty. Standard output goes to stdoutPath
  // when one is given (Result::out is then empty).
  Result run(const std::vector<std::string>& args, bool withHome = true,
             const std::string& stdoutPath = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string entry = *e;
      if (entry.rfind("MORVEXHOME=", 0) == 0 || entry.rfind("VTB_TRACE", 0) == 0) continue;
      env.push_back(entry);
    }
    if (withHome) env.push_back("MORVEXHOME=" + home_);
    std::vector<std::string> argv = {ZAVAGT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    std::string outPath = tmp_.file("stdout"), errPath = tmp_.file("stderr");
    pid_t pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = stdoutPath.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                   : open(stdoutPath.c_str(), O_WRONLY);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = stdoutPath.empty() ? readFile(outPath) : "";
    r.err = readFile(errPath);
    return r;
  }

  // An expected output file with its placeholders filled in.
  std::string expected(const std::string& name) {
    std::string text = readFile(sourceDir() + "/data/tool/" + name);
    EXPECT_FALSE(text.empty()) << "missing expected file " << name;
    return replaceAll(replaceAll(text, "@HOME@", home_), "@HOST@", hostName());
  }

  std::string configFile(const std::string& suffix = "") {
    return home_ + "/config/" + hostName() + "_ux" + (suffix.empty() ? "" : "_" + suffix) + ".cfg";
  }

  testutil::TempDir tmp_;
  std::string home_;
};

// Every command that only reads, on the home as shipped.
TEST_F(ToolTest, ReadingCommandsPrintTheExpectedResults) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"meta", "ux"}, "meta.txt"},
      {{"meta", "ux", "--json"}, "meta.json"},
      {{"basic", "get", "ux"}, "basic_get.txt"},
      {{"basic", "get", "--json", "ux"}, "basic_get.json"},
      {{"zel", "ux"}, "zel.txt"},
      {{"zel", "ux", "--json"}, "zel.json"},
      {{"dirs", "ux"}, "dirs.txt"},
      {{"dirs", "ux", "--json"}, "dirs.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected(c.expected));
  }
}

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
}

TEST_F(ToolTest, ConfigSetWritesTheFileThatConfigShowReads) {
  const std::vector<std::vector<std::string>> sets = {
      {"config", "set", "ux", "basic", "HOSTNAME=zhost", "PORTNUMBER=1918"},
      {"config", "set", "ux", "logfile:syslog", "LOGNAME=syslog", "PATH=/var/log/syslog"},
      // Values keep '=', blanks and the stream's delimiters; the key ends at the first '='.
      {"config", "set", "ux", "logfile:app", "PATH=/var/log/app one.log",
       "FILTER=level=error [a] {b} \\c"},
      {"config", "set", "ux", "-i", "inst2", "_UNIX_STARTUP_", "UX_START_OPTS=-m64 -Dx=1"},
      // A second set merges into the section: one value replaced, one key added.
      {"config", "set", "ux", "basic", "HOSTNAME=zhost2", "MIRROR=zbackup"},
  };
  for (const auto& args : sets) {
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(readFile(configFile()), expected("config_show.txt"));

  Result r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected("config_show.txt"));
  r = run({"config", "show", "ux", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected("config_show.json"));
}

TEST_F(ToolTest, SuffixNamesASeparateConfigurationFile) {
  ASSERT_EQ(run({"config", "set", "ux", "-s", "db1", "basic", "HOSTNAME=z1"}).status, 0);
  EXPECT_TRUE(testutil::exists(configFile("db1")));
  EXPECT_FALSE(testutil::exists(configFile()));
  Result r = run({"config", "show", "ux", "--suffix", "db1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z1 }  ]\n]\n");
}

// A file that holds the special sections, several instances and repeated sections.
const char kExistingConfig[] =
    "INSTANCE= [\n"
    "\tSECTION=basic [ { HOSTNAME=zhost }  ]\n"
    "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=unlimited }  ]\n"
    "\tSECTION=_WIN32_STARTUP_ [ { PRIORITY=normal }  ]\n"
    "\tSECTION=logfile:a [ { PATH=/a }  ]\n"
    "\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=10 }  ]\n"
    "]\n"
    "INSTANCE=east [\n"
    "\tSECTION=basic [ { HOSTNAME=zeast }  ]\n"
    "]\n";

TEST_F(ToolTest, SetAndDeleteKeepEveryOtherSection) {
  writeFile(configFile(), kExistingConfig);

  Result r = run({"config", "set", "ux", "logfile:b", "INTERVAL=30", "FORMAT=syslog"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "delete", "ux", "logfile:a"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "set", "ux", "--instance", "east", "_UNIX_STARTUP_", "ULIMIT=1024"});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n"
            "\tSECTION=basic [ { HOSTNAME=zhost }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=unlimited }  ]\n"
            "\tSECTION=_WIN32_STARTUP_ [ { PRIORITY=normal }  ]\n"
            "\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=30 }  { FORMAT=syslog }  ]\n"
            "]\n"
            "INSTANCE=east [\n"
            "\tSECTION=basic [ { HOSTNAME=zeast }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=1024 }  ]\n"
            "]\n");
}

TEST_F(ToolTest, FailedChangesLeaveTheFileAlone) {
  writeFile(configFile(), kExistingConfig);
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"config", "delete", "ux", "logfile:c"},
       "zavagt: config delete: the default instance of ux has no section logfile:c\n"},
      {{"config", "delete", "ux", "-i", "west", "basic"},
       "zavagt: config delete: instance \"west\" of ux has no section basic\n"},
      {{"config", "delete", "ux", "logfile"},
       "zavagt: config delete: the default instance of ux has no section logfile\n"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(readFile(configFile()), kExistingConfig);

  // A file the parser rejects is not overwritten by a set.
  const std::string broken = "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  { =v }  ]\n]\n";
  writeFile(configFile(), broken);
  Result r = run({"config", "set", "ux", "basic", "MIRROR=m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "key was blank for:  { HOSTNAME=z }  { =v }  ]\n"
            "zavagt: config set: could not read the configuration of ux; nothing was changed\n");
  EXPECT_EQ(readFile(configFile()), broken);
}

TEST_F(ToolTest, ConfigShowWithoutAFileFails) {
  Result r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "could not find config file: " + configFile() +
                       "\nzavagt: config show: could not read the configuration of ux\n");
}

TEST_F(ToolTest, ConfigCheckReportsValidityWithTheParsersLines) {
  std::string good = tmp_.file("good.cfg"), bad = tmp_.file("bad.cfg");
  writeFile(good, kExistingConfig);
  writeFile(bad, "INSTANCE=a [\n\tSECTION=s [ { k=v }  { k2 v2 }  ]\n]\n");

  Result r = run({"config", "check", good}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, good + ": valid config data stream: 2 instances, 6 sections\n");

  r = run({"config", "check", bad}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "key/value string malformed:  { k=v }  { k2 v2 }  ]\nzavagt: config check: " +
                       bad + " is not a valid config data stream\n");

  r = run({"config", "check", tmp_.file("missing.cfg")}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavagt: config check: cannot read " + tmp_.file("missing.cfg") +
                       ": No such file or directory\n");
}

TEST_F(ToolTest, BasicSetAppliesThroughTheToolAndReadsBack) {
  Result r =
      run({"basic", "set", "ux", "HOSTNAME=zhost two=2", "MIRROR=zbackup", "UX_LOG_LEVEL=ALL"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 0);
  // UX_LOG_LEVEL is a setting of the tool that the metadata's basic section does not name.
  EXPECT_EQ(r.out,
            "ZELCONNECT=YES\nHOSTNAME=zhost two=2\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
            "MIRROR=zbackup\n");
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"),
            "ZELCONNECT=YES\nHOSTNAME=zhost two=2\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
            "UX_LOG_LEVEL=ALL\nMIRROR=zbackup\n");

  // -t reaches the tool: "replace" drops every setting not given.
  r = run({"basic", "set", "ux", "-t", "replace", "HOSTNAME=h", "PORTNUMBER=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"), "HOSTNAME=h\nPORTNUMBER=1\n");
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Missing config constant property: ZELCONNECT\n"
            "Missing config required property: NETWORKPROTOCOL\n"
            "Error merging key-values with data model.\n"
            "zavagt: basic get: could not read the basic settings of ux\n");
}

TEST_F(ToolTest, ToolRefusalsAreFailures) {
  std::string settings = readFile(home_ + "/config/ux.settings");
  Result r = run({"basic", "set", "ux", "--option", "bogus", "HOSTNAME=h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavagt: basic set: the configuration tool did not apply the settings of ux\n");
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"), settings);

  // A configuration tool that fails leaves the library with no output to read.
  writeFile(home_ + "/bin/MorvexConfig", "#!/bin/sh\necho broken >&2\nexit 3\n", 0755);
  r = run({"basic", "get", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zavagt: basic get: the configuration tool gave no basic settings for ux (it failed "
            "or is missing)\n");
  r = run({"zel", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error getting ZEL settings from agent: ux\n"
            "zavagt: zel: could not read the management-server connection settings of ux\n");
}

TEST_F(ToolTest, MissingAgentIsReportedByEveryCommand) {
  const std::string noDescriptor =
      "Could not find a deployment descriptor in: " + home_ + "/config/\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"meta", "zz"}, noDescriptor + "zavagt: meta: could not load the metadata of zz\n"},
      {{"config", "show", "zz"},
       noDescriptor + "zavagt: config show: could not read the configuration of zz\n"},
      {{"config", "set", "zz", "basic", "A=1"},
       noDescriptor + "zavagt: config set: could not load the metadata of zz; nothing was "
                      "changed\n"},
      {{"basic", "get", "zz"},
       noDescriptor + "Error getting basic config data\n"
                      "zavagt: basic get: could not read the basic settings of zz\n"},
      {{"basic", "set", "zz", "A=1"},
       "zavagt: basic set: the configuration tool did not apply the settings of zz\n"},
      {{"zel", "zz"},
       "Error getting ZEL settings from agent: zz\n"
       "zavagt: zel: could not read the management-server connection settings of zz\n"},
      {{"dirs", "zz"},
       "Unable to determine agent binary dir, with command [prodq -p zz]\n"
       "Unable to determine agent framework dir, with command [prodq -p zz]\n"
       "Unable to determine agent binary dir, with command [prodq -p zz]\n"
       "zavagt: dirs: could not find the agent directory, framework directory, bin directory "
       "and executables of zz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // What could be found is still printed.
  EXPECT_EQ(run({"dirs", "zz"}).out, "oktrte      /opt/oktrte\n");
  EXPECT_FALSE(testutil::exists(home_ + "/config/" + hostName() + "_zz.cfg"));
}

TEST_F(ToolTest, BadDescriptorIsReported) {
  std::string latest = home_ + "/config/ux_dd_062400.xml";
  struct Case {
    const char* content;
    std::string libraryLines;  // after the parser's own line, for a text that is not XML
  } cases[] = {
      {"<agent><id>ux</id><section name=\"basic\">",
       "Error getting agent deployment meta-data: -1\n"},
      {"<agent><section name=\"basic\"/></agent>",
       "XML does not conform to AgentConfig.xsd schema: Document root requires exactly one "
       "element <id>\nError getting agent deployment meta-data: -3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(latest, c.content);
    Result r = run({"meta", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string tail =
        c.libraryLines + "zavagt: meta: could not load the metadata of ux from " + latest + "\n";
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    if (c.libraryLines.find("-1") != std::string::npos)
      EXPECT_EQ(r.err.rfind("Error parsing xml: ", 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, tail);

    r = run({"basic", "get", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error getting basic config data\n"), std::string::npos) << r.err;
  }
}

TEST_F(ToolTest, RunAsSetsAndReadsTheOwnerAndTheSetIdBits) {
  std::string file = home_ + "/abc123/ux/bin/ux-agent";
  Result r = run({"runas", "get", file}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "user=\ngroup=\n");

  // The caller's own user and group: changing to them needs no privilege.
  std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  r = run({"runas", "set", file, "-u", user, "-g", group}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=" + user + "\ngroup=" + group + "\n");

  r = run({"runas", "set", file}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=\ngroup=\n");

  r = run({"runas", "set", file, "--user", "zavagt-no-such-user"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "User name not found: zavagt-no-such-user\n"
            "zavagt: runas set: could not set the run-as user and group of " +
                file + "\n");

  r = run({"runas", "get", home_ + "/missing"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to access file permissions for: " + home_ +
                       "/missing. No such file or directory\n"
                       "zavagt: runas get: could not read the run-as setting of " +
                       home_ + "/missing\n");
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
      {{"runas", "get", "f", "--json"},
       true,
       "zavagt: runas get: unknown option --json\nTry 'zavagt runas get --help'.\n"},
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
       "zavagt: config set: missing operand: expected PC SECTION[:ID] KEY=VALUE...\n"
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
      {{"basic", "set", "ux", "K=a\nb"},
       true,
       "zavagt: basic set: a setting cannot hold a line end: K\n"
       "Try 'zavagt basic set --help'.\n"},
      {{"basic", "set", "ux", "-t", "a;b", "K=v"},
       true,
       "zavagt: basic set: not a configuration tool option: a;b\n"
       "Try 'zavagt basic set --help'.\n"},
      {{"--trace", "loud", "meta", "ux"},
       true,
       "zavagt: meta: --trace loud: not a list of trace flag words\nTry 'zavagt meta --help'.\n"},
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
      "zavagt config show PC [-s SUFFIX] [--json]\n",
      "zavagt config set PC [-s SUFFIX] [-i INSTANCE] SECTION[:ID] KEY=VALUE...\n",
      "zavagt config delete PC [-s SUFFIX] [-i INSTANCE] SECTION[:ID]\n",
      "zavagt config check FILE\n",
      "zavagt meta PC [--json]\n",
      "zavagt basic get PC [--json]\n",
      "zavagt basic set PC [-t OPTION] KEY=VALUE...\n",
      "zavagt zel PC [--json]\n",
      "zavagt dirs PC [--json]\n",
      "zavagt runas get FILE\n",
      "zavagt runas set FILE [-u USER] [-g GROUP]\n",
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
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("zavagt ", 0), 0u);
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

  // none silences the library; the tool's own line stays.
  r = run({"--trace", "none", "config", "show", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavagt: config show: could not read the configuration of ux\n");
}

// Bytes that are not UTF-8, in the file, in a value and in the install home's path, come back
// byte for byte; no sibling whose name differs only in those bytes is touched.
TEST_F(ToolTest, BytesThatAreNotUtf8SurviveEveryStep) {
  const std::string latin = "home\xE9";
  const std::string sibling = "home\xEF\xBF\xBD";  // what a lossy decoding would name
  fs::rename(home_, tmp_.file(latin));
  home_ = tmp_.file(latin);
  fs::copy(home_, tmp_.file(sibling), fs::copy_options::recursive);

  const std::string untouched =
      "INSTANCE= [\n"
      "\tSECTION=basic [ { HOSTNAME=caf\xE9 }  { RAW=\xFF\xFE\xC3 }  ]\n"
      "\tSECTION=logfile:\xE9t\xE9 [ { PATH=/var/\xE9 }  ]\n"
      "]\n";
  writeFile(configFile(), untouched);
  Result r = run({"config", "set", "ux", "other", "K=v\xE9\x80"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), untouched.substr(0, untouched.size() - 2) +
                                        "\tSECTION=other [ { K=v\xE9\x80 }  ]\n]\n");
  r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, readFile(configFile()));
  EXPECT_FALSE(testutil::exists(tmp_.file(sibling) + "/config/" + hostName() + "_ux.cfg"));

  // A file whose name is not UTF-8 is the one changed, not its look-alike.
  const std::string file = home_ + "/abc123/ux/bin/agent\xFF";
  const std::string lookAlike = home_ + "/abc123/ux/bin/agent\xEF\xBF\xBD";
  writeFile(file, "#!/bin/sh\n", 0755);
  writeFile(lookAlike, "#!/bin/sh\n", 0755);
  std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  r = run({"runas", "set", file, "-u", user, "-g", group}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  ASSERT_EQ(stat(lookAlike.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=" + user + "\ngroup=" + group + "\n");
}

// A NUL byte would cut the text short and a save would drop what follows it: the file is
// refused, with the byte's offset, and left as it was.
TEST_F(ToolTest, AFileHoldingANulByteIsRefusedAndNotWritten) {
  const std::string text = std::string("INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n]\n") +
                           '\0' + "INSTANCE=east [\n\tSECTION=basic [ { HOSTNAME=e }  ]\n]\n";
  writeFile(configFile(), text);
  const std::string line = "Error reading file: " + configFile() + " holds a NUL byte at offset " +
                           std::to_string(text.find('\0')) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "set", "ux", "basic", "MIRROR=m"},
       line + "zavagt: config set: could not read the configuration of ux; nothing was changed\n"},
      {{"config", "delete", "ux", "basic"},
       line +
           "zavagt: config delete: could not read the configuration of ux; nothing was changed\n"},
      {{"config", "show", "ux"},
       line + "zavagt: config show: could not read the configuration of ux\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(configFile()), text);
  }
}

// Two sets at once, each of its own keys, many times over: every update is kept, because each
// holds the file's lock from its read to its save.
TEST_F(ToolTest, ConcurrentSetsLoseNoUpdate) {
  const int kSets = 100;
  const std::string script =
      "set -e; run() { i=1; while [ $i -le " + std::to_string(kSets) +
      " ]; do \"$0\" config set ux logfile:$1 $1$i=$i >/dev/null; i=$((i+1)); done; }; "
      "run a & a=$!; run b & b=$!; wait $a; wait $b";
  const std::string command = "MORVEXHOME='" + home_ + "' /bin/sh -c '" + script + "' " ZAVAGT_TOOL;
  ASSERT_EQ(0, std::system(command.c_str())) << command;
  const std::string text = readFile(configFile());
  for (const char* id : {"a", "b"})
    for (int i = 1; i <= kSets; i++) {
      const std::string entry =
          std::string("{ ") + id + std::to_string(i) + "=" + std::to_string(i) + " }";
      EXPECT_NE(text.find(entry), std::string::npos) << entry;
    }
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
    Result r = run(args, true, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("zavagt: cannot write to standard output", 0), 0u) << r.err;
  }
  // A command that failed already keeps its status and its own message.
  Result r = run({"meta", "zz"}, true, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zavagt: meta: could not load the metadata of zz\n"), std::string::npos);
  EXPECT_EQ(run({"meta"}, true, "/dev/full").status, 2);
}

}  // namespace
