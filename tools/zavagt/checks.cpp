/*
 * Prepares a validator from an agent's metadata and turns findings into text lines, JSON and
 * counts. The formatting functions keep no state and follow the array's order. isError alone
 * decides what is an error, so the count and the JSON severities agree.
 */
#include "checks.h"

#include "cfgp.h"

namespace zavagt {

using ZAV::Array;
using ZAV::ConfigFinding;

ZAV::String installHome() {
  ZAV::String home;
  if (!ZAV::Util::getMorvexHomeDir(home)) return ZAV::String();
  return home;
}

bool loadValidator(const ZAV::AgentContext& context, const std::string& productCode,
                   std::unique_ptr<ZAV::ConfigValidator>& validator) {
  ZAV::Agent agent;
  // Runs outside the quiet scope below, so the library's error lines still reach the user; on
  // failure validator keeps what it held.
  if (!ZAV::ConfigParser::getAgentMetaData(zstr(productCode), agent)) return false;
  std::string architecture;
  {
    // A home without the product tool has no architecture to name; that is no error here.
    QuietLibrary quiet;
    architecture = str(context.hostArchitecture());
  }
  validator = std::make_unique<ZAV::ConfigValidator>(agent, zstr(architecture));
  return true;
}

unsigned countErrors(const Array<ConfigFinding>& findings) {
  unsigned n = 0;
  for (unsigned i = 0; i < findings.getSize(); i++)
    if (isError(findings[i])) n++;
  return n;
}

std::string findingLines(const Array<ConfigFinding>& findings) {
  std::string out;
  for (unsigned i = 0; i < findings.getSize(); i++) out += str(findings[i].toString()) + "\n";
  return out;
}

Json findingsJson(const Array<ConfigFinding>& findings) {
  // Made an array from the start, so that no findings give [] and not null.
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

// Added findings come first; with none added and none kept, the text stays empty.
void printChangeFindings(const Invocation& inv, const ZAV::ChangeResult& result) {
  std::string text = findingLines(result.added);
  if (inv.has("all-findings")) {
    text += findingLines(result.kept);
  } else if (result.keptCount != 0) {
    // A keptCount of 1 gives "1 finding was already in the file", 2 gives "2 findings were".
    text += std::to_string(result.keptCount) +
            (result.keptCount == 1 ? " finding was" : " findings were") +
            " already in the file (--all-findings lists them)\n";
  }
  printError(text);
}

std::string errorCount(unsigned errors) {
  // Zero takes the plural: "0 errors".
  return std::to_string(errors) + (errors == 1 ? " error" : " errors");
}

}  // namespace zavagt
