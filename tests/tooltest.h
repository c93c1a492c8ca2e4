// The zavagt tool run as a program, for the tests of its commands (tests/tool_*_test.cpp): a
// fresh copy of examples/home for every test, the tool run on it with the environment a test
// gives, and its exit status, standard output and standard error collected. Expected outputs
// come from tests/data/tool/, with @HOME@ standing for the copy's path and @HOST@ for this host's
// name. A ToolTest owns its temporary directory and the copy in it; every child it starts has
// ended when run returns.
#ifndef ZAVAGT_TESTS_TOOLTEST_H
#define ZAVAGT_TESTS_TOOLTEST_H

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

namespace tooltest {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;

struct Result {
  int status;
  std::string out;
  std::string err;
};

inline std::string sourceDir() {
  const char* dir = std::getenv("ZAVAGT_TEST_SOURCE");
  return dir ? dir : ".";
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

inline std::string hostName() {
  ZAV::CharStar name = ZAV::Util::getHostName().c_str();
  return name.get();
}

// The names in a directory, sorted.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string joined(const std::vector<std::string>& args) {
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

// A file that holds the special sections, several instances and repeated sections.
inline constexpr char kExistingConfig[] =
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

}  // namespace tooltest

#endif  // ZAVAGT_TESTS_TOOLTEST_H
