# Ulvek: one entry point for building, running and testing.
#
#   make          build the simulator, host tools, the kernel images and user space
#   make run      build, then boot the product image on the simulator
#   make check    build, then run every test through CTest
#   make deps     install what a fresh Debian machine lacks
#
# JOBS=N (default: every core) is how many jobs the builds and make check run
# at once, e.g. make check JOBS=2.

JOBS      ?= $(shell nproc)
# The musl and busybox builds read their job count from here at build time.
export ULVEK_JOBS := $(JOBS)
HOST_DIR  := build/host
MIPS_DIR  := build/mips
RUNFLAGS  ?=
CMAKE_GEN := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
DEPS_OK   := build/.deps-ok

.PHONY: all host mips run run-lab boot-parts lab-parts check check-cost test-costs deps clean flash-reset fuzz-sockets fuzz-tcp tcp-abort-storm bench-proc bench-sound bench-syscall bench-sleep bench-fuse bench-ubifs-bulk-read bench-nfs bench-nfsd fuzz-nfsd fuzz-nfs fuzz-nfs-seeds flood-nfs-callbacks flood-nfs-delegations flood-nfs-locks flood-nlm-locks fuzz-smb flood-smb-sessions flood-smb-locks smb-lock-ids fuzz-smb-seeds bench-smb bench-nfs4 nfs4-pnfs-window fuzz-ext4 ext4-e2fsck-long ext4-power-cut-loop power-cut-loop wireless-dfs-nop zd1201-cycles zd1201-frag-flood mwifiex-tdls-flood bench-zd1201 \
	ubifs-power-cut-loop nor-power-cut-loop hibernate-refused hibernate-large soak-net soak-tcp bench-tcp-lo bench-udp-lo ipconfig-no-server \
	bench-ext4-write bench-rpcsvc rpcsvc-aging bench-usb bench-bt bench-l2cap bench-i2c bench-fp bench-net-proc bench-sort bench-idle random-interleave reread-race loop-reread-race bench-rpc bench-gss bench-demux fuzz-dvb bench-mwifiex mwifiex-cycles wifi-interleave \
	fuzz-media flood-media fuzz-modules module-cycles fuzz-fuse flood-fuse \
	netfs-exerciser fuzz-bt-hci fuzz-bt-peer fuzz-mwifiex fuzz-zd1201 load-mm bench-mm-write load-fs bench-fat-tree bt-repair-sweep

all: host mips

# Re-run the dependency installer only when its script changed or a tool is missing.
$(DEPS_OK): tools/deps.sh usr/deps.sh
	@echo "==== Checking this machine's packages and the fetched source packages"
	@tools/deps.sh --if-needed
	@mkdir -p build && touch $@

deps:
	tools/deps.sh

$(HOST_DIR)/build.ninja: $(DEPS_OK)
	cmake -S . -B $(HOST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

$(MIPS_DIR)/build.ninja: $(DEPS_OK)
	cmake -S . -B $(MIPS_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mipsel-toolchain.cmake \
	  -DULVEK_HOST_DIR=$(CURDIR)/$(HOST_DIR)

host: $(HOST_DIR)/build.ninja
	@echo "==== Building the board simulator and host tools ($(HOST_DIR))"
	ninja -C $(HOST_DIR) -j $(JOBS)

mips: $(MIPS_DIR)/build.ninja host
	@echo "==== Building the kernel images and the box's user space ($(MIPS_DIR))"
	ninja -C $(MIPS_DIR) -j $(JOBS)

# What a boot needs and no more: the simulator, the product kernel and the
# flash image with the box's tools; the test images, suites and fixtures
# come with make check.
boot-parts: $(HOST_DIR)/build.ninja $(MIPS_DIR)/build.ninja
	@echo "==== Building the board simulator, the kernel and the flash image"
	ninja -C $(HOST_DIR) -j $(JOBS) ulvek-box
	ninja -C $(MIPS_DIR) -j $(JOBS) ulvek.elf usr-flash

# The box boots from its NAND image (the UBIFS root in the "rootfs" UBI
# volume); it restarts 5 s after a panic as the real one does, unless the
# panic came before its first program started (a damaged flash root, say):
# that run ends with status 3 instead of rebooting into it again, and the
# hint below says how to start afresh. Ctrl-A x ends the run with status 0.
# skew_tick=1 moves CPU 1's tick a quarter period away from CPU 0's: an idle
# box then costs a quarter less host time, because the two ticks no longer
# meet on the wake-up timer's lock.
run: boot-parts
	$(HOST_DIR)/ulvek-box --realtime --reboot-on-reset --nand $(MIPS_DIR)/flash.img --append "skew_tick=1 panic=5" $(RUNFLAGS) $(MIPS_DIR)/ulvek.elf \
	  || { s=$$?; [ $$s -ne 3 ] || echo "make run: the box stopped before its first program started (the messages above say why); if its flash root is damaged, 'make flash-reset' makes build/mips/flash.img anew, losing what the box wrote there."; exit $$s; }

# The lab box: the same kernel on the lab's flash image, whose root adds the
# test modules of the simulated TV, capture, sound and radio hardware and
# their tools (docs/media.md). It keeps what the box wrote as make run does.
lab-parts: boot-parts
	ninja -C $(MIPS_DIR) -j $(JOBS) usr-lab-flash

run-lab: lab-parts
	$(HOST_DIR)/ulvek-box --realtime --reboot-on-reset --nand $(MIPS_DIR)/lab-flash.img --append "skew_tick=1 panic=5" $(RUNFLAGS) $(MIPS_DIR)/ulvek.elf

# The flash images keep what the box wrote between runs; this makes them anew.
flash-reset: $(HOST_DIR)/build.ninja $(MIPS_DIR)/build.ninja
	rm -f $(MIPS_DIR)/flash.img $(MIPS_DIR)/lab-flash.img
	ninja -C $(MIPS_DIR) usr-flash usr-lab-flash

# Both trees run even when the first has failures; one line sums them up.
check: all
	@tools/check.sh $(JOBS) $(HOST_DIR) $(MIPS_DIR)

# What each test costs the host, measured on JOBS jobs: the user and system
# CPU seconds of its whole process tree and its wall-clock seconds, the
# costliest of both, and an estimate of make check on two cores (a shared
# machine's wall time says little of that; the CPU a test spends does), in
# build/check-cost.txt. Each tree's figures: Testing/cost.txt.
check-cost: all
	rm -rf $(MIPS_DIR)/busybox-testsuite $(MIPS_DIR)/sim-reference
	for t in $(HOST_DIR) $(MIPS_DIR); do \
		python3 tests/test-cpu.py $$t -j $(JOBS) --json $$t/Testing/cost.json -o $$t/Testing/cost.txt >/dev/null; done
	python3 tools/check-cost.py --jobs 2 $(HOST_DIR)/Testing/cost.json $(MIPS_DIR)/Testing/cost.json | tee build/check-cost.txt

# Keeps the tests' lengths from the last check, which a fresh tree's check
# reads to start the longest tests first.
test-costs:
	mkdir -p tools/test-costs
	for t in $(HOST_DIR) $(MIPS_DIR); do \
		sed '/^---$$/q' $$t/Testing/Temporary/CTestCostData.txt >tools/test-costs/$${t##*/}.txt; done

# The socket calls' random-call run at length (make check runs a sample):
# FUZZ_ROUNDS calls from FUZZ_SEED on the product image.
FUZZ_ROUNDS ?= 200000
FUZZ_SEED ?= 1
fuzz-sockets: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^sockets: [0-9]+ checks, 0 failed$$' -- \
		--timeout 3600 --wall-timeout 7200 \
		--append "rdinit=/bin/busybox -- sh -c \"/usr/lib/ulvek-tests/sockets fuzz $(FUZZ_ROUNDS) $(FUZZ_SEED); poweroff -f\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# Random TCP segments at a listener and a connection at length (make check
# runs 600): TCP_FUZZ_SEGMENTS segments from TCP_FUZZ_SEED, then both must
# still work.
TCP_FUZZ_SEGMENTS ?= 100000
TCP_FUZZ_SEED ?= 1
fuzz-tcp: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 3600 --wall-timeout 7200 \
		--append "ktest=net-ipv4.tcp_fuzz_listener_and_connection tcp_fuzz_segments=$(TCP_FUZZ_SEGMENTS) \
		tcp_fuzz_seed=$(TCP_FUZZ_SEED) noflash" $(MIPS_DIR)/ulvek-test.elf

# Mutated transport streams (random bytes, cut packets, wrong continuity
# counters, adaptation fields and section lengths at the extremes, MPE and
# ULE units of any shape) through every consumer of the test bridge's demux;
# make check runs a sample of 300 in ktest.drivers-media-dvb-nodes.
DVB_FUZZ_MUTANTS ?= 5000
DVB_FUZZ_SEED ?= 1
fuzz-dvb: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks --expect '^dvb fuzz: [0-9]+ checks, 0 failed$$' \
		--reject 'Oops' --reject 'Unable to handle' -- --timeout 1200 --wall-timeout 3600 --append noflash \
		--append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t proc proc /proc && \
		insmod /lib/modules/4.0.1/dvb_test_bridge.ko && \
		/usr/lib/ulvek-tests/dvb fuzz $(DVB_FUZZ_MUTANTS) $(DVB_FUZZ_SEED); poweroff -f\"" $(MIPS_DIR)/ulvek-ramroot.elf

# The fuzzers and floods of local peers at length (make check runs a
# sample of each in tests/fuzz/fuzz-tests.cmake). FUZZ_ROUNDS and
# FUZZ_SEED as for fuzz-sockets; FUZZ_INTERLEAVE_SEED seeds the
# simulator's random interleave of the two thread processors.
FUZZ_INTERLEAVE_SEED ?= 11
FUZZ_BOOT = python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
	--reject 'Kernel panic' --reject 'Unable to handle' --reject 'Oops' --reject 'BUG' --reject 'WARNING' \
	--reject 'detected stall' --reject 'blocked for more than' --reject 'FAILED'
FUZZ_SH = noflash rdinit=/bin/busybox -- sh -c \"mount -t proc proc /proc && mount -t sysfs sys /sys && \
	mount -t devtmpfs dev /dev && mkdir -p /tmp && mount -t tmpfs tmp /tmp
FUZZ_MODULES = $(foreach m,modtest_base modtest_nf sndtest_seq rfkilltest,/lib/modules/4.0.1/$(m).ko)
FUZZ_RANDOM = --interleave random --seed $(FUZZ_INTERLEAVE_SEED) --quantum 8
# A long run on the RAM root: $(1) the name of its summary line ("NAME: N
# checks, 0 failed"), $(2) the simulator's options, $(3) the box's command.
fuzz_run = $(FUZZ_BOOT) --expect '^$(1): [0-9]+ checks, 0 failed$$' -- --timeout 3600 --wall-timeout 7200 $(2) \
	--append "$(FUZZ_SH) && $(3); poweroff -f\"" $(MIPS_DIR)/ulvek-ramroot.elf
MEDIA_SH = sh /usr/lib/ulvek-tests/media-fuzz.sh

# Random requests from three threads on every media and sound node, as
# root and as uid 1000: three passes of FUZZ_ROUNDS calls per thread each.
fuzz-media: all
	$(call fuzz_run,media fuzz,$(FUZZ_RANDOM),$(MEDIA_SH) run $(FUZZ_ROUNDS) $(FUZZ_SEED))

# Sections that never end on every demux slot, then a sequencer client
# that queues unread: FLOOD_ROUNDS rounds each.
FLOOD_ROUNDS ?= 20000
flood-media: all
	$(call fuzz_run,seq,,$(MEDIA_SH) floods $(FLOOD_ROUNDS))

# Mutated module files: three passes of FUZZ_ROUNDS mutants.
fuzz-modules: all
	$(call fuzz_run,mod fuzz,,/usr/lib/ulvek-tests/mod_fuzz fuzz $(FUZZ_ROUNDS) $(FUZZ_SEED) $(FUZZ_MODULES))

# Loads and unloads of the test modules, MODULE_CYCLES of each.
MODULE_CYCLES ?= 2000
module-cycles: all
	$(call fuzz_run,mod cycles,,/usr/lib/ulvek-tests/mod_fuzz cycles $(MODULE_CYCLES) $(FUZZ_MODULES))

# A daemon mutating its replies: three passes of FUZZ_ROUNDS calls.
fuzz-fuse: all
	$(call fuzz_run,fuse fuzz,$(FUZZ_RANDOM),/usr/lib/ulvek-tests/fuse_fuzz fuzz $(FUZZ_ROUNDS) $(FUZZ_SEED) /tmp/fz)

# A daemon that never answers releases: FLOOD_ROUNDS opens and closes.
flood-fuse: all
	$(call fuzz_run,fuse flood,,/usr/lib/ulvek-tests/fuse_fuzz flood $(FLOOD_ROUNDS) /tmp/fz)

# Demux throughput (a figure): 4 MB of one-section packets through 1, 8 and
# 32 section filters, in MB per virtual second and cycles per packet.
bench-demux: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' \
		--expect '^demux-bench: 32 filters' -- --timeout 600 --wall-timeout 1800 \
		--append "ktest=drivers-media-dvb-core.bench_demux_throughput noflash" $(MIPS_DIR)/ulvek-test-small.elf

# Frames per second captured through a version-3 packet ring without drops
# (a figure): PACKET_BENCH_FRAMES 60-byte frames poured into lo.
PACKET_BENCH_FRAMES ?= 20000
bench-packet-ring: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^packet-bench: [0-9]+ checks, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1200 \
		--append "rdinit=/bin/busybox -- sh -c \"/usr/lib/ulvek-tests/packet bench $(PACKET_BENCH_FRAMES); poweroff -f\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# The Ethernet port at length (make check runs shorter ones): GENET_CYCLES
# cycles of eth0 up and down with every slab cache's count checked, then
# iperf3 on the network test bed: TCP both ways and UDP with checksum
# offload on and off, each run for IPERF_SECONDS of the box's virtual time
# against the host's iperf3 server, with the box's throughput, CPU share
# and (TCP) instructions per byte as figures (tests/net/iperf-box.sh);
# then TCP both ways again on a wire that loses 1 % of the frames and
# holds back another 1 % (the simulator's seeded stage).
GENET_CYCLES ?= 100
IPERF_SECONDS ?= 60
soak-net: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1200 --net-test-port --net loop \
		--append "ktest=drivers-net-ethernet-broadcom-genet.dma_that_never_stops_and_reopen genet_cycles=$(GENET_CYCLES) noflash" \
		$(MIPS_DIR)/ulvek-test.elf
	for run in ":" ",loss=0.01,reorder=0.01,seed=7:tcp"; do \
	tests/net/netbed.sh --peer "iperf3 -s" --wait-tcp 5201 -- \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --timeout 7200 \
		--expect '^iperf: 0 failed$$' --reject FAILED --reject Oops -- \
		--timeout $$(( $(IPERF_SECONDS) * 6 + 120 )) --wall-timeout 7200 --net tap=tap0$${run%:*} \
		--nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- sh -c \"mount -t proc proc /proc && mount -t sysfs sysfs /sys \
		&& mount -t tmpfs tmpfs /tmp && /usr/sbin/ip link set lo up && /usr/sbin/ip link set eth0 up \
		&& /usr/sbin/ip addr add 192.0.2.2/24 dev eth0 && sleep 3 \
		&& sh /usr/lib/ulvek-tests/iperf.sh $(IPERF_SECONDS) $${run#*:}; poweroff -f\"" $(MIPS_DIR)/ulvek.elf || exit 1; \
	done

# TCP bulk transfers at length (make check moves 16 MiB each way on a clean
# wire and 4 MiB with loss): a file of TCP_MIB MiB from the box's httpd to
# the host's curl and one from the host's http.server to the box's wget,
# sha256 compared, on a clean wire and then on one that loses 1 % of the
# frames and holds back another 1 % (the simulator's seeded stage, both
# ways); the box's TCP counters are printed after each.
TCP_MIB ?= 64
soak-tcp: all
	for wire in "" ",loss=0.01,reorder=0.01,seed=7"; do \
	tests/net/netbed.sh --peer "tests/net/tcp-files-peer.sh $(TCP_MIB)" --wait-tcp 8080 -- \
	tests/net/host-checks.sh tests/net/tcp-peer.sh b$(TCP_MIB)m -- \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^f$(TCP_MIB)m: OK$$' \
		--reject FAILED --reject Oops -- --timeout 3600 --wall-timeout 7200 --net tap=tap0$$wire \
		--nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- sh -c \"mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp \
		&& /usr/sbin/ip link set lo up && /usr/sbin/ip link set eth0 up \
		&& /usr/sbin/ip addr add 192.0.2.2/24 dev eth0 && mkdir /tmp/www && cd /tmp/www \
		&& dd if=/dev/urandom of=b1m bs=65536 count=16 2>/dev/null \
		&& for i in \$$(seq $(TCP_MIB)); do cat b1m; done > b$(TCP_MIB)m && sha256sum b$(TCP_MIB)m > SHA256SUMS \
		&& touch ready && httpd -p 80 -h /tmp/www && cd /tmp && nc -l -p 7000 < /dev/null \
		&& rm -r /tmp/www && wget -q http://192.0.2.1:8080/SHA256SUMS && grep f$(TCP_MIB)m SHA256SUMS > SUM \
		&& wget -q http://192.0.2.1:8080/f$(TCP_MIB)m && sha256sum -c SUM \
		&& grep Tcp /proc/net/snmp; poweroff -f\"" $(MIPS_DIR)/ulvek.elf || exit 1; \
	done

# Abortive loopback closes from both CPUs as an unprivileged user at length
# (make check runs two seeds of 300 connections): TCP_ABORT_ROUNDS
# connections a CPU under random interleaving at each of TCP_ABORT_SEEDS.
TCP_ABORT_SEEDS ?= 1 2 4 5 6 7 9 10 11 12 13 14 15 16 17 18
TCP_ABORT_ROUNDS ?= 500
tcp-abort-storm: all
	for seed in $(TCP_ABORT_SEEDS); do \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^abort-storm: [0-9]+ checks, 0 failed$$' \
		--reject stall -- --timeout 120 --wall-timeout 1200 --interleave random --seed $$seed --quantum 8 \
		--append "rdinit=/bin/busybox -- sh -c \"mount -t proc proc /proc && ifconfig lo 127.0.0.1 up \
		&& chpst -u 1000:1000 /usr/lib/ulvek-tests/tcp abort-storm $(TCP_ABORT_ROUNDS); poweroff -f\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf || exit 1; \
	done

# "ip=dhcp" with no DHCP server on the cable (a loopback plug: the box
# hears only its own requests, which are not answers): both rounds of
# requests time out, the devices are reopened once in between, and the
# boot goes on to init after the back-off's 142 to 184 s, with no address
# taken. The requests wait in one-jiffy sleeps, so the idle box's clock
# cannot run ahead: about two minutes of host time, outside make check.
ipconfig-no-server: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 \
		--expect '^Sending DHCP requests \.{6} timed out!$$' \
		--expect '^IP-Config: Reopening network devices\.\.\.$$' \
		--expect '^IP-Config: Auto-configuration of network failed$$' \
		--expect '^went-on-after: (1[4-9][0-9]|20[0-9])\.' --expect '^#MANUAL$$' \
		--reject 'Kernel panic' --reject 'IP-Config: Complete' -- --timeout 400 --net loop \
		--append "ip=dhcp rdinit=/bin/busybox -- sh -c \"mount -t proc proc /proc \
		&& echo went-on-after: \$$(cut -d' ' -f1 /proc/uptime) && cat /proc/net/pnp && poweroff -f\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# TCP over lo against memcpy's bound (figures): TCP_LO_MIB MiB written in
# 64 KiB calls by one process and read by another, and moved by 64 KiB
# memcpy calls; throughput in virtual MB/s and instructions per byte. Then
# TCP_LO_CONNECTS connections one after another (connect, a byte, close):
# connections per virtual second and instructions per connection.
TCP_LO_MIB ?= 64
TCP_LO_CONNECTS ?= 1000
bench-tcp-lo: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^tcp-bench: [0-9]+ checks, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1800 \
		--append "rdinit=/bin/busybox -- sh -c \"/usr/lib/ulvek-tests/tcp bench $(TCP_LO_MIB) 400 $(TCP_LO_CONNECTS); \
		poweroff -f\"" $(MIPS_DIR)/ulvek-ramroot.elf

# RPC client figures: RPC_ROUNDS null calls over TCP from the box's kernel
# to the host's test program on the test bed; calls per virtual second and
# guest instructions per call.
RPC_ROUNDS ?= 2000
bench-rpc: all
	tests/net/rpc-bench.sh $(abspath build) $(RPC_ROUNDS)

# RPCSEC_GSS figures: guest instructions per null call with AUTH_UNIX,
# krb5i and krb5p against the test bed's Kerberos peer.
bench-gss: all
	tests/net/gss-bench.sh $(abspath build) $(GSS_ROUNDS)

# UDP round trips over lo (figures): UDP_LO_ROUNDS echoes of 64 and of
# 1,400 bytes between two processes; virtual microseconds and instructions
# per round trip.
UDP_LO_ROUNDS ?= 5000
bench-udp-lo: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^udp-bench: [0-9]+ checks, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1800 \
		--append "rdinit=/bin/busybox -- sh -c \"/usr/lib/ulvek-tests/udp bench $(UDP_LO_ROUNDS) 400; poweroff -f\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# ext4's write figures at full size (make check runs 4 MiB): buffered
# 4 KiB writes and their writeback, empty files made and removed, and the
# extents of a 64 MiB file written sequentially and of 2,048 random writes
# into a preallocated one, in guest instructions.
EXT4_BENCH_MIB ?= 64
bench-ext4-write: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1800 \
		--append "ktest=fs-ext4.bench_write ext4_bench_mib=$(EXT4_BENCH_MIB) noflash" $(MIPS_DIR)/ulvek-test-small.elf

# The RPC server's guest instructions per null call over UDP (svc_recv and
# svc_process of 200 calls on the loopback interface).
bench-rpcsvc: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' \
		--expect '^svc null call over udp: [0-9]+ instructions' -- \
		--timeout 120 --append "ktest=net-sunrpc.bench_null_call noflash" $(MIPS_DIR)/ulvek-test-small.elf

# The RPC server's aging of idle connections: twelve virtual minutes (some
# ten seconds of host time, so not in make check).
rpcsvc-aging: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 900 --append "ktest=net-sunrpc.connection_aging noflash" $(MIPS_DIR)/ulvek-test-small.elf

# A USB stick's figures at full size (make check moves 64 blocks): guest
# instructions per sector and virtual MB/s of dd reads and writes and of
# usbfs bulk reads over USB_BENCH_BLOCKS - 1 blocks of 120 KiB.
USB_BENCH_BLOCKS ?= 273
bench-usb: all
	sh drivers/usb/tests/usb-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf $(USB_BENCH_BLOCKS)

# The USB Wi-Fi adapter's figures: TCP Mbit/s of the box's time and
# guest instructions per frame received and sent over MWIFIEX_BENCH_MIB MiB
# on its bridged network (MWIFIEX_BENCH_RUNS runs each), transmit
# aggregation on and off, and the command round trip.
MWIFIEX_BENCH_MIB ?= 20
MWIFIEX_BENCH_RUNS ?= 3
bench-mwifiex: all
	sh drivers/net/wireless/marvell/mwifiex/tests/mwifiex-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf \
		$(MWIFIEX_BENCH_MIB) $(MWIFIEX_BENCH_RUNS)

# The USB Wi-Fi card added and removed MWIFIEX_CYCLES times (make check:
# 10), its memory counted as in the wireless.mwifiex box test.
MWIFIEX_CYCLES ?= 100
mwifiex-cycles: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^mwifiex: [0-9]+ checks, 0 failed$$' \
		--reject FAILED --reject 'Kernel panic' -- --timeout 600 --wall-timeout 1800 --usb-wifi mwifiex \
		--append "rdinit=/bin/busybox -- sh -c \"cycles=$(MWIFIEX_CYCLES) sh /usr/lib/ulvek-tests/mwifiex-box.sh\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# The zd1201 figures: TCP Mbit/s of the box's time and guest instructions
# per frame received and sent over ZD1201_BENCH_MIB MiB (ZD1201_BENCH_RUNS
# runs each).
ZD1201_BENCH_MIB ?= 4
ZD1201_BENCH_RUNS ?= 3
bench-zd1201: all
	sh drivers/net/wireless/zydas/tests/zd1201-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf \
		$(ZD1201_BENCH_MIB) $(ZD1201_BENCH_RUNS)

# The zd1201 adapter unplugged and plugged ZD1201_CYCLES times (make check:
# 8), the slab caches counted across the cycles as in wireless.zd1201-cycles.
ZD1201_CYCLES ?= 100
zd1201-cycles: all
	tests/net/netbed.sh -- python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 \
		--expect '^zd1201 cycles: [0-9]+ checks, 0 failed$$' --reject FAILED --reject 'Kernel panic' --reject WARNING -- \
		--timeout $$(( $(ZD1201_CYCLES) * 5 + 60 )) --wall-timeout 3600 --usb-wifi zd1201,tap=tap0,cycles=$(ZD1201_CYCLES),cycle-up=4 \
		--append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-cycles-box.sh $(ZD1201_CYCLES)" \
		$(MIPS_DIR)/ulvek-ramroot.elf

comma := ,
# A Wi-Fi flood test at length: the host's hostile peer $(1) (a python
# script) listening on TCP port $(2), the adapter $(3), the box script and
# its arguments $(4), whose summary line begins with $(5).
wifi_flood = tests/net/netbed.sh --peer "exec /usr/bin/python3 $(1)" --wait-tcp $(2) -- \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 \
	--expect '^$(5): [0-9]+ checks, 0 failed$$' --reject FAILED --reject 'Kernel panic' --reject WARNING -- \
	--timeout 900 --wall-timeout 1800 --usb-wifi $(3) \
	--append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/$(4)" $(MIPS_DIR)/ulvek-ramroot.elf

# The wireless.zd1201-fuzz box test at length: ZD1201_FUZZ_SECONDS of
# rounds under the adapter's mutations from ZD1201_FUZZ_SEED, one message
# to the host in ZD1201_FUZZ_EVERY changed (the air bridged to the test
# bed's host peers, so at wall-clock pace).
ZD1201_FUZZ_SECONDS ?= 300
ZD1201_FUZZ_SEED ?= 1
ZD1201_FUZZ_EVERY ?= 4
fuzz-zd1201: all
	tests/net/netbed.sh --peer drivers/net/wireless/zydas/tests/zd1201-peer.sh --wait-tcp 8080 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
		--expect '^zd1201 fuzz: [0-9]+ checks, 0 failed$$' --reject FAILED --reject 'Kernel panic' --reject WARNING \
		--reject 'Unable to handle' --reject BUG --reject Oops --reject 'unaligned access' -- \
		--timeout $$(( $(ZD1201_FUZZ_SECONDS) + 180 )) --wall-timeout 7200 --append noflash \
		--usb-wifi zd1201,tap=tap0,mutate=$(ZD1201_FUZZ_SEED),mutate-every=$(ZD1201_FUZZ_EVERY),mutate-for=$(ZD1201_FUZZ_SECONDS) \
		--append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/zd1201-fuzz-box.sh $(ZD1201_FUZZ_SECONDS)" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# The wireless.zd1201-frag box test with ZD1201_FRAG_FLOOD first fragments
# that never finish (make check: 3,000).
ZD1201_FRAG_FLOOD ?= 100000
zd1201-frag-flood: all
	$(call wifi_flood,drivers/net/wireless/zydas/tests/zd1201-frag-peer.py,8090,zd1201$(comma)tap=tap0,zd1201-frag-box.sh $(ZD1201_FRAG_FLOOD),zd1201 frag)

# The wireless.mwifiex-fuzz box test at length: MWIFIEX_FUZZ_SECONDS of
# rounds under the adapter's mutations from MWIFIEX_FUZZ_SEED, one message
# to the host in MWIFIEX_FUZZ_EVERY changed.
MWIFIEX_FUZZ_SECONDS ?= 600
MWIFIEX_FUZZ_SEED ?= 1
MWIFIEX_FUZZ_EVERY ?= 4
fuzz-mwifiex: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
		--expect '^mwifiex fuzz: [0-9]+ checks, 0 failed$$' --reject FAILED --reject 'Kernel panic' --reject WARNING \
		--reject 'Unable to handle' --reject BUG --reject Oops --reject 'unaligned access' -- \
		--timeout $$(( $(MWIFIEX_FUZZ_SECONDS) + 120 )) --wall-timeout 7200 --append noflash \
		--usb-wifi mwifiex,mutate=$(MWIFIEX_FUZZ_SEED),mutate-every=$(MWIFIEX_FUZZ_EVERY),mutate-for=$(MWIFIEX_FUZZ_SECONDS) \
		--append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/mwifiex-fuzz-box.sh $(MWIFIEX_FUZZ_SECONDS)" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# The wireless.mwifiex-tdls-flood box test with MWIFIEX_TDLS_FLOOD paced
# set-up requests from new stations each (make check: 10,000).
MWIFIEX_TDLS_FLOOD ?= 200000
mwifiex-tdls-flood: all
	$(call wifi_flood,drivers/net/wireless/marvell/mwifiex/tests/mwifiex-tdls-peer.py,8091,mwifiex$(comma)tap=tap0,mwifiex-flood-box.sh $(MWIFIEX_TDLS_FLOOD),mwifiex flood)

# Every Wi-Fi boot and in-image suite (the wireless ctests: the test
# radios, zd1201, mwifiex and its hostile cases, floods and fuzzers) with
# the two thread processors interleaved at random in quanta of up to 8
# instructions (tests/run-sim.py's ULVEK_INTERLEAVE_SEED), once at each of
# WIFI_INTERLEAVE_SEEDS; make check runs a few of them at one seed each
# (their .random-SEED tests).
WIFI_INTERLEAVE_SEEDS ?= 1 2 3 4
wifi-interleave: all
	for seed in $(WIFI_INTERLEAVE_SEEDS); do \
	ULVEK_INTERLEAVE_SEED=$$seed ctest --test-dir $(MIPS_DIR) -R 'wireless' -E '\.random-[0-9]+$$' -j $(JOBS) \
		--output-on-failure || { echo "wifi-interleave: failures at seed $$seed"; exit 1; }; \
	done

# The wireless.modes box test with the radar channels' non-occupancy
# period run to its end (half an hour of virtual time; make check stops
# before it).
wireless-dfs-nop: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^wireless modes: [0-9]+ checks, 0 failed$$' \
		--expect '^modes: ok usable again$$' --reject FAILED --reject 'Kernel panic' --reject WARNING -- \
		--timeout 2100 --wall-timeout 1800 \
		--append "rdinit=/bin/busybox -- sh -c \"nop=1 sh /usr/lib/ulvek-tests/wireless-modes.sh\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# The Bluetooth figures: guest instructions per HCI command round trip and
# per ACL packet, ACL throughput and power-on time, with two dongles on
# the controller emulator (BT_BENCH_ROUNDS commands, a quarter as many
# 600-byte echoes).
BT_BENCH_ROUNDS ?= 2000
bench-bt: all
	sh drivers/bluetooth/tests/bt-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf \
		$(HOST_DIR)/bt-alg-shim.so $(BT_BENCH_ROUNDS)

# The scripted remote device at length (make check runs 160 rounds in
# ktest.net-bluetooth): BT_PEER_ROUNDS rounds of L2CAP signalling and
# pairing from BT_PEER_SEED, one message in BT_PEER_RATE mutated; then no
# warning, no memory kept, and unmutated channels and pairings still work.
BT_PEER_ROUNDS ?= 20000
BT_PEER_SEED ?= 1
BT_PEER_RATE ?= 3
fuzz-bt-peer: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' \
		--reject WARNING --reject Oops --reject 'Unable to handle' --reject BUG -- \
		--timeout $$(( $(BT_PEER_ROUNDS) / 20 + 300 )) --wall-timeout 7200 \
		--append "ktest=net-bluetooth.peer_signalling_and_pairing_fuzz bt_peer_rounds=$(BT_PEER_ROUNDS) \
		bt_peer_seed=$(BT_PEER_SEED) bt_peer_rate=$(BT_PEER_RATE) noflash" $(MIPS_DIR)/ulvek-test-small.elf

# The HCI fuzz at length (make check runs one round, bt.fuzz-hci): both
# dongles through the mutating controller for BT_FUZZ_ROUNDS rounds of the
# box's workload, one packet in 1/BT_FUZZ_RATE of the emulator's mutated,
# from BT_FUZZ_SEED; then the box must still serve with bounded memory.
BT_FUZZ_ROUNDS ?= 40
BT_FUZZ_SEED ?= 1
BT_FUZZ_RATE ?= 0.2
fuzz-bt-hci: all
	BTBED_PRELOAD=$(HOST_DIR)/bt-alg-shim.so drivers/bluetooth/tests/btbed.sh -- \
		python3 drivers/bluetooth/tests/hci-fuzz-proxy.py --seed $(BT_FUZZ_SEED) --rate $(BT_FUZZ_RATE) --grace 120 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
		--expect '^bt fuzz: [0-9]+ checks, 0 failed$$' --reject FAILED --reject 'Kernel panic' --reject WARNING \
		--reject 'Unable to handle' --reject BUG --reject Oops -- \
		--timeout $$(( $(BT_FUZZ_ROUNDS) * 60 + 300 )) --wall-timeout 7200 --append noflash \
		--usb-bt unix=/tmp/bt-fuzz-bredrle,settle=30 --usb-bt unix=/tmp/bt-fuzz-bredrle,settle=30 \
		--append "rdinit=/bin/busybox -- sh -c \"(sh /usr/lib/ulvek-tests/bt-fuzz-box.sh $(BT_FUZZ_ROUNDS) || true) && poweroff -f\"" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# Pairing again after a reboot (make check runs bt.repair at fixed and
# two random interleavings) at BT_REPAIR_SEEDS random interleavings of
# the two thread processors from BT_REPAIR_SEED, BT_REPAIR_JOBS at a time.
BT_REPAIR_SEEDS ?= 100
BT_REPAIR_SEED ?= 1
BT_REPAIR_JOBS ?= 4
bt-repair-sweep: all
	python3 drivers/bluetooth/tests/bt-repair-sweep.py $(MIPS_DIR) $(BT_REPAIR_SEED) $(BT_REPAIR_SEEDS) $(BT_REPAIR_JOBS)

# The L2CAP figures: guest instructions per 600-byte SDU sent and received
# and throughput in virtual kB/s, in basic, enhanced retransmission and
# streaming mode between the two dongles (L2CAP_BENCH_COUNT SDUs a run).
L2CAP_BENCH_COUNT ?= 400
bench-l2cap: all
	sh drivers/bluetooth/tests/bt-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf \
		$(HOST_DIR)/bt-alg-shim.so $(L2CAP_BENCH_COUNT) l2cap

# The I2C figures: guest instructions per SMBus byte read and per I2C
# message through /dev/i2c-0, over I2C_BENCH_COUNT - 1 transactions.
I2C_BENCH_COUNT ?= 400
bench-i2c: all
	sh drivers/i2c/tests/i2c-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf $(I2C_BENCH_COUNT)

# Floating-point emulation's figures (make check sorts 2,000 numbers):
# guest instructions per emulated instruction, then the virtual time of
# busybox's sort of FP_SORT_NUMBERS numbers, which it does in floating point.
FP_SORT_NUMBERS ?= 20000
bench-fp: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
		--expect '^fpbench: 0 failed$$' --expect '^$(FP_SORT_NUMBERS)$$' --expect '^run-load: exit status 0$$' -- \
		--timeout 600 --wall-timeout 1800 --append noflash \
		--append "rdinit=/usr/lib/ulvek-load/run -- fpbench -n 2000 && time sh -c 'seq 1 $(FP_SORT_NUMBERS) | sort -n | tail -1'" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# `seq 1 SORT_BENCH_LINES | sort` on the box (plain sort, a new user's slow
# case): its real, user and system time as the box counts them, and the
# profile of the run (the hottest kernel and user functions, each process's
# user and kernel share, and the two commands' together beside the whole
# run's, which counts the boot and the idle CPU too) in
# $(MIPS_DIR)/bench-sort.profile and its folded stacks beside it.
SORT_BENCH_LINES ?= 100000
bench-sort: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^real' --expect '^run-load: exit status 0$$' -- \
		--timeout 600 --wall-timeout 1800 --profile $(MIPS_DIR)/bench-sort.profile --profile-total seq,sort --append noflash \
		--append "rdinit=/usr/lib/ulvek-load/run -- time sh -c 'seq 1 $(SORT_BENCH_LINES) | sort > /dev/null'" \
		$(MIPS_DIR)/ulvek-ramroot.elf
	awk '/^kernel functions/ { exit } /^processes/ { rows = 0 } /%  / && ++rows > 5 && !/ total of / { next } { print }' \
		$(MIPS_DIR)/bench-sort.profile
	sed -n '/^kernel functions/,/^instructions/p' $(MIPS_DIR)/bench-sort.profile | head -14
	sed -n '/^user functions/,/^instructions/p' $(MIPS_DIR)/bench-sort.profile | head -10

# What an idle box costs the host: the RAM-root image booted to its shell
# and left alone between IDLE_BENCH_FROM and IDLE_BENCH_TO virtual seconds
# (host CPU seconds per virtual second, guest instructions per virtual
# second, host nanoseconds per guest instruction; median of IDLE_BENCH_RUNS).
IDLE_BENCH_FROM ?= 4
IDLE_BENCH_TO ?= 24
IDLE_BENCH_RUNS ?= 5
bench-idle: all
	python3 sim/bench/box-bench.py --skip busy --runs $(IDLE_BENCH_RUNS) --idle $(IDLE_BENCH_FROM),$(IDLE_BENCH_TO) \
		--sim $(HOST_DIR)/ulvek-box $(MIPS_DIR)

# System calls as a program sees them (figures): guest instructions per
# getppid, open and close, signal to self and pipe round trip, wrapper and
# loop included, over SYSCALL_BENCH_ROUNDS rounds; then per fork and exit.
SYSCALL_BENCH_ROUNDS ?= 100000
bench-syscall: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 \
		--expect '^callbench: 0 failed$$' --expect '^spawnbench: 0 failed$$' --expect '^run-load: exit status 0$$' -- \
		--timeout 600 --wall-timeout 1800 --append noflash \
		--append "rdinit=/usr/lib/ulvek-load/run -- callbench -n $(SYSCALL_BENCH_ROUNDS) && spawnbench -n 200" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# How late 1 ms sleeps end (nanosleep and clock_nanosleep, relative and
# absolute), at SCHED_FIFO and at the normal policy: SLEEP_BENCH_ROUNDS each.
SLEEP_BENCH_ROUNDS ?= 500
bench-sleep: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 \
		--expect '^sleepbench: 0 failed$$' --expect '^run-load: exit status 0$$' -- \
		--timeout 600 --wall-timeout 1800 --append noflash \
		--append "rdinit=/usr/lib/ulvek-load/run -- sleepbench -n $(SLEEP_BENCH_ROUNDS)" \
		$(MIPS_DIR)/ulvek-ramroot.elf

# The cost of reading /proc/net/tcp and /proc/net/udp with NET_PROC_SOCKETS
# sockets each (make check runs 100), in page-sized and one-line reads.
NET_PROC_SOCKETS ?= 1000
bench-net-proc: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^2 passed, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1800 --append "ktest=net-ipv4.bench_tcp_proc,net-ipv4.bench_udp_proc \
		tcp_proc_bench_sockets=$(NET_PROC_SOCKETS) udp_proc_bench_sockets=$(NET_PROC_SOCKETS) noflash" \
		$(MIPS_DIR)/ulvek-test-small.elf

# User-space file systems' figures: guest instructions per FUSE round trip
# (a GETATTR and a 4 KiB READ through the low-level passthrough example,
# daemon included, FUSE_BENCH_ROUNDS rounds each), and sequential write and
# read throughput of FUSE_BENCH_MIB MiB through it and on the ext4 disk below.
# The flash is the root as a first boot leaves it: on a fresh image UBI's
# background work runs beside the round trips and is counted in them.
FUSE_BENCH_ROUNDS ?= 2000
FUSE_BENCH_MIB ?= 4
bench-fuse: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^fusebench: getattr' \
		--expect '^fusebench: 4 KiB read' --expect '^fusebench: write' -- \
		--timeout 600 --wall-timeout 1800 --nand $(MIPS_DIR)/flash-used.img,snapshot --disk $(MIPS_DIR)/fuse-disk.img,snapshot \
		--append "init=/bin/busybox -- env ROUNDS=$(FUSE_BENCH_ROUNDS) MIB=$(FUSE_BENCH_MIB) sh /usr/lib/ulvek-tests/fuse-bench.sh" \
		$(MIPS_DIR)/ulvek.elf

# UBIFS bulk read's figure: a file of UBIFS_BULK_BLOCKS x 64 KiB of random
# bytes (16 MiB) read cold from the flash root without and with bulk_read (the
# box's `time` gives the virtual times).
UBIFS_BULK_BLOCKS ?= 256
bench-ubifs-bulk-read: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^bulkbench: bulk_read' -- \
		--timeout 600 --wall-timeout 1800 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- env BLOCKS=$(UBIFS_BULK_BLOCKS) sh /usr/lib/ulvek-tests/bulk-read-bench.sh" \
		$(MIPS_DIR)/ulvek.elf

# NFS client figures: sequential write and read of NFS_BENCH_MIB MiB over
# the simulated 100 Mbit link to nfs-ganesha on the test bed, the time of
# single 4 KiB reads and writes (in guest instructions), and the calls of
# two `ls -l` of 1,000 files (the second from the directory's cache).
NFS_BENCH_MIB ?= 8
bench-nfs: all
	tests/net/netbed.sh --peer "fs/nfs/tests/nfs-peer.sh --fill $(MIPS_DIR)/nfs-bench-export" \
		--wait-tcp 2049 --wait-tcp 20048 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^nfsbench: second ls -l' -- \
		--timeout 900 --wall-timeout 1800 --net tap=tap0 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- env MIB=$(NFS_BENCH_MIB) sh /usr/lib/ulvek-tests/nfs-bench.sh" \
		$(MIPS_DIR)/ulvek.elf

# NFS server figures: the host's scripted client (four clients, a call at
# a time each) against the box's server exporting an ext4 disk: GETATTR,
# 4 KiB READ and WRITE, sequential 32 KiB WRITE and READ; calls and bytes
# per virtual second and guest instructions a call (fs/nfsd/tests/nfsd-bench-box.sh).
NFSD_BENCH_SECONDS ?= 5
bench-nfsd: all
	NFSD_BENCH_SECONDS=$(NFSD_BENCH_SECONDS) tests/net/netbed.sh -- \
		tests/net/host-checks.sh python3 fs/nfsd/tests/nfsd-peer.py --bench -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^nfsdbench: done' -- \
		--timeout 900 --wall-timeout 1800 --net tap=tap0 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--disk $(MIPS_DIR)/nfsd-disk.img,snapshot \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfsd-bench.sh" \
		$(MIPS_DIR)/ulvek.elf

# The NFS server's boot with NFSD_FUZZ_CALLS malformed calls from the host
# (make check sends 1000).
NFSD_FUZZ_CALLS ?= 10000
fuzz-nfsd: all
	NFSD_HOSTILE_CALLS=$(NFSD_FUZZ_CALLS) ctest --test-dir $(MIPS_DIR) -R '^boot\.nfsd$$' --output-on-failure

# The NFS client's mutation fuzzer at length (make check runs
# boot.nfs-fuzz's sample): NFS_FUZZ_ROUNDS rounds of mounts over versions
# 3, 4.0 and 4.1 whose replies come from the seeds nfs-ganesha sent
# (fs/nfs/tests/seeds/nfs.seeds), NFS_FUZZ_RATE of them mutated from
# NFS_FUZZ_SEED; fuzz-nfs-seeds records the seeds again from the real server.
NFS_FUZZ_ROUNDS ?= 40
NFS_FUZZ_SEED ?= 1
NFS_FUZZ_RATE ?= 0.15
NFS_FUZZ_BOX = python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
	--expect '^nfsfuzz: 0 failed$$' --reject 'FAILED' --reject 'Oops' --reject 'Unable to handle' --reject 'WARNING' \
	--reject 'Kernel panic' --reject 'BUG' -- --timeout 3600 --wall-timeout 7200 --net tap=tap0 \
	--nand $(MIPS_DIR)/flash-built.img,snapshot
NFS_FUZZ_FLOOD ?= 0
NFS_FUZZ_OPENS ?= 0
NFS_FUZZ_LOCKS ?= 0
fuzz-nfs: all
	tests/net/netbed.sh --peer "exec python3 fs/nfs/tests/nfs-fuzz-peer.py fs/nfs/tests/seeds/nfs.seeds $(NFS_FUZZ_SEED) $(NFS_FUZZ_RATE) $(NFS_FUZZ_FLOOD)" \
		--wait-tcp 3049 --wait-tcp 3050 --wait-tcp 3051 --wait-tcp 3052 -- $(NFS_FUZZ_BOX) \
		--append "slab_nomerge init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-fuzz.sh $(NFS_FUZZ_ROUNDS) 2048 3,4.0,4.1 $(NFS_FUZZ_OPENS) 0 $(NFS_FUZZ_LOCKS)" $(MIPS_DIR)/ulvek.elf
# Version-4 callbacks flooded at length: NFS_FLOOD_CALLBACKS callbacks for
# each 4.0 client id and each 4.1 session of NFS_FLOOD_ROUNDS rounds of
# the fuzzer's mounts (its replies unchanged); kernel memory stays bounded
# and the box usable (make check floods 2,000 a mount in boot.nfs-fuzz).
NFS_FLOOD_CALLBACKS ?= 20000
NFS_FLOOD_ROUNDS ?= 10
flood-nfs-callbacks:
	$(MAKE) fuzz-nfs NFS_FUZZ_RATE=0 NFS_FUZZ_FLOOD=$(NFS_FLOOD_CALLBACKS) NFS_FUZZ_ROUNDS=$(NFS_FLOOD_ROUNDS)
# Delegations flooded: besides the callbacks, each version-4 mount makes
# NFS_FLOOD_OPENS pairs of files and the peer grants a delegation on an
# inode of its own at each open; once the caches are dropped those inodes
# and their delegations must have gone, and the slab memory with them.
NFS_FLOOD_OPENS ?= 100
flood-nfs-delegations:
	$(MAKE) fuzz-nfs NFS_FUZZ_RATE=0 NFS_FUZZ_FLOOD=2000 NFS_FUZZ_ROUNDS=$(NFS_FLOOD_ROUNDS) NFS_FUZZ_OPENS=$(NFS_FLOOD_OPENS)
# Version-4 lock state flooded: after NFS_FLOOD_ROUNDS rounds of the
# fuzzer's mounts, the lock-flood port's 4.0 and 4.1 mounts each see
# NFS_FLOOD_LOCK_ROUNDS rounds of NFS_FLOOD_LOCK_PROCS processes taking
# NFS_FLOOD_LOCKS locks each, the server restarting, revoking them and
# letting the lease expire under them; lock owners stay those that hold
# locks, every lock is reclaimed, none is left after the unmount.
NFS_FLOOD_LOCK_PROCS ?= 16
NFS_FLOOD_LOCKS ?= 200
NFS_FLOOD_LOCK_ROUNDS ?= 5
flood-nfs-locks:
	$(MAKE) fuzz-nfs NFS_FUZZ_RATE=0 NFS_FUZZ_ROUNDS=1 \
		NFS_FUZZ_LOCKS=$(NFS_FLOOD_LOCK_PROCS):$(NFS_FLOOD_LOCKS):$(NFS_FLOOD_LOCK_ROUNDS)
# Version-3 (NLM) lock state flooded: NLM_FLOOD_ROUNDS rounds of
# NLM_FLOOD_PROCS processes holding NLM_FLOOD_LOCKS locks each through one
# version 3 mount, the lock server rebooting under them (every lock
# reclaimed in its grace period, a new lock waiting it out), then a reclaim
# it never answers; owners are those that hold locks, nothing is left at
# either end after the unmount (make check: 4 x 20 locks, one round, in
# boot.lockd-hostile-server).
NLM_FLOOD_PROCS ?= 32
NLM_FLOOD_LOCKS ?= 200
NLM_FLOOD_ROUNDS ?= 5
NLM_FLOOD_EXPORT = $(CURDIR)/$(MIPS_DIR)/nlm-flood-export
flood-nlm-locks: all
	tests/net/netbed.sh \
		--peer "exec unshare --mount -- bash -c 'mount -t tmpfs tmpfs /run && exec rpcbind -f -i'" --wait-udp 111 \
		--peer "mkdir -p $(NLM_FLOOD_EXPORT) && cd $(NLM_FLOOD_EXPORT) && touch v1-neg v1-wrap v4-big v4-wrap good flood flood-new && exec python3 $(CURDIR)/fs/nfs/tests/nfs2-peer.py $(NLM_FLOOD_EXPORT)" \
		--peer "exec python3 $(CURDIR)/fs/lockd/tests/nlm-hostile-server.py $(NLM_FLOOD_EXPORT)" \
		--wait-udp 2049 --wait-udp 3049 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --kernel-marks \
		--expect '^lockd: flood $(NLM_FLOOD_ROUNDS) rounds of .* fails 0$$' --reject 'FAILED' --reject 'Oops' \
		--reject 'Unable to handle' --reject 'WARNING' --reject 'Kernel panic' --reject 'BUG' -- \
		--timeout 3600 --wall-timeout 7200 --net tap=tap0 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "slab_nomerge init=/bin/busybox -- sh /usr/lib/ulvek-tests/lockd-box.sh client $(NLM_FLOOD_EXPORT) $(NLM_FLOOD_PROCS):$(NLM_FLOOD_LOCKS):$(NLM_FLOOD_ROUNDS)" \
		$(MIPS_DIR)/ulvek.elf
fuzz-nfs-seeds: all
	tests/net/netbed.sh --peer "fs/nfs/tests/nfs-peer.sh --v4 --fill $(MIPS_DIR)/nfs-fuzz-export" \
		--peer "exec python3 fs/nfs/tests/nfs-fuzz-peer.py --record $(CURDIR)/fs/nfs/tests/seeds/nfs.seeds" \
		--wait-tcp 2049 --wait-tcp 20048 --wait-tcp 3049 -- $(NFS_FUZZ_BOX) \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs-fuzz.sh 1" $(MIPS_DIR)/ulvek.elf

# The SMB client's mutation fuzzer at length (make check runs
# boot.smb-fuzz's sample): SMB_FUZZ_ROUNDS rounds of mounts with SMB 1.0,
# 2.1 and 3.0 and SMB 1.0's bare NTLMv2 and NTLM logons
# (SMB_FUZZ_VERSIONS) whose answers come from the seeds smbd sent
# (fs/cifs/tests/seeds/smb.seeds), SMB_FUZZ_RATE of them mutated from
# SMB_FUZZ_SEED; fuzz-smb-seeds records the seeds again from smbd (into
# SMB_FUZZ_SEEDS_OUT).
SMB_FUZZ_ROUNDS ?= 40
SMB_FUZZ_SEED ?= 1
SMB_FUZZ_RATE ?= 0.15
SMB_FUZZ_BOX = $(subst nfsfuzz,smbfuzz,$(NFS_FUZZ_BOX))
SMB_FUZZ_SESSIONS ?= 0
SMB_FUZZ_VERSIONS ?= 1.0,2.1,3.0,1.0-ntlmv2,1.0-ntlm
SMB_FUZZ_SEEDS_OUT ?= $(CURDIR)/fs/cifs/tests/seeds/smb.seeds
fuzz-smb: all
	tests/net/netbed.sh --peer "exec python3 fs/cifs/tests/smb-fuzz-peer.py fs/cifs/tests/seeds/smb.seeds $(SMB_FUZZ_SEED) $(SMB_FUZZ_RATE)" \
		--wait-tcp 4450 --wait-tcp 4451 --wait-tcp 4452 -- $(SMB_FUZZ_BOX) \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-fuzz.sh $(SMB_FUZZ_ROUNDS) 2048 $(SMB_FUZZ_VERSIONS) $(SMB_FUZZ_SESSIONS)" $(MIPS_DIR)/ulvek.elf
# Sessions and tree connections flooded: after SMB_FLOOD_ROUNDS rounds of
# the fuzzer's mounts (answers unchanged), a 2.1 and a 3.0 mount of the
# sessions-flood port read SMB_FLOOD_SESSIONS times while the server
# gives new ids at every setup, expires sessions and trees and drops the
# connection; one session and tree a mount, none after the unmount.
SMB_FLOOD_ROUNDS ?= 1
SMB_FLOOD_SESSIONS ?= 300
flood-smb-sessions:
	$(MAKE) fuzz-smb SMB_FUZZ_RATE=0 SMB_FUZZ_ROUNDS=$(SMB_FLOOD_ROUNDS) SMB_FUZZ_SESSIONS=$(SMB_FLOOD_SESSIONS)
# Byte-range locks flooded through one SMB 3.0 open under a lease: boot.smb
# with SMB_FLOOD_LOCK_PROCS processes holding SMB_FLOOD_LOCKS locks each
# after SMB_FLOOD_LOCK_CHURN rounds of processes that lock once and exit
# (make check runs 4, 100, 5); a second client's open breaks the lease, the
# server then holds exactly what the box holds, nothing after the close.
SMB_FLOOD_LOCK_PROCS ?= 32
SMB_FLOOD_LOCKS ?= 500
SMB_FLOOD_LOCK_CHURN ?= 100
flood-smb-locks: all
	rm -rf $(abspath $(MIPS_DIR))/smb-lf-export
	tests/net/netbed.sh --peer "fs/cifs/tests/smb-peer.sh --fill $(abspath $(MIPS_DIR))/smb-lf-export" \
		--wait-tcp 445 --wait-tcp 4445 -- \
		tests/net/host-checks.sh fs/cifs/tests/smb-host.sh $(abspath $(MIPS_DIR))/smb-lf-export -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^smb: 0 failed$$' \
		--expect '^smb: ok lock flood slab back$$' --reject FAILED --reject Oops --reject 'Kernel panic' --reject WARNING -- \
		--timeout 3000 --wall-timeout 3600 --net tap=tap0 --nand $(MIPS_DIR)/flash-used.img,snapshot \
		--append "lockflood=$(SMB_FLOOD_LOCK_PROCS),$(SMB_FLOOD_LOCKS),$(SMB_FLOOD_LOCK_CHURN) init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh" \
		$(MIPS_DIR)/ulvek.elf
# SMB1's message ids brought round to a waiting lock, without signing and
# with it (make check runs the first).
smb-lock-ids: all
	rm -rf $(abspath $(MIPS_DIR))/smb-ids-export
	tests/net/netbed.sh --peer "fs/cifs/tests/smb-peer.sh --fill $(abspath $(MIPS_DIR))/smb-ids-export" \
		--wait-tcp 445 --wait-tcp 4445 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^smb: 0 failed$$' \
		--expect '^smb: ok signed waiter granted after the release$$' \
		--reject FAILED --reject Oops --reject 'Kernel panic' --reject WARNING -- \
		--timeout 900 --wall-timeout 1800 --net tap=tap0 --nand $(MIPS_DIR)/flash-used.img,snapshot \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-box.sh ids plain signed" \
		$(MIPS_DIR)/ulvek.elf
fuzz-smb-seeds: all
	tests/net/netbed.sh --peer "SMB_PEER_NTLM=1 fs/cifs/tests/smb-peer.sh --fill $(MIPS_DIR)/smb-fuzz-export" \
		--peer "exec python3 fs/cifs/tests/smb-fuzz-peer.py --record $(SMB_FUZZ_SEEDS_OUT)" \
		--wait-tcp 445 --wait-tcp 1445 --wait-tcp 4450 -- $(SMB_FUZZ_BOX) \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/smb-fuzz.sh 1" $(MIPS_DIR)/ulvek.elf


# SMB: sequential MB/s of SMB 1.0, 2.1 and 3.02 with and without signing,
# guest instructions per 4 KiB read and the requests of `ls -l` on 1,000
# files, against Samba on the test bed.
SMB_BENCH_MIB ?= 8
# Dialects, security options and extra simulator options (--profile FILE)
# of make bench-smb.
SMB_BENCH_VERS ?= 1.0,2.1,3.02
SMB_BENCH_SECS ?= ntlmssp,ntlmsspi
SMB_BENCH_SIM_ARGS ?=
bench-smb: all
	tests/net/netbed.sh --peer "fs/cifs/tests/smb-peer.sh --fill $(MIPS_DIR)/smb-bench-export" \
		--wait-tcp 445 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^smbbench: ls -l' -- \
		--timeout 900 --wall-timeout 1800 --net tap=tap0 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- env MIB=$(SMB_BENCH_MIB) VERS=$(SMB_BENCH_VERS) SECS=$(SMB_BENCH_SECS) sh /usr/lib/ulvek-tests/smb-bench.sh" \
		$(SMB_BENCH_SIM_ARGS) \
		$(MIPS_DIR)/ulvek.elf

# The random-operation exerciser (tests/net/netfs-exerciser-box.sh) at
# length: NETFS_EX_OPS operations for each of NETFS_EX_SEEDS on NFS 3, 4.0,
# 4.1 and 4.2, SMB 1.0 and 3.0 and FUSE (make check runs 300 on one seed).
NETFS_EX_OPS ?= 3000
NETFS_EX_SEEDS ?= 1 2 3
netfs-exerciser: all
	tests/net/netbed.sh --peer "fs/nfs/tests/nfs-peer.sh --v4 $(MIPS_DIR)/netfs-ex-long-nfs" \
		--peer "rm -rf $(MIPS_DIR)/netfs-ex-long-smb && mkdir $(MIPS_DIR)/netfs-ex-long-smb && exec fs/cifs/tests/smb-peer.sh $(MIPS_DIR)/netfs-ex-long-smb" \
		--wait-tcp 2049 --wait-tcp 20048 --wait-tcp 445 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^netfs: 0 failed$$' \
		--reject FAILED --reject Oops --reject 'Kernel panic' -- \
		--timeout 7200 --wall-timeout 7200 --net tap=tap0 --net-test-port --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/netfs-exerciser.sh $(NETFS_EX_OPS) $(NETFS_EX_SEEDS)" \
		$(MIPS_DIR)/ulvek.elf

# Version 4 (fs/nfs/tests/nfs4-bench-box.sh): calls and virtual time of an
# open, read and close of a small file, guest instructions of a COMPOUND
# round trip, over 4.0 and 4.1.
# pNFS: a data server that failed is used again once its device's
# two-minute window is over (boot.nfs-v4-pnfs stops short of the wait).
nfs4-pnfs-window: all
	tests/net/netbed.sh --peer "exec python3 fs/nfs/tests/nfs4-hostile-peer.py" --wait-tcp 2049 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 \
		--expect '^pnfs: ok out4 data server used again after its window$$' --expect '^pnfs: 0 failed$$' \
		--reject FAILED --reject 'Kernel panic' --reject WARNING -- \
		--timeout 400 --wall-timeout 900 --net tap=tap0 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-pnfs.sh window" \
		$(MIPS_DIR)/ulvek.elf

bench-nfs4: all
	tests/net/netbed.sh --peer "fs/nfs/tests/nfs-peer.sh --v4 --fill $(MIPS_DIR)/nfs4-bench-export" \
		--wait-tcp 2049 -- \
		python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^nfs4bench: 4.1 GETATTR' -- \
		--timeout 900 --wall-timeout 1800 --net tap=tap0 --nand $(MIPS_DIR)/flash-built.img,snapshot \
		--append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/nfs4-bench.sh" \
		$(MIPS_DIR)/ulvek.elf

# The sound figures: guest instructions per period interrupt and per frame
# (written and mapped), the CPU share of 48 kHz stereo playback; the
# sequencer's instructions per event and how late queued events arrive.
bench-sound: all
	python3 sound/core/tests/sound-bench.py $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf
	python3 sound/core/tests/seq-bench.py $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf

# Guest instructions per fork, exec, exit and wait of busybox, alone and as
# the busybox suite's checksum pipeline step (a figure): PROC_BENCH_STEPS steps.
PROC_BENCH_STEPS ?= 200
bench-proc: all
	sh tests/bench/proc-bench.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf $(PROC_BENCH_STEPS)

# The kernel library and allocator groups whole under random interleaving
# at every seed make check uses (it runs the later seeds on their two-CPU
# suites only).
RANDOM_INTERLEAVE_RUNS ?= lib:3 lib:11 lib:29 mm:5 mm:17
random-interleave: all
	for run in $(RANDOM_INTERLEAVE_RUNS); do \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^[0-9]+ passed, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1800 --cache-check-stop --alias-check --interleave random \
		--seed $${run#*:} --quantum 8 --append "ktest=$${run%%:*} noflash" $(MIPS_DIR)/ulvek-test.elf || exit 1; \
	done

# Partition-table re-reads against opens by extended number (make check
# runs 100 re-reads at one seed): REREAD_RACE_ROUNDS at each seed.
REREAD_RACE_ROUNDS ?= 400
REREAD_RACE_SEEDS ?= 1 2 3 4 5 6 7 8
reread-race: all
	for seed in $(REREAD_RACE_SEEDS); do \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 600 --wall-timeout 1800 --interleave random --seed $$seed --quantum 8 \
		--append "ktest=block.rereads_against_opens reread_rounds=$(REREAD_RACE_ROUNDS) noflash" \
		$(MIPS_DIR)/ulvek-test.elf || exit 1; \
	done

# The same on a loop unit (make check runs 30 re-reads at one seed):
# LOOP_REREAD_RACE_ROUNDS at each seed. Some of these seeds still starve
# the re-reader (the run times out): the opener sleeps only in its last
# close, which holds the whole disk's mutex; the re-reader it wakes on the
# same CPU does not preempt it (run slices shorter than a tick add no
# virtual run time, so the two keep their gap), and an unlock hands the
# mutex to no waiter, so the opener takes it again first, every cycle.
LOOP_REREAD_RACE_ROUNDS ?= 200
LOOP_REREAD_RACE_SEEDS ?= 1 2 3 4 5 6 7 8 9 10 11 12
loop-reread-race: all
	for seed in $(LOOP_REREAD_RACE_SEEDS); do \
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 120 --wall-timeout 1800 --cache-check-stop --alias-check --interleave random --seed $$seed --quantum 8 \
		--append "ktest=drivers-block.loop_rereads_against_opens loop.max_part=15 loop_reread_rounds=$(LOOP_REREAD_RACE_ROUNDS) noflash" \
		$(MIPS_DIR)/ulvek-test-small.elf || exit 1; \
	done

# ext4's byte-flip run at length (make check runs 24 rounds): mounts and
# walks of EXT4_FLIP_ROUNDS damaged images.
EXT4_FLIP_ROUNDS ?= 2000
fuzz-ext4: all
	python3 tests/run-sim.py --sim $(HOST_DIR)/ulvek-box --status 0 --expect '^1 passed, 0 failed$$' -- \
		--timeout 36000 --wall-timeout 36000 \
		--append "ktest=fs-ext4.random_byte_flips ext4_flip_rounds=$(EXT4_FLIP_ROUNDS)" \
		$(MIPS_DIR)/ulvek-test.elf

# ext4's write workload with 16 seeds of random operations on every
# writable feature set, each volume checked by e2fsck -fn afterwards (make
# check runs 2 seeds).
ext4-e2fsck-long: all
	EXT4_RANDOM_SEEDS=16 sh fs/ext4/tests/e2fsck-after-write.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-test.elf

# File systems under load on the 512 MB product box (the kernel keeps some
# 311 MB): files of 1.5 and 3 times that on every disk file system, on the
# SATA disk and a USB stick (ext4, ext2 and FAT32 also a copy between the
# two and 100,000 small files; HFS, HFS+ and UDF the large files alone);
# the same large files on an NFSv3 mount and an SMB 3.0 mount of
# the test bed's servers, on a UBIFS volume of a 2 GiB NAND chip and
# through a FUSE daemon (libfuse's passthrough_ll) over an ext4 disk;
# then an hour of box time of the tuner's 24 Mbit/s stream recorded to
# ext4 and checked packet by packet, alone and twice at once (the second
# through a demux filter) while 2 GB are copied, and recorded to the NFSv3
# mount; and recorded to a FAT32 stick, ext4 on SATA and that mount at 64,
# 128 and 512 MB, through the recording node's default ring and a 6 MiB one,
# while a finished recording is read back from the same medium.
# Each line prints its MB/s of box time and reclaim's counts, and the
# host's checker must find every volume clean (make check runs a sample at
# 64 MB). LOAD_TV_SECONDS shortens the recordings.
LOAD_FS = sh tests/boot/fs-load.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek.elf $(MIPS_DIR)/flash-used.img 512
LOAD_TV = sh tests/boot/fs-load.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek-ramroot.elf $(MIPS_DIR)/flash-used.img 512
LOAD_TV_SECONDS ?= 3600
LOAD_NFS_BED = tests/net/netbed.sh --peer "rm -rf $(CURDIR)/$(MIPS_DIR)/load-nfs-export && mkdir $(CURDIR)/$(MIPS_DIR)/load-nfs-export && \
  exec fs/nfs/tests/nfs-peer.sh $(CURDIR)/$(MIPS_DIR)/load-nfs-export" --wait-tcp 2049 --wait-tcp 20048 --
LOAD_NFS = $(LOAD_NFS_BED) $(LOAD_FS)
LOAD_TV_NFS = $(LOAD_NFS_BED) sh tests/boot/fs-load.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek.elf $(MIPS_DIR)/lab-flash.img 512
# A recording beside a finished one read back from the same medium (a
# copy-off, a timeshift's playback) on the lab image, at RAM MB: through the
# recording node's own ring (0) and a 6 MiB one, to a FAT32 stick, ext4 on
# SATA and the NFSv3 mount (usage: $(LOAD_TV_BACK) MB tvback FS MEDIUM S RING).
LOAD_TV_BACK = sh tests/boot/fs-load.sh $(HOST_DIR)/ulvek-box $(MIPS_DIR)/ulvek.elf $(MIPS_DIR)/lab-flash.img
# SMB 3.0 to the test bed's smbd; the host reads the file back in the share.
LOAD_SMB_EXPORT = $(CURDIR)/$(MIPS_DIR)/load-smb-export
LOAD_SMB = FS_LOAD_EXPORT=$(LOAD_SMB_EXPORT) tests/net/netbed.sh \
  --peer "exec fs/cifs/tests/smb-peer.sh --fill $(LOAD_SMB_EXPORT)" --wait-tcp 445 -- $(LOAD_FS)
load-fs: all
	set -e; for fs in ext4 ext2 vfat; do \
	  for mb in 467 933; do $(LOAD_FS) big $$fs sata $$mb; $(LOAD_FS) big $$fs usb $$mb; done; \
	  $(LOAD_FS) copy $$fs 933; \
	  $(LOAD_FS) tree $$fs 100000; \
	done
	set -e; for fs in hfs hfsplus udf; do \
	  for mb in 467 933; do $(LOAD_FS) big $$fs sata $$mb; $(LOAD_FS) big $$fs usb $$mb; done; \
	done
	set -e; for mb in 467 933; do $(LOAD_NFS) big nfs nfs $$mb; done
	set -e; for mb in 467 933; do \
	  $(LOAD_FS) big ubifs nand $$mb; $(LOAD_SMB) big smb smb $$mb; $(LOAD_FS) big fuse sata $$mb; \
	done
	$(LOAD_TV) tv ext4 $(LOAD_TV_SECONDS)
	$(LOAD_TV) tv ext4 $(LOAD_TV_SECONDS) 2048
	$(LOAD_TV_NFS) tv nfs $(LOAD_TV_SECONDS)
	set -e; for mb in 64 128 512; do for ring in 0 6291456; do \
	  $(LOAD_TV_BACK) $$mb tvback vfat usb $(LOAD_TV_SECONDS) $$ring; \
	  $(LOAD_TV_BACK) $$mb tvback ext4 sata $(LOAD_TV_SECONDS) $$ring; \
	  $(LOAD_NFS_BED) $(LOAD_TV_BACK) $$mb tvback nfs nfs $(LOAD_TV_SECONDS) $$ring; \
	done; done

# Box-time figures of FAT32 with BENCH_FAT_FILES small files (1,000 to a
# folder) on the 512 MB product box: making them, find, du, reading every
# one back and removing them; ext4 alongside for comparison.
BENCH_FAT_FILES ?= 100000
bench-fat-tree: all
	$(LOAD_FS) tree vfat $(BENCH_FAT_FILES)
	$(LOAD_FS) tree ext4 $(BENCH_FAT_FILES)

# A power cut at every flash operation of a UBI volume's creation and
# update, each followed by a boot that attaches (long; make check cuts only
# within one page's program).
power-cut-loop: all
	python3 tests/boot/nand-power-cut.py --sim $(HOST_DIR)/ulvek-box --image $(MIPS_DIR)/ulvek-ramroot.elf \
	  --checker tools/ubi-check.py ubi

# Power cuts under the UBIFS root at 200 operations spread over a workload
# of synced copies, removals and commits, each followed by a boot that
# recovers the root (long; make check cuts at three).
ubifs-power-cut-loop: all
	python3 tests/boot/ubifs-power-cut.py --sim $(HOST_DIR)/ulvek-box --image $(MIPS_DIR)/ulvek.elf \
	  --flash $(MIPS_DIR)/flash-built.img --checker tools/ubi-check.py --sample 200

# Power cuts at 200 disk writes spread over the ext4 workload on 1 KiB and
# 4 KiB volumes, in each data mode (ordered, writeback, journal), each
# followed by a boot that replays the journal and the
# host's checks (make check cuts at three).
ext4-power-cut-loop: all
	for data in ordered writeback journal; do for bs in 1024 4096; do python3 fs/ext4/tests/disk-power-cut.py \
	  --sim $(HOST_DIR)/ulvek-box --image $(MIPS_DIR)/ulvek-ramroot.elf --blocksize $$bs --data $$data \
	  --sample 200 || exit 1; done; done

# Power cuts at every operation of the NOR workload (a sample runs in make check).
nor-power-cut-loop: all
	python3 drivers/mtd/chips/tests/nor-power-cut.py --sim $(HOST_DIR)/ulvek-box --image $(MIPS_DIR)/ulvek-test.elf

clean:
	rm -rf build

# Hibernation's two boots, then a third on a copy of the disk whose image
# names another kernel release: refused, and the area is swap again.
hibernate-refused: all
	sh tests/boot/hibernate-two-boots.sh refused $(HOST_DIR)/ulvek-box $(CURDIR)/tests/boot \
	  $(MIPS_DIR)/ulvek-ramroot.elf --cache-check-stop --alias-check

# Hibernation's two boots at 512 MB with an uncompressed image of some
# 36,000 pages, more than 64 map pages list.
hibernate-large: all
	sh tests/boot/hibernate-two-boots.sh large $(HOST_DIR)/ulvek-box $(CURDIR)/tests/boot \
	  $(MIPS_DIR)/ulvek-ramroot.elf --cache-check-stop --alias-check

# The memory manager's load at full size (512 MB, hours of box time at
# most): files of 1.5x and 3x RAM on the raw disk and on ext2, a holder of
# most of RAM beside a large copy with and without swap, then the figures
# of a 3x-RAM write at the smallest sizes and at 512 MB.
load-mm: all
	tests/boot/mm-load-full.sh $(HOST_DIR) $(MIPS_DIR) 512
	$(MAKE) --no-print-directory bench-mm-write

# MB/s of box time and reclaim's counts for a write of 3x RAM to the raw
# disk and to ext2, at 16, 32 and 512 MB.
bench-mm-write: all
	tests/boot/mm-load-figures.sh $(HOST_DIR) $(MIPS_DIR) 3 16 32 512
