// The XML DOM: a document read by libxml2's SAX parser straight into the parser's own nodes.
//
// Every parse runs on a parser context of its own, with its errors caught on that context (and,
// for the few that libxml2 raises without a context, by the calling thread's own handler, which
// the parse borrows), so parses in different threads share nothing and nothing is printed. The
// document is refused as soon as its DOCTYPE declares an entity or names an external DTD, or an
// entity reference turns up: no entity is ever expanded and no file or network resource is ever
// opened. An element with more than MAX_ATTRIBUTES attributes is refused before libxml2 reads the
// text, an element past the parser's element limit as it is read. libxml2 builds no tree of its
// own: the SAX callbacks make the nodes, in blocks that one DOMTree owns per parse, with an index
// of the elements by tag in document order that the searches by tag cut ranges from.
//
// Invariants the searches rest on: (1) elements are numbered in the order their start tags are
// read, so the elements below one are exactly those numbered after it and before its end_;
// (2) each tag's list holds its elements in that order; (3) nothing is added to a tree once its
// parse has ended, so the ranges handed out in node lists stay valid as long as the parser.
#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zav.h"

namespace ZAV {

struct DOMTree;

namespace {

// What one parse learns through the context's callbacks.
struct ParseState {
  xmlParserCtxtPtr ctxt = nullptr;
  DOMTree* tree = nullptr;
  std::string refusal;     // why the document was refused, with its line
  std::string firstError;  // the first error libxml2 reported, with its line
};

ParseState& stateOf(void* ctx) {
  return *static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

std::string atLine(int line, const std::string& message) {
  return "line " + std::to_string(line) + ": " + message;
}

void refuse(void* ctx, const std::string& why) {
  ParseState& state = stateOf(ctx);
  if (state.refusal.empty()) state.refusal = atLine(xmlSAX2GetLineNumber(ctx), why);
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

std::string quoted(const xmlChar* text) {
  return "\"" + std::string(text ? reinterpret_cast<const char*>(text) : "") + "\"";
}

void onInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalID,
                      const xmlChar* systemID) {
  if (externalID != nullptr) {
    refuse(ctx, "an external DTD is not allowed (PUBLIC " + quoted(externalID) + ")");
    return;
  }
  if (systemID != nullptr) {
    refuse(ctx, "an external DTD is not allowed (SYSTEM " + quoted(systemID) + ")");
    return;
  }
  xmlSAX2InternalSubset(ctx, name, externalID, systemID);
}

void onExternalSubset(void* ctx, const xmlChar*, const xmlChar* externalID,
                      const xmlChar* systemID) {
  if (externalID != nullptr || systemID != nullptr)
    refuse(ctx,
           "an external DTD is not allowed (" + quoted(systemID ? systemID : externalID) + ")");
}

void onEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar*, const xmlChar*,
                  xmlChar*) {
  bool parameter = type == XML_INTERNAL_PARAMETER_ENTITY || type == XML_EXTERNAL_PARAMETER_ENTITY;
  refuse(ctx, std::string("entity declarations are not allowed (") +
                  (parameter ? "parameter entity " : "entity ") + quoted(name) + ")");
}

void onUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*,
                          const xmlChar*) {
  refuse(ctx, "entity declarations are not allowed (unparsed entity " + quoted(name) + ")");
}

void onReference(void* ctx, const xmlChar* name) {
  refuse(ctx, "entity references are not allowed (&" +
                  std::string(name ? reinterpret_cast<const char*>(name) : "") + ";)");
}

void recordError(ParseState& state, xmlErrorPtr error) {
  if (error == nullptr || error->level < XML_ERR_ERROR || !state.firstError.empty()) return;
  std::string message = error->message ? error->message : "malformed document";
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  // The message goes into one trace line.
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  int line = error->line > 0 ? error->line : xmlSAX2GetLineNumber(state.ctxt);
  state.firstError = atLine(line, message);
}

// Errors raised on the parse's context.
void onError(void* ctx, xmlErrorPtr error) {
  if (ctx != nullptr) recordError(stateOf(ctx), error);
}

// Errors libxml2 raises without a context (character conversion, input): they arrive through
// the calling thread's own handler, which the parse borrows while it runs.
void onContextFreeError(void* data, xmlErrorPtr error) {
  recordError(*static_cast<ParseState*>(data), error);
}

// Routes the calling thread's context-free errors to the parse while it lives. libxml2 keeps
// this handler per thread, so parses in other threads are not affected.
class ThreadErrorRoute {
 public:
  explicit ThreadErrorRoute(ParseState* state)
      : handler_(xmlStructuredError), context_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(state, onContextFreeError);
  }
  ~ThreadErrorRoute() { xmlSetStructuredErrorFunc(context_, handler_); }
  ThreadErrorRoute(const ThreadErrorRoute&) = delete;
  ThreadErrorRoute& operator=(const ThreadErrorRoute&) = delete;

 private:
  xmlStructuredErrorFunc handler_;
  void* context_;
};

// Owns a libxml2 parser context.
struct ContextDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct DocDeleter {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};

// The qualified name, as the document spells it.
std::string qualifiedName(const xmlChar* prefix, const xmlChar* name) {
  std::string q;
  if (prefix != nullptr) {
    q = reinterpret_cast<const char*>(prefix);
    q += ':';
  }
  if (name != nullptr) q += reinterpret_cast<const char*>(name);
  return q;
}

std::once_flag xmlInitOnce;

// Where the markup that starts at i ends: just past the first end after it, or the text's end.
std::size_t pastEnd(const std::string& text, std::size_t i, const char* end) {
  std::size_t at = text.find(end, i);
  return at == std::string::npos ? text.size() : at + std::strlen(end);
}

// Where a declaration (<!DOCTYPE ...>, with its internal subset) that starts at i ends. Quoted
// texts, the subset's brackets, and its comments and processing instructions are stepped over.
std::size_t pastDeclaration(const std::string& text, std::size_t i) {
  const std::size_t n = text.size();
  int depth = 0;
  char quote = 0;
  std::size_t j = i + 2;
  while (j < n) {
    char c = text[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      depth++;
    } else if (c == ']') {
      depth--;
    } else if (c == '<' && text.compare(j, 4, "<!--") == 0) {
      j = pastEnd(text, j + 4, "-->");
      continue;
    } else if (c == '<' && text.compare(j, 2, "<?") == 0) {
      j = pastEnd(text, j + 2, "?>");
      continue;
    } else if (c == '>' && depth <= 0) {
      return j + 1;
    }
    j++;
  }
  return n;
}

// libxml2 checks each attribute of an element against those before it, which takes time in the
// square of their number: an element with tens of thousands of them takes seconds. This pass
// finds such an element before libxml2 reads the text: it counts the '=' outside quoted values in
// each start tag, stepping over comments, CDATA sections, processing instructions and
// declarations. The count is exact for a well-formed document; a malformed one that it misreads
// libxml2 refuses anyway. false, with why, for an element with more than
// DOMParser::MAX_ATTRIBUTES attributes (namespace declarations included).
bool attributesWithinLimit(const std::string& text, std::string& why) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      i = pastEnd(text, i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = pastEnd(text, i + 9, "]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      i = pastEnd(text, i + 2, "?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      i = pastDeclaration(text, i);
    } else if (i + 1 < n && text[i + 1] == '/') {
      i += 2;
    } else {
      unsigned count = 0;
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < n; j++) {
        char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        } else if (c == '=' && ++count > DOMParser::MAX_ATTRIBUTES) {
          std::size_t nameEnd = text.find_first_of(" \t\r\n/>", i + 1);
          std::string name = text.substr(i + 1, std::min<std::size_t>(nameEnd, j) - i - 1);
          if (name.size() > 64) name = name.substr(0, 64) + "...";
          int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + i, '\n'));
          why = atLine(line, "element <" + name + "> has more than " +
                                 std::to_string(DOMParser::MAX_ATTRIBUTES) + " attributes");
          return false;
        }
      }
      i = j;
    }
  }
  return true;
}

// libxml2 keeps every '&' of an attribute value written as "&#38;" when it does not substitute
// entities (the value is meant to be read again as markup); nothing else there starts with '&',
// since entity references are refused.
std::string attributeValue(const xmlChar* begin, const xmlChar* end) {
  std::string value(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  std::size_t at = value.find("&#38;");
  if (at != std::string::npos) {
    std::string plain;
    std::size_t from = 0;
    for (; at != std::string::npos; at = value.find("&#38;", from)) {
      plain.append(value, from, at - from);
      plain += '&';
      from = at + 5;
    }
    plain.append(value, from, std::string::npos);
    value.swap(plain);
  }
  return value;
}

}  // namespace

// One parse's nodes, in blocks it owns, its node lists, and its index of the elements by tag;
// while the parse runs, also what the SAX callbacks build with: the open elements, each with its
// last child so far, and the text of the current run of character callbacks, which libxml2 may
// split anywhere between characters and which becomes one node.
struct DOMTree {
  struct Tag {
    String name;
    std::vector<DOMNode*> elements;  // in document order
  };
  struct Open {
    DOMElement* element;
    DOMNode* last;
  };

  DOMElement* newElement() {
    if (elementsUsed == elementBlockSize) {
      elementBlockSize = nextBlockSize(elementBlockSize);
      std::unique_ptr<DOMElement[]> block(new DOMElement[elementBlockSize]);
      elementBlocks.push_back(std::move(block));
      elementsUsed = 0;
    }
    DOMElement* element = &elementBlocks.back()[elementsUsed++];
    element->tree_ = this;
    return element;
  }

  DOMNode* newLeaf(int type) {
    if (leavesUsed == leafBlockSize) {
      leafBlockSize = nextBlockSize(leafBlockSize);
      std::unique_ptr<DOMNode[]> block(new DOMNode[leafBlockSize]);
      leafBlocks.push_back(std::move(block));
      leavesUsed = 0;
    }
    DOMNode* leaf = &leafBlocks.back()[leavesUsed++];
    leaf->type_ = type;
    return leaf;
  }

  DOMNodeList* newList() {
    std::unique_ptr<DOMNodeList> list(new DOMNodeList);
    lists.push_back(std::move(list));
    return lists.back().get();
  }

  Tag& tagNamed(const std::string& name) {
    String key(name.data(), name.size());
    std::unique_ptr<Tag>& tag = tags[key];
    if (!tag) {
      tag.reset(new Tag);
      tag->name = key;
    }
    return *tag;
  }

  Tag& tagOf(const xmlChar* prefix, const xmlChar* name) {
    if (prefix != nullptr) return tagNamed(qualifiedName(prefix, name));
    Tag*& tag = tagOfName[name];
    if (tag == nullptr) tag = &tagNamed(qualifiedName(nullptr, name));
    return *tag;
  }

  const Tag* findTag(const char* name) const {
    auto it = tags.find(String(name));
    return it != tags.end() ? it->second.get() : nullptr;
  }

  // The run of tag's elements below element (invariants 1 and 2).
  static std::pair<DOMNode* const*, unsigned> below(const Tag& tag, const DOMElement& element) {
    auto orderOf = [](const DOMNode* node) { return static_cast<const DOMElement*>(node)->order_; };
    auto begin = std::partition_point(tag.elements.begin(), tag.elements.end(),
                                      [&](DOMNode* n) { return orderOf(n) <= element.order_; });
    auto end = std::partition_point(begin, tag.elements.end(),
                                    [&](DOMNode* n) { return orderOf(n) < element.end_; });
    return {tag.elements.data() + (begin - tag.elements.begin()),
            static_cast<unsigned>(end - begin)};
  }

  // Blocks start small, so that a small document costs little, and grow to a bound, so that the
  // last one wastes little.
  static std::size_t nextBlockSize(std::size_t last) {
    return last == 0 ? 16 : std::min<std::size_t>(last * 2, 4096);
  }

  void link(DOMNode* node) {
    Open& parent = open.back();
    if (parent.last != nullptr)
      parent.last->next_ = node;
    else
      parent.element->first_ = node;
    parent.last = node;
  }

  // A String of the UTF-8 text. Short texts recur (the white space between elements, attribute
  // names and values, small labels): those share one buffer each.
  String textOf(const char* text, std::size_t length) {
    if (length > kShortText) return String(text, length);
    std::string key(text, length);
    auto it = shortTexts.find(key);
    if (it != shortTexts.end()) return it->second;
    String made(text, length);
    if (shortTexts.size() < kShortTextsKept) shortTexts.emplace(std::move(key), made);
    return made;
  }
  String textOf(const xmlChar* text) {
    if (text == nullptr) return String();
    return textOf(reinterpret_cast<const char*>(text),
                  std::strlen(reinterpret_cast<const char*>(text)));
  }
  String textOf(const std::string& text) { return textOf(text.data(), text.size()); }

  void flush() {
    if (pendingType == 0) return;
    DOMNode* leaf = newLeaf(pendingType);
    leaf->value_ = textOf(pending);
    link(leaf);
    pending.clear();
    pendingType = 0;
  }

  void text(int type, const xmlChar* chars, int length) {
    if (open.empty()) return;
    if (pendingType != type) flush();
    pendingType = type;
    pending.append(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length));
  }

  void leaf(int type, const xmlChar* value) {
    if (open.empty()) return;  // a comment or instruction outside the root element
    flush();
    DOMNode* node = newLeaf(type);
    node->value_ = textOf(value);
    link(node);
  }

  // false, with nothing made, for an element past the limit.
  bool start(const xmlChar* localname, const xmlChar* prefix, int namespaceCount,
             const xmlChar** namespaces, int attributeCount, const xmlChar** attributes) {
    flush();
    if (maxElements != 0 && elementCount >= maxElements) {
      tooManyElements = true;
      return false;
    }
    DOMElement* element = newElement();
    element->order_ = elementCount++;
    Tag& tag = tagOf(prefix, localname);
    element->tag_ = tag.name;
    tag.elements.push_back(element);

    element->attributes_.reserve(static_cast<std::size_t>(namespaceCount + attributeCount));
    for (int i = 0; i < namespaceCount; i++) {
      std::string name = "xmlns";
      if (namespaces[2 * i] != nullptr)
        name += ":" + std::string(reinterpret_cast<const char*>(namespaces[2 * i]));
      element->attributes_.emplace_back(textOf(name), textOf(namespaces[2 * i + 1]));
    }
    for (int i = 0; i < attributeCount; i++) {
      const xmlChar* const* a = attributes + 5 * i;
      std::string name = qualifiedName(a[1], a[0]);
      element->attributes_.emplace_back(textOf(name), textOf(attributeValue(a[3], a[4])));
    }

    if (open.empty())
      root = element;
    else
      link(element);
    open.push_back({element, nullptr});
    return true;
  }

  void end() {
    if (open.empty()) return;
    flush();
    open.back().element->end_ = elementCount;
    open.pop_back();
  }

  // What the building needed and the tree does not.
  void finish() {
    open = std::vector<Open>();
    pending = std::string();
    tagOfName.clear();
    shortTexts.clear();
  }

  // Texts that fit in a std::string without an allocation of their own.
  static constexpr std::size_t kShortText = 15;
  static constexpr std::size_t kShortTextsKept = 1 << 16;

  std::vector<std::unique_ptr<DOMElement[]>> elementBlocks;
  std::size_t elementBlockSize = 0;
  std::size_t elementsUsed = 0;
  std::vector<std::unique_ptr<DOMNode[]>> leafBlocks;
  std::size_t leafBlockSize = 0;
  std::size_t leavesUsed = 0;
  std::vector<std::unique_ptr<DOMNodeList>> lists;
  std::unordered_map<String, std::unique_ptr<Tag>, StringHash> tags;
  unsigned elementCount = 0;

  unsigned long maxElements = 0;
  bool tooManyElements = false;
  DOMElement* root = nullptr;
  std::vector<Open> open;
  std::string pending;
  int pendingType = 0;
  // Unprefixed names come from the parser's dictionary, one pointer a name.
  std::unordered_map<const xmlChar*, Tag*> tagOfName;
  std::unordered_map<std::string, String> shortTexts;
};

namespace {

DOMTree& treeOf(void* ctx) { return *stateOf(ctx).tree; }

void onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*,
                    int namespaceCount, const xmlChar** namespaces, int attributeCount,
                    int defaultedCount, const xmlChar** attributes) {
  DOMTree& tree = treeOf(ctx);
  // Defaults from the DTD's attribute lists come last; they are not the document's own.
  if (!tree.start(localname, prefix, namespaceCount, namespaces, attributeCount - defaultedCount,
                  attributes))
    refuse(ctx, "the document has more than " + std::to_string(tree.maxElements) + " elements");
}

void onEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { treeOf(ctx).end(); }

void onCharacters(void* ctx, const xmlChar* chars, int length) {
  treeOf(ctx).text(DOMNode::TEXT_NODE, chars, length);
}

void onCData(void* ctx, const xmlChar* chars, int length) {
  treeOf(ctx).text(DOMNode::CDATA_SECTION_NODE, chars, length);
}

void onComment(void* ctx, const xmlChar* value) { treeOf(ctx).leaf(DOMNode::COMMENT_NODE, value); }

void onProcessingInstruction(void* ctx, const xmlChar*, const xmlChar* data) {
  treeOf(ctx).leaf(DOMNode::PROCESSING_INSTRUCTION_NODE, data);
}

}  // namespace

DOMNode::DOMNode() {}
DOMNode::~DOMNode() {}
int DOMNode::getNodeType() const { return type_; }

DOMElement::DOMElement() { type_ = ELEMENT_NODE; }
DOMElement::~DOMElement() {}
int DOMElement::getNodeType() const { return ELEMENT_NODE; }

const String* DOMElement::getAttribute(const char* name) const {
  if (name == nullptr) return nullptr;
  String key(name);
  for (const auto& attribute : attributes_)
    if (attribute.first == key) return &attribute.second;
  return nullptr;
}

DOMNodeList* DOMElement::getElementsByTagName(const char* name) const {
  DOMNodeList* list = tree_->newList();
  const DOMTree::Tag* tag = name != nullptr ? tree_->findTag(name) : nullptr;
  if (tag != nullptr) {
    auto run = DOMTree::below(*tag, *this);
    list->nodes_ = run.first;
    list->length_ = run.second;
  }
  return list;
}

DOMElement* DOMElement::getFirstElementByTagName(const char* name) const {
  const DOMTree::Tag* tag = name != nullptr ? tree_->findTag(name) : nullptr;
  if (tag == nullptr) return nullptr;
  auto run = DOMTree::below(*tag, *this);
  return run.second != 0 ? static_cast<DOMElement*>(run.first[0]) : nullptr;
}

DOMNodeList* DOMElement::getChildren() const {
  DOMNodeList* list = tree_->newList();
  for (DOMNode* child = first_; child != nullptr; child = child->next_) list->own_.push_back(child);
  list->nodes_ = list->own_.data();
  list->length_ = static_cast<unsigned>(list->own_.size());
  return list;
}

void DOMElement::collectText(String& out) const {
  for (const DOMNode* child = first_; child != nullptr; child = child->next_) {
    int type = child->type_;
    if (type == TEXT_NODE || type == CDATA_SECTION_NODE)
      out.append(child->value_);
    else if (type == ELEMENT_NODE)
      static_cast<const DOMElement*>(child)->collectText(out);
  }
}

String DOMElement::getElementText() const {
  // The text of a leaf is its one text node's, shared rather than copied.
  if (first_ != nullptr && first_->next_ == nullptr &&
      (first_->type_ == TEXT_NODE || first_->type_ == CDATA_SECTION_NODE))
    return first_->value_;
  String text;
  collectText(text);
  return text;
}

DOMNodeList::~DOMNodeList() {}

DOMParser::DOMParser(const char* text) : text_(text ? text : "") {}
DOMParser::DOMParser(const char* text, std::size_t length)
    : text_(text ? std::string(text, length) : std::string()) {}
DOMParser::~DOMParser() {}

bool DOMParser::parse() {
  std::call_once(xmlInitOnce, [] { xmlInitParser(); });
  // The trees of earlier parses stay: pointers handed out stay valid.
  root_ = nullptr;
  error_.clear();
  exceededMaxElements_ = false;

  if (text_.empty()) {
    error_ = "line 1: Document is empty";
    return false;
  }
  if (text_.size() > static_cast<std::size_t>(INT_MAX)) {
    error_ = "line 1: the document is too large";
    return false;
  }
  std::string tooMany;
  if (!attributesWithinLimit(text_, tooMany)) {
    error_ = tooMany.c_str();
    return false;
  }

  std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
      xmlCreateMemoryParserCtxt(text_.data(), static_cast<int>(text_.size())));
  if (!ctxt) {
    error_ = "line 1: the parser could not be created";
    return false;
  }
  // Substitution, DTD loading, default attributes and XInclude stay off: only these options.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::unique_ptr<DOMTree> tree(new DOMTree);
  tree->maxElements = maxElements_;
  ParseState state;
  state.ctxt = ctxt.get();
  state.tree = tree.get();
  ctxt->_private = &state;
  ThreadErrorRoute route(&state);
  xmlSAXHandler* sax = ctxt->sax;
  sax->serror = onError;
  sax->internalSubset = onInternalSubset;
  sax->externalSubset = onExternalSubset;
  sax->entityDecl = onEntityDecl;
  sax->unparsedEntityDecl = onUnparsedEntityDecl;
  sax->reference = onReference;
  // The nodes are made here; libxml2 builds no tree beside them.
  sax->startElementNs = onStartElement;
  sax->endElementNs = onEndElement;
  sax->characters = onCharacters;
  sax->ignorableWhitespace = onCharacters;
  sax->cdataBlock = onCData;
  sax->comment = onComment;
  sax->processingInstruction = onProcessingInstruction;

  xmlParseDocument(ctxt.get());
  // Only the document node and a DOCTYPE's declarations, if any.
  std::unique_ptr<xmlDoc, DocDeleter> doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  exceededMaxElements_ = tree->tooManyElements;
  if (!state.refusal.empty()) {
    error_ = state.refusal.c_str();
    return false;
  }
  if (!ctxt->wellFormed) {
    error_ =
        (state.firstError.empty() ? std::string("line 1: malformed document") : state.firstError)
            .c_str();
    return false;
  }
  if (tree->root == nullptr) {
    error_ = "line 1: the document has no root element";
    return false;
  }
  tree->finish();
  DOMElement* root = tree->root;
  trees_.push_back(std::move(tree));
  root_ = root;
  return true;
}

String DOMParser::getErrorMessage() const { return error_; }

}  // namespace ZAV
