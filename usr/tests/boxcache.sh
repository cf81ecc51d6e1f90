#!/bin/sh
# The box tools' build cache (usr/boxcache.sh) with a stand-in build that
# counts its runs: a second build with the same inputs copies the stored
# result; a changed input builds again; an entry left half-written (the
# temporary folder of a build that was stopped) or missing an output is never
# taken; a build that fails stores nothing; "off" always builds.
#   boxcache.sh BOXCACHE WORK
set -eu
boxcache=$1 work=$2
rm -rf "$work"
mkdir -p "$work/out" "$work/cache"
export ULVEK_BOX_CACHE="$work/cache"
echo 1 >"$work/version"
fails=0
check() {  # WHAT EXPECTED ACTUAL
	if [ "$2" != "$3" ]; then
		echo "FAIL: $1: expected '$2', got '$3'"
		fails=$((fails + 1))
	fi
}
# The stand-in build: writes a program and a folder, counts its runs.
cat >"$work/build.sh" <<'B'
set -eu
echo run >>"$1/runs"
[ ! -f "$1/fail" ] || exit 1
mkdir -p "$1/out/bin"
cat "$1/version" >"$1/out/prog"
echo tool >"$1/out/bin/tool"
B
build() {
	sh "$boxcache" demo "$work/out" --key "$work/version" --key-text "-O2" \
		--out prog --out bin -- sh "$work/build.sh" "$work" >/dev/null
}
runs() { wc -l <"$work/runs" | tr -d ' '; }

build
check "first build runs" 1 "$(runs)"
rm -rf "$work/out"/*
build
check "same inputs: copied" 1 "$(runs)"
check "copied program" 1 "$(cat "$work/out/prog")"
check "copied folder" tool "$(cat "$work/out/bin/tool")"
# A fresh build folder has no ROOT yet: the copy makes it.
rm -rf "$work/out"
build
check "into a fresh folder: copied" 1 "$(runs)"
check "fresh folder's program" 1 "$(cat "$work/out/prog")"

echo 2 >"$work/version"
build
check "changed input builds" 2 "$(runs)"
check "new program" 2 "$(cat "$work/out/prog")"
echo 1 >"$work/version"
build
check "the old entry still serves" 2 "$(runs)"
check "old program back" 1 "$(cat "$work/out/prog")"

# A stopped build's half-written entry is a temporary name nobody reads;
# an entry with an output missing is built again and replaced.
entry=$(dirname "$(dirname "$(grep -lx 1 "$work/cache/demo"/*/out/prog)")")
id=$(basename "$entry")
rm -rf "$entry"
mkdir -p "$work/cache/demo/.tmp-$id-1/out/bin"
echo stale >"$work/cache/demo/.tmp-$id-1/out/prog"
build
check "half-written entry ignored" 3 "$(runs)"
check "built program" 1 "$(cat "$work/out/prog")"
rm -f "$entry/out/prog"
build
check "incomplete entry rebuilt" 4 "$(runs)"
check "and stored whole" 1 "$(cat "$entry/out/prog")"

echo 3 >"$work/version"
touch "$work/fail"
if build 2>/dev/null; then check "failing build fails" 1 0; fi
check "failed build stored nothing" 2 "$(find "$work/cache/demo" -mindepth 1 -maxdepth 1 -name '[0-9a-f]*' | wc -l | tr -d ' ')"
rm -f "$work/fail"

ULVEK_BOX_CACHE=off build
check "off: always builds" 6 "$(runs)"

[ "$fails" = 0 ] || exit 1
echo "boxcache: all checks passed"
rm -rf "$work"
