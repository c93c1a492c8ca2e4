// The descriptor builder: turns the root element of a parsed deployment descriptor into an Agent.
//
// The builder borrows the root element; the DOMParser that produced it owns the document and
// must outlive the builder. The builder keeps nothing of its own: every Section it makes is
// handed to the Agent, which owns it from then on.
//
// The format, as read here (names case-sensitive; "below" is anywhere in an element's subtree,
// a "child" a direct child element; element texts are trimmed; unknown names are ignored):
//   exactly one <id> below the root; <productDescription msgKey> below the root, used when there
//   is exactly one; every <section name> below the root, with the first <label>/<description>
//   below it and the children <constant name value>, <property name type [required]
//   [defaultValue]>, <keyProperty ... [allowDefaultInstance]>, <label msgKey> and <repeatable>
//   (which needs <sectionLabel> and <idLabel>, may have <idDescription>, and makes the section
//   repeatable: Section::isRepeatable). A property reads
//   the first <label>, <description>, <values> (at least two child nodes, each <value name> with
//   a <label>) and <platforms> (children <arch name>) below it.
#ifndef METAB_H
#define METAB_H

#include "meta.h"
#include "zav.h"
#include "zavagt_export.h"

namespace ZAV {

class ZAVAGT_EXPORT MetaDataBuilder {
 public:
  // root: the descriptor's root element, or null for an empty document.
  explicit MetaDataBuilder(const DOMElement* root);
  MetaDataBuilder(const MetaDataBuilder& other);
  MetaDataBuilder& operator=(const MetaDataBuilder&) = delete;
  virtual ~MetaDataBuilder();

  // Fills agent from the document: sets its id and, when the document holds exactly one
  // "productDescription", its description, and appends one section for each "section" element
  // (the agent is not cleared first). true when the document was accepted. A document that
  // breaks the format gives false and one error trace naming the broken rule; what was stored
  // before the break (the id, the sections built so far) stays in the agent.
  bool buildAgent(Agent& agent);

 private:
  const DOMElement* root;
};

}  // namespace ZAV

#endif  // METAB_H
