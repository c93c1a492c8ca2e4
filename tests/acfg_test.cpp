/*
 * Exercises the in-memory configuration model from the bottom up: entries in a section, sections
 * in a base, named instances in an agent configuration. The tests build a small model by hand,
 * change it and compare what the getters give back, often flattened by names, layout or value into
 * one string so that order and content are checked together. Sections and instances belong to the
 * container that made them, so the returned pointers are used but not deleted here. The copy tests
 * rely on a copy sharing none of these objects with its source.
 */
#include "acfg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigBase;
using ZAV::ConfigSection;
using ZAV::InstanceConfig;
using ZAV::String;
using ZAV::XMLCh;

namespace {

std::string str(const String& s) { return std::string(s.c_str()); }

// Joins the names with commas and no quoting, so an empty name shows up only through its comma:
// the names b and "" give "b,".
std::string names(const Array<String>& a) {
  std::string out;
  for (unsigned i = 0; i < a.getSize(); i++) out += (i ? "," : "") + str(a[i]);
  return out;
}

// name:id of every section, in order.
std::string layout(const ConfigBase& base) {
  std::string out;
  for (unsigned i = 0; i < base.getNumSections(); i++) {
    ConfigSection* s = base.getSection(i);
    out += (i ? " " : "") + str(s->getName()) + ":" + str(s->getID());
  }
  return out;
}

std::string value(const ConfigSection* s, const char* key) {
  String v("<none>");
  s->getEntryValue(key, v);
  return str(v);
}

}  // namespace

TEST(ConfigSectionTest, EntriesAreSetReplacedAndLookedUp) {
  ConfigSection s("db");
  EXPECT_EQ("db", str(s.getName()));
  EXPECT_EQ("", str(s.getID()));
  s.writeEntry("port", "1918");
  s.writeEntry("host", "alpha");
  s.writeEntry("port", "1919");
  // The second write of port replaced the value where it stood. Had it removed and appended the
  // entry, the order would be host,port.
  EXPECT_EQ("port,host", names(s.getEntryNames()));
  EXPECT_EQ("1919", value(&s, "port"));

  String untouched("keep");
  EXPECT_FALSE(s.getEntryValue("missing", untouched));
  EXPECT_EQ("keep", str(untouched));

  s.setID("A");
  // The writes to the copy come before the checks on s, so entries or an ID shared between the two
  // would show up in s as port 1 or ID B.
  ConfigSection copy(s);
  copy.writeEntry("port", "1");
  copy.setID("B");
  EXPECT_EQ("1919", value(&s, "port"));
  EXPECT_EQ("A", str(s.getID()));
  EXPECT_EQ("B", str(copy.getID()));
}

// A section keeps its entries in one block that grows, gets an index past a few entries, and
// stores each key and value in one byte per character when it can: a long run of writes and
// removals of short and long values, narrow and wide, new keys and old, must read back exactly as
// a plain list of pairs in first-write order does, in the section and in copies taken along the
// way.
TEST(ConfigSectionTest, ManyWritesReadBackAsAListOfPairsInFirstWriteOrder) {
  const std::vector<std::string> values = {"",
                                           "v",
                                           "caf\xC3\xA9",  // fits in a byte per character
                                           "\xE2\x82\xAC 5",
                                           "\xF0\x9F\x98\x80",
                                           std::string(300, 'x'),
                                           std::string(40, 'y') + "\xE6\x9D\xB1",
                                           "a=b [c] {d} \\"};
  ConfigSection s("many");
  std::vector<std::pair<std::string, std::string>> expected;
  std::vector<std::pair<ConfigSection, decltype(expected)>> copies;
  // A fixed seed makes each run take the same 3000 steps, so a failure can be repeated. The
  // unsigned arithmetic wraps around by definition, which this kind of generator needs.
  unsigned long long state = 12345;
  for (int step = 0; step < 3000; step++) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the upper 31 bits, because the low bits of a generator that wraps at a power of two
    // repeat after short periods.
    unsigned pick = static_cast<unsigned>(state >> 33);
    // Keys from a pool that grows with the steps, so both new and existing keys are written;
    // some of them hold characters beyond one byte.
    unsigned k = pick % (step / 4 + 2);
    // The key depends on k alone, so drawing the same k again hits the same entry: k = 4 is
    // "key4", while k = 3 and k = 10 get the other prefix.
    std::string key = (k % 7 == 3 ? "\xC3\xBC" : "key") + std::to_string(k);
    // The digit makes most rewrites of a key a real change of value. It also means that the empty
    // string of the list is stored as "0" to "4", never as an empty value.
    std::string val = values[(pick >> 8) % values.size()] + std::to_string(step % 5);
    auto it = expected.begin();
    while (it != expected.end() && it->first != key) ++it;
    // Steps 6, 13, 20 and so on remove. Keys that were never written or are already gone are drawn
    // too, and then removeEntry has to return false.
    if (step % 7 == 6) {
      // Now and then a key is taken out instead; written again later, it goes to the end.
      EXPECT_EQ(it != expected.end(), s.removeEntry(String(key.c_str()))) << key;
      if (it != expected.end()) expected.erase(it);
      continue;
    }
    s.writeEntry(String(key.c_str()), String(val.c_str()));
    if (it == expected.end())
      expected.emplace_back(key, val);
    else
      it->second = val;
    // Removal steps have continued before this line. Step 1000 is one of them (1000 % 7 = 6), so
    // copies are taken at steps 0, 500, 1500, 2000 and 2500, and a sixth after the loop.
    if (step % 500 == 0) copies.emplace_back(s, expected);
  }
  copies.emplace_back(s, expected);
  // The copies are compared only after the last write to s, so a copy that still shared storage
  // with s would show later entries than its list holds.
  for (const auto& [section, pairs] : copies) {
    Array<String> keys = section.getEntryNames();
    // Has to stop the test on a mismatch, because the loop below indexes pairs by the number of
    // keys.
    ASSERT_EQ(pairs.size(), keys.getSize());
    for (unsigned i = 0; i < keys.getSize(); i++) {
      ASSERT_EQ(pairs[i].first, str(keys[i])) << i;
      EXPECT_EQ(pairs[i].second, value(&section, pairs[i].first.c_str())) << pairs[i].first;
    }
    // k is unsigned, so no step can have written a key with a minus sign.
    EXPECT_EQ("<none>", value(&section, "key-1"));
  }
}

TEST(ConfigSectionTest, KeysMatchByTheirCharactersOnly) {
  ConfigSection s("keys");
  s.writeEntry(String("caf\xC3\xA9"), String("1"));
  // The same four characters as the key above, given as XMLCh units with a closing zero instead of
  // UTF-8 bytes. Both ways of building the String must find the one entry.
  const XMLCh wide[] = {u'c', u'a', u'f', 0x00E9, 0};
  EXPECT_EQ("1", value(&s, "caf\xC3\xA9"));
  String v;
  EXPECT_TRUE(s.getEntryValue(String(wide), v));
  // The near misses are a last letter without its accent, a mere prefix, and the empty key, which
  // stays unknown until it is written below.
  EXPECT_FALSE(s.getEntryValue(String("cafe"), v));
  EXPECT_FALSE(s.getEntryValue(String("caf"), v));
  EXPECT_FALSE(s.getEntryValue(String(""), v));
  s.writeEntry(String(""), String("empty key"));
  EXPECT_EQ("empty key", value(&s, ""));
  EXPECT_EQ("caf\xC3\xA9,", names(s.getEntryNames()));
}

TEST(ConfigSectionTest, RemoveEntryTakesOneKeyAndKeepsTheOrderOfTheOthers) {
  ConfigSection section("db");
  section.writeEntry("host", "h");
  section.writeEntry("port", "1");
  section.writeEntry("user", "u");
  EXPECT_TRUE(section.removeEntry("port"));
  EXPECT_EQ("host,user", names(section.getEntryNames()));
  EXPECT_EQ("<none>", value(&section, "port"));
  EXPECT_EQ("u", value(&section, "user"));
  EXPECT_FALSE(section.removeEntry("port"));
  // Keys are case-sensitive, so this is a miss as well, and host must still be there afterwards.
  EXPECT_FALSE(section.removeEntry("Host"));
  EXPECT_EQ("host,user", names(section.getEntryNames()));

  // A copy is not affected, and a written-again key goes last.
  ConfigSection copy(section);
  EXPECT_TRUE(section.removeEntry("host"));
  section.writeEntry("host", "new");
  EXPECT_EQ("user,host", names(section.getEntryNames()));
  EXPECT_EQ("host,user", names(copy.getEntryNames()));
  EXPECT_EQ("h", value(&copy, "host"));
}

TEST(ConfigBaseTest, RemembersTheLastSpecialSectionOfEachKind) {
  ConfigBase base;
  EXPECT_EQ(nullptr, base.getBasicSection());
  EXPECT_EQ(nullptr, base.getStartUpSection());
  ConfigSection* basic1 = base.addSection("basic");
  ConfigSection* basic2 = base.addSection("basic");
  EXPECT_NE(basic1, basic2);
  EXPECT_EQ(2u, base.getNumSections());
  EXPECT_EQ(basic2, base.getBasicSection());

  ConfigSection* win = base.addSection("_WIN32_STARTUP_");
  // The Windows and the Unix start-up names share one remembered slot, so the section added last
  // takes it, whichever of the two names it has.
  EXPECT_EQ(win, base.getStartUpSection());
  ConfigSection* startUp = base.addSection("_UNIX_STARTUP_");
  EXPECT_EQ(startUp, base.getStartUpSection());

  // Names that differ only in case are ordinary sections.
  base.addSection("Basic");
  base.addSection("_unix_startup_");
  EXPECT_EQ(basic2, base.getBasicSection());
  EXPECT_EQ(startUp, base.getStartUpSection());
  // Six sections were added, with indexes 0 to 5, so 6 is the first index past the end.
  EXPECT_EQ(nullptr, base.getSection(6u));
  EXPECT_EQ(nullptr, base.getSection(100u));
}

TEST(ConfigBaseTest, LookUpAndRemovalMatchNameAndIDExactly) {
  ConfigBase base;
  base.addSection("a");
  base.addSection("a")->setID("1");
  base.addSection("a")->setID("1");
  // Marks the third section, since its name and ID equal those of the second. The marker tells
  // later which of the two was removed.
  base.getSection(2u)->writeEntry("third", "x");
  ConfigSection* second = base.getSection(1u);

  EXPECT_EQ(second, base.getSection("a", "1"));
  // An empty ID is matched like any other ID: it finds the section without one and is no wildcard.
  EXPECT_EQ(base.getSection(0u), base.getSection("a", ""));
  EXPECT_EQ(nullptr, base.getSection("A", "1"));
  EXPECT_EQ(nullptr, base.getSection("a", "2"));

  base.removeSection("a", "1");
  // Only the first match went. The marked section moved from index 2 to index 1, as the next check
  // shows.
  EXPECT_EQ("a: a:1", layout(base));
  EXPECT_EQ("x", value(base.getSection(1u), "third"));
  base.removeSection("a", "9");  // no match: nothing happens
  EXPECT_EQ("a: a:1", layout(base));
  base.removeSection("a", "");
  base.removeSection("a", "1");
  EXPECT_EQ(0u, base.getNumSections());
}

TEST(ConfigBaseTest, RemovingARememberedSectionFallsBackToTheLastOfItsKind) {
  ConfigBase base;
  ConfigSection* basic1 = base.addSection("basic");
  base.addSection("basic")->setID("2");
  base.addSection("_UNIX_STARTUP_");
  ConfigSection* other = base.addSection("other");

  base.removeSection("basic", "2");
  // With the later basic section gone, the earlier one is remembered again. The pointer taken
  // before the removal must still be valid.
  EXPECT_EQ(basic1, base.getBasicSection());
  EXPECT_NE(nullptr, base.getStartUpSection());
  base.removeSection("basic", "");
  EXPECT_EQ(nullptr, base.getBasicSection());
  base.removeSection("_UNIX_STARTUP_", "");
  EXPECT_EQ(nullptr, base.getStartUpSection());
  EXPECT_EQ(other, base.getSection(0u));
}

TEST(ConfigBaseTest, CopyIsDeepAndRemembersTheLastBasicSection) {
  InstanceConfig source("inst");
  source.addSection("basic")->writeEntry("k", "first");
  source.addSection("db")->writeEntry("port", "1");
  source.addSection("basic")->writeEntry("k", "third");
  source.addSection("_WIN32_STARTUP_");

  // Made on the heap so that it can be deleted while the source lives on. The reads after the
  // delete would go wrong if the two shared sections.
  auto* copy = new InstanceConfig(source);
  EXPECT_EQ("inst", str(copy->getName()));
  EXPECT_EQ(layout(source), layout(*copy));
  // The remembered pointers must lead into the copy itself, to its sections at index 2 and 3, and
  // not back to those of the source.
  EXPECT_EQ(copy->getSection(2u), copy->getBasicSection());
  EXPECT_EQ("third", value(copy->getBasicSection(), "k"));
  EXPECT_EQ(copy->getSection(3u), copy->getStartUpSection());
  EXPECT_NE(source.getSection(1u), copy->getSection(1u));

  copy->getSection(1u)->writeEntry("port", "2");
  EXPECT_EQ("1", value(source.getSection(1u), "port"));
  delete copy;
  EXPECT_EQ("1", value(source.getSection(1u), "port"));
  EXPECT_EQ("third", value(source.getBasicSection(), "k"));
}

TEST(AgentConfigTest, InstancesAreCreatedOnceAndFoundByName) {
  AgentConfig config;
  EXPECT_EQ(0u, config.getInstanceNames().getSize());
  InstanceConfig* b = config.createInstance("b");
  InstanceConfig* def = config.createInstance("");
  EXPECT_EQ(b, config.createInstance("b"));
  // The second createInstance("b") returned the existing object and added no name. The empty name
  // is an instance of its own, listed after b in order of creation.
  EXPECT_EQ("b,", names(config.getInstanceNames()));
  EXPECT_EQ(def, config.getInstance(""));
  EXPECT_TRUE(config.containsInstance(""));
  EXPECT_FALSE(config.containsInstance("c"));
  EXPECT_EQ(nullptr, config.getInstance("c"));
  EXPECT_EQ("", str(def->getName()));
}

TEST(AgentConfigTest, CopyOwnsItsInstances) {
  AgentConfig config;
  config.createInstance("x")->addSection("s")->writeEntry("k", "v");
  config.createInstance("")->addSection("basic")->writeEntry("HOST", "h");

  auto* copy = new AgentConfig(config);
  EXPECT_EQ("x,", names(copy->getInstanceNames()));
  InstanceConfig* cx = copy->getInstance("x");
  ASSERT_NE(nullptr, cx);
  EXPECT_NE(config.getInstance("x"), cx);
  cx->getSection(0u)->writeEntry("k", "changed");
  copy->createInstance("new");
  EXPECT_EQ("v", value(config.getInstance("x")->getSection(0u), "k"));
  EXPECT_FALSE(config.containsInstance("new"));
  // The instance with the empty name is copied along with its remembered basic section, and not
  // just its plain list of sections.
  EXPECT_EQ("h", value(copy->getInstance("")->getBasicSection(), "HOST"));
  delete copy;
  EXPECT_EQ("v", value(config.getInstance("x")->getSection(0u), "k"));
}
