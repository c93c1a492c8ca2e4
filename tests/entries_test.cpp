// The hash that places a section's keys in its index: similar keys must spread over the slots,
// whatever their length and whether their characters are kept in one byte or two. And the memory
// the parser lays entries out in, kept by each thread for its next configuration.
#include "internal/entries.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"

using ZAV::XMLCh;

namespace {

const unsigned kKeys = 1000;
// An index of a thousand keys, at most three quarters full: 2048 slots.
const std::uint32_t kSlots = 2048;

enum class Width { kNarrow, kWide };
enum class Varies { kFirst, kLast };

// Key number i of length n: the same filler throughout and two characters that tell the keys
// apart (32 possible each), at its start or at its end. A wide key holds one character beyond
// U+00FF at the other end.
std::u16string key(unsigned i, std::size_t n, Width width, Varies varies) {
  const char16_t digits[] = u"abcdefghijklmnopqrstuvwxyz012345";
  std::u16string k(n, u'k');
  std::size_t at = varies == Varies::kFirst ? 0 : n - 2;
  k[at] = digits[i % 32];
  k[at + 1] = digits[i / 32];
  if (width == Width::kWide) k[varies == Varies::kFirst ? n - 1 : 0] = u'\u0416';
  return k;
}

struct Spread {
  std::size_t hashes;
  std::size_t slots;
};

Spread spread(std::size_t n, Width width, Varies varies) {
  std::set<std::uint32_t> hashes;
  std::set<std::uint32_t> slots;
  for (unsigned i = 0; i < kKeys; i++) {
    std::u16string k = key(i, n, width, varies);
    std::uint32_t h = ZAV::entryHash(k.data(), k.size());
    hashes.insert(h);
    slots.insert(h & (kSlots - 1));
  }
  return {hashes.size(), slots.size()};
}

const char* name(Width w) { return w == Width::kNarrow ? "narrow" : "wide"; }
const char* name(Varies v) { return v == Varies::kFirst ? "first" : "last"; }

// Lengths on each side of the hash's steps: the packed head below eight characters (and its two
// halves from four), one word, several words with an overlapping last one, and the wide keys'
// words of four characters.
const std::size_t kLengths[] = {3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 33, 64};

// A hash that ignores a character (the last one of narrow keys, say) puts a thousand keys that
// differ there in a few dozen slots, and every look-up walks a long run of them. Random places
// would fill about 790 slots; the hash fills 677 to 800 of them across these cases, so the floor
// of 600 leaves room for a change of hash and none for a lost character.
TEST(EntriesTest, SimilarKeysSpreadOverTheIndexForEveryLengthAndWidth) {
  for (Width width : {Width::kNarrow, Width::kWide})
    for (Varies varies : {Varies::kFirst, Varies::kLast})
      for (std::size_t n : kLengths) {
        Spread s = spread(n, width, varies);
        SCOPED_TRACE(std::string(name(width)) + " keys of " + std::to_string(n) +
                     " characters, differing in their " + name(varies) + " two");
        EXPECT_EQ(s.hashes, kKeys);
        EXPECT_GE(s.slots, kKeys * 6 / 10);
      }
}

// The parser stores a key in one byte a character when it can and hashes it by how it stored it;
// a look-up hashes the 16-bit characters it is given. Both must give one key one hash.
TEST(EntriesTest, AKeyHasOneHashWhicheverWayItIsHashed) {
  for (Width width : {Width::kNarrow, Width::kWide})
    for (std::size_t n : kLengths) {
      std::u16string k = key(7, n, width, Varies::kLast);
      std::uint32_t stored = width == Width::kWide ? ZAV::wideHash(k.data(), k.size())
                                                   : ZAV::narrowHash(k.data(), k.size());
      EXPECT_EQ(ZAV::entryHash(k.data(), k.size()), stored) << name(width) << " key of " << n;
      if (width == Width::kWide) continue;
      // The parser of UTF-8 bytes hashes a narrow key over the bytes it stores.
      std::vector<unsigned char> bytes(k.begin(), k.end());
      EXPECT_EQ(stored, ZAV::bytesHash(bytes.data(), bytes.size())) << "key of " << n;
    }
}

}  // namespace

namespace {

// The page faults of this thread while it parses text into config, and whether it parsed.
long faultsOfParse(const std::string& text, ZAV::AgentConfig& config, bool& parsed) {
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  int at = -1;
  parsed = ZAV::ConfigDataStreamParser::parseBytes(text.data(), text.size(), config, at);
  getrusage(RUSAGE_THREAD, &after);
  return after.ru_minflt - before.ru_minflt;
}

std::string largeText() {
  std::string text;
  for (unsigned i = 0; text.size() < (12u << 20); i++) {
    text += "INSTANCE=i" + std::to_string(i) + " [\n";
    for (unsigned s = 0; s < 10; s++) {
      text += "\tSECTION=s" + std::to_string(s) + " [";
      for (unsigned e = 0; e < 20; e++)
        text += " { key" + std::to_string(e) + "=" + std::string(40, 'v') + " } ";
      text += "]\n";
    }
    text += "]\n";
  }
  return text;
}

// Parses text twice in this thread, the first model gone before the second parse: the faults of
// each parse.
std::pair<long, long> faultsOfTwoParses(const std::string& text) {
  bool parsed = false;
  long first, second;
  {
    ZAV::AgentConfig config;
    first = faultsOfParse(text, config, parsed);
    EXPECT_TRUE(parsed);
  }
  ZAV::AgentConfig again;
  second = faultsOfParse(text, again, parsed);
  EXPECT_TRUE(parsed);
  return {first, second};
}

}  // namespace

// A configuration read after another has gone takes the memory that one left, in its thread:
// the second read of 12 MiB touches no page the system has to give it afresh. In 4 KiB pages
// (huge pages would hide most faults), the first read takes thousands.
TEST(EntryArenaTest, AReadOrWriteAfterAnotherTakesTheMemoryItLeft) {
  ASSERT_EQ(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
  const std::string text = largeText();
  std::pair<long, long> here = faultsOfTwoParses(text);
  EXPECT_GT(here.first, 1000);
  EXPECT_LT(here.second, here.first / 10) << here.first;
  // A thread of its own keeps chunks of its own, and gives them back when it ends.
  std::pair<long, long> there;
  std::thread other([&] { there = faultsOfTwoParses(text); });
  other.join();
  EXPECT_GT(there.first, 1000);
  EXPECT_LT(there.second, there.first / 10) << there.first;

  // The text a save writes takes its buffer the same way.
  ZAV::AgentConfig config;
  bool parsed = false;
  faultsOfParse(text, config, parsed);
  ASSERT_TRUE(parsed);
  ZAV::ConfigWriter writer(true);
  long faults[2];
  for (long& f : faults) {
    FILE* null = std::fopen("/dev/null", "wb");
    ASSERT_NE(null, nullptr);
    struct rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_TRUE(writer.writeStream(&config, null));
    getrusage(RUSAGE_THREAD, &after);
    std::fclose(null);
    f = after.ru_minflt - before.ru_minflt;
  }
  EXPECT_GT(faults[0], 1000);
  EXPECT_LT(faults[1], faults[0] / 10) << faults[0];
}
