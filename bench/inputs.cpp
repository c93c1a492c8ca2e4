/*
 * Makes repeatable benchmark inputs: one configuration written as config data stream text, as XML
 * or as an in-memory model, plus agent descriptors, UTF-8 text and agent metadata. A walk function
 * decides the instances, sections, keys and values and calls Builder in nesting order; Builder
 * renders each call in the forms asked for, so the forms agree in content. Where a byte size is
 * the target, a small text sample is walked first and its average size gives the count for the
 * real walk. Texts depend on position and the value shift alone, with no random state, so equal
 * arguments give equal output.
 */
#include "inputs.h"

#include <cstdio>

namespace zavbench {

namespace {

// Ten sections of twenty entries make 200 entries per instance, a multiple of the eight value
// kinds in valueFor, so in walkInstances a key gets the same kind of value in each instance.
// instancesShapeAgent repeats both counts as literals and has to follow a change here.
const unsigned kSectionsPerInstance = 10;
const unsigned kEntriesPerSection = 20;
const unsigned kWideSections = 100;

// Puts a backslash before each of the six characters that the stream syntax uses, so "a=b [x]" is
// appended as "a\=b \[x\]". Appends to out and leaves what is already there.
void escapeStream(std::string& out, const std::string& s) {
  for (char c : s) {
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == '\\') out += '\\';
    out += c;
  }
}

// A double quote is escaped only for attributes, where it would end the value; in element text it
// is left as it stands.
void escapeXml(std::string& out, const std::string& s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// The value of the n-th entry of a configuration: a mix of what agent configurations hold,
// including an empty value and values that need escapes in either form.
std::string valueFor(unsigned long n) {
  switch (n % 8) {
    case 0:
      return "/opt/morvex/ux/bin/agent" + std::to_string(n % 1000);
    case 1:
      return std::to_string(1024 + n % 60000);
    case 2:
      return "host" + std::to_string(n % 5000) + ".example.com";
    case 3:
      return "";
    case 4:
      return "true";
    case 5:
      return "a=b [x] {y}";
    case 6:
      return "C:\\Program Files\\Morvex";
    default:
      return "value number " + std::to_string(n);
  }
}

// A well-mixed 64-bit value of n, so the realistic shape's texts are a pure function of where
// they stand (the same in every run and in every form).
unsigned long long mix(unsigned long long n) {
  // The arithmetic wraps modulo 2^64, as unsigned types do. Each step can be inverted (the
  // multipliers are odd), so different n never give the same result. Changing a constant changes
  // the text of the whole realistic shape.
  n += 0x9E3779B97F4A7C15ull;
  n = (n ^ (n >> 30)) * 0xBF58476D1CE4E5B9ull;
  n = (n ^ (n >> 27)) * 0x94D049BB133111EBull;
  return n ^ (n >> 31);
}

const char* const kWords[] = {"collector", "interval", "timeout", "buffer", "retry",  "limit",
                              "path",      "port",     "host",    "level",  "queue",  "batch",
                              "cache",     "thread",   "count",   "size",   "mode",   "filter",
                              "format",    "window",   "history", "sample", "export", "target"};
const unsigned kWordCount = sizeof kWords / sizeof kWords[0];

// Keys of 12 to 22 characters made of words, unique in their section by the entry number at
// their end; the same in every instance, as an agent's instances share their layout.
std::string realisticKey(unsigned section, unsigned entry) {
  // The section and entry pair maps to one number, distinct while entry stays below 1000; section
  // 3, entry 7 hashes 3007.
  unsigned long long h = mix(section * 1000ull + entry);
  std::size_t length = 12 + h % 11;
  std::string key;
  // Three characters are kept back for the suffix. At the longest length, 22, the words must reach
  // 19 characters; with words of at least four letters plus separators that takes at most four, so
  // the shift never passes 23, well inside 64 bits.
  for (unsigned w = 0; key.size() + 3 < length; w++) {
    if (!key.empty()) key += w % 2 ? '.' : '_';
    key += kWords[(h >> (8 + 5 * w)) % kWordCount];
  }
  // Cuts the last word to the exact length. A separator left at the end becomes 'x', so that it
  // doesn't stand next to the suffix's underscore.
  key.resize(length - 3);
  if (key.back() == '.' || key.back() == '_') key.back() = 'x';
  char suffix[8];
  // Always three characters, such as "_07" for entry 7, which is what the length sum above relies
  // on. Keys are sure to be unique only for entries below 100, since larger numbers wrap.
  std::snprintf(suffix, sizeof suffix, "_%02u", entry % 100);
  return key + suffix;
}

// A text of exactly length characters made of items (host names, paths, words) joined by sep,
// as lists, command lines and descriptions are.
std::string realisticRun(unsigned long long h, std::size_t length, char sep) {
  // length must be at least 1: with 0 the string stays empty and back() below would be undefined.
  // The callers pass 13 or more.
  std::string out;
  for (unsigned i = 0; out.size() < length; i++) {
    if (!out.empty()) out += sep;
    unsigned long long g = mix(h + i);
    switch (g % 3) {
      case 0:
        out += "node" + std::to_string(g % 97) + ".cluster" + std::to_string((g >> 8) % 9) +
               ".example.net";
        break;
      case 1:
        out += "/var/opt/morvex/" + std::string(kWords[(g >> 8) % kWordCount]) + "/" +
               kWords[(g >> 16) % kWordCount] + std::to_string((g >> 24) % 100);
        break;
      default:
        out += kWords[(g >> 8) % kWordCount];
    }
  }
  out.resize(length);
  // Replaces a trailing separator instead of dropping it, so the length stays exact.
  if (out.back() == ' ' || out.back() == sep) out.back() = 'z';
  return out;
}

// The value of the n-th entry: 10% empty, 30% short (numbers, flags, levels), 50% of 13 to 60
// characters (paths, host names, addresses), 10% of 61 to 300 (lists, command lines); about 8%
// of the values hold a character that needs an escape and 2% a character beyond ASCII, of two to
// four bytes in UTF-8.
std::string realisticValue(unsigned long long n) {
  static const char* const kShort[] = {"true", "false", "30", "8080", "INFO", "auto", "0", "512"};
  static const char* const kEscaped[] = {"=", "[1]", "{x}", "\\"};
  static const char* const kWide[] = {"\xC3\xA9", "\xC3\xBC", "\xE2\x82\xAC",
                                      "\xE6\x9D\xB1\xE4\xBA\xAC", "\xF0\x9F\x98\x80"};
  // Different bits of one hash choose the kind, the length and the separator, so these vary
  // independently of each other.
  unsigned long long h = mix(n);
  unsigned kind = h % 100;
  std::string v;
  if (kind < 10) return v;
  if (kind < 40) {
    v = kShort[(h >> 8) % 8];
  } else if (kind < 90) {
    std::size_t length = 13 + (h >> 8) % 48;
    v = realisticRun(h, length, (h >> 16) % 2 ? '/' : '.');
  } else {
    std::size_t length = 61 + (h >> 8) % 240;
    v = realisticRun(h, length, (h >> 16) % 2 ? ',' : ' ');
  }
  // A second hash, so that special characters don't follow the kind of value. Empty values have
  // returned already and never get one.
  unsigned long long g = mix(n ^ 0x5555);
  // The escape goes in before the wide character: v is still ASCII at that point, so neither
  // insertion can split a UTF-8 sequence. "true" with "[1]" becomes "tr[1]ue", and the wide
  // character then goes in at 7 / 3 = 2. Insertions come on top of the lengths chosen above.
  if (g % 100 < 8) v.insert(v.size() / 2, kEscaped[(g >> 8) % 4]);
  if ((g >> 16) % 100 < 2) v.insert(v.size() / 3, kWide[(g >> 24) % 5]);
  return v;
}

// Pads with zeros to at least width digits: "inst_", 7, 6 gives "inst_000007". A longer number
// keeps its digits and makes the name longer.
std::string numbered(const char* prefix, unsigned long n, int width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*lu", prefix, width, n);
  return buf;
}

// Feeds one walk over a configuration to the forms asked for.
class Builder {
 public:
  // Output starts here, with the XML header and a new model, so out must be empty and must outlive
  // the Builder. The begin and end calls must nest, with finish last; nothing checks this.
  Builder(unsigned forms, Generated& out) : forms_(forms), out_(out) {
    if (forms_ & kXml) out_.xml += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>\n";
    if (forms_ & kModel) out_.model.reset(new ZAV::AgentConfig);
  }

  void finish() {
    if (forms_ & kXml) out_.xml += "</configuration>\n";
  }

  // The counters go up whatever forms are asked for, even none.
  void beginInstance(const std::string& name) {
    out_.instances++;
    if (forms_ & kText) {
      out_.text += "INSTANCE=";
      escapeStream(out_.text, name);
      out_.text += " [\n";
    }
    if (forms_ & kXml) {
      out_.xml += " <instance name=\"";
      escapeXml(out_.xml, name, true);
      out_.xml += "\">\n";
    }
    if (forms_ & kModel) instance_ = out_.model->createInstance(ZAV::String(name.c_str()));
  }

  void endInstance() {
    if (forms_ & kText) out_.text += "]\n";
    if (forms_ & kXml) out_.xml += " </instance>\n";
  }

  void beginSection(const std::string& name, const std::string& id) {
    out_.sections++;
    if (forms_ & kText) {
      out_.text += "\tSECTION=";
      escapeStream(out_.text, name);
      // The ID is written without escaping, so it must hold none of the stream's special
      // characters; the walks use letters and digits. Section "sec_03" with ID "A" opens as
      // "SECTION=sec_03:A [".
      if (!id.empty()) out_.text += ":" + id;
      out_.text += " [";
    }
    if (forms_ & kXml) {
      out_.xml += "  <section name=\"";
      escapeXml(out_.xml, name, true);
      if (!id.empty()) {
        // This first quote closes the name attribute; without an ID, the line after the block
        // closes it.
        out_.xml += "\" id=\"";
        escapeXml(out_.xml, id, true);
      }
      out_.xml += "\">\n";
    }
    if (forms_ & kModel) {
      // Needs the instance_ set by beginInstance; a section outside an instance would go through a
      // null or an earlier pointer.
      section_ = instance_->addSection(ZAV::String(name.c_str()));
      if (!id.empty()) section_->setID(ZAV::String(id.c_str()));
    }
  }

  void endSection() {
    if (forms_ & kText) out_.text += " ]\n";
    if (forms_ & kXml) out_.xml += "  </section>\n";
  }

  void entry(const std::string& key, const std::string& value) {
    out_.entries++;
    if (forms_ & kText) {
      out_.text += " { ";
      escapeStream(out_.text, key);
      out_.text += '=';
      // An empty value is written as one space in the text, while the XML and the model get the
      // empty value itself.
      if (value.empty())
        out_.text += ' ';
      else
        escapeStream(out_.text, value);
      out_.text += " } ";
    }
    if (forms_ & kXml) {
      out_.xml += "   <entry key=\"";
      escapeXml(out_.xml, key, true);
      out_.xml += "\">";
      escapeXml(out_.xml, value, false);
      out_.xml += "</entry>\n";
    }
    if (forms_ & kModel)
      section_->writeEntry(ZAV::String(key.c_str(), key.size()),
                           ZAV::String(value.c_str(), value.size()));
  }

 private:
  unsigned forms_;
  Generated& out_;
  // Set only when the model is asked for, and pointing to the latest instance and section; the
  // Builder never deletes them.
  ZAV::InstanceConfig* instance_ = nullptr;
  ZAV::ConfigSection* section_ = nullptr;
};

// n runs on across sections and instances. shift moves its start, which changes the values but
// leaves names, keys and IDs the same.
void walkInstances(Builder& b, unsigned long instances, unsigned shift) {
  unsigned long n = shift;
  for (unsigned long i = 0; i < instances; i++) {
    b.beginInstance(numbered("inst_", i, 6));
    for (unsigned s = 0; s < kSectionsPerInstance; s++) {
      std::string id = s == 3 ? "A" : s == 7 ? std::to_string(i) : "";
      b.beginSection(numbered("sec_", s, 2), id);
      for (unsigned e = 0; e < kEntriesPerSection; e++)
        b.entry(numbered("key_", e, 2), valueFor(n++));
      b.endSection();
    }
    b.endInstance();
  }
}

// The order matters: the index feeds realisticKey and picks the repeatable sections, here
// "storage" and "security". The bench's home writer also expects "collector" to come first.
const char* const kRealisticSections[kSectionsPerInstance] = {
    "collector", "network", "logging",  "storage", "alerts",
    "history",   "export",  "security", "agent",   "runtime"};

// Sections 3 and 7 of the realistic shape have IDs; the descriptor that fits it makes them
// repeatable.
bool realisticRepeatable(unsigned section) { return section == 3 || section == 7; }

void walkRealistic(Builder& b, unsigned long instances, unsigned shift) {
  unsigned long n = shift;
  for (unsigned long i = 0; i < instances; i++) {
    b.beginInstance(numbered("site-", i, 6));
    for (unsigned s = 0; s < kSectionsPerInstance; s++) {
      // Section 3 has the same ID in each instance; the number in section 7's ID starts again
      // after 4000 instances, so instance 4000 gets "node0000" once more.
      std::string id = !realisticRepeatable(s) ? ""
                       : s == 3                ? "primary"
                                               : numbered("node", i % 4000, 4);
      b.beginSection(kRealisticSections[s], id);
      for (unsigned e = 0; e < kEntriesPerSection; e++)
        b.entry(realisticKey(s, e), realisticValue(n++));
      b.endSection();
    }
    b.endInstance();
  }
}

void walkSections(Builder& b, unsigned long perSection, unsigned shift) {
  unsigned long n = shift;
  b.beginInstance("main");
  for (unsigned s = 0; s < kWideSections; s++) {
    // Sections 9, 19 and so on up to 99 get an ID, "n9" for the first.
    std::string id = s % 10 == 9 ? "n" + std::to_string(s) : "";
    b.beginSection(numbered("sec_", s, 3), id);
    for (unsigned long e = 0; e < perSection; e++) b.entry(numbered("key_", e, 6), valueFor(n++));
    b.endSection();
  }
  b.endInstance();
}

void walkManyInstances(Builder& b, unsigned long instances) {
  for (unsigned long i = 0; i < instances; i++) {
    b.beginInstance(numbered("i", i, 6));
    b.beginSection("sec", "");
    b.entry("key", numbered("v", i % 100000, 5));
    b.endSection();
    b.endInstance();
  }
}

void walkNewSections(Builder& b, unsigned long sections) {
  unsigned long n = 0;
  b.beginInstance("main");
  for (unsigned long s = 0; s < sections; s++) {
    b.beginSection(numbered("new_", s, 6), "");
    for (unsigned e = 0; e < kEntriesPerSection; e++)
      b.entry(numbered("key_", e, 2), valueFor(n++));
    b.endSection();
  }
  b.endInstance();
}

}  // namespace

// shapeFromName searches this list, so a shape left out of it can't be chosen by name.
const Shape kShapes[3] = {Shape::kInstances, Shape::kSections, Shape::kRealistic};

const char* shapeName(Shape shape) {
  switch (shape) {
    case Shape::kInstances:
      return "instances";
    case Shape::kSections:
      return "sections";
    // Any value without a case of its own is named "realistic"; a new shape needs a case here as
    // well as a place in kShapes.
    default:
      return "realistic";
  }
}

// Leaves shape untouched when no name matches. The comparison is exact, including case.
bool shapeFromName(const std::string& name, Shape& shape) {
  for (Shape s : kShapes) {
    if (name == shapeName(s)) {
      shape = s;
      return true;
    }
  }
  return false;
}

// target is the size of the text form, even when only XML or the model is asked for. Whatever out
// held is dropped first.
void generate(Shape shape, std::size_t target, unsigned forms, Generated& out,
              unsigned valueShift) {
  out = Generated();
  // Size the walk from a sample of its own text, so every form comes from one walk.
  Generated sample;
  Builder probe(kText, sample);
  if (shape != Shape::kSections) {
    auto walk = shape == Shape::kInstances ? walkInstances : walkRealistic;
    // The realistic shape's instances differ in size; a larger sample evens them out.
    unsigned probes = shape == Shape::kInstances ? 4 : 64;
    walk(probe, probes, valueShift);
    std::size_t each = sample.text.size() / probes;
    // Rounds to the nearest whole instance: with 6000 bytes each, a target of 20000 gives 3 and
    // 21000 gives 4. A count of 0 is raised to 1 below.
    unsigned long count = (target + each / 2) / each;
    Builder b(forms, out);
    walk(b, count ? count : 1, valueShift);
    b.finish();
  } else {
    walkSections(probe, 16, valueShift);
    // Average bytes per entry over the sample's 1600 entries, with section headers shared in. The
    // division below rounds down, and one more entry per section adds 100 entries: at 30 bytes
    // each, a target of 1000000 gives 333 per section.
    std::size_t each = sample.text.size() / (kWideSections * 16);
    unsigned long perSection = target / (kWideSections * each);
    Builder b(forms, out);
    walkSections(b, perSection ? perSection : 1, valueShift);
    b.finish();
  }
}

const char kManyInstancesName[] = "many_instances";

// count is taken as it is: 0 gives a configuration without instances, unlike generate, which makes
// at least one.
void generateManyInstances(unsigned long count, unsigned forms, Generated& out) {
  out = Generated();
  Builder b(forms, out);
  walkManyInstances(b, count);
  b.finish();
}

void generateNewSections(std::size_t target, unsigned forms, Generated& out) {
  out = Generated();
  Generated sample;
  Builder probe(kText, sample);
  walkNewSections(probe, 16);
  // The one instance's opening and closing lines are spread over the 16 sampled sections, so the
  // average comes out slightly high.
  std::size_t each = sample.text.size() / 16;
  unsigned long count = (target + each / 2) / each;
  Builder b(forms, out);
  walkNewSections(b, count ? count : 1);
  b.finish();
}

std::string generateDescriptor(std::size_t target) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<agent>\n <id> ux </id>\n"
      " <productDescription msgKey=\"UX.BENCH.PRODUCT\">Bench agent</productDescription>\n";
  static const char* const kTypes[] = {"text", "numeric", "password", "restricted"};
  // The size is tested before each section, so the result overshoots target by up to one section
  // and the closing tag; a target smaller than the header gives no sections.
  for (unsigned long s = 0; x.size() < target; s++) {
    std::string n = std::to_string(s);
    x += " <section name=\"sec" + n + "\">\n";
    x += "  <label msgKey=\"UX.BENCH.SEC" + n + "\">Section " + n + "</label>\n";
    x += "  <description msgKey=\"UX.BENCH.SEC" + n + "_D\">What section " + n +
         " configures</description>\n";
    // Key properties come in every fourth section and repeatable ones in every third, so sections
    // 0, 12, 24 and so on have both.
    if (s % 4 == 0)
      x += "  <keyProperty name=\"instance\" type=\"text\" required=\"true\""
           " allowDefaultInstance=\"true\"><label>Instance</label></keyProperty>\n";
    for (unsigned c = 0; c < 2; c++)
      x += "  <constant name=\"const" + std::to_string(c) + "\" value=\"" + n + "\"/>\n";
    for (unsigned p = 0; p < 8; p++) {
      std::string pn = std::to_string(p);
      const char* type = kTypes[p % 4];
      x += "  <property name=\"prop" + pn + "\" type=\"" + type +
           "\" required=\"true\" defaultValue=\"" + pn + "\">\n";
      x += "   <label msgKey=\"UX.BENCH.P" + pn + "\">Property " + pn + "</label>\n";
      x += "   <description msgKey=\"UX.BENCH.P" + pn + "_D\">What property " + pn +
           " sets</description>\n";
      // Matches "restricted" in kTypes, so properties 3 and 7 get the list of permitted values and
      // the platforms.
      if (p % 4 == 3) {
        x += "   <values>\n";
        for (const char* v : {"low", "medium", "high"})
          x += "    <value name=\"" + std::string(v) + "\"><label>" + v + "</label></value>\n";
        x += "   </values>\n";
        x += "   <platforms><arch name=\"abc123\"/><arch name=\"xyz456\"/></platforms>\n";
      }
      x += "  </property>\n";
    }
    if (s % 3 == 0)
      x += "  <repeatable><sectionLabel>Rows</sectionLabel><idLabel>Row</idLabel>"
           "<idDescription>Names a row</idDescription></repeatable>\n";
    x += " </section>\n";
  }
  x += "</agent>\n";
  return x;
}

// productCode goes into the XML unescaped, so it must hold no markup characters. Names and keys
// come from the same tables and indexes as walkRealistic, which is why the descriptor fits that
// shape.
std::string generateRealisticDescriptor(const std::string& productCode) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<agent>\n <id>" + productCode +
                  "</id>\n <productDescription>Bench agent</productDescription>\n";
  for (unsigned s = 0; s < kSectionsPerInstance; s++) {
    x += " <section name=\"" + std::string(kRealisticSections[s]) + "\">\n";
    if (realisticRepeatable(s))
      x += "  <repeatable><sectionLabel>Rows</sectionLabel><idLabel>Row</idLabel></repeatable>\n";
    for (unsigned e = 0; e < kEntriesPerSection; e++)
      x += "  <property name=\"" + realisticKey(s, e) + "\" type=\"text\" required=\"false\"/>\n";
    x += " </section>\n";
  }
  x += "</agent>\n";
  return x;
}

std::string generateUtf8(std::size_t target, bool mixed) {
  // A quarter of the characters of the mixed pattern are not ASCII, of 2, 3 and 4 bytes.
  static const char kAscii[] = "The quick brown fox jumps over the lazy dog. 0123456789\n";
  // The literal is split before "e aus" because a hex escape takes in all hex digits that follow,
  // and 'e' is one of them.
  static const char kMixed[] =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, 5 \xE2\x82\xAC, "
      "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 ok\n";
  const char* pattern = mixed ? kMixed : kAscii;
  std::string p(pattern);
  std::string out;
  // Whole patterns are appended, so no character is cut, and the result is less than one pattern
  // longer than target. The reserve covers that, so the loop never reallocates.
  out.reserve(target + p.size());
  while (out.size() < target) out += p;
  return out;
}

// The metadata of the agent whose configuration the instances shape holds: its ten sections
// of twenty keys, the fourth and the eighth repeatable (the shape gives them IDs), the first key
// of each required, one key of each a password and one limited to platforms.
const ZAV::Agent& instancesShapeAgent() {
  // Built on the first call and shared from then on; the language makes that first initialization
  // thread-safe.
  static const ZAV::Agent agent = [] {
    ZAV::Agent a;
    for (unsigned s = 0; s < 10; s++) {
      char name[16];
      // This name format and the key format below must match those in walkInstances, or the
      // metadata won't describe the generated configuration.
      std::snprintf(name, sizeof name, "sec_%02u", s);
      auto section = std::make_unique<ZAV::Section>();
      section->setName(name);
      section->setRepeatable(s == 3 || s == 7);
      for (unsigned e = 0; e < 20; e++) {
        char key[16];
        std::snprintf(key, sizeof key, "key_%02u", e);
        ZAV::Property p;
        p.setName(key);
        p.setIsRequired(e == 0);
        if (e == 5) p.setType(ZAV::Property::PASSWORD);
        if (e == 9) {
          p.addSupportedPlatforms("abc123");
          p.addSupportedPlatforms("xyz456");
        }
        section->addProperty(p);
      }
      a.addSection(section.release());
    }
    return a;
  }();
  return agent;
}

}  // namespace zavbench
