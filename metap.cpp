#include "metap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/ownership.h"
#include "base/sys.h"
#include "internal/errinfo.h"
#include "internal/names.h"
#include "internal/trace.h"
#include "internal/walk.h"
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

// The limits of a descriptor load, each raised or lowered by its environment variable.
struct Limit {
  const char* variable;
  unsigned long fallback;
};
const Limit kMaxBytes = {"ZAVAGT_DESCRIPTOR_MAX_BYTES", 64ul << 20};
const Limit kMaxElements = {"ZAVAGT_DESCRIPTOR_MAX_ELEMENTS", 1000000ul};

// The limit the environment sets: the default when the variable is unset or empty, else its value,
// which must be a positive decimal integer (digits only). false, with the bad value in bad, for
// anything else: a typing error there must not pass unnoticed as the default.
bool limitOf(const Limit& limit, unsigned long& value, std::string& bad) {
  const char* text = std::getenv(limit.variable);
  if (text == nullptr || *text == '\0') {
    value = limit.fallback;
    return true;
  }
  unsigned long v = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || v > (ULONG_MAX - static_cast<unsigned long>(*p - '0')) / 10) {
      bad = text;
      return false;
    }
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (v == 0) {
    bad = text;
    return false;
  }
  value = v;
  return true;
}

// Reads the regular file at path whole into text, reading no more than maxBytes + 1 bytes of it:
// a file larger than maxBytes (by its size, or by what it gave when it grew while being read)
// sets tooLarge and leaves text empty. The path is walked as the configuration file's is
// (internal/walk.h): a link planted in the configuration directory is followed only under the
// protected-link rule, else refusal says why. 0, or an errno value as Util::readFile gives it; a
// file that is not regular gives EISDIR for a directory and EINVAL otherwise, and the open of a
// FIFO does not wait.
int readBounded(const char* path, unsigned long maxBytes, std::string& text, bool& tooLarge,
                std::string& refusal) {
  tooLarge = false;
  const sys::Table& calls = sys::calls();
  WalkedPath entry;
  WalkFailure why;
  if (!walkPath(path, entry, why)) {
    refusal = why.refusal;
    return refusal.empty() ? why.error : EPERM;
  }
  if (!entry.exists) return ENOENT;
  UniqueFd fd;
  if (!reopenEntry(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd)) return errno;
  struct stat st;
  if (calls.fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
    tooLarge = true;
    return 0;
  }
  // The size is a first guess: the file may change while it is read.
  const std::size_t bound = maxBytes < SIZE_MAX ? maxBytes + 1 : SIZE_MAX;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  text.resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (used > maxBytes) {
        text.clear();
        tooLarge = true;
        return 0;
      }
      text.resize(std::min<std::size_t>(used * 2, bound));
    }
    ssize_t got = calls.read(fd.get(), &text[used], text.size() - used);
    if (got > 0) {
      used += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    int error = errno;
    text.clear();
    return error;
  }
  if (used > maxBytes) {
    text.clear();
    tooLarge = true;
    return 0;
  }
  text.resize(used);
  return 0;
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
    if (rc == DLS1_ERR_OPEN)
      noteSystemError(directory.utf8(), listError);
    else
      noteError(ErrorCode::Io, directory.utf8());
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

  // A descriptor found is the call's success even when the listing or its end fails after it:
  // their error lines stay in the trace, not in the last error.
  LastErrorKept lastError;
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
    if (rc == DLS1_END) noteError(ErrorCode::NoSuchFile, directory.utf8(), ENOENT);
  }
  if (rc != DLS1_END) {
    ZAV_ERROR("DLS1_FetchList error %d\n", rc);
    ZAV_CAUSE("%s", DLS1_ErrorText(rc));
    noteError(ErrorCode::Io, directory.utf8());
  }
  rc = DLS1_DeleteList(&list);
  if (rc != 0) {
    ZAV_ERROR("DLS1_DeleteList error %d\n", rc);
    noteError(ErrorCode::Io, directory.utf8());
  }
  if (fileName.length() == 0) lastError.release();
  return fileName.length() != 0;
}

char AgentFactory::buildAgent(const String& path, Agent& agent) {
  ZAV_TRACE("AgentFactory::buildAgent", TRACE_API);
  CharStar file(path);
  ZAV_DETAIL("Parsing file: %s", (const char*)file);

  unsigned long maxBytes = 0;
  unsigned long maxElements = 0;
  std::string bad;
  for (const auto& limit :
       {std::make_pair(&kMaxBytes, &maxBytes), std::make_pair(&kMaxElements, &maxElements)}) {
    if (!limitOf(*limit.first, *limit.second, bad)) {
      ZAV_ERROR("Error parsing xml: %s: %s must be a positive integer, not \"%s\"",
                (const char*)file, limit.first->variable, bad.c_str());
      return -1;
    }
  }

  std::string text;
  bool tooLarge = false;
  std::string refusal;
  int error = readBounded(file, maxBytes, text, tooLarge, refusal);
  if (error != 0) {
    ZAV_ERROR("Error reading file: %s. Error: %s", (const char*)file,
              refusal.empty() ? std::strerror(error) : refusal.c_str());
    if (refusal.empty())
      noteSystemError(file.get(), error);
    else
      noteError(ErrorCode::Unsafe, file.get());
    return -2;
  }
  // A descriptor that cannot be taken as one (too large, not XML, beyond the element limit, not
  // of the descriptor's form) is noted as NotAStream: its content is what is wrong.
  if (tooLarge) {
    ZAV_ERROR("Error parsing xml: %s: larger than %lu bytes (%s raises the limit)",
              (const char*)file, maxBytes, kMaxBytes.variable);
    noteError(ErrorCode::NotAStream, file.get(), EFBIG);
    return -1;
  }
  DOMParser parser(text.data(), text.size());
  std::string().swap(text);  // the parser keeps its own copy
  parser.setMaxElements(maxElements);

  if (!parser.parse()) {
    if (parser.exceededMaxElements())
      ZAV_ERROR("Error parsing xml: %s: %s (%s raises the limit)", (const char*)file,
                (const char*)parser.getErrorMessage().c_str(), kMaxElements.variable);
    else
      ZAV_ERROR("Error parsing xml: %s", (const char*)parser.getErrorMessage().c_str());
    noteError(ErrorCode::NotAStream, file.get());
    return -1;
  }
  char status = 0;
  {
    MetaDataBuilder builder(parser.getDocument());
    if (!builder.buildAgent(agent)) {
      status = -3;
      noteError(ErrorCode::NotAStream, file.get());
    }
  }
  return status;
}

}  // namespace ZAV
