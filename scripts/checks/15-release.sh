#!/usr/bin/env bash
# Builds as packagers and users build: Release with Debian's build flags
# (hardening, _FORTIFY_SOURCE=2, BIND_NOW), the tests included, warnings as
# errors, into build-release/; then runs that build's unit tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-release"
jobs=$(nproc)

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads CFLAGS, CXXFLAGS and LDFLAGS but not CPPFLAGS.
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVALE_WERROR=ON \
  -DQUORVALE_TESTS=ON -DQUORVALE_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs"
(cd "$build" && ctest -L unit -j"$jobs" --output-on-failure </dev/null)
