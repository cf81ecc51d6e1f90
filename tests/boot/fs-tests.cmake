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

# dosfstools on the box: mkfs.fat makes FAT32 and FAT12 volumes on a loop
# unit over a file in RAM, fsck.fat finds them clean, empty and after the
# kernel wrote long names and a file of many clusters into them (read back
# whole after a remount), and finds a chain the test breaks.
set(fs_dosfstools "mount -t tmpfs tmpfs /tmp && cd /tmp && mknod loop0 b 7 0 && mknod zero c 1 5 && mkdir m")
string(APPEND fs_dosfstools " && dd if=zero of=v.img bs=1024 count=0 seek=40960 2>/dev/null && losetup loop0 v.img")
string(APPEND fs_dosfstools " && /usr/sbin/mkfs.fat -F 32 -n BOXVOL loop0 >/dev/null && /usr/sbin/fsck.fat -n loop0")
string(APPEND fs_dosfstools " && echo fsck-empty: $? && mount -t vfat -o utf8 loop0 m && mkdir m/Long.Directory.Name")
string(APPEND fs_dosfstools " && cp /bin/busybox m/Long.Directory.Name/a.long.file.name.bin && echo hi >m/x")
string(APPEND fs_dosfstools " && umount m && /usr/sbin/fsck.fat -n loop0 && echo fsck-written: $?")
string(APPEND fs_dosfstools " && mount -t vfat loop0 m && cmp /bin/busybox m/Long.Directory.Name/a.long.file.name.bin")
string(APPEND fs_dosfstools " && echo read-back: $? && umount m && losetup -d loop0")
string(APPEND fs_dosfstools " && dd if=zero of=f.img bs=1024 count=1440 2>/dev/null && losetup loop0 f.img")
string(APPEND fs_dosfstools " && /usr/sbin/mkfs.fat -F 12 loop0 >/dev/null && mount -t vfat loop0 m && echo hi >m/y")
string(APPEND fs_dosfstools " && umount m && /usr/sbin/fsck.fat -n loop0 && echo fsck-fat12: $?")
# The FAT12 entry of the file's cluster (cluster 2: bytes 3 and 4 of the
# FAT at 512) made free: fsck.fat reports the file's chain.
string(APPEND fs_dosfstools " && dd if=zero of=loop0 bs=1 seek=515 count=2 conv=notrunc 2>/dev/null")
string(APPEND fs_dosfstools " && /usr/sbin/fsck.fat -n loop0 >/dev/null || echo fsck-damaged: $?")
string(APPEND fs_dosfstools " && poweroff -f")
ulvek_boot_test(NAME boot.dosfstools
  EXPECT "^fsck-empty: 0$" "^fsck-written: 0$" "^read-back: 0$" "^fsck-fat12: 0$" "^fsck-damaged: 1$"
  REJECT "Kernel panic" "Unable to handle"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${fs_dosfstools}\"")

# ext2 and ext3 volumes mount under their own names through ext4's driver
# (busybox's suite mounts "-t ext2"); an ext4 volume is refused under the
# older names, so a mount without a type, which tries each registered type
# in turn, still names it ext4. Volumes from the box's own mke2fs on loop
# units over files in RAM.
set(fs_older "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && cd /tmp && mkdir m")
foreach(t ext2 ext3 ext4)
  string(APPEND fs_older " && dd if=/dev/zero of=${t}.img bs=1M count=8 2>/dev/null && mke2fs -q -F -t ${t} ${t}.img")
endforeach()
string(APPEND fs_older " && mount -t ext2 -o loop ext2.img m && grep -o '/tmp/m ext2 rw' /proc/mounts && umount -d m")
string(APPEND fs_older " && mount -t ext3 -o loop ext3.img m && grep -o '/tmp/m ext3 rw' /proc/mounts && umount -d m")
string(APPEND fs_older " && mount -r -t ext2 -o loop ext3.img m && grep -o '/tmp/m ext2 ro' /proc/mounts && umount -d m")
string(APPEND fs_older " && ( mount -t ext2 -o loop ext4.img m 2>/dev/null || echo ext4-refused-as-ext2 ")
string(APPEND fs_older " && mount -t ext3 -o loop ext4.img m 2>/dev/null || echo ext4-refused-as-ext3 ")
string(APPEND fs_older " && mount -o loop ext4.img m && grep -o '/tmp/m ext4 rw' /proc/mounts && umount -d m ")
string(APPEND fs_older " && mount -o loop ext2.img m && grep -o '/tmp/m ext[24] rw' /proc/mounts && umount -d m && echo older-names-done )")
string(APPEND fs_older " && poweroff -f")
ulvek_boot_test(NAME boot.ext-older-names IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT_LINE "/tmp/m ext2 rw" "/tmp/m ext3 rw" "/tmp/m ext2 ro" "ext4-refused-as-ext2" "ext4-refused-as-ext3" "/tmp/m ext4 rw"
              "older-names-done"
  REJECT "Kernel panic" "Unable to handle" "Oops"
  SIM_ARGS --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot --append "init=/bin/busybox -- sh -c \"${fs_older}\"")

# A power cut right after sync, after fsync and after umount on each disk
# file system of the box (one boot each, on the SATA disk with its write
# cache): every file written before keeps its bytes, the removed ones stay
# removed, and the host's checker finds the volume consistent as it stands.
foreach(fs ext4 ext4-nojournal fat hfs hfsplus udf)
  foreach(after sync fsync umount)
    add_test(NAME boot.disk-cut-${fs}-after-${after}
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/disk-sync-power-cut.py --sim ${ULVEK_SIM} --image ${ULVEK_IMAGE}
              --fs ${fs} --after ${after})
  endforeach()
endforeach()
