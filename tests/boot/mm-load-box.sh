# On the box, from the disk's ext2 volume mounted at /tmp/m: a program
# holding most of RAM beside a copy of a file larger than the memory left,
# first without swap, then with a swap file on the same volume and a
# holder larger than the memory left; every copy is checked word by word,
# and the holder checks its own pages (those that went to swap and came
# back too). Reclaim's counts follow each copy.
# usage: sh run.sh FILE-MB HOLD-MB HOLD-WITH-SWAP-MB SWAP-MB
set -u
file_mb=$1 hold_mb=$2 swap_hold_mb=$3 swap_mb=$4
m=/tmp/m
counts() {
	grep -E '^(pgscan|pgsteal)_(kswapd|direct)_normal |^pswp(in|out) ' /proc/vmstat | tr '\n' ' '
	echo
}
hold_and_copy() {
	rm -f /tmp/ready
	memhog -m "$2" -r /tmp/ready &
	hog=$!
	while [ ! -e /tmp/ready ] && kill -0 $hog 2>/dev/null; do sleep 1; done
	cp $m/src $m/dst && memhog -c "$file_mb" <$m/dst
	copy=$?
	kill $hog 2>/dev/null
	wait $hog
	held=$?
	rm -f $m/dst
	echo "mm-load: $1: copy $copy, holder $held"
	counts
	[ $copy = 0 ] && [ $held = 0 ]
}
memhog -w "$file_mb" >$m/src && sync || exit 1
hold_and_copy no-swap "$hold_mb" || exit 1
dd if=/dev/zero of=$m/swap bs=1M count="$swap_mb" 2>/dev/null && mkswap $m/swap >/dev/null && swapon $m/swap || exit 1
hold_and_copy swap "$swap_hold_mb" || exit 1
swapoff $m/swap && rm $m/swap && cat /proc/uptime
