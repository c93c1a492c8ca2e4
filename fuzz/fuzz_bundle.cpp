// The ini-file reader: any bytes, held in an in-memory file, are read as a ResourceBundle with '#'
// for comments, and the keys and values must be those of the key=value lines, as a plain reading
// of the lines here finds them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zav.h"

namespace {

int memoryFile = -1;
char memoryPath[64];

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) b++;
  while (e > b && isBlank(s[e - 1])) e--;
  return s.substr(b, e - b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memoryFile = memfd_create("bundle", MFD_CLOEXEC);
  if (memoryFile < 0) abort();
  snprintf(memoryPath, sizeof memoryPath, "/proc/self/fd/%d", memoryFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(memoryFile, 0) != 0) abort();
  if (size && pwrite(memoryFile, data, size, 0) != static_cast<ssize_t>(size)) abort();

  // The expected entries: per line, the key before the first '=' and the value after it.
  std::vector<std::pair<ZAV::String, ZAV::String>> expected;
  ZAV::StrStrMap model;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t eol = text.find('\n', start);
    if (eol == std::string::npos) eol = text.size();
    std::string line = trimmed(text.substr(start, eol - start));
    std::size_t eq = line.find('=');
    if (!line.empty() && line[0] != '#' && eq != std::string::npos) {
      std::string key = trimmed(line.substr(0, eq));
      std::string value = trimmed(line.substr(eq + 1));
      if (!key.empty())
        model.put(ZAV::String(key.data(), key.size()), ZAV::String(value.data(), value.size()));
    }
    start = eol + 1;
  }

  ZAV::ResourceBundle bundle(memoryPath, '#');
  ZAV::Array<ZAV::String> keys = bundle.getKeys();
  ZAV::Array<ZAV::String> modelKeys = model.getKeys();
  if (keys.getSize() != modelKeys.getSize()) abort();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    const ZAV::String* value = bundle.getValue(keys[i]);
    if (keys[i] != modelKeys[i] || !value || *value != *model.find(keys[i])) abort();
  }
  return 0;
}
