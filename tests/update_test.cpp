// ConfigWriter::updateConfig: read, change and save of one configuration file under its lock, the
// bounded wait for the lock, and lock files that cannot be used.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "savetest.h"
#include "testutil.h"

using savetest::Home;
using savetest::listDir;
using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::ConfigWriter;
using ZAV::String;

namespace {

const char kOld[] = "INSTANCE= [\n\tSECTION=s [ { a=1 }  ]\n]\n";

long long millisecondsNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A change that puts key=value into section s of the default instance, and notes what it saw.
struct SetEntry {
  SetEntry(const char* k, const char* v) : key(k), value(v) {}
  std::string key, value;
  int calls = 0;
  bool existed = false;
  std::string seen;  // the configuration as the change got it
  bool operator()(AgentConfig& config, bool fileExisted) {
    calls++;
    existed = fileExisted;
    seen = testutil::dump(config);
    ZAV::InstanceConfig* instance = config.createInstance("");
    ZAV::ConfigSection* section = instance->getSection("s", "");
    if (!section) section = instance->addSection("s");
    section->writeEntry(String(key.c_str()), String(value.c_str()));
    return true;
  }
};

// Holds an exclusive flock on a file while it lives.
class Holder {
 public:
  explicit Holder(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CREAT, 0644)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(0, flock(fd_, LOCK_EX | LOCK_NB)) << path;
  }
  ~Holder() { close(fd_); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  int fd_;
};

}  // namespace

TEST(ConfigUpdateTest, ChangeGetsWhatTheFileHoldsAndItsResultIsSaved) {
  struct Case {
    const char* name;
    bool file;
    const char* seen;
    const char* saved;
  } cases[] = {
      {"existing file", true, "I:\nS:s||a=1\n",
       "INSTANCE= [\n\tSECTION=s [ { a=1 }  { b=2 }  ]\n]\n"},
      {"no file yet", false, "", "INSTANCE= [\n\tSECTION=s [ { b=2 }  ]\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    if (c.file) testutil::writeFile(h.configFile(), kOld);
    SetEntry change("b", "2");
    TraceCapture trace;
    EXPECT_TRUE(ConfigWriter(true).updateConfig("ux", "", std::ref(change)));
    EXPECT_EQ(1, change.calls);
    EXPECT_EQ(c.file, change.existed);
    EXPECT_EQ(c.seen, change.seen);
    EXPECT_EQ(c.saved, testutil::readFile(h.configFile()));
    EXPECT_TRUE(trace.hasLine("Updating config in file: " + h.configFile()));
    EXPECT_EQ(1, trace.countEvents("ConfigWriter::updateConfig", 0));
    // The lock file stays, for the next update; nothing else is left.
    EXPECT_EQ((std::vector<std::string>{h.configName(), h.configName() + ".lock"}),
              listDir(h.configDir()));
  }
}

TEST(ConfigUpdateTest, UpdatesThatCannotReadOrAreGivenUpSaveNothing) {
  struct Case {
    const char* name;
    std::string content;  // of the file before; empty: no file
    const char* productCode;
    bool changeAgrees;
    int calls;         // of the change
    const char* line;  // an error line expected ("%p": the file, "%n": the old text's length)
  } cases[] = {
      {"change gives up", kOld, "ux", false, 1, nullptr},
      {"file holds a NUL", std::string(kOld) + '\0', "ux", true, 0,
       "Error reading file: %p holds a NUL byte at offset %n"},
      {"file is not a config data stream", "INSTANCE= [\n", "ux", true, 0,
       "Could not find end of INSTANCE: INSTANCE= [\n"},
      {"product code leads out of the directory", kOld, "../ux", true, 0,
       "ConfigWriter::updateConfig: refused product code \"../ux\": it holds '/' or a NUL "
       "character"},
      {"empty product code", kOld, "", true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    testutil::writeFile(h.configFile(), c.content);
    int calls = 0;
    TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(ConfigWriter(true).updateConfig(c.productCode, "", [&](AgentConfig& config, bool) {
      calls++;
      config.createInstance("new");
      return c.changeAgrees;
    }));
    EXPECT_EQ(c.calls, calls);
    EXPECT_EQ(c.content, testutil::readFile(h.configFile()));
    if (c.line) {
      std::string line = c.line;
      if (line.find("%p") != std::string::npos) line.replace(line.find("%p"), 2, h.configFile());
      if (line.find("%n") != std::string::npos)
        line.replace(line.find("%n"), 2, std::to_string(sizeof kOld - 1));
      EXPECT_TRUE(trace.hasLine(line)) << line;
    } else {
      EXPECT_TRUE(trace.lines().empty());
    }
    for (const std::string& name : listDir(h.configDir()))
      EXPECT_TRUE(name == h.configName() || name == h.configName() + ".lock") << name;
  }
  Home h;
  EXPECT_FALSE(ConfigWriter(true).updateConfig("ux", "", ConfigWriter::Change()));
  EXPECT_TRUE(listDir(h.configDir()).empty());
}

TEST(ConfigUpdateTest, WaitForTheLockIsBoundedAndNamesTheFile) {
  Home h;
  testutil::writeFile(h.configFile(), kOld);
  SetEntry change("b", "2");
  {
    Holder holder(h.configFile() + ".lock");
    TraceCapture trace(TRC1_ERROR);
    long long start = millisecondsNow();
    EXPECT_FALSE(ConfigWriter(true).updateConfig("ux", "", std::ref(change), 150));
    EXPECT_GE(millisecondsNow() - start, 150);
    EXPECT_EQ(0, change.calls);
    EXPECT_EQ((std::vector<std::string>{"Could not lock config file " + h.configFile() +
                                        ": another change of it did not end in time"}),
              trace.lines());
    EXPECT_EQ(kOld, testutil::readFile(h.configFile()));
  }
  // Once the holder lets go, the update goes through.
  EXPECT_TRUE(ConfigWriter(true).updateConfig("ux", "", std::ref(change), 150));
  EXPECT_EQ(1, change.calls);
}

// The waiter sleeps until the holder closes the lock file, and then takes it at once.
TEST(ConfigUpdateTest, WaiterTakesTheLockWhenTheHolderLetsGo) {
  Home h;
  testutil::writeFile(h.configFile(), kOld);
  SetEntry change("b", "2");
  std::thread holding;
  {
    auto holder = std::make_unique<Holder>(h.configFile() + ".lock");
    holding = std::thread([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      holder.reset();
    });
    EXPECT_TRUE(ConfigWriter(true).updateConfig("ux", "", std::ref(change), 60000));
    holding.join();
  }
  EXPECT_EQ(1, change.calls);
}

// Only the lock file is locked: whoever may merely read the configuration file, and so flock it,
// cannot hold a change off.
TEST(ConfigUpdateTest, ReaderHoldingTheFileDoesNotHoldChangesOff) {
  Home h;
  testutil::writeFile(h.configFile(), kOld);
  SetEntry change("b", "2");
  Holder reader(h.configFile());
  EXPECT_TRUE(ConfigWriter(true).updateConfig("ux", "", std::ref(change), 150));
  EXPECT_EQ(1, change.calls);
}

TEST(ConfigUpdateTest, LockFileThatCannotBeUsedIsRefusedWithWhatToRemove) {
  struct Case {
    const char* name;
    bool file;           // whether the configuration file exists
    const char* reason;  // why the lock file cannot be used
  } cases[] = {
      {"a symbolic link", true, "it is a symbolic link"},
      {"a FIFO", true, "it is not a regular file"},
      {"a directory", true, "Is a directory"},
      {"a FIFO, and no file yet", false, "it is not a regular file"},
      {"another user's", true,
       "it belongs to uid 2000, neither the configuration file's owner (uid 0), root nor the "
       "caller (uid 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name == "another user's" && geteuid() != 0) continue;
    Home h;
    const std::string lock = h.configFile() + ".lock";
    const std::string elsewhere = h.root() + "/elsewhere";
    if (name == "a symbolic link") {
      ASSERT_EQ(0, symlink(elsewhere.c_str(), lock.c_str()));
    } else if (name == "a directory") {
      testutil::makeDirs(lock);
    } else if (name == "another user's") {
      testutil::writeFile(lock, "", 0600);
      ASSERT_EQ(0, chown(lock.c_str(), 2000, 2000));
    } else {
      ASSERT_EQ(0, mkfifo(lock.c_str(), 0644));
    }
    if (c.file) testutil::writeFile(h.configFile(), kOld);
    SetEntry change("b", "2");
    TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(ConfigWriter(true).updateConfig("ux", "", std::ref(change), 150));
    std::string line = "Could not lock config file " + h.configFile() + ": the lock file " + lock +
                       " cannot be used: " + c.reason;
    if (!c.file) line += "; " + h.configFile() + " does not exist yet";
    line += "; remove " + lock + " to let changes go ahead";
    EXPECT_EQ((std::vector<std::string>{line}), trace.lines());
    EXPECT_EQ(0, change.calls);
    if (c.file)
      EXPECT_EQ(kOld, testutil::readFile(h.configFile()));
    else
      EXPECT_FALSE(testutil::exists(h.configFile()));
    // What the lock file's name leads to is never created or written.
    EXPECT_FALSE(testutil::exists(elsewhere));
  }
}

// The lock file is made owner-only and given to the configuration file's owner; one that others
// could open is made owner-only before it is used.
TEST(ConfigUpdateTest, LockFileBelongsToTheFilesOwnerAndOnlyToIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an old lock file open to all" : "a new lock file");
    Home h;
    const std::string lock = h.configFile() + ".lock";
    testutil::writeFile(h.configFile(), kOld, 0640);
    ASSERT_EQ(0, chown(h.configFile().c_str(), 2000, 2000));
    if (existing) testutil::writeFile(lock, "", 0644);
    SetEntry change("b", "2");
    EXPECT_TRUE(ConfigWriter(true).updateConfig("ux", "", std::ref(change)));
    struct stat st = savetest::statOf(lock);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(existing ? 0u : 2000u, st.st_uid);
  }
}

// A caller who may write the file but not its directory cannot make the lock file: the change is
// refused, as the lock is the only thing that keeps changes apart.
TEST(ConfigUpdateTest, CallerWhoCannotCreateTheLockFileIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a file another user may write";
  Home h;
  testutil::writeFile(h.configFile(), kOld, 0666);
  ASSERT_EQ(0, chmod(h.configDir().c_str(), 0755));
  ASSERT_EQ(0, chmod(h.root().c_str(), 0755));
  ASSERT_EQ(0, chmod((h.root() + "/home").c_str(), 0755));
  const savetest::Identity user{2000, 2000, {2000}};
  savetest::ChildReport r = savetest::inChild(&user, [&] {
    TraceCapture trace(TRC1_ERROR);
    SetEntry change("b", "2");
    std::string out = ConfigWriter(true).updateConfig("ux", "", std::ref(change)) ? "1" : "0";
    for (const std::string& line : trace.lines()) out += "\n" + line;
    return out;
  });
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("0\nCould not lock config file " + h.configFile() + ": the lock file " +
                h.configFile() + ".lock cannot be made: Permission denied",
            r.text);
  EXPECT_EQ(kOld, testutil::readFile(h.configFile()));
  EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
}
