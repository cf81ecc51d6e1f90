# Sourced by the adapter's box scripts after they set "tag": the check
# counters with their "TAG: ok WHAT" and "TAG: FAILED WHAT" lines, a wait
# of up to 10 s of virtual time for a shell test, the file systems, and the
# card module loaded.
checks=0 fails=0
ok() { checks=$((checks + 1)); echo "$tag: ok $1"; }
bad() { checks=$((checks + 1)); fails=$((fails + 1)); echo "$tag: FAILED $1"; }
mkfifo /tmp/pause 2>/dev/null
pause() { read -t 0.05 x <>/tmp/pause; }
wait_for() { n=0; while [ $n -lt 200 ]; do eval "$1" && return 0; pause; n=$((n + 1)); done; return 1; }
mount -t sysfs sys /sys
mount -t proc proc /proc
mount -t devtmpfs dev /dev
mkdir -p /tmp /var/run
insmod /lib/modules/*/mwifiex_usb.ko
# The micro-AP's emulated station on IFACE: the box takes 192.168.50.1,
# udhcpd leases the station its address (in $addr) and a UDP listener takes
# its reports (/tmp/report); $peers holds both programs.
station_lease() {  # IFACE
	ip addr add 192.168.50.1/24 dev $1
	printf 'start 192.168.50.10\nend 192.168.50.20\ninterface %s\nlease_file /tmp/leases\noption subnet 255.255.255.0\n' $1 >/tmp/udhcpd.conf
	touch /tmp/leases
	nc -u -l -p 5354 >/tmp/report 2>/dev/null &
	peers=$!
	udhcpd -f /tmp/udhcpd.conf >/tmp/udhcpd.log 2>&1 &
	peers="$peers $!"
	if wait_for 'dumpleases -f /tmp/leases 2>/dev/null | grep -q "$sta.*192.168.50.1[0-9]"'; then
		ok "the station's lease from udhcpd on $1"
	else
		bad "no lease"; cat /tmp/udhcpd.log; dumpleases -f /tmp/leases
	fi
	addr=$(dumpleases -f /tmp/leases 2>/dev/null | sed -n "s/^$sta *\([0-9.]*\).*/\1/p")
}
