// Failing system calls during a save. Every system call of the save and of the file utilities
// goes through the table of platform/base/sys.h; here each one, the k-th call of its kind for every
// k a save makes, fails (or comes up short), in turn, on each way a save can go: a replace, a
// rewrite in place, a new file, a link written through, and a locked update. Whatever failed,
// the save either ends false with its error line, the old file byte for byte as it was with its
// mode, owner and attributes, and no file left behind; or it ends true with the new text and the
// same mode, owner and attributes. A table of chosen faults then checks which of the two, and
// which way the save went. Runs as root (owners of other users) and without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "base/sys.h"
#include "savetest.h"
#include "syscalls.h"
#include "testutil.h"

using savetest::Home;
using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::ConfigWriter;

namespace {

using syscalls::Kind;
using namespace syscalls;  // the kinds of call

// The k-th call of a kind fails with error, or, when error is 0, does half its work (a read or
// write that comes up short).
struct Fault {
  Kind kind;
  int call;
  int error;
};

// Routes the libraries' system calls through the faults while it lives.
class Injector {
 public:
  explicit Injector(std::vector<Fault> faults)
      : interposer_([faults](Kind kind, int n, const char*) {
          for (const Fault& f : faults)
            if (f.kind == kind && f.call == n)
              return f.error ? Verdict::fail(f.error) : Verdict::shortened();
          return Verdict::proceed();
        }) {}
  int count(Kind kind) const { return interposer_.count(kind); }

 private:
  Interposer interposer_;
};

// The ways a save can go, each set up afresh for every run.
enum class Way { REPLACE, IN_PLACE, NEW_FILE, THROUGH_LINK, UPDATE, FIRST_UPDATE };

const char* wayName(Way way) {
  switch (way) {
    case Way::REPLACE:
      return "replace";
    case Way::IN_PLACE:
      return "rewrite in place (two hard links)";
    case Way::NEW_FILE:
      return "new file";
    case Way::THROUGH_LINK:
      return "replace through a symbolic link";
    case Way::UPDATE:
      return "locked update";
    case Way::FIRST_UPDATE:
      return "locked update that makes the lock file";
  }
  return "?";
}

const char kOld[] = "INSTANCE= [\n\tSECTION=s [ { k=old }  { pad=";
const char kNew[] = "INSTANCE= [\n\tSECTION=s [ { k=new }  ]\n]\n";

std::string oldText() { return kOld + std::string(5000, 'x') + " }  ]\n]\n"; }

// What is to be kept of a file and its directories.
struct Snapshot {
  bool exists = false;
  std::string content;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> configDir, sharedDir;
  std::string linkText;

  bool keptAllBut(const Snapshot& o) const {
    return mode == o.mode && uid == o.uid && gid == o.gid && links == o.links &&
           attributes == o.attributes && configDir == o.configDir && sharedDir == o.sharedDir &&
           linkText == o.linkText;
  }
};

// One run: a fresh home set up for the way, a save with the faults injected, and what came of it.
class SaveRun {
 public:
  explicit SaveRun(Way way) : way_(way) {
    const std::string shared = h_.root() + "/shared";
    testutil::makeDirs(shared);
    if (way == Way::THROUGH_LINK) {
      file_ = shared + "/agent.cfg";
      named_ = h_.configDir() + "../../shared/agent.cfg";
      EXPECT_EQ(0, symlink("../../shared/agent.cfg", h_.configFile().c_str()));
    } else {
      file_ = h_.configFile();
      named_ = file_;
    }
    if (way != Way::NEW_FILE) {
      testutil::writeFile(file_, oldText(), 0640);
      if (geteuid() == 0) {
        EXPECT_EQ(0, chown(file_.c_str(), 2000, 2001));
      }
      // The ACL and an attribute of the user's: kept by every way, or the test says where not.
      if (savetest::setAttribute(file_, "system.posix_acl_access",
                                 savetest::ownerAndOneReader(2002)))
        savetest::setAttribute(file_, "user.note", "kept");
    }
    if (way == Way::IN_PLACE) {
      EXPECT_EQ(0, link(file_.c_str(), (shared + "/second").c_str()));
    }
    if (way == Way::UPDATE) testutil::writeFile(h_.configFile() + ".lock", "");
    before_ = snapshot();
  }

  // Saves kNew with the faults. Whether the save said it succeeded.
  bool save(const std::vector<Fault>& faults) {
    TraceCapture trace(TRC1_ERROR | TRC1_DETAIL);
    lowestFree_ = lowestFreeDescriptor();
    bool result;
    {
      Injector injector(faults);
      AgentConfig config;
      if (way_ == Way::UPDATE || way_ == Way::FIRST_UPDATE) {
        result = ConfigWriter(true).updateConfig("ux", "", [](AgentConfig& c, bool) {
          ZAV::InstanceConfig* instance = c.createInstance("");
          instance->removeSection("s", "");
          instance->addSection("s")->writeEntry("k", "new");
          return true;
        });
      } else {
        config.createInstance("")->addSection("s")->writeEntry("k", "new");
        result = ConfigWriter(true).writeConfig(&config, "ux", "");
      }
      for (int k = 0; k < KINDS; k++) counts_[k] = injector.count(static_cast<Kind>(k));
    }
    lines_ = trace.lines();
    after_ = snapshot();
    return result;
  }

  // The checks that hold whatever failed (see the top of the file).
  void expectNothingLost(bool result) const {
    EXPECT_EQ(lowestFree_, lowestFreeDescriptor()) << "a descriptor was left open";
    if (result) {
      EXPECT_EQ(kNew, after_.content);
      EXPECT_TRUE(after_.keptAllBut(expectedAfterSave())) << dump();
      return;
    }
    EXPECT_EQ(before_.exists, after_.exists);
    EXPECT_TRUE(after_.content == before_.content) << "the old text was changed";
    EXPECT_TRUE(after_.keptAllBut(expectedAfterFailure())) << dump();
    bool summary = false;
    for (const std::string& line : lines_)
      summary = summary || line == "Failed to write to file: " + h_.configFile() ||
                line == "Failed to open file in write mode: " + h_.configFile() ||
                line.rfind("Could not lock config file " + h_.configFile() + ": ", 0) == 0 ||
                line.rfind("Error reading file: ", 0) == 0;
    EXPECT_TRUE(summary) << "no error line: " << testing::PrintToString(lines_);
  }

  bool hasLine(const std::string& line) const {
    for (const std::string& l : lines_)
      if (l == line) return true;
    return false;
  }

  int count(Kind kind) const { return counts_[kind]; }
  const std::string& file() const { return file_; }
  // The file written, as the library's lines name it (a link's target as the link gives it).
  const std::string& named() const { return named_; }
  std::string configFile() const { return h_.configFile(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Snapshot snapshot() const {
    Snapshot s;
    struct stat st;
    s.exists = lstat(file_.c_str(), &st) == 0;
    if (s.exists) {
      s.content = testutil::readFile(file_);
      s.mode = st.st_mode;
      s.uid = st.st_uid;
      s.gid = st.st_gid;
      s.links = st.st_nlink;
      s.attributes = savetest::attributesOf(file_);
    }
    s.configDir = savetest::listDir(h_.configDir());
    s.sharedDir = savetest::listDir(h_.root() + "/shared");
    char text[4096];
    ssize_t n = readlink(h_.configFile().c_str(), text, sizeof text);
    if (n > 0) s.linkText.assign(text, static_cast<std::size_t>(n));
    return s;
  }

  // A successful save keeps everything but the text; a new file or a first update adds its name.
  Snapshot expectedAfterSave() const {
    Snapshot s = before_;
    if (way_ == Way::NEW_FILE || way_ == Way::FIRST_UPDATE) {
      s.mode = after_.mode;
      s.uid = after_.uid;
      s.gid = after_.gid;
      s.links = after_.links;
      s.attributes = after_.attributes;
      s.configDir = after_.configDir;
    }
    return s;
  }

  // A failed one keeps everything; the lock file of a first update may have been made.
  Snapshot expectedAfterFailure() const {
    Snapshot s = before_;
    if (way_ == Way::FIRST_UPDATE) {
      std::vector<std::string> withLock = before_.configDir;
      withLock.push_back(h_.configName() + ".lock");
      std::sort(withLock.begin(), withLock.end());
      if (after_.configDir == withLock) s.configDir = withLock;
    }
    return s;
  }

  std::string dump() const {
    return "mode " + std::to_string(after_.mode) + " uid " + std::to_string(after_.uid) +
           " links " + std::to_string(after_.links) + " attributes " +
           std::to_string(after_.attributes.size()) + " in config/ " +
           testing::PrintToString(after_.configDir) + " in shared/ " +
           testing::PrintToString(after_.sharedDir) + " lines " + testing::PrintToString(lines_);
  }

  static int lowestFreeDescriptor() {
    int fd = dup(0);
    if (fd >= 0) close(fd);
    return fd;
  }

  Home h_;
  Way way_;
  std::string file_, named_;
  Snapshot before_, after_;
  std::vector<std::string> lines_;
  int counts_[KINDS] = {};
  int lowestFree_ = -1;
};

const Way kWays[] = {Way::REPLACE,      Way::IN_PLACE, Way::NEW_FILE,
                     Way::THROUGH_LINK, Way::UPDATE,   Way::FIRST_UPDATE};

}  // namespace

TEST(SaveFaultsTest, AnyFailingOrShortCallLosesNothing) {
  for (Way way : kWays) {
    SCOPED_TRACE(wayName(way));
    // The calls a save makes when nothing fails.
    int calls[KINDS];
    {
      SaveRun dry(way);
      ASSERT_TRUE(dry.save({}));
      dry.expectNothingLost(true);
      for (int k = 0; k < KINDS; k++) calls[k] = dry.count(static_cast<Kind>(k));
      EXPECT_GT(calls[WALK], 0);
    }
    int failures = 0;
    for (int kind = 0; kind < KINDS; kind++) {
      for (int k = 1; k <= calls[kind]; k++) {
        const bool io = kind == READ || kind == PREAD || kind == WRITE || kind == PWRITE;
        for (int error : {EIO, 0}) {
          if (error == 0 && !io) continue;
          SCOPED_TRACE(std::string(kindName(static_cast<Kind>(kind))) + " #" + std::to_string(k) +
                       (error ? " fails" : " is short"));
          SaveRun run(way);
          bool result = run.save({{static_cast<Kind>(kind), k, error}});
          run.expectNothingLost(result);
          // A short read or write is taken up by the next one.
          if (error == 0) {
            EXPECT_TRUE(result) << testing::PrintToString(run.lines());
          }
          if (!result) failures++;
        }
      }
    }
    // The sweep reached the failure paths, not only calls whose failure does not matter.
    EXPECT_GT(failures, 3);
  }
}

// Chosen faults: whether the save succeeds, and the line that says how it went or why it failed
// ("%f": the file written, "%c": the configuration file's name).
TEST(SaveFaultsTest, ChosenFaultsEndAsTheyShould) {
  struct Case {
    const char* name;
    Way way;
    std::vector<Fault> faults;
    bool saved;
    const char* line;
  } cases[] = {
      {"new file cannot be given the owner",
       Way::REPLACE,
       {{FCHOWN, 1, EPERM}},
       true,
       "Saving %f in place, which is not crash-atomic: its owner and group cannot be given to a "
       "new file (Operation not permitted)"},
      {"new file cannot take an attribute",
       Way::REPLACE,
       {{FSETXATTR, 1, EPERM}},
       true,
       "Saving %f in place, which is not crash-atomic: its attribute system.posix_acl_access "
       "cannot be given to a new file (Operation not permitted)"},
      {"directory takes no new file",
       Way::REPLACE,
       {{CREATE, 1, EACCES}},
       true,
       "Saving %f in place, which is not crash-atomic: the directory takes no new file "
       "(Permission denied)"},
      {"bind-mounted file",
       Way::REPLACE,
       {{RENAMEAT, 1, EBUSY}},
       true,
       "Saving %f in place, which is not crash-atomic: it cannot be replaced (Device or resource "
       "busy)"},
      {"other file system",
       Way::THROUGH_LINK,
       {{RENAMEAT, 1, EXDEV}},
       true,
       "Saving %f in place, which is not crash-atomic: it cannot be replaced (Invalid "
       "cross-device link)"},
      {"rename fails otherwise",
       Way::REPLACE,
       {{RENAMEAT, 1, EIO}},
       false,
       "Saving %f: putting the new file in its place: Input/output error"},
      {"disk full",
       Way::REPLACE,
       {{WRITE, 1, ENOSPC}},
       false,
       "Saving %f: writing the new text: No space left on device"},
      {"disk full after a short write",
       Way::REPLACE,
       {{WRITE, 1, 0}, {WRITE, 2, ENOSPC}},
       false,
       "Saving %f: writing the new text: No space left on device"},
      {"new text not synced",
       Way::REPLACE,
       {{FSYNC, 1, EIO}},
       false,
       "Saving %f: syncing the new text: Input/output error"},
      {"directory not synced", Way::REPLACE, {{FSYNC, 2, EIO}}, true, "Saved %f by replacing it"},
      {"no descriptor for the new file",
       Way::NEW_FILE,
       {{CREATE, 1, EMFILE}},
       false,
       "Failed to open file in write mode: %c"},
      {"disk full in place: the old text goes back",
       Way::IN_PLACE,
       {{PWRITE, 1, 0}, {PWRITE, 2, ENOSPC}},
       false,
       "Saving %f: writing the new text: No space left on device"},
      {"not cut in place",
       Way::IN_PLACE,
       {{FTRUNCATE, 1, EIO}},
       false,
       "Saving %f: cutting the file to the new text: Input/output error"},
      {"close fails in place",
       Way::IN_PLACE,
       {{CLOSE, 1, EIO}},
       false,
       "Saving %f: closing the file: Input/output error"},
      {"write-only file in place",
       Way::IN_PLACE,
       {{OPENAT, 1, EACCES}, {PWRITE, 1, ENOSPC}},
       false,
       "Saving %f: the old text could not be read first and is not put back"},
      {"lock file unusable",
       Way::UPDATE,
       {{OPENAT, 1, EACCES}},
       false,
       "Could not lock config file %c: the lock file %c.lock cannot be used: Permission denied; "
       "remove %c.lock to let changes go ahead"},
      {"lock file cannot be made for a file yet to be made",
       Way::FIRST_UPDATE,
       {{CREATE, 1, EACCES}},
       false,
       "Could not lock config file %c: the lock file %c.lock cannot be made: Permission denied"},
      {"lock busy",
       Way::UPDATE,
       {{FLOCK, 1, EIO}},
       false,
       "Could not lock config file %c: Input/output error"},
      {"file cannot be read",
       Way::UPDATE,
       {{READ, 1, EIO}},
       false,
       "Error reading file: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give the file another owner, which the new file must then be given.
    if (c.faults[0].kind == FCHOWN && geteuid() != 0) continue;
    SaveRun run(c.way);
    const bool result = run.save(c.faults);
    EXPECT_EQ(c.saved, result);
    run.expectNothingLost(result);
    std::string line = c.line;
    if (line.find("%f") != std::string::npos) line.replace(line.find("%f"), 2, run.named());
    for (std::size_t at; (at = line.find("%c")) != std::string::npos;)
      line.replace(at, 2, run.configFile());
    EXPECT_TRUE(run.hasLine(line)) << line << "\n" << testing::PrintToString(run.lines());
  }
}
