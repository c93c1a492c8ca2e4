// How ConfigWriter::writeConfig saves: the replacement keeps the owner, group, mode and extended
// attributes (POSIX ACLs included); symbolic links are written through and stay links; hard links,
// a group-shared file saved by another member and a file in a directory the caller cannot write
// are rewritten in place. Cases that set owners or act as another user need root and are skipped
// without it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "savetest.h"
#include "testutil.h"

using savetest::attributesOf;
using savetest::Home;
using savetest::listDir;
using savetest::statOf;
using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::ConfigWriter;

namespace {

const char kOld[] = "INSTANCE= [\n\tSECTION=s [ { k=old }  ]\n]\n";
const char kNew[] = "INSTANCE= [\n\tSECTION=s [ { k=new }  ]\n]\n";

void fill(AgentConfig& config) {
  config.createInstance("")->addSection("s")->writeEntry("k", "new");
}

// Saves kNew as writeConfig does, with detail and error lines captured. Whether it succeeded.
bool save(TraceCapture* trace = nullptr) {
  AgentConfig config;
  fill(config);
  if (trace) trace->clear();
  return ConfigWriter(true).writeConfig(&config, "ux", "");
}

bool isRoot() { return geteuid() == 0; }

// Lets other users reach the files under the home, as they would in an install home.
void openUp(const Home& h) {
  ASSERT_EQ(0, chmod(h.root().c_str(), 0755));
  ASSERT_EQ(0, chmod((h.root() + "/home").c_str(), 0755));
}

// Whether the user can open the file for reading, tried in a child that runs as the user.
bool canRead(const savetest::Identity& who, const std::string& path) {
  savetest::ChildReport r = savetest::inChild(&who, [&] {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    return std::string(fd >= 0 ? "yes" : "no");
  });
  EXPECT_EQ(0, r.status);
  return r.text == "yes";
}

}  // namespace

TEST(SaveTest, ReplacementKeepsOwnerModeAndEveryExtendedAttribute) {
  if (!isRoot()) GTEST_SKIP() << "needs root to give the file another owner";
  Home h;
  openUp(h);
  const std::string path = h.configFile();
  testutil::writeFile(path, kOld, 0600);
  ASSERT_EQ(0, chown(path.c_str(), 2000, 2001));
  // Only the owner and user 2002 may read it; its group (2001) may not.
  if (!savetest::setAttribute(path, "system.posix_acl_access", savetest::ownerAndOneReader(2002)))
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  ASSERT_TRUE(savetest::setAttribute(path, "user.note", std::string("a\0b", 3)));
  // Where the system lets root set them, attributes of the other name spaces are kept too.
  savetest::setAttribute(path, "security.zavtest", "s");
  savetest::setAttribute(path, "trusted.zavtest", "t");
  const std::map<std::string, std::string> before = attributesOf(path);
  const struct stat old = statOf(path);
  ASSERT_EQ(0640u, old.st_mode & 07777);

  TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
  ASSERT_TRUE(save(&trace));
  EXPECT_TRUE(trace.hasLine("Saved " + path + " by replacing it"));
  EXPECT_EQ(kNew, testutil::readFile(path));
  const struct stat now = statOf(path);
  EXPECT_NE(old.st_ino, now.st_ino) << "the file was not replaced";
  EXPECT_EQ(2000u, now.st_uid);
  EXPECT_EQ(2001u, now.st_gid);
  EXPECT_EQ(0640u, now.st_mode & 07777);
  EXPECT_EQ(before, attributesOf(path));
  EXPECT_TRUE(canRead({2002, 2002, {2002}}, path));
  EXPECT_FALSE(canRead({2003, 2001, {2001}}, path));
  EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
}

// A new file takes the directory's default ACL, as a file that fopen creates does; a replacement
// keeps the ACL the old file had, and gains none it did not have.
TEST(SaveTest, DefaultAclOfTheDirectoryReachesOnlyNewFiles) {
  struct Case {
    const char* name;
    bool oldFile;
    bool aclExpected;
  } cases[] = {{"new file", false, true}, {"replaced file without an ACL", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const std::string path = h.configFile();
    if (c.oldFile) testutil::writeFile(path, kOld, 0644);
    // u::rw-, u:2002:rw-, g::r--, m::rw-, o::r--
    const std::string acl =
        savetest::aclValue({{1, 6, 0}, {2, 6, 2002}, {4, 4, 0}, {0x10, 6, 0}, {0x20, 4, 0}});
    if (!savetest::setAttribute(h.configDir().substr(0, h.configDir().size() - 1),
                                "system.posix_acl_default", acl))
      GTEST_SKIP() << "no default ACLs here: " << std::strerror(errno);
    ASSERT_TRUE(save());
    std::map<std::string, std::string> attributes = attributesOf(path);
    EXPECT_EQ(c.aclExpected, attributes.count("system.posix_acl_access") == 1);
    if (c.oldFile) {
      EXPECT_EQ(0644u, statOf(path).st_mode & 07777);
    }
    EXPECT_EQ(kNew, testutil::readFile(path));
  }
}

TEST(SaveTest, SymbolicLinksAreWrittenThroughAndStayAsTheyWere) {
  struct Link {
    std::string from;  // relative to the home's root; "@" stands for the configuration file
    std::string to;    // the link's text; "@ROOT@/" stands for the root
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    std::string target;  // relative to the root: the file that must hold the new text
    bool targetExists;
    std::string resolved;  // as the detail line names it; "@CONFIG@" the configuration directory
  } cases[] = {
      {"absolute link to another directory",
       {{"@", "@ROOT@/shared/agent.cfg"}},
       "shared/agent.cfg",
       true,
       "@ROOT@/shared/agent.cfg"},
      {"chain of relative links",
       {{"@", "../../shared/first"},
        {"shared/first", "deeper/second"},
        {"shared/deeper/second", "../agent.cfg"}},
       "shared/agent.cfg",
       true,
       "@CONFIG@../../shared/deeper/../agent.cfg"},
      {"dangling link",
       {{"@", "../../shared/missing.cfg"}},
       "shared/missing.cfg",
       false,
       "@CONFIG@../../shared/missing.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const std::string root = h.root() + "/";
    auto fillIn = [&](std::string text) {
      if (text.rfind("@ROOT@/", 0) == 0) text = root + text.substr(7);
      if (text.rfind("@CONFIG@", 0) == 0) text = h.configDir() + text.substr(8);
      return text;
    };
    auto place = [&](const std::string& name) {
      return name == "@" ? h.configFile() : root + name;
    };
    testutil::makeDirs(root + "shared/deeper");
    for (const Link& l : c.links)
      ASSERT_EQ(0, symlink(fillIn(l.to).c_str(), place(l.from).c_str())) << l.from;
    if (c.targetExists) testutil::writeFile(root + c.target, kOld, 0640);
    std::vector<std::string> sharedAfter = listDir(root + "shared");
    if (!c.targetExists) sharedAfter.push_back("missing.cfg");
    std::sort(sharedAfter.begin(), sharedAfter.end());

    TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
    ASSERT_TRUE(save(&trace));
    EXPECT_EQ(kNew, testutil::readFile(root + c.target));
    EXPECT_TRUE(trace.hasLine(h.configFile() + " is a symbolic link; saving its target " +
                              fillIn(c.resolved)))
        << testing::PrintToString(trace.lines());
    for (const Link& l : c.links) {
      char text[4096];
      ssize_t n = readlink(place(l.from).c_str(), text, sizeof text);
      EXPECT_EQ(fillIn(l.to), std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0)) << l.from;
    }
    if (c.targetExists) {
      EXPECT_EQ(0640u, statOf(root + c.target).st_mode & 07777);
    }
    // No temporary file is left in either directory.
    EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
    EXPECT_EQ(sharedAfter, listDir(root + "shared"));
  }
}

// A link that another user planted beside the configuration (owned neither by the caller nor by
// the owner of what it leads to) is not followed: the file it names keeps its text.
TEST(SaveTest, ALinkPlantedByAnotherUserIsNotWrittenThrough) {
  if (!isRoot()) GTEST_SKIP() << "needs root to give a link another owner";
  const uid_t other = 2000;
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "existing target" : "dangling link");
    Home h;
    const std::string target = h.root() + "/secret";
    if (targetExists) testutil::writeFile(target, kOld, 0600);
    ASSERT_EQ(0, symlink(target.c_str(), h.configFile().c_str()));
    ASSERT_EQ(0, lchown(h.configFile().c_str(), other, other));
    TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(save(&trace));
    EXPECT_TRUE(trace.hasLine("Saving " + h.configFile() + ": refusing to follow symbolic link " +
                              h.configFile() + ": its owner (uid 2000) is neither the caller " +
                              "(uid 0) nor the owner of the file it leads to (uid 0)"))
        << testing::PrintToString(trace.lines());
    EXPECT_TRUE(trace.hasLine("Failed to open file in write mode: " + h.configFile()));
    if (targetExists)
      EXPECT_EQ(kOld, testutil::readFile(target));
    else
      EXPECT_FALSE(testutil::exists(target));
    // The link itself is left as it was, and nothing else is made.
    EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
  }
  // The same link owned by the target's owner is written through.
  Home h;
  const std::string target = h.root() + "/shared.cfg";
  testutil::writeFile(target, kOld, 0644);
  ASSERT_EQ(0, chown(target.c_str(), other, other));
  ASSERT_EQ(0, symlink(target.c_str(), h.configFile().c_str()));
  ASSERT_EQ(0, lchown(h.configFile().c_str(), other, other));
  ASSERT_TRUE(save(nullptr));
  EXPECT_EQ(kNew, testutil::readFile(target));
}

TEST(SaveTest, LinksAreFollowedToABoundedDepth) {
  struct Case {
    const char* name;
    int chain;  // links in a row before the file; -1: a loop
    bool saved;
  } cases[] = {{"40 links", 40, true}, {"41 links", 41, false}, {"a loop", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    const std::string dir = h.root() + "/";
    if (c.chain < 0) {
      ASSERT_EQ(0, symlink("loop-b", (dir + "loop-a").c_str()));
      ASSERT_EQ(0, symlink("loop-a", (dir + "loop-b").c_str()));
      ASSERT_EQ(0, symlink((dir + "loop-a").c_str(), h.configFile().c_str()));
    } else {
      testutil::writeFile(dir + "file", kOld);
      for (int i = 1; i < c.chain; i++)
        ASSERT_EQ(0, symlink(i == 1 ? "file" : ("l" + std::to_string(i - 1)).c_str(),
                             (dir + "l" + std::to_string(i)).c_str()));
      const std::string first = c.chain == 1 ? "file" : "l" + std::to_string(c.chain - 1);
      ASSERT_EQ(0, symlink((dir + first).c_str(), h.configFile().c_str()));
    }
    TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(c.saved, save(&trace));
    if (c.saved) {
      EXPECT_EQ(kNew, testutil::readFile(dir + "file"));
      EXPECT_TRUE(trace.lines().empty());
    } else {
      EXPECT_TRUE(trace.hasLine("Failed to open file in write mode: " + h.configFile()));
      EXPECT_TRUE(trace.hasLine("Saving " + h.configFile() +
                                ": following a symbolic link: Too many levels of symbolic links"))
          << testing::PrintToString(trace.lines());
      if (c.chain > 0) {
        EXPECT_EQ(kOld, testutil::readFile(dir + "file"));
      }
    }
    EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
  }
}

TEST(SaveTest, HardLinkedFileIsRewrittenInPlaceAndKeepsItsLinks) {
  Home h;
  const std::string path = h.configFile();
  const std::string other = h.root() + "/other-name.cfg";
  testutil::writeFile(path, std::string(3000, 'o'), 0640);
  ASSERT_EQ(0, link(path.c_str(), other.c_str()));
  const struct stat old = statOf(path);
  TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
  ASSERT_TRUE(save(&trace));
  EXPECT_TRUE(trace.hasLine("Saving " + path +
                            " in place, which is not crash-atomic: it has 2 hard links"));
  EXPECT_TRUE(trace.hasLine("Saved " + path + " in place"));
  // The longer old text is cut to the new one's length.
  EXPECT_EQ(kNew, testutil::readFile(path));
  EXPECT_EQ(kNew, testutil::readFile(other));
  const struct stat now = statOf(path);
  EXPECT_EQ(old.st_ino, now.st_ino);
  EXPECT_EQ(2u, now.st_nlink);
  EXPECT_EQ(0640u, now.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
}

// Saves by a caller who may write the file but cannot give a new file its owner, or cannot make
// a new file in its directory, as `echo >> file` could: rewritten in place, owner, group, mode and
// ACL as they were, through writeConfig and updateConfig alike.
TEST(SaveTest, FileTheCallerMayWriteButNotReplaceIsRewrittenInPlace) {
  if (!isRoot()) GTEST_SKIP() << "needs root to set up files of other users";
  struct Case {
    const char* name;
    mode_t dirMode;
    gid_t dirGroup;
    uid_t fileOwner;
    mode_t fileMode;
    const char* why;
  } cases[] = {
      {"group-shared file of another member", 02775, 3000, 2000, 0664,
       "its owner cannot be given to a new file"},
      {"writable file in a directory the caller cannot write", 0755, 0, 0, 0666,
       "its owner cannot be given to a new file"},
      {"own file in a directory the caller cannot write", 0755, 0, 2001, 0644,
       "the directory takes no new file (Permission denied)"},
  };
  const savetest::Identity member{2001, 3000, {3000}};
  for (const Case& c : cases) {
    for (bool locked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", updateConfig" : ", writeConfig"));
      Home h;
      openUp(h);
      const std::string path = h.configFile();
      ASSERT_EQ(0, chown(h.configDir().c_str(), 0, c.dirGroup));
      ASSERT_EQ(0, chmod(h.configDir().c_str(), c.dirMode));
      testutil::writeFile(path, kOld, c.fileMode);
      ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, 3000));
      ASSERT_EQ(0, chmod(path.c_str(), c.fileMode));
      const bool acl = savetest::setAttribute(
          path, "system.posix_acl_access",
          savetest::aclValue({{1, 6, 0}, {2, 4, 2002}, {4, 6, 0}, {0x10, 6, 0}, {0x20, 4, 0}}));
      const std::map<std::string, std::string> before = attributesOf(path);
      const struct stat old = statOf(path);
      // Where the member cannot make the lock file, one made for it beforehand is its own.
      const std::string lock = path + ".lock";
      if (locked && !(c.dirMode & 020)) {
        testutil::writeFile(lock, "", 0600);
        ASSERT_EQ(0, chown(lock.c_str(), member.uid, member.gid));
      }

      savetest::ChildReport r = savetest::inChild(&member, [&] {
        TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
        bool ok;
        if (locked) {
          ok = ConfigWriter(true).updateConfig("ux", "", [](AgentConfig& config, bool) {
            config.getInstance("")->getSection("s", "")->writeEntry("k", "new");
            return true;
          });
        } else {
          ok = save();
        }
        std::string out = ok ? "saved" : "failed";
        for (const std::string& line : trace.lines()) out += "\n" + line;
        return out;
      });
      ASSERT_EQ(0, r.status);
      EXPECT_EQ(0u, r.text.rfind("saved", 0)) << r.text;
      EXPECT_NE(std::string::npos,
                r.text.find("Saving " + path + " in place, which is not crash-atomic: " + c.why))
          << r.text;
      EXPECT_EQ(kNew, testutil::readFile(path));
      const struct stat now = statOf(path);
      EXPECT_EQ(old.st_ino, now.st_ino);
      EXPECT_EQ(c.fileOwner, now.st_uid);
      EXPECT_EQ(3000u, now.st_gid);
      EXPECT_EQ(old.st_mode, now.st_mode);
      if (acl) {
        EXPECT_EQ(before, attributesOf(path));
      }
      std::vector<std::string> expected = {h.configName()};
      if (locked) expected.push_back(h.configName() + ".lock");
      EXPECT_EQ(expected, listDir(h.configDir()));
    }
  }
}

// A file that may not be written is refused before anything is made, whoever could replace it.
TEST(SaveTest, FileTheCallerMayNotWriteIsRefused) {
  if (!isRoot()) GTEST_SKIP() << "needs root to set up a file of another user";
  Home h;
  openUp(h);
  const std::string path = h.configFile();
  ASSERT_EQ(0, chown(h.configDir().c_str(), 2001, 2001));  // the caller owns the directory
  testutil::writeFile(path, kOld, 0644);
  ASSERT_EQ(0, chown(path.c_str(), 2000, 2000));
  const savetest::Identity caller{2001, 2001, {2001}};
  savetest::ChildReport r = savetest::inChild(&caller, [&] {
    TraceCapture trace(TRC1_ERROR);
    std::string out = save() ? "saved" : "failed";
    for (const std::string& line : trace.lines()) out += "\n" + line;
    return out;
  });
  ASSERT_EQ(0, r.status);
  EXPECT_EQ("failed\nSaving " + path + ": checking write access: Permission denied\n" +
                "Failed to open file in write mode: " + path,
            r.text);
  EXPECT_EQ(kOld, testutil::readFile(path));
  EXPECT_EQ((std::vector<std::string>{h.configName()}), listDir(h.configDir()));
}
