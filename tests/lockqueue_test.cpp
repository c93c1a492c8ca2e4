// A queue of changes of one large configuration file: 40 processes make 10 locked updates each of
// a 2 MB file at once, with the default wait, and every one of them is served and kept. Not a
// unit test (scripts/valgrind leaves it out): it moves 800 MB through the parser and the writer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cfgp.h"
#include "savetest.h"
#include "testutil.h"

using ZAV::AgentConfig;
using ZAV::ConfigWriter;
using ZAV::String;

TEST(LockQueueTest, FortyWritersOfTenChangesOnALargeFileAllSucceed) {
  const int kWriters = 40;
  const int kChanges = 10;
  savetest::Home h;
  {
    // About 2 MB: 200 sections of 100 entries.
    AgentConfig config;
    ZAV::InstanceConfig* instance = config.createInstance("");
    for (int s = 0; s < 200; s++) {
      ZAV::ConfigSection* section = instance->addSection(String(("s" + std::to_string(s)).c_str()));
      for (int k = 0; k < 100; k++)
        section->writeEntry(String(("key" + std::to_string(k)).c_str()),
                            String(std::string(90, 'v').c_str()));
    }
    ASSERT_TRUE(ConfigWriter(true).writeConfig(&config, "ux", ""));
  }
  ASSERT_GT(testutil::readFile(h.configFile()).size(), 2000000u);

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; w++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int c = 0; c < kChanges; c++) {
        const std::string key = "w" + std::to_string(w) + "c" + std::to_string(c);
        bool ok = ConfigWriter(true).updateConfig("ux", "", [&key](AgentConfig& config, bool) {
          ZAV::ConfigSection* section = config.getInstance("")->getSection("s0", "");
          if (!section) return false;
          section->writeEntry(String(key.c_str()), "1");
          return true;
        });
        if (!ok) failed++;
      }
      _exit(failed);
    }
    writers.push_back(pid);
  }
  int failures = 0;
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    failures += WEXITSTATUS(status);
  }
  EXPECT_EQ(0, failures);

  AgentConfig result;
  ASSERT_TRUE(ZAV::ConfigParser::parseConfigFromFile(h.configFile().c_str(), &result));
  ZAV::ConfigSection* section = result.getInstance("")->getSection("s0", "");
  ASSERT_NE(nullptr, section);
  int kept = 0;
  for (int w = 0; w < kWriters; w++) {
    for (int c = 0; c < kChanges; c++) {
      String value;
      const std::string key = "w" + std::to_string(w) + "c" + std::to_string(c);
      if (section->getEntryValue(String(key.c_str()), value)) kept++;
    }
  }
  EXPECT_EQ(kWriters * kChanges, kept);
}
