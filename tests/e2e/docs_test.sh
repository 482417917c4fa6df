#!/usr/bin/env bash
# Every join recipe the documents print, `cat PATTERN > FILE`, run as printed on a file cut
# into 130 pieces by the program: the result must be the file, byte for byte.
#   docs_test.sh PROGRAM DOCUMENT...
set -euo pipefail
program=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

count=0
for document in "$@"; do
  mapfile -t recipes < <(grep -ohE 'cat [^ `]+ > [^ `]+' "$document")
  ((${#recipes[@]} > 0)) || fail "$document prints no join recipe"
  for recipe in "${recipes[@]}"; do
    read -r _ pattern _ output <<< "$recipe"
    # The pieces' stem: the pattern up to its first wildcard, without the dot before it.
    before_wildcard=${pattern%%[\[*?]*}
    stem=${before_wildcard%.*}
    [[ -n $stem && $stem != */* && $output != */* ]] || fail "cannot run \"$recipe\" of $document"
    count=$((count + 1))
    work=$scratch/$count
    mkdir "$work"
    # 129 pieces of 1000 bytes and a last one of 500.
    head -c 129500 /dev/urandom > "$scratch/original"
    cp "$scratch/original" "$work/$stem"
    (cd "$work" && "$program" -s "$stem" 1000b > /dev/null) || fail "$program -s $stem 1000b"
    rm "$work/$stem"
    pieces=$(find "$work" -name "$stem.*" | wc -l)
    ((pieces == 130)) || fail "the split made $pieces pieces, not 130"
    (cd "$work" && bash -c "$recipe") || fail "\"$recipe\" of $document failed"
    cmp "$scratch/original" "$work/$output" ||
      fail "\"$recipe\" of $document does not give back the file from 130 pieces"
    echo "$document: $recipe"
  done
done
echo "$count join recipes: ok"
