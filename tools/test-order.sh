#!/usr/bin/env bash
# Gives the tests of a CTest tree that its cost file (ctest's record of
# their lengths) does not name a length above every named one.
#   test-order.sh TREE COSTS
# ctest starts the tests it holds no length for after all the others: a long
# one among them (a test newer than the recorded lengths) then runs at the
# end while the other jobs idle. With this they start first.
set -euo pipefail
tree=$1 costs=$2
names=$(mktemp)
merged=$(mktemp)
trap 'rm -f "$names" "$merged"' EXIT
ctest --test-dir "$tree" -N | sed -nE 's/^ *Test +#[0-9]+: +([^ ]+)$/\1/p' >"$names"
awk -v names="$names" '
	function add() { for (n in want) if (!(n in known)) print n, 1, top + 1; done = 1 }
	BEGIN { while ((getline n < names) > 0) want[n] = 1 }
	/^---$/ && !done { add() }
	!done { known[$1] = 1; if ($3 > top) top = $3 }
	{ print }
	END { if (!done) add() }' "$costs" >"$merged"
cat "$merged" >"$costs"
