#include "agtctx.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/ownership.h"
#include "cds.h"
#include "internal/configread.h"
#include "internal/entries.h"
#include "internal/errinfo.h"
#include "internal/home.h"
#include "internal/names.h"
#include "internal/reason.h"
#include "internal/save.h"
#include "internal/streambytes.h"
#include "internal/trace.h"
#include "internal/walk.h"
#include "metap.h"
#include "vtb.h"

ZAV_TRACE_UNIT()

namespace ZAV {

namespace {

const char kBasic[] = "basic";

std::string bytesOf(const String& text) {
  CharStar bytes(text);
  return std::string(bytes.get(), bytes.size());
}

// Marks an instance of the text before a change that the text after it holds too.
const std::size_t kGone = ~std::size_t(0);

// Adds the instance whose block of a config data stream is text to into. The block is the
// writer's own, so it reads back; a failure is reported all the same.
bool readBack(const TraceScope& trc, std::string_view text, AgentConfig& into) {
  if (ConfigDataStreamParser(String(text)).parse(into)) return true;
  ZAV_ERROR("An instance of the configuration as it was could not be read back");
  return false;
}

// What identifies a finding when the findings before and after a change are compared.
typedef std::tuple<std::u16string, std::u16string, std::u16string, std::u16string, std::string>
    FindingKey;

FindingKey keyOf(const ConfigFinding& f) {
  return FindingKey(f.instance.str(), f.section.str(), f.id.str(), f.key.str(),
                    f.code ? f.code : "");
}

// Appends to added the findings of after that before does not hold as often (a multiset
// difference), and to kept (when given) the others; true when one of the added is an error.
bool addedFindings(const Array<ConfigFinding>& before, const Array<ConfigFinding>& after,
                   Array<ConfigFinding>& added, Array<ConfigFinding>* kept = nullptr) {
  std::map<FindingKey, unsigned> earlier;
  for (unsigned i = 0; i < before.getSize(); i++) earlier[keyOf(before[i])]++;
  bool error = false;
  for (unsigned i = 0; i < after.getSize(); i++) {
    auto it = earlier.find(keyOf(after[i]));
    if (it != earlier.end() && it->second > 0) {
      it->second--;
      if (kept) kept->append(after[i]);
      continue;
    }
    added.append(after[i]);
    if (after[i].severity == ConfigFinding::ERROR) error = true;
  }
  return error;
}

unsigned countErrors(const Array<ConfigFinding>& findings) {
  unsigned n = 0;
  for (unsigned i = 0; i < findings.getSize(); i++)
    if (findings[i].severity == ConfigFinding::ERROR) n++;
  return n;
}

// The section's entries as "KEY=VALUE\n" lines, in their order.
String settingLines(const ConfigSection& section) {
  String out;
  Array<String> keys = section.getEntryNames();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    section.getEntryValue(keys[i], value);
    out.append(keys[i]).append("=").append(value).append("\n");
  }
  return out;
}

// Ends result as Failed with the thread's last failure. A failure the code below detected but no
// inner call noted (the last error's note is Other) is given code, when there is one for it.
ChangeResult& failed(ChangeResult& result, ErrorCode code = ErrorCode::Other,
                     const std::string& path = std::string(), int sysError = 0) {
  ErrorInfo info = lastErrorInfo();
  if (info.code == ErrorCode::None) {
    // Every failure leaves a reason; one without would give the caller nothing to act on.
    TRC1_SetLastError("the change of the agent's configuration failed");
    noteError(code, path, sysError);
  } else if (info.code == ErrorCode::Other && code != ErrorCode::Other) {
    noteError(code, path, sysError);
  }
  result.status = ChangeStatus::Failed;
  result.error = lastErrorInfo();
  return result;
}

// Whether dir holds a directory named name (not followed through a link).
bool holdsDirectory(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Reads the whole of fd from its start. false with errno on failure.
bool readWhole(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The settings of text into settings, or false with the error line of the first bad line; shown
// names the text in that line. The line's text is never shown: it may be a secret.
bool parseSettingLines(const TraceScope& trc, const String& text, const std::string& shown,
                       const std::string& path, StrStrMap& settings) {
  StrStrMap parsed;
  const unsigned length = text.length();
  unsigned start = 0, line = 1;
  for (; start < length; line++) {
    unsigned end = start;
    while (end < length && text[end] != u'\n') end++;
    const char* why = nullptr;
    unsigned eq = start;
    while (eq < end && text[eq] != u'=') eq++;
    if (end == start)
      why = "an empty line";
    else if (eq == end)
      why = "no '=' in it";
    else if (eq == start)
      why = "an empty key";
    if (why) {
      ZAV_ERROR("%s, line %u: not a KEY=VALUE line (%s); no setting was taken", shown.c_str(), line,
                why);
      noteError(ErrorCode::Refused, path, 0, line, 0);
      return false;
    }
    parsed.put(text.substr(start, eq - start), text.substr(eq + 1, end - eq - 1));
    start = end + 1;
  }
  Array<String> keys = parsed.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value;
    parsed.get(keys[i], value);
    settings.put(keys[i], value);
  }
  return true;
}

const char kDescriptorInfix[] = "_dd_";

// A user or group given as a name or a number, as chown(1) takes it. false, with its error line,
// when the databases know no such name.
bool resolveId(const TraceScope& trc, const String& given, bool group, unsigned& id) {
  const std::string text = bytesOf(given);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 10) {
    id = static_cast<unsigned>(std::stoul(text));
    return true;
  }
  if (group) {
    struct group entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      id = found->gr_gid;
      return true;
    }
  } else {
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
      id = found->pw_uid;
      return true;
    }
  }
  ZAV_ERROR("No such %s: %s; nothing was changed", group ? "group" : "user", text.c_str());
  noteError(ErrorCode::Other);
  return false;
}

// What options asks of the save, checked before anything is locked or read.
bool saveOptionsOf(const TraceScope& trc, const ChangeOptions& options, SaveOptions& out) {
  if (options.newFileMode < -1 || options.newFileMode > 0777) {
    ZAV_ERROR(
        "Not a mode for a configuration file: %o (at most 0777: no set-ID or sticky bit); "
        "nothing was changed",
        static_cast<unsigned>(options.newFileMode));
    noteError(ErrorCode::Other);
    return false;
  }
  out.newMode = options.newFileMode;
  unsigned id = 0;
  if (!options.newFileOwner.empty()) {
    if (!resolveId(trc, options.newFileOwner, false, id)) return false;
    out.newOwner = static_cast<uid_t>(id);
  }
  if (!options.newFileGroup.empty()) {
    if (!resolveId(trc, options.newFileGroup, true, id)) return false;
    out.newGroup = static_cast<gid_t>(id);
  }
  out.backup = options.backup;
  return true;
}

}  // namespace

bool parseSettingsText(const String& text, StrStrMap& settings) {
  ZAV_TRACE("parseSettingsText", TRACE_API);
  return parseSettingLines(trc, text, "Settings text", std::string(), settings);
}

bool readSettingsFile(const String& path, StrStrMap& settings) {
  ZAV_TRACE("readSettingsFile", TRACE_API);
  const std::string name = bytesOf(path);
  WalkFailure why;
  WalkedPath entry;
  if (!walkPath(name, entry, why)) {
    ZAV_ERROR("Error reading settings file: %s: %s", name.c_str(), why.text().c_str());
    noteWalkFailure(why, name);
    return false;
  }
  if (!entry.exists || !S_ISREG(entry.st.st_mode)) {
    const int error = entry.exists ? EINVAL : ENOENT;
    ZAV_ERROR("Error reading settings file: %s: %s", name.c_str(),
              entry.exists ? "not a regular file" : std::strerror(error));
    noteSystemError(name, error);
    return false;
  }
  UniqueFd fd;
  std::string bytes;
  if (!reopenEntry(entry, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd) || !readWhole(fd.get(), bytes)) {
    const int error = errno;
    ZAV_ERROR("Error reading settings file: %s: %s", name.c_str(), std::strerror(error));
    noteSystemError(name, error);
    return false;
  }
  return parseSettingLines(trc, String(bytes.data(), bytes.size()), name, name, settings);
}

bool AgentContext::installedAgents(const String& installHome, Array<String>& productCodes) {
  ZAV_TRACE("AgentContext::installedAgents", TRACE_API);
  if (installHome.empty()) {
    ZAV_ERROR("AgentContext::installedAgents: no install home given");
    noteError(ErrorCode::Other);
    return false;
  }
  std::string dir = bytesOf(installHome);
  if (dir.back() != '/') dir += '/';
  dir += "config/";
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) {
    if (errno == ENOENT) return true;
    const int error = errno;
    ZAV_ERROR("Could not list the agents of %s: %s", dir.c_str(), std::strerror(error));
    noteSystemError(dir, error);
    return false;
  }
  std::set<std::string> codes;
  while (struct dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    const std::string::size_type at = name.find(kDescriptorInfix);
    if (at == std::string::npos || at == 0 || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".xml") != 0)
      continue;
    const std::string code = name.substr(0, at);
    if (isFileNameWord(String(code.c_str()))) codes.insert(code);
  }
  const String configDir(dir.c_str());
  for (const std::string& code : codes) {
    // The one rule of which descriptor counts is getAgentMetaFile's.
    String fileName;
    if (AgentFactory::getAgentMetaFile(configDir, String(code.c_str()), fileName))
      productCodes.append(String(code.c_str()));
  }
  return true;
}

// What a context keeps. The metadata, the validator and the architecture are loaded on first use
// and kept; a failed load of the metadata is tried again on the next use.
class AgentContext::State {
 public:
  String home;       // ends with '/'
  String configDir;  // home + "config/"
  String productCode;
  String suffix;

  std::unique_ptr<Agent> agent;  // the latest descriptor, once loaded
  std::unique_ptr<ConfigValidator> validator;
  bool architectureAsked = false;
  String architecture;

  enum class Metadata { LOADED, NONE, BROKEN };

  // Loads the latest descriptor once. NONE: the configuration directory holds none (or cannot
  // be listed); BROKEN: it cannot be loaded (its error lines written).
  Metadata loadMetadata(const TraceScope& trc) {
    if (agent) return Metadata::LOADED;
    if (configDir.empty()) return Metadata::NONE;
    String fileName;
    if (!AgentFactory::getAgentMetaFile(configDir, productCode, fileName)) return Metadata::NONE;
    String path(configDir);
    path.append(fileName);
    auto loaded = std::make_unique<Agent>();
    // The status is a char; read it as signed wherever plain char is unsigned.
    int status = static_cast<signed char>(AgentFactory::buildAgent(path, *loaded));
    if (status != 0) {
      InnerReason inner;
      ZAV_ERROR("Error getting agent deployment meta-data: %d", status);
      inner.addAsCause();
      return Metadata::BROKEN;
    }
    agent = std::move(loaded);
    return Metadata::LOADED;
  }

  // The validator of the loaded descriptor, built on first use; null without one.
  const ConfigValidator* checker(const TraceScope& trc, const AgentContext& context) {
    if (validator) return validator.get();
    if (loadMetadata(trc) != Metadata::LOADED) return nullptr;
    validator = std::make_unique<ConfigValidator>(*agent, context.hostArchitecture());
    return validator.get();
  }

  // The configuration file's path; false, with its error line, for a product code or suffix that
  // would lead out of the configuration directory.
  bool filePath(const TraceScope& trc, const char* operation, std::string& path) const {
    if (home.empty() || productCode.empty()) {
      ZAV_ERROR("%s: no %s given", operation, home.empty() ? "install home" : "product code");
      return false;
    }
    if (!acceptFileNameWord(trc, operation, "product code", productCode) ||
        !acceptFileNameWord(trc, operation, "suffix", suffix))
      return false;
    path = bytesOf(configDir) + bytesOf(configFileName(productCode, suffix));
    return true;
  }

  // The NotInstalled failure, with its line.
  void notInstalled(const TraceScope& trc, const std::string& path) const {
    ZAV_ERROR("Agent %s is not installed in %s: nothing was changed",
              (const char*)productCode.c_str(), (const char*)home.c_str());
    noteError(ErrorCode::NotInstalled, path);
  }
};

AgentContext::AgentContext(const String& installHome, const String& productCode,
                           const String& suffix)
    : state(std::make_unique<State>()) {
  state->home = installHome;
  // An empty home stays empty, and every operation fails: "/" or the working directory is no
  // home anyone meant.
  if (!state->home.empty()) {
    if (state->home[state->home.length() - 1] != '/') state->home.append("/");
    state->configDir = state->home;
    state->configDir.append("config/");
  }
  state->productCode = productCode;
  state->suffix = suffix;
}

AgentContext::~AgentContext() = default;

String AgentContext::configFilePath() const {
  if (state->home.empty()) return String();
  String path(state->configDir);
  path.append(configFileName(state->productCode, state->suffix));
  return path;
}

bool AgentContext::isInstalled() const {
  const State& s = *state;
  if (s.home.empty() || s.productCode.empty() || !isFileNameWord(s.productCode)) return false;
  String fileName;
  if (AgentFactory::getAgentMetaFile(s.configDir, s.productCode, fileName)) return true;
  // The agent directory is <home><architecture>/<product code>/; any directory of the home may be
  // the architecture, so that the answer needs no product tool.
  UniqueFd homeFd(::open(s.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd.valid()) return false;
  UniqueFd listed(::dup(homeFd.get()));
  if (!listed.valid()) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed.get()), &::closedir);
  if (!listing) return false;
  listed.release();  // the listing owns it now
  const std::string code = bytesOf(s.productCode);
  bool found = false;
  while (!found) {
    struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !holdsDirectory(homeFd.get(), name.c_str())) continue;
    UniqueFd sub(
        ::openat(homeFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    found = sub.valid() && holdsDirectory(sub.get(), code.c_str());
  }
  return found;
}

bool AgentContext::descriptorPath(String& path) const {
  const State& s = *state;
  if (s.configDir.empty() || s.productCode.empty() || !isFileNameWord(s.productCode)) return false;
  String fileName;
  if (!AgentFactory::getAgentMetaFile(s.configDir, s.productCode, fileName)) return false;
  path = s.configDir;
  path.append(fileName);
  return true;
}

String AgentContext::hostArchitecture() const {
  State& s = *state;
  if (!s.architectureAsked && !s.home.empty()) {
    s.architectureAsked = true;
    // A home without the product tool names no architecture; that is no failure to report.
    String tool(s.home);
    tool.append("bin/prodq");
    String found;
    if (Util::pathExists(tool) && agentArchitectureUnder(s.home, s.productCode, found))
      s.architecture = found;
  }
  return s.architecture;
}

bool AgentContext::isSecret(const String& section, const String& key) const {
  ZAV_TRACE("AgentContext::isSecret", TRACE_API);
  const ConfigValidator* validator = state->checker(trc, *this);
  return validator == nullptr || validator->isPassword(section, key);
}

ChangeResult AgentContext::change(const Change& fn, const ChangeOptions& options) {
  ZAV_TRACE("AgentContext::change", TRACE_API);
  State& s = *state;
  ChangeResult result;
  std::string path;
  if (!s.filePath(trc, "AgentContext::change", path)) return failed(result);
  if (!fn) {
    ZAV_ERROR("AgentContext::change: no change given for %s", path.c_str());
    return failed(result);
  }
  // Nothing may be made for an agent that is not there, not even the lock file.
  if (!options.createIfMissing && !isInstalled()) {
    s.notInstalled(trc, path);
    return failed(result);
  }
  SaveOptions saveOptions;
  if (!saveOptionsOf(trc, options, saveOptions)) return failed(result);
  ZAV_DETAIL("Changing config in file: %s", path.c_str());

  UniqueFd directory;
  ConfigLock lock;
  WalkedPath entry;
  if (!lockForChange(trc, path, options.lockWaitMs, directory, lock, entry)) return failed(result);
  AgentConfig config;
  if (entry.exists && !parseConfigFromEntry(entry, path, &config))
    return failed(result, ErrorCode::Io, path);
  // The configuration as read is kept as the text a save would write, smaller than a copy of the
  // model: a change that leaves the text as it was leaves the file as it was, and an instance
  // whose block of text is the same was not touched. The instances the change touched are read
  // back from it to be checked as they were.
  const Array<String> namesBefore = config.getInstanceNames();
  StreamBytes before;
  before.write(config, true, true);
  if (!fn(config)) {
    TRC1_SetLastError("The change of %s was declined; nothing was saved", path.c_str());
    noteError(ErrorCode::Refused, path);
    result.status = ChangeStatus::Declined;
    return result;
  }
  StreamBytes after;
  after.write(config, true);
  if (options.wantTexts) {
    result.before = String(before.view());
    result.after = String(after.view());
  }
  if (before.view() == after.view()) {
    ZAV_DETAIL("The change leaves %s as it is; nothing was saved", path.c_str());
    result.status = ChangeStatus::Unchanged;
    return result;
  }

  const State::Metadata metadata = s.loadMetadata(trc);
  if (metadata == State::Metadata::BROKEN && !options.force) return failed(result);
  if (const ConfigValidator* validator = s.checker(trc, *this)) {
    // The instances the change altered, added or removed: only those can hold what it adds. An
    // instance that only moved is not among them.
    std::unordered_map<String, std::size_t, StringHash> wasAt;
    for (unsigned i = 0; i < namesBefore.getSize(); i++) wasAt.emplace(namesBefore[i], i);
    const Array<String> namesAfter = config.getInstanceNames();
    Array<ConfigFinding> was, now;
    AgentConfig earlier;  // the touched instances as they were
    for (unsigned i = 0; i < namesAfter.getSize(); i++) {
      auto at = wasAt.find(namesAfter[i]);
      if (at != wasAt.end()) {
        const std::size_t j = at->second;
        at->second = kGone;
        if (before.instance(j) == after.instance(i)) continue;
        if (!readBack(trc, before.instance(j), earlier)) return failed(result);
      }
      if (const InstanceConfig* instance = config.getInstance(namesAfter[i]))
        validator->checkInstance(*instance, now);
    }
    for (const auto& gone : wasAt)
      if (gone.second != kGone && !readBack(trc, before.instance(gone.second), earlier))
        return failed(result);
    before.clear();
    const Array<String> earlierNames = earlier.getInstanceNames();
    for (unsigned i = 0; i < earlierNames.getSize(); i++)
      if (const InstanceConfig* instance = earlier.getInstance(earlierNames[i]))
        validator->checkInstance(*instance, was);
    const bool addsError =
        addedFindings(was, now, result.added, options.wantKept ? &result.kept : nullptr);
    result.keptCount = now.getSize() - result.added.getSize();
    if (addsError && !options.force) {
      ZAV_ERROR("The change of %s is refused: it adds %u error finding(s); nothing was saved",
                path.c_str(), countErrors(result.added));
      noteError(ErrorCode::Refused, path);
      result.status = ChangeStatus::Refused;
      return result;
    }
  }
  if (options.dryRun) {
    ZAV_DETAIL("Dry run: %s is not saved", path.c_str());
    result.status = ChangeStatus::Changed;
    return result;
  }
  before.clear();
  FileSave save(trc, path);
  save.setOptions(saveOptions);
  if (!save.prepare(std::move(entry))) return failed(result);
  save.removeLeftovers();
  if (!save.commit(after.view())) return failed(result);
  result.backupPath = String(save.backupPath().c_str());
  result.status = ChangeStatus::Changed;
  return result;
}

ChangeResult AgentContext::changeBasic(const StrStrMap& settings, const String& tOption,
                                       const ChangeOptions& options) {
  ZAV_TRACE("AgentContext::changeBasic", TRACE_API);
  State& s = *state;
  ChangeResult result;
  std::string path;
  if (!s.filePath(trc, "AgentContext::changeBasic", path)) return failed(result);
  if (!options.createIfMissing && !isInstalled()) {
    s.notInstalled(trc, path);
    return failed(result);
  }
  const std::string tool = bytesOf(s.home) + "bin/MorvexConfig";
  Array<String> keys = settings.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value, reason;
    settings.get(keys[i], value);
    if (!ConfigWriter::checkSetting(keys[i], value, reason)) {
      ZAV_ERROR("Settings for %s not applied: %s", (const char*)s.productCode.c_str(),
                (const char*)reason.c_str());
      noteError(ErrorCode::Refused);
      return failed(result);
    }
  }
  const State::Metadata metadata = s.loadMetadata(trc);
  if (metadata != State::Metadata::LOADED) {
    // Without the descriptor the tool's settings cannot be read back: it names them.
    if (metadata == State::Metadata::NONE)
      ZAV_ERROR("Could not find a deployment descriptor in: %s", (const char*)s.configDir.c_str());
    return failed(result);
  }
  ConfigSection current(kBasic);
  if (!readBasicSettingsUnder(s.home, s.productCode, *s.agent, current))
    return failed(result, ErrorCode::ToolFailed, tool);

  // Only the settings that differ from what the tool keeps are checked: a value that is there
  // already is not what the change adds.
  // With "replace" the tool keeps the given settings alone: a setting not given is a change too,
  // and the given ones are checked as a whole basic section.
  const bool replace = tOption == String("replace");
  ConfigSection changed(kBasic);
  ConfigSection given(kBasic);
  ConfigSection after(replace ? ConfigSection(kBasic) : current);
  bool dropped = false;
  if (replace) {
    Array<String> held = current.getEntryNames();
    for (unsigned i = 0; i < held.getSize(); i++)
      if (!settings.contains(held[i])) dropped = true;
  }
  for (unsigned i = 0; i < keys.getSize(); i++) {
    String value, old;
    settings.get(keys[i], value);
    given.writeEntry(keys[i], value);
    if (replace) after.writeEntry(keys[i], value);
    if (current.getEntryValue(keys[i], old) && old == value) continue;
    changed.writeEntry(keys[i], value);
    if (!replace) after.writeEntry(keys[i], value);
  }
  if (options.wantTexts) {
    result.before = settingLines(current);
    result.after = settingLines(after);
  }
  if (changed.getEntryNames().getSize() == 0 && !dropped) {
    ZAV_DETAIL("The tool keeps every setting given for %s already",
               (const char*)s.productCode.c_str());
    result.status = ChangeStatus::Unchanged;
    return result;
  }
  if (const ConfigValidator* validator = s.checker(trc, *this)) {
    Array<ConfigFinding> none;
    Array<ConfigFinding> found;
    validator->checkBasicSettings(replace ? given : changed, replace, found);
    if (addedFindings(none, found, result.added) && !options.force) {
      ZAV_ERROR(
          "The settings for %s are refused: they add %u error finding(s); nothing was applied",
          (const char*)s.productCode.c_str(), countErrors(result.added));
      noteError(ErrorCode::Refused);
      result.status = ChangeStatus::Refused;
      return result;
    }
  }
  if (options.dryRun) {
    ZAV_DETAIL("Dry run: the settings for %s are not applied", (const char*)s.productCode.c_str());
    result.status = ChangeStatus::Changed;
    return result;
  }
  if (!writeSettingsUnder(s.home, s.productCode, settings, tOption))
    return failed(result, ErrorCode::ToolFailed, tool);
  result.status = ChangeStatus::Changed;
  return result;
}

}  // namespace ZAV
