#include "checks.h"

#include <map>
#include <tuple>

#include "agt_cfg/uutil.h"
#include "cfgp.h"

namespace zavagt {

namespace {

using ZAV::Array;
using ZAV::ConfigFinding;

// How much of an instance name, section name or ID a line quotes.
const size_t kNameLimit = 60;

std::string place(const ConfigFinding& f) {
  std::string where = f.instance.empty()
                          ? std::string("default instance")
                          : "instance \"" + oneLine(str(f.instance), kNameLimit) + "\"";
  if (f.section.empty()) return where;
  where += ", section " + oneLine(str(f.section), kNameLimit);
  if (!f.id.empty()) where += ":" + oneLine(str(f.id), kNameLimit);
  return where;
}

typedef std::tuple<int, std::string, std::u16string, std::u16string, std::u16string, std::u16string,
                   std::u16string>
    FindingKey;

FindingKey keyOf(const ConfigFinding& f) {
  return FindingKey(f.severity, f.code, f.instance.str(), f.section.str(), f.id.str(), f.key.str(),
                    f.message.str());
}

}  // namespace

std::string hostArchitecture(const std::string& productCode) {
  QuietLibrary quiet;
  ZAV::String home, dir;
  if (!ZAV::Util::getMorvexHomeDir(home) ||
      !ZAV::UNIXConfigUtils::getAgentDir(zstr(productCode), dir))
    return std::string();
  // The agent directory is the install home, the architecture, '/', the product code and '/'.
  std::string h = str(home), d = str(dir);
  if (d.compare(0, h.size(), h) != 0) return std::string();
  std::string rest = d.substr(h.size());
  size_t slash = rest.find('/');
  return slash == std::string::npos ? std::string() : rest.substr(0, slash);
}

bool loadValidator(const std::string& productCode,
                   std::unique_ptr<ZAV::ConfigValidator>& validator) {
  ZAV::Agent agent;
  if (!ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent)) return false;
  validator = std::make_unique<ZAV::ConfigValidator>(agent, zstr(hostArchitecture(productCode)));
  return true;
}

unsigned countErrors(const Array<ConfigFinding>& findings) {
  unsigned n = 0;
  for (unsigned i = 0; i < findings.getSize(); i++)
    if (isError(findings[i])) n++;
  return n;
}

std::vector<bool> addedErrors(const Array<ConfigFinding>& before,
                              const Array<ConfigFinding>& after) {
  std::map<FindingKey, unsigned> earlier;
  for (unsigned i = 0; i < before.getSize(); i++)
    if (isError(before[i])) earlier[keyOf(before[i])]++;
  std::vector<bool> added(after.getSize(), false);
  for (unsigned i = 0; i < after.getSize(); i++) {
    if (!isError(after[i])) continue;
    auto it = earlier.find(keyOf(after[i]));
    if (it != earlier.end() && it->second > 0)
      it->second--;
    else
      added[i] = true;
  }
  return added;
}

std::string findingLines(const Array<ConfigFinding>& findings,
                         const std::vector<bool>* preexisting) {
  std::string out;
  for (unsigned i = 0; i < findings.getSize(); i++) {
    const ConfigFinding& f = findings[i];
    bool before = preexisting && i < preexisting->size() && (*preexisting)[i];
    out += isError(f) && !before ? "error " : "warning ";
    out += f.code;
    if (before) out += " (already in the file)";
    out += ": " + place(f) + ": " + str(f.message) + "\n";
  }
  return out;
}

Json findingsJson(const Array<ConfigFinding>& findings) {
  Json list = Json::array();
  for (unsigned i = 0; i < findings.getSize(); i++) {
    const ConfigFinding& f = findings[i];
    Json item = Json::object();
    item["severity"] = isError(f) ? "error" : "warning";
    item["code"] = f.code;
    item["instance"] = str(f.instance);
    item["section"] = str(f.section);
    item["id"] = str(f.id);
    item["key"] = str(f.key);
    item["message"] = str(f.message);
    list.push_back(item);
  }
  return list;
}

std::string errorCount(unsigned errors) {
  return std::to_string(errors) + (errors == 1 ? " error" : " errors");
}

}  // namespace zavagt
