// AgentConfig::updateConfiguration: merging an update configuration into an existing one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "acfg.h"
#include "testutil.h"

using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigSection;
using ZAV::IndexOutOfBoundsException;
using ZAV::InstanceConfig;
using ZAV::String;

namespace {

using testutil::dump;
using testutil::fill;
using testutil::Inst;
using testutil::Sec;
using testutil::text;

// One row of the merge table. The expected text has a line "I:name" for an instance and
// "S:name|ID|key=value" for a section, so "S:t|1|j=w" is section t with ID 1. In the update, a
// section without entries is a request to delete, not an empty section to create.
struct MergeCase {
  const char* label;
  std::vector<Inst> orig;
  std::vector<Inst> update;
  std::string merged;
};

}  // namespace

// Fills two fresh configurations from a row, merges the second into the first and compares a text
// dump of the result. The dump shows order as well as content, so a section that lands in the
// wrong place fails too.
TEST(MergeTest, AppliesTheUpdateToOrig) {
  // In the row about the first section of a name and ID, orig holds s with n=1, s with ID x and
  // n=2, and s with n=3. The marker for s with an empty ID takes away n=1 only, which leaves n=2
  // and n=3 in their old order.
  const MergeCase cases[] = {
      {"a missing instance is created with every section that has entries",
       {{"x", {{"s", "", {{"k", "0"}}}}}},
       {{"a", {{"s", "", {{"k", "v"}, {"j", "w"}}}, {"gone", "", {}}, {"t", "1", {{"j", "w"}}}}}},
       "I:x\nS:s||k=0\nI:a\nS:s||k=v|j=w\nS:t|1|j=w\n"},
      {"entries are added or overwritten, the others kept",
       {{"a", {{"s", "", {{"a", "0"}, {"b", "2"}}}}}},
       {{"a", {{"s", "", {{"a", "1"}, {"c", "3"}}}}}},
       "I:a\nS:s||a=1|b=2|c=3\n"},
      {"another ID appends a section and leaves the existing one",
       {{"a", {{"s", "", {{"a", "0"}}}}}},
       {{"a", {{"s", "2", {{"k", "v"}}}}}},
       "I:a\nS:s||a=0\nS:s|2|k=v\n"},
      {"an entry-less section removes only the first section of that name and ID",
       {{"a", {{"s", "", {{"n", "1"}}}, {"s", "x", {{"n", "2"}}}, {"s", "", {{"n", "3"}}}}}},
       {{"a", {{"s", "", {}}}}},
       "I:a\nS:s|x|n=2\nS:s||n=3\n"},
      {"a removal then a section with entries gives a fresh section at the end",
       {{"a", {{"s", "", {{"a", "0"}, {"b", "1"}}}, {"t", "", {{"k", "v"}}}}}},
       {{"a", {{"s", "", {}}, {"s", "", {{"c", "2"}}}}}},
       "I:a\nS:t||k=v\nS:s||c=2\n"},
      {"sections the update does not name stay; added ones follow in the update's order",
       {{"a", {{"p", "", {{"k", "0"}}}, {"q", "", {{"k", "0"}}}}}},
       {{"a", {{"z", "", {{"k", "1"}}}, {"q", "", {{"k", "1"}}}, {"y", "", {{"k", "1"}}}}}},
       "I:a\nS:p||k=0\nS:q||k=1\nS:z||k=1\nS:y||k=1\n"},
      {"a deletion marker without a match does nothing, IDs match exactly",
       {{"a", {{"s", "1", {{"k", "0"}}}}}},
       {{"a", {{"s", "", {}}, {"t", "", {}}}}},
       "I:a\nS:s|1|k=0\n"},
      {"an update instance without sections only ensures the instance", {}, {{"a", {}}}, "I:a\n"},
      {"the existing instance is kept as it is when the update instance is empty",
       {{"a", {{"s", "", {{"k", "0"}}}}}},
       {{"a", {}}},
       "I:a\nS:s||k=0\n"},
      {"only the update's first instance is merged",
       {},
       {{"first", {{"s", "", {{"k", "v"}}}}}, {"second", {{"s", "", {{"k", "w"}}}}}},
       "I:first\nS:s||k=v\n"},
      {"the default instance merges like any other",
       {{"", {{"basic", "", {{"host", "a"}}}}}, {"other", {}}},
       {{"", {{"basic", "", {{"host", "b"}}}}}},
       "I:\nS:basic||host=b\nI:other\n"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.label);
    AgentConfig orig;
    AgentConfig update;
    fill(orig, c.orig);
    fill(update, c.update);
    // Dumped before the merge so that the last check can show the update is only read.
    const std::string before = dump(update);
    AgentConfig::updateConfiguration(orig, update);
    EXPECT_EQ(c.merged, dump(orig));
    EXPECT_EQ(before, dump(update));
  }
}

// An instance hands out one basic section even when it holds several. This removes the one handed
// out and checks that the answer moves to the remaining one, and that a start-up section which
// arrives through a merge is found as well.
TEST(MergeTest, SpecialSectionsFollowTheRememberedSectionRules) {
  AgentConfig orig;
  fill(orig, {{"a", {{"basic", "", {{"k", "0"}}}, {"basic", "x", {{"k", "1"}}}}}});
  AgentConfig update;
  fill(update, {{"a", {{"basic", "x", {}}, {"_UNIX_STARTUP_", "", {{"user", "root"}}}}}});
  InstanceConfig* target = orig.getInstance("a");
  // The section with ID x must be the one handed out at this point, otherwise its removal below
  // would prove nothing about the fallback.
  ASSERT_EQ("x", text(target->getBasicSection()->getID()));

  AgentConfig::updateConfiguration(orig, update);
  EXPECT_EQ("I:a\nS:basic||k=0\nS:_UNIX_STARTUP_||user=root\n", dump(orig));
  // The removed basic section is not handed out any more; the added start-up section is.
  ASSERT_NE(nullptr, target->getBasicSection());
  EXPECT_EQ("", text(target->getBasicSection()->getID()));
  // The remaining basic section has index 0, so the appended start-up section is at index 1.
  EXPECT_EQ(target->getSection(1u), target->getStartUpSection());
}

// The three update sections take the three paths: old is removed, s is merged in place, and n with
// ID 2 is added and then merged. That gives four lines, because an added section is traced twice.
// The removal line ends in a blank since the ID after the name is empty.
TEST(MergeTest, TracesEachStepAtDetailLevel) {
  AgentConfig orig;
  fill(orig, {{"a", {{"old", "", {{"x", "1"}}}, {"s", "", {{"a", "0"}}}}}});
  AgentConfig update;
  fill(update, {{"a", {{"old", "", {}}, {"s", "", {{"a", "1"}}}, {"n", "2", {{"k", "v"}}}}}});
  {
    TraceCapture trace(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
    AgentConfig::updateConfiguration(orig, update);
    EXPECT_EQ((std::vector<std::string>{"Removing section from orig: old ", "Merging properties",
                                        "Adding section to orig: n 2", "Merging properties"}),
              trace.lines());
    EXPECT_EQ(1, trace.countEvents("AgentConfig::updateConfiguration", 0));
    EXPECT_EQ(1, trace.countEvents("AgentConfig::updateConfiguration", 2));
    // The text lines and the entry and exit events must carry the same class word.
    for (const testutil::Record& r : trace.records()) EXPECT_EQ(0x800u, r.classWord);
  }
  EXPECT_EQ("I:a\nS:s||a=1\nS:n|2|k=v\n", dump(orig));
  {
    // The same update is applied again to the already merged orig, this time without the detail
    // class. Only text lines are checked here; entry and exit events are not part of lines().
    TraceCapture trace(TRC1_FLOW | TRC1_ERROR);
    AgentConfig::updateConfiguration(orig, update);
    EXPECT_TRUE(trace.lines().empty());
  }
}

TEST(MergeTest, UpdateWithoutInstancesThrowsAndLeavesOrigUnchanged) {
  AgentConfig orig;
  fill(orig, {{"a", {{"s", "", {{"k", "v"}}}}}});
  const std::string before = dump(orig);
  AgentConfig update;
  // The exception writes a line to standard output, which is captured so that its start can be
  // checked. The capture has to begin before the call that throws.
  testing::internal::CaptureStdout();
  EXPECT_THROW(AgentConfig::updateConfiguration(orig, update), IndexOutOfBoundsException);
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the output begins with the exception's name.
  EXPECT_EQ(0u, out.rfind("IndexOutOfBoundsException ", 0)) << out;
  EXPECT_EQ(before, dump(orig));
  EXPECT_EQ("", dump(update));
}

// The merge walks the update's section list while it changes orig's, so merging a configuration
// into itself must behave as merging an equal copy.
TEST(MergeTest, MergingAConfigurationIntoItselfActsOnACopy) {
  // The section e has no entries, so as an update it asks for its own removal. This makes the list
  // shrink during the merge, while s and t merely get their own values again.
  AgentConfig config;
  fill(config, {{"a", {{"s", "", {{"k", "v"}}}, {"e", "", {}}, {"t", "", {{"j", "w"}}}}}});
  // Both copies are taken before any merge, so expected is the result of merging two separate but
  // equal objects.
  AgentConfig expected(config);
  AgentConfig copy(config);
  AgentConfig::updateConfiguration(expected, copy);
  AgentConfig::updateConfiguration(config, config);
  EXPECT_EQ("I:a\nS:s||k=v\nS:t||j=w\n", dump(config));
  EXPECT_EQ(dump(expected), dump(config));
}
