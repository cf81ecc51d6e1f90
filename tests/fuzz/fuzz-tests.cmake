# Mutation fuzzers and floods of what local peers hand the kernel: seeded
# samples here, their long runs from the top Makefile (fuzz-media,
# fuzz-modules, fuzz-fuse, flood-media, flood-fuse, module-cycles). Each
# fails on an oops, a warning, a stall, a caller stuck in the kernel, or
# kernel memory that keeps growing once a pass is over.
set(fuzz_reject "Kernel panic" "Unable to handle" "Oops" "BUG" "WARNING" "detected stall" "blocked for more than" "FAILED")
set(fuzz_boot "noflash rdinit=/bin/busybox -- sh -c \"mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev && mkdir -p /tmp && mount -t tmpfs tmp /tmp")

# Random requests from three threads on every media and sound node, as
# root and as uid 1000, with the thread processors interleaved at random
# (seed 1 stalled the box in the sequencer's next-client query; the long
# run's oops in its queue-user query is a fixed case of sound.sequencer);
# then sections that never end on every demux slot and a sequencer client
# that queues without anyone draining.
ulvek_boot_test(NAME fuzz.media-nodes
  EXPECT "^media fuzz \\(root\\): [0-9]+ calls on [0-9]+ nodes"
         "^media fuzz \\(uid 1000\\): [0-9]+ calls on [0-9]+ nodes"
         "^media fuzz: [0-9]+ checks, 0 failed$"
         "^dvb flood: [0-9]+ checks, 0 failed$"
         "^seq: [0-9]+ checks, 0 failed$"
  REJECT ${fuzz_reject}
  SIM_ARGS --timeout 300 --interleave random --seed 11 --quantum 8
           --append "noflash rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/media-fuzz.sh check 1200 1 200")

# The module files the fuzzer found faults with, then mutated files from
# three of the test modules (seed 1 oopsed on a relocation table for a
# section the file lacks and on a symbol past the end of its section),
# then load and unload cycles.
set(fuzz_mods "/lib/modules/4.0.1/modtest_base.ko /lib/modules/4.0.1/modtest_nf.ko /lib/modules/4.0.1/sndtest_seq.ko")
ulvek_boot_test(NAME fuzz.module-files
  EXPECT "^mod fuzz: [0-9]+ mutants in" "^mod fuzz: [0-9]+ checks, 0 failed$" "^mod cycles: [0-9]+ checks, 0 failed$"
  REJECT ${fuzz_reject}
  SIM_ARGS --timeout 300
           --append "${fuzz_boot} && (/usr/lib/ulvek-tests/mod_fuzz fuzz 700 1 ${fuzz_mods} || true) && (/usr/lib/ulvek-tests/mod_fuzz cycles 40 ${fuzz_mods} || true) && poweroff -f\"")

# A daemon of uid 1000 that mutates its replies under a caller of its own,
# then one that never answers releases (their requests piled up without
# bound before the connection held new requests back), and a good daemon
# after it.
ulvek_boot_test(NAME fuzz.fuse-replies
  EXPECT "^fuse fuzz: [0-9]+ calls, [0-9]+ replies" "^fuse fuzz: [0-9]+ checks, 0 failed$"
         "^fuse flood: [0-9]+ checks, 0 failed$"
  REJECT ${fuzz_reject}
  SIM_ARGS --timeout 300
           --append "${fuzz_boot} && (/usr/lib/ulvek-tests/fuse_fuzz fuzz 800 1 /tmp/fz || true) && (/usr/lib/ulvek-tests/fuse_fuzz flood 400 /tmp/fz || true) && poweroff -f\"")
