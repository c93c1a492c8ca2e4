// The JSON answers of the zavagt tool against the description of each object in the manual page
// (docs/zavagt.1, section JSON OUTPUT): every command, on success and on failure, prints exactly
// one JSON object of the shape the page gives, so that the page and the output cannot drift
// apart. The tool runs as a program against a fresh copy of examples/home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"
#include "zav.h"

#ifndef ZAVAGT_TOOL
#error "ZAVAGT_TOOL must name the built zavagt program"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testutil::readFile;
using testutil::writeFile;

std::string sourceDir() {
  const char* dir = std::getenv("ZAVAGT_TEST_SOURCE");
  return dir ? dir : ".";
}

// ---------------------------------------------------------------------------------------------
// The page's form of a type: string, number, bool, null, "text", A | B, [T], {*: T},
// {"member": T, "optional"?: T, ...} and names of the objects it defines.

struct Type;
struct Member {
  std::string name;
  bool optional = false;
  std::vector<Type> type;  // one element: the member's type
};

struct Type {
  enum Kind { STRING, NUMBER, BOOL, NUL, LITERAL, LIST, MAP, OBJECT, NAME, EITHER } kind = NUL;
  std::string text;             // LITERAL: the text; NAME: the name
  std::vector<Type> inner;      // LIST, MAP: the element; EITHER: the alternatives
  std::vector<Member> members;  // OBJECT, in their order
};

class SchemaParser {
 public:
  explicit SchemaParser(std::string text) : text_(std::move(text)) {}

  // false with a message in error when the text is not one type and nothing after it.
  bool parse(Type& type, std::string& error) {
    if (!parseType(type) || (skip(), pos_ != text_.size())) {
      error = "at offset " + std::to_string(pos_) + " of: " + text_;
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) pos_++;
  }
  bool eat(char c) {
    skip();
    if (pos_ < text_.size() && text_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool quoted(std::string& out) {
    skip();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    size_t end = text_.find('"', pos_ + 1);
    if (end == std::string::npos) return false;
    out = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    return true;
  }
  bool word(std::string& out) {
    skip();
    size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) pos_++;
    out = text_.substr(start, pos_ - start);
    return !out.empty();
  }

  bool parseType(Type& type) {
    Type first;
    if (!parseOne(first)) return false;
    if (!eat('|')) {
      type = first;
      return true;
    }
    type = Type();
    type.kind = Type::EITHER;
    type.inner.push_back(first);
    do {
      Type next;
      if (!parseOne(next)) return false;
      type.inner.push_back(next);
    } while (eat('|'));
    return true;
  }

  bool parseOne(Type& type) {
    type = Type();
    if (eat('[')) {
      type.kind = Type::LIST;
      type.inner.emplace_back();
      return parseType(type.inner[0]) && eat(']');
    }
    if (eat('{')) {
      if (eat('*')) {
        type.kind = Type::MAP;
        type.inner.emplace_back();
        return eat(':') && parseType(type.inner[0]) && eat('}');
      }
      type.kind = Type::OBJECT;
      if (eat('}')) return true;
      do {
        Member m;
        if (!quoted(m.name)) return false;
        m.optional = eat('?');
        m.type.emplace_back();
        if (!eat(':') || !parseType(m.type[0])) return false;
        type.members.push_back(m);
      } while (eat(','));
      return eat('}');
    }
    if (quoted(type.text)) {
      type.kind = Type::LITERAL;
      return true;
    }
    std::string name;
    if (!word(name)) return false;
    static const std::map<std::string, Type::Kind> kinds = {{"string", Type::STRING},
                                                            {"number", Type::NUMBER},
                                                            {"bool", Type::BOOL},
                                                            {"null", Type::NUL}};
    auto found = kinds.find(name);
    type.kind = found == kinds.end() ? Type::NAME : found->second;
    type.text = name;
    return true;
  }

  const std::string text_;
  size_t pos_ = 0;
};

// The objects of the page's JSON OUTPUT section, by the name each entry gives (".TP", ".B
// name", ".nf", the type, ".fi").
std::map<std::string, Type> pageObjects() {
  std::string page = readFile(sourceDir() + "/../docs/zavagt.1");
  size_t start = page.find("\n.SH JSON OUTPUT\n");
  EXPECT_NE(start, std::string::npos) << "the manual page has no JSON OUTPUT section";
  size_t end = page.find("\n.SH ", start + 1);
  std::vector<std::string> lines;
  for (size_t at = start + 1; at < end;) {
    size_t eol = page.find('\n', at);
    lines.push_back(page.substr(at, eol - at));
    at = eol + 1;
  }
  std::map<std::string, Type> objects;
  for (size_t i = 0; i + 2 < lines.size(); i++) {
    if (lines[i] != ".TP" || lines[i + 1].rfind(".B ", 0) != 0 || lines[i + 2] != ".nf") continue;
    std::string name = lines[i + 1].substr(3), text;
    size_t j = i + 3;
    for (; j < lines.size() && lines[j] != ".fi"; j++) text += lines[j] + "\n";
    EXPECT_LT(j, lines.size()) << name << ": no .fi";
    EXPECT_EQ(text.find('\\'), std::string::npos) << name << ": a roff escape in the type";
    Type type;
    std::string error;
    EXPECT_TRUE(SchemaParser(text).parse(type, error)) << name << ": " << error;
    EXPECT_TRUE(objects.emplace(name, type).second) << name << " is described twice";
  }
  return objects;
}

// Whether value has the type; where it does not, why says what and where.
bool matches(const std::map<std::string, Type>& objects, const Type& type, const Json& value,
             const std::string& where, std::string& why) {
  auto fail = [&](const std::string& what) {
    why = where + ": " + what + ", not " + value.dump();
    return false;
  };
  switch (type.kind) {
    case Type::STRING:
      return value.is_string() || fail("a string");
    case Type::NUMBER:
      return value.is_number() || fail("a number");
    case Type::BOOL:
      return value.is_boolean() || fail("a bool");
    case Type::NUL:
      return value.is_null() || fail("null");
    case Type::LITERAL:
      return (value.is_string() && value.get<std::string>() == type.text) ||
             fail("\"" + type.text + "\"");
    case Type::NAME: {
      auto found = objects.find(type.text);
      if (found == objects.end()) return fail("the undescribed object " + type.text);
      return matches(objects, found->second, value, where, why);
    }
    case Type::EITHER: {
      std::string reasons;
      for (const Type& t : type.inner) {
        if (matches(objects, t, value, where, why)) return true;
        reasons += "\n  " + why;
      }
      why = where + ": none of the alternatives:" + reasons;
      return false;
    }
    case Type::LIST: {
      if (!value.is_array()) return fail("a list");
      for (size_t i = 0; i < value.size(); i++)
        if (!matches(objects, type.inner[0], value[i], where + "[" + std::to_string(i) + "]", why))
          return false;
      return true;
    }
    case Type::MAP: {
      if (!value.is_object()) return fail("an object");
      for (auto it = value.begin(); it != value.end(); ++it)
        if (!matches(objects, type.inner[0], it.value(), where + "." + it.key(), why)) return false;
      return true;
    }
    case Type::OBJECT: {
      if (!value.is_object()) return fail("an object");
      size_t next = 0;  // members come in the page's order
      for (auto it = value.begin(); it != value.end(); ++it) {
        size_t m = next;
        while (m < type.members.size() && type.members[m].name != it.key()) m++;
        if (m == type.members.size()) return fail("no member \"" + it.key() + "\" out of order");
        for (size_t skipped = next; skipped < m; skipped++)
          if (!type.members[skipped].optional)
            return fail("the member \"" + type.members[skipped].name + "\"");
        if (!matches(objects, type.members[m].type[0], it.value(), where + "." + it.key(), why))
          return false;
        next = m + 1;
      }
      for (; next < type.members.size(); next++)
        if (!type.members[next].optional)
          return fail("the member \"" + type.members[next].name + "\"");
      return true;
    }
  }
  return fail("a known type");
}

// ---------------------------------------------------------------------------------------------

struct Result {
  int status;
  std::string out;
  std::string err;
};

class ToolJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    fs::copy(sourceDir() + "/../examples/home", home_, fs::copy_options::recursive);
    objects_ = pageObjects();
  }

  // Runs the tool with MORVEXHOME naming the copy and no trace settings; standard input holds
  // input.
  Result run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string inPath = tmp_.file("stdin");
    writeFile(inPath, input);
    std::vector<std::string> argv = {ZAVAGT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, inPath);
  }

  // Runs the tool as run does, within an address space of at most limitKiB (set by the shell, as
  // `ulimit -v` does).
  Result runWithinMemory(const std::vector<std::string>& args, unsigned long limitKiB) {
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "ulimit -v " + std::to_string(limitKiB) + " && exec \"$0\" \"$@\"",
        ZAVAGT_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, "/dev/null");
  }

  Result spawn(std::vector<std::string> argv, const std::string& inPath) {
    std::string outPath = tmp_.file("stdout"), errPath = tmp_.file("stderr");
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string entry = *e;
      if (entry.rfind("MORVEXHOME=", 0) != 0 && entry.rfind("VTB_TRACE", 0) != 0)
        env.push_back(entry);
    }
    env.push_back("MORVEXHOME=" + home_);
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(inPath.c_str(), O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 ||
          dup2(err, 2) != 2)
        _exit(126);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                  readFile(outPath), readFile(errPath)};
  }

  // Standard output as one JSON object of the page's object name; false (with the failure
  // recorded) when it is not.
  bool holdsObject(const Result& r, const std::string& name, Json& value) {
    value = Json::parse(r.out, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      ADD_FAILURE() << "standard output is not one JSON object:\n" << r.out << r.err;
      return false;
    }
    auto found = objects_.find(name);
    if (found == objects_.end()) {
      ADD_FAILURE() << "the manual page describes no object " << name;
      return false;
    }
    std::string why;
    if (!matches(objects_, found->second, value, name, why)) {
      ADD_FAILURE() << why << "\n" << r.out;
      return false;
    }
    return true;
  }

  std::string configFile() {
    ZAV::CharStar host = ZAV::Util::getHostName().c_str();
    return home_ + "/config/" + host.get() + "_ux.cfg";
  }

  testutil::TempDir tmp_;
  std::string home_;
  std::map<std::string, Type> objects_;
};

// The commands that --help lists: its lines "  zavagt WORD [WORD] OPERANDS...".
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> commands;
  size_t at = 0;
  while ((at = help.find("\n  zavagt ", at)) != std::string::npos) {
    at += 10;
    std::string line = help.substr(at, help.find('\n', at) - at), name;
    for (size_t pos = 0; pos < line.size();) {
      size_t blank = line.find(' ', pos);
      std::string w = line.substr(pos, blank == std::string::npos ? blank : blank - pos);
      bool lower = !w.empty();
      for (char c : w) lower = lower && std::islower(static_cast<unsigned char>(c));
      if (!lower) break;
      name += (name.empty() ? "" : " ") + w;
      if (blank == std::string::npos) break;
      pos = blank + 1;
    }
    commands.push_back(name);
  }
  return commands;
}

std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> out;
  size_t blank = command.find(' ');
  out.push_back(command.substr(0, blank));
  if (blank != std::string::npos) out.push_back(command.substr(blank + 1));
  return out;
}

const char kGood[] =
    "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=zhost }  ]\n]\n"
    "INSTANCE=web [\n\tSECTION=logfile:a [ { LOGNAME=a }  { PATH=/a }  ]\n]\n";
// Valid as a stream, but the descriptor knows no key COLOR.
const char kUnfit[] =
    "INSTANCE=web [\n\tSECTION=logfile:a [ { LOGNAME=a } { PATH=/a } { COLOR=r } ] ]\n";

// Each command's answer on success and on failure, in one sequence on one home (a step may
// rely on what the steps before it made): the exit status, the object the page describes and,
// for a failure, the error code.
TEST_F(ToolJsonTest, EveryCommandAnswersWithTheObjectThePageDescribes) {
  const std::string good = tmp_.file("good.cfg"), unfit = tmp_.file("unfit.cfg");
  const std::string broken = tmp_.file("broken.cfg"), program = tmp_.file("agent-bin");
  writeFile(good, kGood);
  writeFile(unfit, kUnfit);
  writeFile(broken, "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  { =v }  ]\n]\n");
  writeFile(program, "#!/bin/sh\n", 0755);
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const std::string user = me->pw_name;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* object;
    const char* code;                       // error.code of a failure
    std::function<void(const Json&)> more;  // what else the answer must say
  };
  const std::vector<Case> cases = {
      // An installed agent without a file has the empty configuration.
      {{"config", "show", "ux"},
       0,
       "configuration",
       nullptr,
       [](const Json& v) { EXPECT_EQ(v["instances"], Json::array()); }},
      {{"config", "validate", "ux"}, 0, "config validate", nullptr, nullptr},
      {{"config", "show", "zz"}, 1, "failure", "NotInstalled", nullptr},
      {{"config", "validate", "zz"}, 1, "failure", "NotInstalled", nullptr},
      {{"config", "set", "ux", "basic", "HOSTNAME=zh", "ENCRYPTIONKEY=k1"},
       0,
       "config set",
       nullptr,
       [](const Json& v) { EXPECT_EQ(v["changed"], true); }},
      {{"config", "set", "ux", "basic", "HOSTNAME=zh2", "--diff", "--dry-run"},
       0,
       "config set",
       nullptr,
       [](const Json& v) {
         const Json& section = v["diff"]["after"]["instances"][0]["sections"][0];
         EXPECT_EQ(section["secrets"], Json::array({"ENCRYPTIONKEY"}));
         EXPECT_EQ(section["entries"]["ENCRYPTIONKEY"], "********");
       }},
      // Refused: the findings the change adds ride with the error.
      {{"config", "set", "ux", "basic", "PORTNUMBER=x"},
       1,
       "failure",
       "Refused",
       [](const Json& v) {
         ASSERT_EQ(v["findings"].size(), 1u);
         EXPECT_EQ(v["findings"][0]["code"], "not-numeric");
       }},
      {{"config", "show", "ux"},
       0,
       "configuration",
       nullptr,
       [](const Json& v) {
         const Json& section = v["instances"][0]["sections"][0];
         EXPECT_EQ(section["secrets"], Json::array({"ENCRYPTIONKEY"}));
         EXPECT_EQ(section["entries"]["ENCRYPTIONKEY"], "********");
       }},
      {{"config", "delete", "ux", "basic", "HOSTNAME", "--diff"},
       0,
       "config delete",
       nullptr,
       nullptr},
      {{"config", "delete", "ux", "logfile:none"}, 1, "failure", "NoSuchSection", nullptr},
      {{"config", "check", good},
       0,
       "config check",
       nullptr,
       [](const Json& v) {
         EXPECT_EQ(v["instances"], 2);
         EXPECT_EQ(v["sections"], 2);
         EXPECT_FALSE(v.contains("findings"));
       }},
      {{"config", "check", "ux", good},
       0,
       "config check",
       nullptr,
       [](const Json& v) { EXPECT_EQ(v["findings"], Json::array()); }},
      {{"config", "check", broken},
       1,
       "failure",
       "NotAStream",
       [&](const Json& v) {
         EXPECT_EQ(v["error"]["path"], broken);
         EXPECT_EQ(v["error"]["line"], 2);
         EXPECT_EQ(v["error"]["column"], 34);
       }},
      {{"config", "check", "ux", unfit},
       1,
       "failure",
       "Invalid",
       [](const Json& v) { EXPECT_EQ(v["findings"][0]["code"], "unknown-key"); }},
      {{"config", "check", tmp_.file("missing.cfg")}, 1, "failure", "NoSuchFile", nullptr},
      {{"meta", "ux"},
       0,
       "meta",
       nullptr,
       [](const Json& v) {
         std::map<std::string, bool> repeatable;
         for (const Json& s : v["sections"]) repeatable[s["name"]] = s["repeatable"];
         EXPECT_FALSE(repeatable["basic"]);
         EXPECT_TRUE(repeatable["logfile"]);
         EXPECT_TRUE(v["sections"][0]["sectionLabel"].is_null());
         std::set<std::string> secret;
         for (const Json& p : v["sections"][0]["properties"])
           if (p["secret"]) secret.insert(p["name"]);
         EXPECT_EQ(secret, std::set<std::string>{"ENCRYPTIONKEY"});
       }},
      {{"meta", "zz"}, 1, "failure", "NoSuchFile", nullptr},
      {{"basic", "get", "ux"}, 0, "basic get", nullptr, nullptr},
      {{"basic", "get", "zz"}, 1, "failure", "NotInstalled", nullptr},
      {{"basic", "set", "ux", "ENCRYPTIONKEY=k2", "--diff"},
       0,
       "basic set",
       nullptr,
       [](const Json& v) {
         EXPECT_EQ(v["secrets"], Json::array({"ENCRYPTIONKEY"}));
         EXPECT_EQ(v["diff"]["after"]["ENCRYPTIONKEY"], "******** (changed)");
       }},
      {{"basic", "get", "ux"},
       0,
       "basic get",
       nullptr,
       [](const Json& v) {
         EXPECT_EQ(v["secrets"], Json::array({"ENCRYPTIONKEY"}));
         EXPECT_EQ(v["settings"]["ENCRYPTIONKEY"], "********");
       }},
      {{"basic", "set", "ux", "PORTNUMBER=x"},
       1,
       "failure",
       "Refused",
       [](const Json& v) { EXPECT_EQ(v["findings"][0]["key"], "PORTNUMBER"); }},
      {{"zel", "ux"}, 0, "zel", nullptr, nullptr},
      {{"zel", "zz"}, 1, "failure", nullptr, nullptr},
      {{"dirs", "ux"}, 0, "dirs", nullptr, nullptr},
      {{"dirs", "zz"},
       1,
       "dirs failure",
       nullptr,
       [](const Json& v) { EXPECT_TRUE(v["agentDir"].is_null()); }},
      {{"agents"},
       0,
       "agents",
       nullptr,
       [](const Json& v) { EXPECT_EQ(v["agents"][0]["productCode"], "ux"); }},
      {{"agents", "extra"}, 2, "failure", "Usage", nullptr},
      {{"config", "set", "ux", "basic", "HOSTNAME=zh4", "--backup"},
       0,
       "config set",
       nullptr,
       [](const Json& v) {
         const std::string backup = v["backup"];
         EXPECT_EQ(backup.back(), '~');
         EXPECT_TRUE(fs::exists(backup)) << backup;
       }},
      {{"runas", "get", program},
       0,
       "runas get",
       nullptr,
       [](const Json& v) { EXPECT_EQ(v["user"], ""); }},
      {{"runas", "get", tmp_.file("missing")}, 1, "failure", "NoSuchFile", nullptr},
      {{"runas", "set", program, "-u", user, "-g", "root", "--diff"},
       0,
       "runas set",
       nullptr,
       [](const Json& v) { EXPECT_EQ(v["diff"]["after"]["mode"].get<std::string>()[0], '6'); }},
      {{"runas", "get", program},
       0,
       "runas get",
       nullptr,
       [&](const Json& v) { EXPECT_EQ(v["user"], user); }},
      {{"runas", "set", tmp_.file("missing"), "-u", user}, 1, "failure", nullptr, nullptr},
  };

  std::set<std::string> succeeded, failed;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const std::string command =
        c.args[0] == "config" || c.args[0] == "basic" || c.args[0] == "runas"
            ? c.args[0] + " " + c.args[1]
            : c.args[0];
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    Json value;
    if (!holdsObject(r, c.object, value)) continue;
    (c.status == 0 ? succeeded : failed).insert(command);
    if (c.code != nullptr) {
      EXPECT_EQ(value["error"]["code"], c.code);
    }
    if (c.status != 0) {
      // The failure is told on standard error as well, as without --json.
      EXPECT_NE(r.err.find("zavagt: " + command + ": "), std::string::npos) << r.err;
    }
    if (c.more) c.more(value);
  }

  // Every command the tool lists is described, and answered above both ways.
  Result help = run({"--help"});
  for (const std::string& command : listedCommands(help.out)) {
    SCOPED_TRACE(command);
    EXPECT_EQ(objects_.count(command), 1u) << "the manual page does not describe " << command;
    EXPECT_EQ(succeeded.count(command), 1u) << "no successful run of " << command;
    EXPECT_EQ(failed.count(command), 1u) << "no failed run of " << command;
  }
}

// A usage error once the command is known: the failure object with the tool's code Usage and
// exit status 2, whether the arguments could be parsed or not; before the command is known,
// text alone.
TEST_F(ToolJsonTest, UsageErrorsOfAKnownCommandAreFailureObjects) {
  Result help = run({"--help"});
  std::vector<std::string> commands = listedCommands(help.out);
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    for (const char* bad : {"--no-such-option", "-Z"}) {
      std::vector<std::string> args = words(command);
      args.push_back("--json");
      args.push_back(bad);
      SCOPED_TRACE(command + " " + bad);
      Result r = run(args);
      EXPECT_EQ(r.status, 2);
      Json value;
      if (!holdsObject(r, "failure", value)) continue;
      EXPECT_EQ(value["error"]["code"], "Usage");
      EXPECT_EQ(value["findings"], Json::array());
      EXPECT_NE(r.err.find("Try 'zavagt " + command + " --help'."), std::string::npos) << r.err;
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      // --json before an option that wants a value, and after operands the command refuses.
      {{"config", "show", "--json", "ux", "-s"}, "option -s (--suffix) needs a value"},
      {{"meta", "--json"}, "missing operand: expected PC"},
      {{"config", "show", "../ux", "--json"}, "not a product code: ../ux"},
      {{"config", "check", "ux", "-a", "ux", "f", "--json"},
       "the agent is given twice: as an operand and with --agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2);
    Json value;
    if (!holdsObject(r, "failure", value)) continue;
    EXPECT_EQ(value["error"]["message"], c.message);
    EXPECT_TRUE(value["error"]["path"].is_null());
  }
  // "--" ends the options: a --json after it is an operand (here a product code without a
  // descriptor), and the answer is text.
  Result r = run({"meta", "--", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"frobnicate", "--json"}, {"config", "--json"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
  // --help stays text.
  r = run({"meta", "--json", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: zavagt meta", 0), 0u) << r.out;
}

// -q drops the line that only says a command succeeded; answers and JSON stay.
TEST_F(ToolJsonTest, QuietDropsSuccessLinesOnly) {
  const std::string good = tmp_.file("good.cfg");
  writeFile(good, kGood);
  struct Case {
    std::vector<std::string> args;
    bool silent;  // whether -q leaves standard output empty
  } cases[] = {
      {{"config", "set", "ux", "basic", "HOSTNAME=q1"}, true},
      {{"config", "set", "ux", "basic", "HOSTNAME=q1"}, true},  // unchanged
      {{"config", "delete", "ux", "basic", "MIRROR"}, true},
      {{"config", "validate", "ux"}, true},
      {{"config", "check", good}, true},
      {{"config", "check", "ux", good}, true},
      {{"basic", "set", "ux", "HOSTNAME=q2"}, true},
      {{"config", "show", "ux"}, false},
      {{"meta", "ux"}, false},
      {{"basic", "get", "ux"}, false},
      {{"zel", "ux"}, false},
      {{"dirs", "ux"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("-q");
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result quiet = run(args);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    if (c.silent)
      EXPECT_EQ(quiet.out, "");
    else
      EXPECT_NE(quiet.out, "");
    args.back() = "--quiet";
    args.push_back("--json");
    Json value = Json::parse(run(args).out, nullptr, false);
    EXPECT_TRUE(value.is_object());
  }
  // A requested diff is no success line.
  Result r = run({"config", "set", "ux", "basic", "HOSTNAME=q3", "-q", "--diff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("--- " + configFile() + "\n", 0), 0u) << r.out;
  // Failures are told all the same.
  r = run({"config", "check", tmp_.file("missing.cfg"), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
}

// config check names the agent as the other commands do, first; -a keeps working.
TEST_F(ToolJsonTest, ConfigCheckTakesTheAgentAsItsFirstOperand) {
  const std::string unfit = tmp_.file("unfit.cfg");
  writeFile(unfit, kUnfit);
  Result positional = run({"config", "check", "ux", unfit});
  Result option = run({"config", "check", unfit, "-a", "ux"});
  EXPECT_EQ(positional.status, 1);
  EXPECT_EQ(positional.out, option.out);
  EXPECT_EQ(positional.err, option.err);
  EXPECT_NE(positional.out.find("error unknown-key"), std::string::npos) << positional.out;
  Result both = run({"config", "check", "ux", unfit, "-a", "ux"});
  EXPECT_EQ(both.status, 2);
  Result bad = run({"config", "check", "../ux", unfit});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "zavagt: config check: not a product code: ../ux\n"
            "Try 'zavagt config check --help'.\n");
}

#if defined(__SANITIZE_ADDRESS__)
#define ZAVT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAVT_ADDRESS_SANITIZER 1
#endif
#endif

// Memory that runs out ends the command with its one line on standard error and, under --json,
// the failure object on standard output.
TEST_F(ToolJsonTest, OutOfMemoryIsAFailureObject) {
#ifdef ZAVT_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  // A million entries: a few hundred MB as a configuration in memory.
  std::string text = "INSTANCE= [\n\tSECTION=basic [ { HOSTNAME=z }  ]\n\tSECTION=other [ ";
  for (int i = 0; i < 1000000; i++) text += "{ k" + std::to_string(i) + "=v }  ";
  text += "]\n]\n";
  writeFile(configFile(), text);
  Result r = runWithinMemory({"config", "show", "ux", "--json"}, 96 * 1024);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zavagt: out of memory\n");
  Json value;
  if (holdsObject(r, "failure", value)) {
    EXPECT_EQ(value["error"]["code"], "OutOfMemory");
  }
  // Without --json, nothing on standard output.
  r = runWithinMemory({"config", "show", "ux"}, 96 * 1024);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

// The page's form is read strictly: a member out of place, one missing, one undescribed, a
// wrong type are each told apart.
TEST(ToolJsonSchema, MatchingIsStrict) {
  std::map<std::string, Type> objects;
  Type type;
  std::string error;
  ASSERT_TRUE(
      SchemaParser("{\"a\": string | null, \"b\"?: [number], \"c\": {*: bool}}").parse(type, error))
      << error;
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {R"({"a": "x", "b": [1, 2], "c": {"k": true}})", true},
      {R"({"a": null, "c": {}})", true},
      {R"({"c": {}, "a": null})", false},             // order
      {R"({"a": null})", false},                      // missing
      {R"({"a": null, "c": {}, "d": 1})", false},     // undescribed
      {R"({"a": 1, "c": {}})", false},                // type
      {R"({"a": "x", "b": ["1"], "c": {}})", false},  // element type
      {R"({"a": "x", "c": {"k": "yes"}})", false},    // map value type
      {R"(["a"])", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(matches(objects, type, Json::parse(c.value), "v", why), c.ok) << c.value << why;
  }
  for (const char* bad : {"{\"a\" string}", "[string", "string |", "{\"a\": string,}", "x y"}) {
    Type t;
    EXPECT_FALSE(SchemaParser(bad).parse(t, error)) << bad;
  }
}

}  // namespace
