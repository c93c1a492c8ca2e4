// One parse in a fresh process, for the suite's fresh-memory measurements: a program that reads
// its configuration once meets an allocator that has nothing to reuse, and pays for the first
// touch of every page, which repeated runs in one process do not show.
//
//   fresh_parse write DIR SHAPE BYTES   writes DIR/SHAPE.cfg (config data stream) and
//                                       DIR/SHAPE.xml (the same content as XML); prints their
//                                       sizes as JSON
//   fresh_parse CONTENDER FILE          reads FILE whole into memory (not timed), then times one
//                                       parse from the bytes in memory to nothing and prints it
//                                       as JSON; CONTENDER is cds (String, parser, parse,
//                                       destruction), pugixml or libxml2 (DOM, freed)
//
// bench/fresh.py runs it, the contenders interleaved, and keeps the fastest of each.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "acfg.h"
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
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool ok = !std::ferror(f);
  return std::fclose(f) == 0 && ok;
}

int writeInputs(const char* dir, const char* shapeName, const char* bytes) {
  zavbench::Shape shape;
  if (!zavbench::shapeFromName(shapeName, shape)) {
    std::fprintf(stderr, "unknown shape %s\n", shapeName);
    return 2;
  }
  zavbench::Generated g;
  zavbench::generate(shape, std::strtoull(bytes, nullptr, 10), zavbench::kText | zavbench::kXml, g);
  std::string base = std::string(dir) + "/" + shapeName;
  if (!writeFile(base + ".cfg", g.text) || !writeFile(base + ".xml", g.xml)) {
    std::perror(base.c_str());
    return 1;
  }
  std::printf("{\"entries\": %lu, \"bytes\": %zu, \"xml_bytes\": %zu}\n", g.entries, g.text.size(),
              g.xml.size());
  return 0;
}

bool parseCds(const std::string& text) {
  ZAV::AgentConfig config;
  ZAV::String stream(text.data(), text.size());
  ZAV::ConfigDataStreamParser parser(stream);
  return parser.parse(config);
}

bool parsePugixml(const std::string& text) {
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_buffer(text.data(), text.size()));
}

bool parseLibxml2(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "fresh.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_HUGE);
  if (!doc) return false;
  xmlFreeDoc(doc);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0)
    return writeInputs(argv[2], argv[3], argv[4]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write DIR SHAPE BYTES | %s cds|pugixml|libxml2 FILE\n", argv[0],
                 argv[0]);
    return 2;
  }
  bool (*parse)(const std::string&) = nullptr;
  if (std::strcmp(argv[1], "cds") == 0) parse = parseCds;
  if (std::strcmp(argv[1], "pugixml") == 0) parse = parsePugixml;
  if (std::strcmp(argv[1], "libxml2") == 0) parse = parseLibxml2;
  if (!parse) {
    std::fprintf(stderr, "unknown contender %s\n", argv[1]);
    return 2;
  }
  std::string text;
  if (!readFile(argv[2], text)) {
    std::perror(argv[2]);
    return 1;
  }
  // Error lines on, the rest off, as a library user gets them.
  TRC1_SetFlags(TRC1_ERROR);
  xmlInitParser();
  auto start = std::chrono::steady_clock::now();
  bool ok = parse(text);
  auto stop = std::chrono::steady_clock::now();
  std::printf("{\"seconds\": %.9f, \"bytes\": %zu, \"parsed\": %s}\n",
              std::chrono::duration<double>(stop - start).count(), text.size(),
              ok ? "true" : "false");
  return ok ? 0 : 1;
}
