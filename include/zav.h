// The toolkit: 16-bit strings, ordered hash maps, an XML DOM, a key/value file reader and the
// file, process and host utilities that the agent library is written against.
//
// Ownership: every object owns its texts. CharStar owns its 8-bit copy. A DOMParser owns the whole
// document, every node and every node list it hands out. A StrPtrMap owns its values only once a
// release function is set. Util::readFile's buffer belongs to the caller (release with free).
#ifndef ZAV_H
#define ZAV_H

#include <cstddef>
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arryi.h"

#if defined(__GNUC__)
#define ZAV_EXPORT __attribute__((visibility("default")))
#else
#define ZAV_EXPORT
#endif

namespace ZAV {

typedef char16_t XMLCh;

inline constexpr const char* NEWLINE = "\n";
inline constexpr const char* MORVEXHOME = "MORVEXHOME";

class CharStar;

// A text of 16-bit characters (UTF-16), built from 8-bit text without loss: valid UTF-8 decodes
// as usual, and each byte that is not part of valid UTF-8 becomes the unit U+DC00 + byte (a lone
// low surrogate, U+DC80..U+DCFF), which c_str() turns back into that byte. So any bytes, UTF-8 or
// not, come back unchanged from String(bytes).c_str(). Positions are character indexes; NPOS
// means "not found".
//
// Copies share one buffer of characters until one of them changes, which then takes a buffer of
// its own first: copying a String, returning it by value or keeping a copy of a long text costs
// no copy of its characters. Copies may live in different threads (the count of the Strings
// sharing a buffer is changed atomically); one String is used by one thread at a time.
class ZAV_EXPORT String {
 public:
  static const unsigned NPOS = ~0u;

  String() : rep_(nullptr) {}
  String(const char* utf8);  // null: empty
  String(const char* utf8, std::size_t length);
  // The bytes of utf8, converted as String(const char*, std::size_t) converts them.
  explicit String(std::string_view utf8);
  String(const XMLCh* text);  // null: empty
  String(const XMLCh* text, std::size_t length);
  String(const String& other);
  String(String&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  virtual ~String();

  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const char* utf8);
  String& assign(const String& other);
  String& assign(const char* utf8);

  String& append(const String& other);
  String& append(const char* utf8);
  String& append(XMLCh c);
  // Appends length characters (null text: nothing).
  String& append(const XMLCh* text, std::size_t length);
  void clear();
  void reserve(unsigned n);
  // Appends what fill(XMLCh* at) writes from at, at most `most` characters; fill returns the end
  // of what it wrote. The room belongs to this String alone while fill runs: a writer builds a
  // long text in place instead of in a buffer of its own that is copied afterwards.
  template <class Fill>
  String& appendWith(std::size_t most, Fill fill) {
    std::size_t before = length();
    XMLCh* at = grow(most);
    XMLCh* end = fill(at);
    setLength(before + static_cast<std::size_t>(end - at));
    return *this;
  }

  unsigned length() const { return rep_ ? rep_->length : 0; }
  unsigned size() const { return length(); }
  bool empty() const { return length() == 0; }
  // The character at i, or 0 at and beyond the end.
  XMLCh operator[](unsigned i) const { return i < length() ? rep_->text()[i] : XMLCh(0); }
  // The characters, NUL-terminated; valid until the next change.
  const XMLCh* data() const { return rep_ ? rep_->text() : kNoText; }

  String substr(unsigned pos) const;              // empty when pos >= length()
  String substr(unsigned pos, unsigned n) const;  // n is cut at the end
  // Removes blanks, tabs, CR and LF at both ends, in place.
  String& trim();
  // The text as 8-bit text: UTF-8, with each unit U+DC80..U+DCFF that is not the second half of
  // a surrogate pair written as the byte it stands for, and every other lone surrogate as U+FFFD.
  CharStar c_str() const;
  // The same UTF-8 bytes as c_str(), as a std::string (an embedded NUL character included).
  std::string utf8() const;

  unsigned find(const String& s, unsigned from = 0) const;
  unsigned find(char c, unsigned from = 0) const;
  // The first c at or after from that is not made literal by esc. An esc makes the next character
  // literal, so in a\\=b (one escaped backslash) the '=' is found.
  unsigned find(XMLCh c, XMLCh esc, unsigned from) const;

  // Puts esc before each character of the text that occurs in set.
  String& insertEscapes(XMLCh esc, const String& set);
  // Drops each esc and keeps the character after it literally; a final lone esc is dropped.
  String& removeEscapes(XMLCh esc);

  // 0 when both NUL-terminated texts are equal; else the sign of the first difference.
  static int compare(const XMLCh* a, const XMLCh* b);

  // A copy of the characters.
  std::u16string str() const { return std::u16string(data(), length()); }
  // The characters, valid until the next change.
  std::u16string_view view() const { return std::u16string_view(data(), length()); }

 private:
  // A buffer of characters: the count of the Strings that share it, the characters in use and
  // the room for them, then capacity + 1 characters (the last in use is followed by a NUL).
  struct Rep {
    unsigned refs;  // changed only atomically
    unsigned length;
    unsigned capacity;
    unsigned reserved;
    XMLCh* text() { return reinterpret_cast<XMLCh*>(this + 1); }
    const XMLCh* text() const { return reinterpret_cast<const XMLCh*>(this + 1); }
  };
  static constexpr XMLCh kNoText[1] = {0};

  static Rep* allocate(std::size_t capacity);
  static void release(Rep* rep);
  // Room for extra more characters in a buffer of this String's own; the end of the text.
  XMLCh* grow(std::size_t extra);
  void setLength(std::size_t n);
  void appendUtf8(const char* utf8, std::size_t length);

  Rep* rep_;  // null: no characters
};

ZAV_EXPORT bool operator==(const String& a, const String& b);
ZAV_EXPORT bool operator==(const String& a, const char* b);
ZAV_EXPORT bool operator!=(const String& a, const String& b);
ZAV_EXPORT bool operator!=(const String& a, const char* b);
// Writes the text's UTF-8 bytes (String::utf8) as a formatted string, so width and fill apply.
ZAV_EXPORT std::ostream& operator<<(std::ostream& out, const String& s);

// A NUL-terminated 8-bit copy of a String (see String::c_str), released by the destructor.
class ZAV_EXPORT CharStar {
 public:
  explicit CharStar(const String& s);
  CharStar(const CharStar& other);
  CharStar(CharStar&& other) noexcept;
  CharStar& operator=(const CharStar&) = delete;
  virtual ~CharStar();

  operator char*() { return text(); }
  operator const char*() const { return text(); }
  const char* get() const { return text(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  void allocate(std::size_t size);
  char* text() const { return text_ ? text_.get() : empty_; }
  std::unique_ptr<char, Free> text_;  // size_ bytes and a NUL; none for the empty text
  std::size_t size_ = 0;
  mutable char empty_[1] = {0};
};

// Writes the UTF-8 bytes of the n units at p to d, converted as String::c_str() converts a text
// (a unit U+DC80..U+DCFF that is not the second half of a pair as the byte it stands for, any
// other lone surrogate as U+FFFD), and returns the end of what it wrote: at most three bytes a
// unit. For writers that make bytes from parts of texts without a String of the whole; a pair
// split between two calls is written as two lone surrogates.
ZAV_EXPORT char* encodeUtf8(char* d, const XMLCh* p, std::size_t n);

// Decodes the UTF-8 sequence that starts at p (p < end, *p at or above 0x80) as String's
// conversion from 8-bit text does, for readers that decode bytes without a String: sets cp to the
// character and returns the bytes it took, or, for a byte that starts no valid sequence (a stray
// continuation byte, an overlong form, an encoded surrogate, a value beyond U+10FFFF, a cut
// sequence), sets cp to U+DC00 + that byte and returns 1. Inline, since both conversions run it
// for every character beyond ASCII.
inline unsigned decodeUtf8Sequence(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  const unsigned b = *p;
  unsigned need;
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    cp = 0xDC00 + b;
    return 1;
  }
  const unsigned char* q = p + 1;
  for (unsigned got = 0; got < need; ++got, ++q) {
    // Only the lead byte is taken from a cut sequence: the continuation bytes it had gathered
    // can start none, so each becomes an escape of its own.
    if (q == end || *q < lo || *q > hi) {
      cp = 0xDC00 + b;
      return 1;
    }
    cp = (cp << 6) | (*q & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

struct StringHash {
  std::size_t operator()(const String& s) const {
    return std::hash<std::u16string_view>()(s.view());
  }
};

// String -> String. getKeys() gives the keys in first-insertion order; put on an existing key
// replaces the value and keeps the key's position; remove keeps the order of the other keys (a
// key put again after its removal goes to the end). Copies are independent.
class ZAV_EXPORT StrStrMap {
 public:
  StrStrMap();
  StrStrMap(const StrStrMap& other);
  StrStrMap& operator=(const StrStrMap& other);
  virtual ~StrStrMap();

  void put(const String& key, const String& value);
  // false, value untouched, when the key is absent.
  bool get(const String& key, String& value) const;
  // The stored value or null; valid until the next put or remove.
  const String* find(const String& key) const;
  bool contains(const String& key) const;
  // Takes the key and its value out; false when the key is absent. Costs time in proportion to
  // the number of entries.
  bool remove(const String& key);
  Array<String> getKeys() const;
  unsigned getSize() const { return static_cast<unsigned>(entries_.size()); }

 private:
  unsigned lookup(const String& key, unsigned hash, std::size_t* slot) const;
  void rehash(std::size_t slots);
  std::vector<std::pair<String, String>> entries_;
  std::vector<unsigned> hashes_;  // per entry
  std::vector<unsigned> slots_;   // entry index + 1, 0 empty; a power of two, at most half full
};

// String -> void*. With a release function set, the map owns its values: the destructor calls
// the function once per value, and put on an existing key releases the value it replaces.
class ZAV_EXPORT StrPtrMap {
 public:
  typedef void (*FreeValueFunc)(void*);

  StrPtrMap();
  StrPtrMap(const StrPtrMap&) = delete;
  StrPtrMap& operator=(const StrPtrMap&) = delete;
  virtual ~StrPtrMap();

  void setFreeValueFunc(FreeValueFunc fn);
  void put(const String& key, void* value);
  // false, value untouched, when the key is absent.
  bool get(const String& key, void** value) const;
  bool contains(const String& key) const;
  Array<String> getKeys() const;
  unsigned getSize() const { return static_cast<unsigned>(entries_.size()); }
  // Takes every entry out; with a release function set, each value is released as the
  // destructor releases it.
  void clear();

 private:
  std::vector<std::pair<String, void*>> entries_;
  std::vector<unsigned> hashes_;  // per entry
  std::vector<unsigned> slots_;   // entry index + 1, 0 empty; a power of two, at most half full
  FreeValueFunc free_ = nullptr;
};

class DOMNodeList;
class DOMParser;
struct DOMTree;  // one parse's nodes, lists and index; dom.cpp

// A node of a parsed document. Node types follow the DOM numbering.
class ZAV_EXPORT DOMNode {
 public:
  enum {
    ELEMENT_NODE = 1,
    TEXT_NODE = 3,
    CDATA_SECTION_NODE = 4,
    PROCESSING_INSTRUCTION_NODE = 7,
    COMMENT_NODE = 8
  };
  DOMNode(const DOMNode&) = delete;
  DOMNode& operator=(const DOMNode&) = delete;
  virtual ~DOMNode();
  virtual int getNodeType() const;
  // The text of a text, CDATA or comment node; empty for an element.
  const String& getNodeValue() const { return value_; }

 protected:
  friend class DOMElement;
  friend struct DOMTree;
  DOMNode();
  String value_;
  DOMNode* next_ = nullptr;  // the next sibling
  int type_ = 0;
};

class ZAV_EXPORT DOMElement : public DOMNode {
 public:
  ~DOMElement() override;
  int getNodeType() const override;
  const String& getTagName() const { return tag_; }
  // The attribute's value, or null when the element has no such attribute.
  const String* getAttribute(const char* name) const;
  // Every descendant element of that tag name, in document order (the element itself excluded).
  DOMNodeList* getElementsByTagName(const char* name) const;
  // The first of them, or null; makes no list.
  DOMElement* getFirstElementByTagName(const char* name) const;
  // Every direct child node: elements, text, CDATA, comments, processing instructions.
  DOMNodeList* getChildren() const;
  // The concatenated text of every descendant text and CDATA node.
  String getElementText() const;

 private:
  friend class DOMParser;
  friend struct DOMTree;
  DOMElement();
  void collectText(String& out) const;
  // Elements are numbered in document order; those below this one are the numbers after order_
  // and before end_, so a search by tag is a range of the document's list of that tag.
  unsigned order_ = 0;
  unsigned end_ = 0;
  String tag_;
  std::vector<std::pair<String, String>> attributes_;
  DOMNode* first_ = nullptr;  // the first child
  DOMTree* tree_ = nullptr;
};

// A list of nodes, owned by the document that handed it out.
class ZAV_EXPORT DOMNodeList {
 public:
  DOMNodeList(const DOMNodeList&) = delete;
  DOMNodeList& operator=(const DOMNodeList&) = delete;
  virtual ~DOMNodeList();
  unsigned getLength() const { return length_; }
  // The node at i, or null beyond the end.
  DOMNode* item(unsigned i) const { return i < length_ ? nodes_[i] : nullptr; }

 private:
  friend class DOMElement;
  friend struct DOMTree;
  DOMNodeList() = default;
  std::vector<DOMNode*> own_;        // the nodes, when the list holds them itself
  DOMNode* const* nodes_ = nullptr;  // own_'s, or a run of the document's index by tag
  unsigned length_ = 0;
};

// Parses an XML document held in memory. Never reaches the network or another file: a document
// that declares entities or names an external DTD or entity is refused. So is a document with an
// element of more than MAX_ATTRIBUTES attributes (namespace declarations counted), which would
// take the XML parser a time in the square of their number, and one of more elements than
// setMaxElements allows, refused as the element past the limit is read. The document is read
// straight into the parser's own nodes (no second tree is built), which cost about a hundred
// bytes an element and live until the parser dies.
class ZAV_EXPORT DOMParser {
 public:
  static constexpr unsigned MAX_ATTRIBUTES = 256;

  explicit DOMParser(const char* text);  // copies the text; null: empty
  DOMParser(const char* text, std::size_t length);
  DOMParser(const DOMParser&) = delete;
  DOMParser& operator=(const DOMParser&) = delete;
  virtual ~DOMParser();

  // The most elements a document may hold for the next parse(); 0 (the default) sets no limit.
  void setMaxElements(unsigned long limit) { maxElements_ = limit; }
  bool parse();
  // Why parse() failed, with the line number; empty after a success.
  String getErrorMessage() const;
  // Whether the last parse() failed because the document holds more elements than allowed.
  bool exceededMaxElements() const { return exceededMaxElements_; }
  // The root element after a successful parse(), else null. Owned by the parser.
  DOMElement* getDocument() const { return root_; }

 private:
  std::string text_;
  String error_;
  DOMElement* root_ = nullptr;
  unsigned long maxElements_ = 0;
  bool exceededMaxElements_ = false;
  // One tree a successful parse: an earlier parse's nodes stay valid after a later one.
  std::vector<std::unique_ptr<DOMTree>> trees_;
};

// Thrown by ResourceBundle when its file cannot be read.
class ZAV_EXPORT ResourceBundleException {
 public:
  explicit ResourceBundleException(const String& message);
  ResourceBundleException(const ResourceBundleException& other);
  virtual ~ResourceBundleException();
  String getErrorMessage() const { return message_; }

 private:
  String message_;
};

// A file of key=value lines. Blanks around key and value are trimmed; blank lines, lines without
// '=' and lines whose first non-blank character is the comment character are skipped; a later
// duplicate key replaces the value and keeps the first position.
class ZAV_EXPORT ResourceBundle {
 public:
  // Throws ResourceBundleException naming the path and the system's reason when the file cannot
  // be read.
  ResourceBundle(const String& path, char comment);
  virtual ~ResourceBundle();
  Array<String> getKeys() const { return values_.getKeys(); }
  // The value, owned by the bundle, or null.
  const String* getValue(const String& key) const { return values_.find(key); }

 private:
  StrStrMap values_;
};

// Bounds of one Util::runCommand call. A program still running once timeLimitMs has passed is
// killed together with every process of its process group (it runs in a group of its own). Once
// the program has ended, its output and error are read for at most graceMs more: a process it
// left behind that keeps them open cannot hold the caller. A timeLimitMs of 0 sets no time limit.
struct CommandLimits {
  unsigned timeLimitMs = 0;
  unsigned graceMs = 1000;
};

// How a bounded run ended, beyond its exit status.
struct CommandOutcome {
  bool timedOut = false;        // killed at the time limit; runCommand returned false
  bool outputLeftOpen = false;  // ended, but its output or error stayed open past the grace period
};

class ZAV_EXPORT Util {
 public:
  virtual ~Util();
  // Reads a regular file whole. Returns 0 and a NUL-terminated malloc'd copy in *buffer (its
  // length in *length when given); else an errno value and a null *buffer. Never blocks on a FIFO:
  // a file that is not regular gives EISDIR for a directory and EINVAL otherwise.
  static int readFile(const char* path, char** buffer, std::size_t* length = nullptr);
  static bool pathExists(const String& path);
  // Splits a command line into words as the POSIX shell does (blanks, tabs and line ends between
  // words; single quotes, double quotes and backslash), with no expansion and no operators.
  // false for an unterminated quote.
  static bool splitCommand(const String& command, Array<String>& words);
  // Runs the first word of the command line with the others as its arguments, directly (no shell
  // is started), with input on its standard input; collects its standard output and error
  // (appended to out and err when append is true, else replacing them) and waits. true once the
  // program ran: exitStatus is then its exit status (128 + the signal when a signal ended it).
  // false, exitStatus untouched, when the line is empty or malformed or the program cannot start.
  // No time limit; the output is read for at most CommandLimits().graceMs after the program ended.
  static bool runCommand(const String& command, int& exitStatus, String& out, String& err,
                         const String& input, bool append);
  // The same within limits. false, exitStatus, out and err untouched, also when the program was
  // killed at the time limit (outcome.timedOut). outcome is reset on entry.
  static bool runCommand(const String& command, int& exitStatus, String& out, String& err,
                         const String& input, bool append, const CommandLimits& limits,
                         CommandOutcome& outcome);
  // The host name as gethostname gives it, cut at its first '.'.
  static String getHostName();
  // The install home with a trailing '/': the one given to setMorvexHomeDir, else $MORVEXHOME
  // (read on every call); false when neither is set or both are empty.
  static bool getMorvexHomeDir(String& dir);
  // Makes dir the install home of the whole process, ahead of $MORVEXHOME, for a program that
  // manages a home it was given; the empty text removes it again. The text is taken as given (a
  // relative path stays relative to the working directory of each later call). Safe beside calls
  // on other threads, which see the old or the new home.
  static void setMorvexHomeDir(const String& dir);
  // The install home followed by "config/".
  static bool getMorvexConfigDir(String& dir);
};

}  // namespace ZAV

#endif  // ZAV_H
