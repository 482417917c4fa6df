#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck over the program's sources; any finding
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/static-checks
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF > /dev/null

sources=(src/*.cc)
# clang-tidy counts the warnings it hides in system headers on stderr; only findings count.
clang-tidy --quiet -p "$build" "${sources[@]}" 2> >(grep -v 'warnings generated' >&2)
# Both builds, so that the console-only code is checked too.
for console in 0 1; do
  cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
    --enable=warning,performance,portability --inline-suppr \
    -I src -DQUARMEL_CONSOLE=$console -DQUARMEL_VERSION='"0"' -D_GNU_SOURCE \
    "${sources[@]}"
done
echo "static checks: clean"
