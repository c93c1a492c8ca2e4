#include "testutil.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zav.h"

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zavagt-test-XXXXXX";
  // mkdtemp writes the name it chose over the XXXXXX, so it needs a writable buffer ended by a
  // NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// A result other than 0 stops the walk, so the first entry that cannot be removed leaves the rest
// in place.
static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// FTW_DEPTH hands over a directory after its contents, when it can be removed as empty. FTW_PHYS
// keeps the walk from following links: a link goes, its target outside the tree stays.
TempDir::~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

TraceCapture::TraceCapture(unsigned flags) : previous_(TRC1_GetFlags()) {
  // The sink is in place before the flags turn records on. The destructor sets the sink to null,
  // not to an earlier one, so captures must not be nested.
  TRC1_SetSink(&TraceCapture::sink, this);
  TRC1_SetFlags(flags);
}

TraceCapture::~TraceCapture() {
  TRC1_SetSink(nullptr, nullptr);
  TRC1_SetFlags(previous_);
}

void TraceCapture::sink(const TRC1_Record* record, void* context) {
  auto* self = static_cast<TraceCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The name comes with its length and is copied by it. Copies are kept, so the records do not
  // depend on the caller's buffers after the call; a null text becomes an empty one.
  self->records_.push_back(Record{std::string(record->name, record->nameLength), record->kind,
                                  record->classWord, record->text ? record->text : ""});
}

std::vector<Record> TraceCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

// Lines are the records of kind -1; the events that countEvents counts by other kinds are left
// out.
std::vector<std::string> TraceCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const Record& r : records_)
    if (r.kind == -1) out.push_back(r.text);
  return out;
}

bool TraceCapture::hasLine(const std::string& text) const {
  // lines() takes the mutex itself, and a std::mutex cannot be locked twice by one thread, so no
  // lock is held here.
  for (const std::string& line : lines())
    if (line == text) return true;
  return false;
}

int TraceCapture::countEvents(const std::string& name, int kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Record& r : records_)
    if (r.kind == kind && r.name == name) n++;
  return n;
}

void TraceCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::vector<std::string> linesStartingWith(const TraceCapture& trace, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : trace.lines())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

// Each name in the map needs at least one record of kind 0 and as many of kind 2 (two and one
// would fail), and every record of that name must carry the given class word. Traced names not in
// the map are ignored.
void expectTracedNames(const TraceCapture& trace,
                       const std::map<std::string, unsigned>& classWords) {
  const std::vector<Record> records = trace.records();
  for (const auto& w : classWords) {
    SCOPED_TRACE(w.first);
    EXPECT_GT(trace.countEvents(w.first, 0), 0);
    EXPECT_EQ(trace.countEvents(w.first, 0), trace.countEvents(w.first, 2));
    for (const Record& r : records)
      if (r.name == w.first) {
        EXPECT_EQ(w.second, r.classWord);
      }
  }
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells a variable that was unset from one that was empty, so that the destructor unsets the
  // first and sets the second to "" again. The old value is copied because setenv may invalidate
  // what getenv returned.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  char buf[4096];
  old_ = getcwd(buf, sizeof buf) ? buf : "/";
  EXPECT_EQ(0, chdir(dir.c_str())) << dir;
}

ScopedCwd::~ScopedCwd() { EXPECT_EQ(0, chdir(old_.c_str())) << old_; }

namespace {

// The text as one word of a shell command line.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  // Nothing is special within single quotes but the quote itself, so each one closes the word,
  // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A stand-in tool. Each argument goes to <record>.args ended by a NUL, and each run is ended by
// the lone byte 036, so that arguments holding line ends or nothing at all come back as they were.
const char kStandInScript[] = R"(
for a in "$@"; do printf '%s\0' "$a" >> "$record.args"; done
printf '\036\0' >> "$record.args"
prev=
for a in "$@"; do
  if [ "$prev" = "-p" ] && [ -f "$a" ]; then
    cp -- "$a" "$record.settings"
    stat -c %a -- "$a" > "$record.settings.mode"
  fi
  prev=$a
done
cat "$record.out"
cat "$record.err" >&2
)";

}  // namespace

InstallHome::InstallHome(const std::string& name, const std::string& tmpName)
    : home_(root_.file(name) + "/"),
      tmp_(root_.file(tmpName)),
      morvexHome_(ZAV::MORVEXHOME, root_.file(name).c_str()),
      tmpDir_("TMPDIR", tmp_.c_str()),
      marker_("ZAVT_MARK", root_.file("injected").c_str()) {
  makeDirs(home_ + "bin");
  makeDirs(home_ + "config");
  makeDirs(tmp_);
  makeDirs(root_.file(".standin"));
  // Whatever the umask: root runs the stand-in tools only through directories no one else may
  // write. The root stays as mkdtemp made it, 0700.
  for (const std::string& dir : {home_, home_ + "bin", home_ + "config"}) chmod(dir.c_str(), 0755);
}

std::string InstallHome::configFile(const std::string& productCode,
                                    const std::string& suffix) const {
  // With product code ux the name is <host>_ux.cfg; with suffix a as well, <host>_ux_a.cfg.
  return configDir() + text(ZAV::Util::getHostName()) + "_" + productCode +
         (suffix.empty() ? "" : "_" + suffix) + ".cfg";
}

bool InstallHome::injected() const { return exists(root_.file("injected")); }

std::string InstallHome::writeFile(const std::string& relative, const std::string& content,
                                   int mode) const {
  const std::string path = home_ + relative;
  makeDirs(path.substr(0, path.rfind('/')));
  testutil::writeFile(path, content, mode);
  return path;
}

std::string InstallHome::record(const std::string& name, const std::string& what) const {
  return root_.file(".standin/" + name + what);
}

// The output and error texts go to files that the script prints with cat, so they need no quoting.
// Earlier recorded runs stay until forgetRuns is called.
void InstallHome::writeTool(const std::string& name, const StandIn& standIn) const {
  testutil::writeFile(record(name, ".out"), standIn.output);
  testutil::writeFile(record(name, ".err"), standIn.errors);
  testutil::writeFile(toolPath(name),
                      "#!/bin/sh\nrecord=" + shellQuoted(record(name, "")) + kStandInScript +
                          "exit " + std::to_string(standIn.status) + "\n",
                      standIn.mode);
}

// Even a run without arguments appends its end mark, so the file exists after any run.
bool InstallHome::ran(const std::string& name) const { return exists(record(name, ".args")); }

Runs InstallHome::runs(const std::string& name) const {
  const std::string log = readFile(record(name, ".args"));
  Runs out;
  std::vector<std::string> run;
  std::string::size_type start = 0, end;
  // A run with the arguments "a" and "", then one with none, is logged as a NUL NUL 036 NUL 036
  // NUL and comes back as {{"a", ""}, {}}. An argument that is itself the single byte 036 would
  // read as the end of a run.
  while ((end = log.find('\0', start)) != std::string::npos) {
    std::string arg = log.substr(start, end - start);
    if (arg == "\036") {
      out.push_back(run);
      run.clear();
    } else {
      run.push_back(arg);
    }
    start = end + 1;
  }
  return out;
}

// The script copies the file named after -p while it runs, so the text can be read even if the
// caller deletes that file afterwards. A later copy replaces an earlier one.
std::string InstallHome::settingsSeen(const std::string& name) const {
  return readFile(record(name, ".settings"));
}

std::string InstallHome::settingsModeSeen(const std::string& name) const {
  return readFile(record(name, ".settings.mode"));
}

void InstallHome::forgetRuns(const std::string& name) const {
  // The .out and .err files stay, since the tool still needs them for its next run.
  for (const char* what : {".args", ".settings", ".settings.mode"})
    ::unlink(record(name, what).c_str());
}

std::vector<UntrustedTool> untrustedTools() {
  struct passwd* pw = getpwnam("nobody");
  // Giving files to another user needs root, so without it, or without a nobody account, there are
  // no cases and a loop over them does nothing.
  if (geteuid() != 0 || pw == nullptr) return {};
  const uid_t nobody = pw->pw_uid;
  const std::string owner = "owned by uid " + std::to_string(nobody) + ", not by root";
  auto refusing = [](const InstallHome& h, const std::string& name, const std::string& why) {
    return "Refusing to run " + h.toolPath(name) + " as root: " + why;
  };
  // Each case holds a name, a step that spoils the tool, and the refusal expected for it. The
  // lambdas run after this function has returned, so they capture by value.
  return {
      {"tool owned by the agent user",
       [=](const InstallHome& h, const std::string& name) {
         EXPECT_EQ(0, chown(h.toolPath(name).c_str(), nobody, 0));
       },
       [=](const InstallHome& h, const std::string& name) {
         return refusing(h, name, h.toolPath(name) + " is " + owner);
       }},
      {"tool writable by its group",
       [](const InstallHome& h, const std::string& name) {
         EXPECT_EQ(0, chmod(h.toolPath(name).c_str(), 0775));
       },
       [=](const InstallHome& h, const std::string& name) {
         return refusing(h, name, h.toolPath(name) + " is writable by its group (mode 0775)");
       }},
      {"bin directory owned by the agent user",
       [=](const InstallHome& h, const std::string&) {
         EXPECT_EQ(0, chown(h.file("bin").c_str(), nobody, 0));
       },
       [=](const InstallHome& h, const std::string& name) {
         return refusing(h, name, h.file("bin") + " is " + owner);
       }},
      {"tool reached through the agent user's link",
       [=](const InstallHome& h, const std::string& name) {
         const std::string tool = h.toolPath(name);
         EXPECT_EQ(0, rename(tool.c_str(), h.file(name + ".real").c_str()));
         EXPECT_EQ(0, symlink(("../" + name + ".real").c_str(), tool.c_str()));
         // lchown changes the link itself; the tool it leads to keeps its owner, so the link alone
         // is at fault.
         EXPECT_EQ(0, lchown(tool.c_str(), nobody, 0));
       },
       [=](const InstallHome& h, const std::string& name) {
         return refusing(h, name, h.toolPath(name) + " is a symbolic link " + owner);
       }},
  };
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
  out.close();
  // A separate chmod gives the exact mode, whatever the umask, and also when the file existed
  // before.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as empty; exists() tells the two apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
  std::string partial;
  std::stringstream ss(path);
  std::string piece;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(ss, piece, '/')) {
    if (piece.empty()) continue;
    partial += piece + "/";
    // The result is ignored because leading directories usually exist already. "/a//b" makes /a/
    // and then /a/b/, the empty piece being skipped.
    mkdir(partial.c_str(), 0755);
  }
}

// The text ends at the first NUL. The copy is made before the temporary that c_str() returns is
// destroyed.
std::string text(const ZAV::String& s) { return std::string(s.c_str().get()); }

namespace {

template <typename Get>
Entries collect(const ZAV::Array<ZAV::String>& keys, Get get) {
  Entries out;
  for (unsigned i = 0; i < keys.getSize(); i++) {
    ZAV::String value;
    get(keys[i], value);
    out[text(keys[i])] = text(value);
  }
  return out;
}

}  // namespace

Entries entriesOf(const ZAV::ConfigSection& section) {
  return collect(section.getEntryNames(), [&section](const ZAV::String& key, ZAV::String& value) {
    section.getEntryValue(key, value);
  });
}

Entries entriesOf(const ZAV::StrStrMap& map) {
  return collect(map.getKeys(),
                 [&map](const ZAV::String& key, ZAV::String& value) { map.get(key, value); });
}

// Adds to what the configuration already holds; nothing is cleared first.
void fill(ZAV::AgentConfig& config, const std::vector<Inst>& instances) {
  for (const Inst& inst : instances) {
    ZAV::InstanceConfig* target = config.createInstance(inst.name.c_str());
    for (const Sec& sec : inst.sections) {
      ZAV::ConfigSection* section = target->addSection(sec.name.c_str());
      section->setID(sec.id.c_str());
      for (const auto& e : sec.entries) section->writeEntry(e.first.c_str(), e.second.c_str());
    }
  }
}

// An unnamed instance with section s, no ID and the entry k=new gives "I:" and "S:s||k=new", each
// ended by a newline. Names and keys come in the order the getters return them, so a change of
// order shows as a difference.
std::string dump(const ZAV::AgentConfig& config) {
  std::string out;
  ZAV::Array<ZAV::String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    ZAV::InstanceConfig* inst = config.getInstance(names[i]);
    out += "I:" + text(names[i]) + "\n";
    for (unsigned s = 0; s < inst->getNumSections(); s++) {
      ZAV::ConfigSection* section = inst->getSection(s);
      out += "S:" + text(section->getName()) + "|" + text(section->getID());
      ZAV::Array<ZAV::String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        ZAV::String value;
        section->getEntryValue(keys[k], value);
        out += "|" + text(keys[k]) + "=" + text(value);
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace testutil
