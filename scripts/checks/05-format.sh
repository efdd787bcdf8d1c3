#!/usr/bin/env bash
# Fails when a C++ source differs from what clang-format makes of it with the
# repository's .clang-format. Texts kept as byte escapes may opt out between
# "// clang-format off" and "// clang-format on". To fix: clang-format -i FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  mapfile -t sources < <(find src include tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
fi
[ ${#sources[@]} -gt 0 ] || { echo "format: no C++ sources found" >&2; exit 1; }

if ! clang-format --dry-run -Werror "${sources[@]}"; then
  echo "format: the files above differ from .clang-format (clang-format -i FILE)" >&2
  exit 1
fi
echo "format: ${#sources[@]} files as .clang-format wants them"
