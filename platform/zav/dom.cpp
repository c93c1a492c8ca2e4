// The XML DOM: a document parsed by libxml2 and copied into the parser's own nodes.
//
// Every parse runs on a parser context of its own, with its errors caught on that context (and,
// for the few that libxml2 raises without a context, by the calling thread's own handler, which
// the parse borrows), so parses in different threads share nothing and nothing is printed. The
// document is refused as soon as its DOCTYPE declares an entity or names an external DTD, or an
// entity reference turns up: no entity is ever expanded and no file or network resource is ever
// opened. An element with more than MAX_ATTRIBUTES attributes is refused before libxml2 reads the
// text. Once converted, the libxml2 document is freed; the nodes and node lists live in the
// parser's arenas until the parser dies.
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

#include "zav.h"

namespace ZAV {

namespace {

// What one parse learns through the context's callbacks.
struct ParseState {
  xmlParserCtxtPtr ctxt = nullptr;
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

String fromXml(const xmlChar* text) {
  return text ? String(reinterpret_cast<const char*>(text)) : String();
}

// The qualified name, as the document spells it.
String qualifiedName(const xmlChar* name, const xmlNs* ns) {
  if (ns == nullptr || ns->prefix == nullptr) return fromXml(name);
  std::string q(reinterpret_cast<const char*>(ns->prefix));
  q += ':';
  if (name) q += reinterpret_cast<const char*>(name);
  return String(q.c_str(), q.size());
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

}  // namespace

DOMNode::DOMNode(int type) : type_(type) {}
DOMNode::~DOMNode() {}
int DOMNode::getNodeType() const { return type_; }

DOMElement::DOMElement() : DOMNode(ELEMENT_NODE) {}
DOMElement::~DOMElement() {}
int DOMElement::getNodeType() const { return ELEMENT_NODE; }

const String* DOMElement::getAttribute(const char* name) const {
  if (name == nullptr) return nullptr;
  String key(name);
  for (const auto& attribute : attributes_)
    if (attribute.first == key) return &attribute.second;
  return nullptr;
}

void DOMElement::collectByTag(const String& tag, std::vector<DOMNode*>& out) const {
  for (DOMNode* child : children_) {
    if (child->getNodeType() != ELEMENT_NODE) continue;
    auto* element = static_cast<DOMElement*>(child);
    if (element->tag_ == tag) out.push_back(element);
    element->collectByTag(tag, out);
  }
}

DOMNodeList* DOMElement::getElementsByTagName(const char* name) const {
  DOMNodeList* list = owner_->newList();
  if (name != nullptr) collectByTag(String(name), list->nodes_);
  return list;
}

DOMNodeList* DOMElement::getChildren() const {
  DOMNodeList* list = owner_->newList();
  list->nodes_ = children_;
  return list;
}

void DOMElement::collectText(String& out) const {
  for (const DOMNode* child : children_) {
    int type = child->getNodeType();
    if (type == TEXT_NODE || type == CDATA_SECTION_NODE)
      out.append(child->getNodeValue());
    else if (type == ELEMENT_NODE)
      static_cast<const DOMElement*>(child)->collectText(out);
  }
}

String DOMElement::getElementText() const {
  String text;
  collectText(text);
  return text;
}

DOMNodeList::~DOMNodeList() {}

DOMParser::DOMParser(const char* text) : text_(text ? text : "") {}
DOMParser::DOMParser(const char* text, std::size_t length)
    : text_(text ? std::string(text, length) : std::string()) {}
DOMParser::~DOMParser() {}

DOMNodeList* DOMParser::newList() {
  std::unique_ptr<DOMNodeList> list(new DOMNodeList);
  lists_.push_back(std::move(list));
  return lists_.back().get();
}

bool DOMParser::parse() {
  std::call_once(xmlInitOnce, [] { xmlInitParser(); });
  // Nodes of an earlier parse stay in the arena: pointers handed out stay valid.
  root_ = nullptr;
  error_.clear();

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
  ParseState state;
  state.ctxt = ctxt.get();
  ctxt->_private = &state;
  ThreadErrorRoute route(&state);
  xmlSAXHandler* sax = ctxt->sax;
  sax->serror = onError;
  sax->internalSubset = onInternalSubset;
  sax->externalSubset = onExternalSubset;
  sax->entityDecl = onEntityDecl;
  sax->unparsedEntityDecl = onUnparsedEntityDecl;
  sax->reference = onReference;

  xmlParseDocument(ctxt.get());
  std::unique_ptr<xmlDoc, DocDeleter> doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  if (!state.refusal.empty()) {
    error_ = state.refusal.c_str();
    return false;
  }
  if (!ctxt->wellFormed || !doc) {
    error_ =
        (state.firstError.empty() ? std::string("line 1: malformed document") : state.firstError)
            .c_str();
    return false;
  }
  const xmlNode* top = xmlDocGetRootElement(doc.get());
  if (top == nullptr) {
    error_ = "line 1: the document has no root element";
    return false;
  }

  // Copies a libxml2 element and everything below it into the arena. New nodes go into the
  // arena as they are made, so a tree refused halfway leaves them there, unreachable but owned,
  // until the parser dies. libxml2 bounds the depth it accepts, which bounds the recursion.
  struct Copier {
    DOMParser* owner;
    std::string why;

    DOMElement* element(const xmlNode* source) {
      std::unique_ptr<DOMElement> made(new DOMElement);
      DOMElement* e = made.get();
      owner->nodes_.push_back(std::move(made));
      e->tag_ = qualifiedName(source->name, source->ns);
      e->owner_ = owner;
      return e;
    }
    DOMNode* leaf(int type, const xmlChar* content) {
      std::unique_ptr<DOMNode> made(new DOMNode(type));
      DOMNode* n = made.get();
      owner->nodes_.push_back(std::move(made));
      n->value_ = fromXml(content);
      return n;
    }
    bool copy(const xmlNode* source, DOMElement* target) {
      for (const xmlNs* ns = source->nsDef; ns != nullptr; ns = ns->next) {
        std::string name = "xmlns";
        if (ns->prefix) name += std::string(":") + reinterpret_cast<const char*>(ns->prefix);
        target->attributes_.emplace_back(String(name.c_str(), name.size()), fromXml(ns->href));
      }
      for (const xmlAttr* attr = source->properties; attr != nullptr; attr = attr->next) {
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
        target->attributes_.emplace_back(qualifiedName(attr->name, attr->ns), fromXml(value));
        xmlFree(value);
      }
      for (const xmlNode* child = source->children; child != nullptr; child = child->next) {
        switch (child->type) {
          case XML_ELEMENT_NODE: {
            DOMElement* e = element(child);
            target->children_.push_back(e);
            if (!copy(child, e)) return false;
            break;
          }
          case XML_TEXT_NODE:
            target->children_.push_back(leaf(DOMNode::TEXT_NODE, child->content));
            break;
          case XML_CDATA_SECTION_NODE:
            target->children_.push_back(leaf(DOMNode::CDATA_SECTION_NODE, child->content));
            break;
          case XML_COMMENT_NODE:
            target->children_.push_back(leaf(DOMNode::COMMENT_NODE, child->content));
            break;
          case XML_PI_NODE:
            target->children_.push_back(leaf(DOMNode::PROCESSING_INSTRUCTION_NODE, child->content));
            break;
          case XML_ENTITY_REF_NODE:
          case XML_ENTITY_NODE:
          case XML_ENTITY_DECL:
            why = atLine(child->line, "entity references are not allowed (&" +
                                          std::string(reinterpret_cast<const char*>(child->name)) +
                                          ";)");
            return false;
          default:
            break;  // nothing else can stand inside an element
        }
      }
      return true;
    }
  };
  Copier copier{this, std::string()};
  DOMElement* root = copier.element(top);
  if (!copier.copy(top, root)) {
    error_ = copier.why.c_str();
    return false;
  }
  root_ = root;
  return true;
}

String DOMParser::getErrorMessage() const { return error_; }

}  // namespace ZAV
