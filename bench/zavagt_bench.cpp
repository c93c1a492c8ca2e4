// The benchmark suite: the library's hot paths on generated inputs of growing size, next to the
// baselines they are judged against, measured in the same run:
// - libxml2 and pugixml parsing the same configuration, written as XML, into a DOM (what a user
//   would pick instead of the config data stream; pugixml is the fast one);
// - one memchr scan per bracket kind over the stream's bytes (the floor: no parser can read the
//   text faster than it can find its brackets).
// Benchmarks are named case/input/bytes; scripts/bench reads the JSON output and prints the table.
//
// Flags of its own, given before or among Google Benchmark's:
//   --max_size=BYTES     largest input (default 64 MiB); inputs run from 1 KiB up to it
//   --lookup_files=N     files in the descriptor lookup directory (default 10000)
//   --keep_freed_memory=1  keep freed memory in the process (see main)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "acfg.h"
#include "cds.h"
#include "cfgv.h"
#include "inputs.h"
#include "internal/trace.h"
#include "meta.h"
#include "metap.h"
#include "vtb.h"
#include "zav.h"

ZAV_TRACE_UNIT()

namespace {

using zavbench::Generated;
using zavbench::Shape;

const std::size_t KiB = 1024;
const std::size_t MiB = 1024 * 1024;
const std::size_t kSizes[] = {1 * KiB, 16 * KiB, 256 * KiB, 1 * MiB, 4 * MiB, 16 * MiB, 64 * MiB};
// Merging new sections looks every one up in the target's list, so its cost grows with the
// square of the update; beyond this size one run takes minutes.
const std::size_t kMaxNewSections = 4 * MiB;
const std::size_t kDescriptorSizes[] = {16 * KiB, 1 * MiB, 16 * MiB};

// A directory that is removed with everything in it when the owner goes.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zavbench.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

unsigned long countEntries(const ZAV::AgentConfig& config) {
  unsigned long n = 0;
  ZAV::Array<ZAV::String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    ZAV::InstanceConfig* instance = config.getInstance(names[i]);
    for (unsigned s = 0; instance && s < instance->getNumSections(); s++)
      n += instance->getSection(s)->getEntryNames().getSize();
  }
  return n;
}

// Counts the brackets of a text with memchr, one scan per bracket kind.
std::size_t countBrackets(const char* p, std::size_t n, char open, char close) {
  std::size_t count = 0;
  const char* end = p + n;
  for (char c : {open, close}) {
    const char* q = p;
    while (q < end && (q = static_cast<const char*>(std::memchr(q, c, end - q))) != nullptr) {
      count++;
      q++;
    }
  }
  return count;
}

// What every case reports: its input size and item count per iteration (plain counters, read by
// the report), and their rates for the console.
void report(benchmark::State& state, std::size_t bytes, unsigned long items) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  if (items) {
    state.counters["items"] = static_cast<double>(items);
    state.counters["items_per_second"] = benchmark::Counter(
        static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate);
  }
}

// The generated configuration of one shape and size, kept while the benchmarks of that shape
// and size run one after another, then replaced by the next one (a 64 MiB configuration and its
// model take over a gigabyte).
struct ConfigInputs {
  Shape shape;
  std::size_t target = 0;
  Generated g;
  std::unique_ptr<ZAV::AgentConfig> orig;  // a copy the merge may change
  Generated update;                        // the same sections, other values
};

ConfigInputs& configInputs(Shape shape, std::size_t target) {
  static std::unique_ptr<ConfigInputs> current;
  if (!current || current->shape != shape || current->target != target) {
    current.reset();
    current.reset(new ConfigInputs);
    current->shape = shape;
    current->target = target;
    zavbench::generate(shape, target, zavbench::kText | zavbench::kXml | zavbench::kModel,
                       current->g);
  }
  return *current;
}

void bmParse(benchmark::State& state, Shape shape, std::size_t target) {
  ConfigInputs& in = configInputs(shape, target);
  const std::string& text = in.g.text;
  {
    // Measure only a parser that reads the whole input.
    ZAV::AgentConfig config;
    ZAV::ConfigDataStreamParser parser(ZAV::String(text.data(), text.size()));
    if (!parser.parse(config) || countEntries(config) != in.g.entries) {
      state.SkipWithError("the parse did not read back every entry");
      return;
    }
  }
  // From the bytes in memory to the model and back to nothing, as a reader of a file does it.
  for (auto _ : state) {
    ZAV::AgentConfig config;
    ZAV::String stream(text.data(), text.size());
    ZAV::ConfigDataStreamParser parser(stream);
    bool ok = parser.parse(config);
    benchmark::DoNotOptimize(ok);
  }
  report(state, text.size(), in.g.entries);
  // The report works out from these how many traced operations one parse enters.
  state.counters["instances"] = static_cast<double>(in.g.instances);
  state.counters["sections"] = static_cast<double>(in.g.sections);
}

void bmWrite(benchmark::State& state, Shape shape, std::size_t target) {
  ConfigInputs& in = configInputs(shape, target);
  {
    ZAV::String out;
    ZAV::ConfigDataStreamWriter writer(in.g.model.get(), true);
    if (!writer.write(out)) {
      state.SkipWithError("the writer failed");
      return;
    }
    ZAV::CharStar bytes = out.c_str();
    if (in.g.text != bytes.get())
      std::fprintf(stderr, "warning: write/%s/%zu: the output differs from the generated text\n",
                   zavbench::shapeName(shape), target);
  }
  std::size_t written = 0;
  // From the model to the UTF-8 bytes a file receives.
  for (auto _ : state) {
    ZAV::String out;
    ZAV::ConfigDataStreamWriter writer(in.g.model.get(), true);
    bool ok = writer.write(out);
    ZAV::CharStar bytes = out.c_str();
    written = bytes.size();
    benchmark::DoNotOptimize(ok);
  }
  report(state, written, in.g.entries);
}

void bmCopy(benchmark::State& state, Shape shape, std::size_t target) {
  ConfigInputs& in = configInputs(shape, target);
  for (auto _ : state) {
    ZAV::AgentConfig copy(*in.g.model);
    benchmark::DoNotOptimize(&copy);
  }
  report(state, in.g.text.size(), in.g.entries);
}

// An update that restates every section of the configuration with other values: every entry is
// overwritten. After the first run the target holds the update's values, so every run does the
// same work on the same configuration.
void bmUpdateOverwrite(benchmark::State& state, Shape shape, std::size_t target) {
  ConfigInputs& in = configInputs(shape, target);
  if (!in.orig) {
    in.orig.reset(new ZAV::AgentConfig(*in.g.model));
    zavbench::generate(shape, target, zavbench::kText | zavbench::kModel, in.update, 3);
  }
  for (auto _ : state) ZAV::AgentConfig::updateConfiguration(*in.orig, *in.update.model);
  report(state, in.update.text.size(), in.update.entries);
}

// Checking a whole configuration against its agent's metadata, with the validator built once.
void bmValidate(benchmark::State& state, Shape shape, std::size_t target) {
  ConfigInputs& in = configInputs(shape, target);
  ZAV::ConfigValidator validator(zavbench::instancesShapeAgent(), "abc123");
  {
    // Measure only a check that walks the whole configuration and finds it valid.
    ZAV::Array<ZAV::ConfigFinding> findings;
    if (!validator.checkConfig(*in.g.model, findings) || findings.getSize() != 0) {
      state.SkipWithError("the generated configuration does not pass its own descriptor");
      return;
    }
  }
  for (auto _ : state) {
    ZAV::Array<ZAV::ConfigFinding> findings;
    bool ok = validator.checkConfig(*in.g.model, findings);
    benchmark::DoNotOptimize(ok);
  }
  report(state, in.g.text.size(), in.g.entries);
}

void bmXmlDom(benchmark::State& state, const std::string& xml, std::size_t bytes,
              unsigned long items) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE);
    if (!doc) {
      state.SkipWithError("libxml2 rejected the document");
      return;
    }
    xmlFreeDoc(doc);
  }
  // Reported against the size of the text it stands in for, so the rates compare like with like.
  report(state, bytes, items);
  state.counters["xml_bytes"] = static_cast<double>(xml.size());
}

void bmPugiXml(benchmark::State& state, const std::string& xml, std::size_t bytes,
               unsigned long items) {
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) {
      state.SkipWithError("pugixml rejected the document");
      return;
    }
  }
  report(state, bytes, items);
  state.counters["xml_bytes"] = static_cast<double>(xml.size());
}

void bmMemchr(benchmark::State& state, const std::string& text, char open, char close,
              unsigned long items) {
  for (auto _ : state) {
    std::size_t n = countBrackets(text.data(), text.size(), open, close);
    benchmark::DoNotOptimize(n);
  }
  report(state, text.size(), items);
}

// Merging new sections: each one is looked up in the target's list before it is appended. The
// target is a fresh copy of a 100-section configuration for every run (not timed).
struct NewSectionInputs {
  std::size_t target = 0;
  Generated base;
  Generated update;
};

NewSectionInputs& newSectionInputs(std::size_t target) {
  static std::unique_ptr<NewSectionInputs> current;
  if (!current || current->target != target) {
    current.reset();
    current.reset(new NewSectionInputs);
    current->target = target;
    zavbench::generate(Shape::kSections, 64 * KiB, zavbench::kModel, current->base);
    zavbench::generateNewSections(target, zavbench::kText | zavbench::kXml | zavbench::kModel,
                                  current->update);
  }
  return *current;
}

void bmUpdateNewSections(benchmark::State& state, std::size_t target) {
  NewSectionInputs& in = newSectionInputs(target);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ZAV::AgentConfig> orig(new ZAV::AgentConfig(*in.base.model));
    state.ResumeTiming();
    ZAV::AgentConfig::updateConfiguration(*orig, *in.update.model);
    state.PauseTiming();
    orig.reset();
    state.ResumeTiming();
  }
  report(state, in.update.text.size(), in.update.entries);
}

// Appending sections one by one to one instance: the section list grows to exactly its new size
// on every append past its capacity, so n appends copy about n * n / 2 handles.
void bmAddSections(benchmark::State& state, unsigned count) {
  ZAV::String name("sec");
  for (auto _ : state) {
    ZAV::InstanceConfig instance(name);
    for (unsigned i = 0; i < count; i++) instance.addSection(name);
    benchmark::DoNotOptimize(instance.getNumSections());
  }
  report(state, 0, count);
}

// The container's own growth, which is exact by design: appending one element at a time past
// the capacity reallocates and copies the whole run every time. Against it, the same appends with
// the capacity doubled ahead, as the library's own appenders do.
void bmArrayAppend(benchmark::State& state, unsigned count, bool doubling) {
  for (auto _ : state) {
    ZAV::Array<long> a;
    for (unsigned i = 0; i < count; i++) {
      if (doubling && a.getSize() == a.getCapacity()) a.reserveCapacity(a.getCapacity() * 2);
      a.append(static_cast<long>(i));
    }
    benchmark::DoNotOptimize(a.getData());
  }
  report(state, 0, count);
}

void bmUtf8ToString(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    ZAV::String s(text.data(), text.size());
    benchmark::DoNotOptimize(s.data());
  }
  report(state, text.size(), 0);
}

void bmStringToUtf8(benchmark::State& state, const std::string& text) {
  ZAV::String s(text.data(), text.size());
  {
    ZAV::CharStar back = s.c_str();
    if (text != back.get()) {
      state.SkipWithError("the text does not survive the round trip");
      return;
    }
  }
  for (auto _ : state) {
    ZAV::CharStar bytes = s.c_str();
    benchmark::DoNotOptimize(bytes.get());
  }
  report(state, text.size(), 0);
}

struct DescriptorInput {
  std::string text;
  std::string path;
};

DescriptorInput& descriptorInput(std::size_t target) {
  static std::unique_ptr<DescriptorInput> current;
  static std::size_t currentTarget = 0;
  if (!current || currentTarget != target) {
    current.reset(new DescriptorInput);
    currentTarget = target;
    current->text = zavbench::generateDescriptor(target);
    current->path = scratch().path() + "/ux_dd_" + std::to_string(target) + ".xml";
    if (!writeFile(current->path, current->text)) current->path.clear();
  }
  return *current;
}

void bmDescriptorLoad(benchmark::State& state, std::size_t target) {
  DescriptorInput& in = descriptorInput(target);
  if (in.path.empty()) {
    state.SkipWithError("cannot write the descriptor file");
    return;
  }
  ZAV::String path(in.path.c_str());
  for (auto _ : state) {
    ZAV::Agent agent;
    char status = ZAV::AgentFactory::buildAgent(path, agent);
    if (status != 0) {
      state.SkipWithError("the descriptor was not loaded");
      return;
    }
  }
  report(state, in.text.size(), 0);
}

// A descriptor directory: files of the looked-up product code among many that are not
// candidates (other product codes, other suffixes, wrong case, configuration files).
struct LookupDir {
  std::string path;
  std::string latest;
  unsigned files = 0;
};

LookupDir& lookupDir(unsigned files) {
  static std::unique_ptr<LookupDir> dir;
  if (dir && dir->files == files) return *dir;
  dir.reset(new LookupDir);
  dir->files = files;
  dir->path = scratch().path() + "/lookup" + std::to_string(files);
  if (mkdir(dir->path.c_str(), 0755) != 0) {
    dir->path.clear();
    return *dir;
  }
  unsigned candidates = files / 100 ? files / 100 : 1;
  for (unsigned i = 0; i < files; i++) {
    char name[64];
    if (i < candidates)
      std::snprintf(name, sizeof name, "abc_dd_%06u.xml", 100000 + (i * 7919) % 900000);
    else if (i % 4 == 0)
      std::snprintf(name, sizeof name, "ab%c_dd_%06u.xml", 'd' + i % 20, i);
    else if (i % 4 == 1)
      std::snprintf(name, sizeof name, "abc_dd_%06u.XML", i);
    else
      std::snprintf(name, sizeof name, "host%u_abc.cfg", i);
    int fd = open((dir->path + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
      dir->path.clear();
      return *dir;
    }
    close(fd);
    if (i < candidates && std::string(name) > dir->latest) dir->latest = name;
  }
  return *dir;
}

void bmLookup(benchmark::State& state, unsigned files) {
  LookupDir& dir = lookupDir(files);
  if (dir.path.empty()) {
    state.SkipWithError("cannot create the descriptor directory");
    return;
  }
  ZAV::String path((dir.path + "/").c_str());
  ZAV::String code("abc");
  {
    ZAV::String found;
    if (!ZAV::AgentFactory::getAgentMetaFile(path, code, found) || found != dir.latest.c_str()) {
      state.SkipWithError("the lookup did not find the latest descriptor");
      return;
    }
  }
  for (auto _ : state) {
    ZAV::String found;
    bool ok = ZAV::AgentFactory::getAgentMetaFile(path, code, found);
    benchmark::DoNotOptimize(ok);
  }
  report(state, 0, files);
}

// The floor of a lookup: reading the directory, with and without the status call that tells a
// file from anything else.
void bmReaddirFloor(benchmark::State& state, unsigned files, bool withStat) {
  LookupDir& dir = lookupDir(files);
  if (dir.path.empty()) {
    state.SkipWithError("cannot create the descriptor directory");
    return;
  }
  for (auto _ : state) {
    DIR* d = opendir(dir.path.c_str());
    if (!d) {
      state.SkipWithError("opendir failed");
      return;
    }
    unsigned n = 0;
    struct stat st;
    while (struct dirent* e = readdir(d)) {
      if (withStat && fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) n++;
      if (!withStat) n++;
    }
    closedir(d);
    benchmark::DoNotOptimize(n);
  }
  report(state, 0, files);
}

// A trace point on an operation that does nothing, against the same operation without one.
// The operations are kept out of line so the call itself is measured in both.
__attribute__((noinline)) int plainNoop(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}

__attribute__((noinline)) int tracedNoop(int x) {
  ZAV_TRACE("bench::tracedNoop", ZAV::TRACE_INTERNAL);
  benchmark::DoNotOptimize(x);
  return x + 1;
}

// The same with an error line on a branch the call never takes: what every library operation
// with error lines is on its success path. The line always formats when taken (it becomes the
// last error), so only the untaken branch must cost nothing.
__attribute__((noinline)) int tracedNoopWithErrorLine(int x) {
  ZAV_TRACE("bench::tracedNoopWithErrorLine", ZAV::TRACE_INTERNAL);
  benchmark::DoNotOptimize(x);
  if (x < 0) {
    ZAV_ERROR("negative count %d", x);
    return 0;
  }
  return x + 1;
}

// A call that fails every time: its error line is kept as the last error with error lines off.
__attribute__((noinline)) int tracedFailure(int x) {
  ZAV_TRACE("bench::tracedFailure", ZAV::TRACE_INTERNAL);
  benchmark::DoNotOptimize(x);
  ZAV_ERROR("Could not find agent bin file: %s/%d", "/opt/agents/abc123/ux/bin", x);
  return x + 1;
}

void discardRecord(const TRC1_Record*, void*) {}

enum class TraceMode {
  kPlain,
  kTracedNone,
  kTracedError,
  kTracedFlowDiscarded,
  kErrorLineUntaken,
  kErrorLineKept
};

void bmTrace(benchmark::State& state, TraceMode mode) {
  unsigned flags = mode == TraceMode::kTracedNone || mode == TraceMode::kErrorLineKept ? 0u
                   : mode == TraceMode::kTracedFlowDiscarded ? TRC1_FLOW | TRC1_ERROR
                                                             : TRC1_ERROR;
  if (mode == TraceMode::kTracedFlowDiscarded) TRC1_SetSink(discardRecord, nullptr);
  TRC1_SetFlags(flags);
  int x = 0;
  if (mode == TraceMode::kPlain) {
    for (auto _ : state) x = plainNoop(x);
  } else if (mode == TraceMode::kErrorLineUntaken) {
    for (auto _ : state) x = tracedNoopWithErrorLine(x);
  } else if (mode == TraceMode::kErrorLineKept) {
    for (auto _ : state) x = tracedFailure(x);
    TRC1_ClearLastError();
  } else {
    for (auto _ : state) x = tracedNoop(x);
  }
  benchmark::DoNotOptimize(x);
  TRC1_SetFlags(TRC1_ERROR);
  TRC1_SetSink(nullptr, nullptr);
  state.counters["items"] = 1;
}

std::string sizeName(std::size_t bytes) { return std::to_string(bytes); }

// A descriptor of count properties, all in one section or each in a section of its own: the two
// lists a load appends to one element at a time.
std::string propertiesDescriptor(unsigned count, bool sectionEach) {
  std::string x = "<agent>\n <id>ux</id>\n";
  if (!sectionEach) x += " <section name=\"all\">\n";
  for (unsigned i = 0; i < count; i++) {
    std::string n = std::to_string(i);
    if (sectionEach) x += " <section name=\"s" + n + "\">\n";
    x += "  <property name=\"p" + n + "\" type=\"text\" required=\"true\"><label msgKey=\"K" + n +
         "\">Property " + n + "</label></property>\n";
    if (sectionEach) x += " </section>\n";
  }
  if (!sectionEach) x += " </section>\n";
  x += "</agent>\n";
  return x;
}

void bmPropertiesLoad(benchmark::State& state, unsigned count, bool sectionEach) {
  std::string text = propertiesDescriptor(count, sectionEach);
  std::string path =
      scratch().path() + "/ux_dd_props" + std::to_string(count) + (sectionEach ? "s" : "") + ".xml";
  if (!writeFile(path, text)) {
    state.SkipWithError("cannot write the descriptor file");
    return;
  }
  ZAV::String file(path.c_str());
  for (auto _ : state) {
    ZAV::Agent agent;
    if (ZAV::AgentFactory::buildAgent(file, agent) != 0) {
      state.SkipWithError("the descriptor was not loaded");
      return;
    }
  }
  std::remove(path.c_str());
  report(state, text.size(), count);
}

double smallest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Every case runs on real time; when it is repeated (--benchmark_repetitions), the report takes
// the fastest repetition, the one least disturbed by the rest of the machine.
benchmark::internal::Benchmark* add(const std::string& name,
                                    std::function<void(benchmark::State&)> fn) {
  return benchmark::RegisterBenchmark(name.c_str(), fn)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->ComputeStatistics("min", smallest);
}

void registerConfigCases(Shape shape, std::size_t size) {
  std::string suffix = std::string("/") + zavbench::shapeName(shape) + "/" + sizeName(size);
  add("parse" + suffix, [=](benchmark::State& s) { bmParse(s, shape, size); });
  add("write" + suffix, [=](benchmark::State& s) { bmWrite(s, shape, size); });
  add("copy" + suffix, [=](benchmark::State& s) { bmCopy(s, shape, size); });
  // The sections shape's thousands of keys a section would make a descriptor whose build alone
  // takes minutes (a section appends its items to a list it walks each time).
  if (shape == Shape::kInstances)
    add("validate" + suffix, [=](benchmark::State& s) { bmValidate(s, shape, size); });
  if (shape == Shape::kSections)
    add("update_overwrite" + suffix,
        [=](benchmark::State& s) { bmUpdateOverwrite(s, shape, size); });
  add("xml_dom" + suffix, [=](benchmark::State& s) {
    ConfigInputs& in = configInputs(shape, size);
    bmXmlDom(s, in.g.xml, in.g.text.size(), in.g.entries);
  });
  add("xml_pugi" + suffix, [=](benchmark::State& s) {
    ConfigInputs& in = configInputs(shape, size);
    bmPugiXml(s, in.g.xml, in.g.text.size(), in.g.entries);
  });
  add("memchr" + suffix, [=](benchmark::State& s) {
    ConfigInputs& in = configInputs(shape, size);
    bmMemchr(s, in.g.text, '[', ']', in.g.entries);
  });
}

void registerAll(std::size_t maxSize, unsigned lookupFiles) {
  for (Shape shape : zavbench::kShapes)
    for (std::size_t size : kSizes)
      if (size <= maxSize) registerConfigCases(shape, size);

  for (std::size_t size : kSizes) {
    if (size > maxSize || size > kMaxNewSections) continue;
    std::string suffix = "/new_sections/" + sizeName(size);
    add("update_add_sections" + suffix, [=](benchmark::State& s) { bmUpdateNewSections(s, size); });
    add("xml_dom" + suffix, [=](benchmark::State& s) {
      NewSectionInputs& in = newSectionInputs(size);
      bmXmlDom(s, in.update.xml, in.update.text.size(), in.update.entries);
    });
    add("xml_pugi" + suffix, [=](benchmark::State& s) {
      NewSectionInputs& in = newSectionInputs(size);
      bmPugiXml(s, in.update.xml, in.update.text.size(), in.update.entries);
    });
    add("memchr" + suffix, [=](benchmark::State& s) {
      NewSectionInputs& in = newSectionInputs(size);
      bmMemchr(s, in.update.text, '[', ']', in.update.entries);
    });
  }

  for (unsigned count : {1000u, 10000u, 100000u}) {
    if (count * 16 > maxSize) continue;
    add("add_sections/count/" + std::to_string(count),
        [=](benchmark::State& s) { bmAddSections(s, count); });
    for (bool doubling : {false, true}) {
      // 100000 exact-fit appends take over fifteen seconds; two sizes show the square already.
      if (!doubling && count > 10000) continue;
      add(std::string("array_append/") + (doubling ? "doubled_ahead/" : "exact_fit/") +
              std::to_string(count),
          [=](benchmark::State& s) { bmArrayAppend(s, count, doubling); });
    }
  }

  // The texts are built once per size and shared by the conversions in both directions.
  for (bool mixed : {false, true}) {
    for (std::size_t size : kSizes) {
      if (size > maxSize) continue;
      auto text = std::make_shared<std::string>();
      auto get = [text, size, mixed]() -> const std::string& {
        if (text->empty()) *text = zavbench::generateUtf8(size, mixed);
        return *text;
      };
      std::string suffix = std::string(mixed ? "/utf8_mixed/" : "/utf8_ascii/") + sizeName(size);
      add("utf8_to_string" + suffix, [=](benchmark::State& s) { bmUtf8ToString(s, get()); });
      add("string_to_utf8" + suffix, [=](benchmark::State& s) { bmStringToUtf8(s, get()); });
      add("memchr" + suffix, [=](benchmark::State& s) { bmMemchr(s, get(), '[', ']', 0); });
    }
  }

  for (std::size_t size : kDescriptorSizes) {
    if (size > maxSize) continue;
    std::string suffix = "/descriptor/" + sizeName(size);
    add("descriptor_load" + suffix, [=](benchmark::State& s) { bmDescriptorLoad(s, size); });
    add("xml_dom" + suffix, [=](benchmark::State& s) {
      const std::string& text = descriptorInput(size).text;
      bmXmlDom(s, text, text.size(), 0);
    });
    add("xml_pugi" + suffix, [=](benchmark::State& s) {
      const std::string& text = descriptorInput(size).text;
      bmPugiXml(s, text, text.size(), 0);
    });
    add("memchr" + suffix,
        [=](benchmark::State& s) { bmMemchr(s, descriptorInput(size).text, '<', '>', 0); });
  }

  // The same count of properties in one section and in as many sections: both lists appended
  // to, the load linear in the count.
  for (bool sectionEach : {false, true})
    for (unsigned count : {10000u, 40000u, 200000u}) {
      if (count * 90ul > maxSize) continue;
      add(std::string("descriptor_properties/") + (sectionEach ? "section_each/" : "one_section/") +
              std::to_string(count),
          [=](benchmark::State& s) { bmPropertiesLoad(s, count, sectionEach); });
    }

  std::string dirName = "/dir" + std::to_string(lookupFiles) + "/0";
  add("lookup" + dirName, [=](benchmark::State& s) { bmLookup(s, lookupFiles); });
  add("readdir_floor" + dirName,
      [=](benchmark::State& s) { bmReaddirFloor(s, lookupFiles, false); });
  add("readdir_stat_floor" + dirName,
      [=](benchmark::State& s) { bmReaddirFloor(s, lookupFiles, true); });

  // Always repeated, so the report can set the difference against the noise between runs.
  const struct {
    const char* name;
    TraceMode mode;
  } traces[] = {{"trace/plain/0", TraceMode::kPlain},
                {"trace/traced_flags_none/0", TraceMode::kTracedNone},
                {"trace/traced_flags_error/0", TraceMode::kTracedError},
                {"trace/traced_flow_discarded/0", TraceMode::kTracedFlowDiscarded},
                {"trace/error_line_untaken/0", TraceMode::kErrorLineUntaken},
                {"trace/error_line_kept/0", TraceMode::kErrorLineKept}};
  for (const auto& t : traces) {
    TraceMode mode = t.mode;
    add(t.name, [=](benchmark::State& s) { bmTrace(s, mode); })
        ->Unit(benchmark::kNanosecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
  }
}

// Takes --name=value out of argv; false when it is not there.
bool takeFlag(int& argc, char** argv, const char* name, std::string& value) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    value = argv[i] + prefix.size();
    for (int j = i; j + 1 < argc; j++) argv[j] = argv[j + 1];
    argc--;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t maxSize = 64 * MiB;
  unsigned lookupFiles = 10000;
  std::string value;
  if (takeFlag(argc, argv, "max_size", value)) maxSize = std::strtoull(value.c_str(), nullptr, 10);
  if (takeFlag(argc, argv, "lookup_files", value))
    lookupFiles = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
  bool keepFreedMemory = takeFlag(argc, argv, "keep_freed_memory", value) && value != "0";
  if (maxSize < KiB || lookupFiles == 0) {
    std::fprintf(stderr, "--max_size must be at least 1024 and --lookup_files at least 1\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (scratch().path().empty()) {
    std::fprintf(stderr, "cannot create a scratch directory\n");
    return 1;
  }
  if (keepFreedMemory) {
    // Every size then runs on memory that earlier runs already touched. By default the
    // allocator returns freed memory at the top of the heap and unmaps large blocks, so the
    // large inputs pay for the first touch of their pages on every run, as a program that reads
    // its configuration once does.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, -1);
  }
  xmlInitParser();
  // Error lines on, the rest off: what a library user gets unless they ask for more.
  TRC1_SetFlags(TRC1_ERROR);
  registerAll(maxSize, lookupFiles);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xmlCleanupParser();
  return 0;
}
