#include "change.h"

#include <algorithm>
#include <cstring>

namespace zavagt {

namespace {

// getopt_long codes of the change options, clear of cli.cpp's own.
enum { OPT_DRY_RUN = 400, OPT_DIFF, OPT_MISSING_OK };

bool isCommand(const CommandSpec& def, const char* group, const char* name) {
  return def.group != nullptr && std::strcmp(def.group, group) == 0 &&
         std::strcmp(def.name, name) == 0;
}

bool takesMissingOk(const CommandSpec& def) { return isCommand(def, "config", "delete"); }

// A text cut into lines, each with its line end when it has one, so that a last line without
// one differs from the same line with one.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

enum Edit : char { KEEP = ' ', REMOVE = '-', ADD = '+' };

// Past this many differing lines the shortest edit is not searched for: its trace grows with the
// square of the distance.
const int kMaxDistance = 2000;

// The shortest edit from a[lo, ahi) to b[blo, bhi) (Myers' greedy algorithm), appended to edits.
void middleEdits(const std::vector<std::string>& a, size_t alo, size_t ahi,
                 const std::vector<std::string>& b, size_t blo, size_t bhi,
                 std::vector<Edit>& edits) {
  const int n = static_cast<int>(ahi - alo), m = static_cast<int>(bhi - blo);
  const int max = n + m;
  if (max == 0) return;
  std::vector<int> v(2 * static_cast<size_t>(max) + 3, 0);
  const int offset = max + 1;
  // trace[d] holds v[-d..d] as it was before round d, for the walk back.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= max && d <= kMaxDistance && found < 0; d++) {
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                  ? v[offset + k + 1]
                  : v[offset + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[alo + x] == b[blo + y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) {
    edits.insert(edits.end(), static_cast<size_t>(n), REMOVE);
    edits.insert(edits.end(), static_cast<size_t>(m), ADD);
    return;
  }
  std::vector<Edit> reversed;
  int x = n, y = m;
  for (int d = found; d > 0; d--) {
    const std::vector<int>& before = trace[d];  // v[-d..d] before round d
    auto at = [&](int k) { return before[static_cast<size_t>(k + d)]; };
    int k = x - y;
    bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    int prevK = down ? k + 1 : k - 1;
    int prevX = at(prevK), prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      reversed.push_back(KEEP);
      x--;
      y--;
    }
    reversed.push_back(down ? ADD : REMOVE);
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) {
    reversed.push_back(KEEP);
    x--;
    y--;
  }
  edits.insert(edits.end(), reversed.rbegin(), reversed.rend());
}

std::string range(size_t start, size_t count) {
  // A hunk of no lines names the line before it; one of a single line leaves its count out.
  if (count == 0) return std::to_string(start) + ",0";
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(count);
}

void appendLine(std::string& out, char mark, const std::string& line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

bool takesChangeOptions(const CommandSpec& def) {
  return isCommand(def, "config", "set") || isCommand(def, "config", "delete") ||
         isCommand(def, "basic", "set") || isCommand(def, "runas", "set");
}

void appendChangeOptions(const CommandSpec& def, std::vector<option>& longOptions) {
  if (!takesChangeOptions(def)) return;
  longOptions.push_back({"dry-run", no_argument, nullptr, OPT_DRY_RUN});
  longOptions.push_back({"diff", no_argument, nullptr, OPT_DIFF});
  if (takesMissingOk(def))
    longOptions.push_back({"missing-ok", no_argument, nullptr, OPT_MISSING_OK});
}

bool applyChangeOption(int code, ChangeOptions& change) {
  switch (code) {
    case OPT_DRY_RUN:
      change.dryRun = true;
      return true;
    case OPT_DIFF:
      change.diff = true;
      return true;
    case OPT_MISSING_OK:
      change.missingOk = true;
      return true;
    default:
      return false;
  }
}

std::string changeOptionsSynopsis(const CommandSpec& def) {
  if (!takesChangeOptions(def)) return "";
  return takesMissingOk(def) ? " [--missing-ok] [--dry-run] [--diff]" : " [--dry-run] [--diff]";
}

std::string changeOptionsHelp(const CommandSpec& def) {
  if (!takesChangeOptions(def)) return "";
  std::string text;
  if (takesMissingOk(def))
    text +=
        "      --missing-ok         a section (or file) that is not there is no change, not an\n"
        "                           error\n";
  text +=
      "      --dry-run            compute and check the change, write nothing, report it as if\n"
      "                           it had been made\n"
      "      --diff               also print the change: a unified diff, or with --json the\n"
      "                           states before and after\n";
  return text;
}

void printChange(const Invocation& inv, const ChangeReport& report) {
  if (inv.json) {
    Json result = Json::object();
    result["changed"] = report.changed;
    result["dryRun"] = inv.change.dryRun;
    for (auto it = report.fields.begin(); it != report.fields.end(); ++it)
      result[it.key()] = it.value();
    if (inv.change.diff) {
      Json diff = Json::object();
      diff["before"] = report.before;
      diff["after"] = report.after;
      result["diff"] = diff;
    }
    printJson(result);
    return;
  }
  // -q drops the result line only: a diff is asked for on its own.
  std::string text;
  if (!inv.quiet) {
    text = report.subject + (report.changed ? ": changed" : ": unchanged");
    if (inv.change.dryRun) text += " (dry run, nothing written)";
    text += "\n";
  }
  for (const std::string& note : report.notes) text += note + "\n";
  if (inv.change.diff && report.changed)
    text += unifiedDiff(report.beforeText, report.afterText, report.beforeLabel, report.afterLabel);
  printText(text);
}

std::string unifiedDiff(const std::string& before, const std::string& after,
                        const std::string& beforeLabel, const std::string& afterLabel,
                        int context) {
  if (before == after) return "";
  std::vector<std::string> a = splitLines(before), b = splitLines(after);
  // Common lines at both ends are kept as they are; only the middle is searched.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) head++;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    tail++;
  std::vector<Edit> edits(head, KEEP);
  middleEdits(a, head, a.size() - tail, b, head, b.size() - tail, edits);
  edits.insert(edits.end(), tail, KEEP);

  // Each edit's line positions in a and b.
  std::vector<size_t> posA(edits.size() + 1), posB(edits.size() + 1);
  for (size_t i = 0; i < edits.size(); i++) {
    posA[i + 1] = posA[i] + (edits[i] != ADD ? 1 : 0);
    posB[i + 1] = posB[i] + (edits[i] != REMOVE ? 1 : 0);
  }

  std::string out = "--- " + beforeLabel + "\n+++ " + afterLabel + "\n";
  const size_t ctx = static_cast<size_t>(std::max(context, 0));
  size_t i = 0;
  while (i < edits.size()) {
    if (edits[i] == KEEP) {
      i++;
      continue;
    }
    // A hunk runs from ctx lines before this change to ctx lines after the last change that
    // lies within 2 * ctx kept lines of the one before it.
    size_t start = i > ctx ? i - ctx : 0;
    size_t end = i;
    size_t j = i;
    while (j < edits.size()) {
      if (edits[j] != KEEP) {
        end = j + 1;
        j++;
        continue;
      }
      size_t run = j;
      while (run < edits.size() && edits[run] == KEEP) run++;
      if (run == edits.size() || run - j > 2 * ctx) break;
      j = run;
    }
    end = std::min(edits.size(), end + ctx);
    out += "@@ -" + range(posA[start], posA[end] - posA[start]) + " +" +
           range(posB[start], posB[end] - posB[start]) + " @@\n";
    for (size_t e = start; e < end; e++) {
      if (edits[e] == ADD)
        appendLine(out, '+', b[posB[e]]);
      else
        appendLine(out, static_cast<char>(edits[e]), a[posA[e]]);
    }
    i = end;
  }
  return out;
}

std::string maskedValue(bool differsFromBefore) {
  return differsFromBefore ? "******** (changed)" : "********";
}

}  // namespace zavagt
