#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what .clang-format makes of it, and
# lists those files. Run from the source root; `clang-format -i FILE` fixes one.
#   check-format.sh [CLANG_FORMAT]
set -euo pipefail
clang_format=${1:-clang-format}
dirs=(include cal toolkit render tools tests bench fuzz python)

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not yet added (but not what .gitignore excludes).
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${dirs[@]/%//*.h}" "${dirs[@]/%//*.cpp}")
else
  mapfile -t files < <(find "${dirs[@]}" \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "no sources found (run from the source root)" >&2; exit 1; }

bad=()
for f in "${files[@]}"; do
  "$clang_format" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "${#bad[@]} of ${#files[@]} files differ from .clang-format:"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files match .clang-format"
