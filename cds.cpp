#include "cds.h"

#include <climits>

#include "trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

const XMLCh kEscape = u'\\';
const char kEscapeSet[] = "[]{}=\\";

const unsigned NPOS = String::NPOS;

bool isSpecialSection(const String& name) {
  return name == "basic" || name == "_UNIX_STARTUP_" || name == "_WIN32_STARTUP_";
}

// The text with each member of the escape set preceded by a backslash.
String escaped(const String& text) {
  String out(text);
  out.insertEscapes(kEscape, String(kEscapeSet));
  return out;
}

// The text between from and to (exclusive), trimmed, then unescaped.
String cleaned(const String& text, unsigned from, unsigned to) {
  String out = text.substr(from, to - from);
  out.trim();
  out.removeEscapes(kEscape);
  return out;
}

// Array grows to exactly what it is asked for; doubling ahead keeps appending n blocks linear.
void appendBlock(Array<String>& blocks, const String& block) {
  if (blocks.getSize() == blocks.getCapacity()) blocks.reserveCapacity(blocks.getCapacity() * 2);
  blocks.append(block);
}

}  // namespace

ConfigDataStreamParser::ConfigDataStreamParser(const String& text) : stream(text) {}

ConfigDataStreamParser::~ConfigDataStreamParser() {}

bool ConfigDataStreamParser::parse(AgentConfig& config) {
  ZAV_TRACE("ConfigDataStreamParser::parse", TRACE_API);
  ZAV_DETAIL("Parsing data stream: %s", (const char*)stream.c_str());
  Array<String> blocks;
  if (!getInstanceStrings(blocks)) {
    ZAV_ERROR("No instances found in data stream: %s", (const char*)stream.c_str());
    return false;
  }
  for (unsigned i = 0; i < blocks.getSize(); i++)
    if (!buildInstance(blocks[i], config)) return false;
  return true;
}

bool ConfigDataStreamParser::getInstanceStrings(Array<String>& blocks) {
  ZAV_TRACE("ConfigDataStreamParser::getInstanceStrings", TRACE_INTERNAL);
  const String keyword("INSTANCE=");
  // Each search resumes at the bracket that closed the previous block, so no text is scanned
  // twice at this level and each block is copied once.
  bool found = false;
  unsigned from = 0;
  for (;;) {
    unsigned at = stream.find(keyword, from);
    if (at == NPOS) break;
    int end = at <= INT_MAX ? findEndOfBlock(stream, static_cast<int>(at)) : -1;
    if (end < 0) {
      ZAV_ERROR("Could not find end of INSTANCE: %s", (const char*)stream.substr(at).c_str());
      found = false;
      break;
    }
    unsigned close = static_cast<unsigned>(end);
    appendBlock(blocks, stream.substr(at, close - at + 1));
    found = true;
    from = close;
  }
  return found;
}

bool ConfigDataStreamParser::buildInstance(const String& block, AgentConfig& config) {
  ZAV_TRACE("ConfigDataStreamParser::buildInstance", TRACE_INTERNAL);
  ZAV_DETAIL("Parsing string %s", (const char*)block.c_str());
  String name;
  if (!parseName(block, name)) {
    ZAV_ERROR("Error getting instance name from: %s", (const char*)block.c_str());
    return false;
  }
  InstanceConfig* instance = config.createInstance(name);
  const String keyword("SECTION=");
  bool result = true;
  unsigned from = 0;
  while (result) {
    unsigned at = block.find(keyword, from);
    if (at == NPOS) break;
    int end = at <= INT_MAX ? findEndOfBlock(block, static_cast<int>(at)) : -1;
    if (end < 0) {
      ZAV_ERROR("Could not find end of SECTION: %s", (const char*)block.substr(at).c_str());
      return false;
    }
    unsigned close = static_cast<unsigned>(end);
    result = buildSection(block.substr(at, close - at + 1), instance);
    from = close;
  }
  return result;
}

bool ConfigDataStreamParser::buildSection(const String& block, ConfigBase* target) {
  ZAV_TRACE("ConfigDataStreamParser::buildSection", TRACE_INTERNAL);
  if (!target) return false;
  int bracket = -1;
  String name;
  if (!parseName(block, &bracket, name)) {
    ZAV_ERROR("Error finding section name from: %s", (const char*)block.c_str());
    return false;
  }
  // The header is split after unescaping, so a colon always separates name and ID.
  String id;
  unsigned colon = name.find(':', 0);
  if (colon != NPOS) {
    id = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  ConfigSection* section = target->addSection(name);
  if (!id.empty()) section->setID(id);
  return parseKeyValPairs(block.substr(static_cast<unsigned>(bracket) + 1), section);
}

bool ConfigDataStreamParser::parseKeyValPairs(const String& text, ConfigSection* section) {
  ZAV_TRACE("ConfigDataStreamParser::parseKeyValPairs", TRACE_INTERNAL);
  if (!section) return false;
  unsigned open = text.find(XMLCh(u'{'), kEscape, 0);
  while (open != NPOS) {
    unsigned close = text.find(XMLCh(u'}'), kEscape, open);
    unsigned equals = text.find(XMLCh(u'='), kEscape, open);
    if (close == NPOS || equals == NPOS || equals > close) {
      ZAV_ERROR("key/value string malformed: %s", (const char*)text.c_str());
      return false;
    }
    String key = cleaned(text, open + 1, equals);
    if (key.empty()) {
      ZAV_ERROR("key was blank for: %s", (const char*)text.c_str());
      return false;
    }
    section->writeEntry(key, cleaned(text, equals + 1, close));
    open = text.find(XMLCh(u'{'), kEscape, close);
  }
  return true;
}

bool ConfigDataStreamParser::parseName(const String& text, String& name) {
  return parseName(text, nullptr, name);
}

bool ConfigDataStreamParser::parseName(const String& text, int* bracket, String& name) {
  unsigned equals = text.find(XMLCh(u'='), kEscape, 0);
  unsigned open = text.find(XMLCh(u'['), kEscape, equals);
  if (bracket) *bracket = open == NPOS || open > INT_MAX ? -1 : static_cast<int>(open);
  if (equals == NPOS || open == NPOS) return false;
  name = cleaned(text, equals + 1, open);
  return true;
}

int ConfigDataStreamParser::findEndOfBlock(const String& text, int start) {
  ZAV_TRACE("ConfigDataStreamParser::findEndOfBlock", TRACE_INTERNAL);
  const XMLCh* p = text.data();
  unsigned n = text.length();
  if (n > static_cast<unsigned>(INT_MAX)) n = static_cast<unsigned>(INT_MAX);
  unsigned opening = 0;
  unsigned closing = 0;
  for (unsigned i = start < 0 ? n : static_cast<unsigned>(start); i < n; i++) {
    // Only the one character before a bracket decides whether it is escaped; a bracket at the
    // very start of the text has none.
    bool escapedBracket = i > 0 && p[i - 1] == kEscape;
    if (p[i] == u'[' && !escapedBracket)
      opening++;
    else if (p[i] == u']' && !escapedBracket)
      closing++;
    else
      continue;
    if (opening == closing) return static_cast<int>(i);
  }
  ZAV_ERROR("Couldn't find end of block");
  return -1;
}

ConfigDataStreamWriter::ConfigDataStreamWriter(const AgentConfig* agentConfig, bool special)
    : config(agentConfig), writeSpecialSections(special) {}

bool ConfigDataStreamWriter::write(String& out) {
  if (!config) return false;
  return writeInstances(out);
}

bool ConfigDataStreamWriter::writeInstances(String& out) {
  if (!config) return false;
  bool result = true;
  Array<String> names = config->getInstanceNames();
  for (unsigned i = 0; i < names.getSize() && result; i++) {
    InstanceConfig* instance = config->getInstance(names[i]);
    if (!instance) continue;
    out.append("INSTANCE=");
    out.append(escaped(names[i]));
    out.append(" [\n");
    result = writeSections(instance, out, 1);
    out.append("]\n");
  }
  return result;
}

bool ConfigDataStreamWriter::writeSections(ConfigBase* base, String& out, int depth) {
  ZAV_TRACE("ConfigDataStreamWriter::writeSections", TRACE_INTERNAL);
  if (!base || base->getNumSections() == 0) {
    ZAV_ERROR("No sections defined");
    return true;
  }
  bool result = true;
  for (unsigned i = 0; i < base->getNumSections() && result; i++) {
    ConfigSection* section = base->getSection(i);
    String name = section->getName();
    if (!writeSpecialSections && isSpecialSection(name)) continue;
    indent(out, depth);
    out.append("SECTION=");
    out.append(escaped(name));
    String id = section->getID();
    if (!id.empty()) {
      // Escaped like a name, so that brackets and backslashes in an ID read back unchanged.
      out.append(XMLCh(u':'));
      out.append(escaped(id));
    }
    out.append(" [");
    Array<String> keys = section->getEntryNames();
    String value;
    for (unsigned k = 0; k < keys.getSize(); k++) {
      if (!section->getEntryValue(keys[k], value)) {
        ZAV_ERROR("could't get value for key: %s", (const char*)keys[k].c_str());
        result = false;
        break;
      }
      // A blank stands for the empty value, so that '=' is never directly followed by '}'.
      if (value.empty()) value = " ";
      out.append(" { ");
      out.append(escaped(keys[k]));
      out.append(XMLCh(u'='));
      out.append(escaped(value));
      out.append(" } ");
    }
    out.append(" ]\n");
  }
  return result;
}

void ConfigDataStreamWriter::indent(String& out, int depth) {
  for (int i = 0; i < depth; i++) out.append(XMLCh(u'\t'));
}

}  // namespace ZAV
