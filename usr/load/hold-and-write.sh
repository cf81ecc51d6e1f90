#!/bin/sh
# A program holding most of RAM, then a checked stream written beside it
# to a file, read back after a sync: the writer must be held to the dirty
# limit that the memory left allows (memhog -d fails past it), and the
# holder must not be killed while the writer's pages are on their way to
# the device. Prints "hold-and-write: writer W, holder H" (exit statuses;
# the holder's is 0 when it ended on our signal).
# usage: hold-and-write HOLD-MB FILE-MB FILE
set -u
hold=$1 size=$2 file=$3
rm -f /tmp/ready
memhog -m "$hold" -r /tmp/ready &
hog=$!
while [ ! -e /tmp/ready ] && kill -0 $hog 2>/dev/null; do sleep 1; done
grep -E '^nr_(free_pages|dirty_threshold) ' /proc/vmstat | tr '\n' ' '
echo
memhog -w "$size" -d >"$file" && sync && memhog -c "$size" <"$file"
writer=$?
rm -f "$file"
kill $hog 2>/dev/null
wait $hog
held=$?
# memhog ends on SIGTERM with its own report and status 0.
echo "hold-and-write: writer $writer, holder $held"
[ $writer = 0 ] && [ $held = 0 ]
