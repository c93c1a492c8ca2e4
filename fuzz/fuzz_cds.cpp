// Config data stream: any bytes go through the parser, which must do exactly what its steps done
// one by one on copies of the text do (tests/cds_reference.cpp): the same result, configuration
// and trace records. Whenever they parse, the configuration is written and the text parsed again,
// which must succeed and give the same configuration.
//
// "The same" allows for what the writer cannot carry: the parser trims names, keys and values
// before it removes escapes, so an escaped blank at either end survives the first parse but not
// the second. The expected configuration is therefore the first one with each instance name, key
// and value trimmed and each section header (name, ':' and ID) trimmed as a whole and split again
// at its first colon; a key that trims to nothing makes the second parse fail, as it should.
// The parser's entry from bytes must do on the input's bytes what the String entry does on the
// text they make, traced and not: the same result, configuration (each key and value stored in
// the same width), trace records and error position.
//
// The file holds bytes, so each text comes back as its bytes read again: two bytes that were not
// UTF-8 on their own (kept as escapes) and stood apart in the input, say around a removed
// backslash, read back as the one character they form once adjacent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "cds.h"
#include "cds_reference.h"
#include "internal/entries.h"
#include "vtb.h"
#include "zav.h"

namespace {

using ZAV::AgentConfig;
using ZAV::ConfigSection;
using ZAV::InstanceConfig;
using ZAV::String;

// The parser's trace records of the input being tried; the others are dropped.
reference::Trace records;

void collect(const TRC1_Record* r, void*) {
  std::string name(r->name, r->nameLength);
  if (name.compare(0, 24, "ConfigDataStreamParser::") == 0)
    records.push_back({name, r->kind, r->text ? r->text : ""});
}

// The text as the file gives it back: its bytes, decoded again.
String asStored(const String& s) {
  ZAV::CharStar bytes = s.c_str();
  return String(bytes.get(), bytes.size());
}

String trimmed(String s) {
  s.trim();
  return asStored(s);
}

// Whether a and b hold the same instances in the same order, each with the same sections in the
// same order (name, ID, entries in order).
bool sameConfig(const AgentConfig& a, const AgentConfig& b) {
  ZAV::Array<String> names = a.getInstanceNames();
  ZAV::Array<String> otherNames = b.getInstanceNames();
  if (names.getSize() != otherNames.getSize()) return false;
  for (unsigned i = 0; i < names.getSize(); i++) {
    if (names[i] != otherNames[i]) return false;
    InstanceConfig* x = a.getInstance(names[i]);
    InstanceConfig* y = b.getInstance(names[i]);
    if (!x || !y || x->getName() != y->getName()) return false;
    if (x->getNumSections() != y->getNumSections()) return false;
    for (unsigned s = 0; s < x->getNumSections(); s++) {
      ConfigSection* p = x->getSection(s);
      ConfigSection* q = y->getSection(s);
      if (p->getName() != q->getName() || p->getID() != q->getID()) return false;
      ZAV::Array<String> keys = p->getEntryNames();
      ZAV::Array<String> otherKeys = q->getEntryNames();
      if (keys.getSize() != otherKeys.getSize()) return false;
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String v, w;
        if (keys[k] != otherKeys[k] || !p->getEntryValue(keys[k], v) ||
            !q->getEntryValue(keys[k], w) || v != w)
          return false;
      }
    }
  }
  return true;
}

// Whether every key and value of a and b (which hold the same sections) is stored alike: width,
// units, characters and hash.
bool sameRuns(const AgentConfig& a, const AgentConfig& b) {
  ZAV::Array<String> names = a.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* x = a.getInstance(names[i]);
    InstanceConfig* y = b.getInstance(names[i]);
    for (unsigned s = 0; s < x->getNumSections(); s++) {
      const ZAV::EntryBlock* p = ZAV::SectionEntries::blockOf(*x->getSection(s));
      const ZAV::EntryBlock* q = ZAV::SectionEntries::blockOf(*y->getSection(s));
      if (!p || !q) {
        if (p != q) return false;
        continue;
      }
      if (p->count != q->count) return false;
      for (std::uint32_t r = 0; r < p->count; r++) {
        const ZAV::EntryRecord& u = p->records()[r];
        const ZAV::EntryRecord& v = q->records()[r];
        if (u.keyUnits != v.keyUnits || u.valueUnits != v.valueUnits || u.hash != v.hash)
          return false;
        for (bool key : {true, false}) {
          ZAV::Run m = key ? p->keyOf(u) : p->valueOf(u);
          ZAV::Run n = key ? q->keyOf(v) : q->valueOf(v);
          if (std::memcmp(m.at, n.at, m.units * (m.wide ? 2u : 1u)) != 0) return false;
        }
      }
    }
  }
  return true;
}

// The entry from bytes on the input, under the flags the String entry just ran with (its
// outcome given): they must agree.
void checkBytesEntry(const uint8_t* data, size_t size, bool ok, const AgentConfig& config,
                     const reference::Trace& trace, int errorAt) {
  records.clear();
  AgentConfig fromBytes;
  int at = -2;
  bool bytesOk = ZAV::ConfigDataStreamParser::parseBytes(reinterpret_cast<const char*>(data), size,
                                                         fromBytes, at);
  if (bytesOk != ok || !sameConfig(fromBytes, config) || !sameRuns(fromBytes, config) ||
      records != trace || at != errorAt)
    abort();
}

// What the parser must make of the writer's text for config (see the top of the file). false
// when that text must be refused: a key that is blank once trimmed.
bool expectedReadBack(const AgentConfig& config, AgentConfig& expected) {
  ZAV::Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++) {
    InstanceConfig* instance = config.getInstance(names[i]);
    InstanceConfig* target = expected.createInstance(trimmed(names[i]));
    for (unsigned s = 0; s < instance->getNumSections(); s++) {
      ConfigSection* section = instance->getSection(s);
      String header = section->getName();
      if (!section->getID().empty()) {
        header.append(":");
        header.append(section->getID());
      }
      header = trimmed(header);
      String name = header;
      String id;
      unsigned colon = header.find(':', 0);
      if (colon != String::NPOS) {
        name = header.substr(0, colon);
        id = header.substr(colon + 1);
      }
      ConfigSection* copy = target->addSection(name);
      copy->setID(id);
      ZAV::Array<String> keys = section->getEntryNames();
      for (unsigned k = 0; k < keys.getSize(); k++) {
        String value;
        section->getEntryValue(keys[k], value);
        String key = trimmed(keys[k]);
        if (key.empty()) return false;
        copy->writeEntry(key, trimmed(value));
      }
    }
  }
  return true;
}

// The bytes ConfigWriter::writeStream puts in a file, which it writes straight from the model
// without the String of the text.
std::string streamed(const AgentConfig& config, bool writeSpecialSections) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  if (!out) abort();
  ZAV::ConfigWriter writer(writeSpecialSections);
  bool ok = writer.writeStream(const_cast<AgentConfig*>(&config), out);
  if (std::fclose(out) != 0 || !ok) abort();
  std::string bytes(buffer, size);
  std::free(buffer);
  return bytes;
}

// The configuration's text as it would be stored: written, then through UTF-8 and back. The
// bytes written straight from the model must be the String's, with and without the special
// sections.
String written(const AgentConfig& config) {
  String text;
  if (!ZAV::ConfigDataStreamWriter(&config, true).write(text)) abort();
  ZAV::CharStar bytes = text.c_str();
  if (streamed(config, true) != std::string_view(bytes.get(), bytes.size())) abort();
  String plain;
  if (!ZAV::ConfigDataStreamWriter(&config, false).write(plain) ||
      streamed(config, false) != plain.utf8())
    abort();
  return String(bytes.get(), bytes.size());
}

// parse(write(config)) must give what expectedReadBack predicts. Whether it parsed.
bool checkRoundTrip(const AgentConfig& config, AgentConfig& readBack) {
  AgentConfig expected;
  bool readable = expectedReadBack(config, expected);
  bool parsed = ZAV::ConfigDataStreamParser(written(config)).parse(readBack);
  if (parsed != readable || (parsed && !sameConfig(readBack, expected))) abort();
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every trace line is formatted, then dropped: the formatting is part of what is tried.
  TRC1_SetSink(collect, nullptr);
  TRC1_SetFlags(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text(reinterpret_cast<const char*>(data), size);
  AgentConfig expected;
  reference::Outcome outcome;
  bool expectedOk = reference::parse(text, expected, outcome);
  AgentConfig first;
  records.clear();
  ZAV::ConfigDataStreamParser parser(text);
  bool ok = parser.parse(first);
  if (ok != expectedOk || !sameConfig(first, expected) || records != outcome.trace ||
      parser.getErrorPosition() != outcome.errorAt)
    abort();
  checkBytesEntry(data, size, ok, first, records, outcome.errorAt);
  // With error lines alone on, the parser reads the text in one pass; the result, the
  // configuration, the error lines and the error position must be those of the steps.
  {
    reference::Trace errors;
    for (const auto& r : outcome.trace)
      if (r.kind == -1 && r.text.compare(0, 20, "Parsing data stream:") != 0 &&
          r.text.compare(0, 15, "Parsing string ") != 0)
        errors.push_back(r);
    TRC1_SetFlags(TRC1_ERROR);
    records.clear();
    AgentConfig again;
    ZAV::ConfigDataStreamParser onePass(text);
    bool againOk = onePass.parse(again);
    if (againOk != expectedOk || !sameConfig(again, expected) || records != errors ||
        onePass.getErrorPosition() != outcome.errorAt)
      abort();
    checkBytesEntry(data, size, againOk, again, errors, outcome.errorAt);
    TRC1_SetFlags(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  }
  if (!ok) return 0;
  // Twice: a section whose ID trims away leaves the blanks at the end of its name exposed, which
  // the next round trip then trims.
  AgentConfig second, third;
  if (checkRoundTrip(first, second)) checkRoundTrip(second, third);
  return 0;
}
