/*
 * Tests two operations of AgentFactory: choosing the descriptor file with the greatest version
 * text for a product code, and parsing such a file into an Agent. Lookup tests run on temporary
 * directories. Some also install a ScriptedListing through a file-wide pointer, which the
 * DLS1_FetchList and DLS1_DeleteList defined here consult on each call, so the listing has to be
 * in place before the lookup starts. Build tests write an XML document, call buildAgent, and check
 * the status together with the captured trace lines and what the agent holds. One test joins both
 * halves, feeding the chosen name back in as the path to parse.
 */
#include "metap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agtctx.h"
#include "testutil.h"
#include "vtb.h"

using testutil::TempDir;
using testutil::TraceCapture;
using ZAV::Agent;
using ZAV::AgentFactory;
using ZAV::String;

namespace {

// Copies the text into a std::string, so that EXPECT_EQ compares characters and a failure prints
// both values.
std::string str(const String& s) { return std::string(s.c_str()); }

// A listing that a test scripts entry by entry, in place of what the directory holds. While one
// is set, DLS1_FetchList hands out its entries and then its end code, and DLS1_DeleteList closes
// the real listing but reports the scripted code.
struct ScriptedListing {
  // Handed out in this order. A path equal to kUnterminated is not used as it stands but replaced
  // by one that fills the whole field.
  std::vector<std::pair<int, std::string>> entries;  // kind, path
  // Returned once the entries run out. A value other than DLS1_END plays a listing that breaks off
  // after the entries already delivered.
  int endCode = DLS1_END;
  // Reported by DLS1_DeleteList in place of the real result, although the real listing has been
  // closed by then.
  int deleteCode = DLS1_OK;
  // Index of the entry to hand out next. After a lookup it tells how far the listing was read;
  // equal to entries.size() means that each entry was fetched.
  std::size_t next = 0;
};
// Null means that both replaced functions pass straight through to the real ones. The pointer owns
// nothing; ScopedListing sets and clears it.
ScriptedListing* scripted = nullptr;

// A path that fills DLS1_Entry::path without a terminator.
const char kUnterminated[] = "<unterminated>";

// RTLD_NEXT starts the search after the object that makes the call, so it finds the library's
// definition. A plain call by name from the replacements below would come back to themselves and
// recurse without end.
template <class Fn>
Fn realFunction(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Installs a listing for the length of a block. It keeps just the address, so the listing must be
// declared before it and outlive it. The destructor sets null rather than an earlier value, so two
// of these must not overlap. Clearing in the destructor also covers a test that leaves early
// through an ASSERT.
class ScopedListing {
 public:
  explicit ScopedListing(ScriptedListing& listing) { scripted = &listing; }
  ~ScopedListing() { scripted = nullptr; }
  // The destructor of a copy would clear the pointer while the first object still counts on it.
  ScopedListing(const ScopedListing&) = delete;
  ScopedListing& operator=(const ScopedListing&) = delete;
};

}  // namespace

// These stand in for the base services' own entry points (the library calls them through the
// dynamic linker, which finds the program's definitions first).
extern "C" __attribute__((visibility("default"))) int DLS1_FetchList(DLS1_List* list,
                                                                     DLS1_Entry* entry) {
  typedef int (*Fetch)(DLS1_List*, DLS1_Entry*);
  // Looked up once, at the first call, and kept for later ones.
  static Fetch real = realFunction<Fetch>("DLS1_FetchList");
  if (scripted == nullptr) return real(list, entry);
  // Tested before the index is used. Since next stops growing at the size, further calls keep
  // returning the end code.
  if (scripted->next == scripted->entries.size()) return scripted->endCode;
  const std::pair<int, std::string>& e = scripted->entries[scripted->next++];
  // Zeroing the whole entry first gives the strncpy below its terminator, as that copies at most
  // one byte less than the field holds.
  std::memset(entry, 0, sizeof *entry);
  entry->kind = e.first;
  if (e.second == kUnterminated) {
    std::string path = "/d/abc_dd_";
    // The prefix has 10 characters and ".xml" has 4, so the nines fill exactly what is left. In a
    // field of 256 bytes that would be 242 of them, and the path ends on the last byte.
    path.append(sizeof entry->path - path.size() - 4, '9');
    path += ".xml";
    // Copies the full width of the field, leaving no room for a terminator; that is the point of
    // this entry.
    std::memcpy(entry->path, path.data(), sizeof entry->path);
  } else {
    std::strncpy(entry->path, e.second.c_str(), sizeof entry->path - 1);
  }
  return DLS1_OK;
}

extern "C" __attribute__((visibility("default"))) int DLS1_DeleteList(DLS1_List* list) {
  typedef int (*Delete)(DLS1_List*);
  static Delete real = realFunction<Delete>("DLS1_DeleteList");
  // The real listing is closed even when a script is active, because the lookup opened a real one
  // on the test's directory. Skipping this would leak it.
  int rc = real(list);
  return scripted != nullptr ? scripted->deleteCode : rc;
}

namespace {

// Creates each name in dir: a file, or a directory when the name ends with '/'.
void populate(const TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The empty check guards back(), which is undefined on an empty string. A failed mkdir makes
    // ASSERT_EQ return from this helper alone: the failure is recorded, but the calling test goes
    // on.
    if (!name.empty() && name.back() == '/')
      ASSERT_EQ(0, mkdir(dir.file(name.substr(0, name.size() - 1)).c_str(), 0755)) << name;
    else
      testutil::writeFile(dir.file(name), "<agent/>");
  }
}

}  // namespace

// A candidate is named by the code, "_dd_", the version text and ".xml", matched with case. For
// "abc" the prefix takes 7 characters and the suffix 4, so "abc_dd_062300.xml" has the version
// "062300". Versions compare as text and not as numbers, and the longer of two wins when it begins
// with the other, as "0621" does against "062".
TEST(AgentFactoryLookupTest, ChoosesTheGreatestVersionTextInADirectory) {
  struct Case {
    const char* productCode;
    std::vector<std::string> names;
    const char* expected;  // "" for no candidate
  };
  const std::vector<Case> cases = {
      {"abc", {"abc_dd_062100.xml", "abc_dd_062300.xml", "abc_dd_062200.xml"}, "abc_dd_062300.xml"},
      // Plain character order: '9' sorts after '1'.
      {"abc", {"abc_dd_9.xml", "abc_dd_10.xml"}, "abc_dd_9.xml"},
      {"abc", {"abc_dd_062.xml", "abc_dd_0621.xml"}, "abc_dd_0621.xml"},
      // Bytes compare as signed values, so a byte of 0x80 or more sorts before any ASCII one.
      {"abc", {"abc_dd_\xc3\xa9.xml", "abc_dd_1.xml"}, "abc_dd_1.xml"},
      {"abc", {"abc_dd_062300.XML", "ABC_dd_062300.xml", "abc_062300.xml"}, ""},
      {"abc",
       {"abcd_dd_9.xml", "xabc_dd_9.xml", "abc_dd_9.xml.bak", "abc_dd_9.xmlx", "abc_dd9.xml",
        "abc_dd_1.xml"},
       "abc_dd_1.xml"},
      // A directory with a matching name is no candidate.
      {"abc", {"abc_dd_999.xml/", "abc_dd_1.xml"}, "abc_dd_1.xml"},
      {"abc", {"abc_dd_999.xml/"}, ""},
      // Names too short to hold the prefix and ".xml" are no candidates; the shortest that
      // holds both has an empty version text, which sorts before any other.
      {"abc", {"x", ".xml", "abc_dd_", "abc_dd_.xm", "abc_dd.xml"}, ""},
      {"abc", {"abc_dd_.xml", "x"}, "abc_dd_.xml"},
      {"abc", {"abc_dd_.xml", "abc_dd_0.xml"}, "abc_dd_0.xml"},
      // With two- and one-character codes every character after "_dd_" counts.
      {"ab", {"ab_dd_19.xml", "ab_dd_29.xml"}, "ab_dd_29.xml"},
      {"ab", {"ab_dd_91.xml", "ab_dd_19.xml"}, "ab_dd_91.xml"},
      {"ab", {"ab_dd_.xml", "ab_dd_5.xml"}, "ab_dd_5.xml"},
      {"ab", {"ab_dd_.xml"}, "ab_dd_.xml"},
      {"a", {"a_dd_12.xml", "a_dd_21.xml", "a_dd_.xml", "a_d.xml"}, "a_dd_21.xml"},
      {"abcd", {"abcd_dd_1.xml", "abcd_dd_2.xml", "abc_dd_9.xml"}, "abcd_dd_2.xml"},
      {"abc", {}, ""},
  };
  for (const Case& c : cases) {
    // The label shows the code and the names of the failing case, which is otherwise hard to tell
    // apart in a table.
    std::string label = c.productCode;
    for (const std::string& n : c.names) label += " " + n;
    SCOPED_TRACE(label);
    // A fresh directory for each case keeps the names of one from becoming candidates in the next.
    TempDir dir;
    populate(dir, c.names);
    // Starting from a non-empty name proves that a lookup which finds nothing clears it, and does
    // not merely leave it as it was.
    String fileName("stale");
    bool found =
        AgentFactory::getAgentMetaFile((dir.path() + "/").c_str(), c.productCode, fileName);
    // An empty expected name stands for "not found", so the one field yields both the result and
    // the text to compare.
    EXPECT_EQ(*c.expected != '\0', found);
    EXPECT_EQ(c.expected, str(fileName));
  }
}

TEST(AgentFactoryLookupTest, TracesThePrefixAndTheChoice) {
  TempDir dir;
  populate(dir, {"abc_dd_1.xml", "abc_dd_2.xml", "other.xml"});
  TraceCapture capture;
  String fileName;
  // Planted so that the check further down can tell an untouched last error from one that was
  // cleared or rewritten.
  TRC1_SetLastError("earlier failure");
  EXPECT_TRUE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
  EXPECT_EQ("abc_dd_2.xml", str(fileName));
  EXPECT_EQ((std::vector<std::string>{"Looking for files with name: abc_dd_*",
                                      "Latest version is: abc_dd_2.xml"}),
            capture.lines());
  EXPECT_STREQ("earlier failure", TRC1_LastError());  // a success leaves it alone
  // The trace carries the name getMetaDataFile although the method called is getAgentMetaFile.
  // Whoever filters a trace for lookups needs the former.
  EXPECT_EQ(1, capture.countEvents("AgentFactory::getMetaDataFile", 0));
  EXPECT_EQ(1, capture.countEvents("AgentFactory::getMetaDataFile", 2));
  // Each record of a lookup bears the class word 0x800, while the first record of a build bears
  // 0x200, as LoadsTheLatestDescriptor checks.
  for (const testutil::Record& r : capture.records()) EXPECT_EQ(0x800u, r.classWord);

  capture.clear();
  // With the last error emptied, the message expected below can come from this second lookup
  // alone.
  TRC1_ClearLastError();
  // fileName still holds "abc_dd_2.xml" from the first lookup, so the empty name expected next
  // shows that it was cleared.
  EXPECT_FALSE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "xyz", fileName));
  EXPECT_EQ("", str(fileName));
  EXPECT_EQ(std::vector<std::string>{"Looking for files with name: xyz_dd_*"}, capture.lines());
  // Finding nothing writes no error line, yet the last error says what was looked for.
  EXPECT_EQ("no file named xyz_dd_<version>.xml in " + dir.path(), TRC1_LastError());
}

// A directory that cannot be listed is told apart from one without a match: here the caller's name
// is kept, there it is emptied. Both return false, so the name and the last error carry the
// difference.
TEST(AgentFactoryLookupTest, UnlistableDirectoryLeavesTheNameAlone) {
  TempDir dir;
  // A regular file used as the directory gives a second way for the opening to fail. Both ways
  // share error code 2, and just the system's reason tells them apart.
  testutil::writeFile(dir.file("file"), "");
  const struct {
    const char* name;
    const char* reason;  // what the last error adds to the line
  } cases[] = {{"missing", "No such file or directory"}, {"file", "Not a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture capture;
    String fileName("keep");
    EXPECT_FALSE(AgentFactory::getAgentMetaFile(dir.file(c.name).c_str(), "abc", fileName));
    EXPECT_EQ("keep", str(fileName));
    // The trace line ends in a newline and gives the bare code. The last error has no newline and
    // adds the reason.
    EXPECT_EQ(std::vector<std::string>{"DLS1_NewList error 2\n"}, capture.lines());
    // The event of kind 2 is expected on this early way out as well, so the trace of a failed
    // lookup is complete.
    EXPECT_EQ(1, capture.countEvents("AgentFactory::getMetaDataFile", 2));
    EXPECT_EQ(std::string("DLS1_NewList error 2: the directory cannot be opened: ") + c.reason,
              TRC1_LastError());
  }
}

// A real directory gives its names in no order a test can rely on, so the order is scripted. Pairs
// such as "062" and "0621" appear both ways round: the shorter text must neither block the longer
// one when it comes first nor replace it when it comes second.
TEST(AgentFactoryLookupTest, ChoiceDoesNotDependOnListingOrder) {
  struct Case {
    std::vector<std::string> paths;
    const char* expected;
  };
  // A path that ends in a separator has an empty name, so "/d/abc_dd_8.xml/" loses to
  // "abc_dd_7.xml" despite its 8. In the last case the name is just "x", whatever stands before
  // the backslash.
  const std::vector<Case> cases = {
      {{"/d/abc_dd_062.xml", "/d/abc_dd_0621.xml"}, "abc_dd_0621.xml"},
      {{"/d/abc_dd_0621.xml", "/d/abc_dd_062.xml"}, "abc_dd_0621.xml"},
      {{"/d/abc_dd_062100.xml", "/d/abc_dd_062300.xml", "/d/abc_dd_062200.xml"},
       "abc_dd_062300.xml"},
      {{"/d/abc_dd_062300.xml", "/d/abc_dd_062100.xml", "/d/abc_dd_062200.xml"},
       "abc_dd_062300.xml"},
      // The name is what follows the last '/' or '\'; a bare name is taken whole.
      {{"C:\\cfg\\abc_dd_5.xml", "/d/abc_dd_4.xml"}, "abc_dd_5.xml"},
      {{"/a\\b/abc_dd_6.xml", "abc_dd_7.xml", "/d/", "/d/abc_dd_8.xml/"}, "abc_dd_7.xml"},
      {{"/d/abc_dd_8.xml\\x"}, ""},
  };
  // Stays empty, but has to exist: opening the listing is not replaced, so it must succeed on a
  // real directory before scripted entries are fetched.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.front());
    ScriptedListing listing;
    for (const std::string& p : c.paths) listing.entries.emplace_back(DLS1_KIND_FILE, p);
    ScopedListing scope(listing);
    String fileName("stale");
    EXPECT_EQ(*c.expected != '\0',
              AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
    EXPECT_EQ(c.expected, str(fileName));
    // The lookup must read to the end and not stop at the first match, since a greater version may
    // still follow.
    EXPECT_EQ(c.paths.size(), listing.next);
  }
}

// The entries of other kinds carry the versions 9, 8, 7 and 6, and the one file carries 1. Were
// one of them let through, it would win and change the chosen name.
TEST(AgentFactoryLookupTest, EntriesThatAreNotFilesAreSkipped) {
  TempDir dir;
  ScriptedListing listing;
  listing.entries = {{DLS1_KIND_DIR, "/d/abc_dd_9.xml"},
                     {DLS1_KIND_OTHER, "/d/abc_dd_8.xml"},
                     {DLS1_KIND_TOOLONG, "/d/abc_dd_7.xml"},
                     {-1, "/d/abc_dd_6.xml"},
                     {DLS1_KIND_FILE, "/d/abc_dd_1.xml"}};
  ScopedListing scope(listing);
  String fileName;
  EXPECT_TRUE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
  EXPECT_EQ("abc_dd_1.xml", str(fileName));
}

// After the cut the name ends in ".xm", so it fails the suffix test and there is no candidate. A
// read beyond the field would take in bytes that do not belong to the path.
TEST(AgentFactoryLookupTest, UnterminatedPathIsReadNoFurtherThanItsField) {
  TempDir dir;
  ScriptedListing listing;
  listing.entries = {{DLS1_KIND_FILE, kUnterminated}};
  ScopedListing scope(listing);
  String fileName("stale");
  // The last byte of the field gives way to the terminator, so ".xml" is cut.
  EXPECT_FALSE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
  EXPECT_EQ("", str(fileName));
}

TEST(AgentFactoryLookupTest, ListingFailuresAreTracedAndTheChoiceSoFarStands) {
  TempDir dir;
  {
    ScriptedListing listing;
    listing.entries = {{DLS1_KIND_FILE, "/d/abc_dd_1.xml"}, {DLS1_KIND_FILE, "/d/abc_dd_2.xml"}};
    // Appears as 5 in the expected trace line. It comes after two good entries, so the lookup
    // already has a choice when the listing breaks off.
    listing.endCode = DLS1_ERR_READ;
    ScopedListing scope(listing);
    TraceCapture capture;
    String fileName;
    // Found, so a success: the listing's failure is in the trace, the last error as it was.
    TRC1_SetLastError("earlier");
    // The code is kept beside the text and compared afterwards, because a failure could disturb
    // either one without the other.
    const ZAV::ErrorCode earlier = ZAV::lastErrorInfo().code;
    EXPECT_TRUE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
    EXPECT_EQ("abc_dd_2.xml", str(fileName));
    EXPECT_EQ(
        (std::vector<std::string>{"Looking for files with name: abc_dd_*",
                                  "Latest version is: abc_dd_2.xml", "DLS1_FetchList error 5\n"}),
        capture.lines());
    EXPECT_STREQ("earlier", TRC1_LastError());
    EXPECT_EQ(earlier, ZAV::lastErrorInfo().code);
  }
  {
    ScriptedListing listing;
    // With no entries there is no choice to fall back on, so the lookup fails. Both error codes
    // are traced in the order they occur, and the last error holds the later one, from closing the
    // listing.
    listing.endCode = 77;
    listing.deleteCode = 13;
    ScopedListing scope(listing);
    // Capturing error lines alone leaves out "Looking for files with name", which the default
    // capture above includes.
    TraceCapture capture(TRC1_ERROR);
    String fileName("stale");
    EXPECT_FALSE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
    EXPECT_EQ("", str(fileName));
    EXPECT_EQ((std::vector<std::string>{"DLS1_FetchList error 77\n", "DLS1_DeleteList error 13\n"}),
              capture.lines());
    EXPECT_STREQ("DLS1_DeleteList error 13", TRC1_LastError());
  }
  {
    ScriptedListing listing;
    listing.entries = {{DLS1_KIND_FILE, "/d/abc_dd_3.xml"}};
    // A failure to close the listing after a match is traced, yet the lookup still succeeds and
    // the last error stays empty.
    listing.deleteCode = 4;
    ScopedListing scope(listing);
    TraceCapture capture(TRC1_ERROR);
    String fileName;
    TRC1_ClearLastError();
    EXPECT_TRUE(AgentFactory::getAgentMetaFile(dir.path().c_str(), "abc", fileName));
    EXPECT_EQ("abc_dd_3.xml", str(fileName));
    EXPECT_EQ(std::vector<std::string>{"DLS1_DeleteList error 4\n"}, capture.lines());
    EXPECT_STREQ("", TRC1_LastError());
  }
}

// The status names the stage that failed: -2 when the file cannot be read, -1 when its text is not
// accepted as XML, -3 when the XML does not have the required content. In these cases the agent
// also stays empty.
TEST(AgentFactoryBuildTest, StatusForEachKindOfFailure) {
  TempDir dir;
  // Were the parser to follow these, each document would become a valid descriptor.
  testutil::writeFile(dir.file("ext.dtd"), "<!ENTITY x \"from the DTD\">");
  testutil::writeFile(dir.file("secret.txt"), "SECRET");
  struct Case {
    const char* name;
    std::string content;  // "" for no file
    int status;
    const char* linePrefix;
  };
  // Each entity repeats the one before it ten times. From the 10 characters of a, b gives 100 and
  // g gives 10 million, out of a document of a few hundred bytes. The build must refuse it as a
  // parse error.
  const std::string bomb =
      "<?xml version='1.0'?><!DOCTYPE agent [<!ENTITY a 'aaaaaaaaaa'>"
      "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'><!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
      "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'><!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>"
      "<!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'><!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'>"
      "]><agent><id>&g;</id></agent>";
  // The file empty.xml holds one space because an empty content string means that no file is
  // written. The dtd and entity cases refer to files that do exist, so they fail because the
  // reference is refused and not because its target is absent.
  const std::vector<Case> cases = {
      {"missing.xml", "", -2, "Error reading file: "},
      {"malformed.xml", "<agent><id>ux</id>", -1, "Error parsing xml: "},
      {"mismatched.xml", "<agent><id>ux</agent>", -1, "Error parsing xml: "},
      {"empty.xml", " ", -1, "Error parsing xml: "},
      {"bomb.xml", bomb, -1, "Error parsing xml: "},
      {"dtd.xml",
       "<!DOCTYPE agent SYSTEM \"" + dir.file("ext.dtd") + "\"><agent><id>&x;</id></agent>", -1,
       "Error parsing xml: "},
      {"net.xml",
       "<!DOCTYPE agent PUBLIC \"-//X//DTD X//EN\" \"http://127.0.0.1:9/x.dtd\">"
       "<agent><id>ux</id></agent>",
       -1, "Error parsing xml: "},
      {"entity.xml",
       "<!DOCTYPE agent [<!ENTITY x SYSTEM \"" + dir.file("secret.txt") +
           "\">]><agent><id>&x;</id></agent>",
       -1, "Error parsing xml: "},
      {"noid.xml", "<agent><section name='s'/></agent>", -3,
       "XML does not conform to AgentConfig.xsd schema: Document root requires exactly one "
       "element <id>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    if (!c.content.empty()) testutil::writeFile(path, c.content);
    TraceCapture capture(TRC1_ERROR);
    Agent agent;
    EXPECT_EQ(c.status, AgentFactory::buildAgent(path.c_str(), agent));
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(1u, lines.size());
    // Compares the beginning alone; what follows the prefix depends on the case.
    EXPECT_EQ(0u, lines[0].rfind(c.linePrefix, 0)) << lines[0];
    EXPECT_EQ("", str(agent.getId()));
    // Holds for noid.xml too, though it contains a section: without an <id> none of its sections
    // is kept.
    EXPECT_EQ(nullptr, agent.getSections());
  }
}

TEST(AgentFactoryBuildTest, UnreadableFileReportsTheSystemReason) {
  TempDir dir;
  TraceCapture capture(TRC1_ERROR);
  Agent agent;
  std::string missing = dir.file("nope.xml");
  EXPECT_EQ(-2, AgentFactory::buildAgent(missing.c_str(), agent));
  // The reason is taken from strerror, so the expected text follows the platform's wording.
  EXPECT_EQ(std::vector<std::string>{"Error reading file: " + missing +
                                     ". Error: " + std::strerror(ENOENT)},
            capture.lines());
  capture.clear();
  // The path of a directory exists but cannot be read as a file. It gives the same status as a
  // missing file, with EISDIR as the reason.
  EXPECT_EQ(-2, AgentFactory::buildAgent(dir.path().c_str(), agent));
  EXPECT_EQ(std::vector<std::string>{"Error reading file: " + dir.path() +
                                     ". Error: " + std::strerror(EISDIR)},
            capture.lines());
}

// A descriptor name that an agent user made a link to a file of root's is not read through: what
// root would parse (and show in its error lines) is never a file the agent could not read.
TEST(AgentFactoryBuildTest, ALinkPlantedByAnotherUserIsNotReadThrough) {
  // Giving the link to another user takes root, and the expected message names uid 0 as the
  // caller.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir dir;
  const std::string secret = dir.file("secret.xml");
  testutil::writeFile(secret, "<agent><id>root only</id></agent>", 0600);
  const std::string planted = dir.file("ux_dd_9.xml");
  ASSERT_EQ(0, symlink(secret.c_str(), planted.c_str()));
  // lchown changes the link itself. chown would follow it and give uid 2000 the target, and link
  // and target would then have the same owner, which is not the case under test.
  ASSERT_EQ(0, lchown(planted.c_str(), 2000, 2000));
  TraceCapture capture(TRC1_ERROR);
  Agent agent;
  // The refusal counts as a file that cannot be read, so it shares the status of a missing one.
  EXPECT_EQ(-2, AgentFactory::buildAgent(planted.c_str(), agent));
  EXPECT_EQ(std::vector<std::string>{"Error reading file: " + planted +
                                     ". Error: refusing to follow symbolic link " + planted +
                                     ": its owner (uid 2000) is neither the caller (uid 0) nor "
                                     "the owner of the file it leads to (uid 0)"},
            capture.lines());
  EXPECT_EQ("", str(agent.getId()));
}

// The model is built in document order and is not rolled back. The id and section "one" are in
// place when the constant without a value is met, and they stay. Section "two", which holds that
// constant, is not added. A caller that gets -3 may therefore hold a partly filled agent.
TEST(AgentFactoryBuildTest, RejectedContentKeepsWhatWasBuilt) {
  TempDir dir;
  std::string path = dir.file("abc_dd_1.xml");
  testutil::writeFile(path,
                      "<agent><id>abc</id><section name='one'/>"
                      "<section name='two'><constant name='C'/></section></agent>");
  TraceCapture capture(TRC1_ERROR);
  Agent agent;
  EXPECT_EQ(-3, AgentFactory::buildAgent(path.c_str(), agent));
  EXPECT_EQ(std::vector<std::string>{"XML does not conform to AgentConfig.xsd schema: <constant> "
                                     "requires the attribute value"},
            capture.lines());
  EXPECT_EQ("abc", str(agent.getId()));
  ASSERT_NE(nullptr, agent.getSections());
  EXPECT_EQ("one", str(agent.getSections()->section->getName()));
  EXPECT_EQ(nullptr, agent.getSections()->next);
}

TEST(AgentFactoryBuildTest, LoadsTheLatestDescriptor) {
  TempDir dir;
  testutil::writeFile(dir.file("ux_dd_062100.xml"), "<agent><id>old</id></agent>");
  // The id is written with spaces around it and is expected back as "ux", so its text is trimmed.
  testutil::writeFile(dir.file("ux_dd_062300.xml"),
                      "<?xml version='1.0' encoding='UTF-8'?>\n"
                      "<!-- UNIX agent -->\n"
                      "<agent>\n"
                      "  <id> ux </id>\n"
                      "  <productDescription msgKey='UX.PRODUCT'>UNIX host</productDescription>\n"
                      "  <section name='basic'>\n"
                      "    <constant name='UX_AGENT_HOST' value='alpha'/>\n"
                      "    <property name='PORT' type='numeric' required='true'/>\n"
                      "  </section>\n"
                      "</agent>\n");
  String fileName;
  ASSERT_TRUE(AgentFactory::getAgentMetaFile((dir.path() + "/").c_str(), "ux", fileName));
  // The lookup gives a bare file name, so the caller has to put the directory in front before
  // building.
  std::string path = dir.path() + "/" + str(fileName);

  TraceCapture capture;
  Agent agent;
  EXPECT_EQ(0, AgentFactory::buildAgent(path.c_str(), agent));
  EXPECT_EQ("ux", str(agent.getId()));
  ASSERT_NE(nullptr, agent.getDescription());
  EXPECT_EQ("UNIX host", str(agent.getDescription()->getDefaultText()));
  const ZAV::Section* basic = agent.getSection("basic");
  ASSERT_NE(nullptr, basic);
  ASSERT_NE(nullptr, basic->getProperties());
  // Meta type 1 marks a constant and 2 a property. The list keeps them in the order of the
  // document, across both kinds.
  EXPECT_EQ(1, basic->getProperties()->metaProperty->getMetaType());
  ASSERT_NE(nullptr, basic->getProperties()->next);
  EXPECT_EQ(2, basic->getProperties()->next->metaProperty->getMetaType());

  EXPECT_EQ(std::vector<std::string>{"Parsing file: " + path}, capture.lines());
  EXPECT_EQ(1, capture.countEvents("AgentFactory::buildAgent", 0));
  EXPECT_EQ(1, capture.countEvents("AgentFactory::buildAgent", 2));
  EXPECT_EQ(1, capture.countEvents("MetaDataBuilder::buildAgent", 2));
  std::vector<testutil::Record> records = capture.records();
  // front() and back() need at least one record, so the test stops here if there is none.
  ASSERT_FALSE(records.empty());
  // The factory's own records come first and last, so those of MetaDataBuilder::buildAgent lie
  // between them. Kind 2 closes the call.
  EXPECT_EQ("AgentFactory::buildAgent", records.front().name);
  EXPECT_EQ(0x200u, records.front().classWord);
  EXPECT_EQ("AgentFactory::buildAgent", records.back().name);
  EXPECT_EQ(2, records.back().kind);
}

TEST(AgentFactoryLookupTest, EntriesTooLongForTheListingAreReportedWithTheLimit) {
  // A directory whose path leaves too little room in the listing's 256 bytes for the names.
  TempDir root;
  std::string dir = root.path();
  // Adds components of at most 60 characters until the path has 240 or 241. With a slash,
  // "ux_dd_062100.xml" adds 17 and passes the limit of 255, while "ux_dd_1.xml" adds 12 and fits.
  while (dir.size() < 240)
    dir += "/" + std::string(std::min<std::size_t>(60, 240 - dir.size()), 'd');
  testutil::makeDirs(dir);
  testutil::writeFile(dir + "/ux_dd_062100.xml", "<agent/>");
  testutil::writeFile(dir + "/ux_dd_062300.xml", "<agent/>");
  const std::string line =
      "the directory listing holds paths of at most 255 bytes (the directory, '/' and the name): "
      "2 entries of " +
      dir + " are longer and were not looked at";
  {
    // Finding nothing has no error line; the reason is the last error.
    TraceCapture capture(TRC1_ERROR);
    String fileName("stale");
    EXPECT_FALSE(AgentFactory::getAgentMetaFile(dir.c_str(), "ux", fileName));
    EXPECT_EQ("", str(fileName));
    EXPECT_EQ(std::vector<std::string>{}, capture.lines());
    EXPECT_EQ(line, TRC1_LastError());
  }
  // With a descriptor that fits, the others are only a detail.
  testutil::writeFile(dir + "/ux_dd_1.xml", "<agent/>");
  TraceCapture capture(TRC1_ERROR | TRC1_DETAIL);
  String fileName;
  EXPECT_TRUE(AgentFactory::getAgentMetaFile(dir.c_str(), "ux", fileName));
  EXPECT_EQ("ux_dd_1.xml", str(fileName));
  EXPECT_TRUE(capture.hasLine(line));
  capture.clear();
  // Narrows the flags while the same capture goes on, showing that the line about long entries
  // belongs to the detail level and not to the errors.
  TRC1_SetFlags(TRC1_ERROR);
  EXPECT_TRUE(AgentFactory::getAgentMetaFile(dir.c_str(), "ux", fileName));
  EXPECT_EQ(std::vector<std::string>{}, capture.lines());
}

// The two limits, each set through its variable: a descriptor just under, at and over each, and
// values of the variables that are no positive integer. Over a limit, or with a bad value, the
// load fails as a document that does not parse does, with one line naming the file, the limit and
// the variable, and the agent untouched.
TEST(AgentFactoryBuildTest, SizeAndElementLimitsComeFromTheEnvironment) {
  TempDir dir;
  const std::string doc =
      "<agent>\n<id>ux</id>\n<section name='s'><constant name='C' value='1'/></section>\n</agent>";
  const std::string bytes = std::to_string(doc.size());  // four elements, the last on line 3
  const std::string path = dir.file("ux_dd_1.xml");
  testutil::writeFile(path, doc);
  const char kBytes[] = "ZAVAGT_DESCRIPTOR_MAX_BYTES";
  const char kElements[] = "ZAVAGT_DESCRIPTOR_MAX_ELEMENTS";
  // This message has no line number, unlike the one for too many elements.
  auto tooLarge = [&](const std::string& limit) {
    return "Error parsing xml: " + path + ": larger than " + limit +
           " bytes (ZAVAGT_DESCRIPTOR_MAX_BYTES raises the limit)";
  };
  auto tooMany = [&](const std::string& limit) {
    return "Error parsing xml: " + path + ": line 3: the document has more than " + limit +
           " elements (ZAVAGT_DESCRIPTOR_MAX_ELEMENTS raises the limit)";
  };
  // The value is quoted exactly as it was set, so surrounding spaces stay visible in the message.
  auto badValue = [&](const char* variable, const std::string& value) {
    return "Error parsing xml: " + path + ": " + variable + " must be a positive integer, not \"" +
           value + "\"";
  };
  struct Case {
    const char* bytes;     // null: unset
    const char* elements;  // null: unset
    std::string line;      // empty: the load succeeds
  };
  // The document has 87 bytes, so limits of 88 and 87 let it load and 86 refuses it: the limit
  // itself is still allowed.
  const std::string under = std::to_string(doc.size() + 1);
  const std::string over = std::to_string(doc.size() - 1);
  // The cases hold pointers into the strings declared above, which must stay alive and unchanged
  // while the table is in use. A number too large to represent is rejected as a bad value, not cut
  // down to one that fits.
  const std::vector<Case> cases = {
      {nullptr, nullptr, ""},
      {"", "", ""},  // empty is unset
      {under.c_str(), nullptr, ""},
      {bytes.c_str(), nullptr, ""},
      {over.c_str(), nullptr, tooLarge(over)},
      {"1", nullptr, tooLarge("1")},
      {nullptr, "5", ""},
      {nullptr, "4", ""},
      {nullptr, "3", tooMany("3")},
      {"0", nullptr, badValue(kBytes, "0")},
      {"-5", nullptr, badValue(kBytes, "-5")},
      {"64M", nullptr, badValue(kBytes, "64M")},
      {" 100", nullptr, badValue(kBytes, " 100")},
      {"100 ", nullptr, badValue(kBytes, "100 ")},
      {"0x100", nullptr, badValue(kBytes, "0x100")},
      {"99999999999999999999999", nullptr, badValue(kBytes, "99999999999999999999999")},
      {nullptr, "abc", badValue(kElements, "abc")},
      {nullptr, "0", badValue(kElements, "0")},
      {nullptr, "+4", badValue(kElements, "+4")},
      {"18446744073709551615", "18446744073709551615", ""},  // the largest that can be given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bytes ? c.bytes : "(unset)") + " / " +
                 (c.elements ? c.elements : "(unset)"));
    // Both variables are set or unset for each case, so neither the previous case nor the
    // environment the tests were started in can decide the result.
    testutil::ScopedEnv maxBytes(kBytes, c.bytes);
    testutil::ScopedEnv maxElements(kElements, c.elements);
    TraceCapture capture(TRC1_ERROR);
    Agent agent;
    char status = AgentFactory::buildAgent(path.c_str(), agent);
    if (c.line.empty()) {
      EXPECT_EQ(0, status);
      EXPECT_TRUE(capture.lines().empty());
      EXPECT_EQ("ux", str(agent.getId()));
    } else {
      EXPECT_EQ(-1, status);
      EXPECT_EQ(std::vector<std::string>{c.line}, capture.lines());
      EXPECT_EQ("", str(agent.getId()));
      EXPECT_EQ(nullptr, agent.getSections());
    }
  }
}

// The defaults: 64 MiB, and 1000000 elements. A file over the size is refused by its size, before
// anything is read (a sparse file, so the test writes nothing); one at the size is read.
TEST(AgentFactoryBuildTest, DefaultLimits) {
  TempDir dir;
  // Unset for the whole test, so that the built-in limits apply whatever the surrounding
  // environment holds.
  testutil::ScopedEnv maxBytes("ZAVAGT_DESCRIPTOR_MAX_BYTES", nullptr);
  testutil::ScopedEnv maxElements("ZAVAGT_DESCRIPTOR_MAX_ELEMENTS", nullptr);
  struct Case {
    std::string name;
    off_t sparseSize;      // 0: content instead
    unsigned long filler;  // elements beside the root and <id>
    std::string line;      // the error line; empty: the load succeeds
  };
  const std::string big = dir.file("big.xml");
  const std::string full = dir.file("full.xml");
  const std::string many = dir.file("many.xml");
  // The root and <id> count as elements too: 999998 fillers make exactly 1000000 and load, while
  // 999999 make 1000001 and fail. Those documents have about 4 MB, far below the size limit, so
  // the element count alone decides.
  const std::vector<Case> cases = {
      {big, (64 << 20) + 1, 0,
       "Error parsing xml: " + big +
           ": larger than 67108864 bytes (ZAVAGT_DESCRIPTOR_MAX_BYTES raises the limit)"},
      // All NULs: read whole, then not XML.
      {full, 64 << 20, 0, "Error parsing xml: line 1: Document is empty"},
      {dir.file("fits.xml"), 0, 999998, ""},
      {many, 0, 999999,
       "Error parsing xml: " + many +
           ": line 1: the document has more than 1000000 elements "
           "(ZAVAGT_DESCRIPTOR_MAX_ELEMENTS raises the limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sparseSize != 0) {
      testutil::writeFile(c.name, "");
      // truncate extends the empty file to the wanted size, and the part never written reads as
      // zero bytes.
      ASSERT_EQ(0, truncate(c.name.c_str(), c.sparseSize));
    } else {
      std::string doc = "<agent><id>ux</id>";
      // An element of this name means nothing to the model, yet fits.xml loads: it counts towards
      // the limit without being an error.
      for (unsigned long i = 0; i < c.filler; i++) doc += "<a/>";
      testutil::writeFile(c.name, doc + "</agent>");
    }
    TraceCapture capture(TRC1_ERROR);
    Agent agent;
    char status = AgentFactory::buildAgent(c.name.c_str(), agent);
    if (c.line.empty()) {
      EXPECT_EQ(0, status);
      EXPECT_TRUE(capture.lines().empty());
    } else {
      EXPECT_EQ(-1, status);
      std::vector<std::string> lines = capture.lines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(0u, lines[0].rfind(c.line, 0)) << lines[0];
    }
  }
}

// A large descriptor (200000 properties in one section, 20000 sections after it) loads whole and
// in order: the lists it appends to are the ones that used to be walked at every append.
TEST(AgentFactoryBuildTest, LargeDescriptorGivesTheWholeModel) {
  TempDir dir;
  // These counts stay within the default limit. Two elements for each property and section make
  // 440000, the values of each thousandth property add 1000, and the root, <id> and the first
  // section add 3, so 441003 in all.
  const unsigned properties = 200000;
  const unsigned sections = 20000;
  std::string doc = "<agent><id>ux</id><section name='big'>";
  for (unsigned i = 0; i < properties; i++) {
    std::string n = std::to_string(i);
    doc += "<property name='p" + n + "' type='" + (i % 1000 == 0 ? "numeric" : "text") +
           "' required='true'><label msgKey='K" + n + "'>L" + n + "</label>";
    // Each thousandth property is declared numeric but also lists values, and is expected back as
    // RESTRICTED: the list of values overrides the declared type. The spaces inside <values> must
    // not count as entries.
    if (i % 1000 == 0)
      doc +=
          "<values> <value name='a'><label>A</label></value>"
          "<value name='b'><label>B</label></value> </values>";
    doc += "</property>";
  }
  doc += "</section>";
  for (unsigned i = 0; i < sections; i++)
    doc += "<section name='s" + std::to_string(i) + "'><constant name='c' value='" +
           std::to_string(i) + "'/></section>";
  doc += "</agent>";
  const std::string path = dir.file("ux_dd_9.xml");
  testutil::writeFile(path, doc);

  Agent agent;
  ASSERT_EQ(0, AgentFactory::buildAgent(path.c_str(), agent));
  const ZAV::SectionList* node = agent.getSections();
  ASSERT_NE(nullptr, node);
  EXPECT_EQ("big", str(node->section->getName()));
  unsigned i = 0;
  // Walks the list with i in step, so a lost, repeated or misplaced property shows as a name that
  // does not match its index. ASSERT stops at the first one instead of reporting the thousands
  // that would follow.
  for (const ZAV::MetaPropertyList* item = node->section->getProperties(); item != nullptr;
       item = item->next, i++) {
    ASSERT_EQ(2, item->metaProperty->getMetaType());
    // The cast relies on the meta type checked just before it: 2 is a property.
    const auto* p = static_cast<const ZAV::Property*>(item->metaProperty);
    ASSERT_EQ("p" + std::to_string(i), str(p->getName()));
    ASSERT_NE(nullptr, p->getLabel());
    ASSERT_EQ("L" + std::to_string(i), str(p->getLabel()->getDefaultText()));
    if (i % 1000 == 0) {
      ASSERT_EQ(ZAV::Property::RESTRICTED, p->getType());
      ASSERT_NE(nullptr, p->getRestrictedValues());
      ASSERT_EQ(2u, p->getRestrictedValues()->getSize());
      ASSERT_EQ("b", str((*p->getRestrictedValues())[1].getName()));
    } else {
      ASSERT_EQ(ZAV::Property::TEXT, p->getType());
    }
  }
  // The walk alone would also pass on a list cut short, so the number of nodes is compared as
  // well.
  EXPECT_EQ(properties, i);
  unsigned j = 0;
  // Goes on from the node after "big" with a new index, since the later sections are numbered from
  // 0.
  for (node = node->next; node != nullptr; node = node->next, j++) {
    ASSERT_EQ("s" + std::to_string(j), str(node->section->getName()));
    // Each of these sections was written with a single constant, so its first item can be cast
    // without looking at the type.
    const auto* c = static_cast<const ZAV::Constant*>(node->section->getProperties()->metaProperty);
    ASSERT_EQ(std::to_string(j), str(c->getValue()));
  }
  EXPECT_EQ(sections, j);
}
