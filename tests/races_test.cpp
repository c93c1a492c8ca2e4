// An agent user who owns the configuration directory, racing root's reads, saves and locked
// updates: a step of the attacker's runs between two system calls of the library (a directory on
// the way swapped for a link to a root directory, the file's name flipped to a link to a root-only
// file, the lock file replaced), and whatever the library then does, no root file changes, nothing
// root-only is read into the configuration, and nothing of the attacker's is left behind. The
// other steps of the same kind (leftovers of killed saves, the file-size limit) are here too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cfgp.h"
#include "savetest.h"
#include "syscalls.h"
#include "testutil.h"

using savetest::Home;
using savetest::listDir;
using savetest::statOf;
using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::ConfigWriter;

namespace {

const uid_t kAgent = 2000;
const char kRootText[] = "root:x:0:0:root:/root:/bin/sh\n";
const char kSecret[] = "INSTANCE= [\n\tSECTION=s [ { k=root-only secret }  ]\n]\n";
const char kAgentText[] = "INSTANCE= [\n\tSECTION=s [ { k=agent }  ]\n]\n";

// The install home of an agent whose configuration directory belongs to the agent user, and a
// directory of root's beside it with a root file ("passwd") and a root-only one ("secret").
class AgentHome {
 public:
  AgentHome() : rootDir_(h_.root() + "/rootonly") {
    testutil::makeDirs(rootDir_);
    chmod(rootDir_.c_str(), 0755);
    testutil::writeFile(rootDir_ + "/passwd", kRootText, 0644);
    testutil::writeFile(rootDir_ + "/secret", kSecret, 0600);
    agentDir_ = h_.configDir() + "d";
    testutil::makeDirs(agentDir_);
    own(agentDir_);
    own(h_.configDir());
  }
  static void own(const std::string& path) { EXPECT_EQ(0, lchown(path.c_str(), kAgent, kAgent)); }
  // A link of the agent's.
  static void plant(const std::string& target, const std::string& at) {
    ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
    own(at);
  }
  const Home& home() const { return h_; }
  std::string file() const { return h_.configFile(); }
  const std::string& rootDir() const { return rootDir_; }
  const std::string& agentDir() const { return agentDir_; }

  // Root's files as they were made.
  void expectRootFilesUntouched() const {
    EXPECT_EQ(kRootText, testutil::readFile(rootDir_ + "/passwd"));
    EXPECT_EQ(kSecret, testutil::readFile(rootDir_ + "/secret"));
    for (const char* name : {"/passwd", "/secret"}) {
      struct stat st = statOf(rootDir_ + name);
      EXPECT_EQ(0u, st.st_uid) << name;
      EXPECT_EQ(std::string(name) == "/passwd" ? 0644u : 0600u, st.st_mode & 07777) << name;
    }
    EXPECT_EQ((std::vector<std::string>{"passwd", "secret"}), listDir(rootDir_));
  }

 private:
  Home h_;
  std::string rootDir_;
  std::string agentDir_;
};

AgentConfig changed() {
  AgentConfig config;
  config.createInstance("")->addSection("s")->writeEntry("k", "new");
  return config;
}

bool setEntry(AgentConfig& config, bool) {
  ZAV::InstanceConfig* instance = config.createInstance("");
  ZAV::ConfigSection* section = instance->getSection("s", "");
  if (!section) section = instance->addSection("s");
  section->writeEntry("k", "new");
  return true;
}

// The name of the agent's configuration file inside its directory: the link the agent keeps.
std::string linkedName(const AgentHome& a) { return a.agentDir() + "/passwd"; }

// The configuration file is the agent's link to a file in the agent's directory.
void linkIntoTheAgentsDirectory(const AgentHome& a) {
  testutil::writeFile(linkedName(a), kAgentText);
  AgentHome::own(linkedName(a));
  AgentHome::plant("d/passwd", a.file());
}

// The agent's directory is moved aside and a link to root's directory takes its name.
void swapTheAgentsDirectory(const AgentHome& a) {
  ASSERT_EQ(0, rename(a.agentDir().c_str(), (a.agentDir() + ".old").c_str()));
  AgentHome::plant(a.rootDir(), a.agentDir());
}

}  // namespace

// Each row: how the agent sets the scene, the step it runs between two of root's calls, and the
// operation root runs. Whatever the operation's result, root's files stay as they were.
TEST(RaceTest, AgentStepsBetweenRootsCallsReachNoRootFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play root and the agent user";
  enum class Op { SAVE, UPDATE, READ };
  struct Row {
    const char* name;
    Op op;
    syscalls::Kind kind;  // the step runs before the first call of this kind ...
    const char* called;   // ... given this name (empty: the first call of the kind)
    std::function<void(const AgentHome&)> scene;
    std::function<void(const AgentHome&)> step;
  } rows[] = {
      // The configuration file is the agent's link into the agent's directory; the directory is
      // swapped for a link to root's once the walk has passed it.
      {"save: directory on the way swapped before the new file is made", Op::SAVE, syscalls::CREATE,
       "", linkIntoTheAgentsDirectory, swapTheAgentsDirectory},
      {"save: directory on the way swapped before the rename", Op::SAVE, syscalls::RENAMEAT, "",
       linkIntoTheAgentsDirectory, swapTheAgentsDirectory},
      {"save: directory on the way a link to root's from the start", Op::SAVE, syscalls::WALK, "",
       [](const AgentHome& a) {
         ASSERT_EQ(0, rmdir(a.agentDir().c_str()));
         AgentHome::plant(a.rootDir(), a.agentDir());
         AgentHome::plant("d/passwd", a.file());
       },
       [](const AgentHome&) {}},
      {"save: the file's name flipped to a link to a root file before the rename", Op::SAVE,
       syscalls::RENAMEAT, "",
       [](const AgentHome& a) {
         testutil::writeFile(a.file(), kAgentText);
         AgentHome::own(a.file());
       },
       [](const AgentHome& a) {
         ASSERT_EQ(0, unlink(a.file().c_str()));
         AgentHome::plant(a.rootDir() + "/passwd", a.file());
       }},
      {"read: the file's name flipped to a link to a root-only file after the walk", Op::READ,
       syscalls::OPENAT, "",
       [](const AgentHome& a) {
         testutil::writeFile(a.file(), kAgentText);
         AgentHome::own(a.file());
       },
       [](const AgentHome& a) {
         ASSERT_EQ(0, unlink(a.file().c_str()));
         AgentHome::plant(a.rootDir() + "/secret", a.file());
       }},
      {"update: the lock file replaced by a link to a root file before it is opened", Op::UPDATE,
       syscalls::OPENAT, "",
       [](const AgentHome& a) {
         testutil::writeFile(a.file(), kAgentText);
         AgentHome::own(a.file());
       },
       [](const AgentHome& a) { AgentHome::plant(a.rootDir() + "/passwd", a.file() + ".lock"); }},
      {"update: directory on the way swapped while the lock is waited for", Op::UPDATE,
       syscalls::FLOCK, "", linkIntoTheAgentsDirectory, swapTheAgentsDirectory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentHome a;
    row.scene(a);
    bool result = false;
    bool stepped = false;
    AgentConfig read;
    {
      syscalls::Interposer interposer(syscalls::stepBefore(
          row.kind, *row.called ? 0 : 1,
          [&] {
            stepped = true;
            row.step(a);
          },
          row.called));
      TraceCapture trace;
      if (row.op == Op::SAVE) {
        AgentConfig config = changed();
        result = ConfigWriter(true).writeConfig(&config, "ux", "");
      } else if (row.op == Op::UPDATE) {
        result = ConfigWriter(true).updateConfig("ux", "", setEntry);
      } else {
        result = ZAV::ConfigParser::parseConfig("ux", "", &read);
      }
    }
    EXPECT_TRUE(stepped) << "the library made no such call";
    a.expectRootFilesUntouched();
    if (row.op == Op::READ && result) {
      ZAV::String value;
      read.getInstance("")->getSection("s", "")->getEntryValue("k", value);
      EXPECT_EQ("agent", std::string(ZAV::CharStar(value).get()));
    }
    // No temporary file is left in the agent's directories either.
    for (const std::string& dir :
         {a.home().configDir(), a.agentDir() + "/", a.agentDir() + ".old/"})
      for (const std::string& name : listDir(dir))
        EXPECT_EQ(std::string::npos, name.find(".zavcfg.")) << dir << name;
  }
}

// The read of a locked update that meets a root-only file where the agent's was is refused; the
// change is not saved, least of all as the agent's.
TEST(RaceTest, UpdateDoesNotReadARootOnlyFileFlippedInAfterTheLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play root and the agent user";
  AgentHome a;
  testutil::writeFile(a.file(), kAgentText);
  AgentHome::own(a.file());
  bool result;
  bool flipped = false;
  TraceCapture trace;
  {
    // The file is opened for reading once the lock is had and its name walked again.
    int walks = 0;
    syscalls::Interposer interposer([&](syscalls::Kind kind, int, const char* name) {
      if (kind == syscalls::OPENAT && std::string(name) == a.home().configName() && ++walks == 1) {
        EXPECT_EQ(0, unlink(a.file().c_str()));
        AgentHome::plant(a.rootDir() + "/secret", a.file());
        flipped = true;
      }
      return syscalls::Verdict::proceed();
    });
    result = ConfigWriter(true).updateConfig("ux", "", setEntry);
  }
  ASSERT_TRUE(flipped);
  EXPECT_FALSE(result);
  a.expectRootFilesUntouched();
  char target[4096];
  ssize_t n = readlink(a.file().c_str(), target, sizeof target);
  ASSERT_GT(n, 0) << "the link was replaced by a save";
}

// A save killed before its rename leaves its new file behind; a locked update of the same file
// removes it later, and nothing else.
TEST(RaceTest, LockedUpdateRemovesWhatKilledSavesLeft) {
  Home h;
  testutil::writeFile(h.configFile(), kAgentText);
  const std::string stale = h.configDir() + ".zavcfg." + h.configName() + ".AbC123";
  const std::string fresh = h.configDir() + ".zavcfg." + h.configName() + ".XyZ789";
  const std::string otherFile = h.configDir() + ".zavcfg.other.cfg.QwE456";
  for (const std::string& path : {stale, fresh, otherFile}) testutil::writeFile(path, "partial");
  // Changed well before this process started: left by an earlier one.
  for (const std::string& path : {stale, otherFile}) {
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  }
  AgentConfig config = changed();
  // A plain save takes no lock: it leaves every such file alone.
  ASSERT_TRUE(ConfigWriter(true).writeConfig(&config, "ux", ""));
  EXPECT_TRUE(testutil::exists(stale));
  TraceCapture trace(TRC1_DETAIL);
  ASSERT_TRUE(ConfigWriter(true).updateConfig("ux", "", setEntry));
  EXPECT_FALSE(testutil::exists(stale));
  EXPECT_TRUE(trace.hasLine("Removed " + stale + ", left by a save that did not end"));
  // One that may belong to a save still running, and another file's, stay.
  EXPECT_TRUE(testutil::exists(fresh));
  EXPECT_TRUE(testutil::exists(otherFile));
}
