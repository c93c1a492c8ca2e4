#include "agt_cfg/cfgwr.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "acfg.h"
#include "cfgp.h"
#include "testutil.h"
#include "zav.h"

using testutil::TraceCapture;
using ZAV::AgentConfig;
using ZAV::Array;
using ZAV::ConfigParser;
using ZAV::ConfigSection;
using ZAV::ConfigWriter;
using ZAV::InstanceConfig;
using ZAV::String;
using ZAV::StrStrMap;

namespace {

std::string str(const String& s) { return std::string(static_cast<const char*>(s.c_str())); }

typedef std::map<std::string, std::string> Entries;
typedef std::vector<std::vector<std::string>> Runs;

Entries entriesOf(const ConfigSection& section) {
  Entries out;
  Array<String> keys = section.getEntryNames();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    section.getEntryValue(keys[i], value);
    out[str(keys[i])] = str(value);
  }
  return out;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

std::string hostName() { return str(ZAV::Util::getHostName()); }

// The stand-in configuration tool. It appends each argument on a line of its own to args.log
// in the install home, with a "--" line after each run; copies the file given after -p to
// settings.copy and notes its permission bits in settings.mode; for -A -g prints the file output
// as it stands; and exits with the number in the file status (0 without it).
const char kTool[] = R"(#!/bin/sh
home=$(dirname "$0")/..
prev=
for a in "$@"; do
  printf '%s\n' "$a" >> "$home/args.log"
  if [ "$prev" = "-p" ]; then
    cp "$a" "$home/settings.copy"
    stat -c %a "$a" > "$home/settings.mode"
  fi
  prev=$a
done
echo '--' >> "$home/args.log"
if [ "$1" = "-A" ] && [ "$2" = "-g" ] && [ -f "$home/output" ]; then cat "$home/output"; fi
status=0
if [ -f "$home/status" ]; then read status < "$home/status"; fi
exit "$status"
)";

// An install home in a temporary directory, named by MORVEXHOME while it lives, and a
// directory for temporary files of its own, named by TMPDIR.
class AgentHome {
 public:
  explicit AgentHome(const std::string& name = "home", const std::string& tmp = "tmp")
      : dir_(root_.file(name)),
        tmp_(root_.file(tmp)),
        morvexHome_(ZAV::MORVEXHOME, dir_.c_str()),
        tmpDir_("TMPDIR", tmp_.c_str()) {
    testutil::makeDirs(dir_ + "/bin");
    testutil::makeDirs(dir_ + "/config");
    testutil::makeDirs(tmp_);
  }

  std::string home() const { return dir_ + "/"; }
  std::string configDir() const { return home() + "config/"; }
  std::string tmp() const { return tmp_; }
  std::string root() const { return root_.path(); }
  std::string tool() const { return home() + "bin/MorvexConfig"; }
  std::string configFile(const std::string& productCode, const std::string& suffix = "") const {
    return configDir() + hostName() + "_" + productCode + (suffix.empty() ? "" : "_" + suffix) +
           ".cfg";
  }

  void installTool(int mode = 0755) const { testutil::writeFile(tool(), kTool, mode); }
  void setStatus(int status) const {
    testutil::writeFile(home() + "status", std::to_string(status));
  }

  bool toolRan() const { return testutil::exists(home() + "args.log"); }
  Runs runs() const {
    Runs out(1);
    std::string log = testutil::readFile(home() + "args.log");
    std::string::size_type start = 0, end;
    while ((end = log.find('\n', start)) != std::string::npos) {
      std::string arg = log.substr(start, end - start);
      if (arg == "--")
        out.emplace_back();
      else
        out.back().push_back(arg);
      start = end + 1;
    }
    out.pop_back();
    return out;
  }
  // The settings file as the tool found it, and its permission bits.
  std::string settingsSeen() const { return testutil::readFile(home() + "settings.copy"); }
  std::string settingsModeSeen() const { return testutil::readFile(home() + "settings.mode"); }
  // Forgets the runs so far.
  void clearRuns() const {
    unlink((home() + "args.log").c_str());
    unlink((home() + "settings.copy").c_str());
  }

 private:
  testutil::TempDir root_;
  std::string dir_;
  std::string tmp_;
  testutil::ScopedEnv morvexHome_;
  testutil::ScopedEnv tmpDir_;
};

// An agent configuration: a default instance with a basic section and a section db with an ID,
// and an instance db1 with its own basic section.
void fill(AgentConfig& config) {
  InstanceConfig* def = config.createInstance("");
  ConfigSection* basic = def->addSection("basic");
  basic->writeEntry("HOST", "zhost");
  basic->writeEntry("PORT", "1918");
  ConfigSection* db = def->addSection("db");
  db->setID("A");
  db->writeEntry("fmt", "%s%d%n");
  db->writeEntry("empty", "");
  config.createInstance("db1")->addSection("basic")->writeEntry("HOST", "other");
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

class ScopedLimit {
 public:
  ScopedLimit(decltype(RLIMIT_FSIZE) resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &old_);
    rlimit limit = old_;
    limit.rlim_cur = soft;
    setrlimit(resource_, &limit);
  }
  ~ScopedLimit() { setrlimit(resource_, &old_); }

 private:
  decltype(RLIMIT_FSIZE) resource_;
  rlimit old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(0, chdir(dir.c_str()));
  }
  ~ScopedCwd() { EXPECT_EQ(0, chdir(old_.c_str())); }

 private:
  std::string old_;
};

// The lowest free descriptor number: with the descriptor limit set to it, nothing can be opened.
rlim_t lowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
  return static_cast<rlim_t>(fd);
}

}  // namespace

TEST(ConfigWriterTest, StreamsAppendTheTextUnchanged) {
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  String expected;
  ASSERT_TRUE(writer.writeStream(&config, expected));

  String out("before\n");
  ASSERT_TRUE(writer.writeStream(&config, out));
  EXPECT_EQ("before\n" + str(expected), str(out));
  EXPECT_FALSE(writer.writeStream(nullptr, out));
  EXPECT_EQ("before\n" + str(expected), str(out));

  // The file form writes the same bytes: "%s%d%n" is never read as a format.
  FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  ASSERT_TRUE(writer.writeStream(&config, file));
  std::rewind(file);
  std::string written;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) written.append(buf, n);
  std::fclose(file);
  EXPECT_EQ(str(expected), written);
  EXPECT_NE(std::string::npos, written.find("%s%d%n"));
  EXPECT_FALSE(writer.writeStream(&config, static_cast<FILE*>(nullptr)));
  EXPECT_FALSE(writer.writeStream(nullptr, stdout));
}

TEST(ConfigWriterTest, WriteThenReadBackThroughTheFile) {
  struct Case {
    const char* suffix;
    bool special;
  } cases[] = {{"", false}, {"", true}, {"db1", false}, {"db1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.special ? " special" : ""));
    AgentHome h;
    AgentConfig config;
    fill(config);
    TraceCapture trace;
    ConfigWriter writer(c.special);
    ASSERT_TRUE(writer.writeConfig(&config, "ux", c.suffix));
    EXPECT_TRUE(trace.hasLine("Saving config to file: " + h.configFile("ux", c.suffix)));
    EXPECT_TRUE(trace.countEvents("ConfigWriter::writeConfig", 0) == 1);
    // Only the configuration file is left in the directory.
    EXPECT_EQ((std::vector<std::string>{hostName() + "_ux" + (*c.suffix ? "_db1" : "") + ".cfg"}),
              listDir(h.configDir()));
    String text;
    ASSERT_TRUE(writer.writeStream(&config, text));
    EXPECT_EQ(str(text), testutil::readFile(h.configFile("ux", c.suffix)));

    AgentConfig back;
    ASSERT_TRUE(ConfigParser::parseConfig("ux", c.suffix, &back));
    InstanceConfig* def = back.getInstance("");
    ASSERT_NE(nullptr, def);
    ConfigSection* db = def->getSection("db", "A");
    ASSERT_NE(nullptr, db);
    EXPECT_EQ((Entries{{"fmt", "%s%d%n"}, {"empty", ""}}), entriesOf(*db));
    if (c.special) {
      ASSERT_NE(nullptr, def->getBasicSection());
      EXPECT_EQ((Entries{{"HOST", "zhost"}, {"PORT", "1918"}}), entriesOf(*def->getBasicSection()));
    } else {
      EXPECT_EQ(nullptr, def->getBasicSection());
      EXPECT_EQ(1u, def->getNumSections());
    }
  }
}

TEST(ConfigWriterTest, ArgumentsAndEnvironmentThatStopTheSave) {
  AgentHome h;
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  TraceCapture trace;
  EXPECT_FALSE(writer.writeConfig(nullptr, "ux", ""));
  EXPECT_FALSE(writer.writeConfig(&config, "", ""));
  EXPECT_TRUE(trace.lines().empty());
  EXPECT_TRUE(listDir(h.configDir()).empty());

  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  EXPECT_FALSE(writer.writeConfig(&config, "ux", ""));
  EXPECT_TRUE(trace.hasLine("Unable to write agent's config"));
}

TEST(ConfigWriterTest, ConfigurationWithoutInstancesGivesAnEmptyFile) {
  AgentHome h;
  testutil::writeFile(h.configFile("ux"), "INSTANCE=old [\n]\n");
  AgentConfig empty;
  ConfigWriter writer(true);
  ASSERT_TRUE(writer.writeConfig(&empty, "ux", ""));
  EXPECT_EQ("", testutil::readFile(h.configFile("ux")));
  AgentConfig back;
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &back));
}

TEST(ConfigWriterTest, ReplacementKeepsPermissionBitsAndOwner) {
  AgentHome h;
  const std::string path = h.configFile("ux");
  testutil::writeFile(path, std::string(4096, 'o'), 0640);
  const bool root = geteuid() == 0;
  // As root the owner can be anyone; the agent's user must keep reading its file.
  if (root) {
    ASSERT_EQ(0, chown(path.c_str(), 1, 1));
  }
  AgentConfig config;
  fill(config);
  ConfigWriter writer(false);
  {
    ScopedUmask mask(077);
    ASSERT_TRUE(writer.writeConfig(&config, "ux", ""));
  }
  String text;
  ASSERT_TRUE(writer.writeStream(&config, text));
  EXPECT_EQ(str(text), testutil::readFile(path));  // replaced, not appended to or overlaid
  EXPECT_EQ(0640u, modeOf(path));
  if (root) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1u, st.st_uid);
    EXPECT_EQ(1u, st.st_gid);
  }
  EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
}

TEST(ConfigWriterTest, NewFileGetsTheProcessDefaultPermissions) {
  struct Case {
    mode_t mask;
    unsigned mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    AgentHome h;
    AgentConfig config;
    fill(config);
    ConfigWriter writer(true);
    {
      ScopedUmask mask(c.mask);
      ASSERT_TRUE(writer.writeConfig(&config, "ux", ""));
    }
    EXPECT_EQ(c.mode, modeOf(h.configFile("ux")));
  }
}

TEST(ConfigWriterTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    const char* line;  // "%p": the configuration file's path
  } cases[] = {
      {"write fails part way", "Failed to write to file: %p"},
      {"directory cannot take a new file", "Failed to open file in write mode: %p"},
      {"old file not writable", "Failed to open file in write mode: %p"},
      {"target cannot be replaced", "Failed to write to file: %p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    AgentHome h;
    const std::string path = h.configFile("ux");
    const std::string old = "INSTANCE=old [\n]\n";
    if (name == "target cannot be replaced")
      testutil::makeDirs(path + "/inside");  // a directory stands where the file would go
    else if (name != "directory cannot take a new file")
      testutil::writeFile(path, old, name == "old file not writable" ? 0444 : 0644);
    if ((name == "directory cannot take a new file" || name == "old file not writable") &&
        geteuid() == 0) {
      // Permission bits do not stop root; the descriptor case and the injected faults of
      // savefaults_test cover the same paths.
      continue;
    }
    std::string line = c.line;
    line.replace(line.find("%p"), 2, path);

    AgentConfig config;
    fill(config);
    for (int i = 0; i < 200; i++)
      config.getInstance("")->getSection(1)->writeEntry(("k" + std::to_string(i)).c_str(), "value");
    ConfigWriter writer(true);
    TraceCapture trace;
    bool result;
    if (name == "write fails part way") {
      // The file system takes 64 bytes of the new text, then refuses more.
      void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
      {
        ScopedLimit limit(RLIMIT_FSIZE, 64);
        result = writer.writeConfig(&config, "ux", "");
      }
      signal(SIGXFSZ, previous);
    } else if (name == "directory cannot take a new file") {
      chmod(h.configDir().c_str(), 0555);
      result = writer.writeConfig(&config, "ux", "");
      chmod(h.configDir().c_str(), 0755);
    } else {
      result = writer.writeConfig(&config, "ux", "");
    }
    EXPECT_FALSE(result);
    EXPECT_TRUE(trace.hasLine(line)) << line;
    if (name == "directory cannot take a new file") {
      EXPECT_TRUE(listDir(h.configDir()).empty());
      continue;
    }
    EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
    if (name == "target cannot be replaced")
      EXPECT_EQ((std::vector<std::string>{"inside"}), listDir(path));
    else
      EXPECT_EQ(old, testutil::readFile(path));
  }
}

// The system's own limit, which valgrind enforces itself only after the kernel has made the file.
TEST(ConfigWriterTest, SaveWithoutAFreeDescriptorLeavesTheOldFile) {
  AgentHome h;
  const std::string path = h.configFile("ux");
  const std::string old = "INSTANCE=old [\n]\n";
  testutil::writeFile(path, old);
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  TraceCapture trace;
  bool result;
  {
    ScopedLimit limit(RLIMIT_NOFILE, lowestFreeDescriptor());
    result = writer.writeConfig(&config, "ux", "");
  }
  EXPECT_FALSE(result);
  EXPECT_TRUE(trace.hasLine("Failed to open file in write mode: " + path));
  EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
  EXPECT_EQ(old, testutil::readFile(path));
}

TEST(ConfigWriterSettingsTest, SettingsFileAndCommandLineAsTheToolSeesThem) {
  struct Case {
    const char* tOption;
    std::vector<std::string> options;  // between -A and -p
  } cases[] = {{"", {}}, {"X", {"-t", "X"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tOption);
    AgentHome h;
    h.installTool();
    StrStrMap settings;
    settings.put("A", "1");
    settings.put("B", "");
    settings.put("C", "x=y %s%d");
    TraceCapture trace;
    ASSERT_TRUE(ConfigWriter::writeSettings("ux", settings, c.tOption));

    Runs runs = h.runs();
    ASSERT_EQ(1u, runs.size());
    std::vector<std::string>& args = runs[0];
    ASSERT_EQ(4u + c.options.size(), args.size());
    const std::string file = args[2 + c.options.size()];
    std::vector<std::string> expected{"-A"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.insert(expected.end(), {"-p", file, "ux"});
    EXPECT_EQ(expected, args);
    EXPECT_EQ(h.tmp() + "/zavxa.", file.substr(0, file.size() - 6));
    EXPECT_EQ("A=1 \nB= \nC=x=y %s%d \n", h.settingsSeen());
    EXPECT_EQ("600\n", h.settingsModeSeen());
    EXPECT_TRUE(trace.hasLine("Creating temp file with name: " + file));
    // Removed once the tool has run.
    EXPECT_FALSE(testutil::exists(file));
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

TEST(ConfigWriterSettingsTest, ApplyCommandLine) {
  AgentHome h;
  TraceCapture trace;
  String cmd;
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd, "/var/tmp/aaa1", ""));
  EXPECT_EQ(h.tool(), str(cmd));
  EXPECT_TRUE(trace.hasLine("config executable does not exist: " + h.tool()));

  h.installTool();
  struct Case {
    const char* code;
    const char* file;
    const char* tOption;
    std::string line;
  } cases[] = {
      {"ux", "/var/tmp/aaa1", "", h.tool() + " -A  -p /var/tmp/aaa1 ux"},
      {"ux", "/var/tmp/aaa1", "X", h.tool() + " -A  -t X -p /var/tmp/aaa1 ux"},
      {"a b", "/var/tmp/a b", "x;y", h.tool() + " -A  -t 'x;y' -p '/var/tmp/a b' 'a b'"},
      {"it's", "./.zavxatmp", "-", h.tool() + " -A  -t - -p ./.zavxatmp 'it'\\''s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    cmd.clear();
    ASSERT_TRUE(ZAV::getConfigGetCommand(c.code, cmd, c.file, c.tOption));
    EXPECT_EQ(c.line, str(cmd));
  }

  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  cmd.clear();
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd, "/var/tmp/aaa1", ""));
  EXPECT_TRUE(trace.hasLine("Could not get path to path to <MORVEXHOME>"));
}

TEST(ConfigWriterSettingsTest, HostileValuesReachTheToolAsOneArgumentEach) {
  const char* values[] = {"a b",  "ux; touch injected", "$(touch injected)", "`touch injected`",
                          "it's", "a|b>injected",       "\"q\"\\",           "*"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Blanks in the install home and in the temporary directory too.
    AgentHome h("my home", "my tmp");
    h.installTool();
    ScopedCwd cwd(h.root());
    StrStrMap settings;
    settings.put("K", value);
    ASSERT_TRUE(ConfigWriter::writeSettings(value, settings, value));
    Runs runs = h.runs();
    ASSERT_EQ(1u, runs.size());
    ASSERT_EQ(6u, runs[0].size());
    EXPECT_EQ((std::vector<std::string>{"-A", "-t", value, "-p", runs[0][4], value}), runs[0]);
    EXPECT_EQ(h.tmp() + "/zavxa.", runs[0][4].substr(0, runs[0][4].size() - 6));
    EXPECT_EQ("K=" + std::string(value) + " \n", h.settingsSeen());
    EXPECT_FALSE(testutil::exists(h.root() + "/injected"));
    EXPECT_FALSE(testutil::exists(h.home() + "injected"));
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

TEST(ConfigWriterSettingsTest, ExitStatusDecidesAndTheFileGoesEitherWay) {
  for (int status : {0, 1, 3}) {
    SCOPED_TRACE(status);
    AgentHome h;
    h.installTool();
    h.setStatus(status);
    StrStrMap settings;
    settings.put("A", "1");
    EXPECT_EQ(status == 0, ConfigWriter::writeSettings("ux", settings));
    ASSERT_EQ(1u, h.runs().size());
    EXPECT_EQ((Runs{{"-A", "-p", h.runs()[0][2], "ux"}}), h.runs());
    EXPECT_TRUE(listDir(h.tmp()).empty());

    h.clearRuns();
    AgentConfig config;
    fill(config);
    ConfigWriter writer(false);
    EXPECT_EQ(status == 0, writer.writeBasicConfig(&config, "ux"));
    EXPECT_EQ(1u, h.runs().size());
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

TEST(ConfigWriterSettingsTest, EmptyMapIsAppliedAsAnEmptyFile) {
  AgentHome h;
  h.installTool();
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", StrStrMap()));
  EXPECT_EQ(1u, h.runs().size());
  EXPECT_EQ("", h.settingsSeen());
  EXPECT_TRUE(listDir(h.tmp()).empty());
}

TEST(ConfigWriterSettingsTest, NothingRunIsNoSuccessForSettings) {
  struct Case {
    const char* name;
    int toolMode;  // 0: no tool
    bool home;
    bool basicResult;  // writeBasicConfig's result in the same situation
    const char* line;  // "%t": the tool's path
  } cases[] = {
      {"tool missing", 0, true, true, "config executable does not exist: %t"},
      {"no install home", 0755, false, true, "Could not get path to path to <MORVEXHOME>"},
      {"tool cannot run", 0644, true, false, "Unable to execute command to get config data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome h;
    if (c.toolMode) h.installTool(c.toolMode);
    testutil::ScopedEnv home(ZAV::MORVEXHOME, c.home ? h.home().c_str() : nullptr);
    std::string line = c.line;
    if (line.find("%t") != std::string::npos) line.replace(line.find("%t"), 2, h.tool());

    TraceCapture trace;
    StrStrMap settings;
    settings.put("A", "1");
    EXPECT_FALSE(ConfigWriter::writeSettings("ux", settings, ""));
    EXPECT_TRUE(trace.hasLine(line)) << line;
    EXPECT_TRUE(listDir(h.tmp()).empty());

    AgentConfig config;
    fill(config);
    ConfigWriter writer(true);
    EXPECT_EQ(c.basicResult, writer.writeBasicConfig(&config, "ux"));
    EXPECT_TRUE(listDir(h.tmp()).empty());
    EXPECT_FALSE(h.toolRan());
  }
}

TEST(ConfigWriterSettingsTest, BasicConfigAppliesOnlyTheDefaultInstanceBasicSection) {
  AgentHome h;
  h.installTool();
  AgentConfig config;
  fill(config);
  config.getInstance("")->getBasicSection()->writeEntry("MIRROR", "a=b %s");
  ConfigWriter writer(false);
  ASSERT_TRUE(writer.writeBasicConfig(&config, "ux"));
  Runs runs = h.runs();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ((std::vector<std::string>{"-A", "-p", runs[0][2], "ux"}), runs[0]);
  EXPECT_EQ("HOST=zhost \nPORT=1918 \nMIRROR=a=b %s \n", h.settingsSeen());
  EXPECT_EQ("600\n", h.settingsModeSeen());
  EXPECT_TRUE(listDir(h.tmp()).empty());
}

TEST(ConfigWriterSettingsTest, BasicConfigWithNothingToApply) {
  AgentHome h;
  h.installTool();
  ConfigWriter writer(true);
  TraceCapture trace;
  EXPECT_FALSE(writer.writeBasicConfig(nullptr, "ux"));
  EXPECT_TRUE(trace.hasLine("NULL AgentConfig object, no action taken"));

  AgentConfig named;
  named.createInstance("db1")->addSection("basic")->writeEntry("A", "1");
  EXPECT_FALSE(writer.writeBasicConfig(&named, "ux"));
  EXPECT_TRUE(trace.hasLine("AgentConfig does not contain a default instance"));

  AgentConfig noBasic;
  noBasic.createInstance("")->addSection("db")->writeEntry("A", "1");
  AgentConfig emptyBasic;
  emptyBasic.createInstance("")->addSection("basic");
  for (AgentConfig* config : {&noBasic, &emptyBasic}) {
    trace.clear();
    EXPECT_TRUE(writer.writeBasicConfig(config, "ux"));
    EXPECT_EQ((std::vector<std::string>{"AgentConfig does not contain a basic section"}),
              trace.lines());
  }
  EXPECT_FALSE(h.toolRan());
  EXPECT_TRUE(listDir(h.tmp()).empty());
}

TEST(ConfigWriterSettingsTest, FallbackNameWhenTheTemporaryDirectoryTakesNoFile) {
  AgentHome h;
  h.installTool();
  testutil::makeDirs(h.root() + "/work");
  ScopedCwd cwd(h.root() + "/work");
  testutil::ScopedEnv tmp("TMPDIR", (h.root() + "/missing").c_str());
  StrStrMap settings;
  settings.put("A", "1");

  TraceCapture trace;
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", settings));
  EXPECT_EQ((Runs{{"-A", "-p", "./.zavxatmp", "ux"}}), h.runs());
  EXPECT_EQ("A=1 \n", h.settingsSeen());
  EXPECT_EQ("600\n", h.settingsModeSeen());
  EXPECT_TRUE(trace.hasLine("Creating temp file with name: ./.zavxatmp"));
  EXPECT_TRUE(listDir(h.root() + "/work").empty());

  // A file or link of that name is never opened, truncated or followed; nothing is run.
  h.clearRuns();
  const std::string target = h.root() + "/target";
  struct Case {
    const char* name;
    bool link;
  } cases[] = {{"existing file", false}, {"dangling link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link)
      ASSERT_EQ(0, symlink(target.c_str(), ".zavxatmp"));
    else
      testutil::writeFile(".zavxatmp", "keep");
    trace.clear();
    EXPECT_FALSE(ConfigWriter::writeSettings("ux", settings));
    EXPECT_TRUE(trace.hasLine("An error occurred opening file, ./.zavxatmp, in write-mode"));
    EXPECT_FALSE(h.toolRan());
    EXPECT_TRUE(testutil::exists(".zavxatmp"));
    if (c.link)
      EXPECT_FALSE(testutil::exists(target));
    else
      EXPECT_EQ("keep", testutil::readFile(".zavxatmp"));

    AgentConfig config;
    fill(config);
    ConfigWriter writer(true);
    EXPECT_TRUE(writer.writeBasicConfig(&config, "ux"));  // nothing made, nothing run
    EXPECT_FALSE(h.toolRan());
    unlink(".zavxatmp");
  }
}

TEST(ConfigWriterSettingsTest, UnsetTemporaryDirectoryMeansTmp) {
  AgentHome h;
  h.installTool();
  testutil::ScopedEnv tmp("TMPDIR", nullptr);
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", StrStrMap()));
  Runs runs = h.runs();
  ASSERT_EQ(1u, runs.size());
  ASSERT_EQ(4u, runs[0].size());
  EXPECT_EQ("/tmp/zavxa.", runs[0][2].substr(0, runs[0][2].size() - 6));
  EXPECT_FALSE(testutil::exists(runs[0][2]));
}

TEST(ConfigWriterTest, TracedNamesAndClassWords) {
  AgentHome h;
  h.installTool();
  AgentConfig config;
  fill(config);
  TraceCapture trace;
  ConfigWriter writer(true);
  ASSERT_TRUE(writer.writeConfig(&config, "ux", ""));
  ASSERT_TRUE(writer.writeBasicConfig(&config, "ux"));
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", StrStrMap()));

  const std::map<std::string, unsigned> words = {
      {"ConfigWriter::writeConfig", 0x200},   {"ConfigWriter::writeBasicConfig", 0x200},
      {"ConfigWriter::writeSettings", 0x200}, {"createTempFile", 0x800},
      {"getConfigGetCommand", 0x800},         {"runConfigCommand", 0x800},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.first);
    EXPECT_GT(trace.countEvents(w.first, 0), 0);
    EXPECT_EQ(trace.countEvents(w.first, 0), trace.countEvents(w.first, 2));
    for (const testutil::Record& r : trace.records())
      if (r.name == w.first) {
        EXPECT_EQ(w.second, r.classWord);
      }
  }
  // The two-argument form runs the three-argument one: two operations, both traced.
  EXPECT_EQ(2, trace.countEvents("ConfigWriter::writeSettings", 0));
}
