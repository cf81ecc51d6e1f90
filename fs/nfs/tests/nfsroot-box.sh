# Run from the NFS root by its busybox: what the root is mounted with, a
# file of the host's read back, and one written for the host to check.
b=/bin/busybox
$b mount -t proc proc /proc
$b mount -t tmpfs tmpfs /tmp
$b grep " / " /proc/mounts | $b sed 's/^/nfsroot: mounts /'
cd /etc && $b md5sum -c data.md5 && echo "nfsroot: ok read back"
$b head -c 200000 /dev/urandom >/tmp/w && $b cp /tmp/w /etc/written && $b sync
$b md5sum written >written.md5
$b md5sum /bin/busybox | $b sed 's/ .*//' >/etc/busybox.md5 && $b sync
echo "nfsroot: done"
$b poweroff -f
