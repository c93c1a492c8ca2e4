// Saving a configuration is crash-consistent: a process killed at any moment of a save leaves the
// configuration file as it was before that save or as the save meant it, never a part of either;
// and a save that runs out of room fails and leaves the old file as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cfgp.h"
#include "testutil.h"
#include "zav.h"

using ZAV::AgentConfig;
using ZAV::String;

namespace {

std::string utf8(const String& s) { return std::string(static_cast<const char*>(s.c_str())); }

// A configuration of a few hundred kilobytes, different for each tag.
void fill(AgentConfig& config, const std::string& tag) {
  for (const char* instance : {"", "db1", "db2"}) {
    ZAV::InstanceConfig* target = config.createInstance(instance);
    for (int s = 0; s < 30; s++) {
      ZAV::ConfigSection* section = target->addSection(("section" + std::to_string(s)).c_str());
      for (int k = 0; k < 60; k++)
        section->writeEntry(("key" + std::to_string(k)).c_str(),
                            (tag + " value " + std::to_string(s * 100 + k) + " [x]").c_str());
    }
  }
}

std::string written(const AgentConfig& config) {
  String text;
  EXPECT_TRUE(ZAV::ConfigDataStreamWriter(&config, true).write(text));
  return utf8(text);
}

class CrashSaveTest : public ::testing::Test {
 protected:
  CrashSaveTest() {
    path_ = home_.configFile("ux");
    fill(old_, "old");
    fill(new_, "new");
    oldText_ = written(old_);
    newText_ = written(new_);
  }

  // Whether the file holds exactly one of the two texts and reads back as that configuration.
  ::testing::AssertionResult holdsOldOrNew() {
    const std::string text = testutil::readFile(path_);
    if (text != oldText_ && text != newText_)
      return ::testing::AssertionFailure()
             << "the file holds " << text.size() << " bytes of neither";
    AgentConfig readBack;
    if (!ZAV::ConfigParser::parseConfig("ux", "", &readBack) || written(readBack) != text)
      return ::testing::AssertionFailure() << "the file does not read back";
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> temporaryFiles() {
    std::vector<std::string> names;
    DIR* dir = opendir(home_.configDir().c_str());
    if (!dir) return names;
    const std::string config = utf8(ZAV::Util::getHostName()) + "_ux.cfg";
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != config) names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  testutil::InstallHome home_;
  std::string path_;
  AgentConfig old_, new_;
  std::string oldText_, newText_;
};

TEST_F(CrashSaveTest, KilledAtAnyMomentOfASaveTheFileHoldsTheOldOrTheNewConfiguration) {
  ZAV::ConfigWriter writer(true);
  ASSERT_TRUE(writer.writeConfig(&old_, "ux", ""));

  // Counters the child keeps in memory shared with the parent: saves begun and saves finished.
  auto* counters = static_cast<std::atomic<long>*>(mmap(nullptr, 2 * sizeof(std::atomic<long>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(counters));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMicroseconds(0, 20000);

  int killedMidSave = 0;
  const int rounds = 25;
  for (int round = 0; round < rounds; round++) {
    new (&counters[0]) std::atomic<long>(0);
    new (&counters[1]) std::atomic<long>(0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves the two configurations in turn until it is killed.
      for (long i = 0;; i++) {
        counters[0]++;
        if (!writer.writeConfig(i % 2 ? &old_ : &new_, "ux", "")) _exit(1);
        counters[1]++;
      }
    }
    // Let the child get into its saves, then kill it wherever it is.
    int status = 0;
    pid_t ended = 0;
    while (counters[0].load() == 0 && (ended = waitpid(child, &status, WNOHANG)) == 0)
      std::this_thread::yield();
    if (ended == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
      kill(child, SIGKILL);
      ended = waitpid(child, &status, 0);
    }
    ASSERT_EQ(child, ended);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself, status " << status;
    if (counters[0].load() != counters[1].load()) killedMidSave++;
    ASSERT_TRUE(holdsOldOrNew()) << "round " << round;
  }
  munmap(counters, 2 * sizeof(std::atomic<long>));
  // The child spends nearly all its time inside saves, so most kills land in one.
  EXPECT_GT(killedMidSave, 0);
  // A killed save may leave its temporary file behind (nothing runs to remove it); such a file
  // never has the name of a configuration file or a descriptor, so no reader takes it for one.
  for (const std::string& name : temporaryFiles()) {
    const std::string end = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    EXPECT_TRUE(end != ".cfg" && end != ".xml") << name;
  }
}

TEST_F(CrashSaveTest, SaveThatRunsOutOfRoomFailsAndLeavesTheOldFile) {
  ZAV::ConfigWriter writer(true);
  ASSERT_TRUE(writer.writeConfig(&old_, "ux", ""));
  ASSERT_EQ(oldText_, testutil::readFile(path_));

  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file system takes a few kilobytes of the new text, then refuses more.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    testutil::TraceCapture trace(TRC1_ERROR);
    bool saved = writer.writeConfig(&new_, "ux", "");
    _exit(saved ? 1 : trace.hasLine("Failed to write to file: " + path_) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the saving child was ended by a signal";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the save succeeded; 3: no \"Failed to write\" line";
  EXPECT_EQ(oldText_, testutil::readFile(path_));
  EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
