// The time limits of the programs the library runs: how the environment sets them, and the
// line that reports a program killed at its limit.
#include "internal/children.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

// Checks how time limits are read from the environment and how a command run under one is
// reported. The first test sets both timeout variables to the same text and compares the resulting
// limits in milliseconds. The second runs real commands through the run helper and compares
// success, exit status, cause of the kill and captured trace lines.
ZAV_TRACE_UNIT()

namespace {

using ZAV::CommandLimits;

TEST(ChildrenTest, LimitsComeFromTheEnvironmentInSeconds) {
  struct Case {
    const char* value;  // null: unset
    unsigned toolMs;    // 0: the default
  };
  // Accepted values run from 0.001 to 86400 seconds, as plain digits with at most one point:
  // "1.25" gives 1250 ms. Signs, spaces, units, exponents and anything outside that range yield
  // the default.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"30", 30000},
      {"0.5", 500},
      {"1.25", 1250},
      {".75", 750},
      {"7.", 7000},
      {"86400", 86400000},
      {"0.001", 1},
      {"0", 0},
      {"0.000", 0},
      {"0.0001", 0},
      {"86401", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1s", 0},
      {"1e3", 0},
      {".", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testutil::ScopedEnv tool(ZAV::kToolTimeoutVariable, c.value);
    testutil::ScopedEnv query(ZAV::kQueryTimeoutVariable, c.value);
    // A zero resolves to a different default for each limit, so both are checked.
    EXPECT_EQ(c.toolMs ? c.toolMs : ZAV::kToolTimeoutMs, ZAV::configToolLimits().timeLimitMs);
    EXPECT_EQ(c.toolMs ? c.toolMs : ZAV::kQueryTimeoutMs, ZAV::queryLimits().timeLimitMs);
  }
  // Each variable sets its own limit only.
  testutil::ScopedEnv tool(ZAV::kToolTimeoutVariable, "2");
  testutil::ScopedEnv query(ZAV::kQueryTimeoutVariable, nullptr);
  EXPECT_EQ(2000u, ZAV::configToolLimits().timeLimitMs);
  EXPECT_EQ(ZAV::kQueryTimeoutMs, ZAV::queryLimits().timeLimitMs);
  // The table compares against these constants, so only literal numbers catch a changed default.
  EXPECT_EQ(300000u, ZAV::kToolTimeoutMs);
  EXPECT_EQ(10000u, ZAV::kQueryTimeoutMs);
}

bool run(const CommandLimits& limits, const char* command, int& status, std::string& killed) {
  // Supplies the trc that runWithin takes below.
  ZAV_TRACE("ChildrenTest::run", ZAV::TRACE_INTERNAL);
  ZAV::String out, err;
  return ZAV::runWithin(trc, limits, "ZAVAGT_TEST_TIMEOUT", command, status, out, err, killed);
}

TEST(ChildrenTest, KilledCommandIsNamedForTheCauseAndBothEndsAreDetailLines) {
  struct Case {
    unsigned timeLimitMs;
    const char* command;
    bool ran;
    std::string killed;
    std::vector<std::string> lines;
  };
  const std::string kill =
      "killed with its process group after the time limit of 0.25 seconds, set by "
      "ZAVAGT_TEST_TIMEOUT";
  const Case cases[] = {
      {250, "sleep 1000", false, kill, {"Command " + kill + ": sleep 1000"}},
      {60000,
       "/bin/sh -c 'sleep 5 & exit 0'",
       true,
       "",
       {"Command ended but left its output open; stopped reading after 0.2 seconds: /bin/sh -c "
        "'sleep 5 & exit 0'"}},
      {60000, "true", true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CommandLimits limits;
    limits.timeLimitMs = c.timeLimitMs;
    // Gives the "0.2 seconds" in the second case, where the background sleep holds the output open
    // after the shell exits.
    limits.graceMs = 200;
    testutil::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL);
    // Sentinels: a killed command must leave status at -5, and one that ran must clear "stale"
    // from killed.
    int status = -5;
    std::string killed = "stale";
    EXPECT_EQ(c.ran, run(limits, c.command, status, killed));
    EXPECT_EQ(c.ran ? 0 : -5, status);
    EXPECT_EQ(c.killed, killed);
    EXPECT_EQ(c.lines, trace.lines());
  }
  // Without detail lines nothing is written: the caller's error line carries the cause.
  CommandLimits limits;
  limits.timeLimitMs = 100;
  testutil::TraceCapture trace(TRC1_ERROR);
  int status = 0;
  std::string killed;
  EXPECT_FALSE(run(limits, "sleep 1000", status, killed));
  EXPECT_EQ(std::vector<std::string>{}, trace.lines());
}

}  // namespace
