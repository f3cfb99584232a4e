#!/usr/bin/env bash
# Prints the version resource of a Windows DLL or program as the file's
# Properties read it: the resource (type 16, RT_VERSION) as wrestool
# (icoutils) takes it out of the file, walked as a VS_VERSIONINFO tree. One
# "key=value" line a field:
#
#   FileVersion#=1.2.3.0       VS_FIXEDFILEINFO's file version, four numbers
#   ProductVersion#=1.2.3.0    and its product version
#   FileType=dll               dll, app or the number
#   040904B0/FileVersion=1.2.3 each string of StringFileInfo, by its table
#   Translation=0409 04b0      VarFileInfo's language and code page pairs
#
# Exits 1, saying why, when the file has no version resource or one that
# does not hold together (a length past its parent, a wrong signature).
#
#   scripts/pe-version.sh FILE
set -euo pipefail

fail() {
  echo "pe-version: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: $0 FILE"
file=$1
[ -f "$file" ] || fail "$file: no such file"
command -v wrestool >/dev/null || fail "wrestool not found (Debian's icoutils)"

# The resource's bytes, as decimal numbers.
read -r -a bytes < <(wrestool -x --raw --type=16 "$file" 2>/dev/null | od -An -v -tu1 | tr -s ' \n' ' ') || true
size=${#bytes[@]}
[ "$size" -gt 0 ] || fail "$file: no version resource"

u16() { echo $((bytes[$1] | bytes[$1 + 1] << 8)); }
u32() { echo $(($(u16 "$1") | $(u16 $(($1 + 2))) << 16)); }
align4() { echo $((($1 + 3) & ~3)); }

# text_at OFFSET END: the UTF-16 text from OFFSET up to its NUL (before
# END) into `text`, and the offset after the NUL into `after`. Characters
# past ASCII print as \uXXXX.
text_at() {
  local at=$1 end=$2 unit hex char
  text=""
  while :; do
    [ $((at + 1)) -lt "$end" ] || fail "$file: a text runs past its block at $1"
    unit=$(u16 "$at")
    at=$((at + 2))
    [ "$unit" -ne 0 ] || break
    if [ "$unit" -ge 32 ] && [ "$unit" -lt 127 ]; then
      printf -v hex '%02x' "$unit"
      printf -v char '%b' "\\x$hex"
      text+=$char
    else
      printf -v char '\\u%04x' "$unit"
      text+=$char
    fi
  done
  after=$at
}

# node OFFSET END: the block at OFFSET, which must end by END, into
# node_length, node_value_length, node_type, node_key, node_value (the
# value's offset) and node_children (the first child's offset).
node() {
  local at=$1 end=$2
  [ $((at + 6)) -le "$end" ] || fail "$file: a block's header runs past its parent at $at"
  node_length=$(u16 "$at")
  node_value_length=$(u16 $((at + 2)))
  node_type=$(u16 $((at + 4)))
  [ "$node_length" -ge 6 ] && [ $((at + node_length)) -le "$end" ] ||
    fail "$file: the block at $at claims $node_length bytes, past its parent's end $end"
  text_at $((at + 6)) $((at + node_length))
  node_key=$text
  node_value=$(align4 "$after")
  local value_bytes=$node_value_length
  [ "$node_type" -ne 1 ] || value_bytes=$((node_value_length * 2))
  node_children=$(align4 $((node_value + value_bytes)))
}

version_numbers() { # MS LS: "a.b.c.d"
  echo "$(($1 >> 16)).$(($1 & 0xffff)).$(($2 >> 16)).$(($2 & 0xffff))"
}

node 0 "$size"
[ "$node_key" = VS_VERSION_INFO ] || fail "$file: the resource starts with '$node_key', not VS_VERSION_INFO"
root_end=$node_length
[ "$node_value_length" -ge 52 ] || fail "$file: no VS_FIXEDFILEINFO ($node_value_length bytes)"
fixed=$node_value
[ "$(u32 "$fixed")" -eq $((0xfeef04bd)) ] || fail "$file: VS_FIXEDFILEINFO's signature is wrong"
echo "FileVersion#=$(version_numbers "$(u32 $((fixed + 8)))" "$(u32 $((fixed + 12)))")"
echo "ProductVersion#=$(version_numbers "$(u32 $((fixed + 16)))" "$(u32 $((fixed + 20)))")"
case $(u32 $((fixed + 36))) in
  1) echo "FileType=app" ;;
  2) echo "FileType=dll" ;;
  *) echo "FileType=$(u32 $((fixed + 36)))" ;;
esac

child=$node_children
while [ "$child" -lt "$root_end" ]; do
  node "$child" "$root_end"
  block_end=$((child + node_length))
  case $node_key in
    StringFileInfo)
      table=$node_children
      while [ "$table" -lt "$block_end" ]; do
        node "$table" "$block_end"
        table_key=$node_key
        table_end=$((table + node_length))
        string=$node_children
        while [ "$string" -lt "$table_end" ]; do
          node "$string" "$table_end"
          key=$node_key
          value=""
          if [ "$node_value_length" -gt 0 ]; then
            text_at "$node_value" $((string + node_length))
            value=$text
          fi
          echo "$table_key/$key=$value"
          string=$(align4 $((string + node_length)))
        done
        table=$(align4 "$table_end")
      done
      ;;
    VarFileInfo)
      var=$node_children
      while [ "$var" -lt "$block_end" ]; do
        node "$var" "$block_end"
        pairs=""
        for ((at = node_value; at + 3 < node_value + node_value_length; at += 4)); do
          pairs+="$(printf '%04x %04x' "$(u16 "$at")" "$(u16 $((at + 2)))") "
        done
        echo "$node_key=${pairs% }"
        var=$(align4 $((var + node_length)))
      done
      ;;
  esac
  child=$(align4 "$block_end")
done
