# The box's test programs (usr/tests/NAME.c), one list for the build and for
# the boot test that runs them all.
set(TEST_PROGRAMS startup files process memory runtime float abi)
# Run only on the box (by the in-image suites): qemu's user mode cannot trace
# nor copy between processes.
set(BOX_TEST_PROGRAMS
    arch_calls
    tracing
    futexes
    proc_calls
    exec
    events
    inotify
    locks
    sysv_ipc
    procfs
    vm
    signals
    creds
    sysfiles
    terminals
    entropy
    fscalls
    clocks
    limits
    keys
    sockets
    seccomp
    loop
    sg
    rtnetlink
    packet
    neighbours
    interfaces
    inet_config
    ipv4_wire
    udp
    tcp
    ata
    cdrom
    input
    vt
    vtswitch
    keymaps
    selection
    nor
    mtdchar
    fb
    cgroups
    suspend
    snapshot
    write_sources
)
# Run only by the test image's suites: they drive tools that only the test
# image's root carries beside them (kbd's, in /usr/lib/ulvek-tests/kbd).
set(TEST_IMAGE_PROGRAMS kbdtools)
# Run by boots of their own with the devices they drive plugged in.
set(DEVICE_TEST_PROGRAMS usbfs scsi_cmds bsg hdio hid provision i2cdev sound seq)
# ext4's control requests on a mounted volume (the ext4 tools' boot).
list(APPEND DEVICE_TEST_PROGRAMS ext4_ioctls)
# Exchanging renames, whiteouts and unnamed files on ext4 (fs/ext4/tests/names.py).
list(APPEND DEVICE_TEST_PROGRAMS ext4_names)
# Writes to open files after the volume aborts (fs/ext4/tests/abort-writes.py).
list(APPEND DEVICE_TEST_PROGRAMS ext4_abort)
# Policy-rule messages sent raw (tests/net/iprule-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS rules)
# Socket ioctls handled by modules (tests/net/bridge-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS sockhooks)
# The test remote-control receiver's input device (rctest.ko).
list(APPEND DEVICE_TEST_PROGRAMS rc)
# The digital-TV nodes of the test bridge module (dvb_test_bridge.ko).
list(APPEND DEVICE_TEST_PROGRAMS dvb)
# A file-system exercise compared on a disk and through a user-space file
# system, and a daemon that misbehaves (fs/fuse/tests/fuse-box.sh); one that
# answers write-back at its caller's pace (fs/fuse/tests/fuse-wb-box.sh); one
# whose read buffer maps a file of its own mount (fuse-selfmap-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS fuse_exercise fuse_hostile fuse_dio fuse_wb fuse_selfmap)
# Data, holes and allocation of a sparse file (fs/nfs/tests/nfs-box.sh, version 4.2).
list(APPEND DEVICE_TEST_PROGRAMS file_ranges)
# The open road's errors and racing exclusive creates (fs/nfs/tests/nfs-box.sh,
# fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS open_road)
# Writes of parts of uncached pages (fs/nfs/tests/nfs-box.sh, version 3).
list(APPEND DEVICE_TEST_PROGRAMS page_writes)
# The legacy binary mount record (fs/nfs/tests/nfs-box.sh, version 2).
list(APPEND DEVICE_TEST_PROGRAMS nfs_mount_record)
# Directory positions and a listing that never ends (fs/nfs/tests/nfs-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS dir_positions)
# A program run with supplementary groups of its own, and an open file cut
# after its holder changed who it is (fs/nfs/tests/nfs-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS as_groups ftruncate_fd)
# Where a seek to the end lands, with or without direct I/O (fs/nfs/tests/nfs-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS seek_end)
# The delete record of a file removed while open (fs/nfs/tests/nfs-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS unlink_events)
# A record lock held across a server restart (fs/nfs/tests/nfs4-recovery-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS lock_hold)
# The NFSv4 ACL attribute (fs/nfs/tests/nfs4-hostile-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS nfs4_acl)
# The legacy ID-mapping daemon of the version-4 tests (fs/nfs/tests/nfs4-hostile-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS idmap_answer)
# A small automount daemon with its probes (fs/autofs/tests/autofs-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS autofs_daemon)
# The NFS server tests' export daemon (fs/nfsd/tests/nfsd-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS nfsd_exportd)
# Byte-range locks through an NFS mount (fs/nfsd/tests/nfsd-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS nfs_lockprobe)
# Byte-range locks for the SMB client test (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS brlock)
# SMB1 message ids brought round to a waiting lock (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS smb_lock_ids)
# Many byte-range locks from many processes (fs/nfs/tests/nfs-fuzz-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS lock_flood)
# Extended attributes for the SMB client test (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS xattrs)
# fallocate for the SMB client test (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS falloc)
# The SMB client's control requests (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS smbctl)
# Stores through a shared mapping while the cache is dropped (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS mapstore)
# A file mapped again after it changed (fs/cifs/tests/smb-box.sh, fs/fuse/tests/fuse-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS mapagain)
# Direct writes to a file another process maps and faults on (tests/boot/dio-mapped-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS dio_mapped)
# File leases (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS lease)
# A write-back that nobody waits for (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS bgwrite)
# A writer whose fsync comes after others changed the file (fs/cifs/tests/smb-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS late_fsync)
# The test network file system's server and probes (fs/fscache/tests/fscache-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS tnetfs)
# The test capture card's node (vidtest.ko).
list(APPEND DEVICE_TEST_PROGRAMS video)
# A capture, a digital-TV and an input tool written against the sysroot's
# interface headers, as a user of ulvek-cc writes them (usr/tests/media-user.cmake).
list(APPEND DEVICE_TEST_PROGRAMS capture_user dvb_user input_user)
# Radio kill switches of the test radios (rfkilltest.ko).
list(APPEND DEVICE_TEST_PROGRAMS rfkill)
# HCI sockets and the management interface with the Bluetooth dongles
# (drivers/bluetooth/tests/bt-box.sh), and L2CAP sockets between them and a
# HID device played over two of them (l2cap-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS bluetooth l2cap hidp)
# Hostile nl80211 requests (net/wireless/tests/wireless-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS nl80211_fuzz)
# Data frames across the test radios' air (net/wireless/tests/wireless-ap.sh).
list(APPEND DEVICE_TEST_PROGRAMS wlan_air)
# Hostile wireless-extensions requests (net/wireless/tests/wext-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS wext_ioctl)
# What a received frame costs its socket (drivers/net/wireless/marvell/mwifiex/tests/mwifiex-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS rx_charge)
# Data frames' transmit status and an oversized frame (drivers/net/wireless/marvell/mwifiex/tests/mwifiex-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS wifi_status)
# Load and measurement programs (usr/load/NAME.c), installed in /usr/bin of
# the product root and run by the load boots (tests/boot/load-tests.cmake).
set(LOAD_PROGRAMS latency msgload pi_inversion memstress schedcheck fpbench spawnbench callbench fusebench memhog fsload dvrrec sleepbench)
# A random-operation exerciser on one file of every network file system
# (tests/net/netfs-exerciser-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS netfs_exerciser)
# Random requests from threads on every media and sound node, and the
# floods of their peers' state (tests/fuzz/media-fuzz-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS media_fuzz)
# Mutated module files, and load and unload cycles (kernel/module/tests).
list(APPEND DEVICE_TEST_PROGRAMS mod_fuzz)
# A daemon that mutates its replies under a caller, and one that never
# answers (fs/fuse/tests/fuse-fuzz-box.sh).
list(APPEND DEVICE_TEST_PROGRAMS fuse_fuzz)
