// The trace facility: one flag word for the process, the generation scheme that tells every
// anchor when to pick it up again, and the delivery of records to one sink at a time.
//
// The facility's state lives for the whole process and is never destroyed, so that operations
// traced from exit-time destructors still find it. Anchors and generation words belong to the
// units that define them; the facility only remembers the addresses of the generation words it
// has seen so that TRC1_SetFlags can move each of them on.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/tracetext.h"
#include "base/tracewords.h"
#include "lasterror.h"
#include "vtb.h"

namespace {

struct TraceState {
  std::once_flag initOnce;
  std::atomic<unsigned> flags{TRC1_ERROR};

  // Guards the generation and the set of generation words; every store into an anchor or a
  // generation word happens under it, so a resync never interleaves with a change of flags.
  std::mutex syncMutex;
  unsigned generation = 1;  // what each unit's word holds before the first change
  std::unordered_set<unsigned*> words;

  // Guards the sink and the default sink's file; held while a record is delivered.
  std::mutex sinkMutex;
  TRC1_SinkFn sink = nullptr;
  void* sinkContext = nullptr;
  bool fileOpened = false;
  int fileFd = -1;
  bool fileIsFifo = false;
  std::string filePath;
};

TraceState& state() {
  // Deliberately never destroyed (see the unit's opening comment).
  static TraceState* const s = new TraceState;
  return *s;
}

// The flag word VTB_TRACE asks for. Items the facility does not know are ignored; a value in
// which no item is known leaves the default, so a misspelt word never silences error lines.
unsigned flagsFromEnvironment() {
  const char* value = secure_getenv("VTB_TRACE");
  if (value == nullptr || *value == '\0') return TRC1_ERROR;
  unsigned flags = 0;
  bool known = false;
  ZAV::parseTraceWords(value, flags, known);
  return known ? flags : TRC1_ERROR;
}

TraceState& initialisedState() {
  TraceState& s = state();
  std::call_once(s.initOnce, [&s] { s.flags.store(flagsFromEnvironment()); });
  return s;
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a trace that cannot be written is dropped, never reported
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// How long a record waits for a FIFO whose reader lags before the rest of it is dropped.
const int kFifoWaitMs = 100;

// Blocks SIGPIPE in the calling thread while it lives, and takes a SIGPIPE that a write raised
// meanwhile, so that a FIFO whose reader went away gives EPIPE instead of ending the process.
// When the caller already blocks SIGPIPE, or one is already pending, nothing is taken.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    if (pthread_sigmask(SIG_BLOCK, &pipe_, &old_) != 0) return;
    active_ = !sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 &&
              !sigismember(&pending, SIGPIPE);
    restore_ = !sigismember(&old_, SIGPIPE);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;
  ~SigPipeGuard() {
    int saved = errno;
    if (active_) {
      const struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    if (restore_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool active_ = false;
  bool restore_ = false;
};

// Writes one line to a FIFO opened without blocking: a reader that lags is waited for a moment,
// then the rest of the line is dropped. false once the reader has gone.
bool writeToFifo(int fd, const char* p, std::size_t n) {
  SigPipeGuard guard;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w >= 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    struct pollfd ready = {fd, POLLOUT, 0};
    int rc;
    while ((rc = ::poll(&ready, 1, kFifoWaitMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0) return true;  // the reader lags: the rest of the line is dropped
  }
  return true;
}

// strerror_r comes in two shapes, the GNU one returning the text and the XSI one filling the
// buffer; either is safe beside other threads.
[[maybe_unused]] inline const char* errorTextOf(int rc, const char* buffer) {
  return rc == 0 ? buffer : "unknown error";
}
[[maybe_unused]] inline const char* errorTextOf(const char* text, const char*) { return text; }

std::string errorText(int code) {
  char buffer[256];
  buffer[0] = '\0';
  return errorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Opens the trace file for appending, creating it owner-only: never through a symbolic link,
// never waiting for a FIFO's reader, and only when it is a regular file or a FIFO (anything else
// is not even opened, for opening a device can have effects of its own). -1, with the reason in
// why, when it cannot be used.
int openTraceFile(const char* path, bool& fifo, std::string& why) {
  struct stat st;
  if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    why = S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is neither a regular file nor a FIFO";
    return -1;
  }
  int fd = ::open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    if (error == ENXIO)
      why = "it is a FIFO that no process reads";
    else if (error == ELOOP)
      why = "it is a symbolic link";
    else
      why = errorText(error);
    return -1;
  }
  // The entry may have been swapped since it was looked at.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
    ::close(fd);
    why = "it is neither a regular file nor a FIFO";
    return -1;
  }
  fifo = S_ISFIFO(st.st_mode);
  if (!fifo) ::fcntl(fd, F_SETFL, O_APPEND);  // a regular file's writes may wait as they always did
  return fd;
}

// The one line that says why the trace file is not (or no longer) used.
void warnAboutTraceFile(const std::string& path, const std::string& why) {
  std::string line =
      "VTB_TRACE_FILE " + path + " is not used: " + why + "; trace records go to standard error\n";
  writeAll(STDERR_FILENO, line.data(), line.size());
}

// One line a record: local time with milliseconds, process id, traced name, source line, text
// (bounded by TRC1_TEXT_LIMIT). Called with sinkMutex held.
void defaultSink(const TRC1_Record* record, TraceState& s) {
  if (!s.fileOpened) {
    s.fileOpened = true;
    const char* path = secure_getenv("VTB_TRACE_FILE");
    if (path != nullptr && *path != '\0') {
      std::string why;
      s.filePath = path;
      s.fileFd = openTraceFile(path, s.fileIsFifo, why);
      if (s.fileFd < 0) warnAboutTraceFile(s.filePath, why);
    }
  }

  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%ld] ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(now.tv_usec / 1000), static_cast<long>(getpid()));

  std::string line(prefix);
  if (record->name != nullptr && record->nameLength > 0)
    line.append(record->name, static_cast<std::size_t>(record->nameLength));
  line += ':';
  line += std::to_string(record->line);
  line += ' ';
  if (record->kind == TRC1_ENTRY) {
    line += "Entry";
  } else if (record->kind == TRC1_EXIT) {
    line += "Exit";
  } else {
    const char* text = record->text ? record->text : "";
    std::size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n') n--;
    ZAV::appendBoundedText(line, text, n);
  }
  line += '\n';
  if (s.fileFd >= 0 && s.fileIsFifo) {
    if (writeToFifo(s.fileFd, line.data(), line.size())) return;
    ::close(s.fileFd);
    s.fileFd = -1;
    warnAboutTraceFile(s.filePath, "the process reading the FIFO went away");
  }
  writeAll(s.fileFd >= 0 ? s.fileFd : STDERR_FILENO, line.data(), line.size());
}

// Set while this thread is inside a sink, so that a sink which itself traces drops its own
// records instead of waiting forever on sinkMutex.
thread_local bool delivering = false;

void deliver(const TRC1_Anchor* anchor, int line, int kind, unsigned level, const char* text) {
  if (delivering) return;
  TRC1_Record record;
  record.name = anchor->name;
  record.nameLength = anchor->nameLength;
  record.line = line;
  record.classWord = anchor->classWord;
  record.kind = kind;
  record.text = text;
  record.level = level;

  TraceState& s = initialisedState();
  std::lock_guard<std::mutex> lock(s.sinkMutex);
  struct Delivering {
    Delivering() { delivering = true; }
    ~Delivering() { delivering = false; }
  } mark;
  if (s.sink != nullptr)
    s.sink(&record, s.sinkContext);
  else
    defaultSink(&record, s);
}

// Formats one line and delivers it under level; with keep, the text also becomes the calling
// thread's last error, before the sink sees the record.
void formatAndDeliver(const TRC1_Anchor* anchor, int line, unsigned level, bool keep,
                      const char* format, va_list args) {
  char small[1024];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  const char* text = small;
  std::vector<char> large;
  if (n < 0) {
    // Nothing sensible was formatted; the format itself still says where the line came from.
    text = format;
  } else if (static_cast<std::size_t>(n) >= sizeof small) {
    large.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  if (keep) vtb::keepErrorLine(text);
  deliver(anchor, line, -1, level, text);
}

}  // namespace

extern "C" {

unsigned TRC1_Sync(TRC1_Anchor* anchor) {
  TraceState& s = initialisedState();
  std::lock_guard<std::mutex> lock(s.syncMutex);
  unsigned flags = s.flags.load();
  if (anchor == nullptr) return flags;
  if (anchor->generation != nullptr) {
    s.words.insert(anchor->generation);
    __atomic_store_n(anchor->generation, s.generation, __ATOMIC_RELEASE);
  }
  // Flags first: a reader that sees the new generation must also see these flags.
  __atomic_store_n(&anchor->cachedFlags, flags, __ATOMIC_RELEASE);
  __atomic_store_n(&anchor->cachedGeneration, s.generation, __ATOMIC_RELEASE);
  return flags;
}

int TRC1_Event(TRC1_Anchor* anchor, int line, int kind) {
  if (anchor != nullptr) deliver(anchor, line, kind, TRC1_FLOW, "");
  return 0;
}

int TRC1_Printf(TRC1_Anchor* anchor, int line, const char* format, ...) {
  if (anchor == nullptr || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  formatAndDeliver(anchor, line, 0, false, format, args);
  va_end(args);
  return 0;
}

int TRC1_Line(TRC1_Anchor* anchor, int line, unsigned flags, unsigned level, const char* format,
              ...) {
  if (anchor == nullptr || format == nullptr) return 0;
  const bool error = (level & TRC1_ERROR) != 0;
  va_list args;
  va_start(args, format);
  if (flags & level)
    formatAndDeliver(anchor, line, level, error, format, args);
  else if (error)
    vtb::keepErrorLine(format, args);
  va_end(args);
  return 0;
}

void TRC1_SetSink(TRC1_SinkFn fn, void* context) {
  TraceState& s = initialisedState();
  // Taking sinkMutex waits for a record in delivery, so the old sink is never called after this.
  std::lock_guard<std::mutex> lock(s.sinkMutex);
  s.sink = fn;
  s.sinkContext = fn ? context : nullptr;
}

void TRC1_SetFlags(unsigned flags) {
  TraceState& s = initialisedState();
  std::lock_guard<std::mutex> lock(s.syncMutex);
  s.flags.store(flags);
  // 0 is what a fresh anchor caches; a generation word must never come to hold it.
  if (++s.generation == 0) s.generation = 1;
  for (unsigned* word : s.words) __atomic_store_n(word, s.generation, __ATOMIC_RELEASE);
}

unsigned TRC1_GetFlags(void) { return initialisedState().flags.load(); }

}  // extern "C"
