#include "agt_cfg/uutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agtctx.h"
#include "base/ownership.h"
#include "savetest.h"
#include "syscalls.h"
#include "testutil.h"
#include "zav.h"

using testutil::InstallHome;
using testutil::kProductTool;
using testutil::linesStartingWith;
using testutil::Runs;
using testutil::StandIn;
using ZAV::Array;
using ZAV::String;
using ZAV::UNIXConfigUtils;

namespace {

// The copy is made from a C string, so it ends at the first NUL; a comparison through this helper
// cannot see text behind one.
std::string str(const String& s) { return std::string(static_cast<const char*>(s.c_str())); }

// Keeps the array's order and its duplicates, so comparing the result with a vector checks both as
// well as the values.
std::vector<std::string> strs(const Array<String>& a) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < a.getSize(); i++) out.push_back(str(a[i]));
  return out;
}

// compare() clips the range to the length of s, so a text shorter than the prefix gives false
// instead of reading past its end. An empty prefix matches whatever the text is.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Whether a text line equal to text was written under the traced name.
bool hasLineUnder(const testutil::TraceCapture& trace, const std::string& name,
                  const std::string& text) {
  // A record of kind -1 is a text line; entry and exit events have other kinds (0 and 2 in
  // expectTraced). Matching on the name as well tells apart two methods that write the same text,
  // such as the missing install home line that three lookups share.
  for (const testutil::Record& r : trace.records())
    if (r.kind == -1 && r.name == name && r.text == text) return true;
  return false;
}

// Entry and exit events, once each, under the name and with the class word.
void expectTraced(const testutil::TraceCapture& trace, const std::string& name,
                  unsigned classWord) {
  // Kind 0 is the entry event and kind 2 the exit event. The count must be exactly one, so a
  // capture that spans two calls of the same method fails here; tests that make several calls
  // clear the trace between them.
  EXPECT_EQ(1, trace.countEvents(name, 0)) << name;
  EXPECT_EQ(1, trace.countEvents(name, 2)) << name;
  // Each record under the name is checked, text lines included, so a single line written with
  // another class word fails the test.
  for (const testutil::Record& r : trace.records()) {
    if (r.name == name) {
      EXPECT_EQ(classWord, r.classWord) << name;
    }
  }
}

// What the stand-in product tool prints by default: an agent line and a framework line.
const StandIn kProducts{"abc123 Product ux agent\nfw64 Framework 6.3\nzz9 Other\n"};

}  // namespace

// The command searches the tool's output for a word, and the text before the first blank becomes a
// directory under the install home. Here "abc123 Product ux agent" gives abc123/, to which the
// agent lookup adds the product code: abc123/ux/. The line "fw64 Framework 6.3" gives fw64/ with
// no product code behind it.
TEST(UNIXConfigUtilsTest, AgentDirectoriesComeFromTheProductTool) {
  InstallHome h;
  h.writeTool(kProductTool, kProducts);
  testutil::TraceCapture trace;

  // Starting from a stale value shows that the result replaces what the string held and is not
  // appended to it.
  String dir("stale");
  ASSERT_TRUE(UNIXConfigUtils::getAgentDir("ux", dir));
  EXPECT_EQ(h.home() + "abc123/ux/", str(dir));
  // One recorded run with two arguments: the shell has taken the quotes away, and the search word
  // went to grep, not to the tool.
  EXPECT_EQ((Runs{{"-p", "ux"}}), h.runs(kProductTool));
  EXPECT_TRUE(hasLineUnder(
      trace, "UNIXConfigUtils::getAgentDir",
      "Running command [/bin/sh -c \"'" + h.home() + "bin/prodq' -p ux | grep Product\"]"));
  expectTraced(trace, "UNIXConfigUtils::getAgentDir", 0x200);
  expectTraced(trace, "runCommand", 0x800);

  trace.clear();
  ASSERT_TRUE(UNIXConfigUtils::getAgentFrameworkDir("ux", dir));
  EXPECT_EQ(h.home() + "fw64/", str(dir));
  EXPECT_TRUE(hasLineUnder(
      trace, "UNIXConfigUtils::getAgentFrameworkDir",
      "Running command [/bin/sh -c \"'" + h.home() + "bin/prodq' -p ux | grep Framework\"]"));
  expectTraced(trace, "UNIXConfigUtils::getAgentFrameworkDir", 0x200);

  // Without an ini file the bin directory is the agent directory's bin/.
  trace.clear();
  // No config/ux.ini was written, so reading it fails first, which leaves the one "Error reading
  // iniFile" line checked below, and the tool is asked next.
  ASSERT_TRUE(UNIXConfigUtils::getAgentBinDir("ux", dir));
  EXPECT_EQ(h.home() + "abc123/ux/bin/", str(dir));
  expectTraced(trace, "UNIXConfigUtils::getAgentBinDir", 0x200);
  EXPECT_EQ(1u, linesStartingWith(trace, "Error reading iniFile [").size());
}

// Blank means the space character alone: a tab stays in the name, as in "abc\t123 Product", which
// gives abc\t123. A line that begins with a space gives an empty name, so the agent directory
// becomes the home, which ends in a slash, followed by "/ux/". In the last case grep passes on
// both lines, "ProductA\nx Product", and the first space comes after the x, so the name contains a
// line end.
TEST(UNIXConfigUtilsTest, ArchitectureIsTheTextBeforeTheFirstBlank) {
  struct Case {
    const char* output;
    const char* agentDir;  // under the home
    const char* frameworkDir;
  } cases[] = {
      {" Product ux\n Framework\n", "/ux/", "/"},
      {"abc\t123 Product\nabc\tfw Framework\n", "abc\t123/ux/", "abc\tfw/"},
      {"first Product\nsecond Product\nfw Framework\n", "first/ux/", "fw/"},
      // The first blank of the whole output counts, even past the first line.
      {"ProductA\nx Product\nFramework\ny Framework\n", "ProductA\nx/ux/", "Framework\ny/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    InstallHome h;
    h.writeTool(kProductTool, {c.output});
    String dir;
    ASSERT_TRUE(UNIXConfigUtils::getAgentDir("ux", dir));
    EXPECT_EQ(h.home() + c.agentDir, str(dir));
    ASSERT_TRUE(UNIXConfigUtils::getAgentFrameworkDir("ux", dir));
    EXPECT_EQ(h.home() + c.frameworkDir, str(dir));
  }
}

// A failed lookup still writes to its output: dir is set to the bare install home. A caller
// therefore has to go by the return value, since the string looks like a usable directory either
// way.
TEST(UNIXConfigUtilsTest, ToolFailuresLeaveTheInstallHomeInDir) {
  using ::testing::_;
  using ::testing::AllOf;
  using ::testing::ElementsAre;
  using ::testing::Eq;
  using ::testing::Matcher;
  using ::testing::Ne;
  using ::testing::SizeIs;
  using ::testing::StartsWith;
  // The trace line names the command in this short form and stops there. The last error starts
  // with the same text and goes on with the cause, so the rows below check the two apart.
  const std::string binLine = "Unable to determine agent binary dir, with command [prodq -p ux]";
  const std::string frameworkLine =
      "Unable to determine agent framework dir, with command [prodq -p ux]";
  const std::string parseLine = "Error parsing string for product arch: ";
  // Each row runs one of the two lookups in a home of its own. The matchers let a row demand an
  // exact text where the wording is the library's, and merely a non-empty remainder where the
  // shell's own message follows.
  struct Row {
    const char* fault;  // what the row catches
    bool tool;          // false: no product-information tool at all
    StandIn prodq;
    bool framework;  // getAgentFrameworkDir, else getAgentDir
    std::string line;
    Matcher<std::string> lastError;
    Matcher<std::vector<std::string>> stdoutLines;  // the "STDOUT from cmd: " lines
    Matcher<std::vector<std::string>> stderrLines;  // the "STDERR from cmd: " lines
  };
  // The reported status is that of grep, the last command of the pipeline. A tool that exits with
  // 3 and prints nothing therefore shows as status 1, and the tool's standard error is what tells
  // this case from output that merely lacks the word.
  const Row rows[] = {
      // The shell's own wording of the missing program follows the cause.
      {"a missing tool left dir as it was, or lost the shell's reason",
       false,
       {},
       false,
       binLine,
       AllOf(StartsWith(binLine + ": the search exited with status 1: "),
             Ne(binLine + ": the search exited with status 1: ")),
       SizeIs(1),
       ElementsAre(Ne("STDERR from cmd: "))},
      {"the same for the framework directory",
       false,
       {},
       true,
       frameworkLine,
       AllOf(StartsWith(frameworkLine + ": the search exited with status 1: "),
             Ne(frameworkLine + ": the search exited with status 1: ")),
       SizeIs(1),
       ElementsAre(Ne("STDERR from cmd: "))},
      // The pipeline's status is grep's, which found nothing to read.
      {"a failing tool's standard error missing from the last error",
       true,
       {"", 3, "tool broke\n"},
       false,
       binLine,
       Eq(binLine + ": the search exited with status 1: tool broke"),
       SizeIs(1),
       ElementsAre("STDERR from cmd: tool broke\n")},
      {"the same for the framework directory",
       true,
       {"", 3, "tool broke\n"},
       true,
       frameworkLine,
       Eq(frameworkLine + ": the search exited with status 1: tool broke"),
       SizeIs(1),
       ElementsAre("STDERR from cmd: tool broke\n")},
      {"output without the product's line not said to lack the word looked for",
       true,
       {"abc123 Other\n"},
       false,
       binLine,
       Eq(binLine + ": the search exited with status 1, no line holds \"Product\""),
       SizeIs(1),
       ElementsAre("STDERR from cmd: ")},
      {"the framework's search looking for the product's word",
       true,
       {"abc123 Other\n"},
       true,
       frameworkLine,
       Eq(frameworkLine + ": the search exited with status 1, no line holds \"Framework\""),
       SizeIs(1),
       ElementsAre("STDERR from cmd: ")},
      // The line holds the output's own line end; the last error does not.
      {"a line without a blank taken as a directory",
       true,
       {"abc123-Product\nfw64-Framework\n"},
       false,
       parseLine + "abc123-Product\n",
       Eq(parseLine + "abc123-Product"),
       _,
       _},
      {"the framework's line without a blank taken as a directory",
       true,
       {"abc123-Product\nfw64-Framework\n"},
       true,
       parseLine + "fw64-Framework\n",
       Eq(parseLine + "fw64-Framework"),
       _,
       _},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fault);
    InstallHome h;
    // Rows without a tool leave bin/prodq out altogether, so the shell itself reports the missing
    // program on standard error.
    if (r.tool) h.writeTool(kProductTool, r.prodq);
    testutil::TraceCapture trace;
    String dir("stale");
    bool ok = r.framework ? UNIXConfigUtils::getAgentFrameworkDir("ux", dir)
                          : UNIXConfigUtils::getAgentDir("ux", dir);
    EXPECT_FALSE(ok);
    // The stale value has to be gone even though the call failed, and the home is given without a
    // product directory behind it.
    EXPECT_EQ(h.home(), str(dir));
    EXPECT_TRUE(trace.hasLine(r.line)) << r.line;
    // TRC1_LastError is read straight after the call, before another library call could replace
    // the text.
    EXPECT_THAT(std::string(TRC1_LastError()), r.lastError);
    EXPECT_THAT(linesStartingWith(trace, "STDOUT from cmd: "), r.stdoutLines);
    EXPECT_THAT(linesStartingWith(trace, "STDERR from cmd: "), r.stderrLines);
  }
}

// An unset variable and an empty one are treated alike. Each lookup stops before it starts a
// command, and the outputs checked here, the OKTRTE directory and the array of executables, keep
// what they held.
TEST(UNIXConfigUtilsTest, EveryOperationFailsWithoutAnInstallHome) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    testutil::ScopedEnv noHome(ZAV::MORVEXHOME, value);
    testutil::TraceCapture trace;
    const std::string noHomeLine = "Could not get path to path to <MORVEXHOME>";
    String dir("keep");
    EXPECT_FALSE(UNIXConfigUtils::getAgentDir("ux", dir));
    EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentDir", noHomeLine));
    EXPECT_FALSE(UNIXConfigUtils::getAgentFrameworkDir("ux", dir));
    EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentFrameworkDir", noHomeLine));
    EXPECT_FALSE(UNIXConfigUtils::getAgentBinDir("ux", dir));
    EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentBinDir", noHomeLine));

    String rte("keep");
    EXPECT_FALSE(UNIXConfigUtils::getDefaultOKTRTEDir(rte));
    EXPECT_EQ("keep", str(rte));
    EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getDefaultOKTRTEDir", noHomeLine));

    Array<String> binaries;
    binaries.append("pre");
    EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    EXPECT_EQ(std::vector<std::string>{"pre"}, strs(binaries));
    // The list of executables names its own failure, the missing bin directory, under its own
    // method name. The line about the home comes from the bin directory lookup below it.
    EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentBinaries",
                             "Could not find [ux]'s bin directory"));
    // No command may have been started by the calls above: without a home there is no path from
    // which to build one.
    EXPECT_EQ(0, trace.countEvents("runCommand", 0));
  }
}

// The result is the search output trimmed at its two ends, not a bare path: the key names stay,
// and so does the line end between two matches. The leading spaces of the first match and the "
// \t" and line end after the last one go. X_OKTRTE_DIR_2 is included because the word is looked
// for anywhere in a line, so a caller has to take the text apart itself.
TEST(UNIXConfigUtilsTest, DefaultOKTRTEDirIsEveryMatchingLineTrimmed) {
  InstallHome h;
  h.writeFile("config/env.config",
              "FOO=1\n  OKTRTE_DIR=/opt/rte\nBAR=2\nX_OKTRTE_DIR_2=/x \t\n\nBAZ=3\n");
  testutil::TraceCapture trace;
  String dir("stale");
  ASSERT_TRUE(UNIXConfigUtils::getDefaultOKTRTEDir(dir));
  EXPECT_EQ("OKTRTE_DIR=/opt/rte\nX_OKTRTE_DIR_2=/x", str(dir));
  EXPECT_TRUE(trace.hasLine("Running command [/bin/sh -c \"grep OKTRTE_DIR '" + h.home() +
                            "config/env.config'\"]"));
  expectTraced(trace, "UNIXConfigUtils::getDefaultOKTRTEDir", 0x200);
  expectTraced(trace, "runCommand", 0x800);
}

// Unlike the directory lookups that go through the product tool, this one leaves its output alone
// on failure.
TEST(UNIXConfigUtilsTest, DefaultOKTRTEDirFailureLeavesDirUntouched) {
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile ? "no matching line" : "no env.config");
    InstallHome h;
    if (withFile) h.writeFile("config/env.config", "FOO=1\nOKTRTE=2\n");
    testutil::TraceCapture trace;
    String dir("keep");
    EXPECT_FALSE(UNIXConfigUtils::getDefaultOKTRTEDir(dir));
    EXPECT_EQ("keep", str(dir));
    EXPECT_TRUE(trace.hasLine("Unable to determine default OKTRTE_DIR"));
    EXPECT_EQ(1u, linesStartingWith(trace, "STDOUT from cmd: ").size());
    EXPECT_EQ(1u, linesStartingWith(trace, "STDERR from cmd: ").size());
    // grep exits with 1 when nothing matched and with 2 when it could not read the file. The first
    // is explained by the word looked for, since grep prints nothing then; the second carries
    // grep's own message. The line OKTRTE=2 is a near miss that must not match.
    std::string expected =
        withFile
            ? "Unable to determine default OKTRTE_DIR: the search exited with status 1, no "
              "line holds \"OKTRTE_DIR\""
            : "Unable to determine default OKTRTE_DIR: the search exited with status 2: grep: " +
                  h.home() + "config/env.config: No such file or directory";
    EXPECT_EQ(expected, TRC1_LastError());
  }
}

// The value of COMMANDPATH is used without the blanks around the equals sign, but otherwise as it
// stands: no slash is added at its end, while the directory built from the tool's output does end
// in one. The tool is present so that a needless run of it would show.
TEST(UNIXConfigUtilsTest, CommandPathIsTakenAsWrittenWithoutRunningTheTool) {
  InstallHome h;
  h.writeTool(kProductTool, kProducts);
  h.writeFile("config/ux.ini", "# agent ux\nCOMMAND=uxagent\nCOMMANDPATH = /opt/ux/bin\n");
  testutil::TraceCapture trace;
  String dir;
  ASSERT_TRUE(UNIXConfigUtils::getAgentBinDir("ux", dir));
  EXPECT_EQ("/opt/ux/bin", str(dir));
  EXPECT_TRUE(trace.hasLine("Found agent's bin directory from its ini file"));
  EXPECT_FALSE(h.ran(kProductTool));
  EXPECT_EQ(0, trace.countEvents("runCommand", 0));
}

// An ini file that cannot be read leaves a trace line before the tool is asked; one that can be
// read but has no COMMANDPATH leads to the tool without such a line. Either way the outcome then
// depends on the tool alone.
TEST(UNIXConfigUtilsTest, BinDirFallsBackToTheAgentDir) {
  struct Case {
    const char* name;
    bool prodq;
    int ini;  // 0 none, 1 an ini file without COMMANDPATH, 2 a directory in its place
  } cases[] = {
      {"no ini file", true, 0},
      {"ini file is a directory", true, 2},
      {"no COMMANDPATH", true, 1},
      {"no ini file, no tool", false, 0},
      {"no COMMANDPATH, no tool", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    if (c.prodq) h.writeTool(kProductTool, kProducts);
    if (c.ini == 1) h.writeFile("config/ux.ini", "COMMAND=uxagent\n");
    if (c.ini == 2) testutil::makeDirs(h.file("config/ux.ini"));
    testutil::TraceCapture trace;
    String dir("stale");
    EXPECT_EQ(c.prodq, UNIXConfigUtils::getAgentBinDir("ux", dir));
    // With no tool the fallback fails as the agent directory lookup does and leaves the bare home
    // in dir, without bin/ behind it.
    EXPECT_EQ(c.prodq ? h.home() + "abc123/ux/bin/" : h.home(), str(dir));
    std::vector<std::string> iniErrors = linesStartingWith(trace, "Error reading iniFile [");
    // Only the readable file, case 1, gives no read error. A directory in place of the file counts
    // as unreadable, just as a missing file does.
    EXPECT_EQ(c.ini == 1 ? 0u : 1u, iniErrors.size());
    // The compared ending is 16 characters long. The lines were chosen by a beginning of 23
    // characters, so size() - 16 cannot wrap around.
    for (const std::string& line : iniErrors)
      EXPECT_EQ("], trying prodq:", line.substr(line.size() - 16)) << line;
    EXPECT_FALSE(trace.hasLine("Found agent's bin directory from its ini file"));
    if (!c.prodq) {
      EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentDir",
                               "Unable to determine agent binary dir, with command [prodq -p ux]"));
    }
  }
}

// A key counts when it begins with COMMAND in capitals and does not contain COMMANDPATH. XCOMMAND
// fails the first test and command1 the case; COMMAND_COMMANDPATH begins correctly but is passed
// over for the second reason. Those values name files that do exist, so an entry listed by mistake
// would show up in the result.
TEST(UNIXConfigUtilsTest, BinariesAreTheExistingFilesOfCommandKeys) {
  InstallHome h;
  std::string bin = h.home() + "agentbin/";
  for (const char* name : {"a1", "a2", "x", "y", "z", "p"})
    h.writeFile(std::string("agentbin/") + name, "", 0755);
  // NOTCOMMANDPATH=p stands after the real COMMANDPATH: if a key were taken for the bin directory
  // because it merely ends in that word, the paths expected below would be wrong.
  h.writeFile("config/ux.ini",
              "COMMAND_X=gone\n"
              "COMMAND=a1\n"
              "XCOMMAND=x\n"
              "command1=y\n"
              "COMMANDPATH=" +
                  bin +
                  "\n"
                  "COMMAND_COMMANDPATH=z\n"
                  "NOTCOMMANDPATH=p\n"
                  "COMMAND1=a2\n");
  testutil::TraceCapture trace;
  Array<String> binaries;
  ASSERT_TRUE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
  EXPECT_EQ((std::vector<std::string>{bin + "a1", bin + "a2"}), strs(binaries));
  // A missing executable costs one trace line and the search goes on with the other keys. That
  // there is just one line also shows that the keys passed over were not looked up.
  EXPECT_EQ(std::vector<std::string>{"Could not find agent bin file: " + bin + "gone"},
            linesStartingWith(trace, "Could not find"));
  EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentBinaries",
                           "Could not find agent bin file: " + bin + "gone"));
  expectTraced(trace, "UNIXConfigUtils::getAgentBinaries", 0x200);
  expectTraced(trace, "UNIXConfigUtils::getAgentBinDir", 0x200);
}

// The bin directory from the tool ends in a slash, so joining home, abc123/ux/bin/ and uxagent
// gives the very path the file was written to.
TEST(UNIXConfigUtilsTest, BinariesJoinTheToolsBinDirWithoutCommandPath) {
  InstallHome h;
  h.writeTool(kProductTool, kProducts);
  std::string agent = h.writeFile("abc123/ux/bin/uxagent", "", 0755);
  h.writeFile("config/ux.ini", "COMMAND=uxagent\n");
  Array<String> binaries;
  ASSERT_TRUE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
  EXPECT_EQ(std::vector<std::string>{agent}, strs(binaries));
}

// The return value says whether the array holds something at the end, not whether this call added
// anything. With "pre" already in it, a run that finds no file still returns true, so a caller who
// needs to know about this call has to pass an empty array.
TEST(UNIXConfigUtilsTest, BinariesAppendAndCountWhatTheArrayHeld) {
  struct Case {
    const char* name;
    const char* ini;  // after COMMANDPATH
    bool preset;
    bool result;
    std::vector<std::string> expected;  // names under the bin directory, after "pre"
  } cases[] = {
      {"appends", "COMMAND=a1\n", true, true, {"a1"}},
      {"nothing found, array held one", "COMMAND=gone\n", true, true, {}},
      {"nothing found, array empty", "COMMAND=gone\n", false, false, {}},
      {"no command keys", "OTHER=a1\n", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    std::string bin = h.home() + "agentbin/";
    h.writeFile("agentbin/a1", "", 0755);
    h.writeFile("config/ux.ini", "COMMANDPATH=" + bin + "\n" + c.ini);
    Array<String> binaries;
    std::vector<std::string> expected;
    if (c.preset) {
      binaries.append("pre");
      expected.push_back("pre");
    }
    // Found paths go behind the entries the array already had, which stay in front and unchanged.
    for (const std::string& name : c.expected) expected.push_back(bin + name);
    EXPECT_EQ(c.result, UNIXConfigUtils::getAgentBinaries("ux", binaries));
    EXPECT_EQ(expected, strs(binaries));
  }
}

// An ini file name that an agent user made a link to a file of root's is not read through: the
// executables it would name, and the bin directory it would give, are never root's secrets.
TEST(UNIXConfigUtilsTest, IniFileLinkThatAnotherUserPlantedIsNotReadThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  InstallHome h;
  h.writeTool(kProductTool, kProducts);
  const std::string secret = h.home() + "rootonly.ini";
  h.writeFile("rootonly.ini", "COMMANDPATH=" + h.home() + "bin/\nCOMMAND=secret-name\n", 0600);
  // The executable that the root-only file names really exists. Had the link been read through,
  // the array would contain it, so the empty result below is the refusal's doing and not that of a
  // missing file.
  h.writeFile("bin/secret-name", "", 0755);
  const std::string ini = h.file("config/ux.ini");
  ASSERT_EQ(0, symlink(secret.c_str(), ini.c_str()));
  // lchown changes the owner of the link itself; chown would follow it and give the root-only file
  // away instead. The rule under test compares the link's owner with the caller and with the owner
  // of the link's target.
  ASSERT_EQ(0, lchown(ini.c_str(), 2000, 2000));
  testutil::TraceCapture trace;
  Array<String> binaries;
  EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
  EXPECT_EQ(0u, binaries.getSize());
  // The refusal reaches the caller inside two outer texts: which ini file was wanted, then which
  // path could not be read, then why. Both uids are named, so the message tells what would have to
  // change for the link to be followed.
  EXPECT_EQ("Could not read the ini file of [ux]: cannot read " + ini +
                ": refusing to follow symbolic link " + ini +
                ": its owner (uid 2000) is neither the caller (uid 0) nor the owner of the file "
                "it leads to (uid 0)",
            std::string(TRC1_LastError()));
  // The same link owned by root is followed.
  ASSERT_EQ(0, lchown(ini.c_str(), 0, 0));
  // The array is still empty from the refused call, so the one entry comes from this call. The
  // content of the ini file is unchanged; the new owner of the link alone makes the difference.
  EXPECT_TRUE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
  EXPECT_EQ((std::vector<std::string>{h.home() + "bin/secret-name"}), strs(binaries));
}

TEST(UNIXConfigUtilsTest, BinariesFailWithoutIniFileOrBinDir) {
  // The tool gives a bin directory, but the executables are listed only in the ini file.
  {
    InstallHome h;
    h.writeTool(kProductTool, kProducts);
    testutil::TraceCapture trace;
    Array<String> binaries;
    binaries.append("pre");
    EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    EXPECT_EQ(std::vector<std::string>{"pre"}, strs(binaries));
    EXPECT_TRUE(h.ran(kProductTool));
    // The ini file is read for the bin directory and again for the executables, and each failed
    // read leaves a line of this form. Counting by method name picks out the second one.
    int underBinaries = 0;
    for (const testutil::Record& r : trace.records())
      if (r.kind == -1 && r.name == "UNIXConfigUtils::getAgentBinaries" &&
          startsWith(r.text, "Error reading iniFile ["))
        underBinaries++;
    EXPECT_EQ(1, underBinaries);
    // Only a detail line, yet the last error names the reason.
    EXPECT_EQ("Could not read the ini file of [ux]: cannot read " + h.home() +
                  "config/ux.ini: No such file or directory",
              std::string(TRC1_LastError()));
  }
  // An ini file that names no executable at all.
  {
    InstallHome h;
    h.writeTool(kProductTool, kProducts);
    h.writeFile("config/ux.ini",
                "# nothing to run\nCOMMANDPATH=" + h.home() + "bin/\nXCOMMAND=x\n");
    // The capture holds error lines only. An ini file without executables writes none, so the last
    // error is the one place that gives the reason. XCOMMAND does not count, as it does not begin
    // with COMMAND.
    testutil::TraceCapture trace(TRC1_ERROR);
    Array<String> binaries;
    EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_STREQ("The ini file of [ux] names no executable (no key beginning with COMMAND)",
                 TRC1_LastError());
  }
  // Neither the ini file nor the tool gives a bin directory.
  {
    // This home has neither tool nor ini file, so the bin directory lookup fails before a list of
    // executables could be built.
    InstallHome h;
    testutil::TraceCapture trace;
    Array<String> binaries;
    binaries.append("pre");
    EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    EXPECT_EQ(std::vector<std::string>{"pre"}, strs(binaries));
    EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentBinaries",
                             "Could not find [ux]'s bin directory"));
    // The outer line keeps the reason the bin directory was not found.
    const std::string expected =
        "Could not find [ux]'s bin directory: Unable to determine agent binary dir, with command "
        "[prodq -p ux]: the search exited with status 1: ";
    // Only the beginning is compared, because what follows the status is the shell's own wording
    // for a missing program.
    EXPECT_EQ(expected, std::string(TRC1_LastError()).substr(0, expected.size()));
  }
}

// The check is made on the text of the name, component by component, and not on where the path
// would end up: "sub/.." is refused although it would lead back to the bin directory itself. Dots
// inside a longer component are no reason to refuse, so "..agent" and "a..b" pass. A refused name
// does not end the call; the plain COMMAND=agent beside it is still listed.
TEST(UNIXConfigUtilsTest, BinariesNamesThatLeaveTheBinDirectoryAreRefused) {
  struct Case {
    const char* value;  // of COMMAND1, beside COMMAND=agent
    const char* why;    // null: listed
  } cases[] = {
      {"../../rootbin/ux-agent", "a \"..\" component leads out of the bin directory"},
      {"sub/../../rootbin/ux-agent", "a \"..\" component leads out of the bin directory"},
      {"..", "a \"..\" component leads out of the bin directory"},
      {"sub/..", "a \"..\" component leads out of the bin directory"},
      {"/etc/passwd", "an absolute path leads out of the bin directory"},
      {"", "the name is empty"},
      {".", "the name is that of a directory, not of a file in the bin directory"},
      {"./", "the name is that of a directory, not of a file in the bin directory"},
      {"sub/", "the name is that of a directory, not of a file in the bin directory"},
      {"sub/.", "the name is that of a directory, not of a file in the bin directory"},
      {"agent\x1b]0;title\x07", "the name holds a control character"},
      {"sub/agent", nullptr},
      {"./agent", nullptr},
      {"..agent", nullptr},
      {"a..b", nullptr},
      {"sub//agent", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    InstallHome h;
    const std::string bin = h.home() + "agentbin/";
    // What a refused name would reach, were it joined to the bin directory.
    h.writeFile("rootbin/ux-agent", "", 0755);
    // Even the name with control characters is created, so its absence from the result can only
    // come from the refusal and not from a missing file.
    for (const char* name : {"agent", "sub/agent", "a..b", "..agent", "agent\x1b]0;title\x07"})
      h.writeFile(std::string("agentbin/") + name, "", 0755);
    h.writeFile("config/ux.ini",
                "COMMANDPATH=" + bin + "\nCOMMAND=agent\nCOMMAND1=" + c.value + "\n");
    testutil::TraceCapture trace(TRC1_ERROR);
    Array<String> binaries;
    ASSERT_TRUE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    std::vector<std::string> expected{bin + "agent"};
    // An accepted name is joined as it was written. "./agent" and "sub//agent" keep their extra
    // characters in the path and are not shortened.
    if (!c.why) expected.push_back(bin + c.value);
    std::vector<std::string> listed = strs(binaries);
    // Both lists are sorted before they are compared, so this test does not depend on the order in
    // which the keys are handled.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listed);
    // Builds the name as the error line shows it. A control character is written there as a
    // backslash, an x and two hexadecimal digits, so that a name from an ini file cannot steer the
    // terminal on which the log is read.
    std::string shown = c.value;
    for (std::string::size_type at = 0; at < shown.size(); at++) {
      if (shown[at] == '\x1b' || shown[at] == '\x07') {
        shown.replace(at, 1, shown[at] == '\x1b' ? "\\x1B" : "\\x07");
        // One character became four. For the value with the escape character at index 5, the
        // replacement covers 5 to 8; adding 3 here and 1 in the loop header goes on at 9, behind
        // the inserted text.
        at += 3;
      }
    }
    if (c.why) {
      const std::string line = "Refusing agent bin file COMMAND1=" + shown + ": " + c.why;
      EXPECT_EQ(std::vector<std::string>{line}, trace.lines());
      EXPECT_TRUE(hasLineUnder(trace, "UNIXConfigUtils::getAgentBinaries", line));
    } else {
      EXPECT_TRUE(trace.lines().empty());
    }
  }
}

// From bin/ the name leads to the ini file itself, which exists, so the refusal has nothing to do
// with a missing file. As nothing else was found, the refusal stays the last error and is not
// replaced by a general message about an empty list.
TEST(UNIXConfigUtilsTest, BinariesWithOnlyRefusedNamesFailWithTheRefusalAsTheReason) {
  InstallHome h;
  h.writeFile("config/ux.ini", "COMMANDPATH=" + h.home() + "bin/\nCOMMAND=../config/ux.ini\n");
  testutil::TraceCapture trace(TRC1_ERROR);
  Array<String> binaries;
  EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
  EXPECT_EQ(0u, binaries.getSize());
  const std::string line =
      "Refusing agent bin file COMMAND=../config/ux.ini: a \"..\" component leads out of the bin "
      "directory";
  EXPECT_EQ(std::vector<std::string>{line}, trace.lines());
  EXPECT_EQ(line, std::string(TRC1_LastError()));
}

// Each case alters the tool through make() and foretells the error line through refusal(). The
// refusal has to come before the tool starts, so the test looks at the recorded runs as well as at
// the results.
TEST(UNIXConfigUtilsTest, ProductToolThatAnotherUserCanChangeIsNotRunAsRoot) {
  const std::vector<testutil::UntrustedTool> cases = testutil::untrustedTools();
  if (cases.empty()) GTEST_SKIP() << "only root refuses, and the cases need the user nobody";
  for (const testutil::UntrustedTool& c : cases) {
    SCOPED_TRACE(c.what);
    InstallHome h;
    h.writeTool(kProductTool, kProducts);
    c.make(h, kProductTool);
    const std::string line = c.refusal(h, kProductTool);
    // Both directory lookups run the same tool and must refuse it in the same words, each under
    // its own method name and with the bare home left in dir.
    for (bool framework : {false, true}) {
      testutil::TraceCapture trace(TRC1_ERROR);
      String dir("stale");
      EXPECT_FALSE(framework ? UNIXConfigUtils::getAgentFrameworkDir("ux", dir)
                             : UNIXConfigUtils::getAgentDir("ux", dir));
      EXPECT_EQ(h.home(), str(dir));
      EXPECT_EQ(std::vector<std::string>{line}, trace.lines());
      EXPECT_TRUE(hasLineUnder(
          trace,
          framework ? "UNIXConfigUtils::getAgentFrameworkDir" : "UNIXConfigUtils::getAgentDir",
          line));
    }
    // The bin directory and so the executables come from the same tool.
    h.writeFile("config/ux.ini", "COMMAND=uxagent\n");
    Array<String> binaries;
    EXPECT_FALSE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    // The outer failure puts its own text in front and keeps the whole refusal behind it, so the
    // last error alone is enough to find the tool's problem.
    EXPECT_EQ("Could not find [ux]'s bin directory: " + line, std::string(TRC1_LastError()));
    EXPECT_FALSE(h.ran(kProductTool));
  }
}

namespace {

// Texts that a shell would split, expand or run if they reached it unquoted. Each attempt runs
// "touch $ZAVT_MARK", which creates the marker file.
const char* const kHostile[] = {
    "two  blanks",
    "it's",
    "a'b;touch $ZAVT_MARK;'",
    "say \"hi\"",
    "\";touch $ZAVT_MARK;\"",
    "x;touch $ZAVT_MARK",
    "x|touch $ZAVT_MARK",
    "x&&touch $ZAVT_MARK",
    "$(touch $ZAVT_MARK)",
    "`touch $ZAVT_MARK`",
    "\\\";touch $ZAVT_MARK #",
    "back\\slash\\",
    "'\\''",
    "new\nline\ntouch $ZAVT_MARK",
    "$ZAVT_MARK ${ZAVT_MARK} *",
    "-p",
};

}  // namespace

// Searching such a name could last forever: opening a FIFO for reading waits for a writer, and
// /dev/zero has no end. The kind of file must therefore be settled before the search starts. The
// link case shows that what counts is the file a link leads to.
TEST(UNIXConfigUtilsTest, EnvConfigThatIsNoRegularFileIsNotSearched) {
  struct Case {
    const char* what;
    // Puts the object under test at the given path and returns 0 on success, as the system calls
    // inside do.
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
      {"link to /dev/zero", [](const std::string& p) { return symlink("/dev/zero", p.c_str()); }},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallHome h;
    const std::string envConfig = h.home() + "config/env.config";
    ASSERT_EQ(0, c.make(envConfig));
    testutil::TraceCapture trace(TRC1_ERROR);
    String dir("untouched");
    EXPECT_FALSE(UNIXConfigUtils::getDefaultOKTRTEDir(dir));
    EXPECT_EQ("untouched", str(dir));
    // The error line gives only the failure. That the file was never searched, and why, is found
    // in the last error.
    EXPECT_EQ(std::vector<std::string>{"Unable to determine default OKTRTE_DIR"}, trace.lines());
    EXPECT_EQ("Unable to determine default OKTRTE_DIR: " + envConfig +
                  " is not a regular file; it is not searched",
              TRC1_LastError());
  }
}

// The script waits in a child process, sleep. Ending the shell alone would leave that child
// running with the output pipe still open, which is why the message speaks of the whole process
// group. dir ends up as the bare home, as after other failures of the tool.
TEST(UNIXConfigUtilsTest, ProductToolThatNeverAnswersIsKilledAtTheQueryLimit) {
  InstallHome h;
  h.writeFile("bin/prodq", "#!/bin/sh\nsleep 1000\n", 0755);
  // The limit is given in seconds and may be a fraction: 0.2 keeps the test short, against a tool
  // that would sleep for 1000 seconds. The message repeats both the value and the variable it came
  // from.
  testutil::ScopedEnv limit("ZAVAGT_QUERY_TIMEOUT", "0.2");
  testutil::TraceCapture trace(TRC1_ERROR);
  String dir;
  EXPECT_FALSE(UNIXConfigUtils::getAgentDir("ux", dir));
  EXPECT_EQ(h.home(), str(dir));
  EXPECT_EQ(std::vector<std::string>{"Unable to determine agent binary dir, with command [prodq "
                                     "-p ux]"},
            trace.lines());
  EXPECT_STREQ(
      "Unable to determine agent binary dir, with command [prodq -p ux]: the search was killed "
      "with its process group after the time limit of 0.2 seconds, set by ZAVAGT_QUERY_TIMEOUT",
      TRC1_LastError());
}

// The product code takes two ways: through the shell to the tool, and straight into the path that
// is returned. The recorded arguments show that it arrives whole, line ends and quotes included,
// and the path shows that no quoting is left in the result.
TEST(UNIXConfigUtilsTest, HostileProductCodeReachesTheToolAsOneArgument) {
  for (const char* code : kHostile) {
    SCOPED_TRACE(code);
    InstallHome h;
    h.writeTool(kProductTool, kProducts);
    String dir;
    ASSERT_TRUE(UNIXConfigUtils::getAgentDir(code, dir));
    EXPECT_EQ(h.home() + "abc123/" + code + "/", str(dir));
    EXPECT_EQ((Runs{{"-p", code}}), h.runs(kProductTool));
    ASSERT_TRUE(UNIXConfigUtils::getAgentFrameworkDir(code, dir));
    EXPECT_EQ(h.home() + "fw64/", str(dir));
    // The record of runs grows over the life of the home, so after the second lookup it holds the
    // first run too.
    EXPECT_EQ((Runs{{"-p", code}, {"-p", code}}), h.runs(kProductTool));
    EXPECT_FALSE(h.injected());
  }
}

// Here the awkward text is part of the install home, so it appears in the path of the program to
// run and in the path that grep searches. Both need the same quoting as an argument does. The
// calls cover each command built from the home: the two product searches, the search of
// env.config, and the tool run behind the list of executables.
TEST(UNIXConfigUtilsTest, HostileInstallHomeIsOnePath) {
  for (const char* name : kHostile) {
    SCOPED_TRACE(name);
    InstallHome h(name);
    h.writeTool(kProductTool, kProducts);
    h.writeFile("config/env.config", "OKTRTE_DIR=/opt/rte\n");
    std::string agent = h.writeFile("abc123/ux/bin/uxagent", "", 0755);
    h.writeFile("config/ux.ini", "COMMAND=uxagent\n");

    String dir;
    ASSERT_TRUE(UNIXConfigUtils::getAgentDir("ux", dir));
    EXPECT_EQ(h.home() + "abc123/ux/", str(dir));
    EXPECT_EQ((Runs{{"-p", "ux"}}), h.runs(kProductTool));
    ASSERT_TRUE(UNIXConfigUtils::getAgentFrameworkDir("ux", dir));
    EXPECT_EQ(h.home() + "fw64/", str(dir));
    ASSERT_TRUE(UNIXConfigUtils::getDefaultOKTRTEDir(dir));
    EXPECT_EQ("OKTRTE_DIR=/opt/rte", str(dir));
    Array<String> binaries;
    ASSERT_TRUE(UNIXConfigUtils::getAgentBinaries("ux", binaries));
    EXPECT_EQ(std::vector<std::string>{agent}, strs(binaries));
    EXPECT_FALSE(h.injected());
  }
}

namespace {

struct Ids {
  uid_t uid;
  gid_t gid;
};

// Returns false and leaves uid as it was when the system has no such user, which lets tests skip
// instead of fail. The id is copied at once because getpwnam may reuse its storage on the next
// lookup.
bool userId(const char* name, uid_t& uid) {
  struct passwd* pw = getpwnam(name);
  if (!pw) return false;
  uid = pw->pw_uid;
  return true;
}

bool groupId(const char* name, gid_t& gid) {
  struct group* gr = getgrnam(name);
  if (!gr) return false;
  gid = gr->gr_gid;
  return true;
}

// A file in a temporary directory, with the owner, group and mode a test starts from.
class UNIXConfigUtilsRunAsTest : public testing::Test {
 protected:
  // A skip in SetUp ends this function and gtest does not run the test body. path_ is set last, so
  // a derived fixture must check IsSkipped() before it builds on these members.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    if (!userId("daemon", user_) || !groupId("nogroup", group_))
      GTEST_SKIP() << "the user daemon or the group nogroup is missing";
    path_ = dir_.file("agent");
  }

  void makeFile(unsigned mode, uid_t uid = 0, gid_t gid = 0) {
    testutil::writeFile(path_, "#!/bin/sh\n");
    // A failed ASSERT here ends makeFile, not the test that called it; the test goes on and its
    // own checks fail in turn.
    ASSERT_EQ(0, chown(path_.c_str(), uid, gid));
    ASSERT_EQ(0, chmod(path_.c_str(), mode));  // after chown, which drops the set-ID bits
  }

  // stat follows links, but path_ is the file itself in these tests. The value returned serves as
  // a snapshot to compare inode, mode and owner before and after a call.
  struct stat status() const {
    struct stat st = {};
    EXPECT_EQ(0, stat(path_.c_str(), &st));
    return st;
  }

  void expectFile(unsigned mode, uid_t uid, gid_t gid) const {
    struct stat st = status();
    // The mask 07777 drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so an unexpected special bit fails the check as well.
    EXPECT_EQ(mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);
  }

  testutil::TempDir dir_;
  std::string path_;
  uid_t user_ = 0;   // daemon
  gid_t group_ = 0;  // nogroup
};

}  // namespace

// From 0755 the two names add 04000 and 02000, which makes 06755, and the file passes to the named
// user and group. getRunAs then reads the same names back from the bits and ids, so the two calls
// are each other's inverse here.
TEST_F(UNIXConfigUtilsRunAsTest, UserAndGroupSetOwnerGroupAndBothBits) {
  makeFile(0755);
  testutil::TraceCapture trace;
  EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "daemon", "nogroup"));
  expectFile(06755, user_, group_);
  EXPECT_TRUE(trace.hasLine("File owner uid: " + std::to_string(user_)));
  EXPECT_TRUE(trace.hasLine("File gid: " + std::to_string(group_)));
  expectTraced(trace, "UNIXConfigUtils::setRunAs", 0x200);

  trace.clear();
  String user("x"), group("y");
  EXPECT_TRUE(UNIXConfigUtils::getRunAs(path_.c_str(), user, group));
  EXPECT_EQ("daemon", str(user));
  EXPECT_EQ("nogroup", str(group));
  EXPECT_TRUE(trace.hasLine("File owner: daemon"));
  EXPECT_TRUE(trace.hasLine("File group: nogroup"));
  expectTraced(trace, "UNIXConfigUtils::getRunAs", 0x200);
}

// The new bits depend on the names given and not on the set-ID bits found. Traced for base 0775
// with 02000 set: no names give 0775; both names give 0775 | 06000 without 022, which is 06755;
// the user alone gives 04755, so the old group bit is gone.
TEST_F(UNIXConfigUtilsRunAsTest, SetIDBitsFollowTheNamesAndWriteBitsGoBesideThem) {
  // Read, execute, sticky and the owner's write bit stay as read; the group's and others' write
  // bits stay only on a file that runs as whoever starts it.
  for (unsigned base : {0755u, 0644u, 01777u, 01511u, 0775u, 0u}) {
    for (unsigned setID : {0u, 04000u, 02000u, 06000u}) {
      SCOPED_TRACE(testing::Message() << std::oct << (base | setID));
      makeFile(base | setID, user_, group_);
      EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "", ""));
      expectFile(base, user_, group_);

      makeFile(base | setID);
      EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "daemon", "nogroup"));
      // Once a set-ID bit is on, the group's and the others' write bits go, since whoever may
      // write such a program decides what runs under its owner's name. The sticky bit is left
      // alone: 01777 becomes 07755.
      expectFile((base | 06000) & ~022u, user_, group_);

      makeFile(base | setID, user_, group_);
      EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "daemon", ""));
      expectFile((base | 04000) & ~022u, user_, group_);
    }
  }
}

// The plan changes nothing and says exactly what the change then makes of the file.
TEST_F(UNIXConfigUtilsRunAsTest, PlanSaysWhatTheChangeMakesOfTheFile) {
  const struct {
    const char* user;
    const char* group;
  } names[] = {{"", ""}, {"daemon", "nogroup"}, {"daemon", ""}, {"", "nogroup"}, {"root", ""}};
  // Each mode is tried with each pair of names. The file starts out as daemon's, so some pairs
  // change the owner, some only add or drop bits, and some do both.
  for (unsigned mode : {0755u, 0775u, 04775u, 06777u, 01511u}) {
    for (const auto& n : names) {
      SCOPED_TRACE(testing::Message() << std::oct << mode << " " << n.user << ":" << n.group);
      makeFile(mode, user_, group_);
      const struct stat before = status();
      UNIXConfigUtils::RunAsPlan plan = {};
      ASSERT_TRUE(UNIXConfigUtils::planRunAs(path_.c_str(), n.user, n.group, plan));
      // A second snapshot shows that planning touched nothing. The inode is compared too, because
      // a change may replace the file by a copy with the same owner and mode.
      const struct stat unchanged = status();
      EXPECT_EQ(before.st_ino, unchanged.st_ino);
      EXPECT_EQ(before.st_mode, unchanged.st_mode);
      EXPECT_EQ(before.st_uid, plan.uidNow);
      EXPECT_EQ(before.st_gid, plan.gidNow);
      EXPECT_EQ(before.st_mode & 07777, plan.modeNow);
      ASSERT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), n.user, n.group));
      // The plan was made before the change, so the prediction is held against what the file
      // really became, not against a second calculation.
      expectFile(plan.mode, plan.uid, plan.gid);
    }
  }
  UNIXConfigUtils::RunAsPlan plan = {};
  testutil::TraceCapture trace(TRC1_ERROR);
  // A plan fails for the same causes as a change: unknown user, unknown group, and a path that
  // does not lead to a file. An empty path is looked up as it stands, which is why nothing stands
  // between "for: " and the full stop.
  EXPECT_FALSE(UNIXConfigUtils::planRunAs(path_.c_str(), "zavagt-no-such-user", "", plan));
  EXPECT_FALSE(UNIXConfigUtils::planRunAs(path_.c_str(), "", "zavagt-no-such-group", plan));
  EXPECT_FALSE(UNIXConfigUtils::planRunAs("", "daemon", "", plan));
  EXPECT_EQ((std::vector<std::string>{"User name not found: zavagt-no-such-user",
                                      "Group name not found: zavagt-no-such-group",
                                      "Unable to access file info for: . No such file or "
                                      "directory"}),
            trace.lines());
}

// getRunAs tells whose rights the program gets when it starts, not who owns it. After the bits are
// cleared the file still belongs to daemon, yet both names come back empty, and that result
// overwrites the earlier contents of the strings.
TEST_F(UNIXConfigUtilsRunAsTest, EmptyNamesReadBackAsEmpty) {
  makeFile(06755, user_, group_);
  ASSERT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "", ""));
  testutil::TraceCapture trace;
  String user("x"), group("y");
  EXPECT_TRUE(UNIXConfigUtils::getRunAs(path_.c_str(), user, group));
  EXPECT_EQ("", str(user));
  EXPECT_EQ("", str(group));
  EXPECT_TRUE(trace.hasLine("setuid bit not set on file"));
  EXPECT_TRUE(trace.hasLine("setgid bit not set on file"));
}

// An empty group clears the set-group-ID bit but does not touch the group id: 02755 of group 0
// becomes 04755, still of group 0.
TEST_F(UNIXConfigUtilsRunAsTest, UserWithEmptyGroupSetsOnlyTheUserBit) {
  makeFile(02755);
  EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "daemon", ""));
  expectFile(04755, user_, 0);
}

// The user's half is carried out although the call returns false, so a caller cannot take false to
// mean that nothing changed. The group's half stays as found: 0755 becomes 04755, while 02755
// keeps its bit and becomes 06755. changeRunAs differs on this point.
TEST_F(UNIXConfigUtilsRunAsTest, MissingGroupStillAppliesTheUser) {
  for (unsigned mode : {0755u, 02755u}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    makeFile(mode);
    testutil::TraceCapture trace;
    EXPECT_FALSE(UNIXConfigUtils::setRunAs(path_.c_str(), "daemon", "zavagt-no-such-group"));
    expectFile(mode | 04000, user_, 0);
    EXPECT_TRUE(trace.hasLine("Group name not found: zavagt-no-such-group"));
  }
}

TEST_F(UNIXConfigUtilsRunAsTest, MissingUserChangesNothing) {
  // An empty group would clear the set-group-ID bit if the group step ran.
  for (const char* group : {"nogroup", ""}) {
    SCOPED_TRACE(group);
    // Mode 07751 has all three special bits set and grants others less than the group, so a partly
    // applied change would show in the number.
    makeFile(07751, user_, 0);
    testutil::TraceCapture trace;
    EXPECT_FALSE(UNIXConfigUtils::setRunAs(path_.c_str(), "zavagt-no-such-user", group));
    expectFile(07751, user_, 0);
    EXPECT_TRUE(trace.hasLine("User name not found: zavagt-no-such-user"));
    EXPECT_TRUE(linesStartingWith(trace, "File gid: ").empty());
  }
}

// Neither call creates the file, and getRunAs leaves its outputs as they were. The two lines
// differ on purpose in what was wanted, "file info" for setting and "file permissions" for
// reading, so the log tells the calls apart.
TEST_F(UNIXConfigUtilsRunAsTest, MissingFileFailsBothWays) {
  std::string missing = dir_.file("none");
  testutil::TraceCapture trace;
  EXPECT_FALSE(UNIXConfigUtils::setRunAs(missing.c_str(), "daemon", "nogroup"));
  EXPECT_TRUE(
      trace.hasLine("Unable to access file info for: " + missing + ". No such file or directory"));
  EXPECT_FALSE(testutil::exists(missing));

  String user("keepu"), group("keepg");
  EXPECT_FALSE(UNIXConfigUtils::getRunAs(missing.c_str(), user, group));
  EXPECT_EQ("keepu", str(user));
  EXPECT_EQ("keepg", str(group));
  EXPECT_TRUE(trace.hasLine("Unable to access file permissions for: " + missing +
                            ". No such file or directory"));
}

TEST_F(UNIXConfigUtilsRunAsTest, IdsWithoutEntriesLeaveTheOutputsUntouched) {
  // Counts upwards until an id without a user entry turns up, so the test does not rely on one
  // number being free on the machine.
  uid_t uid = 54321;
  while (getpwuid(uid)) uid++;
  gid_t gid = 54321;
  while (getgrgid(gid)) gid++;
  makeFile(06755, uid, gid);
  testutil::TraceCapture trace;
  String user("keepu"), group("keepg");
  // The call succeeds although neither id has a name. Since the outputs keep their old contents in
  // that case, a caller has to give them a known value beforehand.
  EXPECT_TRUE(UNIXConfigUtils::getRunAs(path_.c_str(), user, group));
  EXPECT_EQ("keepu", str(user));
  EXPECT_EQ("keepg", str(group));
  EXPECT_TRUE(linesStartingWith(trace, "File owner: ").empty());
  EXPECT_TRUE(linesStartingWith(trace, "File group: ").empty());
}

// Root made the link and root calls, so the link's owner is the caller and the link may be
// followed. The change lands on the file, which is why the check looks at path_ and not at the
// link.
TEST_F(UNIXConfigUtilsRunAsTest, SymbolicLinksAreFollowed) {
  makeFile(0755);
  std::string link = dir_.file("link");
  ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
  EXPECT_TRUE(UNIXConfigUtils::setRunAs(link.c_str(), "daemon", "nogroup"));
  expectFile(06755, user_, group_);
  String user, group;
  EXPECT_TRUE(UNIXConfigUtils::getRunAs(link.c_str(), user, group));
  EXPECT_EQ("daemon", str(user));
  EXPECT_EQ("nogroup", str(group));
}

namespace {

// Runs setRunAs in a child process that has given up root for the user nobody, and returns its
// result followed by its error lines, one a line.
std::string setRunAsAsNobody(const std::string& path, const char* user, const char* group) {
  // The ids are looked up before the fork, since a child that has given up root need not be able
  // to read the same sources.
  uid_t nobody;
  gid_t nogroup;
  if (!userId("nobody", nobody) || !groupId("nogroup", nogroup)) return "no user nobody";
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report = "setgid failed";
    // The order matters: setuid comes last because a process that is no longer root may not change
    // its groups. If one of the three calls fails, the rest is not run and the prepared text is
    // reported instead of a result.
    if (setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0) {
      testutil::TraceCapture trace(TRC1_ERROR);
      report = UNIXConfigUtils::setRunAs(path.c_str(), user, group) ? "true\n" : "false\n";
      for (const std::string& line : trace.lines()) report += line + "\n";
    }
    ssize_t written = write(fds[1], report.data(), report.size());
    // _exit leaves without running destructors or exit handlers. A normal return or exit would let
    // the child carry on as a second copy of the test program and clean up directories that the
    // parent still uses.
    _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  // The parent closes its own writing end before it reads. As long as that end is open the pipe
  // cannot report its end, and the loop below would wait forever.
  close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return report;
}

}  // namespace

TEST_F(UNIXConfigUtilsRunAsTest, OwnershipChangeThatCannotBeMadeChangesNothing) {
  // nobody owns the file, so it may not give it away: the copy that would take the file's place
  // cannot be made, or cannot be given to daemon, and the file keeps its owner and its mode.
  uid_t nobody;
  ASSERT_TRUE(userId("nobody", nobody));
  // The directory's mode decides how far the change gets. With 0755 nobody may not create a file
  // in root's directory, so no copy comes into being; with 0777 the copy is made, but nobody may
  // not give it to daemon.
  struct Case {
    unsigned dirMode;
    std::string line;
  } cases[] = {
      {0755, "Unable to replace " + path_ +
                 " by a new copy: creating a new file beside it: Permission denied; nothing was "
                 "changed"},
      {0777,
       "Unable to chown of " + path_ + " to daemon:. Operation not permitted; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirMode);
    ASSERT_EQ(0, chmod(dir_.path().c_str(), c.dirMode));
    makeFile(0755, nobody, group_);
    EXPECT_EQ("false\n" + c.line + "\n", setRunAsAsNobody(path_, "daemon", ""));
    expectFile(0755, nobody, group_);
    // In the second case a copy did exist for a moment. The listing shows that it was removed
    // again when the change of owner failed.
    EXPECT_EQ(std::vector<std::string>{"agent"}, savetest::listDir(dir_.path()));
  }
}

TEST_F(UNIXConfigUtilsRunAsTest, FailedModeChangeIsReported) {
  // root owns the file: nobody may neither hand it over nor change its mode.
  ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
  // The set-user-ID bit is there to be cleared, so the call has to change the mode of a file that
  // nobody does not own. No copy is needed to take a bit away, hence the plain "Operation not
  // permitted" without the remark that nothing was changed.
  makeFile(04755);
  std::string report = setRunAsAsNobody(path_, "", "");
  EXPECT_TRUE(startsWith(report, "false\n")) << report;
  EXPECT_NE(std::string::npos,
            report.find("Unable to set uid bit for: " + path_ + ". Operation not permitted\n"))
      << report;
  expectFile(04755, 0, 0);
}

namespace {

// Runs fn in a child process that has given up root for uid and gid; whether fn returned true.
bool asUser(uid_t uid, gid_t gid, const std::function<bool()>& fn) {
  // fn runs in the child's copy of the memory: what it assigns to captured variables is lost, as
  // are failures recorded there by gtest. Only its return value and its effect on files come back.
  pid_t pid = fork();
  if (pid == 0) {
    // The && chain gives up the groups before the user, because the user's change takes away the
    // right to the others, and runs fn only once all three have worked.
    bool ok = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && fn();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit status and counts as false, and so does a fork or wait
  // that failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An agent's bin directory that belongs to the user nobody, beside a file of root's that nobody
// may not touch.
class RunAsLinkTest : public UNIXConfigUtilsRunAsTest {
 protected:
  void SetUp() override {
    UNIXConfigUtilsRunAsTest::SetUp();
    // The skip in the base class returned only from the base SetUp. Without this check the lines
    // below would go on with an empty path_ and unknown ids.
    if (IsSkipped()) return;
    if (!userId("nobody", nobody_)) GTEST_SKIP() << "the user nobody is missing";
    // nobody must be able to pass through the directory to reach bin/, but must not be able to
    // create or rename entries beside it.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    bin_ = dir_.file("bin");
    testutil::makeDirs(bin_);
    ASSERT_EQ(0, chown(bin_.c_str(), nobody_, group_));
    secret_ = dir_.file("secret");
    testutil::writeFile(secret_, "root's own\n", 0600);
    ownFile_ = bin_ + "/own";
    // nobody writes the file itself, so owner and group are right from the start and nothing has
    // to be handed over. The fixture then has one file of each kind: root's secret and nobody's
    // own.
    ASSERT_TRUE(asUser(nobody_, group_, [this] {
      testutil::writeFile(ownFile_, "#!/bin/sh\n", 0755);
      return true;
    }));
  }

  // A symbolic link at bin/name to target, made by nobody or, with asRoot, by root.
  std::string plant(const std::string& name, const std::string& target, bool asRoot = false) {
    // A link belongs to whoever creates it, and that owner is what the tests are about. This is
    // why the link is made in a child that runs as nobody and not made by root and handed over.
    std::string link = bin_ + "/" + name;
    if (asRoot)
      EXPECT_EQ(0, symlink(target.c_str(), link.c_str()));
    else
      EXPECT_TRUE(
          asUser(nobody_, group_, [&] { return symlink(target.c_str(), link.c_str()) == 0; }));
    return link;
  }

  void expectStatus(const std::string& path, unsigned mode, uid_t uid, gid_t gid) {
    struct stat st = {};
    // stat follows links, so for a link this checks the file at its end. Tests that mean the link
    // itself use lstat.
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(mode, st.st_mode & 07777) << path << " " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(uid, st.st_uid) << path;
    EXPECT_EQ(gid, st.st_gid) << path;
  }

  std::string refusal(const std::string& link, uid_t owner, uid_t targetOwner) const {
    // The caller's uid is written as 0, so the text fits calls made by the test process as root
    // and not those made inside asUser.
    return "Refusing to follow symbolic link " + link + ": its owner (uid " +
           std::to_string(owner) + ") is neither the caller (uid 0) nor the owner of the file it " +
           "leads to (uid " + std::to_string(targetOwner) + ")";
  }

  uid_t nobody_ = 0;
  std::string bin_, secret_, ownFile_;
};

}  // namespace

TEST_F(RunAsLinkTest, LinksAreFollowedOnlyWhenTheyBelongToTheCallerOrTheTargetsOwner) {
  // Each case plants its links under a name of its own and returns the path to hand over, with
  // the link it expects refused (empty: followed); the two files start over for each.
  struct Case {
    const char* what;
    // Returns the path to hand to the calls. It writes the expected refusal into refused, or
    // leaves it empty when the link is to be followed.
    std::function<std::string(const std::string& name, std::string& refused)> plantLinks;
  };
  const Case cases[] = {
      {"nobody's link to root's file",
       [&](const std::string& name, std::string& refused) {
         // Neither condition holds here: the link's owner is nobody, the caller is root, and the
         // file belongs to root.
         std::string link = plant(name, secret_);
         refused = refusal(link, nobody_, 0);
         return link;
       }},
      {"nobody's relative link to root's file",
       [&](const std::string& name, std::string& refused) {
         // A relative target starts from the link's own directory, so "../secret" seen from bin/
         // is the same file as in the case above.
         std::string link = plant(name, "../secret");
         refused = refusal(link, nobody_, 0);
         return link;
       }},
      {"root's link to nobody's link to root's file",
       [&](const std::string& name, std::string& refused) {
         // Every link on the way is judged for itself. The outer link is root's and may be
         // followed, but it leads to one of nobody's, and the refusal names that inner link and
         // not the path that was passed in.
         std::string inner = plant(name + "-inner", secret_);
         refused = refusal(inner, nobody_, 0);
         return plant(name, inner, true);
       }},
      {"nobody's link to nobody's file",
       [&](const std::string& name, std::string&) { return plant(name, "own"); }},
      {"root's link to nobody's file",
       [&](const std::string& name, std::string&) { return plant(name, ownFile_, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The followed cases give nobody's file to daemon and set its set-ID bits, so both files are
    // put back before each case. The mode comes after the owner, because a change of owner can
    // clear set-ID bits.
    testutil::writeFile(secret_, "root's own\n", 0600);
    ASSERT_EQ(0, chown(secret_.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(secret_.c_str(), 0600));
    ASSERT_EQ(0, chown(ownFile_.c_str(), nobody_, group_));
    ASSERT_EQ(0, chmod(ownFile_.c_str(), 0755));
    std::string refused;
    // The distance from the start of the table is the row's number, so the links are called
    // agent0, agent1 and so on and do not collide in the shared directory.
    std::string link = c.plantLinks("agent" + std::to_string(&c - cases), refused);
    const bool followed = refused.empty();

    testutil::TraceCapture trace(TRC1_ERROR);
    String user("keepu"), group("keepg");
    if (!followed) {
      EXPECT_FALSE(UNIXConfigUtils::setRunAs(link.c_str(), "daemon", "nogroup"));
      EXPECT_FALSE(UNIXConfigUtils::getRunAs(link.c_str(), user, group));
      // Setting and reading apply the same rule and write the same line, so it appears twice.
      EXPECT_EQ((std::vector<std::string>{refused, refused}), trace.lines());
      EXPECT_EQ("keepu", str(user));
      EXPECT_EQ("keepg", str(group));
      expectStatus(secret_, 0600, 0, 0);
      EXPECT_EQ("root's own\n", testutil::readFile(secret_));
    } else {
      EXPECT_TRUE(UNIXConfigUtils::getRunAs(link.c_str(), user, group));
      EXPECT_EQ("", str(user));
      EXPECT_EQ("", str(group));
      EXPECT_TRUE(UNIXConfigUtils::setRunAs(link.c_str(), "daemon", "nogroup"));
      // Checked before the last getRunAs below, which adds a refusal line of its own when the link
      // is nobody's.
      EXPECT_EQ(std::vector<std::string>{}, trace.lines());
      expectStatus(ownFile_, 06755, user_, group_);
      // The rule holds for the file as it is now: daemon owns it, so nobody's link is no longer
      // followed, root's still is.
      bool rootsLink = std::string(c.what).rfind("root's", 0) == 0;
      // Root's link is still followed because its owner is the caller. nobody's link passed before
      // only because nobody owned the file too; with daemon as the new owner that reason is gone,
      // and user keeps the empty text from the earlier reading.
      EXPECT_EQ(rootsLink, UNIXConfigUtils::getRunAs(link.c_str(), user, group));
      EXPECT_EQ(rootsLink ? "daemon" : "", str(user));
    }
    // The link itself never changes hands.
    struct stat st = {};
    // lstat looks at the link itself. Had the change replaced the name instead of the file behind
    // it, the path would now be a regular file.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

TEST_F(RunAsLinkTest, DanglingLinkAndLinkLoopFailWithTheSystemsReason) {
  // A link that leads nowhere is followed only when it is the caller's: what would stand at its
  // end would be the caller's file.
  std::string dangling = plant("dangling", bin_ + "/none", true);
  // With no file at the end there is no owner to compare with, so the caller's uid stands in for
  // it: the refusal names uid 0 as the owner of the target.
  std::string nobodys = plant("nobodys", bin_ + "/none");
  // The link leads to itself. Although it is nobody's, the result is the system's error for too
  // many links and not a refusal, as the walk never arrives at a file.
  std::string loop = plant("loop", "loop");
  testutil::TraceCapture trace(TRC1_ERROR);
  String user("keepu"), group("keepg");
  EXPECT_FALSE(UNIXConfigUtils::setRunAs(dangling.c_str(), "daemon", ""));
  EXPECT_FALSE(UNIXConfigUtils::setRunAs(nobodys.c_str(), "daemon", ""));
  EXPECT_FALSE(UNIXConfigUtils::getRunAs(loop.c_str(), user, group));
  EXPECT_EQ((std::vector<std::string>{
                "Unable to access file info for: " + dangling + ". No such file or directory",
                refusal(nobodys, nobody_, 0),
                "Unable to access file permissions for: " + loop +
                    ". Too many levels of symbolic links"}),
            trace.lines());
  EXPECT_EQ("keepu", str(user));
  // A link to a missing name must not lead to that name being created.
  EXPECT_FALSE(testutil::exists(bin_ + "/none"));
}

TEST_F(RunAsLinkTest, SwappingTheFileForALinkNeverReachesTheLinksTarget) {
  // nobody swaps bin/agent between a file of its own and a link to root's file, as fast as it can,
  // while root sets the run-as user again and again. Each call acts on what it opened: either
  // nobody's file, or the link, which it refuses.
  const std::string agent = bin_ + "/agent";
  pid_t swapper = fork();
  if (swapper == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(group_) != 0 || setuid(nobody_) != 0) _exit(1);
    const std::string link = bin_ + "/.link", file = bin_ + "/.file";
    // The loop has no end of its own; the parent stops the child with SIGKILL.
    for (;;) {
      unlink(link.c_str());
      // rename puts the new object in place in one step, so once the name exists there is no
      // moment without it. Each call thus meets either the file or the link. The unlink before is
      // needed because symlink fails on an existing name.
      if (symlink(secret_.c_str(), link.c_str()) == 0) rename(link.c_str(), agent.c_str());
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
      if (fd >= 0) {
        close(fd);
        rename(file.c_str(), agent.c_str());
      }
    }
  }
  ASSERT_GT(swapper, 0);
  testutil::TraceCapture trace(TRC1_ERROR);
  // The results are not checked, since both success and refusal are right, depending on which
  // object the call met. What counts is the state of root's file after all rounds.
  for (int i = 0; i < 3000; i++) {
    UNIXConfigUtils::setRunAs(agent.c_str(), "daemon", "nogroup");
    String user, group;
    UNIXConfigUtils::getRunAs(agent.c_str(), user, group);
  }
  kill(swapper, SIGKILL);
  // Waiting makes sure that the child has stopped changing the directory before the files are
  // checked and the fixture removes them.
  waitpid(swapper, nullptr, 0);
  expectStatus(secret_, 0600, 0, 0);
  EXPECT_EQ("root's own\n", testutil::readFile(secret_));
}

TEST_F(RunAsLinkTest, FilesWithoutReadAccessAndFifosAreSetThroughTheirOwnDescriptor) {
  // nobody owns both and may not read the first; a FIFO is never opened for reading or writing.
  const std::string unreadable = bin_ + "/unreadable", fifo = bin_ + "/fifo";
  ASSERT_TRUE(asUser(nobody_, group_, [&] {
    // Mode 0311 lets the owner write and execute but not read. The set-group-ID bit is added by a
    // separate chmod, and the FIFO's mode is set again for a similar reason: the mode given at
    // creation is cut by the umask.
    testutil::writeFile(unreadable, "", 0311);
    return chmod(unreadable.c_str(), 02311) == 0 && mkfifo(fifo.c_str(), 0666) == 0 &&
           chmod(fifo.c_str(), 0666) == 0;
  }));
  uid_t nobodyUid = nobody_;
  // Taking a set-ID bit away changes the file itself; nobody may do that to its own file.
  EXPECT_TRUE(asUser(nobody_, group_, [&] {
    // Clearing the bit turns 02311 into 0311 without opening the file for reading. The names are
    // compared inside the child, since the strings it fills do not reach the parent.
    String user("x"), group("y");
    return UNIXConfigUtils::setRunAs(unreadable.c_str(), "", "") &&
           UNIXConfigUtils::getRunAs(unreadable.c_str(), user, group) && user.empty() &&
           group.empty();
  }));
  expectStatus(unreadable, 0311, nobodyUid, group_);
  // Adding one takes a copy, which a file that cannot be read cannot give.
  EXPECT_TRUE(asUser(nobody_, group_, [&] {
    // Trace lines are captured in the process that writes them, so the child does the comparing
    // and passes back one yes or no.
    testutil::TraceCapture trace(TRC1_ERROR);
    return !UNIXConfigUtils::setRunAs(unreadable.c_str(), "", "nogroup") &&
           trace.lines() == std::vector<std::string>{"Unable to replace " + unreadable +
                                                     " by a new copy: opening it for reading: "
                                                     "Permission denied; nothing was changed"};
  }));
  expectStatus(unreadable, 0311, nobodyUid, group_);

  // A FIFO cannot be copied: it changes hands in place, and loses the write bits of the others.
  struct stat before = {};
  ASSERT_EQ(0, stat(fifo.c_str(), &before));
  EXPECT_TRUE(UNIXConfigUtils::setRunAs(fifo.c_str(), "daemon", "nogroup"));
  // 0666 with both bits added and the write bits of group and others taken off: 0666 | 06000,
  // without 022, is 06644. The equal inode numbers below show that this happened in place.
  expectStatus(fifo, 06644, user_, group_);
  struct stat after = {};
  ASSERT_EQ(0, stat(fifo.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  String user, group;
  EXPECT_TRUE(UNIXConfigUtils::getRunAs(fifo.c_str(), user, group));
  EXPECT_EQ("daemon", str(user));
}

TEST_F(RunAsLinkTest, EmptyPathTrailingSlashAndLinksOnTheWayChangeNothing) {
  // A directory of root's, and nobody's links to it and to nobody's own file.
  const std::string rootBin = dir_.file("rootbin");
  testutil::makeDirs(rootBin);
  testutil::writeFile(rootBin + "/ux-agent", "root's program\n", 0755);
  const std::string toRootBin = plant("sub", rootBin);
  const std::string toOwn = plant("ownlink", "own");
  // The test runs inside this directory to prove that an empty path is not taken for the current
  // directory; its owner and mode are checked after each case.
  const std::string cwd = dir_.file("cwd");
  testutil::makeDirs(cwd);
  ASSERT_EQ(0, chmod(cwd.c_str(), 0755));
  testutil::ScopedCwd inCwd(cwd);
  // The rows reach a wrong object in different ways: no path at all, a slash behind a file, a
  // directory, and a link of nobody's as the last or as a middle component. In the last row the
  // refusal names the path as far as it was walked, "/../bin/sub", without shortening it.
  struct Case {
    std::string path;
    std::string reason;  // the system's reason, or the refusal's whole line
  } cases[] = {
      {"", "No such file or directory"},
      {ownFile_ + "/", "Not a directory"},
      {toOwn + "/", "Not a directory"},
      {bin_ + "/", "Is a directory"},
      {toRootBin + "/", refusal(toRootBin, nobody_, 0)},
      {toRootBin + "/ux-agent", refusal(toRootBin, nobody_, 0)},
      {bin_ + "/../bin/sub/ux-agent", refusal(bin_ + "/../bin/sub", nobody_, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.path + "]");
    testutil::TraceCapture trace(TRC1_ERROR);
    String user("keepu"), group("keepg");
    EXPECT_FALSE(UNIXConfigUtils::setRunAs(c.path.c_str(), "daemon", "nogroup"));
    EXPECT_FALSE(UNIXConfigUtils::getRunAs(c.path.c_str(), user, group));
    // A refusal is the whole line and is the same for both calls. A reason from the system is put
    // behind the text of the call, which differs between setting and reading.
    const bool refused = startsWith(c.reason, "Refusing");
    EXPECT_EQ(
        (std::vector<std::string>{
            refused ? c.reason : "Unable to access file info for: " + c.path + ". " + c.reason,
            refused ? c.reason
                    : "Unable to access file permissions for: " + c.path + ". " + c.reason}),
        trace.lines());
    EXPECT_EQ("keepu", str(user));
    // None of the places the paths could lead to may have changed: the current directory, root's
    // directory and program, nobody's file and its directory.
    expectStatus(cwd, 0755, 0, 0);
    expectStatus(rootBin, 0755, 0, 0);
    expectStatus(rootBin + "/ux-agent", 0755, 0, 0);
    expectStatus(ownFile_, 0755, nobody_, group_);
    expectStatus(bin_, 0755, nobody_, group_);
  }
}

namespace {

std::string readWhole(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  // pread takes its offset from the text read so far, so the result does not depend on the
  // descriptor's own position and leaves it unmoved.
  while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

TEST_F(RunAsLinkTest, GivingAFileAwayLeavesTheOldInodeAndWhatReachesItToTheOldOwner) {
  // nobody's program, with a hard link nobody made beforehand and a writable shared mapping
  // taken beforehand (writes through a mapping never clear the set-ID bits).
  struct Case {
    // Each row starts from nobody's program in oldMode. For {"root", "", 0775, 04755} the owner
    // becomes root, the user bit is added and the group's write bit goes, while the group id
    // stays, as no group was named.
    const char* user;
    const char* group;
    unsigned oldMode;
    unsigned newMode;
    gid_t newGid;
  } cases[] = {
      {"root", "", 0775, 04755, group_},
      {"root", "root", 06775, 06755, 0},
      {"daemon", "nogroup", 0755, 06755, group_},
  };
  const std::string agent = bin_ + "/agent", hard = bin_ + "/agent.hard";
  const std::string text = "#!/bin/sh\necho agent\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.user << ":" << c.group << " " << std::oct << c.oldMode);
    // The last round left the new file at one name and the old inode at the other, so both names
    // are freed first.
    unlink(agent.c_str());
    unlink(hard.c_str());
    ASSERT_TRUE(asUser(nobody_, group_, [&] {
      testutil::writeFile(agent, text, 0755);
      return chmod(agent.c_str(), c.oldMode) == 0 && link(agent.c_str(), hard.c_str()) == 0 &&
             savetest::setAttribute(agent, "user.note", "kept");
    }));
    struct stat old = savetest::statOf(agent);
    // The descriptor and the mapping are taken on the old inode before the change. They stand for
    // access that somebody got while the file was still nobody's and that no later mode could take
    // back.
    ZAV::UniqueFd mapped(open(agent.c_str(), O_RDWR));
    ASSERT_TRUE(mapped.valid());
    void* map = mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, mapped.get(), 0);
    ASSERT_NE(MAP_FAILED, map);

    testutil::TraceCapture trace(TRC1_ERROR);
    uid_t uid = 0;
    ASSERT_TRUE(userId(c.user, uid));
    EXPECT_TRUE(UNIXConfigUtils::setRunAs(agent.c_str(), c.user, c.group));
    EXPECT_EQ(std::vector<std::string>{}, trace.lines());
    struct stat now = savetest::statOf(agent);
    // The copy is created while the old file still exists, so the two inode numbers cannot be the
    // same by chance.
    EXPECT_NE(old.st_ino, now.st_ino);
    expectStatus(agent, c.newMode, uid, c.newGid);
    EXPECT_EQ(text, testutil::readFile(agent));
    EXPECT_EQ("kept", savetest::attributesOf(agent)["user.note"]);
    // The old inode stays nobody's and runs as whoever starts it.
    EXPECT_EQ(old.st_ino, savetest::statOf(hard).st_ino);
    // The old inode keeps its owner, group and write bits but loses the set-ID bits: 06775 turns
    // into 0775. Otherwise the hard link would remain a set-ID program that its old owner can
    // still write.
    expectStatus(hard, c.oldMode & 0777, nobody_, group_);

    // The new text has the same length as the old one, 21 bytes, so the copy stays inside the
    // mapping and replaces the content completely.
    std::memcpy(map, "#!/bin/sh\nexec evil!\n", text.size());
    ASSERT_EQ(0, msync(map, text.size(), MS_SYNC));
    munmap(map, text.size());
    // Writing through the old mapping changed the old inode, which the descriptor below still
    // shows, and not the file that now runs as the new user.
    EXPECT_EQ(text, testutil::readFile(agent));
    EXPECT_EQ("#!/bin/sh\nexec evil!\n", readWhole(mapped.get()));
    EXPECT_EQ((std::vector<std::string>{"agent", "agent.hard", "own"}), savetest::listDir(bin_));
  }
}

namespace {

// A step of a test's inside a run-as call: before the n-th call of kind (n = 0: the first one
// given name), move runs, and the call then fails with error when there is one.
struct Step {
  syscalls::Kind kind;
  int n;
  std::string name;
  std::function<void()> move;
  // 0 means that the call goes ahead after the move; another value is the errno with which it
  // fails without being carried out.
  int error = 0;
};

// setRunAs with the step put in; ran says whether its call came.
bool setRunAsWith(const Step& step, const std::string& path, const char* user, const char* group,
                  bool& ran) {
  ran = false;
  syscalls::Interposer interposer([&](syscalls::Kind kind, int i, const char* name) {
    // The step is used once: after it has run, each call proceeds. With n above 0 the n-th call of
    // the kind is meant and the name is ignored; with n = 0 the name decides.
    if (ran || kind != step.kind || (step.n > 0 ? i != step.n : step.name != name))
      return syscalls::Verdict::proceed();
    // Set before the move runs, so that calls made by the move itself cannot start the step a
    // second time. Callers check ran, because a step that never came would make the test pass
    // without testing anything.
    ran = true;
    if (step.move) step.move();
    return step.error ? syscalls::Verdict::fail(step.error) : syscalls::Verdict::proceed();
  });
  return UNIXConfigUtils::setRunAs(path.c_str(), user, group);
}

// A security.capability value in the kernel's little-endian form: the revision word (with the
// effective flag), then a permitted and an inheritable word for each 32 capabilities.
std::string capabilityValue(std::uint32_t revision, const std::vector<std::uint32_t>& words) {
  std::string out;
  auto put = [&out](std::uint32_t v) {
    // Writes the lowest byte first: 0x02000000 becomes the bytes 00 00 00 02, whatever the byte
    // order of the machine.
    for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(revision);
  for (std::uint32_t w : words) put(w);
  return out;
}

}  // namespace

TEST_F(UNIXConfigUtilsRunAsTest, DroppedFileCapabilitiesAreNamedInAWarning) {
  const std::uint32_t kRevision2 = 0x02000000, kRevision3 = 0x03000000, kEffective = 1;
  // Each capability is one bit, at the position of its number: 13 is bit 13 of the first word.
  // From 32 on the second pair of words is used, so the third case's 1u << 7 stands for 32 + 7 =
  // 39 and its 1u << 18 for 32 + 18 = 50.
  const std::uint32_t netAdmin = 1u << 12, netRaw = 1u << 13, chown = 1u << 0, kill = 1u << 5;
  struct Case {
    std::string value;
    std::string names;
  } cases[] = {
      {capabilityValue(kRevision2, {netRaw, 0, 0, 0}), "cap_net_raw"},
      // Permitted and inheritable together, in the order of their numbers.
      {capabilityValue(kRevision2 | kEffective, {netRaw | netAdmin, chown, 0, 0}),
       "cap_chown,cap_net_admin,cap_net_raw"},
      // cap_bpf is 39; 50 has no name yet.
      {capabilityValue(kRevision2, {0, 0, 1u << 7, 1u << 18}), "cap_bpf,50"},
      // Revision 3 adds the root id of the user namespace the capabilities hold in.
      {capabilityValue(kRevision3, {kill, 0, 0, 0, 0}), "cap_kill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    makeFile(0755);
    // If the first case cannot set the attribute, the file system or the kernel lacks support and
    // the test is skipped. Once one case has worked, a later failure is a real one.
    if (!savetest::setAttribute(path_, "security.capability", c.value)) {
      if (&c == cases) GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
      FAIL() << std::strerror(errno);
    }
    // Plants a known text, so that the check below can tell whether the warning replaced it.
    TRC1_SetLastError("an earlier failure");
    testutil::TraceCapture trace(TRC1_ERROR);
    EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "daemon", ""));
    EXPECT_EQ(std::vector<std::string>{"Warning: the file capabilities of " + path_ + " (" +
                                       c.names + ") are dropped"},
              trace.lines());
    // A warning is no failure: the last error stays what it was.
    EXPECT_STREQ("an earlier failure", TRC1_LastError());
    expectFile(04755, user_, 0);
    EXPECT_EQ(0u, savetest::attributesOf(path_).count("security.capability"));
  }

  // A change that keeps the owner and adds no set-ID bit keeps the capabilities, silently.
  makeFile(04755);
  const std::string value = capabilityValue(kRevision2, {netRaw, 0, 0, 0});
  ASSERT_TRUE(savetest::setAttribute(path_, "security.capability", value));
  testutil::TraceCapture trace(TRC1_ERROR);
  // Taking the set-user-ID bit away is done on the file itself, so there is no copy that the
  // attribute could be lost from, and no warning is due.
  EXPECT_TRUE(UNIXConfigUtils::setRunAs(path_.c_str(), "", ""));
  EXPECT_EQ(std::vector<std::string>{}, trace.lines());
  expectFile(0755, 0, 0);
  EXPECT_EQ(value, savetest::attributesOf(path_)["security.capability"]);
}

namespace {

// Every file under dir (links not followed) that is set-user-ID or set-group-ID and root's.
std::vector<std::string> setIDRootFiles(const std::string& dir) {
  // Walks down into real directories and collects regular files with a set-ID bit that belong to
  // root by user or by group. One of the two is enough, since either lets the program run with an
  // identity of root's.
  std::vector<std::string> found;
  for (const std::string& name : savetest::listDir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st = savetest::statOf(path);
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& inner : setIDRootFiles(path)) found.push_back(inner);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 06000) && (st.st_uid == 0 || st.st_gid == 0)) {
      found.push_back(path);
    }
  }
  return found;
}

// Names under dir that a run-as copy would have, left behind.
std::vector<std::string> leftCopies(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : savetest::listDir(dir)) {
    const std::string path = dir + "/" + name;
    // Copies are recognised by the beginning of their temporary name. The search goes down into
    // subdirectories too, because a race can move the directory in which the copy was made to
    // sub.old.
    if (startsWith(name, ".zavrunas.")) found.push_back(path);
    if (S_ISDIR(savetest::statOf(path).st_mode))
      for (const std::string& inner : leftCopies(path)) found.push_back(inner);
  }
  return found;
}

}  // namespace

// nobody, who owns the agent's bin directory, moves things in it at the worst moment of a
// root's `setRunAs(bin/sub/ux-agent, root, root)`: each row runs its move just before one system
// call of the operation. Whatever it does, root's program elsewhere keeps its owner, mode and
// content, and no file of nobody's making becomes a set-ID program of root's.
TEST_F(RunAsLinkTest, RacesNeverReachRootsFilesNorMakeTheAgentsFilesSetIDRoot) {
  const std::string rootBin = dir_.file("rootbin"), rootProgram = rootBin + "/ux-agent";
  const std::string sub = bin_ + "/sub", agent = sub + "/ux-agent";
  const std::string agentText = "#!/bin/sh\necho agent\n";
  auto asNobody = [this](const std::function<bool()>& fn) {
    EXPECT_TRUE(asUser(nobody_, group_, fn));
  };
  // The moves, each made by nobody.
  auto swapSubForLink = [&] {
    // Afterwards the path bin/sub/ux-agent leads through nobody's link to root's program, while
    // the directory that the walk may already have opened is called sub.old.
    asNobody([&] {
      return rename(sub.c_str(), (sub + ".old").c_str()) == 0 &&
             symlink(rootBin.c_str(), sub.c_str()) == 0;
    });
  };
  auto flipAgentToLink = [&] {
    // The name ux-agent itself becomes a link to root's program. Opening it again by name has to
    // fail on the link and not follow it.
    asNobody([&] {
      return rename(agent.c_str(), (agent + ".old").c_str()) == 0 &&
             symlink(rootProgram.c_str(), agent.c_str()) == 0;
    });
  };
  auto replaceAgent = [&] {
    // Puts a different regular file of nobody's under the name. It is no link, so only a
    // comparison with the file that was walked can tell that it is another one.
    asNobody([&] {
      testutil::writeFile(sub + "/.new", "#!/bin/sh\nexec evil\n", 0755);
      return rename(agent.c_str(), (agent + ".old").c_str()) == 0 &&
             rename((sub + "/.new").c_str(), agent.c_str()) == 0;
    });
  };
  struct Case {
    const char* what;
    Step step;
    std::string line;           // the error line; empty: the call succeeds
    // When the call succeeds, this is where the result lies. In the second row that is
    // sub.old/ux-agent: the work is done relative to the directory that was opened, so it follows
    // that directory to its new name and does not go through the link.
    std::string setIDRootFile;  // the one set-ID file of root's afterwards, when any
  } cases[] = {
      {"sub swapped for a link to root's directory before the walk opens it",
       {syscalls::WALK, 0, "sub", swapSubForLink},
       refusal(sub, nobody_, 0),
       ""},
      {"sub swapped for a link after the walk: the copy is made in the directory walked",
       {syscalls::OPENAT, 0, "ux-agent", swapSubForLink},
       "",
       sub + ".old/ux-agent"},
      {"the file flipped to a link before it is read",
       {syscalls::OPENAT, 0, "ux-agent", flipAgentToLink},
       "Unable to replace " + agent +
           " by a new copy: opening it for reading: Too many levels of symbolic links; nothing "
           "was changed",
       ""},
      {"the file flipped to a link before the rename",
       {syscalls::FSTATAT, 0, "ux-agent", flipAgentToLink},
       "Unable to replace " + agent +
           " by a new copy: another file took its name while the copy was made; nothing was "
           "changed",
       ""},
      {"the file replaced by another of nobody's before the rename",
       {syscalls::FSTATAT, 0, "ux-agent", replaceAgent},
       "Unable to replace " + agent +
           " by a new copy: another file took its name while the copy was made; nothing was "
           "changed",
       ""},
      // Past the last check the copy of the file that was walked takes the name; the file put
      // there meanwhile is the one replaced.
      {"the file replaced by another of nobody's just as the copy is renamed",
       {syscalls::RENAMEAT, 1, "", replaceAgent},
       "",
       agent},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::makeDirs(rootBin);
    testutil::writeFile(rootProgram, "root's program\n", 0755);
    ASSERT_EQ(0, chmod(rootProgram.c_str(), 0755));
    const struct stat rootBefore = savetest::statOf(rootProgram);
    // Removes what the last move left behind. sub may be a link by now, in which case rm takes
    // away the link and not root's directory.
    ASSERT_EQ(0, std::system(("rm -rf '" + sub + "' '" + sub + ".old'").c_str()));
    ASSERT_TRUE(asUser(nobody_, group_, [&] {
      testutil::makeDirs(sub);
      testutil::writeFile(agent, agentText, 0755);
      return chmod(agent.c_str(), 0755) == 0;
    }));

    testutil::TraceCapture trace(TRC1_ERROR);
    bool ran = false;
    bool result = setRunAsWith(c.step, agent, "root", "root", ran);
    // A row proves something only if its system call really came, so this is checked before the
    // results.
    EXPECT_TRUE(ran);
    EXPECT_EQ(c.line.empty(), result);
    EXPECT_EQ(c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line},
              trace.lines());

    expectStatus(rootProgram, 0755, 0, 0);
    // An equal inode rules out that root's program was replaced by an identical copy.
    EXPECT_EQ(rootBefore.st_ino, savetest::statOf(rootProgram).st_ino);
    EXPECT_EQ("root's program\n", testutil::readFile(rootProgram));
    std::vector<std::string> setID = setIDRootFiles(bin_);
    // After a call that failed there must be no set-ID file of root's at all, neither under the
    // old name nor under the new ones.
    if (c.setIDRootFile.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, setID);
    } else {
      EXPECT_EQ(std::vector<std::string>{c.setIDRootFile}, setID);
      // It is the copy of the file that was walked, whose text nobody wrote before root's call.
      EXPECT_EQ(agentText, testutil::readFile(c.setIDRootFile));
      expectStatus(c.setIDRootFile, 06755, 0, 0);
    }
    // The temporary copy must be gone after success and failure alike, even when its directory was
    // renamed in between.
    EXPECT_EQ(std::vector<std::string>{}, leftCopies(bin_));
  }
}

// A copy that cannot be completed changes nothing: the file keeps its inode, owner, mode,
// content and attributes, and no copy is left beside it. It is never changed in place instead.
TEST_F(UNIXConfigUtilsRunAsTest, CopyThatFailsAtAnyStepChangesNothing) {
  const std::string prefix = "Unable to replace " + path_ + " by a new copy: ";
  struct Case {
    // Each row lets one system call fail with an errno of its own: the walk, opening the file,
    // writing, copying the attribute, changing owner and mode, syncing and renaming. The line
    // expected names that step and the system's reason.
    Step fault;
    std::string line;
  } cases[] = {
      {{syscalls::WALK, 1, "", nullptr, EACCES},
       "Unable to access file info for: " + path_ + ". Permission denied"},
      {{syscalls::OPENAT, 0, "agent", nullptr, EMFILE},
       prefix + "opening it for reading: Too many open files; nothing was changed"},
      {{syscalls::WRITE, 1, "", nullptr, ENOSPC},
       prefix + "copying its content: No space left on device; nothing was changed"},
      {{syscalls::FSETXATTR, 1, "", nullptr, ENOTSUP},
       prefix + "copying its extended attribute user.note: Operation not supported; nothing was "
                "changed"},
      {{syscalls::FCHOWN, 1, "", nullptr, EPERM},
       "Unable to chown of " + path_ +
           " to daemon:nogroup. Operation not permitted; nothing was "
           "changed"},
      {{syscalls::FCHMOD, 1, "", nullptr, EPERM},
       "Unable to set uid bit for: " + path_ + ". Operation not permitted; nothing was changed"},
      {{syscalls::FSYNC, 1, "", nullptr, EIO},
       prefix + "syncing the copy: Input/output error; nothing was changed"},
      {{syscalls::RENAMEAT, 1, "", nullptr, EXDEV},
       prefix + "putting the copy in its place: Invalid cross-device link; nothing was changed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.line);
    // 0775 differs from the result of a full change, 06755, in both the set-ID bits and the
    // group's write bit, so a change made in place would be seen.
    makeFile(0775);
    // Without an extended attribute on the file there would be nothing to copy, and the row that
    // fails FSETXATTR would never come to its call.
    ASSERT_TRUE(savetest::setAttribute(path_, "user.note", "kept"));
    const struct stat before = status();
    testutil::TraceCapture trace(TRC1_ERROR);
    bool ran = false;
    EXPECT_FALSE(setRunAsWith(c.fault, path_, "daemon", "nogroup", ran));
    EXPECT_TRUE(ran);
    EXPECT_EQ(std::vector<std::string>{c.line}, trace.lines());
    EXPECT_EQ(before.st_ino, status().st_ino);
    expectFile(0775, 0, 0);
    EXPECT_EQ("#!/bin/sh\n", testutil::readFile(path_));
    EXPECT_EQ("kept", savetest::attributesOf(path_)["user.note"]);
    EXPECT_EQ(std::vector<std::string>{"agent"}, savetest::listDir(dir_.path()));
  }
}

namespace {

using Change = UNIXConfigUtils::RunAsChange;

// Leaving a half keeps both its id and its bit. This has no counterpart in setRunAs, where an
// empty name clears the bit.
Change leave() { return Change::leave(); }
// The name is looked up even when it is empty, and then not found; to drop a bit, clear() has to
// be used.
Change set(const char* name) { return Change::set(name); }
// Clearing takes the bit away and keeps the owner or group id as it is.
Change clear() { return Change::clear(); }

std::string shown(const Change& c) {
  switch (c.kind) {
    case Change::LEAVE:
      return "leave";
    case Change::CLEAR:
      return "clear";
    default:
      return "set " + str(c.name);
  }
}

// A run-as call with the step put in; ran says whether its call came.
bool withStep(const Step& step, bool& ran, const std::function<bool()>& call) {
  // Works like setRunAsWith but takes the call as a function, so that the same step can be put
  // into changeRunAs and setRunAs and their failures compared.
  ran = false;
  syscalls::Interposer interposer([&](syscalls::Kind kind, int i, const char* name) {
    if (ran || kind != step.kind || (step.n > 0 ? i != step.n : step.name != name))
      return syscalls::Verdict::proceed();
    ran = true;
    if (step.move) step.move();
    return step.error ? syscalls::Verdict::fail(step.error) : syscalls::Verdict::proceed();
  });
  return call();
}

// The last error's code, path and errno value, as one text to compare.
std::string lastErrorNote() {
  // Joining the three parts lets one comparison cover code, path and errno. The errno counts on
  // its own because equal texts could still come with different values.
  const ZAV::ErrorInfo info = ZAV::lastErrorInfo();
  return std::to_string(static_cast<int>(info.code)) + " " + str(info.path) + " " +
         std::to_string(info.sysError);
}

}  // namespace

// Each half is left, set or cleared on its own: what is left keeps its id and its bit, so that
// giving a set-user-ID program a group no longer takes its user away.
TEST_F(UNIXConfigUtilsRunAsTest, ChangeRunAsChangesOnlyTheHalvesItIsAsked) {
  const uid_t daemon = user_;
  const gid_t nogroup = group_;
  struct Row {
    unsigned mode;
    uid_t uid;
    gid_t gid;
    Change user, group;
    unsigned newMode;
    uid_t newUid;
    gid_t newGid;
    // A copy is made when the owner or group changes or a set-ID bit is gained, and when a file
    // that keeps such a bit loses write bits. Taking bits away alone is done in place, and so is a
    // change that alters nothing, such as naming the present owner and group again.
    bool freshCopy;  // whether the file is replaced by a new inode
  } rows[] = {
      {06755, 0, 0, leave(), set("nogroup"), 06755, 0, nogroup, true},
      {06755, 0, 0, set("daemon"), leave(), 06755, daemon, 0, true},
      {06755, 0, 0, clear(), leave(), 02755, 0, 0, false},
      {06755, 0, 0, leave(), clear(), 04755, 0, 0, false},
      {06755, 0, 0, clear(), clear(), 0755, 0, 0, false},
      {06755, 0, 0, leave(), leave(), 06755, 0, 0, false},
      {0755, 0, 0, leave(), leave(), 0755, 0, 0, false},
      {0755, 0, 0, leave(), set("nogroup"), 02755, 0, nogroup, true},
      {0755, 0, 0, set("daemon"), leave(), 04755, daemon, 0, true},
      {0755, 0, 0, clear(), clear(), 0755, 0, 0, false},
      {01777, 0, 0, set("daemon"), set("nogroup"), 07755, daemon, nogroup, true},
      // Another owner's file: a half left keeps that owner (group), set or not.
      {0755, daemon, nogroup, leave(), set("root"), 02755, daemon, 0, true},
      {02755, daemon, nogroup, set("root"), leave(), 06755, 0, nogroup, true},
      {04755, daemon, nogroup, leave(), clear(), 04755, daemon, nogroup, false},
      {06755, daemon, nogroup, clear(), leave(), 02755, daemon, nogroup, false},
      // The same names again change nothing.
      {06755, daemon, nogroup, set("daemon"), set("nogroup"), 06755, daemon, nogroup, false},
      // A set-ID program that others may write loses those write bits even when both halves are
      // left, and is copied, since the writers' descriptors must not reach it; without a set-ID
      // bit the write bits stay.
      {04775, daemon, nogroup, leave(), leave(), 04755, daemon, nogroup, true},
      {02777, daemon, nogroup, leave(), set("nogroup"), 02755, daemon, nogroup, true},
      {06775, daemon, nogroup, clear(), clear(), 0775, daemon, nogroup, false},
      {0775, daemon, nogroup, leave(), leave(), 0775, daemon, nogroup, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << r.mode << std::dec << " " << r.uid << ":" << r.gid << " user "
                 << shown(r.user) << ", group " << shown(r.group));
    makeFile(r.mode, r.uid, r.gid);
    const struct stat before = status();

    // The plan changes nothing and says what the change then makes of the file.
    UNIXConfigUtils::RunAsPlan plan = {};
    // The plan is held against the same expected values as the change, so a difference between the
    // two shows up in the row that causes it.
    ASSERT_TRUE(UNIXConfigUtils::planRunAs(path_.c_str(), r.user, r.group, plan));
    EXPECT_EQ(before.st_ino, status().st_ino);
    expectFile(r.mode, r.uid, r.gid);
    EXPECT_EQ(r.mode, plan.modeNow);
    EXPECT_EQ(r.uid, plan.uidNow);
    EXPECT_EQ(r.gid, plan.gidNow);
    EXPECT_EQ(r.newMode, plan.mode) << std::oct << plan.mode;
    EXPECT_EQ(r.newUid, plan.uid);
    EXPECT_EQ(r.newGid, plan.gid);

    testutil::TraceCapture trace(TRC1_ERROR);
    EXPECT_TRUE(UNIXConfigUtils::changeRunAs(path_.c_str(), r.user, r.group));
    EXPECT_EQ(std::vector<std::string>{}, trace.lines());
    expectFile(r.newMode, r.newUid, r.newGid);
    // While a copy is made the old file is still there, so a replaced file cannot have the old
    // inode number again; comparing the numbers tells copy and change in place apart.
    EXPECT_EQ(r.freshCopy, before.st_ino != status().st_ino);
    EXPECT_EQ("#!/bin/sh\n", testutil::readFile(path_));
    EXPECT_EQ(std::vector<std::string>{"agent"}, savetest::listDir(dir_.path()));
  }
}

TEST_F(UNIXConfigUtilsRunAsTest, ChangeRunAsTracesAsSetRunAsDoes) {
  makeFile(0755);
  testutil::TraceCapture trace;
  EXPECT_TRUE(UNIXConfigUtils::changeRunAs(path_.c_str(), set("daemon"), leave()));
  EXPECT_TRUE(trace.hasLine("File owner uid: " + std::to_string(user_)));
  // A half that is left is not looked up and writes no id line. The call with clear() below shows
  // the same for a half that is cleared.
  EXPECT_TRUE(linesStartingWith(trace, "File gid: ").empty());
  expectTraced(trace, "UNIXConfigUtils::changeRunAs", 0x200);

  trace.clear();
  UNIXConfigUtils::RunAsPlan plan = {};
  EXPECT_TRUE(UNIXConfigUtils::planRunAs(path_.c_str(), clear(), set("nogroup"), plan));
  EXPECT_TRUE(trace.hasLine("File gid: " + std::to_string(group_)));
  EXPECT_TRUE(linesStartingWith(trace, "File owner uid: ").empty());
  expectTraced(trace, "UNIXConfigUtils::planRunAs", 0x200);
}

// A name that is not found changes nothing, whichever half it is in: unlike setRunAs, an unknown
// group does not leave the user applied. The lines and the last error are setRunAs's.
TEST_F(UNIXConfigUtilsRunAsTest, ChangeRunAsWithANameNotFoundChangesNothing) {
  struct Row {
    Change user, group;
    std::string line;
  } rows[] = {
      {set("zavagt-no-such-user"), set("nogroup"), "User name not found: zavagt-no-such-user"},
      {set("zavagt-no-such-user"), clear(), "User name not found: zavagt-no-such-user"},
      {set("daemon"), set("zavagt-no-such-group"), "Group name not found: zavagt-no-such-group"},
      {leave(), set("zavagt-no-such-group"), "Group name not found: zavagt-no-such-group"},
      {clear(), set("zavagt-no-such-group"), "Group name not found: zavagt-no-such-group"},
      // Set to no name at all is no user or group either: it clears nothing.
      {set(""), leave(), "User name not found: "},
      {leave(), set(""), "Group name not found: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The file starts with both bits and with daemon as owner, so that a half carried out by
    // mistake, like clearing the user's bit before the unknown group is noticed, would show.
    makeFile(06751, user_, 0);
    const struct stat before = status();
    UNIXConfigUtils::RunAsPlan plan = {};
    {
      testutil::TraceCapture errors(TRC1_ERROR);
      // Empties the last error first, so that the code read below is known to come from this call.
      TRC1_ClearLastError();
      EXPECT_FALSE(UNIXConfigUtils::planRunAs(path_.c_str(), r.user, r.group, plan));
      EXPECT_EQ(std::vector<std::string>{r.line}, errors.lines());
      EXPECT_EQ(ZAV::ErrorCode::Other, ZAV::lastErrorInfo().code);
    }
    // Detail lines are captured too because of the check on "File gid: " further down. Successful
    // changes in other tests show that this is no error line, so a capture of errors alone would
    // pass that check without proving anything.
    testutil::TraceCapture trace(TRC1_ERROR | TRC1_DETAIL);
    TRC1_ClearLastError();
    EXPECT_FALSE(UNIXConfigUtils::changeRunAs(path_.c_str(), r.user, r.group));
    EXPECT_EQ(1u, linesStartingWith(trace, r.line).size());
    EXPECT_EQ(r.line, TRC1_LastError());
    EXPECT_EQ(ZAV::ErrorCode::Other, ZAV::lastErrorInfo().code);
    // An unknown user is looked up before the group, which is then not looked up at all.
    if (r.line.rfind("User", 0) == 0) {
      EXPECT_TRUE(linesStartingWith(trace, "File gid: ").empty());
    }
    expectFile(06751, user_, 0);
    EXPECT_EQ(before.st_ino, status().st_ino);
  }
}

// Every failure of the change is setRunAs's: the same line and the same last error, and a copy
// that cannot be completed changes nothing; in place, the mode is still tried after a failed
// chown. Each row runs the same change once through each call.
TEST_F(UNIXConfigUtilsRunAsTest, ChangeRunAsFailsAtEachStepAsSetRunAsDoes) {
  const std::string prefix = "Unable to replace " + path_ + " by a new copy: ";
  const std::string nothing = "; nothing was changed";
  struct Row {
    unsigned mode;
    Change user, group;
    // The two APIs say the same thing in different ways: clear() here corresponds to an empty name
    // there, and set(name) to the name itself. No row uses leave(), since setRunAs cannot express
    // it.
    const char* setUser;  // the same change through setRunAs
    const char* setGroup;
    Step fault;
    std::string line;
  } rows[] = {
      {0755,
       set("daemon"),
       clear(),
       "daemon",
       "",
       {syscalls::WALK, 1, "", nullptr, EACCES},
       "Unable to access file info for: " + path_ + ". Permission denied"},
      {0755,
       set("daemon"),
       clear(),
       "daemon",
       "",
       {syscalls::OPENAT, 0, "agent", nullptr, EMFILE},
       prefix + "opening it for reading: Too many open files" + nothing},
      {0755,
       set("daemon"),
       clear(),
       "daemon",
       "",
       {syscalls::CREATE, 1, "", nullptr, EROFS},
       prefix + "creating a new file beside it: Read-only file system" + nothing},
      {0755,
       set("daemon"),
       clear(),
       "daemon",
       "",
       {syscalls::FCHOWN, 1, "", nullptr, EPERM},
       "Unable to chown of " + path_ + " to daemon:. Operation not permitted" + nothing},
      {0755,
       set("daemon"),
       clear(),
       "daemon",
       "",
       {syscalls::WRITE, 1, "", nullptr, ENOSPC},
       prefix + "copying its content: No space left on device" + nothing},
      {0755,
       clear(),
       set("nogroup"),
       "",
       "nogroup",
       {syscalls::FCHMOD, 1, "", nullptr, EPERM},
       "Unable to set uid bit for: " + path_ + ". Operation not permitted" + nothing},
      {0755,
       clear(),
       set("nogroup"),
       "",
       "nogroup",
       {syscalls::FSYNC, 1, "", nullptr, EIO},
       prefix + "syncing the copy: Input/output error" + nothing},
      {0755,
       clear(),
       set("nogroup"),
       "",
       "nogroup",
       {syscalls::RENAMEAT, 1, "", nullptr, EXDEV},
       prefix + "putting the copy in its place: Invalid cross-device link" + nothing},
      // Taken from a set-ID file, a bit goes in place.
      {06755,
       clear(),
       clear(),
       "",
       "",
       {syscalls::FCHMOD, 1, "", nullptr, EPERM},
       "Unable to set uid bit for: " + path_ + ". Operation not permitted"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string lines[2], notes[2];
    // Round 0 goes through changeRunAs and round 1 through setRunAs, each on a file made anew.
    // Their lines and last errors are kept and compared after the loop.
    for (int through = 0; through < 2; through++) {
      makeFile(r.mode);
      ASSERT_TRUE(savetest::setAttribute(path_, "user.note", "kept"));
      const struct stat before = status();
      testutil::TraceCapture trace(TRC1_ERROR);
      TRC1_ClearLastError();
      bool ran = false;
      EXPECT_FALSE(withStep(r.fault, ran, [&] {
        return through == 0 ? UNIXConfigUtils::changeRunAs(path_.c_str(), r.user, r.group)
                            : UNIXConfigUtils::setRunAs(path_.c_str(), r.setUser, r.setGroup);
      }));
      EXPECT_TRUE(ran);
      // An ASSERT, since the next line takes element 0 and must not do so on an empty list.
      ASSERT_EQ(1u, trace.lines().size());
      lines[through] = trace.lines()[0];
      notes[through] = lastErrorNote();
      EXPECT_EQ(before.st_ino, status().st_ino);
      // This holds for the row in place as well: its only step, the change of mode, failed, so
      // 06755 stays.
      expectFile(r.mode, 0, 0);
      EXPECT_EQ("#!/bin/sh\n", testutil::readFile(path_));
      EXPECT_EQ("kept", savetest::attributesOf(path_)["user.note"]);
      EXPECT_EQ(std::vector<std::string>{"agent"}, savetest::listDir(dir_.path()));
    }
    EXPECT_EQ(r.line, lines[0]);
    // Equal to the expected line and to each other: a message changed for one call alone would
    // fail here.
    EXPECT_EQ(lines[1], lines[0]);
    // A step the system refused: Io, with the file and the system's reason.
    EXPECT_EQ(std::to_string(static_cast<int>(ZAV::ErrorCode::Io)) + " " + path_ + " " +
                  std::to_string(r.fault.error),
              notes[0]);
    EXPECT_EQ(notes[1], notes[0]);
  }
}

TEST_F(UNIXConfigUtilsRunAsTest, ChangeRunAsNamesTheCapabilitiesItDrops) {
  const std::string value = capabilityValue(0x02000000, {1u << 13, 0, 0, 0});
  makeFile(0755);
  if (!savetest::setAttribute(path_, "security.capability", value))
    GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
  testutil::TraceCapture trace(TRC1_ERROR);
  // Naming a new group makes a copy, and the file's capabilities are not carried over to it.
  // Giving up the capabilities quietly would leave a program that suddenly lacks rights, hence the
  // warning, although the call succeeds.
  EXPECT_TRUE(UNIXConfigUtils::changeRunAs(path_.c_str(), leave(), set("nogroup")));
  EXPECT_EQ(std::vector<std::string>{"Warning: the file capabilities of " + path_ +
                                     " (cap_net_raw) are dropped"},
            trace.lines());
  expectFile(02755, 0, group_);
  EXPECT_EQ(0u, savetest::attributesOf(path_).count("security.capability"));
}

TEST_F(RunAsLinkTest, ChangeRunAsWalksLinksAsSetRunAsDoes) {
  // nobody's link to root's file is refused, and the file stays as it was.
  const std::string refusedLink = plant("to-secret", secret_);
  testutil::TraceCapture trace(TRC1_ERROR);
  UNIXConfigUtils::RunAsPlan plan = {};
  // The plan walks the path by the same rule as the change and refuses with the same line, so a
  // link is already turned down when the user is merely shown what would happen.
  EXPECT_FALSE(UNIXConfigUtils::planRunAs(refusedLink.c_str(), leave(), set("nogroup"), plan));
  EXPECT_FALSE(UNIXConfigUtils::changeRunAs(refusedLink.c_str(), leave(), set("nogroup")));
  EXPECT_EQ((std::vector<std::string>{refusal(refusedLink, nobody_, 0),
                                      refusal(refusedLink, nobody_, 0)}),
            trace.lines());
  // A refusal has a code of its own, Unsafe. Steps that the system refused give Io, and names that
  // are not found give Other, so a caller can tell the three apart without reading the text.
  EXPECT_EQ(ZAV::ErrorCode::Unsafe, ZAV::lastErrorInfo().code);
  expectStatus(secret_, 0600, 0, 0);

  // nobody's link to its own file is followed: the file changes, the link does not.
  const std::string ownLink = plant("to-own", "own");
  // Sets the user bit beforehand to show that it outlives the change: 04755 plus the group's bit
  // is 06755, and nobody stays the owner. The file already has the group nogroup, so the bit is
  // what is new.
  ASSERT_EQ(0, chmod(ownFile_.c_str(), 04755));
  trace.clear();
  EXPECT_TRUE(UNIXConfigUtils::changeRunAs(ownLink.c_str(), leave(), set("nogroup")));
  EXPECT_EQ(std::vector<std::string>{}, trace.lines());
  expectStatus(ownFile_, 06755, nobody_, group_);
  struct stat st = {};
  // The link keeps its type and its owner. It names "own" relative to bin/, so it leads to
  // whatever file now has that name, even after the old one was replaced by a copy.
  ASSERT_EQ(0, lstat(ownLink.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(nobody_, st.st_uid);
}
