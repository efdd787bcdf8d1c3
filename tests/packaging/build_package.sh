#!/bin/sh
# Builds the Debian package the Debian way, from a copy of the source tree
# (dpkg-buildpackage writes its results beside the tree it builds, and must
# not write beside the real one):
#   build_package.sh SOURCE_DIR OUT_DIR
# leaves OUT_DIR/quorvale-mon_*.deb, its -dbgsym package, .changes and
# .buildinfo, and the build's log in OUT_DIR/build.log.
set -eu
source_dir=$1
rm -rf "$2"
mkdir -p "$2/quorvale-mon"
out=$(cd "$2" && pwd)
tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude=./debian/.debhelper \
  --exclude=./obj-* -cf - . | tar -C "$out/quorvale-mon" -xf -
cd "$out/quorvale-mon"
if ! dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  exit 1
fi
