// Descriptor lookup: finding the latest deployment descriptor of a product code in a directory,
// and loading a descriptor file into an Agent.
//
// A descriptor file is named by the product code, "_dd_", a version text and ".xml"; the latest
// is the one whose version text sorts last in plain character order, bytes taken as signed
// values (so versions compare by number only when written with the same number of digits). The
// descriptor is read through the toolkit and parsed by its DOMParser, which refuses entity
// declarations and external DTDs, so loading a descriptor never opens another file or reaches the
// network. AgentFactory has no state and no instances; the caller owns the Agent it fills.
#ifndef METAP_H
#define METAP_H

#include "meta.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

class ZAVAGT_EXPORT AgentFactory {
 public:
  AgentFactory() = delete;

  // Lists directory and picks, among the regular files named productCode + "_dd_" + version +
  // ".xml" (case-sensitive), the one with the greatest version text; of equal texts the one
  // listed first. true and fileName set to that name (no directory part) when there is one.
  // With no candidate fileName becomes empty and the result is false; when the directory cannot
  // be listed the result is false and fileName is left as it was. A listing that fails part way
  // is traced and the choice among the entries fetched until then stands. Entries whose path is
  // too long for the listing (255 bytes) cannot be looked at: when no candidate was found, the
  // last error says how many there were and names the limit; when one was, a detail line does.
  static bool getAgentMetaFile(const String& directory, const String& productCode,
                               String& fileName);

  // Reads the descriptor file at path and fills agent from it (see MetaDataBuilder::buildAgent).
  // Returns 0 on success, -1 when the text is not well-formed XML (or declares entities or names
  // an external DTD), -2 when the file cannot be read, -3 when the builder rejected the content;
  // after -3 the agent may hold what was built before the rejection.
  //
  // A descriptor is bounded, since whoever may write the directory can plant one: it may hold at
  // most ZAVAGT_DESCRIPTOR_MAX_BYTES bytes (default 64 MiB; a larger file is not read past the
  // limit) and ZAVAGT_DESCRIPTOR_MAX_ELEMENTS elements (default 1000000; the parse stops at the
  // first element past it). Either limit passed gives -1 and one error line naming the file, the
  // limit and the variable. The variables are read on every call; unset or empty gives the
  // default, and any other value that is not a positive decimal integer (digits only, no sign,
  // no blanks, no unit) is refused: -1 and an error line naming the variable and its value, the
  // file not read. Within the limits the load takes time and memory in proportion to the file:
  // about a hundred bytes an element beside the text.
  static char buildAgent(const String& path, Agent& agent);
};

}  // namespace ZAV

#endif  // METAP_H
