// One parse in a fresh process, for the suite's fresh-memory measurements: a program that reads
// its configuration once meets an allocator that has nothing to reuse, and pays for the first
// touch of every page, which repeated runs in one process do not show.
//
//   fresh_parse write DIR SHAPE BYTES   writes DIR/SHAPE.cfg (config data stream) and
//                                       DIR/SHAPE.xml (the same content as XML); prints their
//                                       sizes as JSON
//   fresh_parse write DIR many_instances COUNT
//                                       the same for COUNT instances of one small section each
//   fresh_parse CASE FILE               reads FILE whole into memory (not timed), then times one
//                                       run of the case and prints it as JSON. The parses go
//                                       from the bytes in memory to nothing: cds (String,
//                                       parser, parse, destruction), cds_bytes (the parse of
//                                       the bytes themselves, destruction), pugixml or libxml2
//                                       (DOM, freed). The other cases start from a model read from
//                                       FILE (not timed): write (writer and c_str), write_bytes
//                                       (the writer a save uses, straight to UTF-8 bytes, through
//                                       ConfigWriter::writeStream to a stream that keeps none of
//                                       them; then, untimed, checked against FILE), copy (copy and
//                                       destruction); or from FILE's bytes: utf8_to_string,
//                                       string_to_utf8
//
// bench/fresh.py runs it, the contenders rotated round after round, and keeps every run. The timed
// part of each case is one function of its own (timed...), so that an instruction count can be
// taken of it alone: valgrind --tool=callgrind --toggle-collect='*timed*' fresh_parse CASE FILE.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "agtctx.h"
#include "cds.h"
#include "inputs.h"
#include "vtb.h"
#include "zav.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

bool readFile(const char* path, std::string& text) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  // One block of the file's size, so that no grown and freed copies are left in the heap the
  // timed run starts from.
  struct stat st;
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0)
    text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool ok = !std::ferror(f);
  return std::fclose(f) == 0 && ok;
}

int writeInputs(const char* dir, const char* shapeName, const char* bytes) {
  zavbench::Generated g;
  zavbench::Shape shape;
  if (std::strcmp(shapeName, zavbench::kManyInstancesName) == 0) {
    zavbench::generateManyInstances(std::strtoul(bytes, nullptr, 10),
                                    zavbench::kText | zavbench::kXml, g);
  } else if (zavbench::shapeFromName(shapeName, shape)) {
    zavbench::generate(shape, std::strtoull(bytes, nullptr, 10), zavbench::kText | zavbench::kXml,
                       g);
  } else {
    std::fprintf(stderr, "unknown shape %s\n", shapeName);
    return 2;
  }
  std::string base = std::string(dir) + "/" + shapeName;
  if (!writeFile(base + ".cfg", g.text) || !writeFile(base + ".xml", g.xml)) {
    std::perror(base.c_str());
    return 1;
  }
  std::printf("{\"entries\": %lu, \"instances\": %lu, \"bytes\": %zu, \"xml_bytes\": %zu}\n",
              g.entries, g.instances, g.text.size(), g.xml.size());
  return 0;
}

// An install home whose agent "ux" has a configuration of the shape and a descriptor it fits,
// for the end-to-end change against a check: DIR/config/ holds both. Prints the file's path, its
// size and a section and key that a one-entry change may set.
int writeHome(const char* dir, const char* shapeName, const char* bytes) {
  zavbench::Shape shape;
  if (!zavbench::shapeFromName(shapeName, shape) || shape != zavbench::Shape::kRealistic) {
    std::fprintf(stderr, "a home is made of the realistic shape only, not %s\n", shapeName);
    return 2;
  }
  zavbench::Generated g;
  zavbench::generate(shape, std::strtoull(bytes, nullptr, 10), zavbench::kText, g);
  std::string home = std::string(dir) + "/";
  std::string config = home + "config/";
  if (::mkdir(config.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(config.c_str());
    return 1;
  }
  ZAV::AgentContext agent(ZAV::String(home.c_str()), "ux", "");
  std::string cfg = agent.configFilePath().c_str().get();
  if (!writeFile(cfg, g.text) ||
      !writeFile(config + "ux_dd_010000.xml", zavbench::generateRealisticDescriptor("ux"))) {
    std::perror(config.c_str());
    return 1;
  }
  // The first key of the first instance's first section; keys of the shape need no escapes.
  const std::string opening = "SECTION=collector [ { ";
  std::size_t at = g.text.find(opening) + opening.size();
  std::string entry = g.text.substr(at, g.text.find('=', at) - at);
  std::printf(
      "{\"file\": \"%s\", \"bytes\": %zu, \"instance\": \"site-000000\", "
      "\"section\": \"collector\", \"key\": \"%s\"}\n",
      cfg.c_str(), g.text.size(), entry.c_str());
  return 0;
}

struct Inputs {
  std::string text;
  ZAV::AgentConfig config;
  ZAV::String string;
};

__attribute__((noinline)) bool timedCds(Inputs& in) {
  ZAV::AgentConfig config;
  ZAV::String stream(in.text.data(), in.text.size());
  ZAV::ConfigDataStreamParser parser(stream);
  return parser.parse(config);
}

__attribute__((noinline)) bool timedCdsBytes(Inputs& in) {
  ZAV::AgentConfig config;
  int at = -1;
  return ZAV::ConfigDataStreamParser::parseBytes(in.text.data(), in.text.size(), config, at);
}

__attribute__((noinline)) bool timedPugixml(Inputs& in) {
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_buffer(in.text.data(), in.text.size()));
}

__attribute__((noinline)) bool timedLibxml2(Inputs& in) {
  xmlDocPtr doc = xmlReadMemory(in.text.data(), static_cast<int>(in.text.size()), "fresh.xml",
                                nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

__attribute__((noinline)) bool timedWrite(Inputs& in) {
  ZAV::String out;
  ZAV::ConfigDataStreamWriter writer(&in.config, true);
  bool ok = writer.write(out);
  ZAV::CharStar bytes = out.c_str();
  return ok && bytes.size() == in.text.size();
}

// Where write_bytes puts the text: a stream that counts the bytes it is handed and, when asked,
// compares them with the file's, so that the timed run costs no copy and an untimed one proves
// the text the same.
struct ByteSink {
  const std::string* expected;
  std::size_t at = 0;
  bool compare = false;
  bool same = true;
};

ssize_t sinkWrite(void* cookie, const char* data, std::size_t size) {
  ByteSink& sink = *static_cast<ByteSink*>(cookie);
  if (sink.compare)
    sink.same = sink.same && sink.at + size <= sink.expected->size() &&
                std::memcmp(sink.expected->data() + sink.at, data, size) == 0;
  sink.at += size;
  return static_cast<ssize_t>(size);
}

// One write of the model through the save's writer into sink; false when it fails or hands on
// another number of bytes than the file holds.
bool writeToSink(Inputs& in, ByteSink& sink) {
  cookie_io_functions_t io = {nullptr, sinkWrite, nullptr, nullptr};
  std::unique_ptr<FILE, int (*)(FILE*)> stream(::fopencookie(&sink, "w", io), std::fclose);
  if (!stream) return false;
  ZAV::ConfigWriter writer(true);
  bool ok = writer.writeStream(&in.config, stream.get());
  ok = std::fflush(stream.get()) == 0 && ok;
  return ok && sink.at == in.text.size();
}

__attribute__((noinline)) bool timedWriteBytes(Inputs& in) {
  ByteSink sink{&in.text};
  return writeToSink(in, sink);
}

// The untimed proof that write_bytes writes the file's own bytes.
bool writeBytesSame(Inputs& in) {
  ByteSink sink{&in.text};
  sink.compare = true;
  return writeToSink(in, sink) && sink.same;
}

__attribute__((noinline)) bool timedCopy(Inputs& in) {
  ZAV::AgentConfig copy(in.config);
  return copy.getInstanceNames().getSize() == in.config.getInstanceNames().getSize();
}

__attribute__((noinline)) bool timedUtf8ToString(Inputs& in) {
  ZAV::String s(in.text.data(), in.text.size());
  return s.length() <= in.text.size();
}

__attribute__((noinline)) bool timedStringToUtf8(Inputs& in) {
  ZAV::CharStar bytes = in.string.c_str();
  return bytes.size() == in.text.size();
}

struct Case {
  const char* name;
  bool (*run)(Inputs&);
  bool model;                        // needs the model of the file
  bool string;                       // needs the file as a String
  bool (*check)(Inputs&) = nullptr;  // untimed, after the timed run
};

const Case kCases[] = {{"cds", timedCds, false, false},
                       {"cds_bytes", timedCdsBytes, false, false},
                       {"pugixml", timedPugixml, false, false},
                       {"libxml2", timedLibxml2, false, false},
                       {"write", timedWrite, true, false},
                       {"write_bytes", timedWriteBytes, true, false, writeBytesSame},
                       {"copy", timedCopy, true, false},
                       {"utf8_to_string", timedUtf8ToString, false, false},
                       {"string_to_utf8", timedStringToUtf8, false, true}};

}  // namespace

int main(int argc, char** argv) {
  // Options before the case: --thp-off disables transparent huge pages for the whole process;
  // --warm times a second run of the case, after a first one whose result is gone.
  bool warm = false;
  while (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
    if (std::strcmp(argv[1], "--thp-off") == 0) {
      if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        std::perror("prctl(PR_SET_THP_DISABLE)");
        return 1;
      }
    } else if (std::strcmp(argv[1], "--warm") == 0) {
      warm = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[1]);
      return 2;
    }
    argv++;
    argc--;
  }
  if (argc == 5 && std::strcmp(argv[1], "write") == 0)
    return writeInputs(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "home") == 0) return writeHome(argv[2], argv[3], argv[4]);
  const Case* c = nullptr;
  for (const Case& k : kCases)
    if (argc == 3 && std::strcmp(argv[1], k.name) == 0) c = &k;
  if (!c) {
    std::fprintf(stderr,
                 "usage: %s write DIR SHAPE BYTES | %s home DIR SHAPE BYTES | %s CASE FILE\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  Inputs in;
  if (!readFile(argv[2], in.text)) {
    std::perror(argv[2]);
    return 1;
  }
  // Error lines on, the rest off, as a library user gets them.
  TRC1_SetFlags(TRC1_ERROR);
  xmlInitParser();
  int at = -1;
  if (c->model &&
      !ZAV::ConfigDataStreamParser::parseBytes(in.text.data(), in.text.size(), in.config, at)) {
    std::fprintf(stderr, "%s: not a config data stream\n", argv[2]);
    return 1;
  }
  if (c->string) in.string = ZAV::String(in.text.data(), in.text.size());
  if (warm && !c->run(in)) {
    std::fprintf(stderr, "%s: the first run failed\n", argv[2]);
    return 1;
  }
  struct rusage before, after;
  ::getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  bool ok = c->run(in);
  auto stop = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  if (ok && c->check && !c->check(in)) {
    std::fprintf(stderr, "%s: the case's output differs from the file\n", argv[2]);
    ok = false;
  }
  std::printf("{\"seconds\": %.9f, \"bytes\": %zu, \"faults\": %ld, \"ok\": %s}\n",
              std::chrono::duration<double>(stop - start).count(), in.text.size(),
              after.ru_minflt - before.ru_minflt, ok ? "true" : "false");
  return ok ? 0 : 1;
}
