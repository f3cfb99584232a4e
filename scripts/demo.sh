#!/usr/bin/env bash
# The demo: builds the plug-in and quote_host, then runs the host with the
# plug-in on the default ports (SH 10004, SZ 10003) for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target quote_host

seconds=${DEMO_SECONDS:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp build/default/bin/quote_host build/default/bin/libwj2rv_level2.so "$dir/"
echo "Running quote_host with the plug-in in $dir for ${seconds}s (SH port 10004, SZ port 10003)."
"$dir/quote_host" --for "$seconds"
