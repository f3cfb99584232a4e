#!/usr/bin/env bash
# Checks what the files of the unpacked Windows ZIP say, for
# scripts/windows-zip-check.sh list:
#
# - README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt end every line in
#   CR LF; LICENSE.txt is the licence's text; README.txt names the ZIP's
#   folder and version, every file the ZIP holds, and only files it holds,
#   and has the sections bin\zqtsvr.ini's comments point to and its keys;
# - each DLL and program has a version resource (scripts/pe-version.sh) with
#   the project's version, name and copyright and its own file name, and
#   imports from no DLL but Windows' own;
# - the notices list each DLL and program with the parts it holds, and hold
#   a section with the licence of each part listed; with BUILD_DIR (the
#   cross build, its link maps and its unstripped files), the parts listed
#   for a file are exactly those linked into it
#   (scripts/windows-linked-components.sh).
#
#   scripts/windows-zip-contents.sh TOP VERSION [BUILD_DIR]
#
# TOP is the ZIP's unpacked top folder, VERSION the project's version.
set -euo pipefail
shopt -s inherit_errexit 2>/dev/null || true
scripts=$(realpath "$(dirname "$0")")
source_dir=$(dirname "$scripts")
objdump=x86_64-w64-mingw32-objdump

fail() {
  echo "windows-zip-contents: $*" >&2
  exit 1
}

[ $# -eq 2 ] || [ $# -eq 3 ] || fail "usage: $0 TOP VERSION [BUILD_DIR]"
top=$(realpath "$1")
version=$2
build_dir=${3:-}
top_name=$(basename "$top")
files=$(cd "$top" && find . -type f | sed 's|^\./||' | sort)
programs=$(grep -iE '\.(dll|exe)$' <<<"$files") || fail "$top_name holds no DLL and no program"

# ---------------------------------------------------------------- documents

for doc in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt; do
  bare=$(grep -cv $'\r$' "$top/$doc") || true
  [ "$bare" -eq 0 ] && [ "$(tail -c2 "$top/$doc" | od -An -tx1 | tr -d ' ')" = 0d0a ] ||
    fail "$doc: $bare lines end in a bare LF, or the last line has no CR LF"
done
tr -d '\r' <"$top/LICENSE.txt" | cmp -s - "$source_dir/LICENSE" ||
  fail "LICENSE.txt is not the text of LICENSE"

readme=$(tr -d '\r' <"$top/README.txt")
[ "$(head -n1 <<<"$readme")" = "wj2rv_level2 $version for 64-bit Windows" ] ||
  fail "README.txt's title is '$(head -n1 <<<"$readme")', not of version $version"
grep -qF "$top_name" <<<"$readme" || fail "README.txt does not name the ZIP's folder $top_name"

# What README.txt names of the ZIP: paths under its folders (bin\..., a
# folder with its last backslash) and the top folder's documents. The
# plug-in's own files (wjudp.log, wjudp.stats, wjudp-...) it names in bin\
# too, where the plug-in writes them: they are not the ZIP's.
named=$(
  grep -oE '\b(bin|doc|include|lib|wireshark)(\\[A-Za-z0-9_.+-]+)+\\?' <<<"$readme" |
    sed 's/\.$//' | grep -v '\\wjudp'
  grep -oE '\b[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*\.(txt|yml)\b' <<<"$readme"
) || true
while IFS= read -r path; do
  relative=${path//\\//}
  if [[ $relative == */ ]]; then
    grep -q "^${relative//./\\.}" <<<"$files" || fail "README.txt names $path, a folder the ZIP lacks"
  else
    grep -qxF "$relative" <<<"$files" || fail "README.txt names $path, which the ZIP lacks"
  fi
done < <(sort -u <<<"$named")
# And the other way: each file, or for a file two folders down its folder
# (lib\cmake\wj2rv_level2\), is named.
while IFS= read -r file; do
  windows=${file//\//\\}
  folder=${windows%\\*}\\
  grep -qF "$windows" <<<"$readme" || { [[ $folder == *\\*\\ ]] && grep -qF "$folder" <<<"$readme"; } ||
    fail "README.txt does not say what $windows is"
done <<<"$files"
# The sections of README.txt the comments of bin\zqtsvr.ini point to, as
# (README, "Title"), are there: titles underlined with '-'.
titles=$(awk '/^-+$/ && previous != "" { print previous } { previous = $0 }' <<<"$readme")
pointed=$(sed -e 's/\r$//' -e 's/^; *//' "$top/bin/zqtsvr.ini" | paste -sd' ' |
  grep -oE 'README, "[^"]+"' | sed -e 's/^README, "//' -e 's/"$//') || true
while IFS= read -r title; do
  [ -z "$title" ] || grep -qxF "$title" <<<"$titles" ||
    fail "bin\\zqtsvr.ini points to README, \"$title\", a section README.txt lacks"
done <<<"$pointed"
# The keys README.txt names are those of bin\zqtsvr.ini, every one of them.
ini_keys=$(tr -d '\r' <"$top/bin/zqtsvr.ini" | grep -oE '^WJ_[A-Z0-9_]+' | sort -u)
readme_keys=$(grep -oE '\bWJ_UDP_[A-Z0-9_]*[A-Z0-9]\b' <<<"$readme" | sort -u)
[ "$readme_keys" = "$ini_keys" ] || fail "README.txt's keys differ from bin\\zqtsvr.ini's (< README.txt, > zqtsvr.ini):
$(diff <(echo "$readme_keys") <(echo "$ini_keys") | grep '^[<>]')"
echo "README.txt, LICENSE.txt, THIRD-PARTY-NOTICES.txt: CR LF; README.txt names the ZIP's $(wc -l <<<"$files") files and no other"

# ---------------------------------------------------------------- the DLL and the programs

# The four numbers of FILEVERSION: the version's, then 0s.
IFS=. read -r -a numbers <<<"$version"
while [ ${#numbers[@]} -lt 4 ]; do numbers+=(0); done
version_numbers=$(IFS=.; echo "${numbers[*]:0:4}")
copyright=$(head -n1 "$source_dir/LICENSE")

# Windows' own DLLs, all a file of the ZIP may import from.
system_dlls=(advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
  mswsock.dll netapi32.dll ntdll.dll ole32.dll oleaut32.dll secur32.dll shell32.dll user32.dll
  userenv.dll version.dll ws2_32.dll)

while IFS= read -r program; do
  name=${program##*/}
  type=app
  [[ ${name,,} != *.dll ]] || type=dll
  fields=$("$scripts/pe-version.sh" "$top/$program" </dev/null) || fail "$program: its version resource cannot be read"
  while IFS= read -r field; do
    grep -qxF "$field" <<<"$fields" || fail "$program: no $field in its version resource:
$fields"
  done <<EOF
FileVersion#=$version_numbers
ProductVersion#=$version_numbers
FileType=$type
040904B0/FileVersion=$version
040904B0/ProductVersion=$version
040904B0/ProductName=wj2rv_level2
040904B0/OriginalFilename=$name
040904B0/LegalCopyright=$copyright
Translation=0409 04b0
EOF
  grep -q '^040904B0/FileDescription=.' <<<"$fields" || fail "$program: no FileDescription"

  imports=$("$objdump" -p "$top/$program" | sed -n 's/^\tDLL Name: //p' | tr '[:upper:]' '[:lower:]')
  [ -n "$imports" ] || fail "$program: no import table"
  while IFS= read -r dll; do
    [[ " ${system_dlls[*]} " == *" $dll "* ]] || fail "$program imports from $dll, which is not Windows' own"
  done <<<"$imports"
  echo "$program: version $version_numbers ($(sed -n 's|^040904B0/FileDescription=||p' <<<"$fields")), imports $(paste -sd" " <<<"$imports")"
done <<<"$programs"

# ---------------------------------------------------------------- notices

notices=$(tr -d '\r' <"$top/THIRD-PARTY-NOTICES.txt")

# section TITLE: the lines of the notices' section of that title (a line
# underlined by '=') up to the next one.
section() {
  awk -v title="$1" '
    previous != "" && /^=+$/ { inside = (previous == title) }
    inside { print }
    { previous = $0 }' <<<"$notices"
}

# Each part: the title of its section, and a line its licence's text holds.
declare -A titles=(
  [ACE]="ACE"
  [CLI11]="CLI11"
  [libstdc++]="libstdc++ and libgcc"
  [libgcc]="libstdc++ and libgcc"
  ["MinGW-w64 runtime"]="MinGW-w64 runtime"
  [winpthreads]="winpthreads"
)
declare -A licence_lines=(
  [ACE]="software is open-source, freely available software, you are free to"
  [CLI11]="Copyright (c) 2017-2021, University of Cincinnati, developed by Henry"
  [libstdc++]="GCC RUNTIME LIBRARY EXCEPTION"
  [libgcc]="GCC RUNTIME LIBRARY EXCEPTION"
  ["MinGW-w64 runtime"]="   2. Redistributions in binary form must reproduce the accompanying"
  [winpthreads]="Permission is hereby granted, free of charge, to any person obtaining"
)

while IFS= read -r program; do
  name=${program##*/}
  windows=${program//\//\\}
  row=$(WINDOWS=$windows awk '$1 == ENVIRON["WINDOWS"] && NF > 1' <<<"$notices")
  [ -n "$row" ] || fail "THIRD-PARTY-NOTICES.txt does not list $windows and what it holds"
  listed=$(sed -E 's/^ *[^ ]+ +//' <<<"$row" | sed 's/, /\n/g' | sort)
  while IFS= read -r part; do
    [ -n "${titles[$part]:-}" ] || fail "THIRD-PARTY-NOTICES.txt lists '$part' for $name, a part this check does not know"
    grep -qF "${licence_lines[$part]}" <<<"$(section "${titles[$part]}")" ||
      fail "THIRD-PARTY-NOTICES.txt has no section '${titles[$part]}' with the licence of $part"
    if [ "$part" = libstdc++ ] || [ "$part" = libgcc ]; then
      grep -qF "Version 3, 29 June 2007" <<<"$(section "GNU General Public License, version 3")" ||
        fail "THIRD-PARTY-NOTICES.txt lacks the GNU GPL's text, the licence of $part"
    fi
  done <<<"$listed"

  if [ -n "$build_dir" ]; then
    linked=$("$scripts/windows-linked-components.sh" "$build_dir" \
      "$build_dir/link-maps/${name%.*}.map" "$build_dir/bin/$name" </dev/null)
    [ "$linked" = "$listed" ] ||
      fail "$windows: THIRD-PARTY-NOTICES.txt lists [$(paste -sd, <<<"$listed")], the linker put in [$(paste -sd, <<<"$linked")]"
  fi
  echo "$program holds, as the notices list: $(tr '\n' ',' <<<"$listed" | sed 's/,$//; s/,/, /g')${build_dir:+ (as linked)}"
done <<<"$programs"
