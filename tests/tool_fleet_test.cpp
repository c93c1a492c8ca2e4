// What zavagt gives a deployment job or the Ansible collection that runs it on many hosts: values
// read from a file or standard input instead of the command line, the list of installed agents,
// the mode, owner and group of a file a change creates, a backup of the file a change replaces,
// and a diff of only what the change touched. The tool runs as a program against a fresh copy of
// examples/home for every test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil.h"
#include "zav.h"

#ifndef ZAVAGT_TOOL
#error "ZAVAGT_TOOL must name the built zavagt program"
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::readFile;
using testutil::writeFile;

// status holds the exit code, or 128 plus the signal number when a signal ended the tool, so a
// crash never equals the 0, 1 or 2 the tests expect. A tool killed by signal 11 gives 139.
struct Result {
  int status;
  std::string out;
  std::string err;
};

std::string hostName() {
  ZAV::CharStar name = ZAV::Util::getHostName().c_str();
  // The characters are copied into the returned std::string before name is destroyed.
  return name.get();
}

// lstat describes a symbolic link itself, not its target. When the call fails the mode is 0, so a
// comparison with an expected mode such as 0640 fails instead of reading leftover data.
struct stat statOf(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// GoogleTest builds a new fixture object for each test, so no test sees the files another one
// made. A test arranges files under home_, calls run, then checks the Result and the files the
// tool left. Several runs within one test share the same home and build on each other.
class ToolFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ must not hold an earlier copy here: without an overwrite option fs::copy reports an
    // error for a file that is already there. A test that calls SetUp again has to remove home_
    // first.
    home_ = tmp_.file("home");
    const char* source = std::getenv("ZAVAGT_TEST_SOURCE");
    fs::copy(std::string(source ? source : ".") + "/../examples/home", home_,
             fs::copy_options::recursive);
  }

  // Runs the tool with --home naming the copy, args after it, and input on standard input.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    // Each run reuses these three paths. The Result holds copies of the text, so an earlier Result
    // stays valid after the next run overwrites the files.
    const std::string in = tmp_.file("stdin"), out = tmp_.file("stdout"), err = tmp_.file("stderr");
    writeFile(in, input);
    std::vector<std::string> argv = {ZAVAGT_TOOL, "--home", home_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers are taken only once argv is complete, because a later insert could move the
    // strings and leave the pointers dangling. execv also needs the closing null pointer.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // dup2 returns the new descriptor, hence the comparison with 0, 1 and 2. The child leaves
      // with _exit so that it neither runs the test program's exit handlers nor flushes its copied
      // output buffers. Status 126 means the redirection failed, 127 that the tool could not be
      // started.
      if (i < 0 || o < 0 || e < 0 || dup2(i, 0) != 0 || dup2(o, 1) != 1 || dup2(e, 2) != 2)
        _exit(126);
      // A trace setting in the caller's environment must not reach the tool. This runs in the
      // child, so the test program's own environment is unchanged.
      unsetenv("VTB_TRACE");
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    int status = -1;
    // The output files are read only after the child has ended, when they are complete.
    waitpid(pid, &status, 0);
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(out),
                  readFile(err)};
  }

  // The name contains the host's name, so it is computed rather than written into the expected
  // texts.
  std::string configFile() const { return home_ + "/config/" + hostName() + "_ux.cfg"; }

  testutil::TempDir tmp_;
  std::string home_;
};

// The starting point for tests that need an existing file. INTERVAL=30 is the entry they change,
// mostly to 45.
const char kLogfile[] =
    "INSTANCE=web [\n\tSECTION=logfile:syslog [ { LOGNAME=syslog }  "
    "{ PATH=/var/log/syslog }  { INTERVAL=30 }  ]\n]\n";

// A key keeps the place where it first appeared, and the last value given for it wins, with
// operands counting after the file. LOGNAME=a on the first line and LOGNAME=syslog on the last
// therefore give one LOGNAME=syslog, still in front.
TEST_F(ToolFleetTest, ValuesFromComeFirstAndTheOperandsAfterThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "config set ux logfile:syslog -i web"
    std::string input;
    // The order of the entries counts. An '=' inside a value is stored with a backslash before it,
    // so the input b=c is expected as b\=c.
    std::string values;  // what the file then holds of the section
  } cases[] = {
      {"a file",
       {"--values-from", "@FILE@"},
       "",
       "{ LOGNAME=syslog }  { PATH=/var/log/syslog }  { INTERVAL=30 }"},
      {"standard input, without a last line end",
       {"--values-from", "-"},
       "LOGNAME=syslog\nPATH=/var/log/syslog\nINTERVAL=30",
       "{ LOGNAME=syslog }  { PATH=/var/log/syslog }  { INTERVAL=30 }"},
      {"an operand replaces the file's value in its place",
       {"--values-from", "-", "INTERVAL=45", "LOGNAME=messages"},
       "LOGNAME=syslog\nPATH=/var/log/syslog\nINTERVAL=30\n",
       "{ LOGNAME=messages }  { PATH=/var/log/syslog }  { INTERVAL=45 }"},
      {"a key twice in the file takes the last, '=' and blanks within the value kept",
       {"--values-from", "-"},
       "LOGNAME=a\nPATH=/var/log/a b=c\nINTERVAL=30\nLOGNAME=syslog\n",
       "{ LOGNAME=syslog }  { PATH=/var/log/a b\\=c }  { INTERVAL=30 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must create the configuration file from nothing, otherwise entries saved by the
    // case before would be merged into the result.
    fs::remove_all(home_);
    SetUp();
    const std::string file = tmp_.file("values");
    writeFile(file, "LOGNAME=syslog\nPATH=/var/log/syslog\nINTERVAL=30\n", 0600);
    std::vector<std::string> args = {"config", "set", "ux", "logfile:syslog", "-i", "web"};
    // The table cannot know the temporary path, so @FILE@ stands for it until here.
    for (const std::string& a : c.args) args.push_back(a == "@FILE@" ? file : a);
    Result r = run(args, c.input);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(configFile() + ": changed\n", r.out);
    // The brackets are part of the search, so an additional entry or a different order fails as
    // well.
    EXPECT_NE(std::string::npos, readFile(configFile()).find("[ " + c.values + "  ]"))
        << readFile(configFile());
  }
}

// Every refusal is a usage error that names the line or the key, never a value, and changes
// nothing.
TEST_F(ToolFleetTest, ValuesFromRefusalsNameTheLineAndNeverTheValue) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string input;
    const char* says;
  } cases[] = {
      {"an empty line",
       {"config", "set", "ux", "logfile:syslog", "-i", "web"},
       "LOGNAME=zsecret\n\nPATH=/x\n",
       "--values-from standard input: line 2 is not a KEY=VALUE line; nothing was changed"},
      {"a line without '='",
       {"config", "set", "ux", "logfile:syslog", "-i", "web"},
       "LOGNAME=syslog\nPATH=/x\nzsecret\n",
       "--values-from standard input: line 3 is not a KEY=VALUE line"},
      {"an empty key",
       {"basic", "set", "ux"},
       "=zsecret\n",
       "--values-from standard input: line 1 is not a KEY=VALUE line"},
      {"a value the file would not keep",
       {"config", "set", "ux", "logfile:syslog", "-i", "web"},
       "LOGNAME=zsecret \n",
       "white space at the start or end of the key or value of LOGNAME is not kept"},
      {"a line end the settings file cannot hold, written as CR",
       {"basic", "set", "ux"},
       "ENCRYPTIONKEY=zsec\rret\n",
       "ENCRYPTIONKEY"},
      {"no setting at all",
       {"basic", "set", "ux"},
       "",
       "no KEY=VALUE given, neither as an operand nor in --values-from"},
  };
  // One baseline serves all cases: none of them may change the home, so it is not copied again
  // between them.
  const std::string settings = readFile(home_ + "/config/ux.settings");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"--values-from", "-"});
    Result r = run(args, c.input);
    // Status 2 is a usage error. A failure met while carrying out a valid command gives 1, as for
    // the unreadable file in a later test.
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    // The search is for zsec and not zsecret because one case splits the value with a carriage
    // return, and its first half must not show either.
    EXPECT_EQ(std::string::npos, r.err.find("zsec")) << r.err;
    EXPECT_FALSE(fs::exists(configFile()));
    EXPECT_EQ(settings, readFile(home_ + "/config/ux.settings"));
  }
}

TEST_F(ToolFleetTest, BasicSetTakesItsSecretFromStandardInput) {
  // HOSTNAME comes both ways, as zms0 on standard input and zms1 as an operand, and the operand
  // must win. --diff is given because it prints settings, which is where the secret could show.
  Result r = run({"basic", "set", "ux", "--values-from", "-", "--diff", "HOSTNAME=zms1"},
                 "ENCRYPTIONKEY=zsecret9\nHOSTNAME=zms0\n");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("zsecret9")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("+ENCRYPTIONKEY=******** (changed)")) << r.out;
  const std::string kept = readFile(home_ + "/config/ux.settings");
  // Only the printed diff is masked; the settings file must hold the real value. The line end in
  // the search proves nothing follows the value.
  EXPECT_NE(std::string::npos, kept.find("ENCRYPTIONKEY=zsecret9\n")) << kept;
  EXPECT_NE(std::string::npos, kept.find("HOSTNAME=zms1\n")) << kept;
}

TEST_F(ToolFleetTest, ValuesFromAreNotReadThroughAnAgentUsersLink) {
  // The content is valid, so the refusal further down can only be due to the link.
  writeFile(tmp_.file("values"), "LOGNAME=syslog\nPATH=/x\nINTERVAL=30\n", 0600);
  Result r = run({"config", "set", "ux", "logfile:syslog", "-i", "web", "--values-from",
                  tmp_.file("missing")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot read --values-from " + tmp_.file("missing")))
      << r.err;
  // The check of the missing file above runs for every user; only the rest needs root, to give the
  // link another owner.
  if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "the user nobody is missing";
  ASSERT_EQ(0, symlink(tmp_.file("values").c_str(), tmp_.file("planted").c_str()));
  // lchown changes the owner of the link itself and leaves the file it points to alone.
  ASSERT_EQ(0, lchown(tmp_.file("planted").c_str(), nobody->pw_uid, nobody->pw_gid));
  r = run({"config", "set", "ux", "logfile:syslog", "-i", "web", "--values-from",
           tmp_.file("planted")});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("refusing to follow symbolic link")) << r.err;
  EXPECT_FALSE(fs::exists(configFile()));
}

TEST_F(ToolFleetTest, AgentsListsTheInstalledAgents) {
  Result r = run({"agents", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  json agents = json::parse(r.out);
  // The example home has two descriptors for ux, yet the agent is listed once.
  ASSERT_EQ(1u, agents["agents"].size()) << r.out;
  const json& ux = agents["agents"][0];
  EXPECT_EQ("ux", ux["productCode"]);
  EXPECT_EQ("Sample UNIX host agent", ux["description"]);
  // The latest of the two descriptors.
  EXPECT_EQ(home_ + "/config/ux_dd_062300.xml", ux["descriptor"]);
  EXPECT_EQ(configFile(), ux["configFile"]);
  EXPECT_EQ(false, ux["configFileExists"]);

  // With its file present, ux loses the "(none yet)" mark, while ab, which has only a descriptor,
  // carries it.
  writeFile(configFile(), kLogfile);
  writeFile(home_ + "/config/ab_dd_010000.xml",
            "<agent><id>ab</id><productDescription>Second agent</productDescription></agent>\n");
  r = run({"agents"});
  ASSERT_EQ(0, r.status) << r.err;
  // The whole output is compared: four fields separated by tabs, and ab before ux although its
  // descriptor was added later.
  EXPECT_EQ("ab\tSecond agent\t" + home_ + "/config/ab_dd_010000.xml\t" + home_ + "/config/" +
                hostName() + "_ab.cfg (none yet)\n" + "ux\tSample UNIX host agent\t" + home_ +
                "/config/ux_dd_062300.xml\t" + configFile() + "\n",
            r.out);

  // A home without a config directory is an empty list and a success, not an error.
  fs::remove_all(home_ + "/config");
  r = run({"agents", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(json::parse("{\"agents\": []}"), json::parse(r.out));
}

TEST_F(ToolFleetTest, ModeOwnerAndGroupAreThoseOfAFileTheChangeCreates) {
  std::vector<std::string> args = {"config",     "set",    "ux",   "logfile:syslog", "-i",
                                   "web",        "--mode", "0640", "LOGNAME=syslog", "PATH=/x",
                                   "INTERVAL=30"};
  const bool root = geteuid() == 0;
  // Giving a file to another user needs root, so other users test the mode alone. The owner is
  // given by name and the group by number, which covers both forms.
  if (root) args.insert(args.end(), {"--owner", "nobody", "--group", "0"});
  Result r = run(args);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  struct stat st = statOf(configFile());
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky, so a stray special bit fails too.
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(getpwnam("nobody")->pw_uid, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
  }

  // A file that is there keeps its own, and a note says so.
  r = run({"config", "set", "ux", "logfile:syslog", "-i", "web", "--mode", "600", "INTERVAL=45"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("exists and keeps its mode, owner and group")) << r.err;
  // The second run asked for 600, but the file still has the 0640 it was created with.
  EXPECT_EQ(0640u, statOf(configFile()).st_mode & 07777);
  EXPECT_EQ(st.st_uid, statOf(configFile()).st_uid);

  struct Bad {
    std::vector<std::string> options;
    // A malformed mode is a usage error, 2. A well-formed user or group name that does not exist
    // is found only by looking it up and gives 1.
    int status;
    const char* says;
  } bad[] = {
      {{"--mode", "999"}, 2, "--mode 999: not an octal mode from 0 to 0777"},
      {{"--mode", "4755"}, 2, "--mode 4755: not an octal mode"},
      {{"--mode", ""}, 2, "--mode : not an octal mode"},
      {{"--owner", "no-such-user-zv"}, 1, "No such user: no-such-user-zv"},
      {{"--group", "no-such-group-zv"}, 1, "No such group: no-such-group-zv"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.says);
    // The suffix selects a file that does not exist yet, so the options would apply to a new file,
    // and its absence afterwards shows that the refusal came before anything was created.
    std::vector<std::string> other = {"config",     "set", "ux",  "logfile:syslog", "-s",
                                      "other",      "-i",  "web", "LOGNAME=syslog", "PATH=/x",
                                      "INTERVAL=30"};
    other.insert(other.end(), b.options.begin(), b.options.end());
    r = run(other);
    EXPECT_EQ(b.status, r.status);
    EXPECT_NE(std::string::npos, r.err.find(b.says)) << r.err;
    EXPECT_FALSE(fs::exists(home_ + "/config/" + hostName() + "_ux_other.cfg"));
  }
}

TEST_F(ToolFleetTest, BackupKeepsTheFileAsItWasAndIsNamedInTheAnswer) {
  writeFile(configFile(), kLogfile, 0640);
  Result r = run({"config", "set", "ux", "logfile:syslog", "-i", "web", "INTERVAL=45", "--backup"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string prefix = configFile() + ": changed\nbackup: ";
  // rfind with position 0 matches only at the start. This must be an ASSERT, since the substr
  // below throws when the output is shorter than the prefix.
  ASSERT_EQ(0u, r.out.rfind(prefix, 0)) << r.out;
  // The last 1 taken off is the line end.
  const std::string backup = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  // <file>.20261225T154500Z~
  EXPECT_EQ(configFile().size() + 18, backup.size()) << backup;
  EXPECT_EQ(0u, backup.rfind(configFile() + ".", 0)) << backup;
  EXPECT_EQ("Z~", backup.substr(backup.size() - 2));
  EXPECT_EQ(kLogfile, readFile(backup));
  EXPECT_EQ(0640u, statOf(backup).st_mode & 07777);

  r = run(
      {"config", "delete", "ux", "logfile:syslog", "-i", "web", "INTERVAL", "--backup", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  json answer = json::parse(r.out);
  ASSERT_TRUE(answer.contains("backup")) << r.out;
  const std::string second = answer["backup"];
  EXPECT_NE(backup, second);
  // The second backup holds the state just before the delete, with the 45 set by the first run,
  // while the live file no longer has the key.
  EXPECT_NE(std::string::npos, readFile(second).find("INTERVAL=45"));
  EXPECT_EQ(std::string::npos, readFile(configFile()).find("INTERVAL"));

  // No save, no backup.
  r = run(
      {"config", "delete", "ux", "logfile:syslog", "-i", "web", "INTERVAL", "--backup", "--json"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(json::parse(r.out).contains("backup")) << r.out;
  r = run({"config", "set", "ux", "logfile:syslog", "-i", "web", "INTERVAL=5", "--backup",
           "--dry-run"});
  // The comparison is exact, so a backup line in a dry run would fail it.
  EXPECT_EQ(configFile() + ": changed (dry run, nothing written)\n", r.out);
}

TEST_F(ToolFleetTest, DiffCoversOnlyTheInstancesAndSectionsTheChangeTouched) {
  // The sections a and c and the unnamed instance are there as bystanders: a diff that covered too
  // much would include them.
  writeFile(configFile(),
            "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=zhost }  ]\n]\n"
            "INSTANCE=web [\n\tSECTION=logfile:a [ { LOGNAME=a }  { PATH=/a }  ]\n"
            "\tSECTION=logfile:b [ { LOGNAME=b }  { PATH=/b }  ]\n"
            "\tSECTION=logfile:c [ { LOGNAME=c }  { PATH=/c }  ]\n]\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* before;  // the diff's JSON, as instance:section ids
    const char* after;
  } cases[] = {
      {"one entry of one section",
       {"config", "set", "ux", "logfile:b", "-i", "web", "PATH=/bb"},
       "web:logfile/b",
       "web:logfile/b"},
      {"a new section",
       {"config", "set", "ux", "logfile:d", "-i", "web", "LOGNAME=d", "PATH=/d", "--force"},
       "web:",
       "web:logfile/d"},
      {"a new instance",
       {"config", "set", "ux", "logfile:a", "-i", "east", "LOGNAME=a", "PATH=/a", "--force"},
       "",
       "east:logfile/a"},
      {"a removed section",
       {"config", "delete", "ux", "logfile:a", "-i", "web"},
       "web:logfile/a",
       "web:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The dry run leaves the file as it was, so every case starts from the same content.
    args.insert(args.end(), {"--dry-run", "--diff", "--json"});
    Result r = run(args);
    ASSERT_EQ(0, r.status) << r.err;
    json diff = json::parse(r.out)["diff"];
    // Reduces a configuration to a short text: instances joined by ';', sections within them by
    // ','. A diff that also listed the neighbours of b would read
    // web:logfile/a,logfile/b,logfile/c instead of web:logfile/b.
    auto shape = [](const json& config) {
      std::string out;
      for (const json& instance : config["instances"]) {
        // The name and colon are written even for an instance without sections. That keeps "web:",
        // an instance where the section is absent, apart from the empty text, where the instance
        // itself is absent.
        out += (out.empty() ? "" : ";") + instance["name"].get<std::string>() + ":";
        std::string sections;
        for (const json& s : instance["sections"])
          sections += (sections.empty() ? "" : ",") + s["name"].get<std::string>() + "/" +
                      s["id"].get<std::string>();
        out += sections;
      }
      return out;
    };
    EXPECT_EQ(c.before, shape(diff["before"])) << r.out;
    EXPECT_EQ(c.after, shape(diff["after"])) << r.out;
  }
}

}  // namespace
