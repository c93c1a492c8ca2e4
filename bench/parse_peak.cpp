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
// Sizes are less what the process held before the road started. The peak comes from the kernel's
// high-water mark (VmHWM), reset before the road starts where the kernel allows it
// (/proc/self/clear_refs), so the program's own start-up does not count. Each road is taken once
// on a tiny input first, whose result is kept until the measured road is done: the code and the
// allocators' first pages of the road, which any program that reads a configuration has once,
// then count in neither, and what the tiny read leaves is not reused by the measured one.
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

const char kTiny[] = "INSTANCE=tiny [\n\tSECTION=s [ { key=value } ]\n]\n";
const char kTinyXml[] =
    "<configuration><instance name=\"tiny\"><section name=\"s\"><entry key=\"key\">value"
    "</entry></section></instance></configuration>";

// Reads kTiny with the configuration reader, from a file of its own, into config.
bool readTiny(ZAV::AgentConfig& config) {
  char path[] = "/tmp/parse_peak.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return false;
  }
  bool ok = write(fd, kTiny, std::strlen(kTiny)) == static_cast<ssize_t>(std::strlen(kTiny));
  ok = close(fd) == 0 && ok;
  ok = ok && ZAV::ConfigParser::parseConfigFromFile(path, &config);
  unlink(path);
  if (!ok) std::fprintf(stderr, "%s: the tiny configuration did not read\n", path);
  return ok;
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
  ZAV::AgentConfig tiny;
  if (!readTiny(tiny)) return 1;
  bool reset = resetPeak();
  long base = residentNow();
  ZAV::AgentConfig config;
  bool ok = ZAV::ConfigParser::parseConfigFromFile(path, &config);
  long peak = residentPeak();
  long model = residentNow();
  std::printf(
      "{\"file_bytes\": %ld, \"parsed\": %s, \"peak_reset\": %s, \"peak\": %ld, "
      "\"peak_multiple\": %.2f, \"model\": %.2f}\n",
      length, ok ? "true" : "false", reset ? "true" : "false", peak - base,
      times(peak, base, length), times(model, base, length));
  return ok ? 0 : 1;
}

int measureSteps(const char* path) {
  ZAV::AgentConfig tiny;
  int tinyAt = -1;
  if (!ZAV::ConfigDataStreamParser::parseBytes(kTiny, std::strlen(kTiny), tiny, tinyAt)) return 1;
  bool reset = resetPeak();
  long base = residentNow();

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
  bytes.reset();
  long modelOnly = residentNow();
  long peak = residentPeak();

  std::printf(
      "{\"file_bytes\": %ld, \"parsed\": %s, \"peak_reset\": %s, \"peak_multiple\": %.2f, "
      "\"after_read\": %.2f, \"after_parse\": %.2f, \"model\": %.2f}\n",
      length, ok ? "true" : "false", reset ? "true" : "false", times(peak, base, length),
      times(afterRead, base, length), times(afterParse, base, length),
      times(modelOnly, base, length));
  return ok ? 0 : 1;
}

int measurePugixml(const char* path) {
  pugi::xml_document tiny;
  if (!tiny.load_string(kTinyXml)) return 1;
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
