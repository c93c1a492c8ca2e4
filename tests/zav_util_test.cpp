/*
 * Checks the ZAV::Util helpers against the real system: child processes, temporary files,
 * environment variables and the host name. Results are turned from ZAV strings into std::string
 * bytes and compared with tables of expected values. Output arguments are often filled with marker
 * values first, so a call that fails must be seen to leave them alone, or to reset them where that
 * is the rule. Tests that start commands also ask waitpid whether a child was left behind. The
 * install home is state of the whole process, so the tests change it and the environment through
 * scoped objects that undo it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zav.h"

using ZAV::Array;
using ZAV::String;
using ZAV::Util;

namespace {

// The size is passed along with the pointer, so text with an embedded NUL is compared whole.
std::string utf8(const String& s) {
  ZAV::CharStar c = s.c_str();
  return std::string(c.get(), c.size());
}

std::vector<std::string> strings(const Array<String>& a) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < a.getSize(); i++) out.push_back(utf8(a[i]));
  return out;
}

// No child of this process is left running or unreaped.
bool noChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The C++ literals add a layer of escaping. The row for it's is the command text 'it'\''s': a
// quoted piece, an escaped apostrophe and another quoted piece, which join into one word because
// no blank separates them.
TEST(UtilTest, SplitCommandFollowsShellWordRules) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Blanks alone yield no word, but an empty pair of quotes yields an empty one. Within double
  // quotes a backslash goes only before $, a backquote, a double quote, another backslash or a
  // line end, so \$ becomes $ while \x keeps its backslash. Within single quotes it is an ordinary
  // character. A backslash before a line end vanishes together with it: it joins a and b when it
  // touches both, and adds no word when it stands between blanks.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a b\tc\nd", {"a", "b", "c", "d"}},
      {"  lead   trail  ", {"lead", "trail"}},
      // No operators and no expansion: hostile text stays inert words.
      {"a; rm -rf x", {"a;", "rm", "-rf", "x"}},
      {"echo $(id) `id` $HOME ~", {"echo", "$(id)", "`id`", "$HOME", "~"}},
      {"a|b>c<d&e&&f #g", {"a|b>c<d&e&&f", "#g"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"'it'\\''s'", {"it's"}},
      {"pre'mid'\"post\"x", {"premidpostx"}},
      {"'' \"\" x", {"", "", "x"}},
      {"''\"\"", {""}},
      {"'a\\b $x \"y\"'", {"a\\b $x \"y\""}},
      {"\"a\\$b\\`c\\\"d\\\\e\\xf'g\"", {"a$b`c\"d\\e\\xf'g"}},
      {"\"$(id) `id`\"", {"$(id) `id`"}},
      {"a\\ b \\'c \\\\", {"a b", "'c", "\\"}},
      {"a\\\nb", {"ab"}},
      {"\"a\\\nb\"", {"ab"}},
      {"a \\\n b", {"a", "b"}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", {"caf\xC3\xA9", "\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases) {
    Array<String> words;
    // A line without words is still a success, so a caller that needs a program name must check
    // the array's size itself.
    EXPECT_TRUE(Util::splitCommand(c.line, words)) << c.line;
    EXPECT_EQ(c.words, strings(words)) << testing::PrintToString(c.line);
  }
}

// The less obvious lines are "abc\", where the escaped quote does not close the text, and "'"',
// where the quoted apostrophe is complete but the one after it opens a quote with no end.
TEST(UtilTest, SplitCommandRefusesUnterminatedQuotesAndTrailingBackslash) {
  for (const char* line : {"'abc", "\"abc", "a 'b' 'c", "\"abc\\\"", "abc\\", "'a'\"b", "\"'\"'"}) {
    Array<String> words;
    // Several lines hold complete words before the broken one, so this entry shows that a refusal
    // neither clears the array nor adds the words found so far.
    words.append("kept");
    EXPECT_FALSE(Util::splitCommand(line, words)) << line;
    EXPECT_EQ(std::vector<std::string>{"kept"}, strings(words));
  }
}

TEST(UtilTest, RunCommandReportsExitStatus) {
  struct Case {
    const char* command;
    int status;
  };
  // A program that exits gives its own code, 0 to 255. One ended by a signal gives 128 plus the
  // signal number, as shells report it: SIGTERM is 15, so the status is 143. The single quotes let
  // $$ reach sh, which replaces it with its own pid.
  const Case cases[] = {
      {"/bin/sh -c 'exit 0'", 0},
      {"/bin/sh -c 'exit 3'", 3},
      {"/bin/sh -c 'exit 255'", 255},
      {"/bin/sh -c 'kill -TERM $$'", 128 + SIGTERM},
      {"/bin/sh -c 'kill -KILL $$'", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    // No exit code or signal gives -77, so a call that returned true without storing a status
    // would show.
    int status = -77;
    String out, err;
    EXPECT_TRUE(Util::runCommand(c.command, status, out, err, "", false)) << c.command;
    EXPECT_EQ(c.status, status) << c.command;
  }
  EXPECT_TRUE(noChildren());
}

TEST(UtilTest, RunCommandFailsWithoutTouchingOutputsWhenNothingRuns) {
  testutil::TempDir dir;
  // Mode 0644 has no execute bit, so the script exists but cannot be started.
  testutil::writeFile(dir.file("script"), "#!/bin/sh\necho ran\n", 0644);
  const std::string notExecutable = dir.file("script");
  const std::string directory = dir.path();
  // The first three lines give no command to start, and the others name something that cannot be
  // executed. Both kinds must come back as false, not as an exit status of a child that failed to
  // start the program.
  for (const std::string& command :
       {std::string(""), std::string(" \t\n"), std::string("'unterminated"),
        std::string("/nonexistent/zav-program"), std::string("zav-no-such-program-on-path"),
        notExecutable, directory}) {
    int status = -77;
    String out("out"), err("err");
    EXPECT_FALSE(Util::runCommand(command.c_str(), status, out, err, "input", false)) << command;
    EXPECT_EQ(-77, status) << command;
    EXPECT_EQ("out", utf8(out));
    EXPECT_EQ("err", utf8(err));
  }
  EXPECT_TRUE(noChildren());
}

TEST(UtilTest, RunCommandPassesWordsAsArgumentsWithoutAShell) {
  testutil::TempDir dir;
  int status = -1;
  String out, err;
  // The word after the script becomes $0, and the rest become "$@". printf repeats its format for
  // each of them, so the bars show where each argument ends: the empty one appears as two bars in
  // a row, and $HOME arrives unexpanded.
  ASSERT_TRUE(Util::runCommand("/bin/sh -c 'printf \"%s|\" \"$@\"' sh 'a b' '' \"c\\\"d\" $HOME",
                               status, out, err, "", false));
  EXPECT_EQ(0, status);
  EXPECT_EQ("a b||c\"d|$HOME|", utf8(out));

  const std::string pwned = dir.file("pwned");
  // The words are separated by single blanks because echo joins its arguments that way. The output
  // can then be compared with the text after "echo ", which is what substr(5) leaves.
  std::string hostile = "echo a; touch " + pwned + " $(id) `id` | cat > " + pwned;
  ASSERT_TRUE(Util::runCommand(hostile.c_str(), status, out, err, "", false));
  EXPECT_EQ(hostile.substr(5) + "\n", utf8(out));
  // A shell would have created this file through either touch or the redirection.
  EXPECT_FALSE(testutil::exists(pwned));
}

TEST(UtilTest, RunCommandCollectsLargeOutputAndErrorAtOnce) {
  int status = -1;
  String out, err;
  // Both streams are written at the same time, each far beyond what a pipe holds.
  const char* command = R"(/bin/sh -c '(head -c 5000000 /dev/zero | tr "\0" a) & )"
                        R"(head -c 3000000 /dev/zero | tr "\0" b >&2; wait')";
  // Reading one stream to its end before the other would hang here: the child blocks on the full
  // pipe nobody reads, and the stream being read does not end.
  ASSERT_TRUE(Util::runCommand(command, status, out, err, "", false));
  EXPECT_EQ(0, status);
  ASSERT_EQ(5000000u, out.length());
  ASSERT_EQ(3000000u, err.length());
  EXPECT_EQ(std::u16string::npos, out.str().find_first_not_of(u'a'));
  EXPECT_EQ(std::u16string::npos, err.str().find_first_not_of(u'b'));
}

TEST(UtilTest, RunCommandFeedsInputAndDecodesOutput) {
  int status = -1;
  String out, err;
  // With no input, cat ends only when its standard input is closed, so this call would hang if the
  // write end stayed open.
  ASSERT_TRUE(Util::runCommand("cat", status, out, err, "", false));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(out.empty());

  // Each line is 16 bytes, so the loop stops at exactly 3000000. cat writes while it reads, so the
  // caller has to take output while it is still feeding input, or both sides block on full pipes.
  std::string big;
  while (big.size() < 3000000) big += "line caf\xC3\xA9 \xF0\x9F\x98\x80\n";
  String input(big.c_str());
  ASSERT_TRUE(Util::runCommand("cat", status, out, err, input, false));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(out == input);
  EXPECT_TRUE(err.empty());

  // Bytes that are not UTF-8 are kept as they came.
  ASSERT_TRUE(Util::runCommand("printf '\\377ok\\351'", status, out, err, "", false));
  // Octal 377 is 0xFF and 351 is 0xE9. Each invalid byte becomes the unit 0xDC00 plus its value,
  // and c_str() turns it back into that byte.
  EXPECT_EQ(u"\xDCFFok\xDCE9", out.str());
  EXPECT_STREQ("\xFFok\xE9", out.c_str().get());
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The input
// is far larger than a pipe holds, so the caller is still writing when the child stops reading.
TEST(UtilTest, ChildClosingItsInputEarlyDoesNotHurtTheCaller) {
  String input(("first\n" + std::string(4000000, 'x')).c_str());
  // The children close the input unread, take three bytes, or take one line. An input only partly
  // consumed is no failure: the call returns true with the child's status and output.
  const char* commands[] = {"/bin/sh -c 'exec 0<&-; echo done'", "head -c 3",
                            "/bin/sh -c 'read line; echo done'"};
  for (const char* command : commands) {
    int status = -1;
    String out, err;
    ASSERT_TRUE(Util::runCommand(command, status, out, err, input, false)) << command;
    EXPECT_EQ(0, status) << command;
    EXPECT_FALSE(out.empty()) << command;
  }
  // The caller is still alive, SIGPIPE is neither pending nor left blocked.
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  // With a null set this changes nothing and only fetches the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  EXPECT_TRUE(noChildren());
}

TEST(UtilTest, RunCommandAppendsOrReplacesOutputs) {
  const char* command = "/bin/sh -c 'echo o; echo e >&2'";
  int status = -1;
  String out("pre:"), err("E:");
  ASSERT_TRUE(Util::runCommand(command, status, out, err, "", true));
  EXPECT_EQ("pre:o\n", utf8(out));
  EXPECT_EQ("E:e\n", utf8(err));
  // The same Strings are used again, so the text of the first call must be gone and not just the
  // prefixes.
  ASSERT_TRUE(Util::runCommand(command, status, out, err, "", false));
  EXPECT_EQ("o\n", utf8(out));
  EXPECT_EQ("e\n", utf8(err));
}

TEST(UtilTest, ReadFileRefusesWhatIsNotARegularFile) {
  testutil::TempDir dir;
  ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("nowhere", dir.file("dangling").c_str()));
  struct Case {
    std::string path;
    int error;
  };
  // The dangling link gives ENOENT because links are followed. A plain open of a FIFO for reading
  // waits for a writer, so a wrong order of checks would show as a hang.
  const Case cases[] = {
      {dir.file("missing"), ENOENT}, {dir.file("dangling"), ENOENT}, {dir.path(), EISDIR},
      {dir.file("fifo"), EINVAL},  // refused at once, with no writer on the other end
      {"/dev/null", EINVAL},
  };
  for (const Case& c : cases) {
    static char sentinel;
    // A non-null start value shows that a failure sets the pointer to null and the length to 0, so
    // there is nothing for the caller to free.
    char* buffer = &sentinel;
    std::size_t length = 99;
    EXPECT_EQ(c.error, Util::readFile(c.path.c_str(), &buffer, &length)) << c.path;
    EXPECT_EQ(nullptr, buffer);
    EXPECT_EQ(0u, length);
  }
}

TEST(UtilTest, ReadFileReturnsTheWholeContent) {
  testutil::TempDir dir;
  std::string data;
  // The NUL in each record means that the content can only be measured by the returned length, not
  // by strlen.
  for (int i = 0; data.size() < 300000; i++) data += std::to_string(i) + '\0' + "\xFF\n";
  testutil::writeFile(dir.file("data"), data);
  testutil::writeFile(dir.file("empty"), "");

  char* buffer = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(0, Util::readFile(dir.file("data").c_str(), &buffer, &length));
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(data.size(), length);
  EXPECT_EQ(data, std::string(buffer, length));
  // The terminator comes after the content and is not counted in length. The buffer belongs to the
  // caller, who releases it with free.
  EXPECT_EQ('\0', buffer[length]);
  std::free(buffer);

  buffer = nullptr;
  // The length may be left out. An empty file still gives a buffer, holding just the terminator,
  // so null does not stand for empty.
  ASSERT_EQ(0, Util::readFile(dir.file("empty").c_str(), &buffer));
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ('\0', buffer[0]);
  std::free(buffer);

  // A file whose size the system reports as 0 is still read to its end.
  if (testutil::exists("/proc/self/status")) {
    buffer = nullptr;
    ASSERT_EQ(0, Util::readFile("/proc/self/status", &buffer, &length));
    EXPECT_GT(length, 0u);
    EXPECT_NE(nullptr, std::strstr(buffer, "Name:"));
    std::free(buffer);
  }
}

TEST(UtilTest, PathExistsFollowsLinks) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("f"), "x");
  ASSERT_EQ(0, symlink("nowhere", dir.file("dangling").c_str()));
  EXPECT_TRUE(Util::pathExists(dir.file("f").c_str()));
  EXPECT_TRUE(Util::pathExists(dir.path().c_str()));
  EXPECT_FALSE(Util::pathExists(dir.file("missing").c_str()));
  EXPECT_FALSE(Util::pathExists(dir.file("dangling").c_str()));
}

TEST(UtilTest, HomeAndConfigDirectoriesComeFromTheEnvironmentOnEachCall) {
  struct Case {
    const char* value;
    bool found;
    const char* home;
    const char* config;
  };
  // A slash is added only where the value does not end in one, so "/" stays "/" and its config
  // directory is "/config/". An empty variable counts as unset, and then the output String is not
  // touched.
  const Case cases[] = {
      {"/opt/morvex", true, "/opt/morvex/", "/opt/morvex/config/"},
      {"/opt/morvex/", true, "/opt/morvex/", "/opt/morvex/config/"},
      {"/", true, "/", "/config/"},
      {nullptr, false, "untouched", "untouched"},
      {"", false, "untouched", "untouched"},
  };
  // A value remembered from the first row would pass the second, whose results are equal, but fail
  // at the third.
  for (const Case& c : cases) {
    testutil::ScopedEnv env(ZAV::MORVEXHOME, c.value);
    String home("untouched"), config("untouched");
    EXPECT_EQ(c.found, Util::getMorvexHomeDir(home)) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(c.found, Util::getMorvexConfigDir(config));
    EXPECT_EQ(c.home, utf8(home));
    EXPECT_EQ(c.config, utf8(config));
  }
}

// Removes the process's install home again, whatever the test did.
class ScopedHomeOverride {
 public:
  explicit ScopedHomeOverride(const char* dir) { Util::setMorvexHomeDir(dir); }
  // An empty String stands for no override, so this returns to the environment and not to an
  // override set earlier.
  ~ScopedHomeOverride() { Util::setMorvexHomeDir(String()); }
  // A copy would remove the override at its own end, while the first object is still in scope.
  ScopedHomeOverride(const ScopedHomeOverride&) = delete;
  ScopedHomeOverride& operator=(const ScopedHomeOverride&) = delete;
};

TEST(UtilTest, GivenInstallHomeTakesPrecedenceOverTheEnvironment) {
  struct Case {
    const char* given;
    const char* environment;  // null: unset
    bool found;
    const char* home;
  };
  // The given directory gets the same closing slash as one from the environment, and a relative
  // path stays relative.
  const Case cases[] = {
      {"/given", "/from/env", true, "/given/"},
      {"/given/", nullptr, true, "/given/"},
      {"relative/home", "", true, "relative/home/"},
      {"/", "/from/env", true, "/"},
      {"", "/from/env", true, "/from/env/"},  // the empty text is no override
      {"", nullptr, false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.given) + " | " + (c.environment ? c.environment : "(unset)"));
    testutil::ScopedEnv env(ZAV::MORVEXHOME, c.environment);
    // Declared after env, so it is destroyed first: the override is gone before the environment
    // variable is restored.
    ScopedHomeOverride given(c.given);
    String home("untouched"), config("untouched");
    EXPECT_EQ(c.found, Util::getMorvexHomeDir(home));
    EXPECT_EQ(c.found, Util::getMorvexConfigDir(config));
    EXPECT_EQ(c.home, utf8(home));
    EXPECT_EQ(c.found ? std::string(c.home) + "config/" : "untouched", utf8(config));
  }
  // Removing it goes back to the environment, read afresh.
  testutil::ScopedEnv env(ZAV::MORVEXHOME, "/env/again");
  {
    ScopedHomeOverride given("/given");
    String home;
    ASSERT_TRUE(Util::getMorvexHomeDir(home));
    EXPECT_EQ("/given/", utf8(home));
  }
  String home;
  ASSERT_TRUE(Util::getMorvexHomeDir(home));
  EXPECT_EQ("/env/again/", utf8(home));
}

TEST(UtilTest, HostNameIsCutAtTheFirstDot) {
  // One byte less than the array is offered, so the last zero ends the text even if the name was
  // cut to fit.
  char full[256] = {0};
  ASSERT_EQ(0, gethostname(full, sizeof full - 1));
  std::string expected(full);
  // Without a dot find gives npos, and substr then keeps the whole name.
  expected = expected.substr(0, expected.find('.'));
  String name = Util::getHostName();
  EXPECT_EQ(expected, utf8(name));
  EXPECT_EQ(String::NPOS, name.find('.'));
  EXPECT_FALSE(name.empty());
}

}  // namespace

namespace {

// The pid a command wrote into path, or -1.
pid_t pidFrom(const std::string& path) {
  std::string text = testutil::readFile(path);
  // atoi stops at the line end that echo wrote and gives 0 for text that is no number, so callers
  // require a result above 0.
  return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
}

// Whether pid no longer runs: gone, or a zombie that nobody has reaped yet. A killed process may
// take a moment to die, so this waits up to a few seconds for it.
bool processEnded(pid_t pid) {
  // 500 rounds of 10 ms make about five seconds.
  for (int i = 0; i < 500; i++) {
    std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain some, so the last one is
    // taken. In "42 (sleep) S 1" it is at index 9, and the state letter follows two places later,
    // at 11.
    std::string::size_type close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) return true;
    char state = close + 2 < stat.size() ? stat[close + 2] : '?';
    if (state == 'Z' || state == 'X') return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

TEST(UtilTest, TimeLimitKillsTheChildAndEverythingItStarted) {
  testutil::TempDir dir;
  const std::string pidFile = dir.file("pid");
  // The pid is written before the rest of the script runs, so it is on disk well before the limit
  // if the shell starts in time.
  const std::string start = "sleep 1000 & echo $! > " + pidFile + "; ";
  // More input than a pipe holds: the last case is still being fed at the limit.
  const std::string lots(1 << 20, 'x');
  struct Case {
    const char* what;
    std::string script;
    std::string input;
  };
  // In the second case the shell gives up its own ends of the pipes, but the sleep started before
  // that still holds copies.
  const Case cases[] = {
      {"holds its pipes", start + "sleep 1000", ""},
      {"closed its pipes", start + "exec >&- 2>&-; sleep 1000", ""},
      {"does not read its input", start + "sleep 1000", lots},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A pid left from the previous case would name a process already killed and make the check
    // below pass for nothing.
    std::remove(pidFile.c_str());
    ZAV::CommandLimits limits;
    limits.timeLimitMs = 300;
    ZAV::CommandOutcome outcome;
    outcome.outputLeftOpen = true;  // reset by the call
    int status = -77;
    String out("out"), err("err");
    std::string command = "/bin/sh -c '" + c.script + "'";
    // A timeout returns false and leaves the outputs alone, just like a command that could not be
    // started. Only outcome.timedOut tells the two apart.
    EXPECT_FALSE(Util::runCommand(command.c_str(), status, out, err, c.input.c_str(), false, limits,
                                  outcome));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_FALSE(outcome.outputLeftOpen);
    EXPECT_EQ(-77, status);
    EXPECT_EQ("out", utf8(out));
    EXPECT_EQ("err", utf8(err));
    pid_t background = pidFrom(pidFile);
    ASSERT_GT(background, 0);
    // This process is a child of the shell, not of the test, so waitpid cannot report on it and
    // /proc is asked instead.
    EXPECT_TRUE(processEnded(background)) << background;
  }
  EXPECT_TRUE(noChildren());
}

TEST(UtilTest, OutputLeftOpenByABackgroundProcessIsReadOnlyForTheGracePeriod) {
  testutil::TempDir dir;
  const std::string pidFile = dir.file("pid");
  // The shell exits with 3 at once, but the sleep has inherited its output pipes, so their end
  // would not come for 1000 seconds. Reading has to stop after the grace period and still return
  // what was written before.
  const std::string command =
      "/bin/sh -c 'echo before; sleep 1000 & echo $! > " + pidFile + "; echo after >&2; exit 3'";
  // 0 means no time limit. With 60000 the grace period ends long before the limit, so the result
  // must not count as timed out.
  for (unsigned timeLimitMs : {0u, 60000u}) {
    SCOPED_TRACE(timeLimitMs);
    std::remove(pidFile.c_str());
    ZAV::CommandLimits limits;
    limits.timeLimitMs = timeLimitMs;
    limits.graceMs = 200;
    ZAV::CommandOutcome outcome;
    int status = -1;
    String out, err;
    ASSERT_TRUE(Util::runCommand(command.c_str(), status, out, err, "", false, limits, outcome));
    EXPECT_EQ(3, status);
    EXPECT_EQ("before\n", utf8(out));
    EXPECT_EQ("after\n", utf8(err));
    EXPECT_TRUE(outcome.outputLeftOpen);
    EXPECT_FALSE(outcome.timedOut);
    // What the program left behind is its own business: it is not killed.
    pid_t background = pidFrom(pidFile);
    // Must stop the test on failure: pidFrom gives -1 for an empty file, and kill with -1
    // addresses every process the user may signal.
    ASSERT_GT(background, 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(0, kill(background, 0));
    kill(background, SIGKILL);
  }

  // The plain form has no time limit but the same grace period.
  std::remove(pidFile.c_str());
  int status = -1;
  String out, err;
  ASSERT_TRUE(Util::runCommand(command.c_str(), status, out, err, "", false));
  EXPECT_EQ(3, status);
  EXPECT_EQ("before\n", utf8(out));
  pid_t background = pidFrom(pidFile);
  ASSERT_GT(background, 0);
  kill(background, SIGKILL);
  EXPECT_TRUE(noChildren());
}

TEST(UtilTest, CommandWithinItsLimitRunsAsWithoutOne) {
  const char* command = "/bin/sh -c 'cat; echo e >&2; exit 4'";
  ZAV::CommandLimits limits;
  limits.timeLimitMs = 60000;
  ZAV::CommandOutcome outcome;
  // Both start as true, so the checks at the end show that an ordinary run resets them.
  outcome.timedOut = outcome.outputLeftOpen = true;
  int status = -1;
  String out("pre:"), err;
  ASSERT_TRUE(Util::runCommand(command, status, out, err, "in", true, limits, outcome));
  EXPECT_EQ(4, status);
  EXPECT_EQ("pre:in", utf8(out));
  EXPECT_EQ("e\n", utf8(err));
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_FALSE(outcome.outputLeftOpen);
  EXPECT_TRUE(noChildren());
}
