// Threads that share no configuration may use the library at the same time: several threads each
// write, parse and merge configurations of their own and save and read back a configuration file
// of their own, with every trace record captured, while another thread keeps changing the trace
// flags. Threads and processes that change one configuration file through updateConfig lose none
// of one another's changes. Run under ThreadSanitizer by scripts/tsan; it runs in the plain
// suites as well.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cfgp.h"
#include "savetest.h"
#include "testutil.h"
#include "zav.h"

using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::ConfigSection;
using ZAV::String;

namespace {

const int kWorkers = 6;
const int kRounds = 200;
const int kSaveEvery = 25;

String written(const AgentConfig& config) {
  String text;
  EXPECT_TRUE(ZAV::ConfigDataStreamWriter(&config, true).write(text));
  return text;
}

// The configuration of worker w: two instances of five sections, with values that need escapes.
void fill(AgentConfig& config, int w) {
  for (const char* instance : {"", "db"}) {
    ZAV::InstanceConfig* target = config.createInstance(String(instance));
    for (int s = 0; s < 5; s++) {
      ConfigSection* section = target->addSection(String(("s" + std::to_string(s)).c_str()));
      if (s % 2) section->setID(String(("id" + std::to_string(w)).c_str()));
      for (int k = 0; k < 8; k++) {
        std::string value = "w" + std::to_string(w) + "[" + std::to_string(k) + "]={\\}";
        section->writeEntry(String(("k" + std::to_string(k)).c_str()), String(value.c_str()));
      }
    }
  }
}

void work(int w, std::atomic<int>& failures) {
  AgentConfig config;
  fill(config, w);
  const String text = written(config);
  const String productCode(("p" + std::to_string(w)).c_str());
  ZAV::ConfigWriter writer(true);
  for (int round = 0; round < kRounds; round++) {
    AgentConfig copy;
    if (!ZAV::ConfigDataStreamParser(text).parse(copy) || written(copy) != text) failures++;

    // One entry changed, one section dropped, one added.
    AgentConfig update;
    ZAV::InstanceConfig* changes = update.createInstance(String("db"));
    changes->addSection(String("s0"))
        ->writeEntry(String("k3"), String(std::to_string(round).c_str()));
    changes->addSection(String("s2"));
    changes->addSection(String("new"))->writeEntry(String("k"), String("v"));
    AgentConfig::updateConfiguration(copy, update);
    ZAV::InstanceConfig* merged = copy.getInstance(String("db"));
    String value;
    if (!merged || !merged->getSection(String("s0"), String()) ||
        !merged->getSection(String("s0"), String())->getEntryValue(String("k3"), value) ||
        value != std::to_string(round).c_str() || merged->getSection(String("s2"), String()) ||
        !merged->getSection(String("new"), String()) || merged->getNumSections() != 5)
      failures++;

    if (round % kSaveEvery == 0) {
      AgentConfig readBack;
      if (!writer.writeConfig(&copy, productCode, String()) ||
          !ZAV::ConfigParser::parseConfig(productCode, String(), &readBack) ||
          written(readBack) != written(copy))
        failures++;
    }
  }
}

TEST(ConcurrencyTest, WorkersAgreeAndTraceEventsPairWhileFlagsChange) {
  testutil::InstallHome home;
  TraceCapture trace(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) workers.emplace_back(work, w, std::ref(failures));
  std::thread flipper([&done] {
    const unsigned settings[] = {0, TRC1_ERROR, TRC1_FLOW, TRC1_DETAIL | TRC1_ERROR,
                                 TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR};
    for (unsigned i = 0; !done.load(); i++) {
      TRC1_SetFlags(settings[i % 5]);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  for (std::thread& t : workers) t.join();
  done = true;
  flipper.join();

  EXPECT_EQ(failures.load(), 0);
  // The flags are read once on entry, so each operation that wrote its entry event wrote its exit
  // event too, however often the flags changed in between.
  std::map<std::string, int> open;
  for (const testutil::Record& r : trace.records()) {
    EXPECT_EQ(r.kind == -1, !r.text.empty()) << r.name;
    if (r.kind == 0) open[r.name]++;
    if (r.kind == 2) open[r.name]--;
  }
  EXPECT_FALSE(open.empty());
  for (const auto& [name, balance] : open) EXPECT_EQ(balance, 0) << name;
}

// Copies share their characters, across threads too: texts and configurations copied from one
// source that every thread only reads, then changed and dropped in each thread, leave the source
// and every other thread's copy as they were.
TEST(ConcurrencyTest, CopiesOfSharedTextsChangeAndDieInEveryThreadAlone) {
  AgentConfig source;
  fill(source, 0);
  const String text = written(source);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&source, &text, &failures, w] {
      const String mark(("w" + std::to_string(w)).c_str());
      for (int round = 0; round < kRounds; round++) {
        String mine(text);
        mine.append(mark);
        if (mine.length() != text.length() + mark.length()) failures++;
        AgentConfig copy(source);
        ConfigSection* section = copy.getInstance(String("db"))->getSection(1);
        section->writeEntry(String("k0"), mark);
        section->setID(mark);
        AgentConfig parsed;
        if (!ZAV::ConfigDataStreamParser(text).parse(parsed) || written(parsed) != text) failures++;
        String value;
        if (!section->getEntryValue(String("k0"), value) || value != mark) failures++;
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(written(source) == text);
}

// Adds count entries <prefix><i>=<i> to section s of the default instance, one updateConfig each.
// The number of updates that failed.
int addEntries(const std::string& prefix, int count) {
  ZAV::ConfigWriter writer(true);
  int failed = 0;
  for (int i = 0; i < count; i++) {
    const std::string key = prefix + std::to_string(i);
    bool ok = writer.updateConfig(
        String("ux"), String(),
        [&](AgentConfig& config, bool) {
          ZAV::InstanceConfig* instance = config.createInstance(String());
          ConfigSection* section = instance->getSection(String("s"), String());
          if (!section) section = instance->addSection(String("s"));
          section->writeEntry(String(key.c_str()), String(std::to_string(i).c_str()));
          return true;
        },
        120000);
    if (!ok) failed++;
  }
  return failed;
}

// The keys of section s of the default instance in the configuration file.
std::vector<std::string> savedKeys() {
  AgentConfig config;
  std::vector<std::string> keys;
  EXPECT_TRUE(ZAV::ConfigParser::parseConfig(String("ux"), String(), &config));
  ZAV::InstanceConfig* instance = config.getInstance(String());
  ConfigSection* section = instance ? instance->getSection(String("s"), String()) : nullptr;
  if (!section) return keys;
  ZAV::Array<String> names = section->getEntryNames();
  for (unsigned i = 0; i < names.getSize(); i++) keys.push_back(testutil::text(names[i]));
  return keys;
}

TEST(ConcurrencyTest, UpdatesOfOneFileFromProcessesAndThreadsLoseNothing) {
  struct Case {
    const char* name;
    bool processes;  // else threads of this process
    int workers;
    int updates;  // by each worker
  } cases[] = {{"two processes", true, 2, 200}, {"four threads", false, 4, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    savetest::Home home;
    TraceCapture trace(TRC1_ERROR);
    std::atomic<int> failed{0};
    if (c.processes) {
      std::vector<pid_t> children;
      for (int w = 0; w < c.workers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(addEntries("p" + std::to_string(w) + "_", c.updates) == 0 ? 0 : 1);
        children.push_back(pid);
      }
      for (pid_t pid : children) {
        int status = -1;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
      }
    } else {
      std::vector<std::thread> threads;
      for (int w = 0; w < c.workers; w++)
        threads.emplace_back(
            [&failed, &c, w] { failed += addEntries("t" + std::to_string(w) + "_", c.updates); });
      for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(0, failed.load());
    EXPECT_TRUE(trace.lines().empty());
    std::vector<std::string> keys = savedKeys();
    EXPECT_EQ(static_cast<std::size_t>(c.workers * c.updates), keys.size());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys.end(), std::unique(keys.begin(), keys.end()));
    for (int w = 0; w < c.workers; w++)
      for (int i = 0; i < c.updates; i += 49) {
        const std::string key =
            (c.processes ? "p" : "t") + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), key)) << key;
      }
  }
}

}  // namespace
