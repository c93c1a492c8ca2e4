/*
 * Builds a configuration from text in nested steps and records the trace lines along the way.
 * parse first cuts out all instance blocks and builds nothing unless each one has an end;
 * instanceStep then cuts out section blocks, and sectionStep passes what follows the header's
 * bracket to entriesStep. The steps share one Outcome, whose errorAt the outer calls reset, while
 * its trace keeps growing from call to call. What was built before a failure stays in the
 * configuration.
 */
#include "cds_reference.h"

namespace reference {

namespace {

using ZAV::String;

const ZAV::XMLCh kEsc = u'\\';
const unsigned NPOS = String::NPOS;

// Reads up to the first NUL, so traced text ends there even if the String goes on.
std::string bytes(const String& s) { return std::string(s.c_str().get()); }

// Writes the entry record when built and the exit record when destroyed, so every return path is
// covered and a nested step's exit comes before its caller's.
class Scope {
 public:
  Scope(Outcome& out, const char* op)
      : out_(out), name_(std::string("ConfigDataStreamParser::") + op) {
    out_.trace.push_back({name_, 0, ""});
  }
  ~Scope() { out_.trace.push_back({name_, 2, ""}); }
  void line(const std::string& text) { out_.trace.push_back({name_, -1, text}); }

 private:
  Outcome& out_;
  std::string name_;
};

// Needs from <= to, as the unsigned length would wrap otherwise. Trimming comes first, then
// escapes go: " a\=b " becomes "a\=b", then "a=b".
String cleaned(const String& text, unsigned from, unsigned to) {
  if (to == from) return String();
  String s = text.substr(from, to - from);
  s.trim();
  s.removeEscapes(kEsc);
  return s;
}

// Looks for '[' only from the '=' on, so "\=a [ X=b [" gives the name b and bracket 10. bracket
// may be null; on failure name is left untouched.
bool parseName(const String& text, int* bracket, String& name) {
  unsigned e = text.find(u'=', kEsc, 0);
  unsigned b = text.find(u'[', kEsc, e);
  if (bracket) *bracket = b == NPOS ? -1 : static_cast<int>(b);
  if (e == NPOS || b == NPOS) return false;
  name = cleaned(text, e + 1, b);
  return true;
}

// The steps below work on copies of blocks; base is where the copy starts in the text of the
// step called from outside, which is where a failure is reported.
bool instanceStep(const String& block, unsigned base, ZAV::AgentConfig& config, Outcome& out);
bool sectionStep(const String& block, unsigned base, ZAV::ConfigBase* target, Outcome& out);
bool entriesStep(const String& text, unsigned base, ZAV::ConfigSection* section, Outcome& out);

bool getInstanceStrings(const String& text, ZAV::Array<String>& blocks,
                        std::vector<unsigned>& starts, Outcome& out) {
  Scope trc(out, "getInstanceStrings");
  unsigned from = 0;
  bool found = false;
  for (;;) {
    unsigned at = text.find(String("INSTANCE="), from);
    if (at == NPOS) break;
    int end = findEndOfBlock(text, static_cast<int>(at), out);
    if (end < 0) {
      trc.line("Could not find end of INSTANCE: " + bytes(text.substr(at)));
      out.errorAt = static_cast<int>(at);
      found = false;
      break;
    }
    blocks.append(text.substr(at, static_cast<unsigned>(end) - at + 1));
    starts.push_back(at);
    found = true;
    // Resuming at the closing bracket skips any keyword nested inside the block just taken.
    from = static_cast<unsigned>(end);
  }
  // Without any block the position is the text's length; an unterminated block has already set its
  // own.
  if (!found && out.errorAt < 0) out.errorAt = static_cast<int>(text.length());
  return found;
}

bool instanceStep(const String& block, unsigned base, ZAV::AgentConfig& config, Outcome& out) {
  Scope trc(out, "buildInstance");
  trc.line("Parsing string " + bytes(block));
  String name;
  if (!parseName(block, nullptr, name)) {
    trc.line("Error getting instance name from: " + bytes(block));
    out.errorAt = static_cast<int>(base);
    return false;
  }
  // Created before its sections are read, so the instance remains when one of them fails.
  ZAV::InstanceConfig* instance = config.createInstance(name);
  unsigned from = 0;
  bool result = true;
  while (result) {
    unsigned at = block.find(String("SECTION="), from);
    if (at == NPOS) break;
    int end = findEndOfBlock(block, static_cast<int>(at), out);
    if (end < 0) {
      trc.line("Could not find end of SECTION: " + bytes(block.substr(at)));
      out.errorAt = static_cast<int>(base + at);
      return false;
    }
    // base + at turns the offset in this copy into one in the outer text. A failed section has set
    // errorAt itself, and the false result ends the loop.
    result = sectionStep(block.substr(at, static_cast<unsigned>(end) - at + 1), base + at, instance,
                         out);
    from = static_cast<unsigned>(end);
  }
  return result;
}

bool sectionStep(const String& block, unsigned base, ZAV::ConfigBase* target, Outcome& out) {
  Scope trc(out, "buildSection");
  if (!target) return false;
  int bracket = -1;
  String name;
  if (!parseName(block, &bracket, name)) {
    trc.line("Error finding section name from: " + bytes(block));
    out.errorAt = static_cast<int>(base);
    return false;
  }
  String id;
  unsigned colon = name.find(':', 0);
  if (colon != NPOS) {
    // The ID has to be taken before name is shortened. Only the first colon splits: "x:y:z" gives
    // name x and ID y:z, and "db:" leaves the ID unset.
    id = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  ZAV::ConfigSection* section = target->addSection(name);
  if (!id.empty()) section->setID(id);
  // In "SECTION=s [ {k v} ]" the bracket is at 10, so the entries start at 11; the bad '{' at 1 in
  // that copy is reported as 12.
  unsigned after = static_cast<unsigned>(bracket) + 1;
  return entriesStep(block.substr(after), base + after, section, out);
}

bool entriesStep(const String& text, unsigned base, ZAV::ConfigSection* section, Outcome& out) {
  Scope trc(out, "parseKeyValPairs");
  if (!section) return false;
  unsigned open = text.find(u'{', kEsc, 0);
  while (open != NPOS) {
    unsigned close = text.find(u'}', kEsc, open);
    unsigned equals = text.find(u'=', kEsc, open);
    // The first unescaped '=' must come before the closing brace: "{k}=v" is refused, although it
    // holds all three characters.
    if (close == NPOS || equals == NPOS || equals > close) {
      trc.line("key/value string malformed: " + bytes(text));
      out.errorAt = static_cast<int>(base + open);
      return false;
    }
    String key = cleaned(text, open + 1, equals);
    if (key.empty()) {
      trc.line("key was blank for: " + bytes(text));
      out.errorAt = static_cast<int>(base + open);
      return false;
    }
    section->writeEntry(key, cleaned(text, equals + 1, close));
    open = text.find(u'{', kEsc, close);
  }
  return true;
}

}  // namespace

int findEndOfBlock(const String& text, int start, Outcome& out) {
  Scope trc(out, "findEndOfBlock");
  unsigned opening = 0, closing = 0;
  // A negative start turns into a huge unsigned value, so the loop is skipped and the result is
  // -1, as for a start past the end.
  for (unsigned i = static_cast<unsigned>(start); i < text.length(); i++) {
    ZAV::XMLCh c = text[i];
    bool escaped = i > 0 && text[i - 1] == kEsc;
    if (c == u'[' && !escaped)
      opening++;
    else if (c == u']' && !escaped)
      closing++;
    // The sum keeps text before the first bracket from counting as balanced. Only totals are
    // compared, so "x ] [" ends at 4.
    if (opening + closing > 0 && opening == closing) return static_cast<int>(i);
  }
  trc.line("Couldn't find end of block");
  return -1;
}

bool parse(const String& text, ZAV::AgentConfig& config, Outcome& out) {
  Scope trc(out, "parse");
  trc.line("Parsing data stream: " + bytes(text));
  out.errorAt = -1;
  ZAV::Array<String> blocks;
  std::vector<unsigned> starts;
  if (!getInstanceStrings(text, blocks, starts, out)) {
    trc.line("No instances found in data stream: " + bytes(text));
    return false;
  }
  // Stops at the first block that fails; instances built from earlier blocks are kept.
  for (unsigned i = 0; i < blocks.getSize(); i++)
    if (!instanceStep(blocks[i], starts[i], config, out)) return false;
  return true;
}

bool buildInstance(const String& block, ZAV::AgentConfig& config, Outcome& out) {
  out.errorAt = -1;
  // Base 0 makes a reported position an offset in the block the caller passed.
  return instanceStep(block, 0, config, out);
}

bool buildSection(const String& block, ZAV::ConfigBase* target, Outcome& out) {
  out.errorAt = -1;
  return sectionStep(block, 0, target, out);
}

bool parseKeyValPairs(const String& text, ZAV::ConfigSection* section, Outcome& out) {
  out.errorAt = -1;
  return entriesStep(text, 0, section, out);
}

}  // namespace reference
