// The unified diff the zavagt tool prints for --diff: exact output for the shapes that have a
// fixed form (hunk headers, merged and split hunks, a missing last line end), and for random
// texts that applying the diff to the text before gives the text after. Also the one escaping
// of what the tool shows on a terminal and in its one-line error texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "change.h"
#include "cli.h"

namespace {

using zavagt::unifiedDiff;

std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

TEST(ToolDiffTest, FixedShapesHaveTheirUsualForm) {
  struct Case {
    const char* name;
    std::string before, after;
    std::string expected;
  } cases[] = {
      {"equal texts give no diff", "a\nb\n", "a\nb\n", ""},
      {"a new file", "", "a\nb\n", "--- x\n+++ y\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"everything removed", "a\n", "", "--- x\n+++ y\n@@ -1 +0,0 @@\n-a\n"},
      {"one line changed among others", lines({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
       lines({"1", "2", "3", "4", "five", "6", "7", "8", "9"}),
       "--- x\n+++ y\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"an insertion names the line before it when nothing surrounds it", "a\n", "a\nb\n",
       "--- x\n+++ y\n@@ -1 +1,2 @@\n a\n+b\n"},
      {"changes within twice the context share a hunk",
       lines({"1", "2", "3", "4", "5", "6", "7", "8"}),
       lines({"one", "2", "3", "4", "5", "6", "7", "eight"}),
       "--- x\n+++ y\n@@ -1,8 +1,8 @@\n-1\n+one\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n"},
      {"changes further apart get a hunk each",
       lines({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
       lines({"one", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}),
       "--- x\n+++ y\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n"
       "+ten\n"},
      {"a last line without a line end is marked", "a\nb", "a\nc",
       "--- x\n+++ y\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"adding the last line end changes that line", "a", "a\n",
       "--- x\n+++ y\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unifiedDiff(c.before, c.after, "x", "y"), c.expected);
  }
}

// Applies a unified diff made by unifiedDiff to before; false when a context or removed line does
// not match what before holds there.
bool applyDiff(const std::string& before, const std::string& diff, std::string& after) {
  std::vector<std::string> in;
  for (size_t at = 0; at < before.size();) {
    size_t end = before.find('\n', at);
    end = end == std::string::npos ? before.size() : end + 1;
    in.push_back(before.substr(at, end - at));
    at = end;
  }
  std::vector<std::string> diffLines;
  for (size_t at = 0; at < diff.size();) {
    size_t end = diff.find('\n', at);
    diffLines.push_back(diff.substr(at, end - at));
    at = end + 1;
  }
  after.clear();
  size_t next = 0;  // the next line of before not yet copied
  for (size_t i = 2; i < diffLines.size(); i++) {
    const std::string& line = diffLines[i];
    if (line.rfind("@@ -", 0) == 0) {
      size_t start = std::stoul(line.substr(4));
      size_t comma = line.find(',');
      size_t space = line.find(' ', 4);
      bool empty = comma != std::string::npos && comma < space && line.substr(comma + 1, 1) == "0";
      size_t first = empty ? start : start - 1;  // 0-based first line of the hunk in before
      if (first < next || first > in.size()) return false;
      while (next < first) after += in[next++];
      continue;
    }
    bool noEnd = i + 1 < diffLines.size() && diffLines[i + 1] == "\\ No newline at end of file";
    std::string text = line.substr(1) + (noEnd ? "" : "\n");
    if (line[0] == ' ' || line[0] == '-') {
      if (next >= in.size() || in[next] != text) return false;
      next++;
    }
    if (line[0] == ' ' || line[0] == '+') after += text;
    if (noEnd) i++;
  }
  while (next < in.size()) after += in[next++];
  return true;
}

TEST(ToolDiffTest, ApplyingTheDiffGivesTheTextAfter) {
  std::mt19937 random(18);
  for (int round = 0; round < 300; round++) {
    // Few distinct lines, so that the texts share many in different places.
    std::uniform_int_distribution<int> length(0, 40), word(0, 5), edit(0, 9);
    std::vector<std::string> a;
    for (int i = length(random); i > 0; i--) a.push_back(std::string(1, 'a' + word(random)));
    std::vector<std::string> b;
    for (const std::string& line : a) {
      int e = edit(random);
      if (e == 0) continue;                                         // removed
      if (e == 1) b.push_back(std::string(1, 'a' + word(random)));  // inserted before
      b.push_back(e == 2 ? "x" : line);                             // replaced or kept
    }
    std::string before = lines(a), after = lines(b);
    if (round % 7 == 0 && !before.empty()) before.pop_back();  // no last line end
    std::string diff = unifiedDiff(before, after, "before", "after", round % 4);
    SCOPED_TRACE(before + "=>\n" + after + "diff:\n" + diff);
    std::string patched;
    ASSERT_TRUE(applyDiff(before, diff, patched));
    EXPECT_EQ(patched, after);
  }
}

TEST(ToolDiffTest, TextsFarApartStillGiveACorrectDiff) {
  std::string before, after;
  for (int i = 0; i < 6000; i++) {
    before += "old " + std::to_string(i) + "\n";
    after += "new " + std::to_string(i) + "\n";
  }
  std::string diff = unifiedDiff(before, after, "before", "after");
  std::string patched;
  ASSERT_TRUE(applyDiff(before, diff, patched));
  EXPECT_EQ(patched, after);
}

// What is escaped is decided by the character, so a byte sequence that is not UTF-8 is judged
// byte by byte: a lone byte 0x80-0x9F is a C1 control to an 8-bit terminal, any other is kept.
TEST(ToolOutputTest, ControlCharactersAreEscapedAndEverythingElseKept) {
  struct Case {
    std::string text;
    std::string shown;  // shownOnTerminal
  } cases[] = {
      {"plain text, [brackets] \\ and a \"quote\"", "plain text, [brackets] \\ and a \"quote\""},
      {"a\nb\tc", "a\nb\tc"},
      {"\r\x01\x1b[2J\x1f", "\\r\\x01\\x1b[2J\\x1f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\u007f"},
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\\u0080\\u0085\\u009b\\u009f"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      // Neighbours that are no line breaks or controls.
      {"\xC2\xA0\xC3\xA9\xE2\x80\xA7\xE2\x80\xAA\xF0\x9F\x98\x80",
       "\xC2\xA0\xC3\xA9\xE2\x80\xA7\xE2\x80\xAA\xF0\x9F\x98\x80"},
      // Not UTF-8: a Latin-1 letter, stray continuation bytes, an overlong NUL, an encoded
      // surrogate, a sequence cut short at the end.
      {"caf\xE9", "caf\xE9"},
      {"\x9B\x85\xBF", "\\x9b\\x85\xBF"},
      {"\xC0\x80", "\xC0\\x80"},
      {"\xED\xA0\x80", "\xED\xA0\\x80"},
      {"x\xE2\x80", "x\xE2\\x80"},
      {"\xC2", "\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(zavagt::shownOnTerminal(c.text), c.shown);
    // Shown twice is shown once: nothing escaped is itself escaped again.
    EXPECT_EQ(zavagt::shownOnTerminal(c.shown), c.shown);
  }
}

TEST(ToolOutputTest, OneLineEscapesLineEndsTooAndCutsBetweenCharacters) {
  EXPECT_EQ(zavagt::oneLine("a\nb\tc\r\xE2\x80\xA8", 100), "a\\nb\\tc\\r\\u2028");
  // The cut falls inside the second character: it is left out whole, and counted.
  EXPECT_EQ(zavagt::oneLine("\xC3\xA9\xC3\xA9z", 3), "\xC3\xA9 [... 3 more bytes]");
  EXPECT_EQ(zavagt::oneLine("\x1b\x1b\x1b", 2), "\\x1b\\x1b [... 1 more bytes]");
}

}  // namespace
