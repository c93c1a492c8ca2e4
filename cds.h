// The config data stream: the text form of an AgentConfig, and its parser and writer.
//
// The format (instance blocks holding section blocks holding key/value entries, bracket and brace
// delimiters, backslash escapes) is described once in docs/config-data-stream.md.
//
// ConfigDataStreamParser owns a copy of the text it was built on and fills an AgentConfig that
// the caller owns; ConfigDataStreamWriter borrows the AgentConfig it writes and appends to a
// String that the caller owns. Neither keeps anything between calls. Every failure is a false
// result and one or more error-level trace lines; nothing throws on bad input.
#ifndef CDS_H
#define CDS_H

#include <cstddef>

#include "acfg.h"
#include "arryi.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

// Reads a config data stream into an AgentConfig. Callers construct it on the text and call
// parse; the other operations are parse's steps, public so that each can be driven alone.
// Positions are character indexes into the text handed to the step; -1 means "not found".
class ZAVAGT_EXPORT ConfigDataStreamParser {
 public:
  // Copies the text.
  explicit ConfigDataStreamParser(const String& stream);
  ConfigDataStreamParser(const ConfigDataStreamParser&) = delete;
  ConfigDataStreamParser& operator=(const ConfigDataStreamParser&) = delete;
  ~ConfigDataStreamParser();

  // Reads every instance block of the text into config: instances are created or reused by name,
  // sections are appended, entries written. true when every block, section and entry was read.
  // When the text holds no complete list of instance blocks, config is untouched; after a later
  // failure, what was built before it stays in config.
  bool parse(AgentConfig& config);

  // What ConfigDataStreamParser(String(text, length)).parse(config) does, read from the length
  // UTF-8 bytes at text without their 16-bit copy: the same configuration, result and lines.
  // errorPosition receives what that parser's getErrorPosition would give, in the characters of
  // that String (a byte that is no part of valid UTF-8 one, a character beyond U+FFFF two).
  // text must stay unchanged during the call.
  static bool parseBytes(const char* text, std::size_t length, AgentConfig& config,
                         int& errorPosition);

  // Appends the text of each instance block, from "INSTANCE=" through its closing bracket, to
  // blocks. false when there is no block, and also when one block is unterminated (the blocks
  // appended before it are then left in the list, but parse builds none of them).
  bool getInstanceStrings(Array<String>& blocks);

  // Builds one instance block: the instance named by its header, then each "SECTION=" block
  // inside it. false on a header without '=' or '[', or on the first section that fails; the
  // instance and its sections built so far stay in config.
  bool buildInstance(const String& block, AgentConfig& config);

  // Appends one section, named (and with the ID after the first ':') by the block's header, to
  // target and reads its entries. false on a header without '=' or '[' (nothing is added), or on
  // a bad entry (the section stays, with the entries before the bad one). A null target gives
  // false.
  bool buildSection(const String& block, ConfigBase* target);

  // Writes each "{key=value}" entry of text into section, in order; a repeated key keeps the
  // later value. false on an entry without '}' or '=', with its '=' after its '}', or with an
  // empty key; the entries before it stay. A null section gives false.
  bool parseKeyValPairs(const String& text, ConfigSection* section);

  // parseName(text, nullptr, name).
  bool parseName(const String& text, String& name);

  // The name between the first unescaped '=' of text and the first unescaped '[' after it,
  // trimmed, then unescaped; empty when the '[' directly follows the '='. *bracket (when bracket
  // is not null) receives the position of that '[', or -1. false, name untouched, when either
  // character is missing.
  bool parseName(const String& text, int* bracket, String& name);

  // Where the last call of parse or of one of the steps above found its text not to be a config
  // data stream, as a character index into the text that call read (the parser's own text for
  // parse): the keyword of a block that is not closed or whose header is malformed, the '{' of a
  // malformed entry, or the text's length when it holds no instance block at all. -1 when that
  // call succeeded, or before any call.
  int getErrorPosition() const;

  // The position of the bracket that closes the block whose keyword is at start: the first
  // position at which the '[' and ']' counted from start (a bracket directly after a backslash
  // is not counted) are equal in number, at least one each. -1 when the text ends first, or when
  // start is not a position in text.
  int findEndOfBlock(const String& text, int start);

 private:
  String stream;
  unsigned errorAt;  // what getErrorPosition reports; String::NPOS for none
};

// Writes an AgentConfig as a config data stream, in the one form the parser reads back: names,
// keys, values and section IDs escaped, one line per section. Appends to the caller's String;
// nothing is cleared.
class ZAVAGT_EXPORT ConfigDataStreamWriter {
 public:
  // config (may be null) must outlive the writer's use; it is neither copied nor changed. With
  // writeSpecialSections false, sections named "basic", "_UNIX_STARTUP_" and "_WIN32_STARTUP_"
  // are left out.
  ConfigDataStreamWriter(const AgentConfig* config, bool writeSpecialSections);
  ConfigDataStreamWriter(const ConfigDataStreamWriter&) = delete;
  ConfigDataStreamWriter& operator=(const ConfigDataStreamWriter&) = delete;

  // false, out unchanged, when config is null; otherwise writeInstances(out).
  bool write(String& out);

  // Appends one block per instance, in the order of getInstanceNames (an instance without
  // sections as its "INSTANCE=" line and its closing bracket). false, out unchanged, only when
  // config is null.
  bool writeInstances(String& out);

  // Appends one line per section of base, each indented by depth tabs. A base without sections
  // (or null) appends nothing and gives true. An entry is read where its section keeps it, so
  // none can be listed without a value: the result is true.
  bool writeSections(ConfigBase* base, String& out, int depth);

  // Appends depth tabs; none when depth is 0 or less.
  void indent(String& out, int depth);

 private:
  const AgentConfig* config;
  bool writeSpecialSections;
};

}  // namespace ZAV

#endif  // CDS_H
