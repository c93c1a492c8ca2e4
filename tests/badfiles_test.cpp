// Files that are not what a reader expects: a configuration file or a descriptor that is a
// directory, a FIFO, a device, unreadable, empty or huge gives a clean failure (or, for a huge
// but well-formed file, a success) without hanging and with memory in proportion to the file.
//
// Each read runs in a forked child that an alarm ends should it hang, so a reader that blocks
// fails the test instead of stopping the suite; the child reports its results through a pipe and
// its peak memory through wait4. The huge files are ZAVAGT_HUGE_FILE_MB megabytes (default 300;
// scripts/valgrind makes them smaller) and live in a temporary directory removed afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "acfg.h"
#include "cfgp.h"
#include "meta.h"
#include "metap.h"
#include "testutil.h"
#include "zav.h"

namespace {

const unsigned kHangAlarmSeconds = 120;

// ThreadSanitizer's shadow memory is several times the program's own, so its peak says nothing
// about the readers.
#if defined(__SANITIZE_THREAD__)
const bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool kJudgeMemory = false;
#else
const bool kJudgeMemory = true;
#endif
#else
const bool kJudgeMemory = true;
#endif

// What one child reported: its text lines and, from wait4, how it ended and its peak memory.
struct ChildResult {
  bool exited = false;
  int status = -1;
  long maxRssKb = 0;
  std::vector<std::string> lines;
};

// Runs body in a child, which writes its lines to the pipe and exits; body returns false to say
// it could not set itself up (reported as exit status 77).
ChildResult runInChild(const std::function<bool(std::vector<std::string>&)>& body) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    close(fds[0]);
    alarm(kHangAlarmSeconds);
    std::vector<std::string> lines;
    bool ready = body(lines);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(ready ? 0 : 77);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.exited = WIFEXITED(status);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.maxRssKb = usage.ru_maxrss;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

// Reads path both ways, as a configuration file and as a descriptor, with error lines traced.
// Reports: the configuration result (1/0), the number of instances read, the descriptor status,
// then every error line, each prefixed with "trace: ".
void readBothWays(const std::string& path, std::vector<std::string>& lines) {
  testutil::TraceCapture trace(TRC1_ERROR);
  ZAV::AgentConfig config;
  bool read = ZAV::ConfigParser::parseConfigFromFile(path.c_str(), &config);
  lines.push_back(read ? "1" : "0");
  lines.push_back(std::to_string(config.getInstanceNames().getSize()));
  ZAV::Agent agent;
  lines.push_back(std::to_string(ZAV::AgentFactory::buildAgent(path.c_str(), agent)));
  for (const std::string& line : trace.lines()) lines.push_back("trace: " + line);
}

// Gives up root for nobody, so that permission bits apply. false when that is not possible.
bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
         geteuid() == 65534;
}

long hugeFileMegabytes() {
  const char* value = std::getenv("ZAVAGT_HUGE_FILE_MB");
  long mb = value ? std::atol(value) : 0;
  return mb > 0 ? mb : 300;
}

TEST(BadFilesTest, WhatIsNotARegularReadableFileFailsCleanlyBothWays) {
  struct Case {
    const char* name;
    const char* systemError;  // null: the file is read, and its text refused
  };
  const Case cases[] = {
      {"directory", "Is a directory"},
      {"fifo", "Invalid argument"},
      {"fifo with a silent writer", "Invalid argument"},
      {"endless device", "Invalid argument"},
      {"unreadable", "Permission denied"},
      {"empty", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    testutil::TempDir dir;
    std::string path = dir.file("alpha_ux.cfg");
    pid_t writer = -1;
    if (name == "directory") {
      testutil::makeDirs(path);
    } else if (name == "fifo" || name == "fifo with a silent writer") {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
      if (name == "fifo with a silent writer") {
        // Holds the FIFO open for writing and never writes: a blocking read would wait for ever.
        writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
          int fd = open(path.c_str(), O_WRONLY);
          pause();
          _exit(fd >= 0 ? 0 : 1);
        }
      }
    } else if (name == "endless device") {
      path = "/dev/zero";
    } else if (name == "unreadable") {
      testutil::writeFile(path, "INSTANCE=a [\n]\n", 0000);
      chmod(dir.path().c_str(), 0755);  // nobody reaches the file, and only its bits stop the read
    } else {
      testutil::writeFile(path, "");
    }

    ChildResult r = runInChild([&](std::vector<std::string>& lines) {
      if (name == "unreadable" && geteuid() == 0 && !becomeNobody()) return false;
      readBothWays(path, lines);
      return true;
    });
    if (writer > 0) {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
    }
    if (r.status == 77) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot give up root here\n";
      continue;
    }
    ASSERT_TRUE(r.exited) << "the child ended with status " << r.status << " (a hang or a crash)";
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ("0", r.lines[0]) << "the configuration read succeeded";
    EXPECT_EQ("0", r.lines[1]) << "instances were read";
    std::vector<std::string> traced(r.lines.begin() + 3, r.lines.end());
    if (c.systemError) {
      EXPECT_EQ("-2", r.lines[2]);
      EXPECT_EQ((std::vector<std::string>{
                    std::string("trace: Error reading file: ") + c.systemError,
                    "trace: Error reading file: " + path + ". Error: " + c.systemError}),
                traced);
    } else {
      EXPECT_EQ("-1", r.lines[2]);
      ASSERT_EQ(2u, traced.size());
      EXPECT_EQ("trace: No instances found in data stream: ", traced[0]);
      EXPECT_EQ(0u, traced[1].rfind("trace: Error parsing xml: ", 0)) << traced[1];
    }
  }
}

// Memory use is judged against the file's size: a reader that keeps a few copies of the text
// (in 16-bit characters) passes, one that grows with its square or reads without end does not.
TEST(BadFilesTest, HugeFilesGiveACleanResultWithMemoryInProportion) {
  const long mb = hugeFileMegabytes();
  struct Case {
    const char* name;
    long megabytes;
    long memoryFactor;  // peak memory allowed, in multiples of the file's size, plus 512 MB
  };
  const Case cases[] = {
      // A hole of zero bytes: a configuration is refused at its first NUL, and no descriptor.
      {"sparse", mb, 2},
      // One value, or one element's text, of a sixth of that size: read whole.
      {"configuration with a huge value", mb / 6, 24},
      {"descriptor with a huge text", mb / 6, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    testutil::TempDir dir;
    const std::string path = dir.file("huge");
    const off_t size = static_cast<off_t>(c.megabytes) << 20;
    if (name == "sparse") {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, ftruncate(fd, size));
      close(fd);
    } else {
      const bool configuration = name == "configuration with a huge value";
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs(configuration ? "INSTANCE=a [\n\tSECTION=s [ { k=" : "<agent><id>big</id><text>", f);
      const std::string chunk(1 << 20, 'x');
      for (long i = 0; i < c.megabytes; i++) fwrite(chunk.data(), 1, chunk.size(), f);
      fputs(configuration ? " }  ]\n]\n" : "</text></agent>", f);
      ASSERT_EQ(0, fclose(f));
    }

    ChildResult r = runInChild([&](std::vector<std::string>& lines) {
      testutil::TraceCapture trace(TRC1_ERROR);
      ZAV::AgentConfig config;
      bool read = ZAV::ConfigParser::parseConfigFromFile(path.c_str(), &config);
      lines.push_back(read ? "1" : "0");
      ZAV::String value;
      ZAV::InstanceConfig* instance = config.getInstance("a");
      ZAV::ConfigSection* section = instance ? instance->getSection(0) : nullptr;
      lines.push_back(section && section->getEntryValue("k", value) ? std::to_string(value.length())
                                                                    : "none");
      ZAV::Agent agent;
      lines.push_back(std::to_string(ZAV::AgentFactory::buildAgent(path.c_str(), agent)));
      lines.push_back(static_cast<const char*>(agent.getId().c_str()));
      return true;
    });
    ASSERT_TRUE(r.exited) << "the child ended with status " << r.status << " (a hang or a crash)";
    ASSERT_EQ(4u, r.lines.size());
    if (name == "sparse") {
      EXPECT_EQ((std::vector<std::string>{"0", "none", "-1", ""}), r.lines);
    } else if (name == "configuration with a huge value") {
      EXPECT_EQ((std::vector<std::string>{"1", std::to_string(size), "-1", ""}), r.lines);
    } else {
      EXPECT_EQ((std::vector<std::string>{"0", "none", "0", "big"}), r.lines);
    }
    const long limitKb = (c.memoryFactor * static_cast<long>(size) >> 10) + (512L << 10);
    if (kJudgeMemory) {
      EXPECT_LT(r.maxRssKb, limitKb)
          << "peak memory " << (r.maxRssKb >> 10) << " MB for a " << c.megabytes << " MB file";
    }
  }
}

}  // namespace
