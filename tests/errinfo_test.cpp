/*
 * Provokes failures in the library and checks the note left beside the last-error text: a code, a
 * path, an errno and a place in the text. A test makes a call, then compares
 * shown(lastErrorInfo()) with a string that expected() builds through the same shown(); the
 * message is compared on its own with TRC1_LastError(). The note is state of the calling thread
 * that outlives a call, so a test clears it or records it before the call it judges. The
 * table-driven cases work in a fresh directory or install home. The ConfigFinding test stands
 * apart and only checks how a finding is printed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "agt_cfg/uutil.h"
#include "agtctx.h"
#include "cds.h"
#include "cfgp.h"
#include "cfgv.h"
#include "metap.h"
#include "testutil.h"
#include "zav.h"

using namespace ZAV;
using testutil::InstallHome;
using testutil::kConfigTool;
using testutil::StandIn;
using testutil::TempDir;
using testutil::TraceCapture;

namespace {

std::string str(const String& s) { return s.utf8(); }

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// new code that is missing here. Until it is added, that code shows as "?" in a failed
// expectation.
const char* codeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::None:
      return "None";
    case ErrorCode::NoSuchFile:
      return "NoSuchFile";
    case ErrorCode::NotAStream:
      return "NotAStream";
    case ErrorCode::LockTimeout:
      return "LockTimeout";
    case ErrorCode::Io:
      return "Io";
    case ErrorCode::Refused:
      return "Refused";
    case ErrorCode::ToolFailed:
      return "ToolFailed";
    case ErrorCode::NotInstalled:
      return "NotInstalled";
    case ErrorCode::Unsafe:
      return "Unsafe";
    case ErrorCode::OutOfMemory:
      return "OutOfMemory";
    case ErrorCode::Other:
      return "Other";
  }
  return "?";
}

// An ErrorInfo as one comparable text, so that a failed expectation shows every field.
std::string shown(const ErrorInfo& e) {
  // The message is left out, because its wording is not part of what the tables expect; the tests
  // compare it separately.
  return std::string(codeName(e.code)) + " path=" + str(e.path) +
         " errno=" + std::to_string(e.sysError) + " at=" + std::to_string(e.line) + ":" +
         std::to_string(e.column);
}

// Goes through shown() so that both sides of a comparison have one format: NotAStream, "p", 0, 3,
// 14 gives "NotAStream path=p errno=0 at=3:14". The zero defaults are themselves expectations: a
// failure that has no errno or place must leave those fields at 0.
std::string expected(ErrorCode code, const std::string& path, int sysError = 0, unsigned line = 0,
                     unsigned column = 0) {
  ErrorInfo e;
  e.code = code;
  e.path = String(std::string_view(path));
  e.sysError = sysError;
  e.line = line;
  e.column = column;
  return shown(e);
}

// Holds an exclusive flock on path while it lives, as another change would.
class LockHolder {
 public:
  // An flock belongs to the open file description, so a second open of the same path conflicts
  // with this one even inside one process; that is what lets the holder stand for another program.
  // LOCK_NB makes a lock that is already taken fail the test at once instead of hanging it.
  explicit LockHolder(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CREAT, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(0, flock(fd_, LOCK_EX | LOCK_NB)) << path;
  }
  // Closing the only descriptor of the description releases the lock. A copy of the holder would
  // close the same number twice, hence the deleted copy operations.
  ~LockHolder() { close(fd_); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  int fd_;
};

// The configuration file's name of the agent ux, without its directory.
std::string fileName(const InstallHome& h) {
  // A path without a slash comes back whole, since npos + 1 wraps round to 0.
  const std::string path = h.configFile("ux");
  return path.substr(path.rfind('/') + 1);
}

// The agent user of the tests that need root (which untrustedTools() finds present).
const struct passwd& nobody() {
  // The entry is looked up once and dereferenced without a check, so a case may call this only
  // with needsRoot set: such cases are skipped when untrustedTools() is empty.
  static const struct passwd* const entry = getpwnam("nobody");
  return *entry;
}

// The model is thrown away: callers want the result and the error it leaves.
bool parseFile(const std::string& path) {
  AgentConfig config;
  return ConfigParser::parseConfigFromFile(path.c_str(), &config);
}

// A damaged file gives the line and column of where it stops being a config data stream.
TEST(ErrorInfoTest, DamagedFileGivesItsPathLineAndColumn) {
  // The place is where the broken construct opens, counted from 1 in characters, with a tab as one
  // column. In "\tSECTION=b [ { kv }" the tab is column 1, the name fills 2 to 10, '[' is 12 and
  // the '{' of the bad entry is 14. An instance that is never closed gives the start of its
  // INSTANCE word, and a text with no instance block gives its end: "and more" has eight
  // characters, so column 9.
  struct Case {
    const char* name;
    std::string text;
    unsigned line, column;
  } cases[] = {
      {"malformed entry on line 3",
       "INSTANCE= [\n\tSECTION=a [ { k=v }  ]\n\tSECTION=b [ { kv }  ]\n]\n", 3, 14},
      {"instance never closed", "\nINSTANCE=x [\n\tSECTION=a [ { k=v }  ]\n", 2, 1},
      {"no instance block at all", "just words\nand more", 2, 9},
      // Where `zavagt config check` reports these same texts to be broken.
      {"tool's entry without '='", "INSTANCE=a [\n\tSECTION=s [ { k=v }  { k2 v2 }  ]\n]\n", 2, 23},
      {"tool's blank key after two-byte characters",
       "INSTANCE=\xC3\xA9t\xC3\xA9 [ SECTION=s [ { =v } ] ]", 1, 28},
      {"tool's second instance not closed",
       "INSTANCE=a [ SECTION=s [ ] ]\n\n  INSTANCE=b [ SECTION=t [\n", 3, 3},
      {"tool's long line", "INSTANCE=a [ SECTION=s [ {k=" + std::string(100, 'v') + " ] ]", 1, 26},
      {"tool's text without brackets", "no brackets at all\n", 2, 1},
      {"tool's empty text", "", 1, 1},
      // A character beyond the 16-bit range counts as one column, as an editor shows it.
      {"column after a wide character",
       "INSTANCE=\xF0\x9F\x98\x80 [\n\tSECTION=\xC3\xA9\xF0\x9F\x98\x80 [ { kv }  ]\n]\n", 2, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("damaged.cfg");
    testutil::writeFile(path, c.text);
    // Without this, a note left by the previous case could pass for one that this parse made.
    TRC1_ClearLastError();
    EXPECT_FALSE(parseFile(path));
    ErrorInfo info = lastErrorInfo();
    EXPECT_EQ(expected(ErrorCode::NotAStream, path, 0, c.line, c.column), shown(info));
    EXPECT_EQ(std::string(TRC1_LastError()), str(info.message));

    // The text alone has no file, but the same place.
    AgentConfig config;
    // The note of the file parse is still there and is not cleared first. The empty path expected
    // below therefore also shows that this failure replaced the whole note and not only its place.
    EXPECT_FALSE(ConfigParser::parseConfigFromStream(String(c.text.c_str()), &config));
    EXPECT_EQ(expected(ErrorCode::NotAStream, "", 0, c.line, c.column), shown(lastErrorInfo()));
  }
}

TEST(ErrorInfoTest, EachFailureHasItsCode) {
  // Only root can give files to another user, so the cases that do so are marked needsRoot and
  // left out otherwise.
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
    // Sets the scene in h, makes the call (which must fail) and gives the info it should leave.
    std::function<std::string(const InstallHome& h, bool& failed)> run;
  } cases[] = {
      {"missing file read by path", false,
       [](const InstallHome& h, bool& failed) {
         const std::string path = h.configDir() + "absent.cfg";
         failed = !parseFile(path);
         return expected(ErrorCode::NoSuchFile, path, ENOENT);
       }},
      {"missing file of an agent without a descriptor", false,
       [](const InstallHome& h, bool& failed) {
         AgentConfig config;
         failed = !ConfigParser::parseConfig("ux", "", &config);
         return expected(ErrorCode::NoSuchFile, h.configFile("ux"), ENOENT);
       }},
      {"missing file of an agent with more than a basic section", false,
       [](const InstallHome& h, bool& failed) {
         h.writeFile("config/ux_dd_1.xml",
                     "<AgentConfig><section name=\"db\"><property name=\"host\" type=\"text\"/>"
                     "</section></AgentConfig>");
         AgentConfig config;
         failed = !ConfigParser::parseConfig("ux", "", &config);
         return expected(ErrorCode::NoSuchFile, h.configFile("ux"), ENOENT);
       }},
      {"NUL byte", false,
       [](const InstallHome& h, bool& failed) {
         const std::string path =
             h.writeFile("config/nul.cfg", std::string("INSTANCE= [\n\t\xC3\xA9S\0x", 17));
         failed = !parseFile(path);
         return expected(ErrorCode::NotAStream, path, 0, 2, 4);
       }},
      {"a directory in place of the file", false,
       [](const InstallHome& h, bool& failed) {
         const std::string path = h.configDir() + "dir.cfg";
         testutil::makeDirs(path);
         failed = !parseFile(path);
         return expected(ErrorCode::Io, path, EISDIR);
       }},
      {"lock held past the wait", false,
       [](const InstallHome& h, bool& failed) {
         // The lock is a file of its own beside the configuration, so the holder takes the ".lock"
         // name and not the configuration itself.
         testutil::writeFile(h.configFile("ux"), "INSTANCE= [\n]\n");
         LockHolder holder(h.configFile("ux") + ".lock");
         failed = !ConfigWriter(true).updateConfig(
             "ux", "", [](AgentConfig&, bool) { return true; }, 100);
         // A timeout names the configuration that could not be changed and has no errno. The next
         // two cases, where the lock file itself is at fault, name the lock file.
         return expected(ErrorCode::LockTimeout, h.configFile("ux"));
       }},
      {"lock file that cannot be opened", false,
       [](const InstallHome& h, bool& failed) {
         testutil::makeDirs(h.configFile("ux") + ".lock");
         failed = !ConfigWriter(true).updateConfig(
             "ux", "", [](AgentConfig&, bool) { return true; }, 100);
         return expected(ErrorCode::Io, h.configFile("ux") + ".lock", EISDIR);
       }},
      {"lock file of another user", true,
       [](const InstallHome& h, bool& failed) {
         const std::string lock = h.writeFile("config/" + fileName(h) + ".lock", "", 0600);
         EXPECT_EQ(0, chown(lock.c_str(), nobody().pw_uid, nobody().pw_gid));
         failed = !ConfigWriter(true).updateConfig(
             "ux", "", [](AgentConfig&, bool) { return true; }, 100);
         return expected(ErrorCode::Unsafe, lock);
       }},
      {"save into a directory that is not there", false,
       [](const InstallHome& h, bool& failed) {
         // Moves the install home to a directory that does not exist, for this case only: the
         // variable is restored when the lambda returns. The expected path is put together from
         // that new home.
         testutil::ScopedEnv home(MORVEXHOME, (h.root() + "/nowhere").c_str());
         AgentConfig config;
         config.createInstance(String());
         failed = !ConfigWriter(true).writeConfig(&config, "ux", "");
         return expected(ErrorCode::NoSuchFile, h.root() + "/nowhere/config/" + fileName(h),
                         ENOENT);
       }},
      {"save past the file-size limit", false,
       [](const InstallHome& h, bool& failed) {
         AgentConfig config;
         config.createInstance(String())->addSection("s")->writeEntry("k", "v");
         struct rlimit old;
         getrlimit(RLIMIT_FSIZE, &old);
         // Only the soft limit is lowered, so the old value can be restored without privilege.
         // Eight bytes are fewer than "INSTANCE= [" alone needs, so the save must fail partway.
         // The case relies on the write returning EFBIG and not on SIGXFSZ, whose default action
         // would end the test program.
         struct rlimit small = old;
         small.rlim_cur = 8;
         setrlimit(RLIMIT_FSIZE, &small);
         failed = !ConfigWriter(true).writeConfig(&config, "ux", "");
         // The limit holds for the whole process, so it is lifted before anything else, such as a
         // test report, has to write to a file.
         setrlimit(RLIMIT_FSIZE, &old);
         return expected(ErrorCode::Io, h.configFile("ux"), EFBIG);
       }},
      {"configuration tool exits 3", false,
       [](const InstallHome& h, bool& failed) {
         h.writeTool(kConfigTool, StandIn("", 3, "broken\n"));
         StrStrMap settings;
         settings.put("PORT", "80");
         failed = !ConfigWriter::writeSettings("ux", settings);
         // The tool's exit status 3 is not an errno: sysError stays 0, and no path is given.
         // Reading settings through the tool, in the next case, must leave the same note.
         return expected(ErrorCode::ToolFailed, "");
       }},
      {"configuration tool exits 3 on reading", false,
       [](const InstallHome& h, bool& failed) {
         h.writeTool(kConfigTool, StandIn("", 3, "broken\n"));
         StrStrMap settings;
         failed = !ConfigParser::getZELSettings("ux", settings);
         return expected(ErrorCode::ToolFailed, "");
       }},
      {"descriptor that does not parse", false,
       [](const InstallHome& h, bool& failed) {
         const std::string path = h.writeFile("config/ux_dd_1.xml", "<AgentConfig><section");
         Agent agent;
         // buildAgent() returns 0 for success, unlike the bool calls of the other cases, hence the
         // comparison.
         failed = AgentFactory::buildAgent(String(path.c_str()), agent) != 0;
         // Broken XML shares the code of a broken configuration stream, but its note has no line
         // or column.
         return expected(ErrorCode::NotAStream, path);
       }},
      {"descriptor that is not there", false,
       [](const InstallHome& h, bool& failed) {
         const std::string path = h.configDir() + "ux_dd_9.xml";
         Agent agent;
         failed = AgentFactory::buildAgent(String(path.c_str()), agent) != 0;
         return expected(ErrorCode::NoSuchFile, path, ENOENT);
       }},
      {"refused symbolic link", true,
       [](const InstallHome& h, bool& failed) {
         // An agent user's link to root's file: root neither reads nor writes through it.
         const std::string target = h.writeFile("config/root.cfg", "INSTANCE= [\n]\n");
         const std::string link = h.configFile("ux");
         EXPECT_EQ(0, symlink(target.c_str(), link.c_str()));
         // lchown changes the owner of the link itself. chown would follow the link and give
         // root's file away, and the case would no longer be a foreign link to a file of root's.
         EXPECT_EQ(0, lchown(link.c_str(), nobody().pw_uid, nobody().pw_gid));
         AgentConfig config;
         config.createInstance(String());
         failed = !ConfigWriter(true).writeConfig(&config, "ux", "");
         return expected(ErrorCode::Unsafe, link);
       }},
      {"refused program as root", true,
       [](const InstallHome& h, bool& failed) {
         h.writeTool(kConfigTool);
         // front() needs a non-empty list, which the loop below makes sure of before it runs a
         // needsRoot case.
         testutil::UntrustedTool untrusted = testutil::untrustedTools().front();
         untrusted.make(h, kConfigTool);
         StrStrMap settings;
         settings.put("PORT", "80");
         failed = !ConfigWriter::writeSettings("ux", settings);
         return expected(ErrorCode::Unsafe, h.toolPath(kConfigTool));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips the single case and not the whole test, so the cases that need no root still run for
    // an ordinary user.
    if (c.needsRoot && (!root || testutil::untrustedTools().empty())) continue;
    InstallHome h;
    TraceCapture trace(TRC1_ERROR);
    TRC1_ClearLastError();
    bool failed = false;
    // The expected text is made inside run() because its paths depend on the fresh home. The note
    // is read only after run() returns, so the call that must fail has to be the last one in the
    // lambda that can set an error.
    const std::string want = c.run(h, failed);
    EXPECT_TRUE(failed);
    ErrorInfo info = lastErrorInfo();
    EXPECT_EQ(want, shown(info));
    EXPECT_EQ(std::string(TRC1_LastError()), str(info.message));
    EXPECT_FALSE(info.message.empty());
  }
}

// A later success leaves the last failure as it was; a new failure replaces it; causes added
// after the line keep what was noted; clearing forgets it.
TEST(ErrorInfoTest, NoteFollowsTheLastErrorOnly) {
  TempDir dir;
  const std::string missing = dir.file("missing.cfg");
  TRC1_ClearLastError();
  EXPECT_EQ(expected(ErrorCode::None, ""), shown(lastErrorInfo()));
  EXPECT_TRUE(lastErrorInfo().message.empty());

  EXPECT_FALSE(parseFile(missing));
  const std::string text = TRC1_LastError();
  const std::string info = shown(lastErrorInfo());
  EXPECT_EQ(expected(ErrorCode::NoSuchFile, missing, ENOENT), info);

  // Successes, one of which writes an error-level warning line.
  AgentConfig config;
  EXPECT_TRUE(ConfigParser::parseConfigFromStream("INSTANCE=a [\n]\n", &config));
  String out;
  EXPECT_TRUE(ConfigWriter(true).writeStream(&config, out));
  EXPECT_EQ(text, TRC1_LastError());
  EXPECT_EQ(info, shown(lastErrorInfo()));

  // The cause is appended to the text after ": ". The info's message follows the longer text,
  // while its code, path and errno stay those of the missing file.
  TRC1_AddCause("while checking %s", "ux");
  EXPECT_EQ(text + ": while checking ux", TRC1_LastError());
  EXPECT_EQ(info, shown(lastErrorInfo()));
  EXPECT_EQ(text + ": while checking ux", str(lastErrorInfo().message));

  const std::string damaged = dir.file("damaged.cfg");
  testutil::writeFile(damaged, "INSTANCE= [\n");
  EXPECT_FALSE(parseFile(damaged));
  // The errno is back to 0 although the note before it held ENOENT: a new failure replaces every
  // field, not just those it has a value for.
  EXPECT_EQ(expected(ErrorCode::NotAStream, damaged, 0, 1, 1), shown(lastErrorInfo()));

  // A reason set without a note is a failure none of the codes names.
  TRC1_SetLastError("something else");
  // The path and place of the damaged file must be gone too; otherwise the new reason would seem
  // to be about that file.
  EXPECT_EQ(expected(ErrorCode::Other, ""), shown(lastErrorInfo()));

  TRC1_ClearLastError();
  EXPECT_EQ(expected(ErrorCode::None, ""), shown(lastErrorInfo()));
}

TEST(ErrorInfoTest, EachThreadHasItsOwn) {
  TempDir dir;
  const std::string missing = dir.file("missing.cfg");
  const std::string damaged = dir.file("damaged.cfg");
  testutil::writeFile(damaged, "INSTANCE= [\n\tSECTION=s [ { x }  ]\n]\n");
  // One string for each thread, written by that thread alone and read here only after the joins,
  // so no lock is needed.
  std::string seen[3];
  // Each thread fails over and over while the other does; what it sees must stay its own.
  auto fail = [](const std::string& path, std::string& out) {
    TRC1_ClearLastError();
    for (int i = 0; i < 200; i++) {
      parseFile(path);
      std::string now = shown(lastErrorInfo());
      // The first round sets the value and the later ones must repeat it. A difference is stored
      // as "changed to ..." and ends the loop, so the comparison after the join fails and shows
      // what leaked in.
      if (i > 0 && now != out) {
        out = "changed to " + now;
        return;
      }
      out = now;
    }
  };
  // std::thread copies its arguments; std::ref is what lets the function write to the caller's
  // string.
  std::thread a(fail, missing, std::ref(seen[0]));
  std::thread b(fail, damaged, std::ref(seen[1]));
  // This thread never fails, so it must see no error, whatever the two failing threads or the one
  // that started it have left.
  std::thread fresh([&seen] { seen[2] = shown(lastErrorInfo()); });
  a.join();
  b.join();
  fresh.join();
  EXPECT_EQ(expected(ErrorCode::NoSuchFile, missing, ENOENT), seen[0]);
  EXPECT_EQ(expected(ErrorCode::NotAStream, damaged, 0, 2, 14), seen[1]);
  EXPECT_EQ(expected(ErrorCode::None, ""), seen[2]);
}

// Calls that succeed although they write error-level lines: the lines stay in the trace, the last
// error and its note stay as they were.
TEST(ErrorInfoTest, SuccessWithWarningLinesLeavesTheLastError) {
  struct Case {
    const char* name;
    const char* line;  // %b: the bin directory
    std::function<bool(const InstallHome& h)> run;
  } cases[] = {
      {"writeStream of an empty instance", "No sections defined",
       [](const InstallHome&) {
         AgentConfig config;
         config.createInstance("a");
         String out;
         return ConfigWriter(true).writeStream(&config, out) && str(out) == "INSTANCE=a [\n]\n";
       }},
      {"writeConfig of an empty instance", "No sections defined",
       [](const InstallHome&) {
         AgentConfig config;
         config.createInstance("a");
         return ConfigWriter(true).writeConfig(&config, "ux", "");
       }},
      {"updateConfig leaving an empty instance", "No sections defined",
       [](const InstallHome&) {
         return ConfigWriter(true).updateConfig("ux", "", [](AgentConfig& config, bool) {
           config.createInstance("a");
           return true;
         });
       }},
      {"getAgentBinaries with one binary missing", "Could not find agent bin file: %bgone",
       [](const InstallHome& h) {
         // One of the two commands exists. The missing one costs a trace line and its place in the
         // array, but the call still succeeds, with a size of 1.
         h.writeFile("bin/ux/here", "", 0755);
         h.writeFile("config/ux.ini",
                     "COMMAND1=here\nCOMMAND2=gone\nCOMMANDPATH=" + h.home() + "bin/ux/\n");
         Array<String> binaries;
         return UNIXConfigUtils::getAgentBinaries("ux", binaries) && binaries.getSize() == 1;
       }},
      {"writeBasicConfig without a tool", "config executable does not exist: %t",
       [](const InstallHome&) {
         // No tool is written into this home. That is only a warning here, whereas a tool that
         // runs and exits 3 makes writeSettings() fail.
         AgentConfig config;
         config.createInstance(String())->addSection("basic")->writeEntry("PORT", "80");
         return ConfigWriter(true).writeBasicConfig(&config, "ux");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    // The table is built before any install home exists, so paths in the expected lines are
    // placeholders filled in here: %b for the bin directory and %t for the configuration tool.
    std::string line = c.line;
    if (line.find("%b") != std::string::npos)
      line.replace(line.find("%b"), 2, h.home() + "bin/ux/");
    if (line.find("%t") != std::string::npos)
      line.replace(line.find("%t"), 2, h.toolPath(kConfigTool));
    const std::string missing = h.configDir() + "missing.cfg";
    // The first round shows that a success keeps an earlier error, the second that it does not
    // leave one where there was none. Both use the same home, so each call must also succeed when
    // its files are already there.
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(earlier ? "after a failure" : "with no last error");
      if (earlier)
        EXPECT_FALSE(parseFile(missing));
      else
        TRC1_ClearLastError();
      const std::string text = TRC1_LastError();
      const std::string info = shown(lastErrorInfo());
      TraceCapture trace(TRC1_ERROR);
      EXPECT_TRUE(c.run(h));
      EXPECT_TRUE(trace.hasLine(line)) << line;
      EXPECT_EQ(text, TRC1_LastError());
      EXPECT_EQ(info, shown(lastErrorInfo()));
    }
  }
}

// A last error as long as it can be is put back whole, not cut to the length of one line.
TEST(ErrorInfoTest, LongLastErrorIsPutBackWhole) {
  TempDir dir;
  EXPECT_FALSE(parseFile(dir.file(std::string(200, 'm'))));
  // Each cause adds 202 characters with its ": ", so four add 808 to the first reason.
  for (int i = 0; i < 4; i++) TRC1_AddCause("%s", std::string(200, 'c').c_str());
  const std::string text = TRC1_LastError();
  // If the text were shorter, the comparison below would pass without showing anything about long
  // ones, so the test stops here.
  ASSERT_GT(text.size(), 800u);
  const std::string info = shown(lastErrorInfo());
  AgentConfig config;
  // An instance without sections makes writeStream() write an error-level line and still succeed,
  // which is when the earlier error has to be put back.
  config.createInstance("a");
  String out;
  EXPECT_TRUE(ConfigWriter(true).writeStream(&config, out));
  EXPECT_EQ(text, TRC1_LastError());
  EXPECT_EQ(info, shown(lastErrorInfo()));
}

// The line of a finding, as zavagt prints it.
TEST(ConfigFindingTest, ToStringIsTheToolsLine) {
  auto finding = [](ConfigFinding::Severity severity, const char* code, const std::string& instance,
                    const std::string& section, const std::string& id, const std::string& message) {
    ConfigFinding f;
    f.severity = severity;
    f.code = code;
    f.instance = String(std::string_view(instance));
    f.section = String(std::string_view(section));
    f.id = String(std::string_view(id));
    f.message = String(std::string_view(message));
    return f;
  };
  // The two-byte letter takes bytes 60 and 61, so a cut after 60 bytes would split it. The
  // expected line keeps 59 bytes and counts the other 2 + 4 as "6 more bytes".
  const std::string longName = std::string(59, 'n') + "\xC3\xA9" + "tail";
  struct Case {
    ConfigFinding finding;
    std::string line;
  } cases[] = {
      {finding(ConfigFinding::ERROR, "unknown-section", "", "dbx", "", "no section dbx"),
       "error unknown-section: default instance, section dbx: no section dbx"},
      {finding(ConfigFinding::WARNING, "empty-instance", "prod", "", "", "it has no sections"),
       "warning empty-instance: instance \"prod\": it has no sections"},
      {finding(ConfigFinding::ERROR, "bad-value", "a", "db", "primary",
               "PORT must be a number, not \"19x\""),
       "error bad-value: instance \"a\", section db:primary: PORT must be a number, not \"19x\""},
      // Names are cut at a character boundary and their controls escaped; the message is not.
      {finding(ConfigFinding::ERROR, "missing-required", longName, "s\ne\tc\x01", "i\x7F",
               "HOST is required"),
       "error missing-required: instance \"" + std::string(59, 'n') +
           " [... 6 more bytes]\", section s\\ne\\tc\\x01:i\\u007f: HOST is required"},
  };
  // An empty instance prints as "default instance", an empty section is left out with its label,
  // and an id follows its section after a colon.
  for (const Case& c : cases) EXPECT_EQ(c.line, str(c.finding.toString()));
}

}  // namespace
