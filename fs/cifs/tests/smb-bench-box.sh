#!/bin/sh
# The box's side of make bench-smb: sequential write and read of MIB MiB
# over the 100 Mbit link to Samba with SMB 1.0, 2.1 and 3.02, each unsigned
# and signed (MD5, HMAC-SHA256 and AES-CMAC), an uncached (cache=none)
# write and read of MIB MiB over 3.02, the time of one 4 KiB read, and
# the requests of one `ls -l` of 1,000 files. Times are virtual (400 guest
# instructions a microsecond). VERS and SECS pick dialects and
# security options (lists with commas:
# make bench-smb SMB_BENCH_VERS=2.1,3.02 SMB_BENCH_SECS=ntlmsspi).
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
ip=/usr/sbin/ip
$ip link set lo up
$ip link set eth0 up && $ip addr add 192.0.2.2/24 dev eth0
n=0; until ping -c 1 -W 1 192.0.2.1 >/dev/null 2>&1; do n=$((n + 1)); [ $n -lt 30 ] || break; done
mib=${MIB:-8}
mkdir -p /mnt/t
now() { read up idle </proc/uptime; echo ${up%.*}${up#*.}0; }  # milliseconds
for v in $(echo ${VERS:-1.0,2.1,3.02} | tr , " "); do
	for sec in $(echo ${SECS:-ntlmssp,ntlmsspi} | tr , " "); do
		mount -t cifs //192.0.2.1/share /mnt/t -o vers=$v,sec=$sec,username=smbuser,password=Secret1 || exit 1
		t0=$(now); dd if=/dev/zero of=/mnt/t/seq bs=65536 count=$((mib * 16)) 2>/dev/null; sync; t1=$(now)
		echo "smbbench: $v $sec write $mib MiB in $((t1 - t0)) ms: $((mib * 1024000 / (t1 - t0))) KiB/s"
		# A cold read: nothing of the file left in the page cache.
		umount /mnt/t && mount -t cifs //192.0.2.1/share /mnt/t -o vers=$v,sec=$sec,username=smbuser,password=Secret1 || exit 1
		t0=$(now); dd if=/mnt/t/seq of=/dev/null bs=65536 2>/dev/null; t1=$(now)
		echo "smbbench: $v $sec read $mib MiB in $((t1 - t0)) ms: $((mib * 1024000 / (t1 - t0))) KiB/s"
		umount /mnt/t
	done
done
# Uncached (cache=none): each dd block goes straight to the server as
# rsize/wsize pieces in flight at once.
mount -t cifs //192.0.2.1/share /mnt/t -o vers=3.02,sec=ntlmsspi,cache=none,username=smbuser,password=Secret1 || exit 1
t0=$(now); dd if=/dev/zero of=/mnt/t/useq bs=1048576 count=$mib 2>/dev/null; t1=$(now)
echo "smbbench: 3.02 uncached write $mib MiB in $((t1 - t0)) ms: $((mib * 1024000 / (t1 - t0))) KiB/s"
t0=$(now); dd if=/mnt/t/useq of=/dev/null bs=1048576 2>/dev/null; t1=$(now)
echo "smbbench: 3.02 uncached read $mib MiB in $((t1 - t0)) ms: $((mib * 1024000 / (t1 - t0))) KiB/s"
umount /mnt/t
mount -t cifs //192.0.2.1/share /mnt/t -o vers=3.02,username=smbuser,password=Secret1 || exit 1
rounds=${ROUNDS:-200}
t0=$(now); i=0
while [ $i -lt $rounds ]; do dd if=/mnt/t/seq of=/dev/null bs=4096 count=1 skip=$((i * 17)) 2>/dev/null; i=$((i + 1)); done
t1=$(now)
echo "smbbench: 4 KiB read: $(((t1 - t0) * 400000 / rounds)) guest instructions (with dd's exec and the open)"
t0=$(now); i=0
while [ $i -lt $rounds ]; do dd if=/dev/null of=/dev/null count=0 2>/dev/null; i=$((i + 1)); done
t1=$(now)
echo "smbbench: dd's exec alone: $(((t1 - t0) * 400000 / rounds)) guest instructions"
umount /mnt/t
mount -t cifs //192.0.2.1/share /mnt/t -o vers=3.02,username=smbuser,password=Secret1 || exit 1
echo 0 >/proc/fs/cifs/Stats
ls -l /mnt/t/many >/dev/null
echo "smbbench: ls -l of 1000 files: $(sed -n 's/^SMBs: //p' /proc/fs/cifs/Stats) requests:" \
	$(grep -E '^(Creates|Closes|QueryDirectories|QueryInfos):' /proc/fs/cifs/Stats | sed 's/ sent.*//')
umount /mnt/t
poweroff -f
