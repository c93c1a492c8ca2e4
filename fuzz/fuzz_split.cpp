// The toolkit's command-line word splitting: any text is split; a refused text leaves the word
// list alone, and the words of an accepted one, each put back in single quotes, split into the
// same words again. The bytes themselves come back unchanged from the string they were read into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAV::String line(reinterpret_cast<const char*>(data), size);
  ZAV::CharStar bytes = line.c_str();
  if (bytes.size() != size || (size && std::memcmp(bytes.get(), data, size) != 0)) abort();
  ZAV::Array<ZAV::String> words;
  words.append(ZAV::String("untouched"));
  if (!ZAV::Util::splitCommand(line, words)) {
    if (words.getSize() != 1 || words[0] != "untouched") abort();
    return 0;
  }

  // A quote inside a word closes the quoting, adds one escaped quote and opens it again.
  ZAV::String quoted;
  for (unsigned i = 0; i < words.getSize(); i++) {
    if (i > 0) quoted.append(" ");
    quoted.append(ZAV::XMLCh(u'\''));
    const ZAV::String& word = words[i];
    for (unsigned k = 0; k < word.length(); k++) {
      if (word[k] == u'\'')
        quoted.append("'\\''");
      else
        quoted.append(word[k]);
    }
    quoted.append(ZAV::XMLCh(u'\''));
  }
  ZAV::Array<ZAV::String> again;
  if (!ZAV::Util::splitCommand(quoted, again) || again.getSize() != words.getSize()) abort();
  for (unsigned i = 0; i < words.getSize(); i++)
    if (again[i] != words[i]) abort();
  return 0;
}
