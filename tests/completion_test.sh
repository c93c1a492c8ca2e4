#!/usr/bin/env bash
# The bash completion of zavagt, sourced into a bare bash (bash --norc --noprofile) as the
# bash-completion package or a user sources it, then asked as bash asks a completion function:
# COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT set for a command line, the registered
# function called, COMPREPLY read. Then held to the tool itself: every command and option that
# --help lists is offered, and every option offered is one the tool takes. When the
# bash-completion package is installed, the lines are completed again with it loaded.
#
#   bash --norc --noprofile completion_test.sh SCRIPT TOOL
set -uo pipefail

script=$(realpath "$1") tool=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Two install homes. Of home's config/ only the descriptors name agents: ab (two versions, one
# agent), qx; not the ini file, a name in the wrong case, nor a directory named like a descriptor.
home=$work/home other=$work/other
mkdir -p "$home/config/dd_dd_1.xml" "$other/config" "$work/cwd/dir1"
touch "$home/config/ab_dd_062100.xml" "$home/config/ab_dd_062300.xml" "$home/config/qx_dd_1.xml" \
  "$home/config/ab.ini" "$home/config/zz_dd_1.XML" "$home/config/host_ab.cfg" \
  "$other/config/ot_dd_1.xml" "$work/cwd/data.cfg" "$work/cwd/notes.txt"
cd "$work/cwd" || exit 1

# Completes LINE (the cursor at its end) and sets reply to the sorted words offered. The words
# are split at blanks and, as bash splits them (COMP_WORDBREAKS), around the '=' of --NAME=VALUE.
complete_line() {
  local line=$1 w
  COMP_WORDS=()
  for w in $line; do
    if [[ $w == --*=* ]]; then
      COMP_WORDS+=("${w%%=*}" "=")
      [[ -n ${w#*=} ]] && COMP_WORDS+=("${w#*=}")
    else
      COMP_WORDS+=("$w")
    fi
  done
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local prev=${COMP_WORDS[COMP_CWORD - 1]-}
  "$function" zavagt "${COMP_WORDS[COMP_CWORD]}" "$prev"
  reply=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  reply=${reply% }
}

# LINE is offered exactly the words given (none: nothing).
expect() {
  local line=$1
  shift
  local want
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  want=${want% }
  complete_line "$line"
  [[ $reply == "$want" ]] || fail "$mode: '$line' offered [$reply], expected [$want]"
}

# LINE is offered at least the words given before "--not", and none of those after it.
expect_some() {
  local line=$1 w excluded=0
  shift
  complete_line "$line"
  for w; do
    if [[ $w == --not ]]; then
      excluded=1
    elif ((excluded)) && [[ " $reply " == *" $w "* ]]; then
      fail "$mode: '$line' offered $w: [$reply]"
    elif ((!excluded)) && [[ " $reply " != *" $w "* ]]; then
      fail "$mode: '$line' did not offer $w: [$reply]"
    fi
  done
}

# The command lines; mode says whether the bash-completion package is loaded.
run_cases() {
  export MORVEXHOME=$home
  # Command words.
  expect 'zavagt con' config
  expect 'zavagt config s' set show
  expect 'zavagt runas ' get set
  expect 'zavagt config -' --help -h
  expect_some 'zavagt ' config meta basic zel dirs runas help --not show get
  expect_some 'zavagt help ' config meta runas --not help show
  expect_some 'zavagt help config ' show set delete validate check --not get
  expect 'zavagt frobnicate '
  expect 'zavagt --home '"$home"' frobnicate '
  # Options: a command's own, the change options and the global ones among its arguments; before
  # the command word only the global ones.
  expect_some 'zavagt config set --' --suffix --instance --force --all-findings --lock-wait \
    --dry-run --diff --json --help --home --trace --not --missing-ok --version --show-secrets -s
  expect_some 'zavagt config delete ab basic --' --missing-ok --dry-run --lock-wait
  expect_some 'zavagt config set -' -s -i -f -h --suffix --not -a -t
  expect_some 'zavagt meta ab --' --json --help --not --suffix --dry-run --version
  expect_some 'zavagt -' --home --trace --help --version -h --not --json --suffix
  expect 'zavagt config show --sh' --show-secrets
  expect 'zavagt config check -- -'
  # Product codes, from the install home's descriptors: $MORVEXHOME, or --home wherever the tool
  # takes it, the last one winning.
  expect 'zavagt config show ' ab qx
  expect 'zavagt meta a' ab
  expect 'zavagt --home '"$other"' meta ' ot
  expect 'zavagt --home='"$other"' meta ' ot
  expect 'zavagt meta --home '"$other"' ' ot
  expect 'zavagt --home '"$other"' meta --home '"$home"' ' ab qx
  expect 'zavagt --home '"$other"' --trace all config show -s x ' ot
  expect 'zavagt --home '"$work"'/nowhere meta '
  MORVEXHOME='' expect 'zavagt meta '
  # The operand after the agent, and the second of a one-operand command, name no agent.
  expect 'zavagt config set ab '
  expect 'zavagt meta ab '
  expect 'zavagt config set ab basic '
  # Option values: an agent, a directory, nothing for a suffix.
  expect 'zavagt config check -a ' ab qx
  expect 'zavagt config check --agent=q' qx
  expect 'zavagt config show ab -s '
  expect 'zavagt --home d' dir1
  expect 'zavagt --home=d' dir1
  expect 'zavagt meta ab --home d' dir1
  # File operands.
  expect 'zavagt config check d' data.cfg dir1
  expect 'zavagt config check -a ab n' notes.txt
  expect 'zavagt runas get n' notes.txt
  expect 'zavagt runas set n' notes.txt

  # Only the part of the word before the cursor counts.
  COMP_WORDS=(zavagt config)
  COMP_CWORD=1
  COMP_LINE='zavagt config'
  COMP_POINT=8
  COMPREPLY=()
  "$function" zavagt con zavagt
  [[ ${COMPREPLY[*]} == config ]] || fail "$mode: 'zavagt con|fig' offered [${COMPREPLY[*]}]"
}

# Whatever the tool's --help and each command's synopsis list is offered, and every option
# offered is one the tool takes: a flag ends nowhere but at the --help after it, an option with
# a value takes the next word (a flag taken for one that needs a value would swallow --help).
check_against_tool() {
  export MORVEXHOME=$home
  local line name words w group sub status
  local -a synopses=()
  mapfile -t synopses < <("$tool" --help | sed -n 's/^  zavagt //p')
  ((${#synopses[@]} > 5)) || fail "zavagt --help lists no commands"
  for line in "${synopses[@]}"; do
    name=$(awk '{ n = $1; if ($2 ~ /^[a-z]+$/) n = n " " $2; print n }' <<<"$line")
    group=${name% *} sub=${name#* }
    if [[ $name == *' '* ]]; then
      expect_some "zavagt $group " "$sub"
    else
      expect_some 'zavagt ' "$name"
    fi
    words=$(grep -o '\[--\?[a-z][a-z-]*' <<<"$line" | tr -d '[' | tr '\n' ' ')
    # shellcheck disable=SC2086
    expect_some "zavagt $name -" $words
    complete_line "zavagt $name -"
    for w in $reply; do
      _zavagt_command "$name"
      if [[ $valued == *" $w="* ]]; then
        "$tool" $name "$w" value --help >/dev/null 2>&1
      else
        "$tool" $name "$w" --help >/dev/null 2>&1
      fi
      status=$?
      ((status == 0)) || fail "zavagt $name $w --help exits $status: the completion offers an option the tool does not take"
    done
  done
  complete_line 'zavagt -'
  for w in $reply; do
    _zavagt_command ''
    if [[ $valued == *" $w="* ]]; then
      "$tool" "$w" "$work" --help >/dev/null 2>&1
    else
      "$tool" "$w" --help >/dev/null 2>&1
    fi
    status=$?
    ((status == 0)) || fail "zavagt $w --help exits $status"
  done
}

# shellcheck source=/dev/null
. "$script" || fail "sourcing $script"
function=$(complete -p zavagt 2>/dev/null | sed -n 's/^complete -F \([^ ]*\) zavagt$/\1/p')
[[ -n $function ]] || fail "the script does not register a function for zavagt: $(complete -p zavagt 2>&1)"
if [[ -n $function ]]; then
  mode="bash alone"
  run_cases
  check_against_tool
  package=/usr/share/bash-completion/bash_completion
  if [[ -r $package ]]; then
    # shellcheck source=/dev/null
    . "$package"
    . "$script"
    mode="with bash-completion"
    run_cases
  else
    echo "the bash-completion package is not installed: completed without it only"
  fi
fi
((failures == 0)) || exit 1
echo "completion checked"
