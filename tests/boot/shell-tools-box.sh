#!/bin/sh
# What a user meets on the box's shell, run as the first program of a boot
# from the flash root (tests/boot/shell-tools-tests.cmake): the full tools
# run where busybox has an applet of the same name, netstat finds every
# file it reads, ethtool shows the PHY's own modes and no wake-on-LAN the
# box cannot do, the clocks' lines are logged at debug level, uname and
# /proc/version carry the banner's build stamp, a login on the serial line
# gets a size and a TERM with a terminfo entry, and tcpdump captures.
# Checks a user can make run as uid 1000. Prints one line per check and
# "shell-tools: N failed".
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t tmpfs tmpfs /tmp || exit 1
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
checks=shell-tools
. /usr/lib/ulvek-tests/box-checks.sh
user() { chpst -u 1000:1000 sh -c "$1"; }

ifconfig lo 127.0.0.1 up && ip link set eth0 up
expect "ip is iproute2's" /usr/sbin/ip "$(user 'command -v ip')"
expect "ip -s link" 1 "$(user 'ip -s link show lo' | grep -c '^ *RX: *bytes')"
expect "netstat reads only what exists" "" "$(user 'netstat -tuan' 2>&1 >/dev/null)"

modes=$(user 'ethtool eth0 2>/dev/null' | sed -n '/link modes:/,/pause frame use:/p')
expect "ethtool: no gigabit mode" 0 "$(echo "$modes" | grep -c 1000baseT)"
expect "ethtool: 10 and 100 both ways, supported and advertised" "4 4" \
	"$(echo "$modes" | sed -n '/Supported link/,/Supported pause/p' | grep -o '[0-9]*baseT/[HF][a-z]*' | wc -l) $(
	echo "$modes" | sed -n '/Advertised link/,/Advertised pause/p' | grep -o '[0-9]*baseT/[HF][a-z]*' | wc -l)"
expect "ethtool: no wake-on-LAN to offer" "Supports Wake-on: d" \
	"$(ethtool eth0 | sed -n 's/^[[:space:]]*\(Supports Wake-on: .*\)/\1/p')"
expect "ethtool -s wol g refused" 1 "$(ethtool -s eth0 wol g 2>&1 | grep -c 'wake-on-lan settings: Not supported')"

clock=$(user 'dmesg -r' | grep -E '__clk_(en|dis)able|genet_(en|dis)able|enet-eee clock')
expect "clock lines logged" 1 "$([ -n "$clock" ] && echo 1)"
expect "clock lines at debug level" "" "$(echo "$clock" | grep -v '^<7>')"

# (the log's lines may carry a time stamp)
banner=$(user 'dmesg' | sed -n 's/^\(\[[^]]*\] *\)\{0,1\}\(Ulvek version .*\)/\2/p' | head -n 1)
expect "/proc/version is the banner" "$banner" "$(user 'cat /proc/version')"
expect "uname -v is the banner's stamp" "$banner" \
	"$(user 'echo "$(uname -s) version $(uname -r) (ulvek@build) ($(sed "s/.*) (\(gcc[^)]*\)) .*/\1/" /proc/version)) $(uname -v)"')"

# A login shell on the serial line, as init's respawned one runs.
cttyhack sh -l -c 'echo "$TERM $(stty size)" >/tmp/login; stty -a >/dev/null 2>/tmp/stty.err
	[ -f "/usr/share/terminfo/$(echo "$TERM" | cut -c1)/$TERM" ] && echo entry >>/tmp/login'
expect "login: TERM and size" "vt102 24 80" "$(head -n 1 /tmp/login)"
expect "login: stty -a" "" "$(cat /tmp/stty.err)"
expect "login: TERM's terminfo entry" entry "$(sed -n 2p /tmp/login)"
expect "the console's own entry" 1 "$(ls /usr/share/terminfo/u/ulvek | wc -l)"

tcpdump -i lo -n -c 2 icmp >/tmp/pcap 2>/tmp/pcap.err &
pid=$!
wait_for "grep -q 'listening on' /tmp/pcap.err" 20
ping -c 2 127.0.0.1 >/dev/null
wait_for "! kill -0 $pid 2>/dev/null" || kill $pid
expect "tcpdump captures on lo" 2 "$(grep -c 'ICMP echo' /tmp/pcap)"
echo "shell-tools: $fails failed"
poweroff -f
