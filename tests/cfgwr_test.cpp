#include "agt_cfg/cfgwr.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "acfg.h"
#include "cds.h"
#include "cfgp.h"
#include "testutil.h"
#include "zav.h"

using testutil::Entries;
using testutil::entriesOf;
using testutil::InstallHome;
using testutil::kConfigTool;
using testutil::Runs;
using testutil::ScopedCwd;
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

// The std::string is built from a plain character pointer, so it ends at the first zero byte.
// Comparisons that must see the full UTF-8 text use utf8() instead.
std::string str(const String& s) { return std::string(static_cast<const char*>(s.c_str())); }

// A directory that can't be opened gives the same empty list as one with nothing in it. The names
// are sorted because readdir promises no order and the tests compare whole vectors.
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

// On failure the result is all ones, which no masked mode can equal, so a missing file fails a
// comparison instead of passing as mode 0.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ~0u;
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

std::string hostName() { return str(ZAV::Util::getHostName()); }

// An agent configuration: a default instance with a basic section and a section db with an ID,
// and an instance db1 with its own basic section.
void fill(AgentConfig& config) {
  // The empty name is what makes this the default instance; the tests fetch it again with
  // getInstance("").
  InstanceConfig* def = config.createInstance("");
  ConfigSection* basic = def->addSection("basic");
  basic->writeEntry("HOST", "zhost");
  basic->writeEntry("PORT", "1918");
  ConfigSection* db = def->addSection("db");
  db->setID("A");
  // The value is full of printf conversions, so any path that used stored text as a format string
  // would change it or crash.
  db->writeEntry("fmt", "%s%d%n");
  // An entry with an empty value is not the same as no entry: it must still be there after the
  // file is read back.
  db->writeEntry("empty", "");
  config.createInstance("db1")->addSection("basic")->writeEntry("HOST", "other");
}

// The umask belongs to the whole process, so a changed one must not outlive its test. Restoring it
// in the destructor also covers an ASSERT that returns early.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, so one call both sets the new value and saves the old.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Lowers one resource limit for the length of a scope. Keep the scope tight around the call under
// test, since the checks that follow need to open and write files themselves.
class ScopedLimit {
 public:
  ScopedLimit(decltype(RLIMIT_FSIZE) resource, rlim_t soft) : resource_(resource) {
    getrlimit(resource_, &old_);
    rlimit limit = old_;
    // Only the soft limit changes. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    limit.rlim_cur = soft;
    setrlimit(resource_, &limit);
  }
  ~ScopedLimit() { setrlimit(resource_, &old_); }

 private:
  // The type is taken from the constant because the resource argument is an enumeration in some C
  // libraries and an int in others.
  decltype(RLIMIT_FSIZE) resource_;
  rlimit old_;
};

// The lowest free descriptor number: with the descriptor limit set to it, nothing can be opened.
rlim_t lowestFreeDescriptor() {
  // POSIX open() returns the lowest free number, and RLIMIT_NOFILE is one above the highest number
  // allowed. With 0 to 2 in use this gives 3, and a limit of 3 allows just 0 to 2, all taken.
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
  // Written into an empty String, this is the reference text for the other forms below.
  ASSERT_TRUE(writer.writeStream(&config, expected));

  // Starting from a String that already holds text shows that the writer appends and doesn't
  // assign.
  String out("before\n");
  ASSERT_TRUE(writer.writeStream(&config, out));
  EXPECT_EQ("before\n" + str(expected), str(out));
  // A null configuration must fail without touching the output, which the repeated comparison
  // confirms.
  EXPECT_FALSE(writer.writeStream(nullptr, out));
  EXPECT_EQ("before\n" + str(expected), str(out));

  // The file form writes the same bytes: "%s%d%n" is never read as a format.
  FILE* file = std::tmpfile();
  ASSERT_NE(nullptr, file);
  ASSERT_TRUE(writer.writeStream(&config, file));
  // The same stream was just written, and C requires a reposition or flush before it is read. This
  // also takes the reading back to the first byte.
  std::rewind(file);
  std::string written;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) written.append(buf, n);
  std::fclose(file);
  EXPECT_EQ(str(expected), written);
  EXPECT_NE(std::string::npos, written.find("%s%d%n"));
  // The typed null selects the file form, which must report failure for a missing stream, as it
  // must for a missing configuration on the next line.
  EXPECT_FALSE(writer.writeStream(&config, static_cast<FILE*>(nullptr)));
  EXPECT_FALSE(writer.writeStream(nullptr, stdout));
}

// The file form writes its bytes straight from the model; they must be the String form's UTF-8
// for every kind of character, wherever it stands, in sections built by hand and by the parser.
TEST(ConfigWriterTest, FileFormGivesTheBytesOfTheStringForm) {
  const std::u16string texts[] = {
      u"plain",
      u"",
      u"esc[]{}=\\ and | pipe",
      u"latin \u00e9\u00ff\u0080 ends \u00ff",
      u"wide \u4e2d\u6587 \u20ac",
      u"pair \U0001F600 end",
      std::u16string(u"lone high \xD800 x") + u"",
      std::u16string(u"lone low \xDC00 and at end \xD800"),
      std::u16string(u"byte \xDC80\xDCFF bytes \xDCC3\xDCA9"),
      u"0123456789abcdef0123456789abcdef\u00e9{0123456789abcdef0123456789abcdef}",
      std::u16string(40, u'\u00e9') + u"=" + std::u16string(40, u'x'),
      // The longest texts for their size, which the writer's room must hold: every character
      // escaped or taking two bytes where one is kept, three where two are.
      std::u16string(5000, u'\\'),
      std::u16string(5000, u'\u00ff'),
      std::u16string(3000, u'\u20ac'),
      std::u16string(3000, u'{') + u"\u4e2d",
      std::u16string(3000, u'\xD800'),
  };
  // Used for the hand-built and the parsed model alike. It rewinds first, so it can be called
  // straight after a write and returns the whole file, zero bytes included.
  auto read = [](FILE* file) {
    std::rewind(file);
    std::string bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.append(buf, n);
    return bytes;
  };
  AgentConfig config;
  config.createInstance("empty");  // no sections
  // Puts the text in all the places a model can hold one: instance name, section name, section ID,
  // entry key and entry value.
  for (const std::u16string& t : texts) {
    const String text(t.data(), t.size());
    // The one-letter prefixes keep names and keys from being empty: for the empty text they are
    // just "s", "i" and "k", while the ID and the value stay empty.
    String name(u"s");
    name.append(text);
    ZAV::InstanceConfig* instance = config.createInstance(String(u"i").append(text));
    ZAV::ConfigSection* section = instance->addSection(name);
    section->setID(text);
    section->writeEntry(String(u"k").append(text), text);
    // Doubling the text puts its last character right before its first, so a character tested at
    // the end of a value is also tested in the middle, with a neighbour.
    section->writeEntry("after", String(text).append(text));
    // A basic section in the same instance gives the writer's flag something to keep or leave out.
    instance->addSection("basic")->writeEntry("K", text);
  }
  // Both settings of the flag are run over the same model, as they take different sections to the
  // output.
  for (bool special : {true, false}) {
    SCOPED_TRACE(special ? "with the special sections" : "without them");
    ConfigWriter writer(special);
    String expected;
    ASSERT_TRUE(writer.writeStream(&config, expected));
    FILE* file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(writer.writeStream(&config, file));
    const std::string built = read(file);
    std::fclose(file);
    EXPECT_EQ(expected.utf8(), built);
    // The same text read back by the parser keeps its runs as the parser lays them out.
    AgentConfig parsed;
    // Parsing the reference text gives a second model with the same kind of content but built by
    // the parser, so both origins go through the file form.
    ASSERT_TRUE(ZAV::ConfigDataStreamParser(expected).parse(parsed));
    String again;
    ASSERT_TRUE(writer.writeStream(&parsed, again));
    file = std::tmpfile();
    ASSERT_NE(nullptr, file);
    ASSERT_TRUE(writer.writeStream(&parsed, file));
    // The comparison is with the String form of the parsed model, not with the first text, so this
    // test doesn't claim that parsing and writing again gives the same text.
    EXPECT_EQ(again.utf8(), read(file));
    std::fclose(file);
  }
}

TEST(ConfigWriterTest, WriteThenReadBackThroughTheFile) {
  // Crosses the file suffix with the flag. The suffix changes only the file name ("_db1" before
  // ".cfg"); the whole configuration is written in either case.
  struct Case {
    const char* suffix;
    bool special;
  } cases[] = {{"", false}, {"", true}, {"db1", false}, {"db1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.special ? " special" : ""));
    // A fresh home for each case, so the directory listing below can name exactly one file.
    InstallHome h;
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
    // The String form is the reference again: the saved file must hold the same bytes.
    String text;
    ASSERT_TRUE(writer.writeStream(&config, text));
    EXPECT_EQ(str(text), testutil::readFile(h.configFile("ux", c.suffix)));

    AgentConfig back;
    // Read back by code and suffix, not by path, so writer and parser must agree on where the file
    // is.
    ASSERT_TRUE(ConfigParser::parseConfig("ux", c.suffix, &back));
    InstanceConfig* def = back.getInstance("");
    ASSERT_NE(nullptr, def);
    // The section is looked up by name and ID together, so the ID must have survived the file too.
    ConfigSection* db = def->getSection("db", "A");
    ASSERT_NE(nullptr, db);
    EXPECT_EQ((Entries{{"fmt", "%s%d%n"}, {"empty", ""}}), entriesOf(*db));
    if (c.special) {
      ASSERT_NE(nullptr, def->getBasicSection());
      EXPECT_EQ((Entries{{"HOST", "zhost"}, {"PORT", "1918"}}), entriesOf(*def->getBasicSection()));
    } else {
      // Without the flag the default instance's basic section isn't saved, which leaves the db
      // section as the only one of its two.
      EXPECT_EQ(nullptr, def->getBasicSection());
      EXPECT_EQ(1u, def->getNumSections());
    }
  }
}

TEST(ConfigWriterTest, ArgumentsAndEnvironmentThatStopTheSave) {
  InstallHome h;
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  TraceCapture trace;
  // A null configuration and an empty code are refused before anything is traced or created, hence
  // the empty trace and directory checked below.
  EXPECT_FALSE(writer.writeConfig(nullptr, "ux", ""));
  EXPECT_FALSE(writer.writeConfig(&config, "", ""));
  EXPECT_TRUE(trace.lines().empty());
  EXPECT_TRUE(listDir(h.configDir()).empty());

  // Now the arguments are good and only the install home is unset. Unlike the refusals above, this
  // one is traced.
  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  EXPECT_FALSE(writer.writeConfig(&config, "ux", ""));
  EXPECT_TRUE(trace.hasLine("Unable to write agent's config"));
}

TEST(ConfigWriterTest, ConfigurationWithoutInstancesGivesAnEmptyFile) {
  InstallHome h;
  // The file starts with content, so finding it empty afterwards proves that it was replaced and
  // not merely skipped.
  testutil::writeFile(h.configFile("ux"), "INSTANCE=old [\n]\n");
  AgentConfig empty;
  ConfigWriter writer(true);
  ASSERT_TRUE(writer.writeConfig(&empty, "ux", ""));
  EXPECT_EQ("", testutil::readFile(h.configFile("ux")));
  AgentConfig back;
  // Saving an empty configuration succeeds, but the parser returns false for the result. A caller
  // can't rely on reading back whatever was saved.
  EXPECT_FALSE(ConfigParser::parseConfig("ux", "", &back));
}

TEST(ConfigWriterTest, ReplacementKeepsPermissionBitsAndOwner) {
  InstallHome h;
  const std::string path = h.configFile("ux");
  // The old content is much longer than the new text, so a tail left behind by an overwrite
  // without truncation would show. Mode 0640 differs from what the umask below would give a new
  // file.
  testutil::writeFile(path, std::string(4096, 'o'), 0640);
  const bool root = geteuid() == 0;
  // As root the owner can be anyone; the agent's user must keep reading its file.
  if (root) {
    // Owner and group 1 differ from root's own, so a replacement file that merely belonged to the
    // saving process would be noticed.
    ASSERT_EQ(0, chown(path.c_str(), 1, 1));
  }
  AgentConfig config;
  fill(config);
  ConfigWriter writer(false);
  {
    // A file newly made with this mask would come out as 0666 & ~077 = 0600. The expected 0640 can
    // only come from the old file.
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
  // The configuration file stands alone, so nothing used on the way to the replacement is left
  // beside it.
  EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
}

TEST(ConfigWriterTest, NewFileGetsTheProcessDefaultPermissions) {
  // The expected mode is 0666 with the mask's bits removed; for 027 that gives 0640. Mask 0 shows
  // that the writer adds no restriction of its own.
  struct Case {
    mode_t mask;
    unsigned mode;
  } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    InstallHome h;
    AgentConfig config;
    fill(config);
    ConfigWriter writer(true);
    {
      // The mask is set after the install home has been made and is gone before the checks, so it
      // affects the save alone.
      ScopedUmask mask(c.mask);
      ASSERT_TRUE(writer.writeConfig(&config, "ux", ""));
    }
    EXPECT_EQ(c.mode, modeOf(h.configFile("ux")));
  }
}

TEST(ConfigWriterTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  using Save = std::function<bool()>;
  // At 17 bytes the old text fits well within the 64-byte limit used below, so only the new text
  // can exceed it.
  const std::string old = "INSTANCE=old [\n]\n";
  const auto oldFile = [&old](const std::string& path) { testutil::writeFile(path, old); };
  // Checks both halves of the promise: the listing would show a leftover temporary file, and the
  // content would show a partial write.
  const auto oldFileKept = [&old](const InstallHome& h, const std::string& path) {
    EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
    EXPECT_EQ(old, testutil::readFile(path));
  };
  // For cases where the prepared path alone makes the save fail and no special setting is needed
  // around it.
  const auto plainly = [](const InstallHome&, const Save& save) { return save(); };
  // A case runs in three steps: prepare sets up the path, run calls the save within its limits or
  // permissions and undoes them, and expectKept looks at the disk once they are lifted.
  struct Case {
    const char* name;
    bool byPermissionBits;  // these do not stop root: savefaults_test covers the same paths
    std::function<void(const std::string& path)> prepare;  // what stands at the file's path
    std::function<bool(const InstallHome& h, const Save& save)> run;  // the save, in its setting
    const char* line;   // "%p": the configuration file's path
    const char* cause;  // what the last error adds after the line
    std::function<void(const InstallHome& h, const std::string& path)> expectKept;
  } cases[] = {
      {"new text beyond the file-size limit", false, oldFile,
       [](const InstallHome&, const Save& save) {
         // The signal keeps its default action: the save must not be ended by it.
         ScopedLimit limit(RLIMIT_FSIZE, 64);
         // The limit object is still alive during this call and restores the old limit as the
         // lambda returns, before the test reads or writes files again.
         return save();
       },
       "Failed to write to file: %p",
       "the new text (3253 bytes) is larger than the file-size limit (RLIMIT_FSIZE, 64 bytes)",
       oldFileKept},
      {"rewrite in place beyond the file-size limit", false,
       [&old](const std::string& path) {
         testutil::writeFile(path, old);
         // With a second hard link, renaming a new file over the path would part the two names, so
         // this case has to be written in place. There is then no untouched copy to fall back on,
         // and the save must fail before the first byte.
         ASSERT_EQ(0, link(path.c_str(), (path + ".second").c_str()));
       },
       [](const InstallHome&, const Save& save) {
         ScopedLimit limit(RLIMIT_FSIZE, 64);
         return save();
       },
       "Failed to write to file: %p",
       "the new text (3253 bytes) is larger than the file-size limit (RLIMIT_FSIZE, 64 bytes)",
       [&old](const InstallHome&, const std::string& path) {
         // Both names lead to the same file. Reading both shows that neither the content nor the
         // link was disturbed.
         EXPECT_EQ(old, testutil::readFile(path));
         EXPECT_EQ(old, testutil::readFile(path + ".second"));
       }},
      {"directory cannot take a new file", true, [](const std::string&) {},
       [](const InstallHome& h, const Save& save) {
         // Without write permission on the directory no new entry can be made in it. The mode is
         // put back before returning, so the directory is usable again for the checks and the
         // clean-up.
         chmod(h.configDir().c_str(), 0555);
         bool result = save();
         chmod(h.configDir().c_str(), 0755);
         return result;
       },
       "Failed to open file in write mode: %p", "creating a new file beside it: Permission denied",
       [](const InstallHome& h, const std::string&) {
         // No file was prepared in this case, so an empty directory means that neither a
         // configuration file nor a temporary one was made.
         EXPECT_TRUE(listDir(h.configDir()).empty());
       }},
      {"old file not writable", true,
       [&old](const std::string& path) { testutil::writeFile(path, old, 0444); }, plainly,
       "Failed to open file in write mode: %p", "checking write access: Permission denied",
       oldFileKept},
      {"a directory at the file's name", false,
       // A directory stands where the file would go.
       [](const std::string& path) { testutil::makeDirs(path + "/inside"); }, plainly,
       "Failed to open file in write mode: %p", "opening it for writing: Is a directory",
       [](const InstallHome& h, const std::string& path) {
         // The directory must still be there under the configuration file's name, with its
         // content, and nothing beside it.
         EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
         EXPECT_EQ((std::vector<std::string>{"inside"}), listDir(path));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root passes permission checks whatever the bits say, so these saves would succeed and the
    // expected failure would not come.
    if (c.byPermissionBits && geteuid() == 0) continue;
    InstallHome h;
    const std::string path = h.configFile("ux");
    c.prepare(path);
    std::string line = c.line;
    // The table's line must contain "%p": if it were missing, find() would return npos and
    // replace() would throw.
    line.replace(line.find("%p"), 2, path);

    AgentConfig config;
    fill(config);
    // The 200 entries push the text far beyond the 64-byte limit. The size of 3253 bytes in the
    // expected messages follows from them and from fill(), so a change to either has to be carried
    // over to the table.
    for (int i = 0; i < 200; i++)
      config.getInstance("")->getSection(1)->writeEntry(("k" + std::to_string(i)).c_str(), "value");
    ConfigWriter writer(true);
    TraceCapture trace;
    // The save is handed over as a callback so that the case decides what surrounds it.
    EXPECT_FALSE(c.run(h, [&] { return writer.writeConfig(&config, "ux", ""); }));
    EXPECT_TRUE(trace.hasLine(line)) << line;
    // The trace line names only the operation and the path; the last error repeats it and adds the
    // cause after a colon.
    EXPECT_EQ(c.cause ? line + ": " + c.cause : line, TRC1_LastError());
    c.expectKept(h, path);
  }
}

TEST(ConfigWriterTest, OpenFailureCarriesTheSystemReason) {
  // Cases that hold for root as well: the directory itself is missing or is no directory.
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {{"missing", "looking up the file: No such file or directory"},
               {"a file", "looking up the file: Not a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHome h;
    // Points the product at the root of the test tree, where there is no config directory unless
    // the case puts something there.
    testutil::ScopedEnv home(ZAV::MORVEXHOME, h.root().c_str());
    std::string configDir = h.root() + "/config";
    if (std::string(c.name) == "a file") testutil::writeFile(configDir, "");
    TraceCapture trace(0);  // the reason is kept with error lines off
    AgentConfig config;
    fill(config);
    ConfigWriter writer(true);
    EXPECT_FALSE(writer.writeConfig(&config, "ux", ""));
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_EQ("Failed to open file in write mode: " + configDir + "/" + hostName() +
                  "_ux.cfg: " + c.reason,
              TRC1_LastError());
  }
}

TEST(ConfigWriterSettingsTest, RefusalOfTheToolGivesItsStatusAndFirstLinesAsTheReason) {
  InstallHome h;
  // The script writes five lines to its error output, one of them empty, and exits with 4. The
  // reason is expected to hold the first three non-empty ones, trimmed and joined by " / ", so
  // "fourth" must not appear.
  testutil::writeFile(h.toolPath(kConfigTool),
                      "#!/bin/sh\nprintf 'first\\n\\n  second  \\nthird\\nfourth\\n' >&2\nexit 4\n",
                      0755);
  StrStrMap settings;
  settings.put("A", "1");
  TraceCapture errors(TRC1_ERROR);
  // Cleared first, so a message left by an earlier call can't be taken for this one's.
  TRC1_ClearLastError();
  EXPECT_FALSE(ConfigWriter::writeSettings("ux", settings, "X"));
  // No error line is written for a refusal; only the last error tells why.
  EXPECT_TRUE(errors.lines().empty());
  std::string reason = TRC1_LastError();
  // Only the two ends of the message can be known in advance: between them stands the temporary
  // file's name, which differs from run to run.
  const std::string head = h.toolPath(kConfigTool) + " -A  -t X -p ";
  const std::string tail = " ux exited with status 4: first / second / third";
  // Besides requiring that something stands between the two ends, this keeps the substr positions
  // below from wrapping below zero.
  ASSERT_GT(reason.size(), head.size() + tail.size()) << reason;
  EXPECT_EQ(head, reason.substr(0, head.size()));
  EXPECT_EQ(tail, reason.substr(reason.size() - tail.size()));

  TRC1_ClearLastError();
  AgentConfig config;
  fill(config);
  ConfigWriter writer(false);
  EXPECT_FALSE(writer.writeBasicConfig(&config, "ux"));
  EXPECT_TRUE(errors.lines().empty());
  reason = TRC1_LastError();
  // The 8 is the length of " -A  -p ", with its two blanks after -A. This form passes no -t
  // option.
  EXPECT_EQ(h.toolPath(kConfigTool) + " -A  -p ",
            reason.substr(0, h.toolPath(kConfigTool).size() + 8));
  EXPECT_EQ(tail, reason.substr(reason.size() - tail.size()));
}

// The system's own limit, which valgrind enforces itself only after the kernel has made the file.
TEST(ConfigWriterTest, SaveWithoutAFreeDescriptorLeavesTheOldFile) {
  InstallHome h;
  const std::string path = h.configFile("ux");
  const std::string old = "INSTANCE=old [\n]\n";
  // Written before the limit is lowered, like the home and the trace set up here, because opening
  // a file afterwards would fail.
  testutil::writeFile(path, old);
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  TraceCapture trace;
  bool result;
  {
    // Only the save runs inside this scope. Its result is carried out and checked later, as
    // listing the directory and reading the file need descriptors too.
    ScopedLimit limit(RLIMIT_NOFILE, lowestFreeDescriptor());
    result = writer.writeConfig(&config, "ux", "");
  }
  EXPECT_FALSE(result);
  EXPECT_TRUE(trace.hasLine("Failed to open file in write mode: " + path));
  // The failure is met at the very first step, looking up the old file, so no new file has been
  // made by then.
  EXPECT_EQ(
      "Failed to open file in write mode: " + path + ": looking up the file: Too many open files",
      TRC1_LastError());
  EXPECT_EQ((std::vector<std::string>{hostName() + "_ux.cfg"}), listDir(h.configDir()));
  EXPECT_EQ(old, testutil::readFile(path));
}

TEST(ConfigWriterSettingsTest, SettingsFileAndCommandLineAsTheToolSeesThem) {
  // An empty option must leave -t out altogether and not pass an empty argument.
  struct Case {
    const char* tOption;
    std::vector<std::string> options;  // between -A and -p
  } cases[] = {{"", {}}, {"X", {"-t", "X"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tOption);
    InstallHome h;
    h.writeTool(kConfigTool);
    StrStrMap settings;
    // The values cover a plain one, an empty one, and one with '=', a blank and printf
    // conversions, all of which have to reach the file as they are.
    settings.put("A", "1");
    settings.put("B", "");
    settings.put("C", "x=y %s%d");
    TraceCapture trace;
    ASSERT_TRUE(ConfigWriter::writeSettings("ux", settings, c.tOption));

    Runs runs = h.runs(kConfigTool);
    ASSERT_EQ(1u, runs.size());
    std::vector<std::string>& args = runs[0];
    // The four fixed arguments are -A, -p, the file and the code. With "-t X" there are six, and
    // the file moves from index 2 to index 4.
    ASSERT_EQ(4u + c.options.size(), args.size());
    const std::string file = args[2 + c.options.size()];
    std::vector<std::string> expected{"-A"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.insert(expected.end(), {"-p", file, "ux"});
    EXPECT_EQ(expected, args);
    // The last six characters of the name vary, so they are cut off before the comparison.
    EXPECT_EQ(h.tmp() + "/zavxa.", file.substr(0, file.size() - 6));
    // A setting's line is the key, '=', the value, a blank and the line end, so an empty value
    // gives "B= ".
    EXPECT_EQ("A=1 \nB= \nC=x=y %s%d \n", h.settingsSeen(kConfigTool));
    // The mode is recorded while the tool runs, since the file is gone by the time the call
    // returns. Only its owner may read it.
    EXPECT_EQ("600\n", h.settingsModeSeen(kConfigTool));
    EXPECT_TRUE(trace.hasLine("Creating temp file with name: " + file));
    // Removed once the tool has run.
    EXPECT_FALSE(testutil::exists(file));
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

TEST(ConfigWriterSettingsTest, ApplyCommandLine) {
  InstallHome h;
  TraceCapture trace;
  String cmd;
  // Without the tool the result is false, yet the command already holds the tool's path. Callers
  // must go by the result, not by whether the text is empty.
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd, "/var/tmp/aaa1", ""));
  EXPECT_EQ(h.toolPath(kConfigTool), str(cmd));
  EXPECT_TRUE(trace.hasLine("config executable does not exist: " + h.toolPath(kConfigTool)));

  h.writeTool(kConfigTool);
  // Words are quoted for the shell only where they need it: "-" and "./.zavxatmp" stay bare, "a b"
  // is put in single quotes. A quote inside closes the quoted part, adds an escaped quote and
  // opens it again, so it's becomes 'it'\''s'.
  struct Case {
    const char* code;
    const char* file;
    const char* tOption;
    std::string line;
  } cases[] = {
      {"ux", "/var/tmp/aaa1", "", h.toolPath(kConfigTool) + " -A  -p /var/tmp/aaa1 ux"},
      {"ux", "/var/tmp/aaa1", "X", h.toolPath(kConfigTool) + " -A  -t X -p /var/tmp/aaa1 ux"},
      {"a b", "/var/tmp/a b", "x;y",
       h.toolPath(kConfigTool) + " -A  -t 'x;y' -p '/var/tmp/a b' 'a b'"},
      {"it's", "./.zavxatmp", "-", h.toolPath(kConfigTool) + " -A  -t - -p ./.zavxatmp 'it'\\''s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The same String is used for all cases and has to start empty for the whole line to be
    // compared.
    cmd.clear();
    ASSERT_TRUE(ZAV::getConfigGetCommand(c.code, cmd, c.file, c.tOption));
    EXPECT_EQ(c.line, str(cmd));
  }

  // With the home unset, the tool's path can't be formed at all, which gives a different trace
  // line from a tool that is merely absent.
  testutil::ScopedEnv unset(ZAV::MORVEXHOME, nullptr);
  cmd.clear();
  EXPECT_FALSE(ZAV::getConfigGetCommand("ux", cmd, "/var/tmp/aaa1", ""));
  EXPECT_TRUE(trace.hasLine("Could not get path to path to <MORVEXHOME>"));
}

TEST(ConfigWriterSettingsTest, HostileValuesReachTheToolAsOneArgumentEach) {
  // Holds blanks, command separators, both kinds of command substitution, quotes, a pipe with
  // redirection, a backslash and a wildcard. If a shell took any of these as syntax, the arguments
  // would differ or a file "injected" would appear.
  const char* values[] = {"a b",  "ux; touch injected", "$(touch injected)", "`touch injected`",
                          "it's", "a|b>injected",       "\"q\"\\",           "*"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Blanks in the install home and in the temporary directory too.
    InstallHome h("my home", "my tmp");
    h.writeTool(kConfigTool);
    // The working directory is set to the test root, so a "touch injected" that did run would
    // leave its file where the check below looks.
    ScopedCwd cwd(h.root());
    StrStrMap settings;
    settings.put("K", value);
    // The value serves as code, setting and -t option at once, which tests the quoting at two
    // places of the command line and the settings file.
    ASSERT_TRUE(ConfigWriter::writeSettings(value, settings, value));
    Runs runs = h.runs(kConfigTool);
    ASSERT_EQ(1u, runs.size());
    ASSERT_EQ(6u, runs[0].size());
    // The file name is copied from the recorded arguments because it can't be predicted. The next
    // check verifies its fixed part.
    EXPECT_EQ((std::vector<std::string>{"-A", "-t", value, "-p", runs[0][4], value}), runs[0]);
    EXPECT_EQ(h.tmp() + "/zavxa.", runs[0][4].substr(0, runs[0][4].size() - 6));
    EXPECT_EQ("K=" + std::string(value) + " \n", h.settingsSeen(kConfigTool));
    EXPECT_FALSE(testutil::exists(h.root() + "/injected"));
    EXPECT_FALSE(testutil::exists(h.home() + "injected"));
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

// Success means exit status 0 and nothing else. The temporary file must be gone after a failed run
// too, as the caller never learns its name.
TEST(ConfigWriterSettingsTest, ExitStatusDecidesAndTheFileGoesEitherWay) {
  for (int status : {0, 1, 3}) {
    SCOPED_TRACE(status);
    InstallHome h;
    h.writeTool(kConfigTool, {"", status});
    StrStrMap settings;
    settings.put("A", "1");
    // The form without a -t option is used here, so the recorded arguments have the file at index
    // 2.
    EXPECT_EQ(status == 0, ConfigWriter::writeSettings("ux", settings));
    ASSERT_EQ(1u, h.runs(kConfigTool).size());
    EXPECT_EQ((Runs{{"-A", "-p", h.runs(kConfigTool)[0][2], "ux"}}), h.runs(kConfigTool));
    EXPECT_TRUE(listDir(h.tmp()).empty());

    // Forgets the first run, so that the count of one below belongs to writeBasicConfig alone.
    h.forgetRuns(kConfigTool);
    AgentConfig config;
    fill(config);
    ConfigWriter writer(false);
    EXPECT_EQ(status == 0, writer.writeBasicConfig(&config, "ux"));
    EXPECT_EQ(1u, h.runs(kConfigTool).size());
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

TEST(ConfigWriterSettingsTest, EmptyMapIsAppliedAsAnEmptyFile) {
  InstallHome h;
  h.writeTool(kConfigTool);
  // An empty map still runs the tool. An empty basic section differs: writeBasicConfig treats it
  // as nothing to apply and runs nothing.
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", StrStrMap()));
  EXPECT_EQ(1u, h.runs(kConfigTool).size());
  EXPECT_EQ("", h.settingsSeen(kConfigTool));
  EXPECT_EQ("600\n", h.settingsModeSeen(kConfigTool));  // the tool did find the file
  EXPECT_TRUE(listDir(h.tmp()).empty());
}

TEST(ConfigWriterSettingsTest, NothingRunIsNoSuccessForSettings) {
  // writeSettings fails in all three situations. writeBasicConfig returns true where there is no
  // tool to run, and false only where the tool exists but can't be started.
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
    InstallHome h;
    // Mode 0644 has no execute bit, which stops root as well, so the case needs no check of the
    // user. Mode 0 means that no tool is made.
    if (c.toolMode) h.writeTool(kConfigTool, {"", 0, "", c.toolMode});
    testutil::ScopedEnv home(ZAV::MORVEXHOME, c.home ? h.home().c_str() : nullptr);
    std::string line = c.line;
    if (line.find("%t") != std::string::npos)
      line.replace(line.find("%t"), 2, h.toolPath(kConfigTool));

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
    EXPECT_FALSE(h.ran(kConfigTool));
  }
}

TEST(ConfigWriterSettingsTest, BasicConfigAppliesOnlyTheDefaultInstanceBasicSection) {
  InstallHome h;
  h.writeTool(kConfigTool);
  AgentConfig config;
  fill(config);
  // A third entry with '=' and a conversion in its value. It was added last and is expected last
  // in the settings file.
  config.getInstance("")->getBasicSection()->writeEntry("MIRROR", "a=b %s");
  // The flag that leaves the basic section out of the saved text has no influence here: the
  // section is applied all the same.
  ConfigWriter writer(false);
  ASSERT_TRUE(writer.writeBasicConfig(&config, "ux"));
  Runs runs = h.runs(kConfigTool);
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ((std::vector<std::string>{"-A", "-p", runs[0][2], "ux"}), runs[0]);
  // The full text is compared, so an entry from the db section or from instance db1 would show up
  // as an extra line.
  EXPECT_EQ("HOST=zhost \nPORT=1918 \nMIRROR=a=b %s \n", h.settingsSeen(kConfigTool));
  EXPECT_EQ("600\n", h.settingsModeSeen(kConfigTool));
  EXPECT_TRUE(listDir(h.tmp()).empty());
}

TEST(ConfigWriterSettingsTest, BasicConfigWithNothingToApply) {
  InstallHome h;
  h.writeTool(kConfigTool);
  ConfigWriter writer(true);
  TraceCapture trace;
  EXPECT_FALSE(writer.writeBasicConfig(nullptr, "ux"));
  EXPECT_TRUE(trace.hasLine("NULL AgentConfig object, no action taken"));

  AgentConfig named;
  // This configuration has a basic section, but in a named instance. It must not be used in place
  // of the default instance's.
  named.createInstance("db1")->addSection("basic")->writeEntry("A", "1");
  EXPECT_FALSE(writer.writeBasicConfig(&named, "ux"));
  EXPECT_TRUE(trace.hasLine("AgentConfig does not contain a default instance"));

  // A default instance without a basic section, and below one whose basic section is empty, are
  // handled alike: nothing to apply, which counts as success. A missing default instance is a
  // failure.
  AgentConfig noBasic;
  noBasic.createInstance("")->addSection("db")->writeEntry("A", "1");
  AgentConfig emptyBasic;
  emptyBasic.createInstance("")->addSection("basic");
  for (AgentConfig* config : {&noBasic, &emptyBasic}) {
    // Cleared for each configuration, so the comparison shows that exactly one line was written.
    trace.clear();
    EXPECT_TRUE(writer.writeBasicConfig(config, "ux"));
    EXPECT_EQ((std::vector<std::string>{"AgentConfig does not contain a basic section"}),
              trace.lines());
  }
  EXPECT_FALSE(h.ran(kConfigTool));
  EXPECT_TRUE(listDir(h.tmp()).empty());
}

// A line break or control character in a setting would end its line in the tool's line-based
// settings file and start another setting there ("HOSTNAME=zhost\rNETWORKPROTOCOL=bogus"): every
// form refuses it before anything is written or run, naming the key, the character and where.
TEST(ConfigWriterSettingsTest, SettingThatWouldNotStayOneLineStopsEveryForm) {
  // Positions count characters from 1: in "zhost\r..." the break is the sixth. Only the first
  // offending character is reported, so a value with U+001B in front and U+0007 at the end names
  // the former.
  struct Case {
    // A '#' counts as leading even after blanks or tabs, but is allowed further on. An '=' is
    // refused anywhere in a key, though it is fine in a value.
    std::string key;
    // The value with a zero byte is built with an explicit length, as a plain literal would end
    // there. The bytes before "2J" are a literal of their own, since the hex escape would
    // otherwise take in the digit.
    std::string value;
    std::string reason;
  } cases[] = {
      {"HOSTNAME", "zhost\rNETWORKPROTOCOL=bogus",
       "the value of HOSTNAME holds U+000D, a line break or control character, at character 6"},
      {"H", "a\nb",
       "the value of H holds U+000A, a line break or control character, at character 2"},
      {"H", "\va",
       "the value of H holds U+000B, a line break or control character, at character 1"},
      {"H", "a\f",
       "the value of H holds U+000C, a line break or control character, at character 2"},
      {"H", std::string("a\0b", 3),
       "the value of H holds U+0000, a line break or control character, at character 2"},
      {"H", "\x1b]0;owned\x07",
       "the value of H holds U+001B, a line break or control character, at character 1"},
      {"H", "a\x1f",
       "the value of H holds U+001F, a line break or control character, at character 2"},
      {"H", "a\x7f",
       "the value of H holds U+007F, a line break or control character, at character 2"},
      {"H", "a\xC2\x85z",
       "the value of H holds U+0085, a line break or control character, at character 2"},
      {"H",
       "\xC2\x9B"
       "2J",
       "the value of H holds U+009B, a line break or control character, at character 1"},
      {"H", "a\xE2\x80\xA8",
       "the value of H holds U+2028, a line break or control character, at character 2"},
      // A character outside the 16-bit range counts once.
      {"H", "\xF0\x9F\x98\x80\xE2\x80\xA9",
       "the value of H holds U+2029, a line break or control character, at character 2"},
      // The key is shown with the character escaped, so the line stays one line.
      {"A\rB", "1",
       "the key A\\x0dB holds U+000D, a line break or control character, at character 2"},
      {"A\xE2\x80\xA8", "1",
       "the key A\\u2028 holds U+2028, a line break or control character, at character 2"},
      // A key is checked before its value.
      {"\n", "\r", "the key \\x0a holds U+000A, a line break or control character, at character 1"},
      {"A=B", "1", "the key A=B holds '=' at character 2, which would end it there"},
      {"#A", "1", "the key #A begins with '#', which would make its line a comment"},
      {" \t#A", "1", "the key  \t#A begins with '#', which would make its line a comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    InstallHome h;
    h.writeTool(kConfigTool);
    // Preset so that the comparison below proves the reason was replaced, not added to.
    String reason("untouched");
    EXPECT_FALSE(ConfigWriter::checkSetting(String(c.key), String(c.value), reason));
    EXPECT_EQ(c.reason, reason.utf8());
    const std::string line = "Settings for ux not applied: " + c.reason;

    // With a setting that would do in the same change: nothing of it is applied either.
    StrStrMap settings;
    // A setting that is fine on its own goes in too: one bad entry must stop the whole change, not
    // just its own line.
    settings.put("PORT", "1918");
    settings.put(String(c.key), String(c.value));
    TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(ConfigWriter::writeSettings("ux", settings, "merge"));
    EXPECT_FALSE(ConfigWriter::writeSettings("ux", settings));
    AgentConfig config;
    ConfigSection* basic = config.createInstance("")->addSection("basic");
    basic->writeEntry("PORT", "1918");
    basic->writeEntry(String(c.key), String(c.value));
    EXPECT_FALSE(ConfigWriter(true).writeBasicConfig(&config, "ux"));
    // Three calls, three equal lines: each form reports the refusal once and adds nothing about a
    // tool or a file.
    EXPECT_EQ((std::vector<std::string>{line, line, line}), trace.lines());
    // The last error need not be the whole line, but must be part of it.
    EXPECT_NE(line.find(std::string(TRC1_LastError())), std::string::npos);
    EXPECT_FALSE(h.ran(kConfigTool));
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }
}

TEST(ConfigWriterSettingsTest, TabsAndOtherCharactersStayInTheSettingsFile) {
  InstallHome h;
  h.writeTool(kConfigTool);
  StrStrMap settings;
  // TAB is the one control character here and is allowed. The last byte is not valid UTF-8 and
  // must still reach the file unchanged, having gone through a String.
  const std::string value =
      "a\tb # c=d \xC2\xA0\xC3\xA9\xE2\x80\xAF\xF0\x9F\x98\x80 [x] \\r \xFF";  // TAB, NBSP, ...
  settings.put("K\tA", String(value));
  settings.put("EMPTY", "");
  // A '#' after the first character of a key, or at the start of a value, doesn't turn the line
  // into a comment.
  settings.put("B#", "#");
  String reason("untouched");
  // The keys are checked one at a time before the map is applied. The reason must stay as it was,
  // since a setting that passes leaves it alone.
  Array<String> keys = settings.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String v;
    settings.get(keys[i], v);
    EXPECT_TRUE(ConfigWriter::checkSetting(keys[i], v, reason)) << str(keys[i]);
  }
  EXPECT_EQ("untouched", reason.utf8());
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", settings));
  // The lines come in the order of the put() calls, which here is not alphabetical.
  EXPECT_EQ("K\tA=" + value + " \nEMPTY= \nB#=# \n", h.settingsSeen(kConfigTool));
}

// Without a wait of the caller's, updateConfig waits as long as ZAVAGT_LOCK_WAIT says, in whole
// seconds; anything else there leaves the minute.
TEST(ConfigWriterTest, DefaultLockWaitComesFromTheEnvironment) {
  // The value must be digits only, from 1 to 86400; leading zeros are read as decimal, so "007" is
  // 7000 ms. Anything above the maximum falls back to the minute and is not cut down to the
  // maximum. At the maximum, 86400000 ms still fits an unsigned of 32 bits.
  struct Case {
    const char* value;  // null: unset
    unsigned ms;
  } cases[] = {
      {nullptr, 60000},
      {"5", 5000},
      {"86400", 86400000},
      {"007", 7000},
      {"", 60000},
      {"0", 60000},
      {"-5", 60000},
      {"+5", 60000},
      {" 5", 60000},
      {"5s", 60000},
      {"1.5", 60000},
      {"86401", 60000},
      {"99999999999999999999999", 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testutil::ScopedEnv wait("ZAVAGT_LOCK_WAIT", c.value);
    EXPECT_EQ(c.ms, ConfigWriter::defaultLockWaitMs());
  }
  EXPECT_EQ(60000u, ConfigWriter::DEFAULT_LOCK_WAIT_MS);
}

TEST(ConfigWriterSettingsTest, FallbackNameWhenTheTemporaryDirectoryTakesNoFile) {
  InstallHome h;
  h.writeTool(kConfigTool);
  testutil::makeDirs(h.root() + "/work");
  // The fallback name is relative, so the file lands in the working directory. An own, empty one
  // makes a leftover easy to see.
  ScopedCwd cwd(h.root() + "/work");
  // Names a directory that doesn't exist, so no temporary file can be made there and the writer
  // turns to its fixed name.
  testutil::ScopedEnv tmp("TMPDIR", (h.root() + "/missing").c_str());
  StrStrMap settings;
  settings.put("A", "1");

  TraceCapture trace;
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", settings));
  EXPECT_EQ((Runs{{"-A", "-p", "./.zavxatmp", "ux"}}), h.runs(kConfigTool));
  EXPECT_EQ("A=1 \n", h.settingsSeen(kConfigTool));
  EXPECT_EQ("600\n", h.settingsModeSeen(kConfigTool));
  EXPECT_TRUE(trace.hasLine("Creating temp file with name: ./.zavxatmp"));
  EXPECT_TRUE(listDir(h.root() + "/work").empty());

  // A file or link of that name is never opened, truncated or followed; nothing is run.
  h.forgetRuns(kConfigTool);
  const std::string target = h.root() + "/target";
  // The plain file has just been made and so isn't old enough to be removed as stale. The link
  // points nowhere: an open that followed it would create the target, which the test then looks
  // for.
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
    EXPECT_FALSE(h.ran(kConfigTool));
    EXPECT_TRUE(testutil::exists(".zavxatmp"));
    if (c.link)
      EXPECT_FALSE(testutil::exists(target));
    else
      EXPECT_EQ("keep", testutil::readFile(".zavxatmp"));

    AgentConfig config;
    fill(config);
    ConfigWriter writer(true);
    EXPECT_TRUE(writer.writeBasicConfig(&config, "ux"));  // nothing made, nothing run
    EXPECT_FALSE(h.ran(kConfigTool));
    // Frees the name for the next case; symlink() fails if it is still taken.
    unlink(".zavxatmp");
  }
}

TEST(ConfigWriterSettingsTest, StaleFallbackFileIsRemovedAndAnyOtherIsNamed) {
  InstallHome h;
  h.writeTool(kConfigTool);
  testutil::makeDirs(h.root() + "/work");
  ScopedCwd cwd(h.root() + "/work");
  testutil::ScopedEnv tmp("TMPDIR", (h.root() + "/missing").c_str());
  StrStrMap settings;
  settings.put("A", "1");
  // Access and modification time, one hour back. That is taken to be earlier than the start of
  // this test process, which is what makes a file count as stale.
  const struct timeval anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  // A leftover is removed only if it is a regular file of this user and older than this process.
  // Each case that is left alone breaks one of these conditions and names it in the reason.
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* leftAlone;   // null: removed as stale
    bool needsRoot = false;  // to give a file away
  };
  const Case cases[] = {
      {"a file of this user from before this process",
       [&] {
         testutil::writeFile(".zavxatmp", "stale");
         ASSERT_EQ(0, utimes(".zavxatmp", anHourAgo));
       },
       nullptr},
      {"a file of this user made since", [] { testutil::writeFile(".zavxatmp", "keep"); },
       "it is not older than this process"},
      {"an old directory",
       [&] {
         ASSERT_EQ(0, mkdir(".zavxatmp", 0700));
         ASSERT_EQ(0, utimes(".zavxatmp", anHourAgo));
       },
       "it is not a regular file"},
      {"an old link to an old file of this user",
       [&] {
         testutil::writeFile("old", "keep");
         ASSERT_EQ(0, utimes("old", anHourAgo));
         ASSERT_EQ(0, symlink("old", ".zavxatmp"));
         // lutimes changes the link itself, where utimes would follow it to the file. With link
         // and target both old, only the file type can be the ground for leaving it.
         ASSERT_EQ(0, lutimes(".zavxatmp", anHourAgo));
       },
       "it is not a regular file"},
      {"an old file of another user",
       [&] {
         testutil::writeFile(".zavxatmp", "keep");
         // Giving a file to another user takes root, hence the flag at the end of this case.
         ASSERT_EQ(0, chown(".zavxatmp", 65534, 65534));
         ASSERT_EQ(0, utimes(".zavxatmp", anHourAgo));
       },
       "it belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;
    h.forgetRuns(kConfigTool);
    c.make();
    TraceCapture trace;
    // A removed leftover doesn't end the call: the settings are then written under the same name,
    // applied, and the new file is removed in turn.
    if (c.leftAlone == nullptr) {
      EXPECT_TRUE(ConfigWriter::writeSettings("ux", settings));
      EXPECT_EQ((Runs{{"-A", "-p", "./.zavxatmp", "ux"}}), h.runs(kConfigTool));
      EXPECT_EQ("A=1 \n", h.settingsSeen(kConfigTool));
      EXPECT_TRUE(trace.hasLine("Removed ./.zavxatmp, left behind by an earlier run"));
      EXPECT_FALSE(testutil::exists(".zavxatmp"));
    } else {
      EXPECT_FALSE(ConfigWriter::writeSettings("ux", settings));
      EXPECT_FALSE(h.ran(kConfigTool));
      EXPECT_TRUE(trace.hasLine("An error occurred opening file, ./.zavxatmp, in write-mode"));
      EXPECT_EQ(std::string("An error occurred opening file, ./.zavxatmp, in write-mode: "
                            "./.zavxatmp already exists and is left alone: ") +
                    c.leftAlone,
                TRC1_LastError());
      // lstat looks at the name itself, so a link is found as a link and not as the file it points
      // to.
      struct stat st;
      EXPECT_EQ(0, lstat(".zavxatmp", &st));
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ("keep", testutil::readFile(".zavxatmp"));
      }
      // One of these two calls clears whatever the case made: rmdir takes a directory, unlink a
      // file or link. The other fails, and its result isn't needed.
      rmdir(".zavxatmp");
      unlink(".zavxatmp");
    }
    unlink("old");
  }
}

TEST(ConfigWriterSettingsTest, ToolThatNeverFinishesIsKilledAndTheSettingsFileRemoved) {
  InstallHome h;
  // The shell may run sleep as a child of its own, so ending the shell alone could leave that
  // child running. The messages below therefore speak of the process group.
  const std::string tool = h.writeFile("bin/MorvexConfig", "#!/bin/sh\nsleep 1000\n", 0755);
  // The limit is given in seconds and may be a fraction, which keeps the test short.
  testutil::ScopedEnv limit("ZAVAGT_TOOL_TIMEOUT", "0.2");
  StrStrMap settings;
  settings.put("A", "1");
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  for (int form = 0; form < 2; form++) {
    SCOPED_TRACE(form == 0 ? "writeSettings" : "writeBasicConfig");
    TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(form == 0 ? ConfigWriter::writeSettings("ux", settings)
                           : writer.writeBasicConfig(&config, "ux"));
    // The trace has just the general line. That the time limit ended the tool, and which variable
    // sets it, is found only in the last error.
    EXPECT_EQ(std::vector<std::string>{"Unable to execute command to get config data"},
              trace.lines());
    EXPECT_STREQ(
        "Unable to execute command to get config data: killed with its process group after the "
        "time limit of 0.2 seconds, set by ZAVAGT_TOOL_TIMEOUT",
        TRC1_LastError());
    EXPECT_TRUE(listDir(h.tmp()).empty());
  }

  // The caller's own limits.
  ZAV::CommandLimits limits;
  // The 150 ms passed in take precedence over the 0.2 seconds from the environment, as the 0.15 in
  // the expected line shows.
  limits.timeLimitMs = 150;
  TraceCapture trace(TRC1_DETAIL);
  EXPECT_FALSE(ZAV::runConfigCommand((tool + " -A").c_str(), limits));
  EXPECT_TRUE(trace.hasLine(
      "Command killed with its process group after the time limit of 0.15 seconds, set by "
      "ZAVAGT_TOOL_TIMEOUT: " +
      tool + " -A"));
}

TEST(ConfigWriterSettingsTest, ToolThatAnotherUserCanChangeIsNotRunAsRoot) {
  const std::vector<testutil::UntrustedTool> cases = testutil::untrustedTools();
  // An empty list means that the cases can't be set up for this user, so the test is reported as
  // skipped and not as passed.
  if (cases.empty()) GTEST_SKIP() << "only root refuses, and the cases need the user nobody";
  StrStrMap settings;
  settings.put("A", "1");
  AgentConfig config;
  fill(config);
  ConfigWriter writer(true);
  for (const testutil::UntrustedTool& c : cases) {
    SCOPED_TRACE(c.what);
    InstallHome h;
    h.writeTool(kConfigTool);
    c.make(h, kConfigTool);
    // The expected line is asked for only after the case has been set up in this home.
    const std::string line = c.refusal(h, kConfigTool);
    // All three ways to the tool must refuse with the same single line, including the direct
    // command, which has no settings file to clean up.
    for (int form = 0; form < 3; form++) {
      SCOPED_TRACE(form == 0   ? "writeSettings"
                   : form == 1 ? "writeBasicConfig"
                               : "runConfigCommand");
      TraceCapture trace(TRC1_ERROR);
      bool applied = form == 0   ? ConfigWriter::writeSettings("ux", settings)
                     : form == 1 ? writer.writeBasicConfig(&config, "ux")
                                 : ZAV::runConfigCommand((h.toolPath(kConfigTool) + " -A").c_str());
      EXPECT_FALSE(applied);
      EXPECT_EQ(std::vector<std::string>{line}, trace.lines());
      EXPECT_EQ(line, TRC1_LastError());
      // The settings file goes as on every other path.
      EXPECT_TRUE(listDir(h.tmp()).empty());
    }
    // Checked once for all three forms, since a single run by any of them would show here.
    EXPECT_FALSE(h.ran(kConfigTool));
  }
}

TEST(ConfigWriterSettingsTest, UnsetTemporaryDirectoryMeansTmp) {
  InstallHome h;
  h.writeTool(kConfigTool);
  testutil::ScopedEnv tmp("TMPDIR", nullptr);
  // An empty map is enough, as only the place of the file matters here.
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", StrStrMap()));
  Runs runs = h.runs(kConfigTool);
  ASSERT_EQ(1u, runs.size());
  ASSERT_EQ(4u, runs[0].size());
  EXPECT_EQ("/tmp/zavxa.", runs[0][2].substr(0, runs[0][2].size() - 6));
  // Other processes use /tmp as well, so only this call's own file can be checked, not that the
  // directory is empty.
  EXPECT_FALSE(testutil::exists(runs[0][2]));
}

TEST(ConfigWriterTest, TracedNamesAndClassWords) {
  InstallHome h;
  h.writeTool(kConfigTool);
  AgentConfig config;
  fill(config);
  TraceCapture trace;
  ConfigWriter writer(true);
  // These three calls together reach all six names in the table: building the command, making the
  // temporary file and running the tool happen inside the two settings calls.
  ASSERT_TRUE(writer.writeConfig(&config, "ux", ""));
  ASSERT_TRUE(writer.writeBasicConfig(&config, "ux"));
  ASSERT_TRUE(ConfigWriter::writeSettings("ux", StrStrMap()));

  // Pairs a traced name with its expected class word: the ConfigWriter methods share one word, the
  // helper functions beneath them another.
  const std::map<std::string, unsigned> words = {
      {"ConfigWriter::writeConfig", 0x200},   {"ConfigWriter::writeBasicConfig", 0x200},
      {"ConfigWriter::writeSettings", 0x200}, {"createTempFile", 0x800},
      {"getConfigGetCommand", 0x800},         {"runConfigCommand", 0x800},
  };
  testutil::expectTracedNames(trace, words);
  // The two-argument form runs the three-argument one: two operations, both traced.
  EXPECT_EQ(2, trace.countEvents("ConfigWriter::writeSettings", 0));
}
