#!/usr/bin/env bash
# Every path of the project's own that a document names is a file or folder
# the packages install: any absolute /usr/... path with wj2rv, wjudp or
# zqtsvr in it, in the texts given (Markdown, rules, examples, rendered man
# pages). `<triple>` and `<multiarch>` stand for the machine's multiarch
# triplet; a `#heading` after a file is left off.
#
#   scripts/check-named-paths.sh LISTING TEXT...
#
# LISTING holds the packages' files and folders, one absolute path a line
# (as `dpkg-deb -c` gives them, with the leading dot dropped). Prints each
# path checked; exits 1 naming every path the packages lack.
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true

if [ $# -lt 2 ]; then
  echo "usage: scripts/check-named-paths.sh LISTING TEXT..." >&2
  exit 2
fi
listing=$1
shift
triple=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
installed=$(sed 's|/$||' "$listing" | grep . | sort -u)

missing=0
checked=0
while IFS=$'\t' read -r text path; do
  [ -n "$path" ] || continue
  real=${path//<triple>/$triple}
  real=${real//<multiarch>/$triple}
  real=${real%%#*}
  real=${real%/}
  checked=$((checked + 1))
  if grep -qxF -- "$real" <<<"$installed"; then
    echo "installed: $path ($text)"
  else
    echo "not installed: $path, named in $text" >&2
    missing=$((missing + 1))
  fi
done < <(for text in "$@"; do
  { grep -oE '/usr/[A-Za-z0-9_.@<>/+#-]*' "$text" || true; } | sed -E 's/[.]+$//' |
    { grep -E 'wj2rv|wjudp|zqtsvr' || true; } | sort -u | sed "s|^|$(basename "$text")\t|"
done)
[ "$checked" -gt 0 ] || { echo "check-named-paths: no path of the project's named in $*" >&2; exit 1; }
if [ "$missing" -gt 0 ]; then
  echo "check-named-paths: $missing of $checked named paths are not installed" >&2
  exit 1
fi
echo "check-named-paths: all $checked named paths are installed"
