// The XML DOM: the tree it builds (children of every kind, descendants by tag in document
// order, attributes, element text, UTF-8 texts), the errors it reports, and the documents it
// refuses because they declare entities or reach for other files.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testutil.h"
#include "zav.h"

using ZAV::DOMElement;
using ZAV::DOMNode;
using ZAV::DOMNodeList;
using ZAV::DOMParser;
using ZAV::String;

namespace {

std::string utf8(const String& s) { return s.c_str().get(); }

// Renders each element as tag#n, for example item#2, so a list can be compared in one line. Every
// element in the list must carry an "n" attribute, because the result of getAttribute is
// dereferenced unchecked.
std::vector<std::string> tagsOf(const DOMNodeList* list) {
  std::vector<std::string> tags;
  for (unsigned i = 0; i < list->getLength(); i++) {
    const DOMNode* node = list->item(i);
    EXPECT_EQ(node->getNodeType(), DOMNode::ELEMENT_NODE);
    tags.push_back(utf8(static_cast<const DOMElement*>(node)->getTagName()) + "#" +
                   utf8(*static_cast<const DOMElement*>(node)->getAttribute("n")));
  }
  return tags;
}

TEST(ZavDomTest, ChildrenKeepEveryKindOfNode) {
  // The newline after </root> lies outside the root and gives no node, while the white space
  // between the root's children is kept as text nodes. That makes eight children, with the empty
  // <a/> as the fourth.
  DOMParser parser(
      "<?xml version=\"1.0\"?>\n"
      "<root>\n"
      "  <!-- note -->\n"
      "  <a/>text<![CDATA[<raw> & ]]><?pi data?>\n"
      "</root>\n");
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  EXPECT_TRUE(parser.getErrorMessage().empty());
  DOMElement* root = parser.getDocument();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(utf8(root->getTagName()), "root");
  EXPECT_EQ(root->getNodeType(), DOMNode::ELEMENT_NODE);

  DOMNodeList* children = root->getChildren();
  struct Expected {
    int type;
    const char* value;
  };
  const Expected expected[] = {
      {DOMNode::TEXT_NODE, "\n  "},
      {DOMNode::COMMENT_NODE, " note "},
      {DOMNode::TEXT_NODE, "\n  "},
      {DOMNode::ELEMENT_NODE, ""},
      {DOMNode::TEXT_NODE, "text"},
      {DOMNode::CDATA_SECTION_NODE, "<raw> & "},
      {DOMNode::PROCESSING_INSTRUCTION_NODE, "data"},
      {DOMNode::TEXT_NODE, "\n"},
  };
  // This has to be an ASSERT: the loop below indexes expected by the child's position, so a longer
  // list would run past the array.
  ASSERT_EQ(children->getLength(), sizeof expected / sizeof expected[0]);
  for (unsigned i = 0; i < children->getLength(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(children->item(i)->getNodeType(), expected[i].type);
    EXPECT_EQ(utf8(children->item(i)->getNodeValue()), expected[i].value);
  }
  // An index equal to the length is one past the end and gives null.
  EXPECT_EQ(children->item(children->getLength()), nullptr);
  // Each call hands out a list of its own.
  EXPECT_NE(root->getChildren(), children);
}

TEST(ZavDomTest, ElementsByTagNameAreDescendantsInDocumentOrder) {
  DOMParser parser(
      "<item n='0'>"
      "<item n='1'><x n='x1'/><item n='2'><item n='3'/></item></item>"
      "<x n='x2'><item n='4'/></x>"
      "</item>");
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  DOMElement* root = parser.getDocument();
  // The root is an item itself but is not in its own list, since only descendants count. Order
  // follows the start tags: item#3, nested two levels below item#1, comes before item#4, which
  // sits inside a later sibling.
  EXPECT_THAT(tagsOf(root->getElementsByTagName("item")),
              testing::ElementsAre("item#1", "item#2", "item#3", "item#4"));
  EXPECT_THAT(tagsOf(root->getElementsByTagName("x")), testing::ElementsAre("x#x1", "x#x2"));
  EXPECT_EQ(root->getElementsByTagName("missing")->getLength(), 0u);

  // A search from an inner element stays in its subtree: item#4 is missing here because it lies
  // under the second x, outside item#1.
  auto* first = static_cast<DOMElement*>(root->getChildren()->item(0));
  EXPECT_THAT(tagsOf(first->getElementsByTagName("item")),
              testing::ElementsAre("item#2", "item#3"));
}

// The element text joins text and CDATA from all depths in document order and leaves out comments:
// "one " + "two" + " three" + " four".
TEST(ZavDomTest, AttributesAndElementText) {
  DOMParser parser(
      "<prop id=\"p1\" empty=\"\" entity=\"a&amp;b&#65;\" ns:q=\"v\" xmlns:ns=\"urn:x\">"
      "one <b>two<![CDATA[ three]]></b><!-- not text --> four</prop>");
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  DOMElement* root = parser.getDocument();
  ASSERT_NE(root->getAttribute("id"), nullptr);
  EXPECT_EQ(utf8(*root->getAttribute("id")), "p1");
  // An attribute that is present but empty gives a pointer to an empty string, and an absent one
  // gives null, so callers can tell the two apart.
  ASSERT_NE(root->getAttribute("empty"), nullptr);
  EXPECT_TRUE(root->getAttribute("empty")->empty());
  EXPECT_EQ(utf8(*root->getAttribute("entity")), "a&bA");
  // A prefixed attribute is looked up by its name as written, prefix included.
  ASSERT_NE(root->getAttribute("ns:q"), nullptr);
  EXPECT_EQ(utf8(*root->getAttribute("ns:q")), "v");
  EXPECT_EQ(root->getAttribute("absent"), nullptr);
  // Attribute names are case-sensitive, so "ID" does not find "id".
  EXPECT_EQ(root->getAttribute("ID"), nullptr);
  EXPECT_EQ(utf8(root->getElementText()), "one two three four");

  auto* b = static_cast<DOMElement*>(root->getElementsByTagName("b")->item(0));
  EXPECT_EQ(utf8(b->getElementText()), "two three");
  EXPECT_EQ(b->getAttribute("id"), nullptr);
}

TEST(ZavDomTest, Utf8NamesAndValuesRoundTrip) {
  const std::string name = "gr\xC3\xBC\xC3\x9F";                          // grüß
  const std::string value = "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";  // 日本 and an emoji
  std::string text = "<" + name + " " + name + "=\"" + value + "\">" + value + "</" + name + ">";
  DOMParser parser(text.c_str());
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  DOMElement* root = parser.getDocument();
  EXPECT_EQ(utf8(root->getTagName()), name);
  // String lengths count UTF-16 units, not bytes: this name is six bytes in UTF-8 but four units.
  EXPECT_EQ(root->getTagName().length(), 4u);
  ASSERT_NE(root->getAttribute(name.c_str()), nullptr);
  EXPECT_EQ(utf8(*root->getAttribute(name.c_str())), value);
  EXPECT_EQ(utf8(root->getElementText()), value);
  // The emoji takes a surrogate pair.
  EXPECT_EQ(root->getElementText().length(), 5u);

  // A document in another declared encoding reads as the same characters.
  DOMParser latin1("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xE9\">\xFC</a>");
  ASSERT_TRUE(latin1.parse()) << utf8(latin1.getErrorMessage());
  // Byte E9 is U+00E9 in ISO-8859-1, which is C3 A9 in UTF-8, so the text was converted and not
  // passed through.
  EXPECT_EQ(utf8(*latin1.getDocument()->getAttribute("v")), "\xC3\xA9");
  EXPECT_EQ(utf8(latin1.getDocument()->getElementText()), "\xC3\xBC");
}

TEST(ZavDomTest, ParserKeepsItsOwnCopyOfTheText) {
  std::string text = "<a>kept</a>";
  DOMParser parser(text.c_str(), text.size());
  // Overwrites the caller's buffer in place before the parse. A parser that had kept only the
  // pointer would now read a row of z's and fail.
  text.assign(text.size(), 'z');
  ASSERT_TRUE(parser.parse());
  EXPECT_EQ(utf8(parser.getDocument()->getElementText()), "kept");
}

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  // The flush comes first so that text already buffered goes to the real stderr and not into the
  // file. The duplicate in saved_ keeps the original descriptor for restore. path_ is built from
  // dir_, so dir_ has to stay declared before it.
  StderrCapture() : path_(dir_.file("stderr")) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // Puts stderr back before the members are destroyed, so descriptor 2 no longer refers to a file
  // in the temporary directory when that goes away.
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so whatever is written to stderr after the first call is not
  // collected.
  std::string text() {
    restore();
    return testutil::readFile(path_);
  }

 private:
  // Runs its work once: saved_ turns -1 afterwards, so the destructor does nothing after a call to
  // text(). The flush must precede dup2, or buffered output would land on the real stderr and
  // escape the check.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  testutil::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(ZavDomTest, MalformedDocumentsFailWithLineNumberAndPrintNothing) {
  std::string deep;
  // Nests far deeper than the parser accepts, so the depth error comes before the missing end tags
  // could matter. The table below holds a pointer into this string, which must not change after
  // that.
  for (int i = 0; i < 100000; i++) deep += "<a>";
  struct Case {
    const char* text;
    const char* message;  // what the message must contain
  };
  const Case cases[] = {
      {"<a>\n<b>\n</a>", "line 3: Opening and ending tag mismatch: b"},
      {"<a x='1' x='2'/>", "line 1: Attribute x redefined"},
      {"<a>\n\n<b></a", "line 3:"},
      {"<a/><b/>", "line 1: Extra content at the end of the document"},
      {"plain text", "line 1: Start tag expected"},
      {"", "line 1: Document is empty"},
      {"<a>&undeclared;</a>", "line 1:"},
      {"<a>\n\xFF\xFE</a>", "line 2: Input is not proper UTF-8"},
      {"<?xml version='1.0' encoding='EUC-JP'?>\n<a>\xFF\xFF\xFF\xFF</a>",
       "input conversion failed"},
      {"<?xml version='1.0' encoding='no-such-encoding'?><a/>", "Unsupported encoding"},
      {deep.c_str(), "line 1: Excessive depth in document"},
  };
  // libxml2's default error handler prints to stderr, so an empty capture at the end shows that
  // errors reach the caller through getErrorMessage alone.
  StderrCapture err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DOMParser parser(c.text);
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(parser.getDocument(), nullptr);
    std::string message = utf8(parser.getErrorMessage());
    EXPECT_THAT(message, testing::HasSubstr(c.message));
    // libxml2 ends its messages with a newline, which has to be removed before the message is
    // handed out.
    EXPECT_THAT(message, testing::Not(testing::EndsWith("\n")));
  }
  // A null text makes parse() return false like any malformed document. It runs while the capture
  // is still active, so it too must print nothing.
  DOMParser nullText(nullptr);
  EXPECT_FALSE(nullText.parse());
  EXPECT_EQ(err.text(), "");
}

// Watches a file for being opened.
class OpenWatch {
 public:
  // The file must exist by now, because inotify watches an existing path. IN_NONBLOCK lets
  // opened() return at once when nothing has happened; a blocking read would hang the test in the
  // good case.
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // A positive count means at least one open or read of the file was seen. The read also takes
  // those events off the queue, so a second call reports only what came later.
  bool opened() const {
    char buffer[4096];
    return read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

TEST(ZavDomTest, DocumentsThatDeclareEntitiesOrNameExternalFilesAreRefused) {
  testutil::TempDir dir;
  std::string local = dir.file("outside.dtd");
  testutil::writeFile(local, "<!ENTITY secret \"SECRET\">\n");
  // The watch starts after the file is written, so the write's own open is not counted.
  OpenWatch watch(local);
  ASSERT_TRUE(watch.ready());

  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; i++) {
    std::string previous = "lol" + (i == 1 ? std::string() : std::to_string(i - 1));
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; k++) laughs += "&" + previous + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>\n";

  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // The reasons fall into three groups: an entity declaration of any kind, an external DTD, and a
  // reference to an entity nobody declared. The last has an acceptable DOCTYPE, so it fails as an
  // ordinary parse error. In the local DTD case the file does define secret, so loading it would
  // make the document valid.
  const Case cases[] = {
      {"billion laughs", laughs, "line 3: entity declarations are not allowed (entity \"lol\")"},
      {"internal entity", "<!DOCTYPE a [\n <!ENTITY e \"text\">\n]>\n<a>&e;</a>",
       "line 2: entity declarations are not allowed (entity \"e\")"},
      {"external DTD", "<!DOCTYPE a SYSTEM \"file:///etc/passwd\">\n<a/>",
       "an external DTD is not allowed (SYSTEM \"file:///etc/passwd\")"},
      {"local DTD", "<!DOCTYPE a SYSTEM \"" + local + "\">\n<a>&secret;</a>",
       "an external DTD is not allowed"},
      {"public DTD", "<!DOCTYPE a PUBLIC \"-//X//Y//EN\" \"" + local + "\"><a/>",
       "an external DTD is not allowed (PUBLIC \"-//X//Y//EN\")"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + local + "\">]><a>&x;</a>",
       "entity declarations are not allowed (entity \"x\")"},
      {"external parameter entity",
       "<!DOCTYPE a [\n<!ENTITY % p SYSTEM \"" + local + "\">\n%p;\n]>\n<a>&secret;</a>",
       "line 2: entity declarations are not allowed (parameter entity \"p\")"},
      {"unparsed entity",
       "<!DOCTYPE a [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"" + local + "\" NDATA n>]><a/>",
       "entity declarations are not allowed"},
      {"reference without declaration", "<!DOCTYPE a [<!ELEMENT a ANY>]>\n<a>&secret;</a>",
       "line 2: Entity 'secret' not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DOMParser parser(c.text.c_str());
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(parser.getDocument(), nullptr);
    EXPECT_THAT(utf8(parser.getErrorMessage()), testing::HasSubstr(c.reason));
  }
  // Checked after all the cases, since several of them name this file. The error messages alone
  // would not show that a refused document left the file unopened.
  EXPECT_FALSE(watch.opened());

  // A DOCTYPE with only element declarations is harmless.
  DOMParser plain("<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]>\n<a>ok</a>");
  ASSERT_TRUE(plain.parse()) << utf8(plain.getErrorMessage());
  EXPECT_EQ(utf8(plain.getDocument()->getElementText()), "ok");
}

TEST(ZavDomTest, ParsingAgainKeepsEarlierNodesValid) {
  DOMParser parser("<a><b n='1'/></a>");
  ASSERT_TRUE(parser.parse());
  // The node and the list are taken before the second parse and used after it, so a parse must not
  // free or reuse the tree of the one before.
  DOMElement* first = parser.getDocument();
  DOMNodeList* list = first->getElementsByTagName("b");
  ASSERT_TRUE(parser.parse());
  // The earlier tree is still alive, so its address cannot have been reused, and different
  // pointers mean a new tree.
  EXPECT_NE(parser.getDocument(), first);
  EXPECT_EQ(utf8(first->getTagName()), "a");
  ASSERT_EQ(list->getLength(), 1u);
  EXPECT_EQ(utf8(*static_cast<DOMElement*>(list->item(0))->getAttribute("n")), "1");
}

TEST(ZavDomTest, ParsesInSeveralThreadsKeepTheirOwnResults) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector does not reallocate under them. Each thread
  // touches only its own element and the main thread reads after the joins, so no lock is needed.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 50; i++) {
        std::string text = t % 2 ? "<a n='" + std::to_string(t) + "'/>"
                                 : "<a>\n" + std::string(t + 1, '\n') + "</b>";
        DOMParser parser(text.c_str());
        std::string result;
        if (parser.parse()) {
          result = utf8(*parser.getDocument()->getAttribute("n"));
        } else {
          result = utf8(parser.getErrorMessage());
          // Keeps only the "line N:" part. With no colon, find gives npos, npos + 1 wraps to 0 and
          // the whole text is erased, which then fails the comparison at the end.
          result.erase(result.find(':') + 1);
        }
        if (i == 0) results[t] = result;
        // One deviating round is enough: "changed" differs from every regular result, so later
        // rounds cannot turn it back.
        if (result != results[t]) results[t] = "changed";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; t++)
    EXPECT_EQ(results[t], t % 2 ? std::to_string(t) : "line " + std::to_string(t + 3) + ":") << t;
}

TEST(ZavDomTest, LargeDocumentParsesWhole) {
  std::string text = "<root>";
  const int count = 50000;
  for (int i = 0; i < count; i++)
    text += "<entry key=\"k" + std::to_string(i) + "\">value " + std::to_string(i) + "</entry>\n";
  // 4u << 20 is 4194304 characters in a single text. They are ASCII, so the length in UTF-16 units
  // checked below equals the byte count.
  text += "<blob>" + std::string(4u << 20, 'x') + "</blob></root>";
  DOMParser parser(text.c_str());
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  DOMNodeList* entries = parser.getDocument()->getElementsByTagName("entry");
  ASSERT_EQ(entries->getLength(), static_cast<unsigned>(count));
  auto* last = static_cast<DOMElement*>(entries->item(count - 1));
  EXPECT_EQ(utf8(*last->getAttribute("key")), "k49999");
  auto* blob =
      static_cast<DOMElement*>(parser.getDocument()->getElementsByTagName("blob")->item(0));
  EXPECT_EQ(blob->getElementText().length(), 4u << 20);
}

// n attributes named a0, a1, ... with the value v.
std::string attributes(unsigned n, const std::string& value = "v") {
  std::string out;
  // Values stand in single quotes, so a value passed in must not contain one.
  for (unsigned i = 0; i < n; i++) out += " a" + std::to_string(i) + "='" + value + "'";
  return out;
}

TEST(ZavDomTest, ElementsWithTooManyAttributesAreRefusedBeforeParsing) {
  ASSERT_EQ(256u, DOMParser::MAX_ATTRIBUTES);
  // 300 equals signs are more than the limit of 256, so a check that merely counted '=' would
  // refuse documents that are fine.
  std::string many = std::string(300, '=');
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // null: parses
  };
  // The limit applies to each element and not to the document: fifty elements of 256 attributes,
  // 12800 in all, still parse. Namespace declarations count as attributes, so the prefixed root
  // has 1 + 256 = 257 and is refused. A '>' inside a quoted value does not end the tag, so the
  // attributes after it are still counted.
  const Case cases[] = {
      {"the limit", "<r>\n<e" + attributes(256) + "/></r>", nullptr},
      {"one more", "<r>\n\n<e" + attributes(257) + "/></r>",
       "line 3: element <e> has more than 256 attributes"},
      {"on the root, with a prefix", "<p:r xmlns:p='u'" + attributes(256) + "/>",
       "line 1: element <p:r> has more than 256 attributes"},
      {"namespace declarations count",
       [] {
         std::string t = "<r";
         for (int i = 0; i < 257; i++)
           t += " xmlns:p" + std::to_string(i) + "='u" + std::to_string(i) + "'";
         return t + "/>";
       }(),
       "line 1: element <r> has more than 256 attributes"},
      {"'>' and '=' inside values", "<r><e a='>" + many + "'" + attributes(257, "=\"=") + "/></r>",
       "line 1: element <e> has more than 256 attributes"},
      {"every element up to the limit",
       "<r>" +
           [] {
             std::string t;
             for (int i = 0; i < 50; i++) t += "<e" + attributes(256) + "/>";
             return t;
           }() +
           "</r>",
       nullptr},
      {"'=' in a value, text, comment, CDATA, instruction and DOCTYPE",
       "<!DOCTYPE r [<!-- " + many + " ' --><!ATTLIST r x CDATA '" + many + "'><?pi " + many +
           "?>]>\n<r a='" + many + "'>" + many + "<!-- " + many + " --><![CDATA[<e " + many +
           "]]><?pi " + many + "?></r>",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DOMParser parser(c.text.c_str());
    if (c.error == nullptr) {
      EXPECT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
    } else {
      EXPECT_FALSE(parser.parse());
      // Compares the whole message, so the line number and the element name with its prefix are
      // checked too.
      EXPECT_EQ(c.error, utf8(parser.getErrorMessage()));
      EXPECT_EQ(nullptr, parser.getDocument());
    }
  }
}

TEST(ZavDomTest, RefusedElementNameIsShownShortened) {
  std::string name(200, 'n');
  // The concatenated text is a temporary that is gone once this declaration ends, so the parser
  // must have copied it before parse() runs.
  DOMParser parser(("<" + name + attributes(300) + "/>").c_str());
  EXPECT_FALSE(parser.parse());
  // Of the 200 characters of the name the message shows the first 64 and then "...".
  EXPECT_EQ("line 1: element <" + name.substr(0, 64) + "...> has more than 256 attributes",
            utf8(parser.getErrorMessage()));
}

}  // namespace

// Every element's first descendant of each tag is the first of its list of descendants of that
// tag, including where the lists are cut from the middle of a tag's run and where an element of
// the tag lies above it.
TEST(ZavDomTest, FirstElementByTagNameIsTheFirstOfTheList) {
  DOMParser parser(
      "<r n='r'><s n='s1'><l n='l1'/><s n='s2'><x n='x1'/></s><l n='l2'><l n='l3'/></l></s>"
      "<l n='l4'/><s n='s3'/><p:l n='pl' xmlns:p='urn:p'/></r>");
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  // Gathers the elements level by level while the vector grows. The loop goes by index because
  // push_back may move the storage, which would break iterators.
  std::vector<DOMElement*> elements{parser.getDocument()};
  for (unsigned i = 0; i < elements.size(); i++) {
    DOMNodeList* children = elements[i]->getChildren();
    for (unsigned j = 0; j < children->getLength(); j++)
      if (children->item(j)->getNodeType() == DOMNode::ELEMENT_NODE)
        elements.push_back(static_cast<DOMElement*>(children->item(j)));
  }
  // Guards the walk itself: r, s1, s2, s3, l1 to l4, x1 and pl make ten, and a missed element
  // would leave its searches untested.
  ASSERT_EQ(elements.size(), 10u);
  for (DOMElement* e : elements) {
    for (const char* tag : {"r", "s", "l", "x", "p:l", "missing"}) {
      SCOPED_TRACE(utf8(*e->getAttribute("n")) + " " + tag);
      DOMNodeList* all = e->getElementsByTagName(tag);
      // Compares pointers, so both searches must return the same node object and not just equal
      // ones. A tag that is not found gives an empty list from one and null from the other.
      EXPECT_EQ(e->getFirstElementByTagName(tag), all->getLength() > 0 ? all->item(0) : nullptr);
    }
  }
  DOMElement* s1 = parser.getDocument()->getFirstElementByTagName("s");
  // l4 is absent because it follows the end of s1, although it comes right after l3 among the l
  // elements.
  EXPECT_THAT(tagsOf(s1->getElementsByTagName("l")), testing::ElementsAre("l#l1", "l#l2", "l#l3"));
  EXPECT_THAT(tagsOf(s1->getElementsByTagName("s")), testing::ElementsAre("s#s2"));
  EXPECT_EQ(s1->getFirstElementByTagName("r"), nullptr);  // the element above is not below
  EXPECT_EQ(s1->getFirstElementByTagName(nullptr), nullptr);
  EXPECT_THAT(tagsOf(parser.getDocument()->getElementsByTagName("p:l")),
              testing::ElementsAre("p:l#pl"));
}

TEST(ZavDomTest, ElementLimitIsCheckedAsTheElementsAreRead) {
  const std::string doc = "<a>\n<b/>\n<c><d/></c>\n</a>";  // four elements, the last on line 3
  struct Case {
    unsigned long limit;
    bool parses;
  };
  // A limit of 0 means no limit. The document has four elements, so 4 still passes and 3 fails at
  // the fourth.
  const Case cases[] = {{0, true}, {5, true}, {4, true}, {3, false}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    DOMParser parser(doc.c_str());
    parser.setMaxElements(c.limit);
    EXPECT_EQ(parser.parse(), c.parses);
    EXPECT_EQ(parser.exceededMaxElements(), !c.parses);
    if (c.parses) {
      EXPECT_TRUE(parser.getErrorMessage().empty());
      EXPECT_EQ(parser.getDocument()->getElementsByTagName("d")->getLength(), 1u);
    } else {
      EXPECT_EQ(parser.getDocument(), nullptr);
      int line = c.limit == 3 ? 3 : 2;
      EXPECT_EQ(utf8(parser.getErrorMessage()), "line " + std::to_string(line) +
                                                    ": the document has more than " +
                                                    std::to_string(c.limit) + " elements");
    }
  }
  // The flag tells the limit from any other failure, and a later parse resets it.
  DOMParser parser("<a><b/>");
  // The document is also unclosed, so it fails under both limits. With 1 the second element trips
  // the limit first; with 2 the parse reaches the missing end tag, and the flag must be false
  // again.
  parser.setMaxElements(1);
  EXPECT_FALSE(parser.parse());
  EXPECT_TRUE(parser.exceededMaxElements());
  parser.setMaxElements(2);
  EXPECT_FALSE(parser.parse());
  EXPECT_FALSE(parser.exceededMaxElements());
}

// libxml2 hands a SAX reader each '&' of an attribute value as "&#38;"; the DOM gives the value.
TEST(ZavDomTest, ReferencesInAttributesAndTextGiveTheirCharacters) {
  DOMParser parser(
      "<a v='&amp;|&#38;|&#x26;|&lt;|&#38;#38;|&amp;amp;|plain'>&amp;&#38;&lt;<![CDATA[&amp;]]>"
      "</a>");
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  // References are resolved exactly once. "&#38;#38;" becomes "&#38;" and "&amp;amp;" becomes
  // "&amp;"; a second pass would turn both into a bare "&".
  EXPECT_EQ(utf8(*parser.getDocument()->getAttribute("v")), "&|&|&|<|&#38;|&amp;|plain");
  // Inside CDATA "&amp;" is literal, so it stays as five characters after the three resolved from
  // the text.
  EXPECT_EQ(utf8(parser.getDocument()->getElementText()), "&&<&amp;");
}

// Text that libxml2 reports in pieces (a long run, one split by references) is one node, and
// texts of other kinds around it stay nodes of their own.
TEST(ZavDomTest, ARunOfTextIsOneNode) {
  std::string longText(100000, 'x');
  std::string doc = "<a>" + longText + "&amp;" + longText + "<!--c-->tail<![CDATA[" + longText +
                    "]]><![CDATA[more]]></a>";
  DOMParser parser(doc.c_str());
  ASSERT_TRUE(parser.parse()) << utf8(parser.getErrorMessage());
  DOMNodeList* children = parser.getDocument()->getChildren();
  // Four nodes: the long text with its "&" (200001 characters), the comment, "tail", and one CDATA
  // node that joins the two adjacent sections. "tail" touches the CDATA but is not merged with it,
  // since their kinds differ.
  ASSERT_EQ(children->getLength(), 4u);
  EXPECT_EQ(children->item(0)->getNodeType(), DOMNode::TEXT_NODE);
  EXPECT_EQ(utf8(children->item(0)->getNodeValue()), longText + "&" + longText);
  EXPECT_EQ(children->item(1)->getNodeType(), DOMNode::COMMENT_NODE);
  EXPECT_EQ(utf8(children->item(2)->getNodeValue()), "tail");
  EXPECT_EQ(children->item(3)->getNodeType(), DOMNode::CDATA_SECTION_NODE);
  EXPECT_EQ(utf8(children->item(3)->getNodeValue()), longText + "more");
}

// Each parse has its own index: lists asked of an earlier document keep to that document.
TEST(ZavDomTest, SearchesOnAnEarlierDocumentStayInIt) {
  DOMParser parser("<a><b n='old'/></a>");
  ASSERT_TRUE(parser.parse());
  DOMElement* first = parser.getDocument();
  ASSERT_TRUE(parser.parse());
  EXPECT_THAT(tagsOf(first->getElementsByTagName("b")), testing::ElementsAre("b#old"));
  EXPECT_THAT(tagsOf(parser.getDocument()->getElementsByTagName("b")),
              testing::ElementsAre("b#old"));
  // Both parses read the same text, so the rendered lists above look alike, and only the pointers
  // show that each search stayed in its own tree.
  EXPECT_NE(first->getFirstElementByTagName("b"),
            parser.getDocument()->getFirstElementByTagName("b"));
}
