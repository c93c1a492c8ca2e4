// Internal: how the default trace sinks bound the text of one record (libvtb's default sink and
// the tool's error-line sink), so that a whole input carried in an error line never reaches
// standard error or the trace file. A sink set with TRC1_SetSink still receives every record
// whole. Header-only, so that libvtb and the tool each hold their own hidden copy.
#ifndef ZAVAGT_BASE_TRACETEXT_H
#define ZAVAGT_BASE_TRACETEXT_H

#include <cstddef>
#include <string>

#include "vtb.h"

namespace ZAV {

// Appends the n bytes of text to line, or, when there are more than TRC1_TEXT_LIMIT, the first
// of them followed by " [... N bytes left out]". The cut never splits a UTF-8 sequence.
inline void appendBoundedText(std::string& line, const char* text, std::size_t n) {
  if (n <= TRC1_TEXT_LIMIT) {
    line.append(text, n);
    return;
  }
  std::size_t keep = TRC1_TEXT_LIMIT;
  // A continuation byte at the cut belongs to a character that starts before it.
  for (int back = 0;
       back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; back++)
    keep--;
  line.append(text, keep);
  line += " [... ";
  line += std::to_string(n - keep);
  line += " bytes left out]";
}

}  // namespace ZAV

#endif  // ZAVAGT_BASE_TRACETEXT_H
