#include "agtctx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acfg.h"
#include "savetest.h"
#include "syscalls.h"
#include "testutil.h"
#include "vtb.h"
#include "zav.h"

using testutil::InstallHome;
using testutil::kConfigTool;
using testutil::kProductTool;
using testutil::Runs;
using testutil::ScopedEnv;
using testutil::StandIn;
using testutil::TempDir;
using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::AgentContext;
using ZAV::ChangeOptions;
using ZAV::ChangeResult;
using ZAV::ChangeStatus;
using ZAV::ConfigSection;
using ZAV::ErrorCode;
using ZAV::InstanceConfig;
using ZAV::String;
using ZAV::StrStrMap;

namespace {

// basic: a required text, a numeric and a password property. db: a numeric and a password
// property, not repeatable.
const char kDescriptor[] = R"(<?xml version="1.0"?>
<agent><id>ux</id>
  <section name="basic">
    <property name="HOSTNAME" type="text" required="true"/>
    <property name="PORT" type="numeric" required="false"/>
    <property name="KEY" type="password" required="false"/>
  </section>
  <section name="db">
    <property name="SIZE" type="numeric" required="false"/>
    <property name="PASS" type="password" required="false"/>
  </section>
</agent>
)";

std::string str(const String& s) { return s.utf8(); }

void writeDescriptor(const InstallHome& h) { h.writeFile("config/ux_dd_1.xml", kDescriptor); }

// Sets key to value in section db of instance (made when missing).
AgentContext::Change setDb(const std::string& instance, const std::string& key,
                           const std::string& value) {
  // Captures by value, since the returned change is kept in tables and run after the caller's
  // temporary strings are gone. It returns true even when the value was there already, leaving it
  // to change to tell Changed from Unchanged.
  return [=](AgentConfig& config) {
    InstanceConfig* i = config.createInstance(String(instance));
    ConfigSection* s = i->getSection(String("db"), String());
    if (s == nullptr) s = i->addSection(String("db"));
    s->writeEntry(String(key), String(value));
    return true;
  };
}

// What is needed to prove that a file was not touched: a new inode gives away a replacement by
// rename, a new time gives away a rewrite in place, even when the content came out the same.
struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  struct timespec mtime = {};
  std::string content;
};

FileStamp stampOf(const std::string& path) {
  FileStamp s;
  struct stat st;
  // A missing file keeps the default stamp, so two stamps of a missing file compare equal and
  // expectUntouched also works for a file that must not appear.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.inode = st.st_ino;
  s.mtime = st.st_mtim;
  s.content = testutil::readFile(path);
  return s;
}

void expectUntouched(const FileStamp& was, const std::string& path) {
  FileStamp now = stampOf(path);
  EXPECT_EQ(was.exists, now.exists);
  EXPECT_EQ(was.inode, now.inode);
  EXPECT_EQ(was.mtime.tv_sec, now.mtime.tv_sec);
  EXPECT_EQ(was.mtime.tv_nsec, now.mtime.tv_nsec);
  EXPECT_EQ(was.content, now.content);
}

// Flattens each added finding to "instance/section/key code", such as "a/db/SIZE not-numeric".
// Findings of basic settings have an empty instance and so start with a slash.
std::vector<std::string> codesOf(const ChangeResult& r) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < r.added.getSize(); i++)
    out.push_back(str(r.added[i].instance) + "/" + str(r.added[i].section) + "/" +
                  str(r.added[i].key) + " " + r.added[i].code);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  // Does not follow links, so a dangling link counts as a file that is there.
  return ::lstat(path.c_str(), &st) == 0;
}

// Written exactly as the stream writer lays it out, down to the two blanks before the bracket. One
// test compares it with the text that change returns as before.
const char kGood[] = "INSTANCE=a [\n\tSECTION=db [ { SIZE=1 }  ]\n]\n";

// One change of ux in the home, through a context of its own.
ChangeResult changeOf(const InstallHome& h, const AgentContext::Change& change,
                      const ChangeOptions& options) {
  AgentContext context(String(h.home()), "ux", "");
  return context.change(change, options);
}

}  // namespace

TEST(AgentContextTest, ChangeSavesAndARepeatLeavesTheFileUntouched) {
  InstallHome h;
  writeDescriptor(h);
  testutil::writeFile(h.configFile("ux"), kGood);
  // The one context serves both changes below, so the second has to see what the first saved.
  AgentContext context(String(h.home()), "ux", "");
  EXPECT_EQ(h.configFile("ux"), str(context.configFilePath()));

  ChangeResult r = context.change(setDb("a", "SIZE", "5"));
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  EXPECT_EQ(ErrorCode::None, r.error.code);
  EXPECT_TRUE(r.added.getSize() == 0);
  EXPECT_NE(std::string::npos, testutil::readFile(h.configFile("ux")).find("SIZE=5"));
  // The lock file stays behind after the save, so tests that compare directory listings have to
  // allow for it.
  EXPECT_TRUE(exists(h.configFile("ux") + ".lock"));

  const FileStamp saved = stampOf(h.configFile("ux"));
  r = context.change(setDb("a", "SIZE", "5"));
  EXPECT_EQ(ChangeStatus::Unchanged, r.status);
  EXPECT_EQ(ErrorCode::None, r.error.code);
  expectUntouched(saved, h.configFile("ux"));
}

// Each row starts from kGood plus an instance b holding an error of its own, and makes one change.
TEST(AgentContextTest, OutcomesOfAChange) {
  struct Row {
    const char* what;
    AgentContext::Change change;
    ChangeOptions options;
    ChangeStatus status;
    bool written;
    std::vector<std::string> added;
  };
  ChangeOptions force, dryRun;
  force.force = true;
  dryRun.dryRun = true;
  // Alters the model and then returns false. The row expects an untouched file, so instance z must
  // be thrown away with the model.
  const AgentContext::Change decline = [](AgentConfig& config) {
    config.createInstance("z");
    return false;
  };
  // Takes away the section that holds the existing error, which leaves fewer findings than before
  // and must not be refused.
  const AgentContext::Change dropB = [](AgentConfig& config) {
    config.getInstance(String("b"))->removeSection(String("db"), String());
    return true;
  };
  // Adds a second unknown key to a section that has one. The finding for NOSUCH is matched by the
  // earlier one, which leaves only NOSUCH2 as added.
  const AgentContext::Change twoBadKeys = [](AgentConfig& config) {
    ConfigSection* s = config.getInstance(String("b"))->getSection(String("db"), String());
    s->writeEntry(String("NOSUCH2"), String("1"));
    return true;
  };
  const std::vector<Row> rows = {
      {"a good value", setDb("a", "SIZE", "7"), {}, ChangeStatus::Changed, true, {}},
      {"a bad value",
       setDb("a", "SIZE", "x"),
       {},
       ChangeStatus::Refused,
       false,
       {"a/db/SIZE not-numeric"}},
      {"a bad value, forced",
       setDb("a", "SIZE", "x"),
       force,
       ChangeStatus::Changed,
       true,
       {"a/db/SIZE not-numeric"}},
      {"declined", decline, {}, ChangeStatus::Declined, false, {}},
      {"a dry run", setDb("a", "SIZE", "7"), dryRun, ChangeStatus::Changed, false, {}},
      {"a dry run of a bad value",
       setDb("a", "SIZE", "x"),
       dryRun,
       ChangeStatus::Refused,
       false,
       {"a/db/SIZE not-numeric"}},
      // The error that b holds already is not one the change adds, in b or elsewhere.
      {"a change beside an existing error",
       setDb("c", "SIZE", "2"),
       {},
       ChangeStatus::Changed,
       true,
       {}},
      {"removing the section with the error", dropB, {}, ChangeStatus::Changed, true, {}},
      // One more finding of a kind b has already: compared as a multiset, it is added.
      {"a second unknown key",
       twoBadKeys,
       {},
       ChangeStatus::Refused,
       false,
       {"b/db/NOSUCH2 unknown-key"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InstallHome h;
    writeDescriptor(h);
    testutil::writeFile(h.configFile("ux"),
                        std::string(kGood) + "INSTANCE=b [\n\tSECTION=db [ { NOSUCH=1 }  ]\n]\n");
    const FileStamp was = stampOf(h.configFile("ux"));
    AgentContext context(String(h.home()), "ux", "");
    // Clears what an earlier row left behind, so that the check of the last error at the end can
    // pass only on an error of this row.
    TRC1_ClearLastError();
    ChangeResult r = context.change(row.change, row.options);
    EXPECT_EQ(row.status, r.status) << str(r.error.message);
    EXPECT_EQ(row.added, codesOf(r));
    // Holds for refused and declined changes too: the result tells these by its status and
    // findings, while the thread's last error carries the Refused code.
    EXPECT_EQ(ErrorCode::None, r.error.code);
    if (row.written)
      EXPECT_NE(was.content, testutil::readFile(h.configFile("ux")));
    else
      expectUntouched(was, h.configFile("ux"));
    if (row.status == ChangeStatus::Refused || row.status == ChangeStatus::Declined) {
      // What was not done is the thread's last error.
      EXPECT_EQ(ErrorCode::Refused, ZAV::lastErrorInfo().code);
      EXPECT_EQ(h.configFile("ux"), str(ZAV::lastErrorInfo().path));
    }
  }
}

// Unchanged is decided on the model, not on the text; the texts are the oracle: a change is
// Unchanged exactly when it gives the same config data stream.
TEST(AgentContextTest, UnchangedExactlyWhenTheStreamIsTheSame) {
  struct Row {
    const char* what;
    AgentContext::Change change;
    bool unchanged;
  };
  // The rows below capture this helper by reference, so it has to live as long as they do. It
  // returns the section with an empty ID.
  auto section = [](AgentConfig& config, const char* instance, const char* name) {
    return config.getInstance(String(instance))->getSection(String(name), String());
  };
  // The euro sign does not fit in one byte per character while the accented e does, so the wide
  // and narrow rows also make a value change its way of being stored. A change that returns true
  // without altering anything counts as Unchanged, not as Declined.
  const std::vector<Row> rows = {
      {"nothing done", [](AgentConfig&) { return true; }, true},
      {"a value written again", setDb("a", "SIZE", "1"), true},
      {"a wide value written again", setDb("a", "NAME", "\xe2\x82\xac"), true},
      {"a wide value for a narrow one", setDb("a", "SIZE", "\xe2\x82\xac"), false},
      {"a narrow value for a wide one", setDb("a", "NAME", "\xc3\xa9"), false},
      {"a key taken out and put back at the end",
       [&](AgentConfig& config) {
         ConfigSection* s = section(config, "a", "db");
         // Leaves the same two pairs but puts SIZE behind NAME. Order is part of the stream, so
         // this counts as a change.
         s->removeEntry(String("SIZE"));
         s->writeEntry(String("SIZE"), String("1"));
         return true;
       },
       false},
      {"a section taken out and put back at the end",
       [&](AgentConfig& config) {
         config.getInstance(String("a"))->removeSection(String("db"), String());
         config.getInstance(String("a"))->addSection(String("db"))->writeEntry("SIZE", "1");
         return true;
       },
       false},
      {"an ID given",
       [&](AgentConfig& config) {
         section(config, "b", "other")->setID(String("x"));
         return true;
       },
       false},
      {"an empty instance added",
       [](AgentConfig& config) {
         // An instance without sections still appears in the stream, so adding one is a change.
         config.createInstance(String("c"));
         return true;
       },
       false},
      {"a value emptied", setDb("a", "SIZE", ""), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InstallHome h;
    writeDescriptor(h);
    testutil::writeFile(h.configFile("ux"),
                        "INSTANCE=a [\n\tSECTION=db [ { SIZE=1 } { NAME=\xe2\x82\xac }  ]\n]\n"
                        "INSTANCE=b [\n\tSECTION=other [ ]\n]\n");
    AgentContext context(String(h.home()), "ux", "");
    ChangeOptions texts;
    texts.wantTexts = true;
    // Some rows put a value that is not numeric into SIZE, which would be refused without force.
    // The dry run keeps the file out of the comparison.
    texts.force = true;
    texts.dryRun = true;
    ChangeResult r = context.change(row.change, texts);
    // Compares the two texts with each other rather than with a fixed string, so the row's
    // expectation is checked against the writer itself. The next line then holds the status to the
    // same answer.
    EXPECT_EQ(row.unchanged, r.before == r.after) << str(r.before) << str(r.after);
    EXPECT_EQ(row.unchanged ? ChangeStatus::Unchanged : ChangeStatus::Changed, r.status);
  }
}

TEST(AgentContextTest, OnlyTheInstancesTheChangeAltersAreChecked) {
  InstallHome h;
  writeDescriptor(h);
  std::string text;
  // Each of the four instances has an error, so checking one that was not changed would be wasted
  // work but would not alter the result. That is why the test counts trace events.
  for (const char* name : {"a", "b", "c", "d"})
    text += std::string("INSTANCE=") + name + " [\n\tSECTION=db [ { NOSUCH=1 }  ]\n]\n";
  testutil::writeFile(h.configFile("ux"), text);
  AgentContext context(String(h.home()), "ux", "");
  TraceCapture trace(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  ChangeResult r = context.change(setDb("c", "SIZE", "3"));
  EXPECT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  EXPECT_TRUE(r.added.getSize() == 0);
  // c before and c after, and nothing else.
  EXPECT_EQ(2, trace.countEvents("ConfigValidator::checkInstance", 0));
}

// The findings that were there before are counted, and listed only when asked for; those of
// instances the change did not touch are neither.
TEST(AgentContextTest, FindingsAlreadyThereAreCountedAndListedOnRequest) {
  InstallHome h;
  writeDescriptor(h);
  std::string text;
  for (const char* name : {"a", "c"})
    text += std::string("INSTANCE=") + name + " [\n\tSECTION=db [ { NOSUCH=1 }  ]\n]\n";
  testutil::writeFile(h.configFile("ux"), text);
  AgentContext context(String(h.home()), "ux", "");
  // The value adds one finding for SIZE, next to the NOSUCH finding that c has already. Instance a
  // has the same error but is left alone, so the kept count is 1 and not 2.
  ChangeResult r = context.change(setDb("c", "SIZE", "big"));
  ASSERT_EQ(ChangeStatus::Refused, r.status);
  ASSERT_EQ(1u, r.added.getSize());
  EXPECT_EQ("SIZE", str(r.added[0].key));
  EXPECT_EQ(1u, r.keptCount);
  EXPECT_EQ(0u, r.kept.getSize());

  ChangeOptions options;
  options.wantKept = true;
  // The refused change saved nothing, so the same change starts from the same file and differs
  // only in the option.
  r = context.change(setDb("c", "SIZE", "big"), options);
  ASSERT_EQ(ChangeStatus::Refused, r.status);
  EXPECT_EQ(1u, r.keptCount);
  ASSERT_EQ(1u, r.kept.getSize());
  EXPECT_EQ("c", str(r.kept[0].instance));
  EXPECT_EQ("NOSUCH", str(r.kept[0].key));

  // A change that mends the finding keeps none.
  r = context.change(
      [](AgentConfig& config) {
        config.getInstance(String("c"))
            ->getSection(String("db"), String())
            ->removeEntry(String("NOSUCH"));
        return true;
      },
      options);
  EXPECT_EQ(ChangeStatus::Changed, r.status);
  EXPECT_EQ(0u, r.keptCount);
  EXPECT_EQ(0u, r.kept.getSize());
}

// Runs the refusing calls first and the creating one last, in the same home, so that the checks
// for missing files are made while nothing may have been written yet.
TEST(AgentContextTest, AnAbsentAgentFailsAndNothingIsCreatedUnlessAllowed) {
  InstallHome h;  // no descriptor, no agent directory
  AgentContext context(String(h.home()), "ux", "");
  EXPECT_FALSE(context.isInstalled());
  ChangeResult r = context.change(setDb("a", "SIZE", "1"));
  EXPECT_EQ(ChangeStatus::Failed, r.status);
  EXPECT_EQ(ErrorCode::NotInstalled, r.error.code);
  // The error names the file that would have been changed, although the call failed before making
  // it or its lock file.
  EXPECT_EQ(h.configFile("ux"), str(r.error.path));
  EXPECT_FALSE(r.error.message.empty());
  EXPECT_FALSE(exists(h.configFile("ux")));
  EXPECT_FALSE(exists(h.configFile("ux") + ".lock"));
  StrStrMap settings;
  settings.put("PORT", "1");
  // Basic settings pass the same test of installation, and it comes before the tool is started, as
  // the check that it never ran shows.
  EXPECT_EQ(ErrorCode::NotInstalled, context.changeBasic(settings, "").error.code);
  EXPECT_FALSE(h.ran(kConfigTool));

  ChangeOptions create;
  // Lifts the demand that the agent be installed. There is still no descriptor, and the change
  // goes through without one.
  create.createIfMissing = true;
  r = context.change(setDb("a", "SIZE", "1"), create);
  EXPECT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  EXPECT_NE(std::string::npos, testutil::readFile(h.configFile("ux")).find("SIZE=1"));
}

TEST(AgentContextTest, AnEmptyHomeIsNoHome) {
  InstallHome h;  // MORVEXHOME names it; the context must not fall back on it
  writeDescriptor(h);
  // The working directory is the home itself, so a path built from the empty home, such as a
  // relative config directory, would find the descriptor and give the mistake away.
  testutil::ScopedCwd inHome(h.home());
  AgentContext context(String(), "ux", "");
  EXPECT_FALSE(context.isInstalled());
  EXPECT_TRUE(context.configFilePath().empty());
  ChangeOptions create;
  create.createIfMissing = true;
  ChangeResult r = context.change(setDb("a", "SIZE", "1"), create);
  EXPECT_EQ(ChangeStatus::Failed, r.status);
  // Compares the whole message, so the failure must come from the missing home and not from a
  // later step that happens to fail too.
  EXPECT_EQ("AgentContext::change: no install home given", str(r.error.message));
  EXPECT_FALSE(exists(h.configFile("ux")));
}

TEST(AgentContextTest, WhatCountsAsInstalled) {
  struct Row {
    const char* what;
    std::function<void(const InstallHome&)> make;
    bool installed;
  };
  // Either sign is enough: a descriptor with the agent's product code, or a directory of that name
  // below an architecture directory. The other rows are close to these but do not count, among
  // them a configuration file on its own.
  const std::vector<Row> rows = {
      {"nothing", [](const InstallHome&) {}, false},
      {"a descriptor", writeDescriptor, true},
      {"another agent's descriptor",
       [](const InstallHome& h) { h.writeFile("config/uy_dd_1.xml", kDescriptor); }, false},
      {"the agent directory", [](const InstallHome& h) { h.writeFile("abc123/ux/bin/x", ""); },
       true},
      {"a file named like the agent directory",
       [](const InstallHome& h) { h.writeFile("abc123/ux", ""); }, false},
      {"a configuration file alone",
       [](const InstallHome& h) { testutil::writeFile(h.configFile("ux"), kGood); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InstallHome h;
    row.make(h);
    // The context is made only after the row has prepared the home, so the answer cannot come from
    // an earlier look at it.
    EXPECT_EQ(row.installed, AgentContext(String(h.home()), "ux", "").isInstalled());
  }
}

TEST(AgentContextTest, ADamagedFileFailsAsNotAStream) {
  InstallHome h;
  writeDescriptor(h);
  // The text ends inside the braces of an entry, so neither the entry, the section nor the
  // instance is closed.
  testutil::writeFile(h.configFile("ux"), "INSTANCE=a [\n\tSECTION=db [ { SIZE=1 \n");
  const FileStamp was = stampOf(h.configFile("ux"));
  AgentContext context(String(h.home()), "ux", "");
  bool called = false;
  // The assignment notes the call and gives the true that a change returns. The callback must not
  // run at all, because there is no model to hand to it.
  ChangeResult r = context.change([&](AgentConfig&) { return called = true; });
  EXPECT_EQ(ChangeStatus::Failed, r.status);
  EXPECT_FALSE(called);
  EXPECT_EQ(ErrorCode::NotAStream, r.error.code);
  EXPECT_EQ(h.configFile("ux"), str(r.error.path));
  // Zero would mean that no place is known, so both values must be set for a text that cannot be
  // parsed.
  EXPECT_NE(0u, r.error.line);
  EXPECT_NE(0u, r.error.column);
  EXPECT_EQ(ErrorCode::NotAStream, ZAV::lastErrorInfo().code);
  expectUntouched(was, h.configFile("ux"));
}

TEST(AgentContextTest, ALockHeldElsewhereFailsTheChangeBeforeItRuns) {
  InstallHome h;
  writeDescriptor(h);
  testutil::writeFile(h.configFile("ux"), kGood);
  testutil::writeFile(h.configFile("ux") + ".lock", "", 0600);
  const FileStamp was = stampOf(h.configFile("ux"));
  // A flock belongs to the open file and not to the process, so this descriptor blocks the
  // context's own open of the lock file within the same test process.
  const int held = ::open((h.configFile("ux") + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, held);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  AgentContext context(String(h.home()), "ux", "");
  ChangeOptions shortWait;
  // Keeps the test short: the change gives up after 50 milliseconds instead of the default wait.
  shortWait.lockWaitMs = 50;
  bool called = false;
  ChangeResult r = context.change([&](AgentConfig&) { return called = true; }, shortWait);
  ::close(held);
  // The holder's descriptor was closed just before, which released the lock. The failed result was
  // taken while the lock was still held.
  EXPECT_EQ(ChangeStatus::Failed, r.status);
  EXPECT_NE(ErrorCode::None, r.error.code);
  EXPECT_NE(std::string::npos, str(r.error.message).find("Could not lock config file"));
  // The lock is taken before the callback runs, so a change that cannot be saved has no side
  // effects in the caller's code.
  EXPECT_FALSE(called);
  expectUntouched(was, h.configFile("ux"));
  // Once the holder lets go, the same context changes the file.
  EXPECT_EQ(ChangeStatus::Changed, context.change(setDb("a", "SIZE", "9"), shortWait).status);
}

TEST(AgentContextTest, WantTextsGivesTheStreamsBeforeAndAfter) {
  InstallHome h;
  writeDescriptor(h);
  testutil::writeFile(h.configFile("ux"), kGood);
  AgentContext context(String(h.home()), "ux", "");
  ChangeOptions texts;
  texts.wantTexts = true;
  // The first call leaves SIZE=1 in the file. The second, with default options, really saves
  // SIZE=2, and so the third finds nothing left to change.
  texts.dryRun = true;
  ChangeResult r = context.change(setDb("a", "SIZE", "2"), texts);
  EXPECT_EQ(ChangeStatus::Changed, r.status);
  EXPECT_EQ(std::string(kGood), str(r.before));
  EXPECT_EQ("INSTANCE=a [\n\tSECTION=db [ { SIZE=2 }  ]\n]\n", str(r.after));
  // Without the option the texts are not built.
  r = context.change(setDb("a", "SIZE", "2"), ChangeOptions());
  // The texts of the first call must not linger in the result, which is assigned anew by each
  // call.
  EXPECT_TRUE(r.before.empty() && r.after.empty());
  r = context.change(setDb("a", "SIZE", "2"), texts);
  EXPECT_EQ(ChangeStatus::Unchanged, r.status);
  EXPECT_EQ(str(r.before), str(r.after));
}

TEST(AgentContextTest, TwoHomesFromTwoThreadsAtOnce) {
  TempDir root;
  // Both homes are to come from the constructor argument alone, so the variable that could name a
  // third one is taken out of play for the whole test.
  ScopedEnv noHome("MORVEXHOME", nullptr);
  const std::string homes[2] = {root.file("one/"), root.file("two/")};
  for (const std::string& home : homes) {
    std::filesystem::create_directories(home + "config");
    testutil::writeFile(home + "config/ux_dd_1.xml", kDescriptor);
  }
  // Each thread gets its own context, home and result vector, so nothing here needs a lock.
  // Whatever the two might still share lies inside the library, which is what the test is after.
  auto work = [&](int which, std::vector<ChangeStatus>& seen) {
    AgentContext context(String(homes[which]), "ux", "");
    // Each value differs from the one before, so all 20 changes must save, and the last leaves
    // SIZE=19.
    for (int n = 0; n < 20; n++)
      seen.push_back(
          context.change(setDb(which ? "two" : "one", "SIZE", std::to_string(n))).status);
  };
  std::vector<ChangeStatus> seen[2];
  // Threads copy their arguments, so std::ref is needed for the results to reach the vectors here.
  // They may be read only after both joins.
  std::thread first(work, 0, std::ref(seen[0]));
  std::thread second(work, 1, std::ref(seen[1]));
  first.join();
  second.join();
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE(which);
    EXPECT_EQ(std::vector<ChangeStatus>(20, ChangeStatus::Changed), seen[which]);
    const std::string file = str(AgentContext(String(homes[which]), "ux", "").configFilePath());
    EXPECT_EQ(0u, file.find(homes[which]));
    // The whole file is compared, so an instance or a value that strayed in from the other
    // thread's home would be noticed.
    EXPECT_EQ(std::string("INSTANCE=") + (which ? "two" : "one") +
                  " [\n\tSECTION=db [ { SIZE=19 }  ]\n]\n",
              testutil::readFile(file));
  }
}

TEST(AgentContextTest, WhichValuesAreSecret) {
  struct Row {
    const char* section;
    const char* key;
    bool withMetadata, withoutMetadata;
  };
  // With the descriptor only properties of type password are secret, and names it does not know
  // are not. Without it the types are unknown, and every value asked about here is treated as
  // secret.
  const std::vector<Row> rows = {
      {"db", "PASS", true, true},      {"db", "SIZE", false, true},
      {"basic", "KEY", true, true},    {"basic", "HOSTNAME", false, true},
      {"nosuch", "PASS", false, true}, {"db", "NOSUCH", false, true},
  };
  InstallHome with("with");
  writeDescriptor(with);
  InstallHome without("without");
  AgentContext known(String(with.home()), "ux", "");
  AgentContext unknown(String(without.home()), "ux", "");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + " " + row.key);
    EXPECT_EQ(row.withMetadata, known.isSecret(row.section, row.key));
    EXPECT_EQ(row.withoutMetadata, unknown.isSecret(row.section, row.key));
  }
}

TEST(AgentContextTest, HostArchitectureIsAskedOnce) {
  InstallHome h;
  writeDescriptor(h);
  // The first word of the tool's line is the architecture. The rest is there to show that it is
  // cut off.
  h.writeTool(kProductTool, StandIn("abc123 Product ux 1 Sample\n"));
  AgentContext context(String(h.home()), "ux", "");
  EXPECT_EQ("abc123", str(context.hostArchitecture()));
  EXPECT_EQ("abc123", str(context.hostArchitecture()));
  // The second call must be answered from what the context remembered, so the tool ran once.
  EXPECT_EQ(1u, h.runs(kProductTool).size());
  // The inner parentheses keep the commas of the braced list from being taken as separators of
  // macro arguments.
  EXPECT_EQ((std::vector<std::string>{"-p", "ux"}), h.runs(kProductTool)[0]);
}

TEST(AgentContextTest, BasicSettingsThroughTheTool) {
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, const char*>> settings;
    ChangeOptions options;
    int toolStatus;
    ChangeStatus status;
    // Whether the tool must have been run to apply settings, which is told by the -p argument
    // among its recorded runs.
    bool applied;
    std::vector<std::string> added;
    ErrorCode code;
  };
  ChangeOptions dryRun, force;
  dryRun.dryRun = true;
  force.force = true;
  // The last row's value holds a line end, so in the tool's one-setting-per-line input it would
  // set KEY as well. That is a failure with the code Refused, unlike a bad value, which gives the
  // status Refused with a finding and no error code.
  const std::vector<Row> rows = {
      {"every value there already",
       {{"HOSTNAME", "h1"}, {"PORT", "1"}},
       {},
       0,
       ChangeStatus::Unchanged,
       false,
       {},
       ErrorCode::None},
      {"a new value",
       {{"HOSTNAME", "h1"}, {"PORT", "2"}},
       {},
       0,
       ChangeStatus::Changed,
       true,
       {},
       ErrorCode::None},
      {"a bad value",
       {{"PORT", "x"}},
       {},
       0,
       ChangeStatus::Refused,
       false,
       {"/basic/PORT not-numeric"},
       ErrorCode::None},
      {"a bad value, forced",
       {{"PORT", "x"}},
       force,
       0,
       ChangeStatus::Changed,
       true,
       {"/basic/PORT not-numeric"},
       ErrorCode::None},
      {"a dry run", {{"PORT", "2"}}, dryRun, 0, ChangeStatus::Changed, false, {}, ErrorCode::None},
      {"a tool that fails",
       {{"PORT", "2"}},
       {},
       3,
       ChangeStatus::Failed,
       false,
       {},
       ErrorCode::ToolFailed},
      {"a value that breaks the line",
       {{"PORT", "2\nKEY=x"}},
       {},
       0,
       ChangeStatus::Failed,
       false,
       {},
       ErrorCode::Refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    InstallHome h;
    writeDescriptor(h);
    // What the tool reports as the current settings. The rows are compared with these values, so
    // HOSTNAME=h1 with PORT=1 is no change.
    h.writeTool(kConfigTool, StandIn("HOSTNAME=h1\nPORT=1\n"));
    AgentContext context(String(h.home()), "ux", "");
    StrStrMap settings;
    for (const auto& kv : row.settings) settings.put(kv.first, kv.second);
    // The tool reads fine and fails only on the apply.
    if (row.toolStatus) {
      // The blanks around the arguments let the pattern match -g as a whole word, even when it
      // comes first or last. Every other call falls to the second branch and exits with the row's
      // status.
      const std::string script =
          "#!/bin/sh\ncase \" $* \" in *\" -g \"*) printf 'PORT=1\\n';; "
          "*) exit " +
          std::to_string(row.toolStatus) + ";; esac\n";
      h.writeFile("bin/" + std::string(kConfigTool), script, 0755);
    }
    ChangeResult r = context.changeBasic(settings, "", row.options);
    EXPECT_EQ(row.status, r.status) << str(r.error.message);
    EXPECT_EQ(row.added, codesOf(r));
    EXPECT_EQ(row.code, r.error.code);
    if (row.toolStatus) continue;  // the script notes no runs
    bool applied = false;
    for (const auto& run : h.runs(kConfigTool))
      for (const auto& arg : run) applied = applied || arg == "-p";
    EXPECT_EQ(row.applied, applied);
    if (row.applied) {
      std::string lines;
      // The tool is given one setting a line with a blank before the line end, so PORT=2 arrives
      // as "PORT=2 ". They come in the order in which the row put them.
      for (const auto& kv : row.settings) lines += std::string(kv.first) + "=" + kv.second + " \n";
      EXPECT_EQ(lines, h.settingsSeen(kConfigTool));
    }
  }
}

TEST(AgentContextTest, BasicSettingsTextsAndTOption) {
  InstallHome h;
  writeDescriptor(h);
  // Reports PORT before HOSTNAME, the reverse of the descriptor, so that the texts below show
  // which of the two orders is used.
  h.writeTool(kConfigTool, StandIn("PORT=1\nHOSTNAME=h1\n"));
  AgentContext context(String(h.home()), "ux", "");
  StrStrMap settings;
  settings.put("PORT", "2");
  ChangeOptions texts;
  texts.wantTexts = true;
  ChangeResult r = context.changeBasic(settings, "inst1", texts);
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  // In the order of the descriptor's basic section.
  EXPECT_EQ("HOSTNAME=h1\nPORT=1\n", str(r.before));
  // HOSTNAME was not given, so its current value is carried over: by default the given settings
  // are merged into those that are there.
  EXPECT_EQ("HOSTNAME=h1\nPORT=2\n", str(r.after));
  Runs runs = h.runs(kConfigTool);
  // One run reads the current settings and one applies the new ones. The second argument of
  // changeBasic turns up as the value of -t in the applying run only.
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ((std::vector<std::string>{"-A", "-g", "ux"}), runs[0]);
  ASSERT_EQ(6u, runs[1].size());
  EXPECT_EQ("-t", runs[1][1]);
  EXPECT_EQ("inst1", runs[1][2]);
}

// With -t replace the tool keeps the given settings alone: dropping one is a change, and the
// given ones must make a whole basic section.
TEST(AgentContextTest, ReplaceDropsWhatIsNotGivenAndNeedsAWholeSection) {
  InstallHome h;
  writeDescriptor(h);
  h.writeTool(kConfigTool, StandIn("PORT=1\nHOSTNAME=h1\n"));
  AgentContext context(String(h.home()), "ux", "");
  ChangeOptions dryRun;
  dryRun.dryRun = true;
  dryRun.wantTexts = true;

  StrStrMap same;
  // The value is the current one, yet replace drops PORT because it is not given. The text after
  // therefore has one line and the status is Changed.
  same.put("HOSTNAME", "h1");
  ChangeResult r = context.changeBasic(same, "replace", dryRun);
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  EXPECT_EQ("HOSTNAME=h1\n", str(r.after));
  // Merged, the same setting is no change.
  EXPECT_EQ(ChangeStatus::Unchanged, context.changeBasic(same, "", dryRun).status);

  StrStrMap incomplete;
  // PORT alone leaves out HOSTNAME, which the descriptor requires, so the result has exactly one
  // added finding. Merged into the current settings it would have been complete.
  incomplete.put("PORT", "1");
  r = context.changeBasic(incomplete, "replace", dryRun);
  ASSERT_EQ(ChangeStatus::Refused, r.status);
  ASSERT_EQ(1u, r.added.getSize());
  EXPECT_EQ("HOSTNAME", str(r.added[0].key));

  StrStrMap all;
  // These are all the settings the tool reports, with the same values, so replacing them changes
  // nothing.
  all.put("PORT", "1");
  all.put("HOSTNAME", "h1");
  EXPECT_EQ(ChangeStatus::Unchanged, context.changeBasic(all, "replace", dryRun).status);
}

// The settings of a map as "K=V;" in their order.
std::string settingsOf(const StrStrMap& map) {
  std::string out;
  ZAV::Array<String> keys = map.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    map.get(keys[i], value);
    out += str(keys[i]) + "=" + str(value) + ";";
  }
  return out;
}

TEST(AgentContextTest, SettingsTextIsOneKeyValueALineTakenAsItStands) {
  // Each row starts with X=0 in the map. The settings column therefore shows both what the text
  // added and that a refused text added nothing.
  struct Row {
    const char* name;
    const char* text;
    const char* settings;  // after X=0 was there; unchanged when refused
    unsigned badLine;      // 0: taken
  } rows[] = {
      {"split at the first '='", "A=1\nB=x=y\n", "X=0;A=1;B=x=y;", 0},
      {"the last line may lack its end", "A=1\nB=2", "X=0;A=1;B=2;", 0},
      {"a key given twice takes the last value in its first place", "A=1\nB=2\nA=3\n",
       "X=0;A=3;B=2;", 0},
      {"a key of the map before is replaced", "X=9\n", "X=9;", 0},
      {"no escapes and no trimming", "A= a\\tb \\n\n", "X=0;A= a\\tb \\n;", 0},
      {"an empty value", "A=\n", "X=0;A=;", 0},
      {"no text is no setting", "", "X=0;", 0},
      {"an empty line", "A=1\n\nB=2\n", "X=0;", 2},
      {"a lone line end", "\n", "X=0;", 1},
      {"a line without '='", "A=1\nhunter2\n", "X=0;", 2},
      {"an empty key", "A=1\nB=2\n=hunter2\n", "X=0;", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRC1_ClearLastError();
    StrStrMap map;
    map.put("X", "0");
    // A refused text must leave the map as it was, even if good lines came first: "A=1" followed
    // by a line without '=' still gives only "X=0;".
    const bool taken = ZAV::parseSettingsText(String(row.text), map);
    EXPECT_EQ(row.badLine == 0, taken);
    EXPECT_EQ(row.settings, settingsOf(map));
    if (row.badLine == 0) continue;
    const ZAV::ErrorInfo info = ZAV::lastErrorInfo();
    EXPECT_EQ(ErrorCode::Refused, info.code);
    EXPECT_EQ(row.badLine, info.line);
    EXPECT_NE(std::string::npos,
              str(info.message).find("line " + std::to_string(row.badLine) + ":"))
        << str(info.message);
    // What the refused line held may be a secret.
    EXPECT_EQ(std::string::npos, str(info.message).find("hunter2")) << str(info.message);
  }
}

TEST(AgentContextTest, SettingsFileIsReadUnderTheProtectedLinkRule) {
  TempDir dir;
  // Only the owner may read the file, as befits one that holds a password setting.
  testutil::writeFile(dir.file("values"), "HOSTNAME=zms1\nKEY=s3cret\n", 0600);
  StrStrMap map;
  ASSERT_TRUE(ZAV::readSettingsFile(String(dir.file("values")), map));
  EXPECT_EQ("HOSTNAME=zms1;KEY=s3cret;", settingsOf(map));

  // Shared by all the failing reads below and checked for being empty afterwards, so a read that
  // fails halfway must not leave settings behind.
  StrStrMap none;
  EXPECT_FALSE(ZAV::readSettingsFile(String(dir.file("missing")), none));
  EXPECT_EQ(ErrorCode::NoSuchFile, ZAV::lastErrorInfo().code);
  EXPECT_FALSE(ZAV::readSettingsFile(String(dir.path()), none));
  EXPECT_EQ(0u, none.getSize());

  // The first line is good and the second has no '='. The whole file is refused, and the error
  // gives its path and line but not the text of the line.
  testutil::writeFile(dir.file("broken"), "A=1\nKEY s3cret\n", 0600);
  EXPECT_FALSE(ZAV::readSettingsFile(String(dir.file("broken")), none));
  EXPECT_EQ(2u, ZAV::lastErrorInfo().line);
  EXPECT_EQ(dir.file("broken"), str(ZAV::lastErrorInfo().path));
  EXPECT_EQ(std::string::npos, str(ZAV::lastErrorInfo().message).find("s3cret"));

  // A link the agent user planted towards root's file is not followed.
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "the user nobody is missing";
  ASSERT_EQ(0, symlink(dir.file("values").c_str(), dir.file("planted").c_str()));
  // Changes the owner of the link itself, where chown would follow it and give away the target.
  ASSERT_EQ(0, lchown(dir.file("planted").c_str(), nobody->pw_uid, nobody->pw_gid));
  // The target is the file that was read without trouble at the start, so it is the link's foreign
  // owner that makes the difference.
  EXPECT_FALSE(ZAV::readSettingsFile(String(dir.file("planted")), none));
  EXPECT_EQ(ErrorCode::Unsafe, ZAV::lastErrorInfo().code);
  EXPECT_EQ(0u, none.getSize());
}

TEST(AgentContextTest, InstalledAgentsAreTheProductCodesOfTheDescriptors) {
  InstallHome h;
  writeDescriptor(h);
  // A second descriptor of the same product, which must not list ux twice.
  h.writeFile("config/ux_dd_2.xml", kDescriptor);
  // The version part may hold dots, so the product code has to be taken from the start of the name
  // and not from around a dot.
  h.writeFile("config/ab_dd_06.1.xml", "<agent><id>ab</id></agent>\n");
  h.writeFile("config/notes_dd_.txt", "not a descriptor\n");
  // A configuration file without a descriptor: zz must not be listed as installed.
  h.writeFile("config/" + savetest::hostName() + "_zz.cfg", kGood);
  ZAV::Array<String> codes;
  ASSERT_TRUE(AgentContext::installedAgents(String(h.home()), codes));
  ASSERT_EQ(2u, codes.getSize());
  // The codes come sorted, although the descriptors of ux were written first.
  EXPECT_EQ("ab", str(codes[0]));
  EXPECT_EQ("ux", str(codes[1]));

  String path;
  EXPECT_TRUE(AgentContext(String(h.home()), "ux", "").descriptorPath(path));
  // With two descriptors of one product, the path given is that of the higher number, 2 over 1.
  EXPECT_EQ(h.configDir() + "ux_dd_2.xml", str(path));
  EXPECT_FALSE(AgentContext(String(h.home()), "zz", "").descriptorPath(path));

  TempDir bare;
  ZAV::Array<String> none;
  // A home in which nothing is installed is a valid answer with no codes, while the empty home
  // further down is an error.
  EXPECT_TRUE(AgentContext::installedAgents(String(bare.path()), none));
  EXPECT_EQ(0u, none.getSize());
  EXPECT_FALSE(AgentContext::installedAgents(String(), none));
}

TEST(AgentContextTest, AFileTheChangeCreatesTakesTheGivenModeOwnerAndGroup) {
  InstallHome h;
  writeDescriptor(h);
  const std::string file = h.configFile("ux");
  ChangeOptions options;
  options.newFileMode = 0640;
  // Giving a file to another user needs root, so without it only the mode is checked. The group
  // "0" is given as a number to show that names are not required.
  if (geteuid() == 0) {
    options.newFileOwner = "nobody";
    options.newFileGroup = "0";
  }
  ::umask(0077);  // the mode is taken as given, not masked
  // Under the umask of 0077 a plain create with mode 0640 would give 0600, so the check of the
  // mode can tell the two apart.
  ChangeResult r = changeOf(h, setDb("a", "SIZE", "1"), options);
  ::umask(0022);
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  struct stat st = savetest::statOf(file);
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    EXPECT_EQ(nobody->pw_uid, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
  }

  // A file that is there keeps its own.
  options.newFileMode = 0600;
  // Empty strings ask for no particular owner or group. The mode of 0600 is still given, and must
  // be ignored because the file exists: it stays at 0640.
  options.newFileOwner = options.newFileGroup = "";
  r = changeOf(h, setDb("a", "SIZE", "2"), options);
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  const struct stat again = savetest::statOf(file);
  EXPECT_EQ(0640u, again.st_mode & 07777);
  EXPECT_EQ(st.st_uid, again.st_uid);
}

TEST(AgentContextTest, NewFileOptionsThatCannotBeHadFailBeforeAnythingIsMade) {
  struct Row {
    const char* name;
    int mode;
    const char* owner;
    const char* group;
  } rows[] = {
      {"a set-user-ID mode", 04644, "", ""},
      {"a mode beyond the bits", 010000, "", ""},
      {"an unknown user", 0644, "no-such-user-zv", ""},
      {"an unknown group", 0644, "", "no-such-group-zv"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstallHome h;
    writeDescriptor(h);
    ChangeOptions options;
    // Each row spoils one option and leaves the others good. Of the modes, 04644 sets a bit above
    // the plain permissions and 010000 lies beyond the largest mode of 07777.
    options.newFileMode = row.mode;
    options.newFileOwner = row.owner;
    options.newFileGroup = row.group;
    ChangeResult r = changeOf(h, setDb("a", "SIZE", "1"), options);
    EXPECT_EQ(ChangeStatus::Failed, r.status);
    EXPECT_FALSE(exists(h.configFile("ux")));
    // Not even the lock file may be left, so the options must be checked before the lock is taken.
    EXPECT_FALSE(exists(h.configFile("ux") + ".lock"));
  }
}

TEST(AgentContextTest, BackupKeepsTheOldInodeBesideTheReplacedFile) {
  InstallHome h;
  writeDescriptor(h);
  const std::string file = h.configFile("ux");
  testutil::writeFile(file, kGood, 0640);
  // Taken before the change, since afterwards this inode is to be found under the backup's name
  // only.
  const ino_t inode = savetest::statOf(file).st_ino;
  ChangeOptions options;
  options.backup = true;

  ChangeResult r = changeOf(h, setDb("a", "SIZE", "5"), options);
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  const std::string first = str(r.backupPath);
  // The backup is named after the file, with a dot, a UTC time stamp and a tilde added. The inner
  // replacement escapes the dots of the path so that they match only dots.
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(std::regex_replace(file, std::regex("[.]"), "\\.") + "\\.[0-9]{8}T[0-9]{6}Z~")))
      << first;
  EXPECT_EQ(kGood, testutil::readFile(first));
  EXPECT_EQ(inode, savetest::statOf(first).st_ino);
  // The saved file is a new inode with a single name. A count of 2 would mean that file and backup
  // are still the same inode, and later writes would reach both.
  EXPECT_EQ(1u, savetest::statOf(file).st_nlink);
  EXPECT_NE(std::string::npos, testutil::readFile(file).find("SIZE=5"));

  // Two saves in one second keep two backups.
  const std::string five = testutil::readFile(file);
  r = changeOf(h, setDb("a", "SIZE", "6"), options);
  ASSERT_EQ(ChangeStatus::Changed, r.status);
  // Most likely both saves fall within the same second, so the time stamp alone cannot be relied
  // on to tell the names apart.
  EXPECT_NE(first, str(r.backupPath));
  EXPECT_EQ(five, testutil::readFile(str(r.backupPath)));
  EXPECT_EQ(kGood, testutil::readFile(first));

  // Nothing saved, nothing kept.
  const std::vector<std::string> before = savetest::listDir(h.configDir());
  r = changeOf(h, setDb("a", "SIZE", "6"), options);
  EXPECT_EQ(ChangeStatus::Unchanged, r.status);
  EXPECT_TRUE(r.backupPath.empty());
  options.dryRun = true;
  r = changeOf(h, setDb("a", "SIZE", "7"), options);
  // A dry run reports Changed as a real run would, but it saves nothing and so names no backup.
  EXPECT_EQ(ChangeStatus::Changed, r.status);
  EXPECT_TRUE(r.backupPath.empty());
  EXPECT_EQ(before, savetest::listDir(h.configDir()));
}

TEST(AgentContextTest, BackupOfAFileRewrittenInPlaceIsACopyWithItsMode) {
  InstallHome h;
  writeDescriptor(h);
  const std::string file = h.configFile("ux");
  testutil::writeFile(file, kGood, 0640);
  // A second link makes the save rewrite the file in place.
  ASSERT_EQ(0, ::link(file.c_str(), (h.configDir() + "other-name").c_str()));
  ChangeOptions options;
  options.backup = true;
  ChangeResult r = changeOf(h, setDb("a", "SIZE", "5"), options);
  ASSERT_EQ(ChangeStatus::Changed, r.status) << str(r.error.message);
  const std::string backup = str(r.backupPath);
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(kGood, testutil::readFile(backup));
  // The old inode lives on under the file's own name and is overwritten, so a link to it would
  // show the new text. The backup has to be a separate copy.
  EXPECT_NE(savetest::statOf(file).st_ino, savetest::statOf(backup).st_ino);
  EXPECT_EQ(0640u, savetest::statOf(backup).st_mode & 07777);
  // Both names must show the new text. Replacing the file by a rename would have left the other
  // name with the old one.
  EXPECT_EQ(testutil::readFile(file), testutil::readFile(h.configDir() + "other-name"));
}

TEST(AgentContextTest, ABackupThatCannotBeMadeFailsTheSaveWithNothingChanged) {
  InstallHome h;
  writeDescriptor(h);
  const std::string file = h.configFile("ux");
  testutil::writeFile(file, kGood, 0640);
  const FileStamp was = stampOf(file);
  // The lock file is made whatever the save does.
  std::vector<std::string> names = savetest::listDir(h.configDir());
  // Added by hand to the listing taken before the change, and sorted in below, so that the final
  // comparison allows for the lock file and nothing else.
  names.push_back(savetest::hostName() + "_ux.cfg.lock");
  std::sort(names.begin(), names.end());
  ChangeOptions options;
  options.backup = true;
  ChangeResult r;
  {
    // The backup of a replaced file is made by a link, so failing that call stops the save at its
    // backup. The inner block ends the interposing before the checks make system calls of their
    // own.
    syscalls::Interposer failLink([](syscalls::Kind kind, int, const char*) {
      return kind == syscalls::LINKAT ? syscalls::Verdict::fail(EACCES)
                                      : syscalls::Verdict::proceed();
    });
    r = changeOf(h, setDb("a", "SIZE", "5"), options);
  }
  EXPECT_EQ(ChangeStatus::Failed, r.status);
  EXPECT_EQ(ErrorCode::Io, r.error.code);
  EXPECT_TRUE(r.backupPath.empty());
  expectUntouched(was, file);
  EXPECT_EQ(names, savetest::listDir(h.configDir()));
}

// Any one system call of a save with a backup may fail: the change then fails with the file as it
// was and no backup or new file left, or succeeds with the backup holding the old text.
TEST(AgentContextTest, AnyFailingCallOfASaveWithABackupLosesNothing) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced");
    // Filled by the first pass, which injects no fault, and then used as the number of calls to
    // fail for each kind.
    int calls[syscalls::KINDS] = {};
    int failures = 0;
    // Starts at -1, a kind that no call has, for the pass without a fault. It has to come first
    // because the later passes take their bounds from its counts.
    for (int kind = -1; kind < syscalls::KINDS; kind++) {
      // With two calls of a kind counted in the first pass, that kind is swept twice, failing call
      // 1 and then call 2. A kind that was never called is skipped.
      for (int n = 1; n <= (kind < 0 ? 1 : calls[kind]); n++) {
        SCOPED_TRACE(kind < 0 ? std::string("no fault")
                              : std::string(syscalls::kindName(static_cast<syscalls::Kind>(kind))) +
                                    " #" + std::to_string(n));
        // A fresh home for each fault, so that what one failed save left behind cannot affect the
        // next.
        InstallHome h;
        writeDescriptor(h);
        const std::string file = h.configFile("ux");
        testutil::writeFile(file, kGood, 0640);
        if (inPlace) {
          ASSERT_EQ(0, ::link(file.c_str(), (h.configDir() + "second").c_str()));
        }
        const std::string lockName = savetest::hostName() + "_ux.cfg.lock";
        // Taken after the second link is made, so that this name belongs to what must be left
        // over.
        const std::vector<std::string> names = savetest::listDir(h.configDir());
        ChangeOptions options;
        options.backup = true;
        ChangeResult r;
        {
          // Numbers the calls of each kind from 1 and fails exactly one of them. The calls after
          // it go through, so the cleanup of the save can do its work.
          syscalls::Interposer faults([&](syscalls::Kind k, int i, const char*) {
            return k == kind && i == n ? syscalls::Verdict::fail(EIO)
                                       : syscalls::Verdict::proceed();
          });
          r = changeOf(h, setDb("a", "SIZE", "5"), options);
          // The counts are read while the interposer is still alive, and before the checks below
          // add calls of their own.
          if (kind < 0)
            for (int k = 0; k < syscalls::KINDS; k++)
              calls[k] = faults.count(static_cast<syscalls::Kind>(k));
        }
        // Some failing calls do not stop the save. It then has to be complete, with the new text
        // in the file and the old text in the backup.
        if (r.status == ChangeStatus::Changed) {
          EXPECT_NE(std::string::npos, testutil::readFile(file).find("SIZE=5"));
          EXPECT_EQ(kGood, testutil::readFile(str(r.backupPath)));
          continue;
        }
        failures++;
        EXPECT_EQ(ChangeStatus::Failed, r.status);
        EXPECT_EQ(kGood, testutil::readFile(file));
        // The lock file is made or not, depending on the call that failed.
        std::vector<std::string> left = savetest::listDir(h.configDir());
        // Takes the lock file out of the listing if it is there, so that a left-over backup or
        // temporary file is the only thing that can make the lists differ.
        left.erase(std::remove(left.begin(), left.end(), lockName), left.end());
        EXPECT_EQ(names, left);
      }
    }
    // Guards against an empty sweep: if the interposer saw none of the save's calls, the counts
    // would be zero and the loops above would test nothing.
    EXPECT_GT(calls[syscalls::FSYNC], 0);
    // The sweep reached the failure paths of the backup, not only calls that do not matter.
    EXPECT_GT(failures, 3);
  }
}
