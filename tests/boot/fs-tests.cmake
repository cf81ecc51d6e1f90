# The file layer from user space, on the product image with busybox as the
# first program.

# Extended attributes through busybox setfattr on tmpfs: a trusted name is
# set and removed, a second removal finds nothing, "user." names are refused
# on a FIFO (by the namespace rule) and on a tmpfs file (tmpfs keeps only
# "security." and "trusted." names).
set(fs_xattr "mount -t tmpfs tmpfs /tmp && touch /tmp/f && mknod /tmp/p p")
string(APPEND fs_xattr " && setfattr -n trusted.colour -v blue /tmp/f && echo set: $?")
string(APPEND fs_xattr " && setfattr -x trusted.colour /tmp/f && echo removed: $?")
# (Each refusal runs the next; a semicolon would split the CMake string.)
string(APPEND fs_xattr " && setfattr -x trusted.colour /tmp/f || setfattr -n user.x -v 1 /tmp/p")
string(APPEND fs_xattr " || setfattr -n user.x -v 1 /tmp/f || poweroff -f")
ulvek_boot_test(NAME boot.setfattr
  EXPECT "^set: 0$"
         "^removed: 0$"
         "^setfattr: /tmp/f: No data available$"
         "^setfattr: /tmp/p: Operation not permitted$"
         "^setfattr: /tmp/f: Not supported$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${fs_xattr}\"")

# The file-system calls program with the thread processors interleaved in
# small random quanta: a rename over a directory races creations inside it.
ulvek_ktest_run(NAME ktest.fs.fscalls-random-3 GROUP fs.fscalls_program
  SIM_ARGS --interleave random --seed 3 --quantum 8)
