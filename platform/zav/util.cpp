// Util: whole-file reads, the install home, the host name, and running a program with its
// standard streams connected to the caller.
//
// runCommand never starts a shell: the command line is split into words the way the POSIX shell
// splits them, without expansion or operators, and the first word is run directly. The child's
// output and error are read together as they come, so neither pipe can fill up and stall it;
// once the child has ended they are read for a short grace period only, and a time limit, when
// given, ends the child and its process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/grow.h"
#include "base/ownership.h"
#include "base/pages.h"
#include "base/sys.h"
#include "zav.h"

extern char** environ;

namespace ZAV {

namespace {

// A started child that is always waited for. Should the caller give up on it before waiting (a
// failure while talking to it, or its time limit), the child is killed first, together with its
// process group when it leads one, so that giving up never hangs and never leaves a zombie.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill();
    int status;
    wait(status);
  }

  void set(pid_t pid, bool leadsGroup) {
    pid_ = pid;
    leadsGroup_ = leadsGroup;
  }
  bool running() const { return pid_ > 0; }

  void kill() {
    if (pid_ <= 0) return;
    // The group first: the child itself may already be a zombie whose group lives on.
    if (leadsGroup_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // Waits for the child to end; false when the system cannot report how it ended.
  bool wait(int& status) {
    pid_t pid = pid_;
    pid_ = -1;
    for (;;) {
      if (::waitpid(pid, &status, 0) == pid) return true;
      if (errno != EINTR) return false;
    }
  }

  // Whether the child has ended, without waiting; its status then in status. false with ended
  // false when the system cannot report on it.
  bool poll(bool& ended, int& status) {
    ended = false;
    for (;;) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        ended = true;
        pid_ = -1;
        return true;
      }
      if (got == 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  pid_t pid_ = -1;
  bool leadsGroup_ = false;
};

// Milliseconds of the monotonic clock.
long long nowMs() {
  struct timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class SpawnActions {
 public:
  SpawnActions() : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() : ok_(posix_spawnattr_init(&attr_) == 0) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// Blocks SIGPIPE in the calling thread while it lives, so that writing to a child that stopped
// reading gives EPIPE instead of ending the caller. A SIGPIPE raised meanwhile is taken before
// the old mask returns, so it is never delivered. When the caller already blocks SIGPIPE, nothing
// is changed and nothing is taken.
class SigPipeBlock {
 public:
  explicit SigPipeBlock(bool needed) {
    if (!needed) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0) active_ = !sigismember(&old_, SIGPIPE);
  }
  SigPipeBlock(const SigPipeBlock&) = delete;
  SigPipeBlock& operator=(const SigPipeBlock&) = delete;
  ~SigPipeBlock() {
    if (!active_) return;
    int saved = errno;
    const struct timespec zero = {0, 0};
    for (;;) {
      int taken = sigtimedwait(&pipe_, nullptr, &zero);
      if (taken == SIGPIPE || (taken < 0 && errno == EINTR)) continue;
      break;
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool active_ = false;
};

// Moves a descriptor above 0, 1 and 2: a pipe end that sat on a standard descriptor would be
// dup2'ed onto itself in the child and keep its close-on-exec flag.
bool liftAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  if (!liftAboveStdio(r) || !liftAboveStdio(w)) return false;
  readEnd = std::move(r);
  writeEnd = std::move(w);
  return true;
}

bool setNonBlocking(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what is available on fd into bytes; closes fd at its end. false on a read error.
bool drain(UniqueFd& fd, std::string& bytes, char* buffer, std::size_t size) {
  ssize_t got = ::read(fd.get(), buffer, size);
  if (got > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  if (got == 0) {
    fd.reset();
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// How often a child that still holds its pipes open is asked whether it has ended, and the most
// that waiting for one whose pipes are closed sleeps at a time.
const int kCheckMs = 50;

// Feeds input to the child and collects its output and error until the child has ended and all
// three pipes are done, within the limits. A child that stops reading only loses the rest of its
// input. false when the system fails or the time limit passes (outcome.timedOut, the child and
// its group killed); otherwise status holds how the child ended.
bool exchange(Child& child, const CommandLimits& limits, CommandOutcome& outcome, UniqueFd& in,
              const std::string& input, UniqueFd& out, std::string& outBytes, UniqueFd& err,
              std::string& errBytes, int& status) {
  std::vector<char> buffer(64 * 1024);
  std::size_t written = 0;
  const long long deadline = limits.timeLimitMs > 0 ? nowMs() + limits.timeLimitMs : -1;
  long long graceEnd = -1;
  int nap = 1;  // grows while nothing but the child's end is awaited
  for (;;) {
    if (child.running()) {
      bool ended;
      if (!child.poll(ended, status)) return false;
      if (ended) {
        graceEnd = nowMs() + limits.graceMs;
        in.reset();  // nobody is left that was meant to read it
      }
    }
    const bool pipesOpen = in.valid() || out.valid() || err.valid();
    if (!child.running() && !pipesOpen) return true;
    if (!pipesOpen && deadline < 0) return child.wait(status);

    long long now = nowMs();
    int timeout = kCheckMs;
    if (child.running()) {
      if (deadline >= 0 && now >= deadline) {
        child.kill();
        child.wait(status);
        outcome.timedOut = true;
        return false;
      }
      if (!pipesOpen) timeout = nap = nap < kCheckMs ? nap * 2 : kCheckMs;
      if (deadline >= 0 && deadline - now < timeout) timeout = static_cast<int>(deadline - now);
    } else {
      if (now >= graceEnd) {
        outcome.outputLeftOpen = true;
        return true;
      }
      timeout = static_cast<int>(graceEnd - now);
    }

    struct pollfd fds[3];
    int n = 0, inAt = -1, outAt = -1, errAt = -1;
    if (in.valid()) {
      inAt = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (out.valid()) {
      outAt = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err.valid()) {
      errAt = n;
      fds[n++] = {err.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    if (inAt >= 0 && fds[inAt].revents != 0) {
      ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input.size()) in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        in.reset();  // EPIPE: the child closed its standard input
      }
    }
    if (outAt >= 0 && fds[outAt].revents != 0 &&
        !drain(out, outBytes, buffer.data(), buffer.size()))
      return false;
    if (errAt >= 0 && fds[errAt].revents != 0 &&
        !drain(err, errBytes, buffer.data(), buffer.size()))
      return false;
  }
}

bool isSeparator(XMLCh c) { return c == ' ' || c == '\t' || c == '\n'; }

// Characters that a backslash escapes inside double quotes.
bool isQuotedEscapable(XMLCh c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

Util::~Util() = default;

int Util::readFile(const char* path, char** buffer, std::size_t* length) {
  if (length) *length = 0;
  if (!buffer) return EINVAL;
  *buffer = nullptr;
  if (!path) return EINVAL;

  // O_NONBLOCK keeps the open of a FIFO or device from waiting; such files are refused below.
  UniqueFd fd(sys::calls().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
  if (!fd.valid()) return errno;
  return sys::readOpenFile(fd.get(), buffer, length);
}

int sys::readOpenFile(int fd, char** buffer, std::size_t* length) {
  if (length) *length = 0;
  if (!buffer) return EINVAL;
  *buffer = nullptr;
  const sys::Table& sys = sys::calls();
  struct stat st;
  if (sys.fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;

  // st_size is only a first guess: the file may change under us, and some files report 0.
  std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  std::unique_ptr<char, decltype(&std::free)> data(static_cast<char*>(std::malloc(capacity)),
                                                   &std::free);
  if (!data) return ENOMEM;
  adviseHugePages(data.get(), capacity);
  std::size_t used = 0;
  for (;;) {
    if (used + 1 == capacity) {
      // Full as the size said: whether the file goes on is asked with a small read first, so a
      // file of the size it reports is read into a buffer of that size.
      char probe[4096];
      ssize_t more = sys.read(fd, probe, sizeof probe);
      if (more == 0) break;
      if (more < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      std::size_t bigger = std::max<std::size_t>(capacity * 2, used + 1 + std::size_t(more));
      char* grown = static_cast<char*>(std::realloc(data.get(), bigger));
      if (!grown) return ENOMEM;
      data.release();
      data.reset(grown);
      capacity = bigger;
      std::memcpy(data.get() + used, probe, static_cast<std::size_t>(more));
      used += static_cast<std::size_t>(more);
      continue;
    }
    ssize_t got = sys.read(fd, data.get() + used, capacity - 1 - used);
    if (got > 0) {
      used += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    return errno;
  }
  data.get()[used] = '\0';
  if (length) *length = used;
  *buffer = data.release();
  return 0;
}

bool Util::pathExists(const String& path) {
  struct stat st;
  return sys::calls().stat(path.c_str(), &st) == 0;
}

bool Util::splitCommand(const String& command, Array<String>& words) {
  const XMLCh* s = command.data();
  const unsigned n = command.length();
  Array<String> result;
  String word;
  bool inWord = false;
  unsigned i = 0;
  while (i < n) {
    XMLCh c = s[i];
    if (isSeparator(c)) {
      if (inWord) {
        appendGrowing(result, word);
        word.clear();
        inWord = false;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return false;
      // A backslash before a line end joins the lines and leaves no character behind.
      if (s[i + 1] != '\n') {
        word.append(s[i + 1]);
        inWord = true;
      }
      i += 2;
    } else if (c == '\'') {
      unsigned close = command.find('\'', i + 1);
      if (close == String::NPOS) return false;
      for (unsigned k = i + 1; k < close; ++k) word.append(s[k]);
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      inWord = true;
      ++i;
      for (;;) {
        if (i >= n) return false;
        XMLCh d = s[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < n && isQuotedEscapable(s[i + 1])) {
          if (s[i + 1] != '\n') word.append(s[i + 1]);
          i += 2;
        } else {
          word.append(d);
          ++i;
        }
      }
      ++i;
    } else {
      word.append(c);
      inWord = true;
      ++i;
    }
  }
  if (inWord) appendGrowing(result, word);
  words = result;
  return true;
}

bool Util::runCommand(const String& command, int& exitStatus, String& out, String& err,
                      const String& input, bool append) {
  CommandOutcome outcome;
  return runCommand(command, exitStatus, out, err, input, append, CommandLimits(), outcome);
}

bool Util::runCommand(const String& command, int& exitStatus, String& out, String& err,
                      const String& input, bool append, const CommandLimits& limits,
                      CommandOutcome& outcome) {
  outcome = CommandOutcome();
  Array<String> words;
  if (!splitCommand(command, words) || words.getSize() == 0) return false;
  std::vector<std::string> args;
  args.reserve(words.getSize());
  for (unsigned i = 0; i < words.getSize(); ++i) {
    // An argument cannot carry a NUL character.
    if (words[i].view().find(XMLCh(0)) != std::u16string_view::npos) return false;
    CharStar word = words[i].c_str();
    args.emplace_back(word.get(), word.size());
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::string inputBytes;
  if (!input.empty()) {
    CharStar bytes = input.c_str();
    inputBytes.assign(bytes.get(), bytes.size());
  }

  // Declared before the pipes: on an early return the pipes close first, then the child is
  // reaped.
  Child child;
  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite))
    return false;
  if (!setNonBlocking(inWrite) || !setNonBlocking(outRead) || !setNonBlocking(errRead))
    return false;

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return false;
  if (posix_spawn_file_actions_adddup2(actions.get(), inRead.get(), 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2) != 0)
    return false;
  // The child starts with no signal blocked and SIGPIPE at its default, whatever the caller has.
  sigset_t none, pipeOnly;
  sigemptyset(&none);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // A child with a time limit leads a process group of its own, so that what it starts is
  // killed with it.
  const bool ownGroup = limits.timeLimitMs > 0;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      posix_spawnattr_setsigdefault(attributes.get(), &pipeOnly) != 0 ||
      (ownGroup && posix_spawnattr_setpgroup(attributes.get(), 0) != 0) ||
      posix_spawnattr_setflags(attributes.get(), flags) != 0)
    return false;

  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0)
    return false;
  child.set(pid, ownGroup);

  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (inputBytes.empty()) inWrite.reset();

  std::string outBytes, errBytes;
  int status = 0;
  {
    SigPipeBlock block(inWrite.valid());
    if (!exchange(child, limits, outcome, inWrite, inputBytes, outRead, outBytes, errRead, errBytes,
                  status))
      return false;
  }
  exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);

  String outText(outBytes.data(), outBytes.size());
  String errText(errBytes.data(), errBytes.size());
  if (append) {
    out.append(outText);
    err.append(errText);
  } else {
    out = std::move(outText);
    err = std::move(errText);
  }
  return true;
}

String Util::getHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return String();
  name[sizeof name - 1] = '\0';
  char* dot = std::strchr(name, '.');
  if (dot) *dot = '\0';
  return String(name);
}

namespace {

// The install home set by setMorvexHomeDir. Never destroyed, so that calls made by exit-time
// destructors still find it; the flag spares the lock to every process that sets none.
struct HomeOverride {
  std::mutex mutex;
  String dir;
};
std::atomic<bool> homeOverridden{false};

HomeOverride& homeOverride() {
  static HomeOverride* const h = new HomeOverride;
  return *h;
}

}  // namespace

bool Util::getMorvexHomeDir(String& dir) {
  if (homeOverridden.load(std::memory_order_acquire)) {
    HomeOverride& h = homeOverride();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.dir.empty()) {
      dir = h.dir;
      return true;
    }
  }
  const char* home = secure_getenv(MORVEXHOME);
  if (!home || !*home) return false;
  dir = home;
  if (home[std::strlen(home) - 1] != '/') dir.append(XMLCh('/'));
  return true;
}

void Util::setMorvexHomeDir(const String& dir) {
  HomeOverride& h = homeOverride();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.dir = dir;
  if (!dir.empty() && dir[dir.length() - 1] != '/') h.dir.append(XMLCh('/'));
  homeOverridden.store(!dir.empty(), std::memory_order_release);
}

bool Util::getMorvexConfigDir(String& dir) {
  String home;
  if (!getMorvexHomeDir(home)) return false;
  home.append("config/");
  dir = std::move(home);
  return true;
}

}  // namespace ZAV
