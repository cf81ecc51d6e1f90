#!/bin/sh
# traffic-check.sh LOGDIR EXPECTDIR COMMAND...: runs the box (COMMAND), then
# holds each chip's message log in LOGDIR against EXPECTDIR/NAME.log (lines
# starting with "#" there are comments).
logs=$1 want=$2
shift 2
rm -rf "$logs"
mkdir -p "$logs"
"$@" || exit $?
status=0
for f in "$want"/*.log; do
	name=$(basename "$f")
	if ! grep -v '^#' "$f" | diff -u - "$logs/$name"; then
		echo "traffic of $name differs from $f"
		status=1
	fi
done
[ $status = 0 ] && echo "traffic: every chip's messages as expected"
exit $status
