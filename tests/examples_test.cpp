// The example programs of examples/, run as a caller would run them against a fresh copy of the
// sample install home: what each prints, and the reason each gives when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "zav.h"

#if !defined(EXAMPLE_READ_STREAM) || !defined(EXAMPLE_CHANGE_CONFIG) || !defined(EXAMPLE_LIST_META)
#error "the example programs must be named"
#endif

// POSIX leaves this declaration to the program. It has to stand outside the unnamed namespace,
// where it would name a different variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A status of -1 with both texts empty means that the program could not be started; a program that
// ran gives 0 or more.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class ExamplesTest : public ::testing::Test {
 protected:
  // Each test gets its own copy because the programs write into the home they are given. The
  // sample is found beside the test source directory, or beside the current directory when the
  // variable is unset; a failed copy throws and so fails the test.
  void SetUp() override {
    const char* source = std::getenv("ZAVAGT_TEST_SOURCE");
    home_ = tmp_.file("home");
    fs::copy(std::string(source ? source : ".") + "/../examples/home", home_,
             fs::copy_options::recursive);
  }

  // Runs the program with args; the environment names no install home and no trace settings.
  Result run(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program}, env;
    argv.insert(argv.end(), args.begin(), args.end());
    for (char** e = environ; *e; e++) {
      std::string entry = *e;
      // The first name is matched with its '=', so only that variable is dropped; the second is a
      // prefix, which drops every variable that begins with it.
      if (entry.rfind("MORVEXHOME=", 0) != 0 && entry.rfind("VTB_TRACE", 0) != 0)
        env.push_back(entry);
    }
    // These arrays point into the strings of argv and env, so neither vector may change from here
    // until the spawn. Both end in a null pointer, as posix_spawn requires.
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // Output goes to files and not pipes, so a program that prints a lot cannot block while this
    // process waits for it. The names are the same in every run, and O_TRUNC removes what the run
    // before left.
    std::string outPath = tmp_.file("stdout"), errPath = tmp_.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid;
    Result r;
    // posix_spawn returns the error number itself. The program must be given as a path, since PATH
    // is not searched.
    int rc = posix_spawn(&pid, program, &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives 128 plus its number, as a shell does: signal 11 gives 139,
    // which no test here expects.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = testutil::readFile(outPath);
    r.err = testutil::readFile(errPath);
    return r;
  }

  // Takes the home without a trailing slash; the result is compared with the path the program
  // prints, so the two must agree to the character.
  std::string configFile(const std::string& home) const {
    return home + "/config/" + testutil::text(ZAV::Util::getHostName()) + "_ux.cfg";
  }

  testutil::TempDir tmp_;
  std::string home_;
};

TEST_F(ExamplesTest, ListMetaListsTheSectionsAndItemsOfTheLatestDescriptor) {
  Result r = run(EXAMPLE_LIST_META, {home_, "ux"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "agent ux\n"
            "section basic\n"
            "  constant ZELCONNECT = YES\n"
            "  property HOSTNAME (required)\n"
            "  property NETWORKPROTOCOL (required) default tcp\n"
            "  property PORTNUMBER (required) default 1918\n"
            "  property MIRROR (optional)\n"
            "  property ENCRYPTIONKEY (optional)\n"
            "section logfile (repeatable) key LOGNAME\n"
            "  property PATH (required)\n"
            "  property INTERVAL (optional) default 60\n"
            "  property CODEPAGE (optional) default UTF-8\n");
}

TEST_F(ExamplesTest, ChangeConfigSavesWhatReadStreamShows) {
  // The sample home ships no configuration file: the first change makes it.
  Result r = run(EXAMPLE_CHANGE_CONFIG, {home_, "ux", "logfile", "PATH", "/var/log/a b"});
  // The later steps build on this save, so the test stops here if it failed.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved " + configFile(home_) + "\n");
  r = run(EXAMPLE_CHANGE_CONFIG, {home_, "ux", "basic", "HOSTNAME", "zhost"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(EXAMPLE_CHANGE_CONFIG, {home_, "ux", "logfile", "PATH", "/var/log/c"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The basic section survives the later save, and the changed entry holds its last value.
  r = run(EXAMPLE_READ_STREAM, {configFile(home_)});
  EXPECT_EQ(r.status, 0) << r.err;
  // Sections come out in the order in which the changes made them, logfile before basic. A single
  // PATH line shows that the third change replaced the entry and did not add a second one.
  EXPECT_EQ(r.out,
            "instance \"\"\n"
            "  section logfile\n"
            "    PATH = /var/log/c\n"
            "  section basic\n"
            "    HOSTNAME = zhost\n");
}

TEST_F(ExamplesTest, FailuresPrintTheLibrarysReason) {
  std::string bad = tmp_.file("bad.cfg");
  testutil::writeFile(bad, "INSTANCE=a [\n\tSECTION=s [ { =v }  ]\n]\n");
  std::string missingHome = tmp_.file("missing");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {EXAMPLE_READ_STREAM,
       {bad},
       bad + ": key was blank for:  { =v }  ]: not a valid config data stream\n"},
      {EXAMPLE_READ_STREAM, {tmp_.file("none.cfg")}, tmp_.file("none.cfg") + ": cannot be read\n"},
      {EXAMPLE_LIST_META,
       {home_, "zz"},
       "cannot load the metadata: Could not find a deployment descriptor in: " + home_ +
           "/config/: no file named zz_dd_<version>.xml in " + home_ + "/config/\n"},
      {EXAMPLE_CHANGE_CONFIG,
       {missingHome, "ux", "basic", "A", "1"},
       "cannot change the configuration: Agent ux is not installed in " + missingHome +
           "/: nothing was changed\n"},
      {EXAMPLE_CHANGE_CONFIG,
       {home_, "a/b", "basic", "A", "1"},
       "cannot change the configuration: AgentContext::change: refused product code \"a/b\": it "
       "holds '/' or a NUL character\n"},
  };
  // The whole of stderr is compared, so a changed wording in the library shows up here; stdout
  // must stay empty when a program fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = run(c.program, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A configuration file that breaks is never overwritten by a change.
  testutil::writeFile(configFile(home_), "INSTANCE= [\n");
  // The instance is never closed, so the program cannot read what it should change. Only the start
  // of the reason is checked; what counts is that the file still holds the same bytes.
  Result r = run(EXAMPLE_CHANGE_CONFIG, {home_, "ux", "basic", "A", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("cannot change the configuration: ", 0), 0u) << r.err;
  EXPECT_EQ(testutil::readFile(configFile(home_)), "INSTANCE= [\n");
}

TEST_F(ExamplesTest, WrongArgumentCountsShowTheUsage) {
  for (const char* program : {EXAMPLE_READ_STREAM, EXAMPLE_CHANGE_CONFIG, EXAMPLE_LIST_META}) {
    SCOPED_TRACE(program);
    Result r = run(program, {});
    // Status 2 tells wrong usage from a failed operation, which gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << r.err;
  }
}

}  // namespace
