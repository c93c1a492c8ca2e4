// Which programs root may run: the program and every directory above it root's alone, links on
// the way root's, a sticky directory of root's safe to pass. Each case builds a small tree under
// a temporary directory (root's 0700, under the sticky /tmp) and asks about one path in it.
#include "internal/trust.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "savetest.h"
#include "testutil.h"

// Builds small file trees with chosen owners, modes, links and ACLs, then compares the verdict and
// the exact reason text with what each tree should give. The fixture makes a tree that passes, and
// a test spoils one part of it at a time, so a refusal can be traced to that part. Most checks
// call mayRunProgram directly. The last test goes through acceptProgram and acceptCommand to see
// the same text arrive as a trace line and as the last error. Handing files to another uid needs
// root, so without root every test is skipped.
ZAV_TRACE_UNIT()

namespace {

// A tree R/a/bin/tool, every part root's: 0755 directories and a 0755 program.
class TrustTest : public testing::Test {
 protected:
  // The skips come before anything is created, and a skip in SetUp keeps the test body from
  // running. Parents are made before their children, since mkdir creates one level only.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the check applies to root only";
    struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "the user nobody is missing";
    nobody_ = pw->pw_uid;
    nogroup_ = pw->pw_gid;
    root_ = dir_.path();
    dir("a");
    dir("a/bin");
    tool_ = program("a/bin/tool");
  }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // The final mode is set by chmod because the umask would cut bits from a mode given to mkdir:
  // with umask 022, 0775 would become 0755 and the group-writable cases would test nothing.
  std::string dir(const std::string& relative, mode_t mode = 0755, uid_t owner = 0) const {
    const std::string p = path(relative);
    EXPECT_EQ(0, mkdir(p.c_str(), 0700)) << p;
    EXPECT_EQ(0, chown(p.c_str(), owner, 0)) << p;
    EXPECT_EQ(0, chmod(p.c_str(), mode)) << p;
    return p;
  }

  // The chown must precede the chmod: changing the owner of an executable can clear its
  // set-user-ID bit, and the 04755 case would then quietly test a plain 0755 program.
  std::string program(const std::string& relative, mode_t mode = 0755, uid_t owner = 0) const {
    const std::string p = path(relative);
    testutil::writeFile(p, "#!/bin/sh\nexit 0\n", 0700);
    EXPECT_EQ(0, chown(p.c_str(), owner, 0)) << p;
    EXPECT_EQ(0, chmod(p.c_str(), mode)) << p;
    return p;
  }

  // The target is stored as given, so a relative one is resolved from the directory that holds the
  // link, not from the root of the tree. lchown changes the link's own owner; chown would follow
  // it and change the target instead.
  std::string link(const std::string& relative, const std::string& target, uid_t owner = 0) const {
    const std::string p = path(relative);
    EXPECT_EQ(0, symlink(target.c_str(), p.c_str())) << p;
    EXPECT_EQ(0, lchown(p.c_str(), owner, 0)) << p;
    return p;
  }

  testutil::TempDir dir_;
  std::string root_;
  std::string tool_;
  uid_t nobody_ = 0;
  gid_t nogroup_ = 0;
};

// The program appears here exactly as the caller named it, while the reason may name a different
// path, such as a directory above it or the target of a link.
std::string refusal(const std::string& program, const std::string& why) {
  return "Refusing to run " + program + " as root: " + why;
}

// Runs a table of cases against one shared tree, so what a case adds has to be removed before the
// next one. A case that adds a new name must also add it to the cleanup lists below.
TEST_F(TrustTest, ProgramsRootAloneCanChangeRunAndOthersAreRefusedWithTheReason) {
  const std::string nobody = std::to_string(nobody_);
  struct Case {
    const char* what;
    // Changes the tree and returns the path to ask about.
    std::function<std::string()> make;
    // The reason after "Refusing to run <path> as root: ", with R for the temporary directory;
    // empty: allowed.
    std::string why;
  };
  // The write bits pick the wording: 0775 & 022 leaves 020, the group; 0757 & 022 leaves 002,
  // others; 0777 & 022 leaves both.
  const Case cases[] = {
      {"root's program in root's directories under /tmp", [&] { return tool_; }, ""},
      {"program owned by another uid", [&] { return program("a/bin/theirs", 0755, nobody_); },
       "R/a/bin/theirs is owned by uid " + nobody + ", not by root"},
      {"group-writable program", [&] { return program("a/bin/shared", 0775); },
       "R/a/bin/shared is writable by its group (mode 0775)"},
      {"other-writable program", [&] { return program("a/bin/open", 0757); },
       "R/a/bin/open is writable by others (mode 0757)"},
      {"group-writable directory on the way",
       [&] {
         dir("g", 0775);
         return program("g/tool");
       },
       "R/g is writable by its group (mode 0775)"},
      {"directory writable by everyone, not sticky",
       [&] {
         dir("w", 0777);
         return program("w/tool");
       },
       "R/w is writable by its group and by others (mode 0777)"},
      {"directory on the way owned by another uid",
       [&] {
         dir("n", 0755, nobody_);
         return program("n/tool");
       },
       "R/n is owned by uid " + nobody + ", not by root"},
      {"a set-user-ID bit changes nothing", [&] { return program("a/bin/suid", 04755); }, ""},
      {"another uid's link as the program's name", [&] { return link("a/bin/ln", tool_, nobody_); },
       "R/a/bin/ln is a symbolic link owned by uid " + nobody + ", not by root"},
      {"another uid's link as a directory on the way",
       [&] {
         // The link leads to a/bin, whose tool is accepted under its own path, so the link's owner
         // is the only ground for refusal.
         link("a/via", "bin", nobody_);
         return path("a/via/tool");
       },
       "R/a/via is a symbolic link owned by uid " + nobody + ", not by root"},
      {"root's link to root's program", [&] { return link("a/bin/alias", "tool"); }, ""},
      {"root's absolute link to a directory of another uid's",
       [&] {
         dir("n", 0755, nobody_);
         program("n/tool");
         return link("a/bin/alias", path("n/tool"));
       },
       "R/n is owned by uid " + nobody + ", not by root"},
      {"root's relative link through .. to a group-writable directory",
       [&] {
         dir("a/g", 0775);
         program("a/g/tool");
         // The expected reason keeps the link's text joined to the link's directory, a/bin/../g,
         // rather than a shortened a/g.
         return link("a/bin/alias", "../g/tool");
       },
       "R/a/bin/../g is writable by its group (mode 0775)"},
      {"root's link to another uid's program",
       [&] {
         program("a/theirs", 0755, nobody_);
         return link("a/bin/alias", "../theirs");
       },
       "R/a/bin/../theirs is owned by uid " + nobody + ", not by root"},
      {"root's sticky directory on the way",
       [&] {
         // In a sticky directory only an entry's owner, the directory's owner or root can remove
         // or rename it, so root's tool stays in place although everyone may write there.
         dir("s", 01777);
         return program("s/tool");
       },
       ""},
      {"another uid's sticky directory on the way",
       [&] {
         dir("s", 01777, nobody_);
         return program("s/tool");
       },
       "R/s is owned by uid " + nobody + ", not by root"},
      {"another uid's program in root's sticky directory",
       [&] {
         dir("s", 01777);
         return program("s/tool", 0755, nobody_);
       },
       "R/s/tool is owned by uid " + nobody + ", not by root"},
      {"missing program in root's directory: the run fails on its own",
       [&] { return path("a/bin/gone"); }, ""},
      {"missing directory in root's directory", [&] { return path("a/none/tool"); }, ""},
      {"missing program in a sticky directory, where others may put one",
       [&] {
         dir("s", 01777);
         return path("s/tool");
       },
       "R/s/tool does not exist, and R/s takes new entries from others (mode 1777)"},
      {"root's links in a loop",
       [&] {
         link("a/bin/loop", "loop");
         return path("a/bin/loop");
       },
       "cannot check R/a/bin/loop: Too many levels of symbolic links"},
      {"a name without a directory", [&] { return std::string("tool"); },
       "it is named without a directory, and a program run as root is named by its path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over from the tree of SetUp.
    for (const char* name : {"a/bin/theirs", "a/bin/shared", "a/bin/open", "a/bin/suid", "a/bin/ln",
                             "a/via", "a/bin/alias", "a/bin/loop", "a/theirs"})
      ::unlink(path(name).c_str());
    // The tool goes first because rmdir removes only empty directories. Results are ignored, since
    // most of these names do not exist in any given round.
    for (const char* name : {"g", "w", "n", "s", "a/g"}) {
      ::unlink(path(std::string(name) + "/tool").c_str());
      ::rmdir(path(name).c_str());
    }
    const std::string program = c.make();
    std::string why = c.why;
    // Only the letter R is replaced and the slash stays: with a root of /tmp/x, "R/g is" becomes
    // "/tmp/x/g is". Skipping past the inserted path keeps an "R/" inside it from being expanded
    // again.
    for (std::string::size_type at = 0; (at = why.find("R/", at)) != std::string::npos;) {
      why.replace(at, 1, root_);
      at += root_.size();
    }
    // Starting from a non-empty text shows that an allowed program clears the reason rather than
    // leaving the old one.
    std::string text = "stale";
    const bool allowed = ZAV::mayRunProgram(program, text);
    EXPECT_EQ(c.why.empty(), allowed);
    EXPECT_EQ(c.why.empty() ? "" : refusal(program, why), text);
  }
}

TEST_F(TrustTest, RelativePathsAreCheckedFromTheWorkingDirectoryUpToTheRoot) {
  {
    testutil::ScopedCwd cwd(path("a"));
    std::string why;
    EXPECT_TRUE(ZAV::mayRunProgram("bin/tool", why)) << why;
    EXPECT_TRUE(ZAV::mayRunProgram("./bin/tool", why)) << why;
  }
  // The working directory is fine, one above it is not.
  ASSERT_EQ(0, chmod(path("a").c_str(), 0775));
  testutil::ScopedCwd cwd(path("a/bin"));
  std::string why;
  EXPECT_FALSE(ZAV::mayRunProgram("./tool", why));
  // The program is quoted as the relative name given, but the directory at fault is reported by
  // its absolute path.
  EXPECT_EQ(refusal("./tool", path("a") + " is writable by its group (mode 0775)"), why);
}

// On a file with an ACL the group bits of the mode show the mask, not the owning group's rights.
// Here the group has only r-x, yet the mask rwx makes the mode 0775, which is why the reason
// mentions both.
TEST_F(TrustTest, WriteThatAnAclGrantsToAnotherUserIsRefused) {
  using savetest::aclValue;
  const std::string a = path("a");
  // u::rwx, u:nobody:rwx, g::r-x, m::rwx, o::r-x
  if (!savetest::setAttribute(
          a, "system.posix_acl_access",
          aclValue({{1, 7, 0}, {2, 7, nobody_}, {4, 5, 0}, {0x10, 7, 0}, {0x20, 5, 0}})))
    GTEST_SKIP() << "no POSIX ACLs here";
  std::string why;
  EXPECT_FALSE(ZAV::mayRunProgram(tool_, why));
  EXPECT_EQ(refusal(tool_, a + " is writable by its group or by the users and groups its ACL "
                               "names (mode 0775)"),
            why);
  // A mask without write takes the write from every named entry.
  ASSERT_TRUE(savetest::setAttribute(
      a, "system.posix_acl_access",
      aclValue({{1, 7, 0}, {2, 7, nobody_}, {4, 5, 0}, {0x10, 5, 0}, {0x20, 5, 0}})));
  // The named user's rwx combined with the mask r-x leaves r-x, and the mode reads 0755, so the
  // same entry no longer matters.
  EXPECT_TRUE(ZAV::mayRunProgram(tool_, why)) << why;
}

// The program is owned by another uid and writable by everyone, which would be refused for root.
// The temporary directory is opened to 0755 so that the child, running as nobody, can reach the
// program through it.
TEST_F(TrustTest, CallerThatIsNotRootRunsWhatItFindsAsBefore) {
  const std::string theirs = program("a/bin/theirs", 0777, nobody_);
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  savetest::Identity as{nobody_, nogroup_, {}};
  savetest::ChildReport report = savetest::inChild(&as, [&] {
    std::string why = "stale";
    return std::string(ZAV::mayRunProgram(theirs, why) ? "true" : "false") + "|" + why;
  });
  EXPECT_EQ(0, report.status);
  EXPECT_EQ("true|", report.text);
}

// The accepted tool is checked first and must add no line, since the captured lines are later
// compared with a list of exactly one.
TEST_F(TrustTest, RefusalIsTheErrorLineOfTheCallingOperation) {
  const std::string theirs = program("a/bin/theirs", 0755, nobody_);
  testutil::TraceCapture trace(TRC1_ERROR);
  ZAV_TRACE("TrustTest::run", ZAV::TRACE_INTERNAL);
  EXPECT_TRUE(ZAV::acceptProgram(trc, ZAV::String(tool_.c_str())));
  const std::string line =
      refusal(theirs, theirs + " is owned by uid " + std::to_string(nobody_) + ", not by root");
  // The program of a command line is its first word, as Util::runCommand splits it.
  EXPECT_FALSE(ZAV::acceptCommand(trc, ZAV::String(("'" + theirs + "' -A -g ux").c_str())));
  EXPECT_EQ(std::vector<std::string>{line}, trace.lines());
  EXPECT_EQ(line, std::string(TRC1_LastError()));
  // None of these yields a program word to check, so they are accepted, and the count of one line
  // shows that they report nothing.
  for (const char* unrunnable : {"", "   ", "'unterminated"})
    EXPECT_TRUE(ZAV::acceptCommand(trc, ZAV::String(unrunnable))) << unrunnable;
  EXPECT_EQ(1u, trace.lines().size());
}

}  // namespace
