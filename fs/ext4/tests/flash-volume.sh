# Sourced by the host-checked ext4 scripts: the test image runs one suite
# on a host-made volume image, and what the box left is back in the image.
#   run_on_flash SIM TEST-IMAGE WORK IMG LABEL APPEND GREP
#   run_on_disk  SIM TEST-IMAGE WORK IMG LABEL APPEND GREP
# run_on_flash puts the volume in a NAND image's "rootfs" partition (at
# 14 MiB, after blank flash), so that the box reaches it through mtdblock;
# run_on_disk makes it the SATA disk (and the box has no NAND chip), for
# the runs about ext4 itself: mtdblock rewrites a whole erase block for
# each small write, most of a flash run's host time.
# LABEL names the run in failure lines; APPEND is the kernel command line;
# GREP picks the console lines shown when the run fails.
# The runs are not under the cache checker: it would double their host time,
# and on the flash there is no DMA for it to check (the controller moves
# every byte through its registers); the disk's DMA is checked by the SATA
# and ext4 disk runs that keep it.
# box_run SIM TEST-IMAGE WORK LABEL GREP SIM-ARGS...
box_run() {
	box_sim=$1 box_elf=$2 out=$3/console.txt box_label=$4 box_lines=$5
	shift 5
	if ! "$box_sim" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 "$@" "$box_elf" > "$out" 2>&1 ||
	   ! grep -q "^1 passed, 0 failed" "$out"; then
		echo "FAIL$box_label: the box's run"
		grep -E "$box_lines" "$out" | head -40
		exit 1
	fi
}

run_on_flash() {
	nand=$3/nand.img
	head -c $((14 * 1024 * 1024)) /dev/zero | tr '\0' '\377' > "$nand"
	cat "$4" >> "$nand"
	box_run "$1" "$2" "$3" "$5" "$7" --nand "$nand" --append "$6"
	dd if="$nand" of="$4" bs=1M skip=14 count=24 status=none
}

run_on_disk() {
	box_run "$1" "$2" "$3" "$5" "$7" --no-nand --disk "$4" --append "host_volume=disk $6"
}
