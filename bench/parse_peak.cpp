// Peak memory of reading a configuration file, as a multiple of the file's size.
//
//   parse_peak write FILE SHAPE BYTES   writes a generated config data stream to FILE
//   parse_peak FILE                     reads FILE the way the configuration reader does (whole
//                                       file, into a String, buffer released, parser, parse) and
//                                       prints one JSON object with the resident memory after
//                                       each step and at its peak, less what the process held
//                                       before it started
//
// The peak comes from the kernel's high-water mark (VmHWM), reset before the road starts where
// the kernel allows it (/proc/self/clear_refs), so the program's own start-up does not count.
// Resident memory keeps heap pages that were freed; the bytes the allocator has handed out and
// not had back (mallinfo2) are given beside it, so the model's own size shows.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "acfg.h"
#include "cds.h"
#include "inputs.h"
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

int writeInput(const char* path, const char* shapeName, const char* bytes) {
  zavbench::Shape shape;
  if (!zavbench::shapeFromName(shapeName, shape)) {
    std::fprintf(stderr, "unknown shape %s (instances or sections)\n", shapeName);
    return 2;
  }
  zavbench::Generated g;
  zavbench::generate(shape, std::strtoull(bytes, nullptr, 10), zavbench::kText, g);
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  bool ok = std::fwrite(g.text.data(), 1, g.text.size(), f) == g.text.size();
  if (std::fclose(f) != 0 || !ok) {
    std::perror(path);
    return 1;
  }
  std::printf("{\"entries\": %lu, \"bytes\": %zu}\n", g.entries, g.text.size());
  return 0;
}

double times(long bytes, long base, std::size_t size) {
  return static_cast<double>(bytes - base) / static_cast<double>(size);
}

int measure(const char* path) {
  bool reset = resetPeak();
  long base = residentNow();
  long heapBase = heapInUse();

  char* buffer = nullptr;
  std::size_t length = 0;
  if (int err = ZAV::Util::readFile(path, &buffer, &length)) {
    std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
    return 1;
  }
  long afterRead = residentNow();
  std::unique_ptr<ZAV::String> text(new ZAV::String(buffer, length));
  std::free(buffer);
  long afterString = residentNow();

  ZAV::AgentConfig config;
  bool ok;
  long afterParser, afterParse, heapParse;
  {
    ZAV::ConfigDataStreamParser parser(*text);
    afterParser = residentNow();
    ok = parser.parse(config);
    afterParse = residentNow();
    heapParse = heapInUse();
  }
  text.reset();
  long modelOnly = residentNow();
  long heapModel = heapInUse();
  long peak = residentPeak();

  std::printf(
      "{\"file_bytes\": %zu, \"parsed\": %s, \"peak_reset\": %s, \"base\": %ld, \"peak\": %ld, "
      "\"peak_multiple\": %.2f, \"after_read\": %.2f, \"after_string\": %.2f, "
      "\"after_parser\": %.2f, \"after_parse\": %.2f, \"model\": %.2f, "
      "\"heap_after_parse\": %.2f, \"heap_model\": %.2f}\n",
      length, ok ? "true" : "false", reset ? "true" : "false", base, peak,
      times(peak, base, length), times(afterRead, base, length), times(afterString, base, length),
      times(afterParser, base, length), times(afterParse, base, length),
      times(modelOnly, base, length), times(heapParse, heapBase, length),
      times(heapModel, heapBase, length));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "write") == 0) return writeInput(argv[2], argv[3], argv[4]);
  if (argc == 2) return measure(argv[1]);
  std::fprintf(stderr, "usage: %s write FILE SHAPE BYTES | %s FILE\n", argv[0], argv[0]);
  return 2;
}
