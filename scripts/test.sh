#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the main
# build's tests first, then each further check in scripts/checks/ in name order
# (each is a script that exits non-zero on failure).
#
# --quick: the engineer's loop. The format check and every test that needs no
# network namespace, waits out no real time limit and needs no package, as
# many at a time as the machine has cores; no sanitizer build, no fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
quick=false
case "${1:-}" in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVALE_WERROR=ON
cmake --build "$root/build" -j"$jobs"

if $quick; then
  bash "$root/scripts/checks/05-format.sh"
  (cd "$root/build" && ctest --output-on-failure -j"$jobs" -LE 'netns|slow|package' </dev/null)
  exit 0
fi

(cd "$root/build" && ctest --output-on-failure --timeout 900 </dev/null)

for check in "$root"/scripts/checks/*.sh; do
  [ -e "$check" ] || continue
  echo "== $(basename "$check")"
  bash "$check" </dev/null
done
