# Sourced by the host-checked ext4 scripts: a volume image goes into a NAND
# image's "rootfs" partition (at 14 MiB, after blank flash), the test image
# runs one suite on it, and what the box left comes back into the image.
#   run_on_flash SIM TEST-IMAGE WORK IMG LABEL APPEND GREP
# LABEL names the run in failure lines; APPEND is the kernel command line;
# GREP picks the console lines shown when the run fails.
# The run is not under the cache checker: the flash controller moves every
# byte through its registers, so there is no DMA for it to check, and it
# would double the run's host time (the kernel's other runs keep it).
run_on_flash() {
	nand=$3/nand.img
	head -c $((14 * 1024 * 1024)) /dev/zero | tr '\0' '\377' > "$nand"
	cat "$4" >> "$nand"
	out=$3/console.txt
	if ! "$1" --timeout 120 --cpu-timeout 600 --wall-timeout 2400 --nand "$nand" --append "$6" "$2" > "$out" 2>&1 ||
	   ! grep -q "^1 passed, 0 failed" "$out"; then
		echo "FAIL$5: the box's run"
		grep -E "$7" "$out" | head -40
		exit 1
	fi
	dd if="$nand" of="$4" bs=1M skip=14 count=24 status=none
}
