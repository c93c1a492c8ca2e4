/*
 * Checks two string-keyed maps: StrStrMap, which holds strings, and StrPtrMap, which holds
 * pointers and can own them through a release function. The tests fill a map with put, then
 * compare getKeys, rendered by the keys helper, with the expected insertion order, and look up
 * values with get, find and contains. For StrPtrMap a shared table counts releases by address, and
 * the totals are compared after the map has gone out of scope.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zav.h"

using ZAV::Array;
using ZAV::String;
using ZAV::StrPtrMap;
using ZAV::StrStrMap;

namespace {

std::string utf8(const String& s) { return std::string(s.c_str().get()); }

std::vector<std::string> keys(const Array<String>& a) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < a.getSize(); i++) out.push_back(utf8(a[i]));
  return out;
}

TEST(StrStrMapTest, KeysKeepFirstInsertionOrderAndPutReplacesInPlace) {
  StrStrMap m;
  m.put("zeta", "1");
  m.put("alpha", "2");
  m.put("mid", "3");
  // Putting an existing key changes its value but neither its position nor the size.
  m.put("alpha", "two");
  EXPECT_EQ((std::vector<std::string>{"zeta", "alpha", "mid"}), keys(m.getKeys()));
  EXPECT_EQ(3u, m.getSize());

  String value("preset");
  ASSERT_TRUE(m.get("alpha", value));
  EXPECT_EQ("two", utf8(value));
  ASSERT_NE(nullptr, m.find("mid"));
  EXPECT_EQ("3", utf8(*m.find("mid")));
  EXPECT_TRUE(m.contains("zeta"));

  // A failed get leaves the output argument as it was, so the preset text must survive.
  value = "preset";
  EXPECT_FALSE(m.get("Alpha", value));  // keys are exact
  EXPECT_EQ("preset", utf8(value));
  EXPECT_EQ(nullptr, m.find(""));
  EXPECT_FALSE(m.contains("missing"));
}

TEST(StrStrMapTest, CopiesAreIndependent) {
  StrStrMap original;
  original.put("a", "1");
  original.put("b", "2");

  StrStrMap copy(original);
  copy.put("a", "changed");
  copy.put("c", "3");
  original.put("d", "4");

  EXPECT_EQ((std::vector<std::string>{"a", "b", "d"}), keys(original.getKeys()));
  EXPECT_EQ("1", utf8(*original.find("a")));
  EXPECT_FALSE(original.contains("c"));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keys(copy.getKeys()));
  EXPECT_EQ("changed", utf8(*copy.find("a")));

  StrStrMap assigned;
  assigned.put("old", "x");
  // Assignment replaces the old contents instead of merging, so "old" disappears.
  assigned = original;
  original.put("b", "gone");
  EXPECT_EQ((std::vector<std::string>{"a", "b", "d"}), keys(assigned.getKeys()));
  EXPECT_EQ("2", utf8(*assigned.find("b")));
  EXPECT_FALSE(assigned.contains("old"));
}

TEST(StrStrMapTest, ManyKeysAreAllFound) {
  StrStrMap m;
  const unsigned n = 20000;
  // 7919 shares no factor with 20000, so i * 7919 % n yields each number below n once, in
  // scattered order; i = 3 gives 3757.
  for (unsigned i = 0; i < n; i++) m.put(String(std::to_string(i * 7919 % n).c_str()), "v");
  // Rewrites the even keys with their own number. The insertion order must not change, and the odd
  // keys keep "v".
  for (unsigned i = 0; i < n; i += 2)
    m.put(String(std::to_string(i).c_str()), String(std::to_string(i).c_str()));
  ASSERT_EQ(n, m.getSize());
  Array<String> k = m.getKeys();
  ASSERT_EQ(n, k.getSize());
  for (unsigned i = 0; i < n; i++) {
    EXPECT_EQ(std::to_string(i * 7919 % n), utf8(k[i]));
    const String* v = m.find(String(std::to_string(i).c_str()));
    ASSERT_NE(nullptr, v) << i;
    EXPECT_EQ(i % 2 ? "v" : std::to_string(i), utf8(*v));
  }
  EXPECT_FALSE(m.contains(String(std::to_string(n).c_str())));
}

TEST(StrStrMapTest, RemoveKeepsTheOrderOfTheRest) {
  // Covers removal of the first, a middle and the last key, of two neighbours, and of everything.
  struct Case {
    std::vector<const char*> removed;
    std::vector<std::string> left;
  } cases[] = {
      {{"a"}, {"b", "c", "d"}}, {{"b"}, {"a", "c", "d"}},   {{"d"}, {"a", "b", "c"}},
      {{"b", "c"}, {"a", "d"}}, {{"a", "b", "c", "d"}, {}},
  };
  for (const Case& c : cases) {
    StrStrMap m;
    for (const char* k : {"a", "b", "c", "d"}) m.put(k, (std::string(k) + "1").c_str());
    for (const char* k : c.removed) EXPECT_TRUE(m.remove(k)) << k;
    EXPECT_EQ(c.left, keys(m.getKeys()));
    EXPECT_EQ(c.left.size(), m.getSize());
    for (const std::string& k : c.left) {
      ASSERT_NE(nullptr, m.find(k.c_str())) << k;
      EXPECT_EQ(k + "1", utf8(*m.find(k.c_str())));
    }
    for (const char* k : c.removed) EXPECT_FALSE(m.contains(k)) << k;
  }

  StrStrMap m;
  m.put("a", "1");
  m.put("b", "2");
  EXPECT_FALSE(m.remove("missing"));
  EXPECT_FALSE(m.remove("A"));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), keys(m.getKeys()));
  // A key put again after its removal is a new key, at the end.
  EXPECT_TRUE(m.remove("a"));
  EXPECT_FALSE(m.remove("a"));
  m.put("a", "again");
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), keys(m.getKeys()));
  EXPECT_EQ("again", utf8(*m.find("a")));

  // A copy taken before a removal keeps the key.
  StrStrMap copy(m);
  m.remove("b");
  EXPECT_TRUE(copy.contains("b"));
  EXPECT_FALSE(m.contains("b"));
}

TEST(StrStrMapTest, RemovalAmongManyKeysLeavesEveryOtherKeyFindable) {
  // Enough keys that probe chains run through the removed keys' slots.
  StrStrMap m;
  const unsigned n = 5000;
  for (unsigned i = 0; i < n; i++) m.put(String(std::to_string(i).c_str()), "v");
  // Removes 1667 of the 5000 keys, the multiples of 3.
  for (unsigned i = 0; i < n; i += 3) ASSERT_TRUE(m.remove(String(std::to_string(i).c_str())));
  Array<String> k = m.getKeys();
  // Position in the key list. Each kept number must be the next one listed: 1 at 0, 2 at 1, 4 at
  // 2.
  unsigned at = 0;
  for (unsigned i = 0; i < n; i++) {
    bool kept = i % 3 != 0;
    EXPECT_EQ(kept, m.contains(String(std::to_string(i).c_str()))) << i;
    if (kept) {
      ASSERT_LT(at, k.getSize());
      EXPECT_EQ(std::to_string(i), utf8(k[at++]));
    }
  }
  EXPECT_EQ(at, k.getSize());
  // The map still grows and finds after removals.
  for (unsigned i = n; i < 2 * n; i++) m.put(String(std::to_string(i).c_str()), "w");
  // Starting at 1 in steps of 3 never meets a multiple of 3, so these keys were not removed,
  // whether old or new.
  for (unsigned i = 1; i < 2 * n; i += 3)
    ASSERT_TRUE(m.contains(String(std::to_string(i).c_str())));
}

// Counts how often each value was released.
std::map<void*, int>& releases() {
  // The table outlives a single test, so each test that uses it clears it first.
  static std::map<void*, int> counts;
  return counts;
}

void releaseInt(void* p) {
  releases()[p]++;
  delete static_cast<int*>(p);
}

TEST(StrPtrMapTest, ReleaseFunctionRunsOncePerValueIncludingReplacedOnes) {
  releases().clear();
  // All four are allocated before anything is released, so no address can be reused and each one
  // identifies a single value in the counts.
  int* a = new int(1);
  int* b = new int(2);
  int* c = new int(3);
  int* replacement = new int(4);
  {
    StrPtrMap m;
    m.setFreeValueFunc(&releaseInt);
    m.put("a", a);
    m.put("b", b);
    m.put("c", c);
    m.put("b", replacement);  // b is released now
    EXPECT_EQ(1, releases()[b]);
    m.put("c", c);  // the same value again stays owned
    // count() asks without adding an entry, which operator[] would do.
    EXPECT_EQ(0, releases().count(c));
    m.put("none", nullptr);

    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "none"}), keys(m.getKeys()));
    void* got = nullptr;
    ASSERT_TRUE(m.get("b", &got));
    EXPECT_EQ(replacement, got);
    got = a;
    EXPECT_FALSE(m.get("d", &got));
    EXPECT_EQ(a, got);
    EXPECT_TRUE(m.contains("none"));
  }
  // The map's destructor has released the rest by now. The null stored under "none" has no entry,
  // so the release function was not called for it.
  EXPECT_EQ((std::map<void*, int>{{a, 1}, {b, 1}, {c, 1}, {replacement, 1}}), releases());
}

TEST(StrPtrMapTest, ClearReleasesEveryValueOnceAndLeavesAnEmptyMap) {
  releases().clear();
  int* a = new int(1);
  int* b = new int(2);
  int* later = new int(3);
  {
    StrPtrMap m;
    m.setFreeValueFunc(&releaseInt);
    m.put("a", a);
    m.put("b", b);
    m.put("none", nullptr);
    m.clear();
    EXPECT_EQ((std::map<void*, int>{{a, 1}, {b, 1}}), releases());
    EXPECT_EQ(0u, m.getSize());
    EXPECT_FALSE(m.contains("a"));
    EXPECT_TRUE(keys(m.getKeys()).empty());
    // The release function is not set again after clear(), yet this value must still be released
    // once when the map goes.
    m.put("a", later);  // the map works on after a clear
    void* got = nullptr;
    ASSERT_TRUE(m.get("a", &got));
    EXPECT_EQ(later, got);
  }
  EXPECT_EQ((std::map<void*, int>{{a, 1}, {b, 1}, {later, 1}}), releases());
}

}  // namespace
