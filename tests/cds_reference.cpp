#include "cds_reference.h"

namespace reference {

namespace {

using ZAV::String;

const ZAV::XMLCh kEsc = u'\\';
const unsigned NPOS = String::NPOS;

std::string bytes(const String& s) { return std::string(s.c_str().get()); }

class Scope {
 public:
  Scope(Trace& trace, const char* op)
      : trace_(trace), name_(std::string("ConfigDataStreamParser::") + op) {
    trace_.push_back({name_, 0, ""});
  }
  ~Scope() { trace_.push_back({name_, 2, ""}); }
  void line(const std::string& text) { trace_.push_back({name_, -1, text}); }

 private:
  Trace& trace_;
  std::string name_;
};

String cleaned(const String& text, unsigned from, unsigned to) {
  if (to == from) return String();
  String s = text.substr(from, to - from);
  s.trim();
  s.removeEscapes(kEsc);
  return s;
}

bool parseName(const String& text, int* bracket, String& name) {
  unsigned e = text.find(u'=', kEsc, 0);
  unsigned b = text.find(u'[', kEsc, e);
  if (bracket) *bracket = b == NPOS ? -1 : static_cast<int>(b);
  if (e == NPOS || b == NPOS) return false;
  name = cleaned(text, e + 1, b);
  return true;
}

bool getInstanceStrings(const String& text, ZAV::Array<String>& blocks, Trace& trace) {
  Scope trc(trace, "getInstanceStrings");
  unsigned from = 0;
  bool found = false;
  for (;;) {
    unsigned at = text.find(String("INSTANCE="), from);
    if (at == NPOS) break;
    int end = findEndOfBlock(text, static_cast<int>(at), trace);
    if (end < 0) {
      trc.line("Could not find end of INSTANCE: " + bytes(text.substr(at)));
      found = false;
      break;
    }
    blocks.append(text.substr(at, static_cast<unsigned>(end) - at + 1));
    found = true;
    from = static_cast<unsigned>(end);
  }
  return found;
}

}  // namespace

int findEndOfBlock(const String& text, int start, Trace& trace) {
  Scope trc(trace, "findEndOfBlock");
  unsigned opening = 0, closing = 0;
  for (unsigned i = static_cast<unsigned>(start); i < text.length(); i++) {
    ZAV::XMLCh c = text[i];
    bool escaped = i > 0 && text[i - 1] == kEsc;
    if (c == u'[' && !escaped)
      opening++;
    else if (c == u']' && !escaped)
      closing++;
    if (opening + closing > 0 && opening == closing) return static_cast<int>(i);
  }
  trc.line("Couldn't find end of block");
  return -1;
}

bool parse(const String& text, ZAV::AgentConfig& config, Trace& trace) {
  Scope trc(trace, "parse");
  trc.line("Parsing data stream: " + bytes(text));
  ZAV::Array<String> blocks;
  if (!getInstanceStrings(text, blocks, trace)) {
    trc.line("No instances found in data stream: " + bytes(text));
    return false;
  }
  for (unsigned i = 0; i < blocks.getSize(); i++)
    if (!buildInstance(blocks[i], config, trace)) return false;
  return true;
}

bool buildInstance(const String& block, ZAV::AgentConfig& config, Trace& trace) {
  Scope trc(trace, "buildInstance");
  trc.line("Parsing string " + bytes(block));
  String name;
  if (!parseName(block, nullptr, name)) {
    trc.line("Error getting instance name from: " + bytes(block));
    return false;
  }
  ZAV::InstanceConfig* instance = config.createInstance(name);
  unsigned from = 0;
  bool result = true;
  while (result) {
    unsigned at = block.find(String("SECTION="), from);
    if (at == NPOS) break;
    int end = findEndOfBlock(block, static_cast<int>(at), trace);
    if (end < 0) {
      trc.line("Could not find end of SECTION: " + bytes(block.substr(at)));
      return false;
    }
    result = buildSection(block.substr(at, static_cast<unsigned>(end) - at + 1), instance, trace);
    from = static_cast<unsigned>(end);
  }
  return result;
}

bool buildSection(const String& block, ZAV::ConfigBase* target, Trace& trace) {
  Scope trc(trace, "buildSection");
  if (!target) return false;
  int bracket = -1;
  String name;
  if (!parseName(block, &bracket, name)) {
    trc.line("Error finding section name from: " + bytes(block));
    return false;
  }
  String id;
  unsigned colon = name.find(':', 0);
  if (colon != NPOS) {
    id = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  ZAV::ConfigSection* section = target->addSection(name);
  if (!id.empty()) section->setID(id);
  return parseKeyValPairs(block.substr(static_cast<unsigned>(bracket) + 1), section, trace);
}

bool parseKeyValPairs(const String& text, ZAV::ConfigSection* section, Trace& trace) {
  Scope trc(trace, "parseKeyValPairs");
  if (!section) return false;
  unsigned open = text.find(u'{', kEsc, 0);
  while (open != NPOS) {
    unsigned close = text.find(u'}', kEsc, open);
    unsigned equals = text.find(u'=', kEsc, open);
    if (close == NPOS || equals == NPOS || equals > close) {
      trc.line("key/value string malformed: " + bytes(text));
      return false;
    }
    String key = cleaned(text, open + 1, equals);
    if (key.empty()) {
      trc.line("key was blank for: " + bytes(text));
      return false;
    }
    section->writeEntry(key, cleaned(text, equals + 1, close));
    open = text.find(u'{', kEsc, close);
  }
  return true;
}

}  // namespace reference
