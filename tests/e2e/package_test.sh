#!/usr/bin/env bash
# Builds the release programs in a scratch tree, installs them into a scratch prefix,
# packages them as a .deb (twice, for the same bytes), checks it with lintian when that is
# installed, unpacks it into a scratch root, and runs the installed and the packaged
# programs through a split and a join. The tests' own build carries sanitizers,
# whose shared runtimes a release neither has nor depends on.
#   package_test.sh SOURCE_DIR VERSION [CMAKE_ARGUMENTS...]
# Exits with 77, which CTest counts as skipped, where a tool it needs is not on the PATH.
set -euo pipefail
missing=()
for tool in dpkg-deb dpkg-shlibdeps file man objdump; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  echo "skipped: not on the PATH: ${missing[*]} (of dpkg-dev, file, man-db and binutils)"
  exit 77
fi
source_dir=$1
version=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Splits and joins a file with `program` and checks every byte and message of it.
round_trip() {
  local program=$1 where=$scratch/run
  rm -rf "$where" && mkdir -p "$where/out"
  head -c 3000000 /dev/urandom > "$where/data.bin"
  (cd "$where" && "$program" -s data.bin 1M > split.log) || fail "$program -s"
  printf 'Splitting data.bin into 3 pieces.\n%s\n%s\n%s\n' \
    "data.bin.001			1048576 bytes" "data.bin.002			1048576 bytes" \
    "data.bin.003			902848 bytes" | cmp - "$where/split.log" || fail "split output"
  # Without a controlling terminal the console build prints no piece lines.
  (cd "$where/out" && setsid -w "$program" -j ../data.bin.001 > join.log) || fail "$program -j"
  {
    printf 'Creating merged file `data.bin`.\nComplete size: 3000000 in 3 files.\n'
    if [[ $(basename "$program") == quarmel ]]; then
      printf '\n'
    else
      printf "Processing file \`../data.bin.00%d'...\n" 1 2 3
    fi
    printf 'Done!\n'
  } | cmp - "$where/out/join.log" || fail "join output of $program"
  cmp "$where/data.bin" "$where/out/data.bin" || fail "joined bytes of $program"
}

# Completes `quarmel -j ` in the run directory with the completion installed under `root`,
# loaded by its command name as bash-completion loads it.
check_completion() {
  local root=$1 command completed
  for command in quarmel quarmex; do
    completed=$(cd "$scratch/run" && bash --norc --noprofile -c '
      source "$0/$1" && COMP_WORDS=("$1" -j "") && COMP_CWORD=2 && _quarmel &&
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' "$root/share/bash-completion/completions" "$command")
    [[ $completed == $'data.bin.001\nout' ]] || fail "completion of $command under $root: $completed"
  done
}

build=$scratch/build
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
  > "$scratch/configure.log" || fail "configure: $(cat "$scratch/configure.log")"
cmake --build "$build" > "$scratch/build.log" || fail "build: $(cat "$scratch/build.log")"

# The NEEDED entries of a program, sorted, on one line.
needed_by() {
  objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }' | sort | tr '\n' ' '
}
# The value of a cache entry of the build tree `build`.
cached() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
# The compile commands of the programs' own sources in the build tree `build`, one a line:
# CMake writes each command on a line of its own, ending in the source it compiles.
program_compile_commands() {
  grep '^ *"command": ' "$1/compile_commands.json" | grep -e ' -c [^ ]*/src/[^ /]*\.cc"' || true
}

# Whether the packages `first` and `second` are the same bytes. Debug information that the
# caller's flags ask for names the directories of the sources and of the build, and the
# programs' build IDs are taken over it: from two trees, such packages are the same but for
# those IDs and the checksums of the programs.
same_package() {
  local first=$1 second=$2 tree program
  cmp -s "$first" "$second" && return 0
  [[ " $(cached "$build" CMAKE_CXX_FLAGS) " =~ \ -g[0-3]?\  ]] || return 1
  for tree in "$scratch/same-1" "$scratch/same-2"; do
    rm -rf "$tree"
    dpkg-deb -R "$first" "$tree"
    for program in "$tree"/usr/bin/quarmel "$tree"/usr/bin/quarmex; do
      objcopy --remove-section=.note.gnu.build-id "$program"
    done
    first=$second
  done
  diff -r -x md5sums "$scratch/same-1" "$scratch/same-2" > /dev/null
}
# What a program needs, against what the C library and the compiler's runtime are made of:
# glibc's libc, its loader and libm, which clang names on every link; and where the C++
# runtime is `shared`, one of libstdc++ and libc++, with what comes with it (libgcc_s's
# unwinder; libc++abi and libunwind). Nothing else, such as a sanitizer's runtime.
check_needed() {
  local program=$1 runtime=$2 needed entry cxx_runtime=
  needed=$(needed_by "$program")
  [[ " $needed " == *" libc.so.6 "* ]] || fail "$program needs no C library: $needed"
  for entry in $needed; do
    case $entry in
      ld-linux*.so.* | libc.so.6 | libm.so.6) ;;
      libstdc++.so.6 | libc++.so.1)
        [[ $runtime == shared ]] || fail "$program, with its C++ runtime built in, needs $needed"
        [[ -z $cxx_runtime ]] || fail "$program needs two C++ runtimes: $needed"
        cxx_runtime=$entry
        ;;
      libgcc_s.so.1 | libc++abi.so.1 | libunwind.so.1)
        [[ $runtime == shared ]] || fail "$program, with its C++ runtime built in, needs $needed"
        ;;
      *) fail "$program needs $entry: $needed" ;;
    esac
  done
  [[ $runtime != shared || -n $cxx_runtime ]] || fail "$program needs no C++ runtime: $needed"
}
# The level of checked calls in the compile commands of the build tree `build`: the one the
# caller's flags set, where they set one, and then no other; otherwise `level`, which the
# build sets after taking away any the compiler sets by itself.
check_fortify_level() {
  local build=$1 level=$2 caller wanted command levels
  caller=$(grep -o -e '-[DU] *_FORTIFY_SOURCE[=0-9]*' <<< \
    "$(cached "$build" CMAKE_CXX_FLAGS) $(cached "$build" CMAKE_CXX_FLAGS_RELEASE)" | tr '\n' ' ') || true
  wanted=${caller:-"-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=$level "}
  while IFS= read -r command; do
    levels=$(grep -o -e '-[DU] *_FORTIFY_SOURCE[=0-9]*' <<< "$command" | tr '\n' ' ') || true
    [[ $levels == "$wanted" ]] || fail "checked calls of level $levels where $wanted was wanted: $command"
  done <<< "$(program_compile_commands "$build")"
}

# By default the programs link the C++ runtime as the system has it, and the package
# depends on it.
for program in quarmel quarmex; do
  check_needed "$build/$program" shared
done
# Every source of the programs is built with the level of checked calls that the caller
# gives, or else with the highest that the compiler and the C library know, and with the
# stack clash probes and, on x86, the control-flow marks where the compiler takes them.
level=2
[[ $(cached "$build" QUARMEL_HAVE_FORTIFY_SOURCE_3) == 1 ]] && level=3
commands=$(program_compile_commands "$build")
[[ -n $commands ]] || fail "no compile command of the programs' sources"
check_fortify_level "$build" "$level"
wanted=()
[[ $(cached "$build" QUARMEL_HAVE_STACK_CLASH_PROTECTION) == 1 ]] && wanted+=(-fstack-clash-protection)
[[ $(cached "$build" QUARMEL_HAVE_CF_PROTECTION) == 1 ]] && wanted+=(-fcf-protection)
if [[ $(uname -m) == x86_64 && $(cached "$build" CMAKE_CXX_COMPILER_ID) == GNU ]]; then
  ((${#wanted[@]} == 2)) || fail "GCC on x86-64 takes every hardening flag, yet the build has: ${wanted[*]}"
fi
while IFS= read -r command; do
  for flag in "${wanted[@]}"; do
    [[ $command == *" $flag "* ]] || fail "compiled without $flag: $command"
  done
done <<< "$commands"

# With the C++ runtime built in, the programs need only the C library and its loader; a
# level of checked calls that the caller gives is the one every source is built with.
static=$scratch/static
static_flags=${CXXFLAGS:-}
[[ $static_flags =~ -[DU]\ *_FORTIFY_SOURCE ]] || static_flags+=" -D_FORTIFY_SOURCE=1"
CXXFLAGS=$static_flags cmake -S "$source_dir" -B "$static" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DQUARMEL_STATIC_RUNTIME=ON -DCMAKE_INSTALL_DOCDIR=share/doc/quarmel-$version \
  "$@" > "$scratch/configure-static.log" || fail "configure: $(cat "$scratch/configure-static.log")"
cmake --build "$static" > "$scratch/build-static.log" || fail "build: $(cat "$scratch/build-static.log")"
for program in quarmel quarmex; do
  check_needed "$static/$program" built-in
done
check_fortify_level "$static" "$level"
# The documents go where CMAKE_INSTALL_DOCDIR says.
cmake --install "$static" --prefix "$scratch/static-prefix" > /dev/null
for file in LICENSE NEWS; do
  [[ -e $scratch/static-prefix/share/doc/quarmel-$version/$file ]] ||
    fail "no $file in the CMAKE_INSTALL_DOCDIR given"
done

# `cmake --install --strip` lays out bin/, the manual pages, the completion, the licence
# and the release notes under the prefix, and nothing that only the Debian package needs.
cmake --install "$build" --prefix "$scratch/prefix" --strip > /dev/null
for file in bin/quarmel bin/quarmex share/man/man1/quarmel.1.gz share/man/man1/quarmex.1.gz \
  share/bash-completion/completions/quarmel share/bash-completion/completions/quarmex \
  share/doc/quarmel/LICENSE share/doc/quarmel/NEWS; do
  [[ -e $scratch/prefix/$file ]] || fail "cmake --install gave no $file"
done
for file in share/doc/quarmel/copyright share/doc/quarmel/changelog.gz share/lintian; do
  [[ ! -e $scratch/prefix/$file ]] || fail "cmake --install gave $file, which is the Debian package's"
done
cmp "$source_dir/LICENSE" "$scratch/prefix/share/doc/quarmel/LICENSE" || fail "the installed LICENSE"
# The Debian files, as the package takes them.
cmake --install "$build" --prefix "$scratch/prefix" --component debian > /dev/null
[[ $(readlink "$scratch/prefix/share/man/man1/quarmex.1.gz") == quarmel.1.gz ]] ||
  fail "quarmex.1.gz is not a link to quarmel.1.gz"
[[ $(readlink "$scratch/prefix/share/bash-completion/completions/quarmex") == quarmel ]] ||
  fail "the completion of quarmex is not a link to that of quarmel"
MANWIDTH=80 man -l "$scratch/prefix/share/man/man1/quarmex.1.gz" 2> "$scratch/man.err" |
  grep -q 'quarmel, quarmex' || fail "man -l does not show the page: $(cat "$scratch/man.err")"
# Compressed with -9n: the header's first nine bytes are gzip's mark and method, no flags
# (so no name), a zero time and the mark of the best compression.
for file in share/man/man1/quarmel.1.gz share/doc/quarmel/changelog.gz; do
  header=$(head -c 9 "$scratch/prefix/$file" | od -An -tx1 | tr -d ' \n')
  [[ $header == 1f8b08000000000002 ]] || fail "$file was not made with gzip -9n: $header"
done
gzip -dc "$scratch/prefix/share/man/man1/quarmel.1.gz" | grep -qx ".Os Quarmel $version" ||
  fail "the manual does not give the version $version"
cmp "$source_dir/packaging/lintian-overrides" "$scratch/prefix/share/lintian/overrides/quarmel" ||
  fail "the installed lintian overrides are not the checked-in ones"
gzip -dc "$scratch/prefix/share/doc/quarmel/changelog.gz" | head -1 |
  grep -qx "quarmel ($version) unstable; urgency=medium" || fail "the changelog does not begin with $version"
if command -v dpkg-parsechangelog > /dev/null; then
  gzip -dc "$scratch/prefix/share/doc/quarmel/changelog.gz" > "$scratch/changelog"
  [[ $(dpkg-parsechangelog -l "$scratch/changelog" -S Version) == "$version" ]] ||
    fail "dpkg-parsechangelog does not read the changelog"
fi
grep -q '^License: Expat$' "$scratch/prefix/share/doc/quarmel/copyright" ||
  fail "the copyright file names no licence"
# Stripped of symbols and of the compilers' notes; position-independent, relocations
# read-only before main, checked calls and stack canaries.
for program in quarmel quarmex; do
  installed=$scratch/prefix/bin/$program
  sections=$(readelf -SW "$installed")
  [[ $sections != *.symtab* && $sections != *.comment* ]] || fail "$program is not stripped"
  readelf -hW "$installed" | grep -q 'Type: *DYN' || fail "$program is not position-independent"
  readelf -dW "$installed" | grep -q 'FLAGS_1.*NOW' || fail "$program is not bound at start"
  readelf -lW "$installed" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
  symbols=$(readelf --dyn-syms -W "$installed")
  [[ $symbols == *__stack_chk_fail* ]] || fail "$program has no stack protection"
  [[ $symbols =~ __[a-z]+_chk ]] || fail "$program calls no checked function"
done
round_trip "$scratch/prefix/bin/quarmel"
check_completion "$scratch/prefix"

# The README's uninstall, run as printed but for sudo, from a tree whose build/release is
# this build, removes what an install laid out and the directories it made, and leaves
# those that were there before, empty as in Debian's /usr/local.
uninstalled=$scratch/uninstalled
mkdir -p "$uninstalled/bin" "$uninstalled/share/man" "$scratch/tree/build"
ln -s "$build" "$scratch/tree/build/release"
cmake --install "$build" --prefix "$uninstalled" --strip > /dev/null
mapfile -t recipe < <(grep -E '^sudo xargs .* < build/release/install_' "$source_dir/README.md")
((${#recipe[@]} == 2)) || fail "the README's uninstall is not two lines of xargs: ${recipe[*]}"
for line in "${recipe[@]}"; do
  (cd "$scratch/tree" && bash -c "${line#sudo }") || fail "the README's \"$line\" failed"
done
left=$(cd "$uninstalled" && find . | LC_ALL=C sort | tr '\n' ' ')
[[ $left == '. ./bin ./share ./share/man ' ]] || fail "the README's uninstall left $left"

# The Debian package: its fields, its files, and its programs at work. Two runs of cpack
# give the same bytes.
for run in 1 2; do
  (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb$run" > cpack.log) ||
    fail "cpack: $(cat "$scratch/cpack.log")"
done
shopt -s nullglob
packages=("$scratch"/deb1/quarmel_"$version"_*.deb)
((${#packages[@]} == 1)) || fail "expected one quarmel_${version}_*.deb, found: $(ls "$scratch/deb1")"
package=${packages[0]}
cmp "$package" "$scratch/deb2/${package##*/}" || fail "two cpack runs gave different packages"
[[ $(dpkg-deb -f "$package" Package) == quarmel ]] || fail "package name"
[[ $(dpkg-deb -f "$package" Version) == "$version" ]] || fail "package version"
[[ -n $(dpkg-deb -f "$package" Maintainer) ]] || fail "no maintainer"
[[ $(dpkg-deb -f "$package" Suggests) == bash-completion ]] || fail "it does not suggest bash-completion"
# One paragraph of lines under 80 columns, none of them holding a CMake list separator.
description=$(dpkg-deb -f "$package" Description)
[[ -n $description ]] || fail "no description"
while IFS= read -r line; do
  ((${#line} < 80)) || fail "a description line of ${#line} columns: $line"
  [[ $line != ' ;'* ]] || fail "a description line that begins with a list separator: $line"
done <<< "$description"
# The libraries the programs link, the C++ runtime among them, by the packages that hold
# them; the loader is the C library's.
depends=$(dpkg-deb -f "$package" Depends)
for entry in $(needed_by "$build/quarmel") $(needed_by "$build/quarmex"); do
  case $entry in
    libc.so.6 | libm.so.6) library=libc6 ;;
    libgcc_s.so.1) library=libgcc-s1 ;;
    libstdc++.so.6) library='libstdc\+\+6' ;;
    libc++.so.1) library='libc\+\+1(-[0-9]+)?' ;;
    libc++abi.so.1) library='libc\+\+abi1(-[0-9]+)?' ;;
    libunwind.so.1) library='libunwind(-[0-9]+)?' ;;
    *) continue ;;
  esac
  tr ',' '\n' <<< "$depends" | sed 's/^ *//' | grep -qE "^$library \(>= [^ )]+\)$" ||
    fail "the package depends on $depends, which holds no $entry"
done
# Any error or warning lintian has beyond the package's own overrides fails the package.
if command -v lintian > /dev/null; then
  # lintian leaves its index files in TMPDIR: in the scratch directory, they go with it.
  TMPDIR=$scratch lintian --fail-on error,warning "$package" > "$scratch/lintian.log" 2>&1 ||
    fail "lintian: $(cat "$scratch/lintian.log")"
  ! grep -E '^[EW]: ' "$scratch/lintian.log" || fail "lintian has errors or warnings"
else
  echo "lintian is not installed: the package is not checked by it"
fi
dpkg-deb -x "$package" "$scratch/root"
for file in usr/bin/quarmel usr/bin/quarmex usr/share/man/man1/quarmel.1.gz \
  usr/share/man/man1/quarmex.1.gz usr/share/bash-completion/completions/quarmel \
  usr/share/bash-completion/completions/quarmex usr/share/doc/quarmel/copyright \
  usr/share/doc/quarmel/changelog.gz usr/share/lintian/overrides/quarmel; do
  [[ -e $scratch/root/$file ]] || fail "the package holds no $file"
done
# The licence is the copyright file there, and the release notes the changelog.
for file in usr/share/doc/quarmel/LICENSE usr/share/doc/quarmel/NEWS; do
  [[ ! -e $scratch/root/$file ]] || fail "the package holds $file beside its Debian counterpart"
done
round_trip "$scratch/root/usr/bin/quarmel"
round_trip "$scratch/root/usr/bin/quarmex"
check_completion "$scratch/root/usr"
# The source tarball holds the files git tracks, and nothing else, and is made the same
# twice; unpacked, its sources build the same package, their times taken from the release
# notes.
if tracked=$(git -C "$source_dir" ls-files 2> /dev/null) && [[ -n $tracked ]]; then
  cmake --build "$build" --target package_source > "$scratch/source.log" ||
    fail "package_source: $(cat "$scratch/source.log")"
  tarball=$build/quarmel-$version.tar.gz
  [[ -f $tarball ]] || fail "package_source made no quarmel-$version.tar.gz: $(cat "$scratch/source.log")"
  # Made again, it is the same bytes: its times are the release's.
  mv "$tarball" "$scratch/first.tar.gz"
  cmake --build "$build" --target package_source > "$scratch/source.log" ||
    fail "package_source: $(cat "$scratch/source.log")"
  cmp "$scratch/first.tar.gz" "$tarball" || fail "two runs of package_source gave different tarballs"
  present=$(cd "$source_dir" && while IFS= read -r file; do
    [[ -e $file ]] && printf '%s\n' "$file"
  done <<< "$tracked" | LC_ALL=C sort)
  held=$(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort)
  [[ $held == "$(sed "s|^|quarmel-$version/|" <<< "$present")" ]] ||
    fail "the tarball's files are not the tracked ones: $(diff <(echo "$held") <(sed "s|^|quarmel-$version/|" <<< "$present") | head -20)"
  mkdir "$scratch/unpacked"
  tar -xzf "$tarball" -C "$scratch/unpacked"
  unpacked=$scratch/unpacked/quarmel-$version
  cmake -S "$unpacked" -B "$unpacked/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" \
    > "$scratch/configure-unpacked.log" || fail "configure: $(cat "$scratch/configure-unpacked.log")"
  cmake --build "$unpacked/build/release" > "$scratch/build-unpacked.log" ||
    fail "build from the tarball: $(cat "$scratch/build-unpacked.log")"
  (cd "$scratch" && cpack -G DEB --config "$unpacked/build/release/CPackConfig.cmake" \
    -B "$scratch/deb-unpacked" > cpack.log) || fail "cpack: $(cat "$scratch/cpack.log")"
  same_package "$package" "$scratch/deb-unpacked/${package##*/}" ||
    fail "the package from the tarball differs from the one from the clone"
else
  echo "the sources are not a git work tree: the source tarball is not made"
fi
echo "package and install: ok"
