#include "metap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/names.h"
#include "internal/ownership.h"
#include "internal/trace.h"
#include "metab.h"
#include "vtb.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

const char kInfix[] = "_dd_";
// The limit comes first: a long directory may be cut short where the reason is kept.
const char kTooLong[] =
    "the directory listing holds paths of at most %d bytes (the directory, '/' and the name): %d "
    "entries of %s are longer and were not looked at";
const char kSuffix[] = ".xml";
const std::size_t kSuffixLength = sizeof kSuffix - 1;

// Order of two version texts, byte by byte as signed 8-bit values: greater than 0 when b sorts
// after a, less than 0 when a sorts after b, 0 when equal. A text that continues the other sorts
// after it.
int compareVersions(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++)
    if (*a != *b) return static_cast<signed char>(*b) - static_cast<signed char>(*a);
  if (*a != '\0') return -1;
  if (*b != '\0') return 1;
  return 0;
}

// The part of path after its last '/' or '\'; the whole path when it has neither.
const char* getFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// The version text of a candidate name: what lies between the prefix and ".xml". false for a
// name that is no candidate (too short to hold both, or not starting and ending with them).
bool versionOf(const char* name, const std::string& prefix, std::string& version) {
  std::size_t length = std::strlen(name);
  if (length < prefix.size() + kSuffixLength) return false;
  if (std::memcmp(name, prefix.data(), prefix.size()) != 0) return false;
  if (std::memcmp(name + length - kSuffixLength, kSuffix, kSuffixLength) != 0) return false;
  version.assign(name + prefix.size(), length - prefix.size() - kSuffixLength);
  return true;
}

}  // namespace

bool AgentFactory::getAgentMetaFile(const String& directory, const String& productCode,
                                    String& fileName) {
  ZAV_TRACE("AgentFactory::getMetaDataFile", TRACE_INTERNAL);
  // A NUL would cut the prefix short and match another agent's descriptors.
  if (!acceptFileNameWord(trc, "AgentFactory::getMetaDataFile", "product code", productCode))
    return false;
  DLS1_List list;
  int rc = DLS1_NewList(&list, (const char*)directory.c_str(), 0);
  if (rc != 0) {
    int listError = errno;
    ZAV_ERROR("DLS1_NewList error %d\n", rc);
    if (rc == DLS1_ERR_OPEN)
      ZAV_CAUSE("%s: %s", DLS1_ErrorText(rc), std::strerror(listError));
    else
      ZAV_CAUSE("%s", DLS1_ErrorText(rc));
    return false;
  }

  std::string prefix((const char*)productCode.c_str());
  prefix += kInfix;
  ZAV_DETAIL("Looking for files with name: %s*", prefix.c_str());

  bool found = false;
  std::string kept;
  std::string keptVersion;
  std::string version;
  DLS1_Entry entry;
  int tooLong = 0;
  while ((rc = DLS1_FetchList(&list, &entry)) == 0) {
    if (entry.kind == DLS1_KIND_TOOLONG) tooLong++;
    if (entry.kind != 0) continue;
    // The path is the library's text; a missing terminator must not take the walk past it.
    entry.path[sizeof entry.path - 1] = '\0';
    const char* name = getFileName(entry.path);
    if (!versionOf(name, prefix, version)) continue;
    if (!found || compareVersions(keptVersion.c_str(), version.c_str()) > 0) {
      kept = name;
      keptVersion = version;
      found = true;
    }
  }

  // The listing cannot name an entry whose path is too long, so a descriptor among them would
  // look missing: when nothing was found, that is the reason to give.
  const int limit = static_cast<int>(sizeof entry.path) - 1;
  if (found) {
    ZAV_DETAIL("Latest version is: %s", kept.c_str());
    fileName.assign(kept.c_str());
    if (tooLong > 0) ZAV_DETAIL(kTooLong, limit, tooLong, (const char*)directory.c_str());
  } else {
    fileName.clear();
    // Finding nothing has no error line of its own, so the last error says so.
    if (rc == DLS1_END && tooLong > 0)
      ZAV_REASON(kTooLong, limit, tooLong, (const char*)directory.c_str());
    else if (rc == DLS1_END)
      ZAV_REASON("no file named %s<version>%s in %s", prefix.c_str(), kSuffix,
                 (const char*)directory.c_str());
  }
  if (rc != DLS1_END) {
    ZAV_ERROR("DLS1_FetchList error %d\n", rc);
    ZAV_CAUSE("%s", DLS1_ErrorText(rc));
  }
  rc = DLS1_DeleteList(&list);
  if (rc != 0) ZAV_ERROR("DLS1_DeleteList error %d\n", rc);
  return fileName.length() != 0;
}

char AgentFactory::buildAgent(const String& path, Agent& agent) {
  ZAV_TRACE("AgentFactory::buildAgent", TRACE_API);
  CharStar file(path);
  ZAV_DETAIL("Parsing file: %s", (const char*)file);

  char* text = nullptr;
  int error = Util::readFile(file, &text);
  if (text == nullptr) {
    ZAV_ERROR("Error reading file: %s. Error: %s", (const char*)file, std::strerror(error));
    return -2;
  }
  MallocPtr<char> buffer(text);
  DOMParser parser(buffer.get());
  buffer.reset();  // the parser keeps its own copy

  if (!parser.parse()) {
    ZAV_ERROR("Error parsing xml: %s", (const char*)parser.getErrorMessage().c_str());
    return -1;
  }
  char status = 0;
  {
    MetaDataBuilder builder(parser.getDocument());
    if (!builder.buildAgent(agent)) status = -3;
  }
  return status;
}

}  // namespace ZAV
