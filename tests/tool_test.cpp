// The zavagt tool, run as a program against a fresh copy of examples/home for every test: its
// standard output against the expected files of tests/data/tool/ (with @HOME@ standing for the
// copy's path and @HOST@ for this host's name), its exit status and its standard error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// The names in a directory, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    fs::copy(sourceDir() + "/../examples/home", home_, fs::copy_options::recursive);
  }

  // Runs the tool with args, MORVEXHOME naming the copy (unless withHome is false) and no trace
  // settings from the environment but the NAME=VALUE entries of extraEnv; standard input holds
  // input. Standard output goes to stdoutPath when one is given (Result::out is then empty).
  Result run(const std::vector<std::string>& args, bool withHome = true,
             const std::vector<std::string>& extraEnv = {}, const std::string& input = "",
             const std::string& stdoutPath = "") {
    std::string outPath = tmp_.file("stdout"), errPath = tmp_.file("stderr");
    std::string inPath = tmp_.file("stdin");
    writeFile(inPath, input);
    int status = spawn(toolArgv(args), environment(withHome, extraEnv), [&] {
      int in = open(inPath.c_str(), O_RDONLY);
      int out = stdoutPath.empty() ? open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                   : open(stdoutPath.c_str(), O_WRONLY);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return in >= 0 && out >= 0 && err >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 &&
             dup2(err, 2) == 2;
    });
    Result r;
    r.status = status;
    r.out = stdoutPath.empty() ? readFile(outPath) : "";
    r.err = readFile(errPath);
    return r;
  }

  // Runs the tool as run does, within an address space of at most limitKiB (set by the shell,
  // as `ulimit -v` does, so that no tracer of this process interferes), standard input read
  // from inputPath.
  Result runWithinMemory(const std::vector<std::string>& args, unsigned long limitKiB,
                         const std::string& inputPath = "/dev/null") {
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "ulimit -v " + std::to_string(limitKiB) + " && exec \"$0\" \"$@\" <\"$ZAVT_INPUT\""};
    std::vector<std::string> tool = toolArgv(args);
    argv.insert(argv.end(), tool.begin(), tool.end());
    std::string outPath = tmp_.file("stdout"), errPath = tmp_.file("stderr");
    int status = spawn(argv, environment(true, {"ZAVT_INPUT=" + inputPath}), [&] {
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return out >= 0 && err >= 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2;
    });
    return Result{status, readFile(outPath), readFile(errPath)};
  }

  // Runs the tool as run does, with standard output and standard error each on a terminal of
  // its own: a pseudo-terminal in raw mode, so that the bytes written arrive unchanged.
  Result runOnTerminal(const std::vector<std::string>& args) {
    Terminal out, err;
    Result r;
    // Read as it comes: a terminal holds only a few kilobytes before its writer must wait.
    r.status = spawn(
        toolArgv(args), environment(true, {}),
        [&] { return dup2(out.slave, 1) == 1 && dup2(err.slave, 2) == 2; },
        [&] {
          pollfd p[2] = {{out.master, POLLIN, 0}, {err.master, POLLIN, 0}};
          poll(p, 2, 20);
          r.out += out.drain();
          r.err += err.drain();
        });
    r.out += out.drain();
    r.err += err.drain();
    return r;
  }

  // A pseudo-terminal in raw mode; what the program on its slave side writes is read from the
  // master.
  struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
      master = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      EXPECT_EQ(0, grantpt(master));
      EXPECT_EQ(0, unlockpt(master));
      slave = open(ptsname(master), O_RDWR | O_NOCTTY);
      EXPECT_GE(slave, 0);
      termios mode;
      EXPECT_EQ(0, tcgetattr(slave, &mode));
      cfmakeraw(&mode);
      EXPECT_EQ(0, tcsetattr(slave, TCSANOW, &mode));
    }
    ~Terminal() {
      close(slave);
      close(master);
    }
    // What has been written so far, read without waiting.
    std::string drain() {
      std::string text;
      char buffer[4096];
      pollfd p = {master, POLLIN, 0};
      while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
      return text;
    }
  };

  std::vector<std::string> toolArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZAVAGT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // This process's environment without MORVEXHOME and the trace settings, then MORVEXHOME naming
  // the copy (when withHome) and extraEnv.
  std::vector<std::string> environment(bool withHome, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string entry = *e;
      if (entry.rfind("MORVEXHOME=", 0) == 0 || entry.rfind("VTB_TRACE", 0) == 0) continue;
      env.push_back(entry);
    }
    if (withHome) env.push_back("MORVEXHOME=" + home_);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }

  // Runs argv with env, once setUp has put the child's descriptors in place (126 when it
  // cannot); the exit status, or 128 and the signal. While it runs, meanwhile (when given) is
  // called again and again.
  static int spawn(std::vector<std::string> argv, std::vector<std::string> env,
                   const std::function<bool()>& setUp,
                   const std::function<void()>& meanwhile = nullptr) {
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (!setUp()) _exit(126);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    int status = -1;
    if (meanwhile)
      while (waitpid(pid, &status, WNOHANG) == 0) meanwhile();
    else
      waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

TEST_F(ToolTest, ConfigSetWritesTheFileThatConfigShowReads) {
  const std::vector<std::vector<std::string>> sets = {
      {"config", "set", "ux", "basic", "HOSTNAME=zhost", "PORTNUMBER=1918"},
      // The descriptor lets log files stand only in named instances.
      {"config", "set", "ux", "-i", "web", "logfile:syslog", "LOGNAME=syslog",
       "PATH=/var/log/syslog"},
      // Values keep '=', blanks and the stream's delimiters; the key ends at the first '='.
      {"config", "set", "ux", "-i", "web", "logfile:app", "LOGNAME=app",
       "PATH=/var/log/app one.log level=error [a] {b} \\c"},
      {"config", "set", "ux", "-i", "inst2", "_UNIX_STARTUP_", "UX_START_OPTS=-m64 -Dx=1"},
      // A second set merges into the section: one value replaced, one key added.
      {"config", "set", "ux", "basic", "HOSTNAME=zhost2", "MIRROR=zbackup"},
  };
  for (const auto& args : sets) {
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, configFile() + ": changed\n");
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

  // The file's own errors (log files in the default instance, without LOGNAME) do not stop a
  // change that adds none.
  Result r = run({"config", "set", "ux", "logfile:b", "INTERVAL=30", "CODEPAGE=latin1"});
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
            "\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=30 }  { CODEPAGE=latin1 }  ]\n"
            "]\n"
            "INSTANCE=east [\n"
            "\tSECTION=basic [ { HOSTNAME=zeast }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=1024 }  ]\n"
            "]\n");
}

// A change is checked against the agent's metadata before it is saved: one that adds an error is
// refused with the findings it adds shown, and nothing is written.
TEST_F(ToolTest, ConfigChangeThatAddsAnErrorIsRefused) {
  const std::string refused = "; nothing was written (--force saves it anyway)\n";
  struct Case {
    std::vector<std::string> args;
    unsigned errors;
    std::string err;
  } cases[] = {
      {{"config", "set", "ux", "logfile", "NOLOGNAME=1"},
       5,
       "error missing-id: default instance, section logfile: section logfile is repeatable: give "
       "each one an ID (logfile:ID)\n"
       "error default-instance-not-allowed: default instance, section logfile: section logfile "
       "cannot stand in the default instance (its key property LOGNAME allows none): give it an "
       "instance\n"
       "error unknown-key: default instance, section logfile: section logfile has no key "
       "NOLOGNAME\n"
       "error missing-required: default instance, section logfile: section logfile lacks the "
       "required key LOGNAME\n"
       "error missing-required: default instance, section logfile: section logfile lacks the "
       "required key PATH\n"
       "zavagt: config set: refused: the change adds 5 errors to the configuration of ux" +
           refused},
      {{"config", "set", "ux", "nosuchsection", "X=1"},
       1,
       "error unknown-section: default instance, section nosuchsection: the agent has no section "
       "nosuchsection\n"
       "zavagt: config set: refused: the change adds 1 error to the configuration of ux" +
           refused},
      {{"config", "set", "ux", "-s", "db1", "-i", "web", "logfile:a", "LOGNAME=a", "PATH=/a",
        "INTERVAL=19x"},
       1,
       "error not-numeric: instance \"web\", section logfile:a: INTERVAL must be a number, not "
       "\"19x\"\n"
       "zavagt: config set: refused: the change adds 1 error to the configuration of ux (suffix "
       "db1)" +
           refused},
      {{"config", "set", "ux", "basic:x", "NETWORKPROTOCOL=ftp"},
       2,
       "error unexpected-id: default instance, section basic:x: section basic is not repeatable "
       "and takes no ID, not \"x\"\n"
       "error not-allowed-value: default instance, section basic:x: NETWORKPROTOCOL must be one "
       "of tcp, tls, udp, not \"ftp\"\n"
       "zavagt: config set: refused: the change adds 2 errors to the configuration of ux" +
           refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const bool suffix = c.args[4] == "db1";
    EXPECT_EQ(r.err, "The change of " + configFile(suffix ? "db1" : "") + " is refused: it adds " +
                         std::to_string(c.errors) + " error finding(s); nothing was saved\n" +
                         c.err);
  }
  EXPECT_FALSE(testutil::exists(configFile()));
  EXPECT_FALSE(testutil::exists(configFile("db1")));

  // --force saves it all the same, with the same findings shown.
  Result r = run({"config", "set", "ux", "nosuchsection", "X=1", "--force"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "error unknown-section: default instance, section nosuchsection: the agent has no "
            "section nosuchsection\n");
  EXPECT_EQ(readFile(configFile()), "INSTANCE= [\n\tSECTION=nosuchsection [ { X=1 }  ]\n]\n");
}

// Findings that were in the file before do not stop a change that adds none; they are counted
// in one line, and --all-findings lists them. A change that adds an error is refused with only
// what it adds shown.
TEST_F(ToolTest, FindingsAlreadyInTheFileAreCounted) {
  const std::string file =
      "INSTANCE= [\n"
      "\tSECTION=basic [ { PORTNUMBER=19x }  ]\n"
      "\tSECTION=oldsection [ { A=1 }  ]\n"
      "]\n";
  writeFile(configFile(), file);
  const std::string old =
      "error not-numeric: default instance, section basic: PORTNUMBER must be a number, not "
      "\"19x\"\n"
      "error unknown-section: default instance, section oldsection: the agent has no section "
      "oldsection\n";
  const std::string counted = "2 findings were already in the file (--all-findings lists them)\n";

  Result r = run({"config", "set", "ux", "basic", "HOSTNAME=h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, counted);
  r = run({"config", "set", "ux", "basic", "HOSTNAME=h2", "--all-findings", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, old);
  // A finding of the same key and code is the one that was there, whatever its value now.
  r = run({"config", "set", "ux", "basic", "PORTNUMBER=20y", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, counted);
  // A new error is refused; only it is shown, beside the count of the others.
  for (bool all : {false, true}) {
    std::vector<std::string> args = {"config",  "set", "ux", "basic", "NETWORKPROTOCOL=ftp",
                                     "MIRROR=m"};
    if (all) args.push_back("--all-findings");
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "The change of " + configFile() +
                  " is refused: it adds 1 error finding(s); nothing was saved\n"
                  "error not-allowed-value: default instance, section basic: NETWORKPROTOCOL must "
                  "be one of tcp, tls, udp, not \"ftp\"\n" +
                  (all ? old : counted) +
                  "zavagt: config set: refused: the change adds 1 error to the configuration of "
                  "ux; nothing was written (--force saves it anyway)\n");
  }
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n"
            "\tSECTION=basic [ { PORTNUMBER=19x }  { HOSTNAME=h }  ]\n"
            "\tSECTION=oldsection [ { A=1 }  ]\n"
            "]\n");

  // Deleting a bad section takes its errors away; the rest are still counted.
  r = run({"config", "delete", "ux", "oldsection"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "1 finding was already in the file (--all-findings lists them)\n");
  r = run({"config", "set", "ux", "basic", "PORTNUMBER=1918"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, configFile() + ": changed\n");
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n\tSECTION=basic [ { PORTNUMBER=1918 }  { HOSTNAME=h }  ]\n]\n");

  // Warnings of the validator are shown and never stop a change.
  r = run({"config", "set", "ux", "-i", "east", "basic", "HOSTNAME=e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "warning basic-not-applied: instance \"east\", section basic: the basic section of "
            "instance \"east\" is never applied; only the default instance's is\n");
}

// Only a change that changes something is checked, a dry run included; the JSON report lists the
// findings.
TEST_F(ToolTest, ChecksRunForEveryChangeThatChangesSomething) {
  const std::string file = "INSTANCE= [\n\tSECTION=oldsection [ { A=1 }  ]\n]\n";
  writeFile(configFile(), file);
  Result r = run({"config", "set", "ux", "oldsection", "A=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, configFile() + ": unchanged\n");
  EXPECT_EQ(r.err, "");

  r = run({"config", "set", "ux", "basic", "PORTNUMBER=x", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error not-numeric: "), std::string::npos) << r.err;
  EXPECT_EQ(readFile(configFile()), file);
  r = run({"basic", "set", "ux", "PORTNUMBER=x", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error not-numeric: "), std::string::npos) << r.err;

  // The JSON names only what the change adds; the error that was there is counted on standard
  // error.
  r = run({"config", "set", "ux", "basic", "PORTNUMBER=7", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"findings\": []"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "1 finding was already in the file (--all-findings lists them)\n");
  r = run({"basic", "set", "ux", "UX_LOG_LEVEL=ALL", "--json", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"code\": \"unknown-key\""), std::string::npos) << r.out;
}

// An installed agent without a descriptor has nothing to check a change against: it is saved
// unchecked. A descriptor that cannot be loaded stops the change unless --force is given.
TEST_F(ToolTest, ChangeWithoutMetadata) {
  writeFile(configFile(), kExistingConfig);
  for (const char* descriptor : {"ux_dd_062100.xml", "ux_dd_062300.xml"})
    ASSERT_EQ(std::remove((home_ + "/config/" + descriptor).c_str()), 0);
  Result r = run({"config", "delete", "ux", "logfile:a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(configFile()).find("logfile:a"), std::string::npos);

  writeFile(home_ + "/config/ux_dd_062300.xml", "<agent>");
  const std::string before = readFile(configFile());
  r = run({"config", "delete", "ux", "logfile:b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error getting agent deployment meta-data: -1\n"
                       "zavagt: config delete: could not change the configuration of ux; nothing "
                       "was changed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(configFile()), before);
  r = run({"config", "delete", "ux", "logfile:b", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()).find("logfile:b"), std::string::npos);
}

TEST_F(ToolTest, ConfigValidatePrintsEveryFinding) {
  Result r = run({"config", "set", "ux", "-i", "web", "logfile:a", "LOGNAME=a", "PATH=/a"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "validate", "ux"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, configFile() + ": fits the metadata of ux: no warnings\n");
  r = run({"config", "validate", "ux", "-q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  r = run({"config", "validate", "ux", "--json", "--quiet"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"file\": \"" + configFile() + "\",\n  \"findings\": []\n}\n");

  // Warnings alone leave the exit status 0.
  writeFile(configFile(),
            "INSTANCE=east [ SECTION=basic [ { HOSTNAME=e } ] ]\n"
            "INSTANCE=web [ SECTION=_UNIX_STARTUP_ [ ] SECTION=_WIN32_STARTUP_ [ ] ]\n");
  r = run({"config", "validate", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "warning basic-not-applied: instance \"east\", section basic: the basic section of "
            "instance \"east\" is never applied; only the default instance's is\n"
            "warning startup-shadowed: instance \"web\", section _WIN32_STARTUP_: instance \"web\" "
            "holds both _UNIX_STARTUP_ and _WIN32_STARTUP_; only the later, _WIN32_STARTUP_, is "
            "its start-up section\n" +
                configFile() + ": fits the metadata of ux: 2 warnings\n");

  writeFile(configFile(),
            "INSTANCE=web [ SECTION=logfile:a [ { LOGNAME=a } { PATH=/a } { COLOR=red } ] ]\n");
  r = run({"config", "validate", "ux"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "error unknown-key: instance \"web\", section logfile:a: section logfile has no key "
            "COLOR\n");
  EXPECT_EQ(r.err, "zavagt: config validate: the configuration of ux has 1 error\n");
  r = run({"config", "validate", "ux", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\n  \"error\": {\n    \"code\": \"Invalid\",\n"
            "    \"message\": \"the configuration of ux has 1 error\",\n    \"path\": \"" +
                configFile() +
                "\",\n    \"line\": null,\n    \"column\": null\n  },\n  \"findings\": [\n"
                "    {\n      \"severity\": \"error\",\n      \"code\": \"unknown-key\",\n"
                "      \"instance\": \"web\",\n      \"section\": \"logfile\",\n"
                "      \"id\": \"a\",\n      \"key\": \"COLOR\",\n"
                "      \"message\": \"section logfile has no key COLOR\"\n    }\n  ]\n}\n");
}

// Password values stay off the screen unless --show-secrets asks for them.
TEST_F(ToolTest, PasswordValuesAreMasked) {
  // MIRROR becomes a password too: it is one of the connection settings zel shows.
  std::string descriptor = readFile(home_ + "/config/ux_dd_062300.xml");
  descriptor =
      replaceAll(descriptor, "name=\"MIRROR\" type=\"text\"", "name=\"MIRROR\" type=\"password\"");
  writeFile(home_ + "/config/ux_dd_062400.xml", descriptor);
  Result r = run({"basic", "set", "ux", "ENCRYPTIONKEY=s3cr3t", "MIRROR=m1rr0r"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "set", "ux", "basic", "ENCRYPTIONKEY=k3y", "MIRROR=", "HOSTNAME=h"});
  ASSERT_EQ(r.status, 0) << r.err;

  struct Case {
    std::vector<std::string> args;
    std::string masked, shown;
  } cases[] = {
      {{"basic", "get", "ux"},
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=********\nENCRYPTIONKEY=********\n",
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=m1rr0r\nENCRYPTIONKEY=s3cr3t\n"},
      {{"basic", "get", "ux", "--json"}, "\"ENCRYPTIONKEY\": \"********\"", "\"s3cr3t\""},
      {{"zel", "ux"},
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=********\n",
       "ZELCONNECT=YES\nHOSTNAME=zhost.example.com\nNETWORKPROTOCOL=tcp\nPORTNUMBER=1918\n"
       "MIRROR=m1rr0r\n"},
      {{"zel", "ux", "--json"}, "\"MIRROR\": \"********\"", "\"MIRROR\": \"m1rr0r\""},
      // An empty secret is masked like any other: the output does not tell whether it is set.
      {{"config", "show", "ux"},
       "INSTANCE= [\n\tSECTION=basic [ { ENCRYPTIONKEY=******** }  { MIRROR=******** }  "
       "{ HOSTNAME=h }  ]\n]\n",
       "INSTANCE= [\n\tSECTION=basic [ { ENCRYPTIONKEY=k3y }  { MIRROR=  }  { HOSTNAME=h }  "
       "]\n]\n"},
      {{"config", "show", "ux", "--json"},
       "\"ENCRYPTIONKEY\": \"********\",\n            \"MIRROR\": \"********\",\n"
       "            \"HOSTNAME\": \"h\"\n          },\n          \"secrets\": [\n"
       "            \"ENCRYPTIONKEY\",\n            \"MIRROR\"\n          ]",
       "\"ENCRYPTIONKEY\": \"k3y\",\n            \"MIRROR\": \"\",\n"
       "            \"HOSTNAME\": \"h\"\n          },\n          \"secrets\": [\n"
       "            \"ENCRYPTIONKEY\",\n            \"MIRROR\"\n          ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 3 ? " --json" : ""));
    r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.args.back() == "--json") {
      EXPECT_NE(r.out.find(c.masked), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.masked);
    }
    for (const char* secret : {"s3cr3t", "m1rr0r", "k3y"})
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    std::vector<std::string> args = c.args;
    args.push_back("--show-secrets");
    r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.args.back() == "--json") {
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.shown);
    }
  }

  // An empty secret of the basic settings is masked the same, and named a secret in the JSON.
  r = run({"basic", "set", "ux", "ENCRYPTIONKEY="});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"basic", "get", "ux", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"settings\": {\n    \"ZELCONNECT\": \"YES\",\n    \"HOSTNAME\": "
            "\"zhost.example.com\",\n    \"NETWORKPROTOCOL\": \"tcp\",\n    \"PORTNUMBER\": "
            "\"1918\",\n    \"MIRROR\": \"********\",\n    \"ENCRYPTIONKEY\": \"********\"\n  },\n"
            "  \"secrets\": [\n    \"MIRROR\",\n    \"ENCRYPTIONKEY\"\n  ]\n}\n");

  // Without metadata the values cannot be told apart: every value is masked but on request.
  for (const char* d : {"ux_dd_062100.xml", "ux_dd_062300.xml", "ux_dd_062400.xml"})
    ASSERT_EQ(std::remove((home_ + "/config/" + d).c_str()), 0);
  r = run({"config", "show", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "INSTANCE= [\n\tSECTION=basic [ { ENCRYPTIONKEY=******** }  { MIRROR=******** }  "
            "{ HOSTNAME=******** }  ]\n]\n");
  EXPECT_EQ(r.err, "");
  r = run({"zel", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ZELCONNECT=********\nHOSTNAME=********\nNETWORKPROTOCOL=********\n"
            "PORTNUMBER=********\nMIRROR=********\n");
  r = run({"zel", "ux", "--show-secrets"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("MIRROR=m1rr0r\n"), std::string::npos);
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
            "zavagt: config set: could not read the configuration of ux (" +
                configFile() + ":2:34); nothing was changed (not a valid config data stream)\n");
  EXPECT_EQ(readFile(configFile()), broken);
}

TEST_F(ToolTest, InstalledAgentWithoutAFileHasAnEmptyConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"config", "show", "ux"}, ""},
      {{"config", "show", "ux", "--json"}, "{\n  \"instances\": []\n}\n"},
      {{"config", "validate", "ux"}, configFile() + ": fits the metadata of ux: no warnings\n"},
      {{"config", "validate", "ux", "--json"},
       "{\n  \"file\": \"" + configFile() + "\",\n  \"findings\": []\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "zavagt: " + c.args[0] + " " + c.args[1] +
                         ": ux has no configuration file yet (" + configFile() +
                         "): its configuration is empty; `zavagt config set` creates it\n");
    // -q keeps the note off standard error; nothing is made.
    std::vector<std::string> quiet = c.args;
    quiet.push_back("-q");
    r = run(quiet);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testutil::exists(configFile()));
  }
}

TEST_F(ToolTest, ConfigCheckReportsValidity) {
  std::string good = tmp_.file("good.cfg");
  writeFile(good, kExistingConfig);
  Result r = run({"config", "check", good}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, good + ": valid config data stream: 2 instances, 6 sections\n");

  // "-" is standard input.
  r = run({"config", "check", "-"}, false, {}, kExistingConfig);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "standard input: valid config data stream: 2 instances, 6 sections\n");
  r = run({"config", "check", "-"}, false, {}, "INSTANCE=a [ SECTION=s [ {k v} ] ]");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "key/value string malformed:  {k v} ]\n"
            "zavagt: config check: standard input:1:26: not a valid config data stream from "
            "here: \"{k v} ] ]\"\n");

  for (const std::string& path : {tmp_.file("missing.cfg"), tmp_.path()}) {
    r = run({"config", "check", path}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zavagt: config check: cannot read " + path + ": " +
                         (path == tmp_.path() ? "Is a directory" : "No such file or directory") +
                         "\n");
  }
}

// Where a text stops being a config data stream: line and column of the block or entry that
// failed, and a short excerpt of that line from there on.
TEST_F(ToolTest, ConfigCheckNamesTheLineAndColumnWithAShortExcerpt) {
  const std::string longValue(100, 'v');
  struct Case {
    std::string text;
    std::string libraryLines;  // the parser's own lines, as the tool shows them
    std::string tail;          // the tool's line after "FILE:"
  } cases[] = {
      {"INSTANCE=a [\n\tSECTION=s [ { k=v }  { k2 v2 }  ]\n]\n",
       "key/value string malformed:  { k=v }  { k2 v2 }  ]\n",
       "2:23: not a valid config data stream from here: \"{ k2 v2 }  ]\""},
      // Columns count characters, not bytes; a tab is one.
      {"INSTANCE=\xC3\xA9t\xC3\xA9 [ SECTION=s [ { =v } ] ]", "key was blank for:  { =v } ]\n",
       "1:28: not a valid config data stream from here: \"{ =v } ] ]\""},
      {"INSTANCE=a [ SECTION=s [ ] ]\n\n  INSTANCE=b [ SECTION=t [\n",
       "Couldn't find end of block\n"
       // The line end that ends a library line's text is taken as the end of the line.
       "Could not find end of INSTANCE: INSTANCE=b [ SECTION=t [\n"
       "No instances found in data stream: INSTANCE=a [ SECTION=s [ ] ]\\n\\n  INSTANCE=b [ "
       "SECTION=t [\n",
       "3:3: not a valid config data stream from here: \"INSTANCE=b [ SECTION=t [\""},
      // At most sixty characters of a long line.
      {"INSTANCE=a [ SECTION=s [ {k=" + longValue + " ] ]",
       "key/value string malformed:  {k=" + longValue + " ]\n",
       "1:26: not a valid config data stream from here: \"{k=" + std::string(57, 'v') + "...\""},
      {"no brackets at all\n", "No instances found in data stream: no brackets at all\n",
       "2:1: not a valid config data stream: the text ends before a complete INSTANCE= block"},
      {"", "No instances found in data stream: \n",
       "1:1: not a valid config data stream: the text ends before a complete INSTANCE= block"},
  };
  std::string file = tmp_.file("bad.cfg");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(file, c.text);
    Result r = run({"config", "check", file}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.libraryLines + "zavagt: config check: " + file + ":" + c.tail + "\n");
  }
}

// A damaged file of megabytes: every line the tool writes stays short, and the library's lines,
// which quote the rest of the text, say how much of it they left out.
TEST_F(ToolTest, ConfigCheckOfALargeDamagedFileWritesBoundedLines) {
  std::string text = "INSTANCE=a [\n";
  for (int i = 0; text.size() < 3 * 1024 * 1024; i++)
    text += "\tSECTION=s" + std::to_string(i) + " [ { key=value " + std::to_string(i) + " }  ]\n";
  text.resize(text.size() - 1000);  // the file breaks off: no closing brackets
  std::string file = tmp_.file("big.cfg");
  writeFile(file, text);
  Result r = run({"config", "check", file}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.err.size(), 1500u);
  std::istringstream lines(r.err);
  int markers = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 300u) << line;
    if (std::regex_search(line, std::regex(R"(\[\.\.\. [0-9]{7} more bytes\]$)"))) markers++;
  }
  EXPECT_EQ(markers, 2) << r.err;
  EXPECT_NE(r.err.find("zavagt: config check: " + file +
                       ":1:1: not a valid config data stream from here: \"INSTANCE=a [\"\n"),
            std::string::npos)
      << r.err;
}

// With --agent the text is then checked against the agent's metadata, as config validate does.
TEST_F(ToolTest, ConfigCheckAgainstAnAgent) {
  std::string file = tmp_.file("c.cfg");
  writeFile(file, "INSTANCE=web [ SECTION=logfile:a [ { LOGNAME=a } { PATH=/a } ] ]");
  Result r = run({"config", "check", file, "--agent", "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, file + ": valid config data stream: 1 instance, 1 section\n");

  r = run({"config", "check", "-a", "ux", "-"}, true, {},
          "INSTANCE= [ SECTION=logfile:a [ { PATH=/a } { INTERVAL=soon } ] ]");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "standard input: valid config data stream: 1 instance, 1 section\n"
            "error default-instance-not-allowed: default instance, section logfile:a: section "
            "logfile cannot stand in the default instance (its key property LOGNAME allows none): "
            "give it an instance\n"
            "error not-numeric: default instance, section logfile:a: INTERVAL must be a number, "
            "not \"soon\"\n"
            "error missing-required: default instance, section logfile:a: section logfile:a lacks "
            "the required key LOGNAME\n");
  EXPECT_EQ(r.err,
            "zavagt: config check: standard input does not fit the metadata of ux: 3 errors\n");

  r = run({"config", "check", file, "--agent", "zz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not find a deployment descriptor in: " + home_ +
                       "/config/\nzavagt: config check: could not load the metadata of zz (no "
                       "file named zz_dd_<version>.xml in " +
                       home_ + "/config/)\n");
  r = run({"config", "check", file, "--agent", "../ux"});
  EXPECT_EQ(r.status, 2);
  r = run({"config", "check", file, "--agent", "ux"}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zavagt: config check: checking against an agent needs the install home: give "
            "--home DIR or set MORVEXHOME\nTry 'zavagt config check --help'.\n");
}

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
    EXPECT_NE(r.err.find(c.libraryLines + "zavagt: basic get: could not read the basic settings "
                                          "of ux\n"),
              std::string::npos)
        << r.err;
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
  EXPECT_EQ(r.out + r.err, file + ": changed\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=" + user + "\ngroup=" + group + "\n");

  r = run({"runas", "set", file, "--clear-user", "--clear-group"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({"runas", "get", file}, false).out, "user=\ngroup=\n");

  // A set-user-ID file that its group may write, as older tools left it: the same user again is
  // a change, since a program that runs as someone else is written by its owner alone.
  ASSERT_EQ(chmod(file.c_str(), 04775), 0);
  r = run({"runas", "set", file, "-u", user, "--dry-run"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, file + ": changed (dry run, nothing written)\n");
  r = run({"runas", "set", file, "-u", user}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, file + ": changed\n");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  r = run({"runas", "set", file, "-u", user}, false);
  EXPECT_EQ(r.out + r.err, file + ": unchanged\n");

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

// What a test compares to tell whether a file was touched: its bytes, its inode, its
// modification and status-change times, owner and mode.
struct FileState {
  bool exists = false;
  std::string bytes;
  ino_t inode = 0;
  struct timespec mtime = {}, ctime = {};
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;

  bool operator==(const FileState& o) const {
    return exists == o.exists && bytes == o.bytes && inode == o.inode &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && uid == o.uid &&
           gid == o.gid && mode == o.mode;
  }
};

FileState fileState(const std::string& path) {
  FileState state;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.bytes = readFile(path);
  state.inode = st.st_ino;
  state.mtime = st.st_mtim;
  state.ctime = st.st_ctim;
  state.uid = st.st_uid;
  state.gid = st.st_gid;
  state.mode = st.st_mode;
  return state;
}

// Dates the file back, so that a rewrite within the same clock tick still shows.
void ageFile(const std::string& path) {
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(ToolTest, ChangesThatChangeNothingLeaveTheFileUntouched) {
  std::string exe = home_ + "/abc123/ux/bin/ux-agent";
  struct Case {
    std::vector<std::string> args;
    std::string subject;  // the file that must stay as it is
  } cases[] = {
      {{"config", "set", "ux", "logfile:b", "PATH=/b"}, configFile()},
      {{"config", "set", "ux", "logfile:b", "INTERVAL=10", "PATH=/b"}, configFile()},
      {{"config", "set", "ux", "-i", "east", "basic", "HOSTNAME=zeast"}, configFile()},
      {{"config", "delete", "ux", "logfile:c", "--missing-ok"}, configFile()},
      {{"config", "delete", "ux", "-i", "west", "basic", "--missing-ok"}, configFile()},
      {{"config", "delete", "ux", "logfile:a", "INTERVAL", "FORMAT"}, configFile()},
      {{"config", "delete", "ux", "-s", "db1", "basic", "--missing-ok"}, configFile("db1")},
      {{"runas", "set", exe, "--clear-user", "--clear-group"}, exe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    writeFile(configFile(), kExistingConfig);
    ageFile(configFile());
    ageFile(exe);
    FileState before = fileState(c.subject);
    for (bool json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      Result r = run(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (json) {
        EXPECT_EQ(r.out.rfind("{\n  \"changed\": false,\n  \"dryRun\": false,\n", 0), 0u) << r.out;
      } else {
        EXPECT_EQ(r.out, c.subject + ": unchanged\n");
      }
      EXPECT_TRUE(fileState(c.subject) == before);
    }
  }
  // A layout of the same content that the writer would not make is kept as it is.
  const std::string loose = "INSTANCE= [\nSECTION=logfile:a [ {PATH=/a} ]\n]\n";
  writeFile(configFile(), loose);
  Result r = run({"config", "set", "ux", "logfile:a", "PATH=/a"});
  EXPECT_EQ(r.out, configFile() + ": unchanged\n");
  EXPECT_EQ(readFile(configFile()), loose);
}

// Runs every change with --dry-run and checks nothing moved, then for real: the real run
// reports the same change and the same diff, and running it again changes nothing.
TEST_F(ToolTest, DryRunReportsTheChangeAndWritesNothing) {
  std::string exe = home_ + "/abc123/ux/bin/ux-agent";
  std::string user = getpwuid(getuid())->pw_name;
  std::string settings = home_ + "/config/ux.settings";
  struct Case {
    std::vector<std::string> args;
    std::string subject;
  } cases[] = {
      {{"config", "set", "ux", "logfile:b", "INTERVAL=30"}, configFile()},
      {{"config", "set", "ux", "-s", "db2", "basic", "HOSTNAME=h"}, configFile("db2")},
      {{"config", "set", "ux", "-i", "north", "logfile:n", "LOGNAME=n", "PATH=/n"}, configFile()},
      {{"config", "delete", "ux", "logfile:a", "--missing-ok"}, configFile()},
      {{"config", "delete", "ux", "logfile:b", "INTERVAL"}, configFile()},
      {{"basic", "set", "ux", "HOSTNAME=zother", "MIRROR=zm"}, "basic settings of ux"},
      // A replacing change gives every constant and required property.
      {{"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=h",
        "NETWORKPROTOCOL=udp", "PORTNUMBER=1"},
       "basic settings of ux"},
      {{"runas", "set", exe, "-u", user}, exe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    fs::remove_all(home_);
    SetUp();  // a fresh home for each row
    writeFile(configFile(), kExistingConfig);
    std::vector<std::string> files = {configFile(), configFile("db2"), settings, exe};
    for (const std::string& f : files)
      if (testutil::exists(f)) ageFile(f);
    std::vector<FileState> before;
    for (const std::string& f : files) before.push_back(fileState(f));

    std::vector<std::string> args = c.args;
    args.push_back("--diff");
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    Result planned = run(dry);
    ASSERT_EQ(planned.status, 0) << planned.err;
    std::string head = c.subject + ": changed (dry run, nothing written)\n";
    ASSERT_EQ(planned.out.rfind(head, 0), 0u) << planned.out;
    EXPECT_GT(planned.out.size(), head.size()) << "no diff";
    for (size_t i = 0; i < files.size(); i++)
      EXPECT_TRUE(fileState(files[i]) == before[i]) << files[i];

    Result done = run(args);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.subject + ": changed\n" + planned.out.substr(head.size()));
    Result again = run(c.args);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, c.subject + ": unchanged\n");

    std::vector<std::string> json = dry;
    json.push_back("--json");
    Result r = run(json);
    EXPECT_EQ(r.out.rfind("{\n  \"changed\": false,\n  \"dryRun\": true,\n", 0), 0u) << r.out;
  }
}

TEST_F(ToolTest, DiffShowsTheChangeWithSecretsMasked) {
  writeFile(configFile(), kExistingConfig);
  Result r = run({"config", "set", "ux", "logfile:b", "INTERVAL=30", "--diff"});
  EXPECT_EQ(r.status, 0);
  // Only the section the change touched, in its instance; the file's other sections are not
  // shown, not even as context.
  EXPECT_EQ(r.out, configFile() + ": changed\n--- " + configFile() + "\n+++ " + configFile() +
                       "\n@@ -1,3 +1,3 @@\n"
                       " INSTANCE= [\n"
                       "-\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=10 }  ]\n"
                       "+\tSECTION=logfile:b [ { PATH=/b }  { INTERVAL=30 }  ]\n"
                       " ]\n");

  // A value the metadata declares a password never shows, in either form; a changed one says so.
  r = run({"config", "set", "ux", "basic", "ENCRYPTIONKEY=zsecret1", "--diff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("+\tSECTION=basic [ { HOSTNAME=zhost }  { ENCRYPTIONKEY=******** (changed) }"
                       "  ]\n"),
            std::string::npos)
      << r.out;
  struct Case {
    std::vector<std::string> args;
    const char* afterMask;  // how the new value shows after the change
  } cases[] = {
      {{"config", "set", "ux", "basic", "ENCRYPTIONKEY=zsecret2", "--diff"}, "******** (changed)"},
      {{"config", "set", "ux", "basic", "ENCRYPTIONKEY=zsecret2", "HOSTNAME=zh", "--diff",
        "--json"},
       "********"},
      {{"basic", "set", "ux", "ENCRYPTIONKEY=zsecret3", "--diff"}, "******** (changed)"},
      {{"basic", "set", "ux", "ENCRYPTIONKEY=zsecret3", "HOSTNAME=zh", "--diff", "--json"},
       "********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("zsecret"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.afterMask), std::string::npos) << r.out;
  }
  EXPECT_NE(readFile(configFile()).find("{ ENCRYPTIONKEY=zsecret2 }"), std::string::npos);
  EXPECT_NE(readFile(home_ + "/config/ux.settings").find("ENCRYPTIONKEY=zsecret3\n"),
            std::string::npos);

  // With --json the diff is the configuration before and after, as config show --json gives it.
  writeFile(configFile(), "INSTANCE= [\n\tSECTION=logfile:a [ { PATH=/a }  ]\n]\n");
  r = run({"config", "delete", "ux", "logfile:a", "--json", "--diff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"changed\": true,\n  \"dryRun\": false,\n  \"file\": \"" + configFile() +
                       "\",\n  \"findings\": [],\n  \"diff\": {\n    \"before\": {\n      "
                       "\"instances\": [\n        {\n"
                       "          \"name\": \"\",\n          \"sections\": [\n            {\n"
                       "              \"name\": \"logfile\",\n              \"id\": \"a\",\n"
                       "              \"entries\": {\n                \"PATH\": \"/a\"\n"
                       "              },\n              \"secrets\": []\n            }\n"
                       "          ]\n        }\n      ]\n    },\n"
                       "    \"after\": {\n      \"instances\": [\n        {\n"
                       "          \"name\": \"\",\n          \"sections\": []\n        }\n      ]\n"
                       "    }\n  }\n}\n");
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
    std::vector<std::string> args;
    bool applies;        // whether the tool is run to apply settings
    const char* report;  // the line that says whether anything changed
  } cases[] = {
      {{"basic", "set", "ux", "HOSTNAME=zhost.example.com"}, false, "unchanged"},
      {{"basic", "set", "ux", "-t", "merge", "PORTNUMBER=1918", "NETWORKPROTOCOL=tcp"},
       false,
       "unchanged"},
      {{"basic", "set", "ux", "PORTNUMBER=1919"}, true, "changed"},
      {{"basic", "set", "ux", "PORTNUMBER=1920", "--dry-run"},
       false,
       "changed (dry run, nothing written)"},
      {{"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=zhost.example.com",
        "NETWORKPROTOCOL=tcp", "PORTNUMBER=1919"},
       false,
       "unchanged"},
      // Dropping a required property takes --force.
      {{"basic", "set", "ux", "-t", "replace", "ZELCONNECT=YES", "HOSTNAME=zhost.example.com",
        "PORTNUMBER=1919", "--force"},
       true,
       "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    writeFile(log, "");
    Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string calls = readFile(log);
    EXPECT_EQ(calls.find(" -p ") != std::string::npos, c.applies) << calls;
    EXPECT_EQ(r.out, std::string("basic settings of ux: ") + c.report + "\n");
  }
}

TEST_F(ToolTest, DeleteWithKeysRemovesOnlyThoseEntries) {
  writeFile(configFile(), kExistingConfig);
  Result r = run({"config", "delete", "ux", "logfile:b", "INTERVAL", "NOSUCHKEY"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"config", "delete", "ux", "-i", "east", "basic", "HOSTNAME"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The section stays, empty; every other section and entry is kept.
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n"
            "\tSECTION=basic [ { HOSTNAME=zhost }  ]\n"
            "\tSECTION=_UNIX_STARTUP_ [ { ULIMIT=unlimited }  ]\n"
            "\tSECTION=_WIN32_STARTUP_ [ { PRIORITY=normal }  ]\n"
            "\tSECTION=logfile:a [ { PATH=/a }  ]\n"
            "\tSECTION=logfile:b [ { PATH=/b }  ]\n"
            "]\n"
            "INSTANCE=east [\n"
            "\tSECTION=basic [ ]\n"
            "]\n");
  r = run({"config", "delete", "ux", "logfile:z", "PATH"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavagt: config delete: the default instance of ux has no section logfile:z\n");
  r = run({"config", "delete", "ux", "logfile:a", " PATH"});
  EXPECT_EQ(r.status, 2);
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

// A key given again takes the later value and keeps the place of its first appearance, in the
// configuration file as in the settings the configuration tool applies.
TEST_F(ToolTest, RepeatedKeyTakesTheLastValueInItsFirstPlace) {
  // Keys the metadata does not declare, so --force.
  Result r = run({"config", "set", "ux", "logfile:x", "K1=a", "K2=b", "K1=c", "K3=d", "K2=e",
                  "K1=f", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configFile()),
            "INSTANCE= [\n\tSECTION=logfile:x [ { K1=f }  { K2=e }  { K3=d }  ]\n]\n");

  r = run({"basic", "set", "ux", "-t", "replace", "HOSTNAME=a", "PORTNUMBER=1", "HOSTNAME=b",
           "MIRROR=m", "PORTNUMBER=2", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(home_ + "/config/ux.settings"), "HOSTNAME=b\nPORTNUMBER=2\nMIRROR=m\n");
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
  // A section the metadata does not declare, so --force.
  Result r = run({"config", "set", "ux", "other", "K=v\xE9\x80", "--force"});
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
       line + "zavagt: config set: could not read the configuration of ux (" + configFile() +
           ":4:1); nothing was changed\n"},
      {{"config", "delete", "ux", "basic"},
       line + "zavagt: config delete: could not read the configuration of ux (" + configFile() +
           ":4:1); nothing was changed\n"},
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
      " ]; do \"$0\" config set --force ux logfile:$1 $1$i=$i >/dev/null; i=$((i+1)); done; }; "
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

// A hostile host: agent users own parts of the install home and plant links, FIFOs, endless
// files and tools that never finish. Every command gives a clear error or completes within its
// bound.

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

TEST_F(ToolTest, RunAsRefusesALinkThatAnAgentUserPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "the user nobody is missing";
  const uid_t nobody = pw->pw_uid;
  const gid_t nobodyGroup = pw->pw_gid;
  // The agent user owns the bin directory; root owns a file only it may read.
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  const std::string bin = home_ + "/abc123/ux/bin";
  ASSERT_EQ(0, chown(bin.c_str(), nobody, nobodyGroup));
  const std::string secret = tmp_.file("secret");
  writeFile(secret, "root only\n", 0600);
  const std::string link = bin + "/ux-agent";
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = setgroups(0, nullptr) == 0 && setgid(nobodyGroup) == 0 && setuid(nobody) == 0 &&
              unlink(link.c_str()) == 0 && symlink(secret.c_str(), link.c_str()) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_EQ(0, status);

  const std::string refused = "Refusing to follow symbolic link " + link + ": its owner (uid " +
                              std::to_string(nobody) +
                              ") is neither the caller (uid 0) nor the owner of the file it "
                              "leads to (uid 0)\n";
  Result r = run({"runas", "set", link, "-u", "nobody"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, refused + "zavagt: runas set: could not set the run-as user and group of " +
                       link + "\n");
  r = run({"runas", "get", link}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            refused + "zavagt: runas get: could not read the run-as setting of " + link + "\n");
  struct stat st;
  ASSERT_EQ(0, stat(secret.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
}

// The agent's configuration file is a link an agent user planted, to a file of root's: root's
// config show and config set neither show nor change what it leads to.
TEST_F(ToolTest, ConfigurationLinkThatAnAgentUserPlantedIsNeitherReadNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  const std::string secret = tmp_.file("secret");
  const std::string text = "root:only-root-may-read-this\n";
  writeFile(secret, text, 0600);
  ASSERT_EQ(0, symlink(secret.c_str(), configFile().c_str()));
  ASSERT_EQ(0, lchown(configFile().c_str(), 2000, 2000));
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show", "ux"},
      {"config", "set", "--force", "ux", "basic", "HOSTNAME=h"},
      {"config", "delete", "ux", "basic"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("only-root"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("only-root"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("refusing to follow symbolic link " + configFile()), std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(secret), text);
  }
}

TEST_F(ToolTest, EnvConfigThatIsNoRegularFileIsNotSearched) {
  const std::string envConfig = home_ + "/config/env.config";
  const std::string tail =
      "Unable to determine default OKTRTE_DIR\n"
      "zavagt: dirs: could not find the crypto runtime directory of ux (" +
      envConfig + " is not a regular file; it is not searched)\n";
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { return mkfifo(envConfig.c_str(), 0644); }},
      {"a link to an endless device", [&] { return symlink("/dev/zero", envConfig.c_str()); }},
      {"a directory", [&] { return mkdir(envConfig.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(envConfig);
    ASSERT_EQ(0, c.make());
    Result r = run({"dirs", "ux"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tail);
    // Everything else is still found.
    EXPECT_NE(r.out.find("executable  " + home_ + "/abc123/ux/bin/ux-agent\n"), std::string::npos)
        << r.out;
  }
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

TEST_F(ToolTest, InstallHomeTooLongForTheListingIsNamedWithTheLimit) {
  // A home path of about 240 bytes: with "config/" and a descriptor's name it passes 255.
  std::string longHome = tmp_.path();
  while (longHome.size() < 230) longHome += "/" + std::string(50, 'h');
  testutil::makeDirs(longHome);
  fs::copy(home_, longHome + "/home", fs::copy_options::recursive);
  home_ = longHome + "/home";
  Result r = run({"meta", "ux"});
  EXPECT_EQ(r.status, 1);
  const std::string config = home_ + "/config/";
  int tooLong = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(config))
    if ((config + e.path().filename().string()).size() > 255) tooLong++;
  ASSERT_GT(tooLong, 0);
  // The reason the tool shows is kept to a few hundred bytes; the limit comes first in it.
  const std::string shown =
      "\nzavagt: meta: could not load the metadata of ux (the directory listing holds paths of "
      "at most 255 bytes (the directory, '/' and the name): " +
      std::to_string(tooLong) + " entries of ";
  EXPECT_EQ(r.err.rfind("Could not find a deployment descriptor in: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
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

#if defined(__SANITIZE_ADDRESS__)
#define ZAVT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAVT_ADDRESS_SANITIZER 1
#endif
#endif

// Memory that runs out ends the command with one line and exit status 1: no abort, no file
// changed, no temporary file left. The limits leave room to load the program and read the
// files, not to hold what the commands build from them.
TEST_F(ToolTest, OutOfMemoryIsOneLineAndChangesNothing) {
#ifdef ZAVT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  // The lock file is there from before, as after any earlier change.
  ASSERT_EQ(run({"config", "set", "ux", "basic", "HOSTNAME=z"}).status, 0);
  // A million entries: 15 MB of text, a few hundred MB as a configuration in memory.
  std::string text = "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n\tSECTION=other [ ";
  for (int i = 0; i < 1000000; i++) text += "{ k" + std::to_string(i) + "=v }  ";
  text += "]\n]\n";
  writeFile(configFile(), text);
  const std::vector<std::string> before = listing(home_ + "/config");

  struct Case {
    std::vector<std::string> args;
    unsigned long limitKiB;
    const char* input;
  } cases[] = {
      {{"config", "set", "ux", "basic", "MIRROR=m", "--force"}, 96 * 1024, "/dev/null"},
      {{"config", "delete", "ux", "other", "k1", "--force"}, 96 * 1024, "/dev/null"},
      // Standard input without end.
      {{"config", "check", "-"}, 512 * 1024, "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result r = runWithinMemory(c.args, c.limitKiB, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty()) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "zavagt: out of memory\n");
    EXPECT_EQ(listing(home_ + "/config"), before);
    EXPECT_TRUE(readFile(configFile()) == text);
  }
  // Given the memory, the same change goes through.
  EXPECT_EQ(run({"config", "set", "ux", "basic", "MIRROR=m", "--force"}).status, 0);
}

// A change waits for another one's lock as long as --lock-wait says, else $ZAVAGT_LOCK_WAIT, and
// when it did not get the lock it says so.
TEST_F(ToolTest, ChangeThatCannotLockSaysTheLockWasNotHad) {
  ASSERT_EQ(run({"config", "set", "ux", "basic", "HOSTNAME=z", "MIRROR=m"}).status, 0);
  const std::string text = readFile(configFile());
  int held = open((configFile() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX | LOCK_NB));
  const std::string line = "Could not lock config file " + configFile() + ": ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    long long waitedMs;
  } cases[] = {
      {{"config", "set", "ux", "basic", "HOSTNAME=y", "--lock-wait", "0"}, {}, 0},
      {{"config", "delete", "ux", "basic", "MIRROR", "--lock-wait=0"}, {}, 0},
      {{"config", "set", "ux", "basic", "HOSTNAME=y"}, {"ZAVAGT_LOCK_WAIT=1"}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.env.empty() ? "" : " " + c.env[0]));
    auto start = std::chrono::steady_clock::now();
    Result r = run(c.args, true, c.env);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    const std::string summary = "\nzavagt: " + c.args[0] + " " + c.args[1] +
                                ": could not lock the configuration of ux; nothing was changed\n";
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), summary.size())), summary);
    EXPECT_GE(waited, c.waitedMs);
    EXPECT_EQ(readFile(configFile()), text);
  }
  // --lock-wait stands over the environment: the change waits until the holder lets go.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(held);
  });
  Result r = run({"config", "set", "ux", "basic", "HOSTNAME=y", "--lock-wait", "30"}, true,
                 {"ZAVAGT_LOCK_WAIT=1"});
  release.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, configFile() + ": changed\n");
}

}  // namespace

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

// An option not given leaves its half of the run-as setting as it is, as chown leaves an owner it
// is not given; the caller's own user and group need no privilege.
TEST_F(ToolTest, RunAsSetLeavesWhatNoOptionNames) {
  const std::string file = home_ + "/abc123/ux/bin/ux-agent";
  const std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  struct Case {
    unsigned mode;
    std::vector<std::string> options;
    unsigned newMode;
  } cases[] = {
      {04755, {"-g", group}, 06755},
      {02755, {"--user", user}, 06755},
      {06755, {"-u", user}, 06755},
      {06755, {"--clear-user"}, 02755},
      {06755, {"--clear-group"}, 04755},
      {06755, {"--clear-user", "--clear-group"}, 0755},
      {02755, {"-u", user, "--clear-group"}, 04755},
      {0755, {"--clear-user"}, 0755},
      // The user bit kept beside a new group still takes the group's write bit away.
      {04775, {"-g", group}, 06755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << joined(c.options));
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::vector<std::string> args = {"runas", "set", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = run(args, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, file + (c.mode == c.newMode ? ": unchanged\n" : ": changed\n"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.newMode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
  }

  // A group that is not found changes nothing, not even the user that was found.
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  Result r = run({"runas", "set", file, "-u", user, "-g", "zavagt-no-such-group"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Group name not found: zavagt-no-such-group\n"
            "zavagt: runas set: could not set the run-as user and group of " +
                file + "\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ToolTest, RunAsSetWithoutAChangeOrWithTwoForOneHalfIsAUsageError) {
  const std::string file = home_ + "/abc123/ux/bin/ux-agent";
  const std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
  const std::string help = "Try 'zavagt runas set --help'.\n";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{}, "nothing to change: give -u USER, -g GROUP, --clear-user or --clear-group"},
      {{"--dry-run", "--diff"},
       "nothing to change: give -u USER, -g GROUP, --clear-user or --clear-group"},
      {{"-u", user, "--clear-user"}, "-u (--user) and --clear-user exclude each other"},
      {{"--clear-group", "--group", group}, "-g (--group) and --clear-group exclude each other"},
      {{"-u", ""}, "-u (--user) needs a user name; --clear-user clears it"},
      {{"--clear-user", "-g", ""}, "-g (--group) needs a group name; --clear-group clears it"},
  };
  ASSERT_EQ(chmod(file.c_str(), 06755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.options));
    std::vector<std::string> args = {"runas", "set", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = run(args, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zavagt: runas set: " + c.message + "\n" + help);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 06755u);
  }
}
