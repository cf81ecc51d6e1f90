#!/usr/bin/env bash
# A network bed's DHCP server: dnsmasq on the bed's TAP (no DNS, no host
# configuration), giving the box its one address, NETBED_BOX, for an hour,
# until it is signalled. Its lease and process-id files go in a folder of
# its own under the bed's TMPDIR (the beds share /var/run, and of two
# dnsmasq starting at once on its pid file one exits). Further dnsmasq
# options (router, root path, log...) follow.
#   tests/net/dhcp-server.sh [DNSMASQ-OPTION]...
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/dhcp-server.XXXXXX")
exec dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface="${NETBED_TAP:-tap0}" --bind-interfaces \
	--no-ping -u root -g root --dhcp-leasefile="$dir/leases" --pid-file="$dir/dnsmasq.pid" \
	--dhcp-range="${NETBED_BOX:-192.0.2.2},${NETBED_BOX:-192.0.2.2},255.255.255.0,1h" "$@"
