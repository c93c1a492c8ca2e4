#include "cds.h"

#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model.h"
#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

const XMLCh kEscape = u'\\';

const unsigned NPOS = String::NPOS;

bool needsEscape(XMLCh c) {
  return c == u'[' || c == u']' || c == u'{' || c == u'}' || c == u'=' || c == u'\\';
}

// Appends the text with each member of the escape set "[]{}=\\" preceded by a backslash, as
// insertEscapes does, without building a copy first: most names, keys and values need none.
void appendEscaped(String& out, const String& text) {
  const XMLCh* p = text.data();
  unsigned n = text.length();
  unsigned i = 0;
  while (i < n && !needsEscape(p[i])) i++;
  if (i == n) {
    out.append(text);
    return;
  }
  out.append(String(p, i));
  for (; i < n; i++) {
    if (needsEscape(p[i])) out.append(kEscape);
    out.append(p[i]);
  }
}

// The steps of the parser work on a part [begin, end) of one text, so that no block is copied:
// position i of a copy made by substr(begin, end - begin) is position begin + i here, and the
// text before begin is never looked at (as it would not exist in the copy).
unsigned findIn(const XMLCh* p, unsigned begin, unsigned end, XMLCh c, unsigned from) {
  if (from >= end) return NPOS;
  unsigned run = 0;
  while (from - run > begin && p[from - 1 - run] == kEscape) ++run;
  unsigned i = from + (run & 1);
  while (i < end) {
    XMLCh x = p[i];
    if (x == c) return i;
    i += x == kEscape ? 2 : 1;
  }
  return NPOS;
}

unsigned findKeyword(const XMLCh* p, unsigned from, unsigned end, const char16_t* kw, unsigned n) {
  if (from >= end || end - from < n) return NPOS;
  std::u16string_view view(p + from, end - from);
  std::size_t at = view.find(std::u16string_view(kw, n));
  return at == std::u16string_view::npos ? NPOS : from + static_cast<unsigned>(at);
}

String cleanedIn(const XMLCh* p, unsigned from, unsigned to) {
  String out(p + from, to - from);
  out.trim();
  out.removeEscapes(kEscape);
  return out;
}

int endOfBlockIn(const XMLCh* p, unsigned begin, unsigned end, unsigned start) {
  unsigned opening = 0;
  unsigned closing = 0;
  for (unsigned i = start; i < end; i++) {
    XMLCh c = p[i];
    if (c != u'[' && c != u']') continue;
    if (i > begin && p[i - 1] == kEscape) continue;
    if (c == u'[')
      opening++;
    else
      closing++;
    if (opening == closing) return static_cast<int>(i);
  }
  return -1;
}

String part(const XMLCh* p, unsigned begin, unsigned end) { return String(p + begin, end - begin); }

}  // namespace

ConfigDataStreamParser::ConfigDataStreamParser(const String& text) : stream(text), errorAt(NPOS) {}

ConfigDataStreamParser::~ConfigDataStreamParser() {}

bool ConfigDataStreamParser::parse(AgentConfig& config) {
  ZAV_TRACE("ConfigDataStreamParser::parse", TRACE_API);
  ZAV_DETAIL("Parsing data stream: %s", (const char*)stream.c_str());
  errorAt = NPOS;
  std::vector<std::pair<unsigned, unsigned>> blocks;
  if (!instanceRanges(blocks)) {
    ZAV_ERROR("No instances found in data stream: %s", (const char*)stream.c_str());
    return false;
  }
  for (const auto& b : blocks)
    if (!buildInstanceIn(stream.data(), b.first, b.second, config)) return false;
  return true;
}

bool ConfigDataStreamParser::instanceRanges(std::vector<std::pair<unsigned, unsigned>>& blocks) {
  ZAV_TRACE("ConfigDataStreamParser::getInstanceStrings", TRACE_INTERNAL);
  const XMLCh* p = stream.data();
  unsigned n = stream.length();
  // Positions are handed out as int.
  if (n > static_cast<unsigned>(INT_MAX)) n = static_cast<unsigned>(INT_MAX);
  bool found = false;
  unsigned from = 0;
  for (;;) {
    unsigned at = findKeyword(p, from, n, u"INSTANCE=", 9);
    if (at == NPOS) break;
    int end = findEndOfBlockIn(p, 0, n, at);
    if (end < 0) {
      ZAV_ERROR("Could not find end of INSTANCE: %s", (const char*)stream.substr(at).c_str());
      errorAt = at;
      found = false;
      break;
    }
    unsigned close = static_cast<unsigned>(end);
    blocks.emplace_back(at, close + 1);
    found = true;
    from = close;
  }
  if (!found && errorAt == NPOS) errorAt = n;
  return found;
}

bool ConfigDataStreamParser::getInstanceStrings(Array<String>& blocks) {
  errorAt = NPOS;
  std::vector<std::pair<unsigned, unsigned>> ranges;
  bool found = instanceRanges(ranges);
  for (const auto& r : ranges) appendGrowing(blocks, part(stream.data(), r.first, r.second));
  return found;
}

int ConfigDataStreamParser::findEndOfBlockIn(const XMLCh* p, unsigned begin, unsigned end,
                                             unsigned start) {
  ZAV_TRACE("ConfigDataStreamParser::findEndOfBlock", TRACE_INTERNAL);
  int at = endOfBlockIn(p, begin, end, start);
  if (at < 0) ZAV_ERROR("Couldn't find end of block");
  return at;
}

bool ConfigDataStreamParser::buildInstance(const String& block, AgentConfig& config) {
  errorAt = NPOS;
  return buildInstanceIn(block.data(), 0, block.length(), config);
}

bool ConfigDataStreamParser::buildInstanceIn(const XMLCh* p, unsigned begin, unsigned end,
                                             AgentConfig& config) {
  ZAV_TRACE("ConfigDataStreamParser::buildInstance", TRACE_INTERNAL);
  ZAV_DETAIL("Parsing string %s", (const char*)part(p, begin, end).c_str());
  String name;
  if (!nameIn(p, begin, end, nullptr, name)) {
    ZAV_ERROR("Error getting instance name from: %s", (const char*)part(p, begin, end).c_str());
    errorAt = begin;
    return false;
  }
  InstanceConfig* instance = config.createInstance(name);
  bool result = true;
  unsigned from = begin;
  while (result) {
    unsigned at = findKeyword(p, from, end, u"SECTION=", 8);
    if (at == NPOS) break;
    int close = findEndOfBlockIn(p, begin, end, at);
    if (close < 0) {
      ZAV_ERROR("Could not find end of SECTION: %s", (const char*)part(p, at, end).c_str());
      errorAt = at;
      return false;
    }
    result = buildSectionIn(p, at, static_cast<unsigned>(close) + 1, instance);
    from = static_cast<unsigned>(close);
  }
  return result;
}

bool ConfigDataStreamParser::buildSection(const String& block, ConfigBase* target) {
  errorAt = NPOS;
  return buildSectionIn(block.data(), 0, block.length(), target);
}

bool ConfigDataStreamParser::buildSectionIn(const XMLCh* p, unsigned begin, unsigned end,
                                            ConfigBase* target) {
  ZAV_TRACE("ConfigDataStreamParser::buildSection", TRACE_INTERNAL);
  if (!target) return false;
  unsigned bracket = NPOS;
  String name;
  if (!nameIn(p, begin, end, &bracket, name)) {
    ZAV_ERROR("Error finding section name from: %s", (const char*)part(p, begin, end).c_str());
    errorAt = begin;
    return false;
  }
  String id;
  unsigned colon = name.find(':', 0);
  if (colon != NPOS) {
    id = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  ConfigSection* section = target->addSection(name);
  if (!id.empty()) section->setID(id);
  return keyValPairsIn(p, bracket + 1, end, section);
}

bool ConfigDataStreamParser::parseKeyValPairs(const String& text, ConfigSection* section) {
  errorAt = NPOS;
  return keyValPairsIn(text.data(), 0, text.length(), section);
}

bool ConfigDataStreamParser::keyValPairsIn(const XMLCh* p, unsigned begin, unsigned end,
                                           ConfigSection* section) {
  ZAV_TRACE("ConfigDataStreamParser::parseKeyValPairs", TRACE_INTERNAL);
  if (!section) return false;
  unsigned open = findIn(p, begin, end, u'{', begin);
  while (open != NPOS) {
    unsigned close = findIn(p, begin, end, u'}', open);
    unsigned equals = findIn(p, begin, end, u'=', open);
    if (close == NPOS || equals == NPOS || equals > close) {
      ZAV_ERROR("key/value string malformed: %s", (const char*)part(p, begin, end).c_str());
      errorAt = open;
      return false;
    }
    String key = cleanedIn(p, open + 1, equals);
    if (key.empty()) {
      ZAV_ERROR("key was blank for: %s", (const char*)part(p, begin, end).c_str());
      errorAt = open;
      return false;
    }
    section->writeEntry(key, cleanedIn(p, equals + 1, close));
    open = findIn(p, begin, end, u'{', close);
  }
  return true;
}

bool ConfigDataStreamParser::parseName(const String& text, String& name) {
  return parseName(text, nullptr, name);
}

bool ConfigDataStreamParser::parseName(const String& text, int* bracket, String& name) {
  unsigned open = NPOS;
  bool ok = nameIn(text.data(), 0, text.length(), &open, name);
  if (bracket) *bracket = open == NPOS || open > INT_MAX ? -1 : static_cast<int>(open);
  return ok;
}

bool ConfigDataStreamParser::nameIn(const XMLCh* p, unsigned begin, unsigned end, unsigned* bracket,
                                    String& name) {
  unsigned equals = findIn(p, begin, end, u'=', begin);
  unsigned open = equals == NPOS ? NPOS : findIn(p, begin, end, u'[', equals);
  if (bracket) *bracket = open;
  if (equals == NPOS || open == NPOS) return false;
  name = cleanedIn(p, equals + 1, open);
  return true;
}

int ConfigDataStreamParser::getErrorPosition() const {
  return errorAt == NPOS || errorAt > static_cast<unsigned>(INT_MAX) ? -1
                                                                     : static_cast<int>(errorAt);
}

int ConfigDataStreamParser::findEndOfBlock(const String& text, int start) {
  unsigned n = text.length();
  if (n > static_cast<unsigned>(INT_MAX)) n = static_cast<unsigned>(INT_MAX);
  return findEndOfBlockIn(text.data(), 0, n, start < 0 ? n : static_cast<unsigned>(start));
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
    appendEscaped(out, names[i]);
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
    appendEscaped(out, name);
    String id = section->getID();
    if (!id.empty()) {
      // Escaped like a name, so that brackets and backslashes in an ID read back unchanged.
      out.append(XMLCh(u':'));
      appendEscaped(out, id);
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
      appendEscaped(out, keys[k]);
      out.append(XMLCh(u'='));
      appendEscaped(out, value);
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
