/*
 * Checks a configuration against an index made once from an agent's descriptor, and appends a
 * finding for each broken rule. The constructor turns the declared sections into rules keyed by
 * section name; the checks afterwards only read them. checkConfig calls checkInstance, which runs
 * checkOne on each section and adds the two rules that need the whole instance: duplicates and
 * shadowed start-up sections. checkOne hands a declared section's entries to checkEntries, which
 * checkBasicSettings also calls directly. A Reporter made per section stamps the place on its
 * findings and counts the errors, and that count decides the result.
 */
#include "cfgv.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/escape.h"
#include "internal/model.h"
#include "internal/trace.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

// How much of a name or value a message quotes, and how many allowed values or platforms it
// lists: enough to recognise them, never so much that a hostile file turns one finding into a
// page.
const unsigned kShownChars = 40;
const unsigned kShownItems = 8;

// How much of an instance name, section name or ID the line of a finding quotes, in bytes.
const std::size_t kNameBytes = 60;

// A name or ID as the line of a finding quotes it: its first kNameBytes bytes, escaped, and how
// much was left out, as the tool quotes what it shows.
std::string quotedName(const String& name) { return cutAndEscaped(name.utf8(), kNameBytes); }

// The rule of one key of a declared section.
struct KeyRule {
  // The Index sets either constant or property, not both, and checkEntries relies on it: without a
  // constant it uses property unchecked. The pointers come from the Index's own agent, which has
  // to outlive the rule.
  const Constant* constant = nullptr;
  const Property* property = nullptr;
  bool appliesHere = true;                     // the platform rule lets it stand on this host
  // Empty for other types and for a RESTRICTED property without values; checkEntries then accepts
  // any value.
  std::unordered_set<std::u16string> allowed;  // a RESTRICTED property's value names
  std::string allowedText;                     // the first of them, for messages
  std::string platformText;                    // the first platforms, for messages
};

// What the descriptor declares for one section, filled in place inside the Index's map. Do not
// copy one once demanded is filled: demanded points into this object's own keys and demandedNames.
struct SectionRule {
  const Section* section = nullptr;
  bool repeatable = false;
  std::unordered_map<std::u16string, KeyRule> keys;
  // The constants and required properties, in descriptor order, the key property first.
  std::vector<std::pair<const String*, const KeyRule*>> demanded;
  // Owns the names demanded points to. It has to be complete before demanded is filled, since a
  // later push_back may move the strings and leave those pointers dangling.
  std::vector<String> demandedNames;
};

// Encodes a single UTF-16 unit as one to three bytes; the caller keeps surrogates away, since a
// pair needs four. For example 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, XMLCh c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// At most kShownChars characters of the text, control characters written as escapes, "..." when
// it was cut.
std::string shown(const String& text) {
  std::string out;
  unsigned n = text.length();
  // The limit counts UTF-16 units: a text of 41 units is cut to 40, or to 39 when the 40th opens a
  // surrogate pair.
  unsigned limit = n > kShownChars ? kShownChars : n;
  // A surrogate pair is one character: never keep half of it.
  if (limit < n && limit > 0 && text[limit - 1] >= 0xD800 && text[limit - 1] < 0xDC00) limit--;
  for (unsigned i = 0; i < limit; i++) {
    XMLCh c = text[i];
    // A pair is converted as a whole by String, because appendUtf8 takes one unit at a time. The
    // test against limit keeps the second unit inside the part that is shown.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < limit) {
      String pair(text.data() + i, 2);
      out += pair.c_str().get();
      i++;
      continue;
    }
    switch (c) {
      case u'\n':
        out += "\\n";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\r':
        out += "\\r";
        break;
      default:
        // A surrogate left without its pair has no UTF-8 form, so it is escaped like a control
        // character, by the two hex digits of its low byte; 0x1B gives \x1b.
        if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c < 0xE000)) {
          static const char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          appendUtf8(out, c);
        }
    }
  }
  if (limit < n) out += "...";
  return out;
}

std::string quoted(const String& text) { return "\"" + shown(text) + "\""; }

// The default instance is the one with the empty name, which in quotes would tell a reader
// nothing.
std::string where(const String& instanceName) {
  return instanceName.empty() ? "the default instance" : "instance " + quoted(instanceName);
}

std::string sectionLabel(const String& name, const String& id) {
  return id.empty() ? shown(name) : shown(name) + ":" + shown(id);
}

// "a, b, c" with at most kShownItems names of the list, then how many more.
template <class T, class Name>
std::string listed(const Array<T>& list, Name name) {
  std::string out;
  unsigned n = list.getSize();
  for (unsigned i = 0; i < n && i < kShownItems; i++) out += (i ? ", " : "") + shown(name(list[i]));
  // Ten elements print the first eight and then " and 2 more". The name callback picks the String
  // to show, so the same code lists platform names and Value objects.
  if (n > kShownItems) out += " and " + std::to_string(n - kShownItems) + " more";
  return out;
}

// Looks at the form only and sets no range, so a digit string of any length passes. "+19" and "-0"
// pass; "19x" and " 19" do not.
bool isDecimalInteger(const String& value) {
  unsigned n = value.length();
  unsigned i = 0;
  if (n > 0 && (value[0] == u'+' || value[0] == u'-')) i = 1;
  // Catches the empty value (n and i both 0) and a lone sign (n and i both 1), which the loop
  // below would let through without seeing a digit.
  if (i == n) return false;
  for (; i < n; i++)
    if (value[i] < u'0' || value[i] > u'9') return false;
  return true;
}

}  // namespace

ConfigFinding::ConfigFinding() : severity(ERROR), code("") {}

// Gives, for example, "error unexpected-id: instance "db1", section basic:A: " and then the
// message. The key has no place of its own in the line, because the messages of the checks already
// name it.
String ConfigFinding::toString() const {
  std::string line = severity == ERROR ? "error " : "warning ";
  line += code ? code : "";
  line += ": ";
  line += instance.empty() ? std::string("default instance")
                           : "instance \"" + quotedName(instance) + "\"";
  if (!section.empty()) {
    line += ", section " + quotedName(section);
    if (!id.empty()) line += ":" + quotedName(id);
  }
  line += ": " + message.utf8();
  return String(std::string_view(line));
}

class ConfigValidator::Index {
 public:
  Index(const Agent& source, const String& arch) : agent(source), architecture(arch) {
    // Walks the member copy, not source: the rules keep raw pointers to what they find here, and
    // the caller's agent may be gone by the time a check runs.
    for (const SectionList* node = agent.getSections(); node; node = node->next) {
      const Section* section = node->section;
      if (section == nullptr) continue;
      String name = section->getName();
      // The library looks a section up by name and takes the first of that name.
      if (sections.count(name.str())) continue;
      SectionRule& rule = sections[name.str()];
      rule.section = section;
      rule.repeatable = section->isRepeatable();
      // The key property goes in before the items, so it leads the demanded list and wins over an
      // item of the same name.
      if (const Property* key = section->getKeyProperty()) addProperty(rule, *key);
      for (const MetaPropertyList* item = section->getProperties(); item; item = item->next) {
        if (item->metaProperty == nullptr) continue;
        // The number decides the static_cast, so it has to agree with the object's real class. An
        // item of another type adds no key, and an entry of that name is then reported as
        // unknown-key.
        switch (item->metaProperty->getMetaType()) {
          case 1:
            addConstant(rule, *static_cast<const Constant*>(item->metaProperty));
            break;
          case 2:
            addProperty(rule, *static_cast<const Property*>(item->metaProperty));
            break;
          default:
            break;
        }
      }
      // Pointers are taken only now that both containers have stopped growing. The find cannot
      // miss, because a name enters keys before it enters demandedNames.
      for (const String& key : rule.demandedNames)
        rule.demanded.emplace_back(&key, &rule.keys.find(key.str())->second);
    }
  }

  // Null means the descriptor declares no such section; otherwise the pointer stays valid as long
  // as the Index.
  const SectionRule* find(const String& name) const {
    auto it = sections.find(name.str());
    return it == sections.end() ? nullptr : &it->second;
  }

  Agent agent;
  String architecture;

 private:
  void addConstant(SectionRule& rule, const Constant& constant) {
    String name = constant.getName();
    auto inserted = rule.keys.emplace(name.str(), KeyRule());
    if (!inserted.second) return;  // the first declaration of a key is the one that counts
    inserted.first->second.constant = &constant;
    rule.demandedNames.push_back(name);
  }

  void addProperty(SectionRule& rule, const Property& property) {
    String name = property.getName();
    auto inserted = rule.keys.emplace(name.str(), KeyRule());
    if (!inserted.second) return;
    KeyRule& key = inserted.first->second;
    key.property = &property;
    if (const Array<String>* platforms = property.getSupportedPlatforms()) {
      // Without an architecture or with an empty platform list, appliesHere stays true and the
      // rule is off. Otherwise one exact match among the platforms is enough to set it back to
      // true.
      if (!architecture.empty() && platforms->getSize() > 0) {
        key.appliesHere = false;
        for (unsigned i = 0; i < platforms->getSize(); i++)
          if ((*platforms)[i] == architecture) key.appliesHere = true;
        key.platformText = listed(*platforms, [](const String& p) { return p; });
      }
    }
    if (property.getType() == Property::RESTRICTED) {
      if (const Array<Value>* values = property.getRestrictedValues()) {
        for (unsigned i = 0; i < values->getSize(); i++)
          key.allowed.insert((*values)[i].getName().str());
        key.allowedText = listed(*values, [](const Value& v) { return v.getName(); });
      }
    }
    // A required property is listed even when its platforms exclude this host; checkEntries leaves
    // it out later through appliesHere.
    if (property.isRequired()) rule.demandedNames.push_back(name);
  }

  std::unordered_map<std::u16string, SectionRule> sections;
};

namespace {

// Appends findings about one section and counts its errors.
class Reporter {
 public:
  // Copies the names but keeps a reference to the findings array, which has to outlive the
  // Reporter.
  Reporter(Array<ConfigFinding>& out, const String& instanceName, const ConfigSection& section)
      : out_(out), instance_(instanceName), name_(section.getName()), id_(section.getID()) {}
  // Takes the place from the caller instead of from a section, for settings whose own name and ID
  // do not count.
  Reporter(Array<ConfigFinding>& out, const String& instanceName, const String& name,
           const String& id)
      : out_(out), instance_(instanceName), name_(name), id_(id) {}

  void add(ConfigFinding::Severity severity, const char* code, const String& key,
           const std::string& message) {
    ConfigFinding f;
    f.severity = severity;
    f.code = code;
    f.instance = instance_;
    f.section = name_;
    f.id = id_;
    f.key = key;
    f.message = String(message.c_str(), message.size());
    appendGrowing(out_, f);
    // Warnings are left out of the count, so a section with warnings alone still passes.
    if (severity == ConfigFinding::ERROR) errors_++;
  }
  void error(const char* code, const std::string& message) {
    add(ConfigFinding::ERROR, code, String(), message);
  }
  void error(const char* code, const String& key, const std::string& message) {
    add(ConfigFinding::ERROR, code, key, message);
  }
  void warning(const char* code, const String& key, const std::string& message) {
    add(ConfigFinding::WARNING, code, key, message);
  }

  const String& instance() const { return instance_; }
  const String& name() const { return name_; }
  const String& id() const { return id_; }
  unsigned errors() const { return errors_; }

 private:
  Array<ConfigFinding>& out_;
  String instance_;
  String name_;
  String id_;
  unsigned errors_ = 0;
};

// The keys and values of one section against its rule; with complete set also whether every
// constant and required property is there.
void checkEntries(const SectionRule& rule, const ConfigSection& section, bool complete,
                  const String& architecture, Reporter& report) {
  Array<String> keys = section.getEntryNames();
  // Used by both loops: the first judges the value, the second only asks whether the key is there.
  String value;
  for (unsigned i = 0; i < keys.getSize(); i++) {
    const String& key = keys[i];
    if (!section.getEntryValue(key, value)) continue;
    auto it = rule.keys.find(key.str());
    if (it == rule.keys.end()) {
      report.error("unknown-key", key,
                   "section " + shown(report.name()) + " has no key " + shown(key));
      continue;
    }
    const KeyRule& k = it->second;
    // A constant is settled by exact comparison alone; the platform and type rules below need a
    // property.
    if (k.constant) {
      String expected = k.constant->getValue();
      if (value != expected)
        report.error("constant-mismatch", key,
                     shown(key) + " is a constant and must be " + quoted(expected) + ", not " +
                         quoted(value));
      continue;
    }
    // Only a warning, and the type check still follows, so one entry can get both
    // platform-mismatch and not-numeric.
    if (!k.appliesHere)
      report.warning("platform-mismatch", key,
                     shown(key) + " applies only on " + k.platformText + ", not on this host (" +
                         shown(architecture) + ")");
    // Types without a case here, PASSWORD among them, take any value, and this also keeps a
    // password out of the messages.
    switch (k.property->getType()) {
      case Property::NUMERIC:
        if (!isDecimalInteger(value))
          report.error("not-numeric", key, shown(key) + " must be a number, not " + quoted(value));
        break;
      case Property::RESTRICTED:
        if (!k.allowed.empty() && k.allowed.count(value.str()) == 0)
          report.error("not-allowed-value", key,
                       shown(key) + " must be one of " + k.allowedText + ", not " + quoted(value));
        break;
      default:
        break;
    }
  }
  if (!complete) return;
  for (const auto& demanded : rule.demanded) {
    const String& key = *demanded.first;
    const KeyRule& k = *demanded.second;
    // Only presence counts here. A constant with a wrong value already got constant-mismatch above
    // and is not called missing as well.
    if (!k.appliesHere || section.getEntryValue(key, value)) continue;
    if (k.constant)
      report.error("missing-constant", key,
                   "section " + sectionLabel(report.name(), report.id()) + " lacks the constant " +
                       shown(key) + ", which must be " + quoted(k.constant->getValue()));
    else
      report.error("missing-required", key,
                   "section " + sectionLabel(report.name(), report.id()) +
                       " lacks the required key " + shown(key));
  }
}

// The rules of one section that need nothing but the section, its instance's name and its rule
// (null when the descriptor declares no such section).
void checkOne(const SectionRule* rule, const String& architecture, const ConfigSection& section,
              Reporter& report) {
  const String& name = report.name();
  const String& id = report.id();
  if (rule == nullptr) {
    // An undeclared start-up section may hold any keys, so only its ID is judged and its entries
    // are not looked at.
    if (isStartUpSection(name)) {
      if (!id.empty())
        report.error("unexpected-id", "section " + shown(name) +
                                          " is not repeatable and takes no ID, not " + quoted(id));
      return;
    }
    if (name == kBasicSection)
      report.error("unknown-section",
                   "the agent has no basic configuration: its descriptor declares no section "
                   "basic");
    else
      report.error("unknown-section", "the agent has no section " + shown(name));
    return;
  }
  if (rule->repeatable && id.empty())
    report.error("missing-id", "section " + shown(name) + " is repeatable: give each one an ID (" +
                                   shown(name) + ":ID)");
  if (!rule->repeatable && !id.empty())
    report.error("unexpected-id", "section " + shown(name) +
                                      " is not repeatable and takes no ID, not " + quoted(id));
  // A section without a key property ends this test at once and may stand in any instance.
  const Property* keyProperty = rule->section->getKeyProperty();
  if (keyProperty && !rule->section->supportsDefaultInstance() && report.instance().empty())
    report.error("default-instance-not-allowed",
                 "section " + shown(name) + " cannot stand in the default instance (its key " +
                     "property " + shown(keyProperty->getName()) +
                     " allows none): give it an instance");
  bool basic = name == kBasicSection;
  if (basic && !report.instance().empty())
    report.warning("basic-not-applied", String(),
                   "the basic section of " + where(report.instance()) +
                       " is never applied; only the default instance's is");
  // For the basic section complete is false, so absent keys go unreported here; checkBasicSettings
  // is where they can be demanded.
  checkEntries(*rule, section, !basic, architecture, report);
}

// The standard library has no hash for a pair, which the unordered_set of seen sections needs. The
// factor 31 makes the order of name and ID matter.
struct PairHash {
  std::size_t operator()(const std::pair<std::u16string, std::u16string>& k) const {
    std::hash<std::u16string> h;
    return h(k.first) * 31 + h(k.second);
  }
};

}  // namespace

ConfigValidator::ConfigValidator(const Agent& agent, const String& architecture)
    : index(std::make_unique<Index>(agent, architecture)) {}

// Defined here, where Index is a complete type; the unique_ptr could not delete it from the
// header, which only declares the class.
ConfigValidator::~ConfigValidator() {}

bool ConfigValidator::checkConfig(const AgentConfig& config, Array<ConfigFinding>& findings) const {
  ZAV_TRACE("ConfigValidator::checkConfig", TRACE_API);
  // The loop below puts checkInstance to the left of &&, so it still runs after an earlier
  // instance has failed. With ok first, the findings of later instances would be lost.
  bool ok = true;
  Array<String> names = config.getInstanceNames();
  for (unsigned i = 0; i < names.getSize(); i++)
    if (const InstanceConfig* instance = config.getInstance(names[i]))
      ok = checkInstance(*instance, findings) && ok;
  ZAV_DETAIL("Checked %u instances: %s", names.getSize(), ok ? "no errors" : "errors found");
  return ok;
}

bool ConfigValidator::checkInstance(const InstanceConfig& instance,
                                    Array<ConfigFinding>& findings) const {
  ZAV_TRACE("ConfigValidator::checkInstance", TRACE_INTERNAL);
  String instanceName = instance.getName();
  std::unordered_set<std::pair<std::u16string, std::u16string>, PairHash> seen;
  String lastStartUp;
  unsigned errors = 0;
  for (unsigned i = 0; i < instance.getNumSections(); i++) {
    const ConfigSection* section = instance.getSection(i);
    if (section == nullptr) continue;
    Reporter report(findings, instanceName, *section);
    const String& name = report.name();
    const SectionRule* rule = index->find(name);
    checkOne(rule, index->architecture, *section, report);
    bool startUp = isStartUpSection(name);
    // An unknown section is an error already; how often it occurs adds nothing.
    if (rule || startUp) {
      bool repeatable = rule && rule->repeatable;
      // A section that is not repeatable is keyed by name alone, so basic and basic:A collide.
      // With a repeatable db, db:A and db:B stay apart and only a second db:A is a duplicate.
      auto key = std::make_pair(name.str(), repeatable ? report.id().str() : std::u16string());
      if (!seen.insert(key).second)
        report.error("duplicate-section",
                     "section " + (repeatable ? sectionLabel(name, report.id()) : shown(name)) +
                         " occurs more than once in " + where(instanceName));
    }
    if (startUp) {
      // Two start-up sections of the same name fall under duplicate-section; this warning is for
      // two different names.
      if (!lastStartUp.empty() && lastStartUp != name)
        report.warning("startup-shadowed", String(),
                       where(instanceName) + " holds both " + shown(lastStartUp) + " and " +
                           shown(name) + "; only the later, " + shown(name) +
                           ", is its start-up section");
      lastStartUp = name;
    }
    // Added last, so that a duplicate-section error reported above is counted too.
    errors += report.errors();
  }
  return errors == 0;
}

bool ConfigValidator::checkSection(const String& instanceName, const ConfigSection& section,
                                   Array<ConfigFinding>& findings) const {
  ZAV_TRACE("ConfigValidator::checkSection", TRACE_API);
  Reporter report(findings, instanceName, section);
  checkOne(index->find(report.name()), index->architecture, section, report);
  return report.errors() == 0;
}

bool ConfigValidator::checkBasicSettings(const ConfigSection& settings, bool complete,
                                         Array<ConfigFinding>& findings) const {
  ZAV_TRACE("ConfigValidator::checkBasicSettings", TRACE_API);
  Reporter report(findings, String(), String(kBasicSection), String());
  const SectionRule* rule = index->find(String(kBasicSection));
  // Has to come before checkEntries, which takes the rule by reference.
  if (rule == nullptr) {
    report.error("unknown-section",
                 "the agent has no basic configuration: its descriptor declares no section basic");
    return false;
  }
  // Goes past checkOne, which would judge the ID and would never demand missing keys of a basic
  // section.
  checkEntries(*rule, settings, complete, index->architecture, report);
  return report.errors() == 0;
}

// An undeclared section or key gives false, and so does a constant, whose property pointer is null
// and is tested before it is used.
bool ConfigValidator::isPassword(const String& sectionName, const String& key) const {
  const SectionRule* rule = index->find(sectionName);
  if (rule == nullptr) return false;
  auto it = rule->keys.find(key.str());
  return it != rule->keys.end() && it->second.property &&
         it->second.property->getType() == Property::PASSWORD;
}

}  // namespace ZAV
