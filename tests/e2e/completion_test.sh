#!/usr/bin/env bash
# Loads the bash completion script into a bare bash and completes command lines in a
# scratch directory, as bash does when Tab is pressed.
#   completion_test.sh SCRIPT
set -euo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$scratch"
mkdir sub 'two words'
touch f.000 f.001 f.002 notes.txt 'a b.001' sub/p.001 sub/p.002 sub/p.bin

# Prints the completions of the words given, the last one being completed, one a line
# in sorted order; then how the programs are registered.
complete_words() {
  bash --norc --noprofile -c '
    source "$0"
    COMP_WORDS=("${@}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _quarmel
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' "$script" "$@"
}

# expect WANTED WORDS...: the completions, one a line, of the words.
expect() {
  local wanted=$1
  shift
  local got
  got=$(complete_words "$@") || fail "completing: $*"
  [[ $got == "$wanted" ]] || fail "completing '$*' gave [$got], wanted [$wanted]"
}

registered=$(bash --norc --noprofile -c 'source "$0" && complete -p quarmel quarmex' "$script")
[[ $registered == $'complete -o filenames -F _quarmel quarmel\ncomplete -o filenames -F _quarmel quarmex' ]] ||
  fail "registered as: $registered"

# The options first.
expect $'--help\n--version\n-J\n-h\n-j\n-s' quarmel ''
expect $'--help\n--version' quarmex --
expect '-j' quarmex -j
expect '' quarmel -x
# After -s any name; directories lead on.
expect $'a b.001\nf.000\nf.001\nf.002\nnotes.txt\nsub\ntwo words' quarmel -s ''
expect $'f.000\nf.001\nf.002' quarmex -s f
expect $'sub/p.001\nsub/p.002\nsub/p.bin' quarmel -s sub/
# After -j and -J only first pieces, and the directories on the way to them.
expect $'a b.001\nf.000\nf.001\nsub\ntwo words' quarmel -j ''
expect $'f.000\nf.001' quarmex -J f
expect 'sub/p.001' quarmel -j sub/
# Nothing after the name, nor after an unknown option.
expect '' quarmel -s f.000 ''
expect '' quarmel -j f.001 ''
expect '' quarmel -x ''
expect '' quarmel --help ''
echo "completion: ok"
