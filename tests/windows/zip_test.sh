#!/usr/bin/env bash
# The Windows zip made from the cross-compiled programs: one folder holding both programs,
# the licence, the README and the manual as a web page or as text, and nothing of a Unix
# install; two runs give the same bytes.
#   zip_test.sh BUILD_DIR SOURCE_DIR VERSION
# Exits with 77 (skipped) where unzip is not on the PATH.
set -euo pipefail
build=$1 source_dir=$2 version=$3
command -v unzip > /dev/null || { echo "skipped: unzip is not on the PATH"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for run in 1 2; do
  (cd "$scratch" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/zip$run" > cpack.log) ||
    fail "cpack: $(cat "$scratch/cpack.log")"
done
folder=quarmel-$version-win64
zip=$scratch/zip1/$folder.zip
[[ -f $zip ]] || fail "no $folder.zip, but: $(ls "$scratch/zip1")"
cmp "$zip" "$scratch/zip2/$folder.zip" || fail "two cpack runs gave different zips"

listed=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')
wanted="$folder/LICENSE.txt $folder/README.md $folder/quarmel.exe $folder/quarmel.(html|txt) $folder/quarmex.exe "
[[ $listed =~ ^$wanted$ ]] || fail "the zip holds: $listed"
# No links: every entry is a file or a folder.
! unzip -Zl "$zip" | grep -q '^l' || fail "the zip holds a symbolic link"

unzip -q "$zip" -d "$scratch/unpacked"
cmp "$source_dir/LICENSE" "$scratch/unpacked/$folder/LICENSE.txt" || fail "LICENSE.txt"
cmp "$source_dir/README.md" "$scratch/unpacked/$folder/README.md" || fail "README.md"
for program in quarmel quarmex; do
  head -c 2 "$scratch/unpacked/$folder/$program.exe" | grep -q '^MZ$' ||
    fail "$program.exe is no Windows program"
done
for manual in "$scratch/unpacked/$folder"/quarmel.{html,txt}; do
  [[ -f $manual ]] && break
done
grep -q "Quarmel $version" "$manual" || fail "the manual does not give the version $version"
grep -q 'Whatcha wanna do' "$manual" || fail "the manual lacks its DIAGNOSTICS"
echo "windows zip: ok"
