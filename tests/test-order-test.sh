#!/bin/sh
# Checks tools/test-order.sh on a CTest tree of four tests whose cost file
# names two (and one test the tree no longer has): the two others get a
# length above every known one and ctest starts them first; the known
# lengths and the list of failed tests stay, and a second pass changes
# nothing.
set -eu
order=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CTestTestfile.cmake" <<'END'
add_test(known.long "true")
add_test(known.short "true")
add_test(new.one "true")
add_test(new.two "true")
END
costs=$work/Testing/Temporary/CTestCostData.txt
mkdir -p "${costs%/*}"
printf 'known.long 3 40.5\nknown.short 2 1.25\ngone 1 99\n---\nknown.short\n' >"$costs"
"$order" "$work" "$costs"
# (The new tests' order among themselves is free.)
got=$(sed '/^---$/q' "$costs" | sort)
want=$(printf -- '---\ngone 1 99\nknown.long 3 40.5\nknown.short 2 1.25\nnew.one 1 100\nnew.two 1 100\n')
if [ "$got" != "$want" ] || [ "$(sed -n '/^---$/,$p' "$costs")" != "$(printf -- '---\nknown.short')" ]; then
	echo "FAIL: the costs after one pass:"
	cat "$costs"
	exit 1
fi
cp "$costs" "$work/once"
"$order" "$work" "$costs"
if ! cmp -s "$work/once" "$costs"; then
	echo "FAIL: a second pass changed the costs:"
	diff "$work/once" "$costs"
	exit 1
fi
# ctest then starts the new ones first (with the failed list left out: a
# test that failed last time starts before all).
sed '/^---$/q' "$work/once" >"$costs"
first=$(cd "$work" && ctest -j2 2>&1 | sed -nE 's/^ *Start +[0-9]+: ([^ ]+)$/\1/p' | head -2 | sort | tr '\n' ' ')
if [ "$first" != "new.one new.two " ]; then
	echo "FAIL: ctest started $first first"
	exit 1
fi
echo "PASS: tests without a recorded length get the longest one and start first"
