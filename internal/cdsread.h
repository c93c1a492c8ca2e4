// Internal to libzavagt: the parse of a config data stream's bytes for a reader that holds the
// whole text only to parse it, and may give the text's memory back as the parse reads past it.
// The parse owns nothing of the text; the reader owns the text and what it does with it.
#ifndef ZAVAGT_INTERNAL_CDSREAD_H
#define ZAVAGT_INTERNAL_CDSREAD_H

#include <cstddef>

#include "acfg.h"

namespace ZAV {

// Told, each time the parse has built about step more bytes of the text, that it will read
// nothing before offset again.
class ReadPast {
 public:
  explicit ReadPast(std::size_t bytes) : step(bytes) {}
  virtual ~ReadPast() = default;
  virtual void upTo(std::size_t offset) = 0;
  const std::size_t step;
};

enum class BytesParse { kParsed, kFailed, kAgain };

// ConfigDataStreamParser::parseBytes (which is this with no past), telling past, when given, of
// the whole instances and sections it has built, while tracing leaves its lines to the one pass.
// kParsed and kFailed are parseBytes' true and false, with its lines and its error position.
// kAgain: the text failed after past was told of some of it; nothing was written, config is empty
// again, and the caller is to parse the whole text once more with parseBytes, which writes the
// failure's lines from the text itself.
BytesParse parseBytesTelling(const char* text, std::size_t length, AgentConfig& config,
                             int& errorPosition, ReadPast* past);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_CDSREAD_H
