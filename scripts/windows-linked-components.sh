#!/usr/bin/env bash
# Prints the third-party parts a MinGW-w64 build linked into one DLL or
# program, one a line, sorted, in the names THIRD-PARTY-NOTICES.txt uses:
# from its link map (ld -Map; cmake/windows_binary.cmake asks for one), every
# archive the linker took a member of and every object file it loaded;
# from the file's own symbols, CLI11, whose header-only code a map does not
# show. The build's own archives and objects (relative paths, or under
# BUILD_DIR or the source tree) are left out.
#
#   scripts/windows-linked-components.sh BUILD_DIR MAP FILE
#
# FILE is the file as built (with its symbols), not the ZIP's stripped copy.
# Exits 1, naming it, on an archive or object this cannot place: a library
# linked in that the notices would not cover.
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
source_dir=$(realpath "$(dirname "$0")/..")
nm=x86_64-w64-mingw32-nm
objdump=x86_64-w64-mingw32-objdump

fail() {
  echo "windows-linked-components: $*" >&2
  exit 1
}

[ $# -eq 3 ] || fail "usage: $0 BUILD_DIR MAP FILE"
build_dir=$(realpath "$1")
map=$2
file=$3
[ -f "$map" ] || fail "$map: no such link map"
[ -f "$file" ] || fail "$file: no such file"

# Archives with a member taken, and the object files loaded.
inputs=$(
  sed -n '/^Archive member included to satisfy reference by file/,/^Discarded input sections/p' "$map" |
    sed -n 's/^\([^ ][^(]*\.a\)(.*/\1/p'
  sed -n 's/^LOAD \(.*\.o\(bj\)\{0,1\}\)$/\1/p' "$map"
)
inputs=$(sort -u <<<"$inputs")

component() { # PATH: the part it belongs to, "own", or nothing
  local path=$1
  case $path in
    /*) path=$(realpath -m "$path") ;;
    *) echo own && return ;;
  esac
  case $path in
    "$build_dir"/* | "$source_dir"/*) echo own && return ;;
  esac
  case $path in
    */libACE.a | */libACEs.a) echo ACE ;;
    */gcc/x86_64-w64-mingw32/*/libstdc++.a | */gcc/x86_64-w64-mingw32/*/libsupc++.a) echo libstdc++ ;;
    */gcc/x86_64-w64-mingw32/*/libgcc.a | */gcc/x86_64-w64-mingw32/*/libgcc_eh.a | \
      */gcc/x86_64-w64-mingw32/*/crtbegin.o | */gcc/x86_64-w64-mingw32/*/crtend.o) echo libgcc ;;
    */x86_64-w64-mingw32/lib/libpthread.a | */x86_64-w64-mingw32/lib/libwinpthread.a) echo winpthreads ;;
    # The C runtime: its start-up objects, libmingw32, libmingwex,
    # libmoldname, libmsvcrt.
    */x86_64-w64-mingw32/lib/crt*.o | */x86_64-w64-mingw32/lib/dllcrt*.o | \
      */x86_64-w64-mingw32/lib/libmingw32.a | */x86_64-w64-mingw32/lib/libmingwex.a | \
      */x86_64-w64-mingw32/lib/libmoldname.a | */x86_64-w64-mingw32/lib/libmsvcrt.a)
      echo "MinGW-w64 runtime"
      ;;
    # Its import libraries, the stubs (.idata) of a DLL's exports: which
    # DLLs a file then needs, its import table tells.
    */x86_64-w64-mingw32/lib/*.a)
      # (grep -c reads it all: no broken pipe for objdump.)
      if "$objdump" -h "$path" 2>/dev/null | grep -c '\.idata\$' >/dev/null; then
        echo "MinGW-w64 runtime"
      fi
      ;;
  esac
}

parts=()
while IFS= read -r path; do
  [ -n "$path" ] || continue
  part=$(component "$path") || true
  [ -n "$part" ] || fail "$(basename "$file"): $path is linked in, and no notice covers it"
  [ "$part" = own ] || parts+=("$part")
done <<<"$inputs"
symbols=$("$nm" -C "$file" 2>/dev/null) || true
[ -n "$symbols" ] || fail "$file has no symbols: give the file as built, not a stripped copy"
if grep -q ' CLI::' <<<"$symbols"; then
  parts+=(CLI11)
fi
[ ${#parts[@]} -eq 0 ] || printf '%s\n' "${parts[@]}" | sort -u
