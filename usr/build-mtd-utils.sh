#!/bin/sh
# Builds the box's flash tools from the mtd-utils source package.
#   build-mtd-utils.sh SOURCE BUILD JOBS CC AR STAMP TOOLS DEPS...
# The fetched source tree is only read; BUILD keeps the objects, so a second
# run redoes only what changed, and receives BUILD/bin/<tool>. ULVEK_JOBS in
# the environment overrides JOBS. TOOLS is one word with the names separated
# by semicolons (a CMake list).
set -eu
src=$1 build=$2 jobs=${ULVEK_JOBS:-$3} cc=$4 ar=$5 stamp=$6 tools=$7
shift 7
here=$(dirname "$0")
echo "mtd-utils: compiling with $jobs jobs"
if ! make -f "$here/mtd-utils.mk" -j"$jobs" SRC="$src" O="$build" CC="$cc" AR="$ar" \
	TOOLS="$(printf %s "$tools" | tr ';' ' ')" DEPS="$*" >"$build.log" 2>&1; then
	grep -E "error|Error" "$build.log" | head -n 40 >&2
	exit 1
fi
touch "$stamp"
