#!/usr/bin/env bash
# Checks every tracked C and C++ file (*.c, *.h, *.cpp) against the tree's
# .clang-format with Debian's clang-format; lists those that differ and fails
# when there are any. `clang-format -i FILE...` formats them.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

unformatted=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue  # deleted, not yet committed
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -z -- '*.c' '*.h' '*.cpp')

if [ ${#unformatted[@]} -gt 0 ]; then
  echo "Not formatted as .clang-format says (clang-format -i FILE... formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: every C/C++ file is formatted"
