// One agent in one install home, and the rules of a change of its configuration in one place:
// what a change may add, which values are secret, where the agent's files live, and what the last
// failure was beside its text.
//
// An AgentContext names its install home, product code and suffix itself, so that contexts on
// different homes work at the same time from different threads; it keeps what it loads once (the
// latest metadata, a validator, the host architecture). It owns those; the caller owns every
// configuration, map and result it hands in or gets back. A context is used by one thread at a
// time. Nothing here throws.
//
// lastErrorInfo() is the calling thread's last failure as a caller can act on it: a code, the
// file concerned, the system's errno value, the line and column of a damaged config data stream,
// and the last-error text (TRC1_LastError, vtb.h). Like that text it is kept per thread and left
// as it was by a call that succeeds.
#ifndef AGTCTX_H
#define AGTCTX_H

#include <functional>
#include <memory>

#include "acfg.h"
#include "agt_cfg/cfgwr.h"
#include "arryi.h"
#include "cfgv.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

// How a change ended: nothing to change; changed (or, on a dry run, would change); declined by the
// caller's change; refused because it adds errors; failed (ChangeResult::error says why).
enum class ChangeStatus { Unchanged, Changed, Declined, Refused, Failed };

// What a failure was. Other: a failure that none of the others names.
enum class ErrorCode {
  None,
  NoSuchFile,
  NotAStream,
  LockTimeout,
  Io,
  Refused,
  ToolFailed,
  NotInstalled,
  Unsafe,
  OutOfMemory,
  Other
};

// What the last failure was, beside its text.
struct ZAVAGT_EXPORT ErrorInfo {
  ErrorCode code = ErrorCode::None;  // None when there was no failure
  String path;                       // the file concerned, or empty
  int sysError = 0;                  // the system's errno value, 0 when none
  unsigned line = 0, column = 0;     // of a damaged config data stream, 1-based; 0 when none
  String message;                    // the last-error text
};

// The calling thread's last failure: the code, file, errno value and position that the library
// noted with its last error, and that error's text; code None (and the other fields empty) when
// the thread has no last error, Other when the library noted nothing more about it.
ZAVAGT_EXPORT ErrorInfo lastErrorInfo();

// How a change is made. lockWaitMs is how long change waits for another holder of the file's lock.
struct ZAVAGT_EXPORT ChangeOptions {
  bool force = false;            // save although the change adds errors
  bool dryRun = false;           // decide everything, write nothing
  bool wantTexts = false;        // fill ChangeResult::before/after
  bool createIfMissing = false;  // allow a file for an agent that is not installed
  bool wantKept = false;         // fill ChangeResult::kept
  unsigned lockWaitMs = ConfigWriter::defaultLockWaitMs();  // the default wait
  // For a file the change creates, and only then (an existing file keeps its own): its
  // permission bits exactly as given (not masked by the umask; -1: the umask's 0666 as fopen
  // makes a file), and its owner and group, each a name or a number (empty: the caller's).
  // Set-ID and sticky bits are refused.
  int newFileMode = -1;
  String newFileOwner, newFileGroup;
  // Keep the file as it was before a save that replaces it, as <file>.<UTC time>~ beside it
  // (20261225T154500Z; "-2", "-3"... before the '~' when that name is taken); see
  // ChangeResult::backupPath.
  bool backup = false;
};

// How a change ended. added holds the findings (errors and warnings) that the change adds, in the
// order the validator reports them, also when the change is saved: it is what Refused refuses,
// and what force saved.
struct ZAVAGT_EXPORT ChangeResult {
  ChangeStatus status = ChangeStatus::Failed;
  Array<ConfigFinding> added;  // the findings the change adds
  // The findings of what the change checked (the instances it altered) that were there before it
  // and are still there: how many, and, only with wantKept, which. They cost no formatting, so
  // that a caller can say how many it does not show.
  unsigned keptCount = 0;
  Array<ConfigFinding> kept;
  String before, after;  // config data streams, only with wantTexts
  ErrorInfo error;       // code None unless status is Failed
  // The copy of the file as it was that ChangeOptions::backup made; empty when none was made
  // (no backup asked for, no file before, nothing saved).
  String backupPath;
};

// Settings as lines of text, one KEY=VALUE a line, each split at its first '=', the value taken
// as it stands (no escapes, no trimming): for settings that must not travel on a command line.
// The last line may lack its line end; a key given twice takes the last value in its first
// place. An empty line, a line without '=' or one with an empty key is refused: false, settings
// left as they were, the error line and the last error naming the line by its number (ErrorInfo
// code Refused, line), never its text, which may hold a secret.
ZAVAGT_EXPORT bool parseSettingsText(const String& text, StrStrMap& settings);

// The same from a file, walked to under the protected-link rule (a symbolic link is followed only
// when it belongs to the caller or to the owner of what it leads to) and read through the
// descriptor the walk checked; a file that is not a regular file is refused. Failures to read it
// are noted as a walk's (NoSuchFile, Unsafe, Io), with the file's path.
ZAVAGT_EXPORT bool readSettingsFile(const String& path, StrStrMap& settings);

// One agent (product code and suffix) in one install home. Every path is built from the home
// given at construction; nothing goes through the process's install home (Util, MORVEXHOME).
class ZAVAGT_EXPORT AgentContext {
 public:
  // The product codes of the agents whose deployment descriptors the home's configuration
  // directory holds (files <product code>_dd_<version>.xml that AgentFactory::getAgentMetaFile
  // finds), sorted and each once. An agent directory without a descriptor is not listed: the
  // home's directories tell no product codes apart from other names. false, with its error line,
  // when the configuration directory cannot be listed (a home without one has no agents: true,
  // the list empty).
  static bool installedAgents(const String& installHome, Array<String>& productCodes);

  // installHome may be given with or without its trailing '/'; with an empty one every operation
  // fails, isInstalled is false and configFilePath empty. Nothing is read or run here.
  AgentContext(const String& installHome, const String& productCode, const String& suffix);
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;
  ~AgentContext();

  // Whether the agent is installed in the home: the configuration directory holds a deployment
  // descriptor of its product code (as AgentFactory::getAgentMetaFile finds one), or the home
  // holds its agent directory (<home><architecture>/<product code>/, an architecture being any
  // directory of the home). Looked at on each call, nothing run; the product tool (prodq) is not
  // asked, so that the answer costs a few directory reads and no child process.
  bool isInstalled() const;

  // <home>config/<host>_<product code>[_<suffix>].cfg
  String configFilePath() const;

  // The path of the deployment descriptor that the context loads (the latest of its product code,
  // as AgentFactory::getAgentMetaFile chooses it); false, without error line, when there is none.
  bool descriptorPath(String& path) const;

  // This host's architecture as the agent's product tool names it (the part of the agent
  // directory after the home), asked once (bin/prodq under the home, under getAgentDir's trust
  // check and time limit); empty when it cannot be had, also without error line when the home
  // has no product tool.
  String hostArchitecture() const;

  // Whether the value of key in the section named section is a secret that callers must not show:
  // a PASSWORD property (an item or the key property) of that section in the agent's latest
  // descriptor; every key when there is no descriptor that loads, since nothing then tells
  // secrets apart. The answer does not depend on the value: an empty secret is masked like any
  // other, so that the output does not tell whether a secret is set.
  bool isSecret(const String& section, const String& key) const;

  // A change: it gets the configuration as the file holds it (empty when there is no file yet)
  // and alters it in place. Returning false declines the change: nothing is saved.
  typedef std::function<bool(AgentConfig& config)> Change;

  // Reads the configuration file under its lock (as ConfigWriter::updateConfig holds it, from the
  // read until the save), lets fn alter it and ends, in this order:
  // - Declined when fn returns false; nothing written.
  // - Unchanged when the configuration gives the same config data stream as before; nothing
  //   written (the file keeps its inode and modification time).
  // - Refused, nothing written, when the change adds an error finding, unless options.force. Only
  //   the instances the change altered are checked, before and after, against the agent's latest
  //   descriptor; a finding counts as added when the instance after the change holds more findings
  //   of its instance, section, ID, key and code than before it. An agent without a descriptor
  //   has nothing to check against and adds none; one whose descriptor cannot be loaded fails the
  //   change unless options.force (which then saves it unchecked).
  // - Changed: with options.dryRun nothing written, else saved as ConfigWriter::writeConfig saves
  //   (every section written; the new files of killed saves removed under the lock). A file it
  //   creates takes options.newFileMode, newFileOwner and newFileGroup; with options.backup the
  //   file as it was is kept first (the same inode linked under the backup's name in the walked
  //   directory when the save replaces the file, a copy with its owner, group and mode when it is
  //   rewritten in place), and a backup that cannot be made fails the save with nothing changed.
  // - Failed, with error = lastErrorInfo(): fn is null; the agent is not installed (isInstalled,
  //   code NotInstalled, nothing created: no file, no lock file) unless options.createIfMissing;
  //   the lock, the read (a damaged file: NotAStream) or the save fails.
  // Declined and Refused set the calling thread's last error (code Refused) with what was not done.
  // With options.wantTexts before and after hold the config data streams (after: as it would be
  // saved), also when nothing is written; not after Declined or Failed.
  ChangeResult change(const Change& fn, const ChangeOptions& options = ChangeOptions());

  // Applies settings through the agent's configuration tool under the home (bin/MorvexConfig,
  // with "-t tOption" when tOption is not empty), with the statuses of change: Unchanged when the
  // tool already prints every given setting with that value (nothing run but the read); Refused
  // when the descriptor's basic section refuses a value that differs from the tool's
  // (ConfigValidator::checkBasicSettings), unless options.force; Changed, the tool run unless
  // options.dryRun; Failed when the agent is not installed (NotInstalled), a key or value cannot
  // stand as one line of the settings file (ConfigWriter::checkSetting; code Refused, nothing
  // read or run), its descriptor cannot be loaded, or the tool cannot read or apply the settings
  // (ToolFailed). With options.wantTexts, before and after are the settings as KEY=VALUE lines,
  // in the order the descriptor's basic section lists them, the new keys last.
  ChangeResult changeBasic(const StrStrMap& settings, const String& tOption,
                           const ChangeOptions& options = ChangeOptions());

 private:
  class State;
  std::unique_ptr<State> state;
};

}  // namespace ZAV

#endif  // AGTCTX_H
