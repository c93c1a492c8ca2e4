/*
 * Checks how a ResourceBundle turns a key=value text file into ordered keys and values, and what
 * it throws when the file cannot be read. Each test writes a file into its own temporary directory
 * and constructs a bundle from the path and a comment character; the constructor does the reading.
 * Successful results mostly pass through entriesOf, which walks getKeys and looks up each key with
 * getValue, so one comparison covers order, trimming and lookup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "zav.h"

using ZAV::Array;
using ZAV::ResourceBundle;
using ZAV::ResourceBundleException;
using ZAV::String;

namespace {

std::string utf8(const String& s) { return std::string(s.c_str().get()); }

typedef std::vector<std::pair<std::string, std::string>> Entries;

// A key that is listed but has no value shows as "<null>", so the comparison fails readably
// instead of going through a null pointer.
Entries entriesOf(const ResourceBundle& bundle) {
  Entries out;
  Array<String> keys = bundle.getKeys();
  for (unsigned i = 0; i < keys.getSize(); i++) {
    const String* value = bundle.getValue(keys[i]);
    out.emplace_back(utf8(keys[i]), value ? utf8(*value) : "<null>");
  }
  return out;
}

// The split is at the first '=', so key3 gets a=b=c. Lines with no '=' or with nothing before it
// add no entry.
const char* const kFixture =
    "# a comment=with an equals sign\n"
    "   # an indented comment=x\n"
    "\t#tab-indented=y\n"
    "key1=value1\n"
    "  key2 =  value with  spaces \t\n"
    "key3=a=b=c\n"
    "empty=\n"
    "line without equals sign\n"
    "\n"
    " \t\r\n"
    "=no key\n"
    "key4\t=\tv4\r\n"
    "dup=first\n"
    "; other=semicolon\n"
    "url = http://h/?a=1#frag\n"
    "dup = second\n"
    "caf\xC3\xA9=\xE2\x82\xAC\n"
    "last=no line end";

TEST(ResourceBundleTest, ReadsKeyValueLinesInFileOrder) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("agent.ini"), kFixture);
  ResourceBundle bundle(String(dir.file("agent.ini").c_str()), '#');
  const Entries expected = {
      {"key1", "value1"},
      {"key2", "value with  spaces"},
      {"key3", "a=b=c"},
      {"empty", ""},
      {"key4", "v4"},
      {"dup", "second"},  // the later value, at the first position
      {"; other", "semicolon"},
      {"url", "http://h/?a=1#frag"},
      {"caf\xC3\xA9", "\xE2\x82\xAC"},
      {"last", "no line end"},
  };
  EXPECT_EQ(expected, entriesOf(bundle));
  EXPECT_EQ(nullptr, bundle.getValue("missing"));
  EXPECT_EQ(nullptr, bundle.getValue(""));
}

TEST(ResourceBundleTest, CommentCharacterIsTheCallersChoice) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("b.ini"), "#hash=kept\n;semi=skipped\n  ;x=y\n");
  ResourceBundle bundle(String(dir.file("b.ini").c_str()), ';');
  EXPECT_EQ((Entries{{"#hash", "kept"}}), entriesOf(bundle));
}

TEST(ResourceBundleTest, EmptyFileHasNoKeys) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("empty.ini"), "");
  ResourceBundle bundle(String(dir.file("empty.ini").c_str()), '#');
  EXPECT_EQ(0u, bundle.getKeys().getSize());
}

TEST(ResourceBundleTest, UnreadableFileThrowsWithPathAndReason) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("locked.ini"), "a=b\n", 0);
  struct Case {
    std::string path;
    int error;
  };
  // On Linux a directory can be opened for reading and only the read fails with EISDIR, so this
  // case needs read errors to be noticed too.
  std::vector<Case> cases = {
      {dir.file("missing.ini"), ENOENT},
      {dir.path(), EISDIR},
  };
  // Permission bits do not stop the superuser.
  if (geteuid() != 0) cases.push_back({dir.file("locked.ini"), EACCES});
  for (const Case& c : cases) {
    // The flag catches a constructor that returns normally, which the checks inside the catch
    // block would miss.
    bool thrown = false;
    try {
      ResourceBundle bundle(String(c.path.c_str()), '#');
    } catch (const ResourceBundleException& e) {
      thrown = true;
      std::string message = utf8(e.getErrorMessage());
      EXPECT_NE(std::string::npos, message.find(c.path)) << message;
      EXPECT_NE(std::string::npos, message.find(std::strerror(c.error))) << message;
      ResourceBundleException copy(e);
      EXPECT_EQ(message, utf8(copy.getErrorMessage()));
    }
    EXPECT_TRUE(thrown) << c.path;
  }
}

}  // namespace
