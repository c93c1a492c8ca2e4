// Peak memory of reading a configuration file, as a multiple of the file's size.
//
//   parse_peak FILE            reads FILE with the configuration reader
//                              (ConfigParser::parseConfigFromFile) and prints one JSON object:
//                              the peak resident memory of the read, and the model alone once the
//                              reader has returned
//   parse_peak steps FILE      takes the reader's steps one at a time (the file read whole, the
//                              parse of its bytes, the bytes released) and prints the resident
//                              memory after each, to show where the peak comes from
//   parse_peak pugixml FILE    loads an XML file with pugixml (load_file), for comparison
//
// Sizes are less what the process held before it started. The peak comes from the kernel's
// high-water mark (VmHWM), reset before the road starts where the kernel allows it
// (/proc/self/clear_refs), so the program's own start-up does not count. Resident memory keeps
// heap pages that were freed; the bytes the allocator has handed out and not had back (mallinfo2)
// are given beside it, so the model's own size shows.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "acfg.h"
#include "cds.h"
#include "cfgp.h"
#include "zav.h"

namespace {

// A /proc/self/status field in bytes, or -1.
long statusBytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = std::strtol(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

long residentNow() { return statusBytes("VmRSS"); }

// Bytes in use through malloc, including what it maps directly for large blocks.
long heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>(mi.uordblks + mi.hblkhd);
}

long residentPeak() {
  long hwm = statusBytes("VmHWM");
  if (hwm >= 0) return hwm;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss * 1024;
}

bool resetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

double times(long bytes, long base, long size) {
  return static_cast<double>(bytes - base) / static_cast<double>(size);
}

long fileSize(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int measureReader(const char* path) {
  long length = fileSize(path);
  if (length <= 0) {
    std::fprintf(stderr, "%s: missing or empty\n", path);
    return 1;
  }
  bool reset = resetPeak();
  long base = residentNow();
  long heapBase = heapInUse();
  ZAV::AgentConfig config;
  bool ok = ZAV::ConfigParser::parseConfigFromFile(path, &config);
  long peak = residentPeak();
  long model = residentNow();
  long heapModel = heapInUse();
  std::printf(
      "{\"file_bytes\": %ld, \"parsed\": %s, \"peak_reset\": %s, \"peak\": %ld, "
      "\"peak_multiple\": %.2f, \"model\": %.2f, \"heap_model\": %.2f}\n",
      length, ok ? "true" : "false", reset ? "true" : "false", peak - base,
      times(peak, base, length), times(model, base, length), times(heapModel, heapBase, length));
  return ok ? 0 : 1;
}

int measureSteps(const char* path) {
  bool reset = resetPeak();
  long base = residentNow();
  long heapBase = heapInUse();

  char* buffer = nullptr;
  std::size_t size = 0;
  if (int err = ZAV::Util::readFile(path, &buffer, &size)) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
    return 1;
  }
  std::unique_ptr<char, void (*)(void*)> bytes(buffer, std::free);
  long length = static_cast<long>(size);
  long afterRead = residentNow();

  ZAV::AgentConfig config;
  int at = -1;
  bool ok = ZAV::ConfigDataStreamParser::parseBytes(bytes.get(), size, config, at);
  long afterParse = residentNow();
  long heapParse = heapInUse();
  bytes.reset();
  long modelOnly = residentNow();
  long heapModel = heapInUse();
  long peak = residentPeak();

  std::printf(
      "{\"file_bytes\": %ld, \"parsed\": %s, \"peak_reset\": %s, \"peak_multiple\": %.2f, "
      "\"after_read\": %.2f, \"after_parse\": %.2f, \"model\": %.2f, "
      "\"heap_after_parse\": %.2f, \"heap_model\": %.2f}\n",
      length, ok ? "true" : "false", reset ? "true" : "false", times(peak, base, length),
      times(afterRead, base, length), times(afterParse, base, length),
      times(modelOnly, base, length), times(heapParse, heapBase, length),
      times(heapModel, heapBase, length));
  return ok ? 0 : 1;
}

int measurePugixml(const char* path) {
  bool reset = resetPeak();
  long base = residentNow();
  bool ok;
  {
    pugi::xml_document doc;
    ok = static_cast<bool>(doc.load_file(path));
  }
  long peak = residentPeak();
  std::printf("{\"file_bytes\": %ld, \"parsed\": %s, \"peak_reset\": %s, \"peak\": %ld}\n",
              fileSize(path), ok ? "true" : "false", reset ? "true" : "false", peak - base);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return measureReader(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "steps") == 0) return measureSteps(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "pugixml") == 0) return measurePugixml(argv[2]);
  std::fprintf(stderr, "usage: %s [steps|pugixml] FILE\n", argv[0]);
  return 2;
}
