// The directory listing: entry kinds, the paths it writes, paths that do not fit, the end code
// and the argument checks.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "testutil.h"
#include "vtb.h"

namespace {

// Both results start at -1, which is not one of the listing codes, so a test can tell a walk that
// never began from one that ended with a code.
struct Listing {
  int newResult = -1;
  int lastResult = -1;               // what ended the walk
  std::map<std::string, int> kinds;  // path -> kind
  int tooLong = 0;
};

// Opens the list, fetches until the first result that is not DLS1_OK, then deletes the list. That
// last result may be the normal end or an error, so callers compare lastResult themselves. When
// opening fails there is no list to delete, and lastResult stays -1.
Listing listDirectory(const std::string& directory) {
  Listing listing;
  DLS1_List list;
  listing.newResult = DLS1_NewList(&list, directory.c_str(), 0);
  if (listing.newResult != DLS1_OK) return listing;
  DLS1_Entry entry;
  while ((listing.lastResult = DLS1_FetchList(&list, &entry)) == DLS1_OK) {
    if (entry.kind == DLS1_KIND_TOOLONG) {
      EXPECT_STREQ(entry.path, "");
      listing.tooLong++;
    } else {
      // Keying by path makes the comparisons independent of the order in which the directory hands
      // out its entries.
      listing.kinds[entry.path] = entry.kind;
    }
  }
  EXPECT_EQ(DLS1_DeleteList(&list), DLS1_OK);
  return listing;
}

// Links are reported as what they lead to: a link to a file counts as a file and a link to a
// directory as a directory. A link that leads nowhere falls under the other kind, together with
// the FIFO.
TEST(VtbDlsTest, EntriesCarryTheirKindAndFullPath) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("plain.xml"), "<a/>");
  testutil::makeDirs(dir.file("sub"));
  // A relative link target is resolved from the link's own directory, so these links work whatever
  // the working directory of the test is.
  ASSERT_EQ(symlink("plain.xml", dir.file("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", dir.file("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

  const std::map<std::string, int> expected = {
      {dir.file("plain.xml"), DLS1_KIND_FILE},    {dir.file("sub"), DLS1_KIND_DIR},
      {dir.file("link-to-file"), DLS1_KIND_FILE}, {dir.file("link-to-dir"), DLS1_KIND_DIR},
      {dir.file("dangling"), DLS1_KIND_OTHER},    {dir.file("fifo"), DLS1_KIND_OTHER},
  };
  Listing listing = listDirectory(dir.path());
  ASSERT_EQ(listing.newResult, DLS1_OK);
  EXPECT_EQ(listing.lastResult, DLS1_END);
  EXPECT_EQ(listing.kinds, expected);  // "." and ".." are not listed

  // A directory given with its trailing '/' gives the same paths, without a doubled separator.
  Listing slashed = listDirectory(dir.path() + "/");
  EXPECT_EQ(slashed.kinds, expected);
}

// Reaching the end does not close the list: a further fetch repeats DLS1_END, and the delete still
// succeeds.
TEST(VtbDlsTest, EmptyDirectoryEndsAtOnceAndKeepsEnding) {
  testutil::TempDir dir;
  DLS1_List list;
  ASSERT_EQ(DLS1_NewList(&list, dir.path().c_str(), 0), DLS1_OK);
  DLS1_Entry entry;
  EXPECT_EQ(DLS1_FetchList(&list, &entry), DLS1_END);
  EXPECT_EQ(DLS1_FetchList(&list, &entry), DLS1_END);
  EXPECT_EQ(DLS1_DeleteList(&list), DLS1_OK);
}

TEST(VtbDlsTest, PathThatDoesNotFitIsReportedNotCut) {
  testutil::TempDir dir;
  // Names chosen so that directory + '/' + name is 254, 255 and 256 characters: the last one
  // needs 257 bytes with its NUL and cannot be held in path[256].
  std::string parent = dir.path();
  // With a parent of 20 characters, room is 256 - 1 - 20 - 1 = 234. Names of 233, 234 and 235
  // characters then give paths of 254, 255 and 256.
  std::size_t room = sizeof(DLS1_Entry{}.path) - 1 - parent.size() - 1;  // name length for 255
  ASSERT_GT(room, 2u) << "temporary directory name too long for this test";
  std::string fits(room - 1, 'a'), justFits(room, 'b'), tooLong(room + 1, 'c');
  testutil::writeFile(dir.file(fits), "");
  testutil::writeFile(dir.file(justFits), "");
  testutil::writeFile(dir.file(tooLong), "");

  Listing listing = listDirectory(parent);
  EXPECT_EQ(listing.lastResult, DLS1_END);
  EXPECT_EQ(listing.tooLong, 1);
  const std::map<std::string, int> expected = {{dir.file(fits), DLS1_KIND_FILE},
                                               {dir.file(justFits), DLS1_KIND_FILE}};
  EXPECT_EQ(listing.kinds, expected);
}

// Each step adds 61 characters until the directory's own path has at least 300, so no entry below
// it can fit. Opening still has to succeed, because the limit applies to the path written into an
// entry and not to the directory passed in.
TEST(VtbDlsTest, DeepDirectoryGivesTooLongForEveryEntry) {
  testutil::TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 300) deep += "/" + std::string(60, 'd');
  testutil::makeDirs(deep);
  testutil::writeFile(deep + "/x.xml", "");
  testutil::makeDirs(deep + "/y");

  Listing listing = listDirectory(deep);
  ASSERT_EQ(listing.newResult, DLS1_OK);
  EXPECT_EQ(listing.lastResult, DLS1_END);
  EXPECT_EQ(listing.tooLong, 2);
  EXPECT_TRUE(listing.kinds.empty());
}

TEST(VtbDlsTest, BadDirectoriesAndArgumentsAreRefused) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("file"), "");
  DLS1_List list;
  EXPECT_EQ(DLS1_NewList(&list, dir.file("missing").c_str(), 0), DLS1_ERR_OPEN);
  EXPECT_EQ(DLS1_NewList(&list, dir.file("file").c_str(), 0), DLS1_ERR_OPEN);
  EXPECT_EQ(DLS1_NewList(&list, "", 0), DLS1_ERR_OPEN);
  EXPECT_EQ(DLS1_NewList(&list, nullptr, 0), DLS1_ERR_ARG);
  EXPECT_EQ(DLS1_NewList(nullptr, dir.path().c_str(), 0), DLS1_ERR_ARG);

  ASSERT_EQ(DLS1_NewList(&list, dir.path().c_str(), 0), DLS1_OK);
  // The refused fetch leaves the list open, which is why the delete after it returns DLS1_OK.
  EXPECT_EQ(DLS1_FetchList(&list, nullptr), DLS1_ERR_ARG);
  EXPECT_EQ(DLS1_DeleteList(&list), DLS1_OK);
  // Once deleted the list is no longer open.
  DLS1_Entry entry;
  EXPECT_EQ(DLS1_FetchList(&list, &entry), DLS1_ERR_ARG);
  EXPECT_EQ(DLS1_DeleteList(&list), DLS1_ERR_ARG);
  EXPECT_EQ(DLS1_DeleteList(nullptr), DLS1_ERR_ARG);

  // A zero-initialized list counts as not open, so fetching from it gives an error code just as it
  // does after a delete.
  DLS1_List zeroed = {};
  EXPECT_EQ(DLS1_FetchList(&zeroed, &entry), DLS1_ERR_ARG);
}

TEST(VtbDlsTest, EveryResultCodeHasItsText) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {DLS1_OK, "success"},
      {DLS1_END, "no more entries"},
      {DLS1_ERR_OPEN, "the directory cannot be opened"},
      {DLS1_ERR_READ, "reading the directory failed"},
      {DLS1_ERR_ARG, "a null argument, or a list that is not open"},
      {1, "unknown listing error"},
      {-1, "unknown listing error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(DLS1_ErrorText(c.code), c.text) << c.code;
}

}  // namespace
