/*
 * Builds the text of the bash completion script by setting generated case branches between three
 * fixed pieces of shell code. bashCompletionScript walks commands() once: commandBranch turns each
 * entry's options and operand synopsis into a branch of _zavagt_command, while the group and
 * command words are gathered for the branches that wordsBranch makes for _zavagt_words. The pieces
 * fit in one order only, since kHead and kMiddle each end inside an open case statement that the
 * next piece closes. At completion time the shell functions in kTail work from the arrays and
 * strings those branches set.
 */
#include "completion.h"

#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"

namespace zavagt {

namespace {

// The word as one single-quoted shell word.
std::string shellWord(const std::string& word) {
  // Inside single quotes the shell has no escape, so a quote in the word closes the quoting, adds
  // an escaped quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the script offers for an operand or an option's value named so in the synopses: "pc",
// "file", "dir", or "-" for nothing (a section name, a KEY=VALUE, a user name: the script has
// nothing to list them from).
std::string kindOf(const std::string& name) {
  // The match is exact, so brackets and trailing dots must be gone before the call; operandsOf
  // strips them.
  if (name == "PC") return "pc";
  if (name == "FILE") return "file";
  if (name == "DIR") return "dir";
  return "-";
}

// One word of a synopsis. An operand of kind "-" is kept as well, because it still takes up a
// position and may count as required.
struct Operand {
  std::string kind;
  bool optional;
  bool repeats;
};

// The operands of a synopsis such as "[PC] FILE" or "PC SECTION[:ID] [KEY...]".
std::vector<Operand> operandsOf(const std::string& synopsis) {
  std::vector<Operand> operands;
  size_t start = 0;
  while (start < synopsis.size()) {
    size_t end = synopsis.find(' ', start);
    // The last word has no space after it. Its end is the end of the text, and start then lands
    // one past that, which ends the loop.
    if (end == std::string::npos) end = synopsis.size();
    std::string word = synopsis.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row give an empty word, and front() and back() below need at least one
    // character.
    if (word.empty()) continue;
    Operand o = {"", false, false};
    // The brackets come off before the dots are looked for, because the dots stand inside them:
    // "[KEY...]" becomes "KEY...", then "KEY", both optional and repeating.
    if (word.front() == '[' && word.back() == ']') {
      o.optional = true;
      word = word.substr(1, word.size() - 2);
    }
    if (word.size() > 3 && word.compare(word.size() - 3, 3, "...") == 0) {
      o.repeats = true;
      word.resize(word.size() - 3);
    }
    o.kind = kindOf(word);
    operands.push_back(o);
  }
  return operands;
}

// The kinds of the operand at each position, the last entry standing for every later one: each
// entry the kinds that fit there joined by '+', or "-". An operand can stand anywhere from the
// count of required ones before it up to its own place, and anywhere later once it or one
// before it repeats.
std::string operandKinds(const std::string& synopsis) {
  std::vector<Operand> operands = operandsOf(synopsis);
  std::string out;
  // p is the number of operands already typed. It runs one past the last operand, so the final
  // entry says what fits after all of them: "-" unless one repeats. "[PC] FILE" gives 'file+pc'
  // 'file' '-': the first word may be either, the second only the file, and a third gets nothing.
  for (size_t p = 0; p <= operands.size(); p++) {
    // A set, so that two operands of one kind give it once; it also puts the kinds in alphabetical
    // order.
    std::set<std::string> kinds;
    size_t required = 0;
    bool repeated = false;
    for (size_t j = 0; j < operands.size(); j++) {
      // Updated before the test, so a repeating operand counts for itself as well as for those
      // after it: "FILE..." gives 'file' 'file', and the last entry serves every later position.
      repeated = repeated || operands[j].repeats;
      if (p >= required && (p <= j || repeated) && operands[j].kind != "-")
        kinds.insert(operands[j].kind);
      // Counted after the test, so that required holds only the operands before this one. In "PC
      // FILE" the file needs p of at least 1 and is not offered as the first word.
      if (!operands[j].optional) required++;
    }
    std::string entry;
    for (const std::string& k : kinds) entry += (entry.empty() ? "" : "+") + k;
    out += (out.empty() ? "" : " ") + shellWord(entry.empty() ? std::string("-") : entry);
  }
  return out;
}

// One branch of _zavagt_command: the option words of the parse of key ("" before the command
// word), those that take a value, and the operand kinds.
std::string commandBranch(const std::string& key, const CommandSpec* def) {
  std::string options, valued;
  // With def null these are the options that may stand before the command word.
  for (const ScannedOption& o : scannedOptions(def)) {
    std::vector<std::string> words;
    if (o.longName) words.push_back(std::string("--") + o.longName);
    if (o.letter) words.push_back(std::string("-") + o.letter);
    for (const std::string& w : words) {
      options += (options.empty() ? "" : " ") + shellWord(w);
      // Both spellings get an entry, since the script looks up the word as typed: an option --out
      // with letter o and value name FILE adds "--out=file -o=file ".
      if (o.valueName) valued += w + "=" + kindOf(o.valueName) + " ";
    }
  }
  // Before the command word there are no operands to describe. The single "-" only fills the
  // array, as the script passes the command words to offer there instead.
  std::string operands = def ? operandKinds(def->operands) : "-";
  // The space put before valued lets the script find the first entry by the same " WORD=" pattern
  // as the others, and the space after each entry ends its kind. The key is quoted, so a name of
  // two words is one case pattern.
  return "    " + shellWord(key) + ")\n      options=(" + options +
         ")\n      valued=" + shellWord(" " + valued) + "\n      operands=(" + operands +
         ")\n      ;;\n";
}

// One branch of _zavagt_words: the words that may follow key ("" for the command word).
std::string wordsBranch(const std::string& key, const std::vector<std::string>& words) {
  // The words keep the order they are given in; an empty list would give an empty array.
  std::string list;
  for (const std::string& w : words) list += (list.empty() ? "" : " ") + shellWord(w);
  return "    " + shellWord(key) + ") following=(" + list + ") ;;\n";
}

// These are raw strings: backslashes and quotes reach the script as written, but a closing
// parenthesis directly followed by a double quote would end the literal. The text stops inside the
// case of _zavagt_command, so branches must follow it.
const char* const kHead =
    R"(# Bash completion of zavagt.                                      -*- shell-script -*-
#
# Made by zavagt from its own command table; made anew with each build, so not to be edited.
# Sourced by the bash-completion package from its completions directory, or by hand
# (. zavagt) without it: it uses nothing of that package's.

# Sets, for the command named $1 ("" for what stands before the command word): options, the
# array of its option words; valued, " WORD=KIND ..." for those that take a value; operands, the
# array of the kinds of its operands by position, the last entry standing for every later one. A kind is pc, file, dir or
# - (nothing to offer); several that fit one place are joined by '+'. Fails for an unknown name.
_zavagt_command() {
  case $1 in
)";

// The catch-all has to come after the generated branches, as bash takes the first pattern that
// matches. Its failure status matters: _zavagt offers nothing for an unknown command.
const char* const kMiddle = R"(    *) return 1 ;;
  esac
}

# Sets following, the array of the command words that may follow $1: the command groups and commands for "",
# the subcommands of a group. Fails when $1 is neither.
_zavagt_words() {
  case $1 in
)";

// The helpers share the local variables of _zavagt, which bash lets called functions read and set.
// _zavagt_command must run before _zavagt_scan, which needs valued, and the scan before
// _zavagt_complete_here, which needs count, pending and ended. home stays unset until a --home is
// read, and only then is it passed on; otherwise _zavagt_products falls back to MORVEXHOME. For
// "zavagt config show u" the first scan stops at config, a group, so the name becomes "config
// show"; the second scan counts no operands and operands[0] decides what u is completed from.
const char* const kTail = R"(    *) return 1 ;;
  esac
}

# Adds to COMPREPLY, each after the text $1, the words ($3...) that begin with $2.
_zavagt_add() {
  local pre=$1 cur=$2 w
  shift 2
  for w; do
    [[ $w == "$cur"* ]] && COMPREPLY+=("$pre$w")
  done
  return 0
}

# Adds the product codes of the agents whose deployment descriptors (PC_dd_VERSION.xml) lie in
# the config/ directory of the install home $3, else of $MORVEXHOME.
_zavagt_products() {
  local pre=$1 cur=$2 home=${3-${MORVEXHOME-}} f pc seen=' ' restore
  [[ -n $home ]] || return 0
  # The line holds the home as typed: a leading ~ is not expanded yet.
  [[ ${home%%/*} == \~ ]] && home=$HOME${home#\~}
  restore=$(shopt -p nullglob failglob)
  shopt -s nullglob
  shopt -u failglob
  local files=("$home"/config/*_dd_*.xml)
  eval "$restore"
  for f in "${files[@]}"; do
    [[ -f $f ]] || continue
    f=${f##*/}
    pc=${f%%_dd_*}
    [[ -n $pc && $seen != *" $pc "* ]] || continue
    seen+="$pc "
    _zavagt_add "$pre" "$cur" "$pc"
  done
}

# Adds what fits an operand or an option's value of the kinds $3 (joined by '+'), each after
# the text $1, beginning with $2; $4 is the install home given on the line, when one is.
_zavagt_values() {
  local pre=$1 cur=$2 kinds=+$3+ name flag=
  if [[ $kinds == *+pc+* ]]; then
    _zavagt_products "$pre" "$cur" ${4+"$4"}
  fi
  [[ $kinds == *+dir+* ]] && flag=-d
  [[ $kinds == *+file+* ]] && flag=-f
  if [[ -n $flag ]]; then
    # Outside a completion (sourced and called by hand) there is no completion to set options of.
    compopt -o filenames 2>/dev/null
    while IFS= read -r name; do
      COMPREPLY+=("$pre$name")
    done < <(compgen "$flag" -- "$cur")
  fi
  return 0
}

# Walks words[i] up to words[n-1] as the tool's parse reads them, $valued naming the options that
# take a value: count is the number of operands, pending the option whose value the cursor's
# word is, ended set after "--", home the value of the last --home. With $1 "first" the walk
# stops at the first operand, i then naming it.
_zavagt_scan() {
  local word
  count=0 pending='' ended=''
  while ((i < n)); do
    word=${words[i]}
    if [[ -z $ended && $word == -?* ]]; then
      i=$((i + 1))
      if [[ $word == -- ]]; then
        ended=1
      elif [[ $word == --home=* ]]; then
        home=${word#--home=}
      elif [[ $word != *=* && $valued == *" $word="* ]]; then
        if ((i == n)); then
          pending=$word
          return 0
        fi
        [[ $word == --home ]] && home=${words[i]}
        i=$((i + 1))
      fi
      continue
    fi
    [[ $1 == first ]] && return 0
    count=$((count + 1))
    i=$((i + 1))
  done
  return 0
}

# Completes the cursor's word where the walk (_zavagt_scan) ended: the value of an option, an
# option, else an operand of the kinds that operands gives for its place ($1...: the words to
# offer there instead, before the command word).
_zavagt_complete_here() {
  local opt=${valueof:-$pending} kind last=$((${#operands[@]} - 1))
  if [[ -n $opt ]]; then
    [[ $valued == *" $opt="* ]] || return 0
    kind=${valued#*" $opt="}
    _zavagt_values "$pre" "$cur" "${kind%% *}" ${home+"$home"}
  elif [[ -z $ended && $cur == -* ]]; then
    _zavagt_add "$pre" "$cur" "${options[@]}"
  elif [[ $# -gt 0 ]]; then
    _zavagt_add "$pre" "$cur" "$@"
  else
    ((count < last)) || count=$last
    _zavagt_values "$pre" "$cur" "${operands[count]}" ${home+"$home"}
  fi
  return 0
}

_zavagt() {
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]-} pre='' valueof='' word i n joined=0
  local valued count pending ended home
  local -a words=() options operands following
  # Only the part of the word before the cursor is completed.
  if [[ -n ${COMP_LINE+set} && -n ${COMP_POINT+set} ]]; then
    local line=${COMP_LINE:0:COMP_POINT}
    while [[ -n $cur && $line != *"$cur" ]]; do cur=${cur%?}; done
  fi
  # The words before it, with what bash splits at '=' (COMP_WORDBREAKS) joined again:
  # "--home", "=", "DIR" is the one word "--home=DIR".
  for ((i = 0; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((joined)); then
      words[-1]+=$word
      joined=0
    elif [[ $word == = && ${#words[@]} -gt 1 && ${words[-1]} == --?* && ${words[-1]} != *=* ]]
    then
      words[-1]+='='
      joined=1
    else
      words+=("$word")
    fi
  done
  if ((joined)); then
    valueof=${words[-1]%=}
    unset 'words[-1]'
  elif [[ $cur == = && ${#words[@]} -gt 1 && ${words[-1]} == --?* ]]; then
    valueof=${words[-1]}
    unset 'words[-1]'
    cur=
  elif [[ $cur == --*=* ]]; then
    valueof=${cur%%=*}
    pre=$valueof=
    cur=${cur#*=}
  fi
  n=${#words[@]}

  # The global options, up to the command word.
  _zavagt_command ''
  i=1
  _zavagt_scan first
  if ((i >= n)); then
    _zavagt_words ''
    # help is the tool's own word, not a command of the table.
    _zavagt_complete_here "${following[@]}" help
    return 0
  fi
  local name=${words[i]}
  if [[ $name == help ]]; then
    # help [GROUP] [COMMAND]: the words of a command line.
    if ((i + 1 == n)); then
      _zavagt_words ''
      _zavagt_add '' "$cur" "${following[@]}"
    elif ((i + 2 == n)) && _zavagt_words "${words[i + 1]}"; then
      _zavagt_add '' "$cur" "${following[@]}"
    fi
    return 0
  fi
  if _zavagt_words "$name"; then
    # Between a group and its subcommand only --help stands.
    if ((i + 1 == n)); then
      if [[ $cur == -* ]]; then
        _zavagt_add '' "$cur" --help -h
      else
        _zavagt_add '' "$cur" "${following[@]}"
      fi
      return 0
    fi
    i=$((i + 1))
    name+=" ${words[i]}"
  fi
  _zavagt_command "$name" || return 0
  i=$((i + 1))
  _zavagt_scan all
  _zavagt_complete_here
  return 0
}

complete -F _zavagt zavagt
)";

}  // namespace

std::string bashCompletionScript() {
  std::string script = kHead;
  // The empty key is what _zavagt passes first, to read the options up to the command word.
  script += commandBranch("", nullptr);
  // The command groups and one-word commands in the order --help lists them.
  std::vector<std::string> first;
  // A vector of pairs rather than a map, which would sort the groups and lose the table's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const CommandSpec& def : commands()) {
    // The key must be spelled as _zavagt puts it together: the group, one space, the subcommand,
    // or the single word alone.
    script += commandBranch(commandName(def), &def);
    if (def.group == nullptr) {
      first.push_back(def.name);
      continue;
    }
    bool known = false;
    // g.first is a std::string, so groups are compared by their text and not by pointer.
    for (auto& g : groups)
      if (g.first == def.group) {
        g.second.push_back(def.name);
        known = true;
      }
    // A group enters both lists at its first command only. Its later commands join the same entry
    // even if others stand between them, which matters because bash would never reach a second
    // branch for the same word.
    if (!known) {
      first.push_back(def.group);
      groups.push_back({def.group, {def.name}});
    }
  }
  script += kMiddle;
  script += wordsBranch("", first);
  // Only groups get a branch. For a one-word command _zavagt_words therefore fails, which is how
  // _zavagt knows that no subcommand follows.
  for (const auto& g : groups) script += wordsBranch(g.first, g.second);
  script += kTail;
  return script;
}

}  // namespace zavagt
