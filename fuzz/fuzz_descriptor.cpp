// Deployment descriptor: any bytes go through the toolkit's DOMParser and, when they are XML,
// through MetaDataBuilder::buildAgent; the agent it built (whole or in part) is then copied, and
// the copy must hold the same metadata in objects of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "meta.h"
#include "metab.h"
#include "vtb.h"
#include "zav.h"

namespace {

using ZAV::NLSText;
using ZAV::Property;
using ZAV::Section;

void discard(const TRC1_Record*, void*) {}

// Ends the process on a mismatch through abort, so the checks hold in builds with NDEBUG too,
// where assert would vanish.
void check(bool ok) {
  if (!ok) abort();
}

// Two optional owned texts: both absent, or present in distinct objects with equal contents.
void sameText(const NLSText* a, const NLSText* b) {
  check((a == nullptr) == (b == nullptr));
  // Presence was matched just above, so a null a means b is null as well, and past this line both
  // can be dereferenced.
  if (!a) return;
  check(a != b && a->getMsgKey() == b->getMsgKey() && a->getDefaultText() == b->getDefaultText());
}

void sameLabel(const ZAV::DescriptiveLabel& a, const ZAV::DescriptiveLabel& b) {
  check(a.getName() == b.getName());
  sameText(a.getLabel(), b.getLabel());
  sameText(a.getDescription(), b.getDescription());
}

// Serves both a section's key property and the properties in its item list; the name and texts go
// through sameLabel.
void sameProperty(const Property& a, const Property& b) {
  sameLabel(a, b);
  check(a.getType() == b.getType() && a.isRequired() == b.isRequired() &&
        a.getDefaultValue() == b.getDefaultValue());
  const ZAV::Array<ZAV::Value>* values = a.getRestrictedValues();
  const ZAV::Array<ZAV::Value>* otherValues = b.getRestrictedValues();
  // Two absent arrays pass; two present ones must be different objects, as a copy holding the
  // original's pointer would match in every value. An absent array does not equal an empty one.
  check((values == nullptr) == (otherValues == nullptr) && (!values || values != otherValues));
  if (values) {
    // The sizes must agree first, because the loop indexes both arrays by the first one's size.
    check(values->getSize() == otherValues->getSize());
    for (unsigned i = 0; i < values->getSize(); i++) {
      check((*values)[i].getName() == (*otherValues)[i].getName());
      sameText((*values)[i].getLabel(), (*otherValues)[i].getLabel());
    }
  }
  const ZAV::Array<ZAV::String>* platforms = a.getSupportedPlatforms();
  const ZAV::Array<ZAV::String>* otherPlatforms = b.getSupportedPlatforms();
  check((platforms == nullptr) == (otherPlatforms == nullptr) &&
        (!platforms || platforms != otherPlatforms));
  if (platforms) {
    check(platforms->getSize() == otherPlatforms->getSize());
    for (unsigned i = 0; i < platforms->getSize(); i++)
      check((*platforms)[i] == (*otherPlatforms)[i]);
  }
}

void sameSection(const Section& a, const Section& b) {
  sameLabel(a, b);
  check(a.supportsDefaultInstance() == b.supportsDefaultInstance());
  sameText(a.getSectionLabel(), b.getSectionLabel());
  sameText(a.getIdLabel(), b.getIdLabel());
  sameText(a.getIdDescription(), b.getIdDescription());
  check((a.getKeyProperty() == nullptr) == (b.getKeyProperty() == nullptr));
  if (a.getKeyProperty()) {
    check(a.getKeyProperty() != b.getKeyProperty());
    sameProperty(*a.getKeyProperty(), *b.getKeyProperty());
  }
  const ZAV::MetaPropertyList* p = a.getProperties();
  const ZAV::MetaPropertyList* q = b.getProperties();
  // Walks both lists in step, so order counts, and stops at the end of the shorter one.
  for (; p && q; p = p->next, q = q->next) {
    check(p != q && p->metaProperty != q->metaProperty);
    unsigned char kind = p->metaProperty->getMetaType();
    // The casts below pick the type from p's kind alone, so q's must be known to be equal before
    // them.
    check(kind == q->metaProperty->getMetaType());
    if (kind == 1) {
      auto* x = static_cast<const ZAV::Constant*>(p->metaProperty);
      auto* y = static_cast<const ZAV::Constant*>(q->metaProperty);
      check(x->getName() == y->getName() && x->getValue() == y->getValue());
    } else if (kind == 2) {
      sameProperty(*static_cast<const Property*>(p->metaProperty),
                   *static_cast<const Property*>(q->metaProperty));
    }
  }
  // Catches a difference in length: with three items against two, p is left on the third while q
  // is null.
  check(p == nullptr && q == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRC1_SetSink(discard, nullptr);
  // With all three flags on, lines of each level are formatted and reach the sink, so that work is
  // exercised too.
  TRC1_SetFlags(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZAV::DOMParser parser(reinterpret_cast<const char*>(data), size);
  if (!parser.parse()) {
    // Called only to run the building of the message; input that is not XML is an ordinary
    // outcome.
    parser.getErrorMessage();
    return 0;
  }
  ZAV::Agent agent;
  ZAV::MetaDataBuilder(parser.getDocument()).buildAgent(agent);
  // Both agents are destroyed on return, the copy first; each owns what it reaches, so a shared
  // object would be released twice.
  ZAV::Agent copy(agent);
  check(copy.getId() == agent.getId());
  sameText(agent.getDescription(), copy.getDescription());
  const ZAV::SectionList* s = agent.getSections();
  const ZAV::SectionList* t = copy.getSections();
  for (; s && t; s = s->next, t = t->next) {
    check(s->section != t->section);
    sameSection(*s->section, *t->section);
  }
  check(s == nullptr && t == nullptr);
  return 0;
}
