# The simulator's monitor and a Wi-Fi adapter: info lists it, wifi-unplug
# pulls it (its interface goes) and wifi-plug puts it back (the driver
# binds it again).
forbid Kernel panic|Oops|Unable to handle|BUG:|WARNING:
prompt ^ulvek:/#$
pause 3
send insmod /lib/modules/4.0.1/mwifiex_usb.ko; for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/mlan0 ] && break; sleep 1; done; ls /sys/class/net
expect mlan0

press C-a
type c
wait ^\(monitor\)$
type help
press Enter
wait ^\(monitor\)$
expect wifi-unplug \[N\]
expect wifi-plug \[N\]
type info
press Enter
wait ^wifi 1: mwifiex, no air bridged \(plugged in\)$
type wifi-unplug 2
press Enter
wait ^wifi-unplug: no adapter '2'
type wifi-unplug
press Enter
wait ^wifi 1 \(mwifiex\) pulled$
type continue
press Enter
wait back on the console

send sleep 2; ls /sys/class/net
reject mlan0

press C-a
type c
wait ^\(monitor\)$
type wifi-plug
press Enter
wait ^wifi 1 \(mwifiex\) plugged in$
type continue
press Enter
wait back on the console

send for i in 1 2 3 4 5 6 7 8 9 10; do [ -e /sys/class/net/mlan0 ] && break; sleep 1; done; ls /sys/class/net
expect mlan0
final poweroff -f
status 0
