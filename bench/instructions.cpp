// The operations whose instruction counts scripts/instructions holds against
// bench/instructions.json: each run once, in a process of its own, so that callgrind can count
// the operation alone.
//
//   instruction_ops OPERATION   prepares the operation's inputs (not counted), then runs it once
//                               inside counted(), the one function callgrind collects in
//   instruction_ops --list      prints the operations' names, one a line
//
// Every input is generated (bench/inputs.h) and 1 MiB of config data stream large, so two runs
// of one build count the same instructions. The change writes its files under a directory of its
// own in TMPDIR and removes them after.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "acfg.h"
#include "agtctx.h"
#include "cds.h"
#include "cfgv.h"
#include "inputs.h"
#include "vtb.h"
#include "zav.h"

namespace {

using zavbench::Shape;

const std::size_t kBytes = std::size_t(1) << 20;

// Where the operation's work is; callgrind is told to collect inside it alone.
__attribute__((noinline)) bool counted(const std::function<bool()>& op) { return op(); }

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

int parse(Shape shape) {
  zavbench::Generated g;
  zavbench::generate(shape, kBytes, zavbench::kText, g);
  ZAV::String stream(g.text.data(), g.text.size());
  return counted([&] {
    ZAV::AgentConfig config;
    ZAV::ConfigDataStreamParser parser(stream);
    return parser.parse(config);
  })
             ? 0
             : 1;
}

// The parse of the same text from its UTF-8 bytes, as the configuration reader parses a file.
int parseBytes(Shape shape) {
  zavbench::Generated g;
  zavbench::generate(shape, kBytes, zavbench::kText, g);
  return counted([&] {
    ZAV::AgentConfig config;
    int at = -1;
    return ZAV::ConfigDataStreamParser::parseBytes(g.text.data(), g.text.size(), config, at);
  })
             ? 0
             : 1;
}

int write(Shape shape) {
  zavbench::Generated g;
  zavbench::generate(shape, kBytes, zavbench::kText | zavbench::kModel, g);
  return counted([&] {
    ZAV::String out;
    ZAV::ConfigDataStreamWriter writer(g.model.get(), true);
    return writer.write(out) && out.length() > 0;
  })
             ? 0
             : 1;
}

// Every key of every section of the sections shape (many keys to a section) looked up once.
int lookup() {
  zavbench::Generated g;
  zavbench::generate(Shape::kSections, kBytes, zavbench::kModel, g);
  ZAV::InstanceConfig* instance = g.model->getInstance(g.model->getInstanceNames()[0]);
  ZAV::Array<ZAV::Array<ZAV::String>> keys;
  for (unsigned s = 0; s < instance->getNumSections(); s++)
    keys.append(instance->getSection(s)->getEntryNames());
  return counted([&] {
    unsigned found = 0;
    ZAV::String value;
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      const ZAV::ConfigSection& section = *instance->getSection(s);
      for (unsigned k = 0; k < keys[s].getSize(); k++)
        found += section.getEntryValue(keys[s][k], value);
    }
    return found == g.entries;
  })
             ? 0
             : 1;
}

// An update restating every section of the configuration with other values.
int merge() {
  zavbench::Generated g;
  zavbench::Generated update;
  zavbench::generate(Shape::kInstances, kBytes, zavbench::kModel, g);
  zavbench::generate(Shape::kInstances, kBytes, zavbench::kModel, update, 3);
  return counted([&] {
    ZAV::AgentConfig::updateConfiguration(*g.model, *update.model);
    return true;
  })
             ? 0
             : 1;
}

int validate() {
  zavbench::Generated g;
  zavbench::generate(Shape::kInstances, kBytes, zavbench::kModel, g);
  ZAV::ConfigValidator validator(zavbench::instancesShapeAgent(), "abc123");
  return counted([&] {
    ZAV::Array<ZAV::ConfigFinding> findings;
    return validator.checkConfig(*g.model, findings) && findings.getSize() == 0;
  })
             ? 0
             : 1;
}

// One entry set in the configuration file of an installed agent, as `zavagt config set` does:
// the file read under its lock, the change checked against the descriptor, the file saved.
int change() {
  const char* tmp = std::getenv("TMPDIR");
  std::string home = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavagt-instructions.XXXXXX";
  if (!::mkdtemp(&home[0])) {
    std::perror(home.c_str());
    return 1;
  }
  home += "/";
  std::string config = home + "config/";
  zavbench::Generated g;
  zavbench::generate(Shape::kRealistic, kBytes, zavbench::kText, g);
  // The first key of the first instance's first section, given another value.
  const std::string opening = "SECTION=collector [ { ";
  std::size_t at = g.text.find(opening) + opening.size();
  ZAV::String key(g.text.substr(at, g.text.find('=', at) - at).c_str());
  ZAV::AgentContext agent(ZAV::String(home.c_str()), "ux", "");
  std::string file = agent.configFilePath().c_str().get();
  std::string descriptor = config + "ux_dd_010000.xml";
  bool ok = ::mkdir(config.c_str(), 0755) == 0 && writeFile(file, g.text) &&
            writeFile(descriptor, zavbench::generateRealisticDescriptor("ux"));
  if (ok) {
    ok = counted([&] {
      ZAV::ChangeResult result = agent.change([&key](ZAV::AgentConfig& c) {
        ZAV::InstanceConfig* instance = c.getInstance(ZAV::String("site-000000"));
        ZAV::ConfigSection* section =
            instance ? instance->getSection(ZAV::String("collector"), ZAV::String()) : nullptr;
        if (!section) return false;
        section->writeEntry(key, "changed");
        return true;
      });
      return result.status == ZAV::ChangeStatus::Changed;
    });
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return ok ? 0 : 1;
}

struct Operation {
  const char* name;
  std::function<int()> run;
};

const Operation kOperations[] = {
    {"parse_instances", [] { return parse(Shape::kInstances); }},
    {"parse_sections", [] { return parse(Shape::kSections); }},
    {"parse_realistic", [] { return parse(Shape::kRealistic); }},
    {"parse_bytes_instances", [] { return parseBytes(Shape::kInstances); }},
    {"parse_bytes_sections", [] { return parseBytes(Shape::kSections); }},
    {"parse_bytes_realistic", [] { return parseBytes(Shape::kRealistic); }},
    {"write_instances", [] { return write(Shape::kInstances); }},
    {"write_sections", [] { return write(Shape::kSections); }},
    {"write_realistic", [] { return write(Shape::kRealistic); }},
    {"lookup", lookup},
    {"merge", merge},
    {"validate", validate},
    {"change", change},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const Operation& op : kOperations) std::printf("%s\n", op.name);
    return 0;
  }
  for (const Operation& op : kOperations) {
    if (argc != 2 || std::strcmp(argv[1], op.name) != 0) continue;
    // Error lines on, the rest off, as a library user gets them.
    TRC1_SetFlags(TRC1_ERROR);
    int status = op.run();
    if (status != 0) std::fprintf(stderr, "%s: the operation failed\n", op.name);
    return status;
  }
  std::fprintf(stderr, "usage: %s OPERATION | --list\n", argv[0]);
  return 2;
}
