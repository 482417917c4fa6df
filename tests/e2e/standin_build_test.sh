#!/usr/bin/env bash
# Configures and builds the plain program against the stand-in headers of tests/standin,
# as on a system with O_PATH and no /proc/self/fd (FreeBSD) and with F_FULLFSYNC (macOS);
# checks what the configuration chose, then that the program so built replaces the file
# a link leads to in another directory by following the link step by step, and that it
# splits and joins with its syncs falling back where F_FULLFSYNC is refused.
#   standin_build_test.sh SOURCE_DIR [CMAKE_ARGUMENTS...]
set -euo pipefail
source_dir=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

build=$scratch/build
cmake -S "$source_dir" -B "$build" "$@" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  "-DCMAKE_CXX_FLAGS=-U__linux__ -isystem $source_dir/tests/standin" > "$scratch/configure.log" ||
  { cat "$scratch/configure.log"; fail "configure"; }
config=$build/generated/platform_config.h
for choice in "O_PATH 1" "PROC_SELF_FD 0" "F_FULLFSYNC 1" "DIOCGMEDIASIZE 1"; do
  grep -qx "#define QUARMEL_HAVE_$choice" "$config" ||
    fail "expected QUARMEL_HAVE_$choice in $config, found: $(grep "QUARMEL_HAVE_${choice% *} " "$config")"
done
cmake --build "$build" --target quarmex > "$scratch/build.log" || { cat "$scratch/build.log"; fail "build"; }
quarmex=$build/quarmex

# -J through a link into another directory: the file it leads to is replaced, the link stays.
run=$scratch/run
mkdir -p "$run/elsewhere"
printf 'the old file' > "$run/elsewhere/target"
ln -s elsewhere/target "$run/x"
printf 'new ' > "$run/x.001"
printf 'data' > "$run/x.002"
(cd "$run" && "$quarmex" -J x.001 > join.log 2> join.err) || { cat "$run/join.err"; fail "-J"; }
printf 'Creating merged file `x`.\nComplete size: 8 in 2 files.\n%s\n%s\nDone!\n' \
  "Processing file \`x.001'..." "Processing file \`x.002'..." | cmp - "$run/join.log" ||
  fail "-J output: $(cat "$run/join.log")"
[[ -s $run/join.err ]] && fail "-J wrote to standard error: $(cat "$run/join.err")"
[[ $(readlink "$run/x") == elsewhere/target ]] || fail "the link did not stay"
[[ $(cat "$run/elsewhere/target") == "new data" ]] || fail "the file behind the link"

# A split and its join, each file synced before it is named.
head -c 300000 /dev/urandom > "$run/data"
mkdir "$run/out"
if command -v strace > /dev/null; then
  # Each of the 3 pieces and then their directory: F_FULLFSYNC (51), which Linux refuses,
  # then the plain sync. The pieces are synced on threads of their own together: a file a
  # thread keeps each call whole.
  (cd "$run" && strace -ff -qq -e trace=fcntl,fdatasync -o "$scratch/syncs" \
    "$quarmex" -s data 100k > split.log) || fail "-s"
  cat "$scratch"/syncs.* > "$scratch/syncs"
  full=$(grep -c "fcntl([0-9]*, 0x33 .*= -1 EINVAL" "$scratch/syncs" || true)
  plain=$(grep -c 'fdatasync([0-9]*) *= 0' "$scratch/syncs" || true)
  [[ $full == 4 && $plain == 4 ]] ||
    fail "expected 4 refused F_FULLFSYNC and 4 fdatasync, saw $full and $plain: $(cat "$scratch/syncs")"
else
  echo "strace is not on the PATH: the syncs are not looked at"
  (cd "$run" && "$quarmex" -s data 100k > split.log) || fail "-s"
fi
(cd "$run/out" && "$quarmex" -j ../data.001 > join.log) || fail "-j"
cmp "$run/data" "$run/out/data" || fail "the joined file differs"
echo "the stand-in build chose the link walk and F_FULLFSYNC, and runs"
