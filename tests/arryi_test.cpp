/*
 * Pins down how ZAV::Array manages size, capacity and elements, driving it through its public
 * calls. In most tests make builds the starting array, the operation under test changes it, and
 * contents turns the result into one string, so a single comparison covers both count and order.
 * Bounds failures go through expectOutOfBounds, which checks the exception and hands back the
 * printed text. The copy tests use String and Fragile elements instead of long; Fragile's static
 * counter decides when an element assignment throws.
 */
#include "arryi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "zav.h"

using ZAV::Array;
using ZAV::IndexOutOfBoundsException;
using ZAV::String;

namespace {

// Appends one value at a time, so up to eight values leave the capacity at its initial 8, a number
// later tests rely on.
Array<long> make(std::initializer_list<long> values) {
  Array<long> a;
  for (long v : values) a.append(v);
  return a;
}

std::string contents(const Array<long>& a) {
  std::string s;
  for (unsigned i = 0; i < a.getSize(); i++)
    s += std::to_string(a[i]) + (i + 1 < a.getSize() ? "," : "");
  return s;
}

// Runs f, which must fail a bounds check, and returns what it wrote to standard output.
template <class F>
std::string expectOutOfBounds(F f) {
  testing::internal::CaptureStdout();
  bool thrown = false;
  try {
    f();
  } catch (const IndexOutOfBoundsException& e) {
    thrown = true;
    EXPECT_EQ(0, std::strncmp(e.message, "line: ", 6)) << e.message;
    EXPECT_NE(nullptr, std::strstr(e.message, ", file: ")) << e.message;
  }
  std::string out = testing::internal::GetCapturedStdout();
  // Checked once the capture has ended, so that a failure message reaches the console and not the
  // returned text.
  EXPECT_TRUE(thrown);
  return out;
}

}  // namespace

TEST(ArrayTest, CapacityGrowsToExactlyTheRequestedCount) {
  Array<long> a;
  EXPECT_EQ(0u, a.getSize());
  EXPECT_EQ(8u, a.getCapacity());
  EXPECT_NE(nullptr, a.getData());
  for (long i = 0; i < 8; i++) a.append(i);
  EXPECT_EQ(8u, a.getCapacity());
  // The ninth element finds all 8 slots taken, and the capacity becomes 9, not a doubled 16.
  a.append(8);
  EXPECT_EQ(9u, a.getCapacity());
  a.append(9);
  EXPECT_EQ(10u, a.getCapacity());
  EXPECT_EQ("0,1,2,3,4,5,6,7,8,9", contents(a));

  Array<long> sized(3);
  EXPECT_EQ(3u, sized.getSize());
  EXPECT_EQ(13u, sized.getCapacity());
}

TEST(ArrayTest, ReserveOnlyGrowsAndKeepsOrder) {
  Array<long> a = make({1, 2, 3});
  a.reserveCapacity(5);
  EXPECT_EQ(8u, a.getCapacity());
  a.reserveCapacity(20);
  EXPECT_EQ(20u, a.getCapacity());
  EXPECT_EQ("1,2,3", contents(a));

  a.append(nullptr, 0);
  long run[] = {4, 5};
  // 3 + 2 = 5 elements fit into the 20 reserved, so the capacity stays as it is.
  a.append(run, 2);
  EXPECT_EQ("1,2,3,4,5", contents(a));
  EXPECT_EQ(20u, a.getCapacity());
}

TEST(ArrayTest, ClearGivesAFreshBufferOfEight) {
  Array<long> a;
  a.reserveCapacity(100);
  a.append(1);
  // Clearing also gives up the 100 reserved slots, so a caller that refills the array has to
  // reserve again.
  a.clear();
  EXPECT_EQ(0u, a.getSize());
  EXPECT_EQ(8u, a.getCapacity());
}

TEST(ArrayTest, GrowReservesOnlyWhenTheNewSizeReachesTheCapacity) {
  Array<long> a;
  a.grow(7);
  EXPECT_EQ(7u, a.getSize());
  EXPECT_EQ(8u, a.getCapacity());
  a.grow(1);  // size reaches capacity: reserve exactly size + n
  EXPECT_EQ(8u, a.getSize());
  EXPECT_EQ(8u, a.getCapacity());
  a.grow(2);
  EXPECT_EQ(10u, a.getSize());
  EXPECT_EQ(10u, a.getCapacity());
}

TEST(ArrayTest, InsertRemovePrependKeepTheRestInOrder) {
  struct Case {
    const char* what;
    void (*op)(Array<long>&);
    const char* expected;
  } cases[] = {
      {"insert in the middle", [](Array<long>& a) { a.insert(1, 9); }, "1,9,2,3"},
      {"insert at the end appends", [](Array<long>& a) { a.insert(3, 9); }, "1,2,3,9"},
      {"insert a run at the front",
       [](Array<long>& a) {
         long r[] = {7, 8};
         a.insert(0, r, 2);
       },
       "7,8,1,2,3"},
      {"prepend", [](Array<long>& a) { a.prepend(9); }, "9,1,2,3"},
      {"remove one", [](Array<long>& a) { a.remove(1); }, "1,3"},
      {"remove nothing at the end", [](Array<long>& a) { a.remove(3, 0); }, "1,2,3"},
      {"remove all", [](Array<long>& a) { a.remove(0, 3); }, ""},
      {"remove the tail", [](Array<long>& a) { a.remove(1, 2); }, "1"},
  };
  for (const Case& c : cases) {
    Array<long> a = make({1, 2, 3});
    unsigned capacity = a.getCapacity();
    c.op(a);
    EXPECT_EQ(c.expected, contents(a)) << c.what;
    // The label selects this extra check: a case that must keep its capacity needs a label
    // starting with "remove".
    if (std::string(c.what).rfind("remove", 0) == 0) {
      EXPECT_EQ(capacity, a.getCapacity()) << c.what;
    }
  }
}

TEST(ArrayTest, InsertBeyondCapacityReallocatesAndShiftsOverlappingRuns) {
  Array<long> a;
  for (long i = 0; i < 8; i++) a.append(i);
  long run[] = {100, 101, 102};
  // 8 + 3 = 11 becomes the exact new capacity. The six elements 2 to 7 move up three places, so
  // their old and new positions overlap.
  a.insert(2, run, 3);
  EXPECT_EQ(11u, a.getCapacity());
  EXPECT_EQ("0,1,100,101,102,2,3,4,5,6,7", contents(a));
  // Drops 0, 1, 100 and 101. The seven elements left move down four places, again onto part of
  // their own old range.
  a.remove(0, 4);
  EXPECT_EQ("102,2,3,4,5,6,7", contents(a));
}

TEST(ArrayTest, EachFailedCheckWritesOneLineAndChangesNothing) {
  Array<long> a = make({1, 2, 3});
  // The const reference selects the const operator[], which has a bounds check of its own.
  const Array<long>& ca = a;
  // Each call goes just past what is allowed for three elements: index 3 equals the size, insert
  // accepts position 3 but not 4, and removing two from index 2 would end at 4.
  std::string lines[4] = {
      expectOutOfBounds([&] { a[3]; }),
      expectOutOfBounds([&] { ca[3]; }),
      expectOutOfBounds([&] { a.insert(4, 9); }),
      expectOutOfBounds([&] { a.remove(2, 2); }),
  };
  for (const std::string& line : lines) {
    EXPECT_EQ(0u, line.find("IndexOutOfBoundsException ")) << line;
    EXPECT_NE(std::string::npos, line.find("arryi.h:")) << line;
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << line;
  }
  // Each check reports its own source line.
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++) EXPECT_NE(lines[i], lines[j]);
  EXPECT_EQ("1,2,3", contents(a));
  EXPECT_EQ(8u, a.getCapacity());
}

TEST(ArrayTest, RemoveCheckDoesNotOverflow) {
  Array<long> a = make({1, 2, 3});
  // 1 + ~0u wraps to 0 and ~0u + 2 wraps to 1, so a check that merely added index and count would
  // let both calls through.
  expectOutOfBounds([&] { a.remove(1, ~0u); });
  expectOutOfBounds([&] { a.remove(~0u, 2); });
  EXPECT_EQ("1,2,3", contents(a));
}

TEST(ArrayTest, ExceptionTextFitsWhateverTheFileNameLength) {
  std::string longName(2000, 'f');
  IndexOutOfBoundsException e(42, longName.c_str());
  // The 2000-character name is cut so that the whole message has 511 characters and still ends in
  // a terminator.
  EXPECT_EQ(511u, std::strlen(e.message));
  EXPECT_EQ(0, std::strncmp(e.message, "line: 42, file: fff", 19));
}

TEST(ArrayTest, CopiesTakeTheCapacityAndOwnTheirElements) {
  Array<String> a;
  a.reserveCapacity(30);
  a.append(String("one"));
  a.append(String("two"));

  Array<String> copy(a);
  EXPECT_EQ(30u, copy.getCapacity());
  EXPECT_EQ(2u, copy.getSize());
  copy[0] = "changed";
  EXPECT_TRUE(a[0] == "one");

  Array<String> assigned;
  assigned = a;
  EXPECT_EQ(30u, assigned.getCapacity());
  assigned[1].append('!');
  EXPECT_TRUE(a[1] == "two");
  EXPECT_TRUE(assigned[1] == "two!");

  // Going through a reference makes source and target the same array, whose elements must survive
  // the assignment.
  Array<String>& self = a;
  a = self;
  EXPECT_EQ(2u, a.getSize());
  EXPECT_TRUE(a[0] == "one");
  EXPECT_TRUE(a[1] == "two");
}

// An element whose assignment throws once armed, as a copy that runs out of memory would.
struct Fragile {
  static int throwAfter;  // assignments left before one throws; negative: never
  int value = 0;
  // Throws before touching value, so the element that fails keeps its old one. Copy construction
  // is left to the language and does not count down.
  Fragile& operator=(const Fragile& other) {
    if (throwAfter == 0) throw std::runtime_error("copy failed");
    if (throwAfter > 0) throwAfter--;
    value = other.value;
    return *this;
  }
};
int Fragile::throwAfter = -1;

// Regression: assignment released its buffer before the copy was made, so a throwing copy left
// the array pointing at freed memory, which its destructor freed again.
TEST(ArrayTest, AFailedCopyLeavesTheTargetWholeAndLeaksNothing) {
  Array<Fragile> source;
  for (int i = 1; i <= 3; i++) {
    Fragile f;
    f.value = i;
    source.append(f);
  }
  Array<Fragile> target;
  Fragile kept;
  kept.value = 7;
  target.append(kept);

  // One assignment succeeds and the second throws, so the copy breaks off with one of three
  // elements done.
  Fragile::throwAfter = 1;
  EXPECT_THROW(target = source, std::runtime_error);
  // The failed assignment left the counter at 0; setting it again lets this copy also fail midway
  // and not at its first element.
  Fragile::throwAfter = 1;
  EXPECT_THROW(Array<Fragile> copy(source), std::runtime_error);
  // The counter is shared by every Fragile, so it must be disarmed before the assignment below can
  // succeed.
  Fragile::throwAfter = -1;

  ASSERT_EQ(1u, target.getSize());
  EXPECT_EQ(7, target[0].value);
  EXPECT_EQ(8u, target.getCapacity());
  target = source;
  ASSERT_EQ(3u, target.getSize());
  EXPECT_EQ(3, target[2].value);
}

TEST(ArrayTest, RemovedSlotsKeepTheirValuesUntilOverwritten) {
  Array<long> a = make({1, 2, 3});
  a.remove(0);
  a.grow(1);  // the slot is not reset: it still holds the moved last element
  EXPECT_EQ("2,3,3", contents(a));
}
