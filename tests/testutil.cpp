#include "testutil.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zavagt-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

TempDir::~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

TraceCapture::TraceCapture(unsigned flags) : previous_(TRC1_GetFlags()) {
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
  self->records_.push_back(Record{std::string(record->name, record->nameLength), record->kind,
                                  record->classWord, record->text ? record->text : ""});
}

std::vector<Record> TraceCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> TraceCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const Record& r : records_)
    if (r.kind == -1) out.push_back(r.text);
  return out;
}

bool TraceCapture::hasLine(const std::string& text) const {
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

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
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

void writeFile(const std::string& path, const std::string& content, int mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
  out.close();
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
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
    mkdir(partial.c_str(), 0755);
  }
}

std::string text(const ZAV::String& s) { return std::string(s.c_str().get()); }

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
