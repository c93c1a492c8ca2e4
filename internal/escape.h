// Internal to libzavagt and the zavagt tool: the one escaping of text that came from an agent's
// files or a tool's output, so that no escape sequence in it reaches a terminal: the library's
// findings quote names with it, and the tool writes it to a terminal.
#ifndef ZAVAGT_INTERNAL_ESCAPE_H
#define ZAVAGT_INTERNAL_ESCAPE_H

#include <cstddef>
#include <string>

namespace ZAV {

// The C0 controls as \n, \t, \r or \xNN; DEL, the C1 controls and U+2028, U+2029 as \uXXXX (which
// JSON reads as the same character, so a JSON text stays JSON); a byte 0x80-0x9F that is not part
// of UTF-8, which an 8-bit terminal takes as a C1 control, as \xNN. Every other byte stays, text
// that is not UTF-8 included. With keepLayout, line ends and tabs stay too: they are the layout
// of a multi-line output.
std::string escapeControls(const std::string& text, bool keepLayout);

// The first limit bytes of text (back to the start of the character the cut falls into),
// escaped as escapeControls does with line ends and tabs too, and " [... N more bytes]" when
// something was left out: one short line, whatever the text.
std::string cutAndEscaped(const std::string& text, std::size_t limit);

}  // namespace ZAV

#endif  // ZAVAGT_INTERNAL_ESCAPE_H
