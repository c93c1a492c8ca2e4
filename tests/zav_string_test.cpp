#include <gtest/gtest.h>

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav.h"

using ZAV::CharStar;
using ZAV::String;
using ZAV::XMLCh;

namespace {

std::string utf8(const String& s) {
  CharStar c = s.c_str();
  return std::string(c.get(), c.size());
}

TEST(StringTest, Utf8RoundTripKeepsEveryPlane) {
  struct Case {
    const char* text;
    unsigned units;
  };
  const Case cases[] = {
      {"", 0},
      {"plain ascii", 11},
      {"caf\xC3\xA9", 4},                         // two-byte
      {"\xE2\x82\xAC 5", 3},                      // three-byte
      {"\xF0\x9F\x98\x80", 2},                    // four-byte: a surrogate pair
      {"a\xF0\x90\x80\x80z\xF4\x8F\xBF\xBF", 6},  // first and last supplementary characters
      {"\xEF\xBF\xBD\xEF\xBB\xBF\xC2\x80", 3},    // U+FFFD, BOM and U+0080 pass through
      {"\xF0\x90\x82\x80\xF0\x9F\x82\xA0", 4},    // pairs whose second half looks like an escape
  };
  for (const Case& c : cases) {
    String s(c.text);
    EXPECT_EQ(c.units, s.length()) << c.text;
    EXPECT_EQ(c.text, utf8(s));
    EXPECT_TRUE(s == c.text) << c.text;
  }
  EXPECT_EQ(u"\U0001F600", String("\xF0\x9F\x98\x80").str());
  EXPECT_EQ(u"\U0010FFFF", String("\xF4\x8F\xBF\xBF").str());
}

TEST(StringTest, EachByteOutsideValidUtf8BecomesAnEscapeAndComesBackAsThatByte) {
  struct Case {
    std::string bytes;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"ab\xC3", u"ab\xDCC3"},            // truncated at the end
      {"a\xE2\x82Z", u"a\xDCE2\xDC82Z"},  // truncated three-byte, text follows
      {"\xF0\x9F\x98x\xC3\xA9", u"\xDCF0\xDC9F\xDC98x\u00E9"},  // truncated four-byte, valid one
      {"\xE2\x82\xE2\x82\xAC", u"\xDCE2\xDC82\u20AC"},    // a new lead ends the broken sequence
      {"\xC0\x80", u"\xDCC0\xDC80"},                      // overlong NUL
      {"\xC1\xBF", u"\xDCC1\xDCBF"},                      // overlong two-byte
      {"\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},            // overlong three-byte
      {"\xF0\x8F\xBF\xBF", u"\xDCF0\xDC8F\xDCBF\xDCBF"},  // overlong four-byte
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},            // high surrogate encoded
      {"\xED\xBF\xBFok", u"\xDCED\xDCBF\xDCBFok"},        // low surrogate encoded
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // beyond U+10FFFF
      {"a\xFEx\xFFy", u"a\xDCFEx\xDCFFy"},                // bytes that never occur
      {"\x80\xBFz", u"\xDC80\xDCBFz"},                    // stray continuation bytes
      {"\xF5\x80", u"\xDCF5\xDC80"},                      // lead byte out of range
      {"caf\xE9", u"caf\xDCE9"},                          // Latin-1 text
      {"\xF0\x9F\x98\x80\xE9", u"\U0001F600\xDCE9"},      // an escape right after a pair
      {"\xEF\xBF\xBD\xE9", u"\uFFFD\xDCE9"},              // a real U+FFFD is no escape
  };
  for (const Case& c : cases) {
    String s(c.bytes.c_str());
    EXPECT_EQ(c.expected, s.str()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(c.bytes, utf8(s)) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(s == c.bytes.c_str()) << testing::PrintToString(c.bytes);
    String appended("x");
    appended.append(c.bytes.c_str());
    EXPECT_EQ(u"x" + c.expected, appended.str());
    EXPECT_EQ("x" + c.bytes, utf8(appended));
  }
}

// Every byte sequence comes back unchanged: all one- and two-byte texts, and the longer ones
// made of the bytes where the decoder's decisions change.
TEST(StringTest, AnyBytesComeBackUnchanged) {
  auto check = [](const std::string& bytes) {
    String s(bytes.data(), bytes.size());
    if (utf8(s) != bytes) {
      ADD_FAILURE() << testing::PrintToString(bytes) << " came back as "
                    << testing::PrintToString(utf8(s));
      return false;
    }
    return true;
  };
  for (unsigned a = 0; a < 256; a++)
    for (unsigned b = 0; b < 256; b++)
      if (!check(std::string{static_cast<char>(a), static_cast<char>(b)})) return;
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (unsigned lead = 0x80; lead < 256; lead++)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges) {
          std::string bytes{static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c),
                            static_cast<char>(d)};
          if (!check(bytes) || !check(bytes.substr(0, 3))) return;
        }
}

// Long texts are converted sixteen units at a time where they are ASCII: a sequence that is not
// must be found wherever it falls in such a block, and decode as it does on its own.
TEST(StringTest, SequencesInsideLongAsciiTextDecodeAsOnTheirOwnAtEveryOffset) {
  const std::vector<std::string> sequences = {"\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                              "\xFF",         "\xC3",         "\xE2\x82",
                                              "\xED\xA0\x80", "\x80\x80",     "\xC3\xA9\xC3\xA9"};
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMN";
  for (const std::string& seq : sequences) {
    for (std::size_t at = 0; at + 1 < ascii.size(); at++) {
      std::string whole = ascii.substr(0, at) + seq + ascii.substr(at);
      String s(whole.data(), whole.size());
      String expected(ascii.substr(0, at).c_str());
      expected.append(String(seq.c_str())).append(ascii.substr(at).c_str());
      ASSERT_TRUE(s == expected) << testing::PrintToString(whole);
      ASSERT_EQ(whole, utf8(s)) << testing::PrintToString(whole);
    }
  }
  const std::string plain(1000, 'q');
  EXPECT_EQ(plain, utf8(String(plain.c_str())));
}

// A text larger than the caches is decoded with stores that go around them, on aligned blocks
// after a few units one by one; runs of every length and start between the sequences decode as in
// a small text.
TEST(StringTest, TextLargerThanTheCachesDecodesAsSmallTextDoes) {
  const std::vector<std::string> sequences = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                              "\xFF"};
  std::string whole;
  String expected;
  for (std::size_t i = 0; whole.size() < (std::size_t(17) << 20); i++) {
    std::string run(i * 37 % 301, ' ');
    for (std::size_t k = 0; k < run.size(); k++) run[k] = static_cast<char>('a' + (i + k) % 26);
    const std::string& seq = sequences[i % sequences.size()];
    whole += run + seq;
    if (i < 4000) expected.append(String(run.c_str())).append(String(seq.data(), seq.size()));
  }
  String s(whole.data(), whole.size());
  // The start checked unit by unit against texts decoded on their own, the whole by its bytes.
  ASSERT_GE(s.length(), expected.length());
  EXPECT_TRUE(s.substr(0, expected.length()) == expected);
  EXPECT_TRUE(utf8(s) == whole);
}

// c_str writes into room for one byte a unit and an eighth more; a text whose characters take
// more moves into a buffer of its exact size wherever that happens, the part written so far kept.
TEST(StringTest, TextsOfManyBytesAUnitComeOutWholeWhereverTheyOutgrowTheRoom) {
  const std::vector<std::string> wide = {"\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xFF"};
  for (std::size_t prefix : {0, 15, 16, 17, 1000, 5000}) {
    for (const std::string& w : wide) {
      for (std::size_t count : {1, 100, 3000}) {
        std::string bytes(prefix, 'a');
        for (std::size_t k = 0; k < count; k++) bytes += w + (k % 7 ? "" : "x");
        String s(bytes.data(), bytes.size());
        CharStar back = s.c_str();
        ASSERT_EQ(bytes.size(), back.size()) << prefix << " " << count;
        ASSERT_EQ(bytes, std::string(back.get(), back.size())) << prefix << " " << count;
        ASSERT_EQ('\0', back.get()[back.size()]);
      }
    }
  }
}

TEST(StringTest, EscapedBytesJoinedAcrossStringsComeOutAsTheirBytes) {
  // Halves of one character, each broken on its own, give the character's bytes once joined.
  String joined("\xC3");
  joined.append(String("\xA9"));
  EXPECT_EQ(u"\xDCC3\xDCA9", joined.str());
  EXPECT_EQ("\xC3\xA9", utf8(joined));
  EXPECT_EQ(u"\u00E9", String(utf8(joined).c_str()).str());
}

TEST(StringTest, LengthConstructorKeepsEmbeddedNulAndStopsAtLength) {
  String s("a\0b\xC3\xA9tail", 5);
  EXPECT_EQ((std::u16string{u'a', 0, u'b', u'\u00E9'}), s.str());
  EXPECT_EQ(std::string("a\0b\xC3\xA9", 5), utf8(s));
  // A sequence cut by the length is broken, not read past the end.
  EXPECT_EQ(u"\xDCC3", String("\xC3\xA9", 1).str());
  EXPECT_TRUE(String(static_cast<const char*>(nullptr)).empty());
  EXPECT_TRUE(String(static_cast<const XMLCh*>(nullptr)).empty());
}

TEST(StringTest, LoneSurrogatesBecomeTheirByteOrReplacementInUtf8) {
  struct Case {
    std::u16string text;
    std::string expected;
  };
  const Case cases[] = {
      {u"a\xD800z", "a\xEF\xBF\xBDz"},
      {u"\xDC00", "\xEF\xBF\xBD"},
      {u"\xDC7F", "\xEF\xBF\xBD"},  // just below the byte escapes
      {u"\xDD00", "\xEF\xBF\xBD"},  // just above them
      {u"\xDC80", "\x80"},          // the byte escapes
      {u"a\xDCFFz", "a\xFFz"},
      {u"\xD800\xDC80", "\xF0\x90\x82\x80"},                    // a pair, not an escape
      {u"x\xD83D", "x\xEF\xBF\xBD"},                            // high surrogate at the end
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // pair in the wrong order
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // second high starts the pair
  };
  for (const Case& c : cases) {
    String s(c.text.c_str(), c.text.size());
    CharStar out = s.c_str();
    EXPECT_EQ(c.expected, std::string(out.get(), out.size()));
    EXPECT_EQ(std::strlen(c.expected.c_str()), std::strlen(out.get()));
  }
}

TEST(StringTest, FindWithEscapeSkipsOnlyEscapedCharacters) {
  struct Case {
    const char* text;
    char c;
    unsigned from;
    unsigned expected;
  };
  const unsigned NPOS = String::NPOS;
  const Case cases[] = {
      {"a=b", '=', 0, 1},
      {"a\\=b=c", '=', 0, 4},     // escaped '=' is skipped
      {"a\\\\=b", '=', 0, 3},     // an escaped escape does not hide the '='
      {"a\\\\\\=b=", '=', 0, 6},  // three escapes: the '=' is escaped again
      {"\\=", '=', 0, NPOS},
      {"a\\=b=", '=', 2, 4},  // starting on an escaped '=' does not make
                              // it plain
      {"a\\\\=b", '=', 3, 3},
      {"x[y", '[', 1, 1},
      {"ab", '=', 0, NPOS},
      {"a=b", '=', 3, NPOS},  // at the end
      {"a=b", '=', 99, NPOS},
      {"a=b", '=', NPOS, NPOS},
      {"", '=', 0, NPOS},
      {"ab\\", '=', 0, NPOS},  // a final lone escape reads nothing past the end
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, String(c.text).find(XMLCh(c.c), XMLCh('\\'), c.from))
        << c.text << " from " << c.from;
}

TEST(StringTest, FindTextAndCharacter) {
  const unsigned NPOS = String::NPOS;
  String s("abcabc");
  EXPECT_EQ(2u, s.find(String("ca")));
  EXPECT_EQ(3u, s.find(String("abc"), 1));
  EXPECT_EQ(NPOS, s.find(String("ca"), 3));
  EXPECT_EQ(NPOS, s.find(String("abcabcd")));
  EXPECT_EQ(NPOS, s.find(String("a"), NPOS));
  EXPECT_EQ(0u, s.find(String("")));
  EXPECT_EQ(1u, s.find('b'));
  EXPECT_EQ(4u, s.find('b', 2));
  EXPECT_EQ(NPOS, s.find('b', 5));
  EXPECT_EQ(NPOS, s.find('b', NPOS));
  EXPECT_EQ(NPOS, s.find('z'));
  EXPECT_EQ(2u, String("\xF0\x9F\x98\x80=").find('='));  // positions count UTF-16 units
}

TEST(StringTest, TrimRemovesBlanksTabsAndLineEndsAtBothEnds) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},  {"\t\r\n x", "x"},  {"x\n", "x"}, {" \t\r\n ", ""}, {"", ""},
      {"mid  dle", "mid  dle"}, {"\vx\v", "\vx\v"},
  };
  for (const Case& c : cases) {
    String s(c.text);
    EXPECT_EQ(c.expected, utf8(s.trim())) << testing::PrintToString(c.text);
  }
}

TEST(StringTest, SubstrCutsAtTheEnd) {
  String s("hello");
  EXPECT_EQ("ello", utf8(s.substr(1)));
  EXPECT_EQ("", utf8(s.substr(5)));
  EXPECT_EQ("", utf8(s.substr(9)));
  EXPECT_EQ("", utf8(s.substr(String::NPOS)));
  EXPECT_EQ("ell", utf8(s.substr(1, 3)));
  EXPECT_EQ("lo", utf8(s.substr(3, 100)));
  EXPECT_EQ("llo", utf8(s.substr(2, String::NPOS)));
  EXPECT_EQ("", utf8(s.substr(5, 1)));
  EXPECT_EQ("", utf8(s.substr(1, 0)));
}

TEST(StringTest, EscapesRoundTrip) {
  const String set("[]{}=\\");
  struct Case {
    const char* text;
    const char* escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a=b", "a\\=b"},
      {"\\", "\\\\"},
      {"[x]{y}", "\\[x\\]\\{y\\}"},
      {"a\\=b", "a\\\\\\=b"},
      {"caf\xC3\xA9=\xF0\x9F\x98\x80", "caf\xC3\xA9\\=\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    String s(c.text);
    s.insertEscapes(XMLCh('\\'), set);
    EXPECT_EQ(c.escaped, utf8(s));
    s.removeEscapes(XMLCh('\\'));
    EXPECT_EQ(c.text, utf8(s));
  }
}

TEST(StringTest, RemoveEscapesKeepsTheEscapedCharacterAndDropsAFinalLoneEscape) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"ab\\", "ab"}, {"\\\\\\=", "\\="}, {"\\a\\b", "ab"}, {"\\", ""}, {"none", "none"},
  };
  for (const Case& c : cases) {
    String s(c.text);
    EXPECT_EQ(c.expected, utf8(s.removeEscapes(XMLCh('\\')))) << c.text;
  }
  String s("a-b");
  EXPECT_EQ("a-b", utf8(s.insertEscapes(XMLCh('\\'), String())));
}

TEST(StringTest, IndexPastTheEndIsZero) {
  String s("ab");
  EXPECT_EQ(XMLCh('b'), s[1]);
  EXPECT_EQ(XMLCh(0), s[2]);
  EXPECT_EQ(XMLCh(0), s[String::NPOS]);
  EXPECT_EQ(XMLCh(0), String()[0]);
}

TEST(StringTest, CompareAndEquality) {
  EXPECT_EQ(0, String::compare(u"abc", u"abc"));
  EXPECT_LT(String::compare(u"abc", u"abd"), 0);
  EXPECT_GT(String::compare(u"abd", u"abc"), 0);
  EXPECT_LT(String::compare(u"ab", u"abc"), 0);
  EXPECT_GT(String::compare(u"\xFFFF", u"a"), 0);  // unsigned comparison
  EXPECT_EQ(0, String::compare(nullptr, u""));

  String s("caf\xC3\xA9");
  EXPECT_TRUE(s == "caf\xC3\xA9");
  EXPECT_TRUE(s != "cafe");
  EXPECT_TRUE(s != "caf");
  EXPECT_TRUE(s != "caf\xC3\xA9!");
  EXPECT_TRUE(String("ab") != "abc");
  EXPECT_TRUE(String("abc") != "ab");
  EXPECT_TRUE(String() == static_cast<const char*>(nullptr));
  EXPECT_TRUE(String("x") != static_cast<const char*>(nullptr));
  EXPECT_TRUE(s == String("caf\xC3\xA9"));
  EXPECT_TRUE(s != String("Caf\xC3\xA9"));
  // Bytes that are not UTF-8 compare as the bytes they are.
  EXPECT_TRUE(String("caf\xE9") == "caf\xE9");
  EXPECT_TRUE(String("caf\xE9") != "caf\xEF\xBF\xBD");
  EXPECT_TRUE(String("caf\xE9") != "caf\xC3\xA9");
  EXPECT_TRUE(String("\xE9") != String("\xE8"));
}

// Copies share their characters until one of them changes: each change leaves a copy taken
// before it as it was, whether the changed String held its buffer alone or shared it.
TEST(StringTest, ACopyKeepsItsTextWhateverChangesTheOriginal) {
  struct Case {
    const char* label;
    void (*change)(String&);
    const char* expected;
  };
  const Case cases[] = {
      {"append String", [](String& s) { s.append(String("tail")); }, " a\\[b] tail"},
      {"append UTF-8", [](String& s) { s.append("tail"); }, " a\\[b] tail"},
      {"append character", [](String& s) { s.append(XMLCh(u'!')); }, " a\\[b] !"},
      {"append run", [](String& s) { s.append(u"xyz", 2); }, " a\\[b] xy"},
      {"append own run", [](String& s) { s.append(s.data() + 1, 2); }, " a\\[b] a\\"},
      {"append itself", [](String& s) { s.append(s); }, " a\\[b]  a\\[b] "},
      {"trim", [](String& s) { s.trim(); }, "a\\[b]"},
      {"remove escapes", [](String& s) { s.removeEscapes(u'\\'); }, " a[b] "},
      {"insert escapes", [](String& s) { s.insertEscapes(u'\\', String("[]")); }, " a\\\\[b\\] "},
      {"clear", [](String& s) { s.clear(); }, ""},
      {"assign UTF-8", [](String& s) { s.assign("new"); }, "new"},
      {"reserve", [](String& s) { s.reserve(100); }, " a\\[b] "},
      // Room for more than is written: only what fill wrote counts.
      {"append in place",
       [](String& s) {
         s.appendWith(64, [](XMLCh* d) {
           *d++ = u'o';
           *d++ = u'k';
           return d;
         });
       },
       " a\\[b] ok"},
      {"append nothing in place", [](String& s) { s.appendWith(0, [](XMLCh* d) { return d; }); },
       " a\\[b] "},
  };
  for (const Case& c : cases) {
    for (bool shared : {false, true}) {
      String original(" a\\[b] ");
      String keep(shared ? original : String(" a\\[b] "));
      c.change(original);
      EXPECT_EQ(c.expected, utf8(original)) << c.label;
      EXPECT_EQ(" a\\[b] ", utf8(keep)) << c.label << (shared ? ", shared" : ", alone");
    }
  }
}

TEST(StringTest, CopiesAndWholeSubstringsShareTheCharacters) {
  String text("a text long enough to be worth sharing");
  String copy(text);
  String assigned;
  assigned = text;
  EXPECT_EQ(text.data(), copy.data());
  EXPECT_EQ(text.data(), assigned.data());
  EXPECT_EQ(text.data(), text.substr(0).data());
  EXPECT_EQ(text.data(), text.substr(0, 1000).data());
  String empty;
  empty.append(text);
  EXPECT_EQ(text.data(), empty.data());
  copy.append(XMLCh(u'.'));
  EXPECT_NE(text.data(), copy.data());
  // A String whose buffer is its own keeps it through clear and a refill that fits.
  const XMLCh* before = copy.data();
  copy.clear();
  copy.append("short");
  EXPECT_EQ(before, copy.data());
}

TEST(StringTest, AssignAppendAndCopiesAreIndependent) {
  String a("one");
  String b(a);
  b.append(" two").append(XMLCh(0x20AC));
  EXPECT_EQ("one", utf8(a));
  EXPECT_EQ("one two\xE2\x82\xAC", utf8(b));
  a = b.c_str();
  EXPECT_TRUE(a == b);
  a.append(a);
  EXPECT_EQ(
      "one two\xE2\x82\xAC"
      "one two\xE2\x82\xAC",
      utf8(a));
  a.assign("x");
  EXPECT_EQ("x", utf8(a));
  String moved(std::move(a));
  EXPECT_EQ("x", utf8(moved));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  CharStar c = b.c_str();
  CharStar copy(c);
  EXPECT_STREQ(static_cast<const char*>(c), copy.get());
}

TEST(StringTest, StandardStringConversionsGiveTheSameBytesAsCStr) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "",
      "plain ascii",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // two-, three- and four-byte characters
      "nul\0inside"s,
      "bad \xff byte and cut \xe2\x82",  // invalid input goes as the toolkit converts it
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    String fromView(std::string_view(text.data(), text.size()));
    String fromPointer(text.data(), text.size());
    EXPECT_TRUE(fromView == fromPointer);
    EXPECT_EQ(utf8(fromView), fromView.utf8());
    std::ostringstream out;
    out << fromView;
    EXPECT_EQ(fromView.utf8(), out.str());
  }
  // Valid text comes back byte for byte, an embedded NUL included.
  EXPECT_EQ("nul\0inside"s, String(std::string_view("nul\0inside"s)).utf8());
  EXPECT_EQ(10u, String(std::string_view("nul\0inside"s)).length());
  // A view's end is its length, not a NUL.
  EXPECT_EQ("abc", String(std::string_view("abcdef", 3)).utf8());
  // A lone surrogate goes as c_str() writes it.
  const XMLCh lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(utf8(String(lone)), String(lone).utf8());
  EXPECT_EQ(
      "a\xef\xbf\xbd"
      "b",
      String(lone).utf8());
}

TEST(StringTest, StreamOutputHonoursWidthAndFill) {
  std::ostringstream out;
  out << std::setw(6) << std::setfill('.') << String("ab") << '|' << std::left << std::setw(4)
      << String("\xc3\xa9") << '|';
  // Width counts bytes, as for a std::string of the same UTF-8 text.
  std::ostringstream same;
  same << std::setw(6) << std::setfill('.') << std::string("ab") << '|' << std::left << std::setw(4)
       << std::string("\xc3\xa9") << '|';
  EXPECT_EQ(same.str(), out.str());
  EXPECT_EQ("....ab|\xc3\xa9..|", out.str());
}

}  // namespace
