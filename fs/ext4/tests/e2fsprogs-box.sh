# The box's side of e2fsprogs-tools.py, read by the shell straight from the
# disk's first partition (zeroes follow it; the shell never gets there: it
# ends with the power-off). /dev is mounted already. Every line the host
# checks starts with a tag and a colon.
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
mkdir -p /tmp/a /tmp/b
user() { chpst -u 1000:1000 "$@"; }

# A volume the box makes, writes and leaves for the host's e2fsck.
mke2fs -q -F -t ext4 -L boxmade /dev/sda2 && echo "mkfs: made"
mount -t ext4 /dev/sda2 /tmp/a || echo "mkfs: mount failed"
echo "from the box" > /tmp/a/note
mkdir /tmp/a/d && yes box | head -c 60000 > /tmp/a/d/big
# Direct I/O through dd: written past the page cache, read back likewise.
dd if=/tmp/a/d/big of=/tmp/a/direct bs=4096 count=14 oflag=direct 2>/dev/null && echo "dio: written"
dd if=/tmp/a/direct of=/tmp/direct.back bs=8192 iflag=direct 2>/dev/null &&
	head -c 57344 /tmp/a/d/big | cmp - /tmp/direct.back && echo "dio: read back"

# Immutable and append-only files.
echo locked > /tmp/a/imm
echo one > /tmp/a/log
echo mine > /tmp/a/own && chown 1000:1000 /tmp/a/own
chattr +i /tmp/a/imm && chattr +a /tmp/a/log && echo "attr: set"
echo "attr: write imm: $( { echo x > /tmp/a/imm; } 2>&1 )"
echo "attr: append imm: $( { echo x >> /tmp/a/imm; } 2>&1 )"
echo "attr: remove imm: $(rm -f /tmp/a/imm 2>&1)"
echo "attr: rename imm: $(mv /tmp/a/imm /tmp/a/imm2 2>&1)"
echo "attr: link imm: $(ln /tmp/a/imm /tmp/a/imm3 2>&1)"
echo two >> /tmp/a/log && echo "attr: appended log"
echo "attr: overwrite log: $( { echo x > /tmp/a/log; } 2>&1 )"
echo "attr: remove log: $(rm -f /tmp/a/log 2>&1)"
echo "attr: user clears imm: $(user chattr -i /tmp/a/imm 2>&1)"
echo "attr: owner sets +i: $(user chattr +i /tmp/a/own 2>&1)"
echo "attr: owner sets +d: $(user chattr +d /tmp/a/own 2>&1 && echo done)"
lsattr /tmp/a/imm /tmp/a/log /tmp/a/own | sed 's/^/lsattr: /'
echo "attr: log holds $(cat /tmp/a/log | tr '\n' ' ')"

# Trim through a loop device whose backing file lies on that volume: each
# discard punches a hole, which the host finds in the backing file's map.
dd if=/dev/zero of=/tmp/a/backing bs=64k count=48 conv=fsync 2>/dev/null
losetup /dev/loop0 /tmp/a/backing
mke2fs -q -F -t ext4 -O ^has_journal -E nodiscard,lazy_itable_init=0 /dev/loop0
mount -t ext4 /dev/loop0 /tmp/b || echo "trim: mount failed"
yes one | head -c 400000 > /tmp/b/one
yes two | head -c 300000 > /tmp/b/two
sync
rm /tmp/b/one
/usr/lib/ulvek-tests/ext4_ioctls /tmp/b | sed 's/^/trim: /'
umount /tmp/b && losetup -d /dev/loop0 && echo "trim: detached"
# Online defragmentation: the volume filled (preallocated: it runs out of
# room, keeping what it took) but for single free blocks apart from each
# other (one more than the file's blocks, for its extent block), a file written into them, the filler removed;
# e4defrag moves the file onto one run (it finds the volume in /etc/mtab).
ln -sf /proc/mounts /etc/mtab
i=0
while [ $i -lt 34 ]; do
	dd if=/dev/zero of=/tmp/a/s$i bs=4096 count=1 conv=fsync 2>/dev/null
	i=$((i + 1))
done
fallocate -l 64M /tmp/a/fill 2>/dev/null
sync
i=1
while [ $i -lt 34 ]; do
	rm /tmp/a/s$i
	i=$((i + 2))
done
sync
yes frag | head -c 4096 > /tmp/fragblock
i=0
while [ $i -lt 16 ]; do
	dd if=/tmp/fragblock of=/tmp/a/frag bs=4096 seek=$i count=1 conv=notrunc,fsync 2>/dev/null
	i=$((i + 1))
done
rm /tmp/a/fill
sync
echo "defrag: before $(filefrag /tmp/a/frag | sed 's/.*: //')"
e4defrag /tmp/a/frag 2>&1 | sed 's/^/defrag: /'
echo "defrag: after $(filefrag /tmp/a/frag | sed 's/.*: //')"
umount /tmp/a && echo "mkfs: unmounted"

# The host's volume: the box's e2fsck on it and on a damaged copy (the
# status and the report, which the host compares with its own), tune2fs -l,
# and the extents filefrag reads by FIEMAP.
for v in clean:sda3 damaged:sda4; do
	e2fsck -fn /dev/${v#*:} > /tmp/fsck.txt 2>&1
	echo "fsck-${v%:*}: status $?"
	sed "s/^/fsck-${v%:*}: /" /tmp/fsck.txt
done
tune2fs -l /dev/sda3 | sed 's/^/tune2fs: /'
mount -t ext4 -o ro /dev/sda3 /tmp/b || echo "filefrag: mount failed"
cd /tmp/b && filefrag -v frag sparse | sed 's/^/filefrag: /'
cd / && umount /tmp/b

# Growing a mounted, nearly full volume by new groups: two described ones
# (with the refusals of bad descriptions), then by resize2fs on CPU 0
# across two flexible groups and a new descriptor block while a writer on
# CPU 1 writes and syncs file after file until the growth is done; then
# more data, for the new space.
mkdir -p /tmp/c /tmp/d
dev=$(findfs LABEL=bygroups)
mount -t ext4 $dev /tmp/c || echo "bygroups: mount failed"
fallocate -l 1800k /tmp/c/fill
sync
/usr/lib/ulvek-tests/ext4_ioctls --grow /tmp/c $dev | sed 's/^/bygroups: /'
taskset 2 sh -c '
	i=0
	while [ ! -e /tmp/grown ] && [ $i -lt 15 ]; do
		yes w$i | head -c 16384 > /tmp/c/w$i
		sync
		i=$((i + 1))
	done
	echo "bygroups: the writer wrote $i files"' &
taskset 1 resize2fs $dev 24M 2>&1 | sed 's/^/bygroups: /'
touch /tmp/grown
wait
yes after | head -c 300000 > /tmp/c/after
umount /tmp/c && echo "bygroups: unmounted"

# A volume whose reserve of descriptor blocks runs out on the way: grown to
# the reserve's end, turned to meta groups, then on to the target, by
# resize2fs on CPU 0 while CPU 1 sets two features the volume (without a
# journal) lacked: a file past 2 GiB, and the first attribute.
dev=$(findfs LABEL=tometabg)
mount -t ext4 $dev /tmp/d || echo "tometabg: mount failed"
taskset 2 sh -c 'truncate -s 3G /tmp/d/big && setfattr -n user.first -v 1 /tmp/d/big && sync &&
	echo "tometabg: features set"' &
taskset 1 resize2fs $dev 33M 2>&1 | sed 's/^/tometabg: /'
wait
yes meta | head -c 100000 > /tmp/d/m
umount /tmp/d && echo "tometabg: unmounted"
# Mounted through a superblock copy, it is not grown.
mount -t ext4 -o sb=1025 $dev /tmp/d && resize2fs $dev 34M 2>&1 | sed 's/^/backupsb: /'
umount /tmp/d

# Growing a mounted volume within its last group.
mount -t ext4 /dev/sda5 /tmp/b || echo "resize: mount failed"
resize2fs /dev/sda5 24M 2>&1 | sed 's/^/resize: /'
yes grown | head -c 100000 > /tmp/b/after
echo "resize: df $(df -k /tmp/b | tail -n 1 | awk '{print $2}')"
umount /tmp/b && echo "resize: unmounted"

# A volume whose journal lies on a device of its own, the USB stick (sdb):
# the box's mke2fs makes both, the volume is written through the journal
# named by path, then by device number with file data through the journal
# too; the host's e2fsck -fn -j checks the pair.
i=0
while [ ! -b /dev/sdb ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
mke2fs -q -F -O journal_dev -b 1024 -L xjdev /dev/sdb && mke2fs -q -F -t ext4 -b 1024 -L xvol -J device=/dev/sdb /dev/sda6 &&
	echo "xjournal: made"
mount -t ext4 -o journal_path=/dev/sdb /dev/sda6 /tmp/b && echo "xjournal: mounted by path"
mkdir /tmp/b/d && yes path | head -c 70000 > /tmp/b/d/one && echo first > /tmp/b/note && sync
i=0
while [ $i -lt 40 ]; do echo "entry $i" > /tmp/b/d/e$i; i=$((i + 1)); done
rm /tmp/b/d/e1*
umount /tmp/b && echo "xjournal: unmounted"
mount -t ext4 -o journal_dev=$(( (8 << 8) | 16 )),data=journal /dev/sda6 /tmp/b && echo "xjournal: mounted by number"
yes number | head -c 50000 > /tmp/b/d/two && echo second >> /tmp/b/note && mv /tmp/b/d/e2 /tmp/b/moved
umount /tmp/b && echo "xjournal: unmounted"
poweroff -f
