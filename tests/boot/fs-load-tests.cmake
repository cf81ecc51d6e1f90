# File systems under memory pressure, on the product image at the smallest
# RAM the box boots with (64 MB: the kernel keeps some 54 MB): a file three
# times the kernel's memory written and read back with every word checked,
# on the SATA disk and on a USB stick (UDF on the SATA disk alone); the
# same file copied from one disk to the other while another process reads
# it (ext4); 20,000 small files made, found, listed with du, read and
# removed (ext4). The host's checker must find each volume clean
# afterwards (tests/boot/fs-load.sh). The long runs at 512 MB are
# `make load-fs`.
set(fs_load_sh ${CMAKE_SOURCE_DIR}/tests/boot/fs-load.sh)
set(fs_load_args ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE} ${ULVEK_FLASH_USED} 64)
# 3 x 54.8 MB.
set(fs_load_mb 168)
foreach(fs ext4 ext2 vfat)
  foreach(dev sata usb)
    add_test(NAME boot.fs-load.big-${fs}-${dev} COMMAND sh ${fs_load_sh} ${fs_load_args} big ${fs} ${dev} ${fs_load_mb})
  endforeach()
endforeach()
# UDF on 512-byte blocks (mkudffs) on the SATA disk: the file's extents
# break at each bitmap block, so its write path meets a long descriptor
# list, and udfinfo reads the volume afterwards.
add_test(NAME boot.fs-load.big-udf-sata COMMAND sh ${fs_load_sh} ${fs_load_args} big udf sata ${fs_load_mb})
# The copy and the small files on ext4 here; every file system has them,
# larger, in make load-fs.
add_test(NAME boot.fs-load.copy-ext4 COMMAND sh ${fs_load_sh} ${fs_load_args} copy ext4 ${fs_load_mb})
add_test(NAME boot.fs-load.tree-ext4 COMMAND sh ${fs_load_sh} ${fs_load_args} tree ext4 20000)
# Two short TV recordings to ext4 (one through the recording node, one
# through a demux filter's own buffer) while a copy runs on the same disk,
# every packet checked against the stream the tuner input fed; on the RAM-root
# image, which holds the tuner's bridge module and needs more RAM to boot.
add_test(NAME boot.fs-load.tv-ext4
  COMMAND sh ${fs_load_sh} ${ULVEK_SIM} ${ULVEK_IMAGE} ${ULVEK_FLASH_USED} 512 tv ext4 20 100)
# dvbv5-zap recording the tuner's 24 Mbit/s stream to an NFSv3 mount at
# 512 MB on the lab image: the flusher puts what it wrote on the wire
# while it appends, and its next write into the last page, sent or read
# back, must not wait behind tens of MB of WRITEs (the ring overflowed).
set(fs_load_nfs_export ${CMAKE_CURRENT_BINARY_DIR}/fs-load-nfs-export)
add_test(NAME boot.fs-load.zap-nfs
  COMMAND ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
          --peer "rm -rf ${fs_load_nfs_export} && mkdir ${fs_load_nfs_export} && exec ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh ${fs_load_nfs_export}"
          --wait-tcp 2049 --wait-tcp 20048 --
          sh ${fs_load_sh} ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE} ${CMAKE_BINARY_DIR}/lab-flash.img 512 zap nfs 12)
# A recording beside a finished recording read back from the same medium,
# as a copy-off or a timeshift's playback reads it, 10 s each on the lab
# image: to a FAT32 stick (one command at a time) at 64 MB through the
# recording node's own ring (0.64 s of the stream) and at 128 MB through a
# 6 MiB one, and to ext4 on SATA; every packet checked. The writer must not
# wait behind the reader's requests for FAT sectors or write-out.
foreach(c "vfat;usb;64;0" "vfat;usb;128;6291456" "ext4;sata;64;0")
  list(GET c 0 fs)
  list(GET c 1 dev)
  list(GET c 2 mb)
  list(GET c 3 ring)
  add_test(NAME boot.fs-load.tvback-${fs}-${dev}-${mb}mb-ring${ring}
    COMMAND sh ${fs_load_sh} ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE} ${CMAKE_BINARY_DIR}/lab-flash.img ${mb}
            tvback ${fs} ${dev} 10 ${ring})
endforeach()
# The same to the NFSv3 mount of the test bed's server at 64 MB through the
# recording node's own ring, 20 s: the writer may not stall for 0.2 s (its
# next write into the file's last page waited for that page's WRITE, sent
# by write-back behind other WRITEs and the reader's READs).
set(fs_load_tvback_export ${CMAKE_CURRENT_BINARY_DIR}/fs-load-tvback-export)
add_test(NAME boot.fs-load.tvback-nfs-64mb-ring0
  COMMAND ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
          --peer "rm -rf ${fs_load_tvback_export} && mkdir ${fs_load_tvback_export} && exec ${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh ${fs_load_tvback_export}"
          --wait-tcp 2049 --wait-tcp 20048 --
          sh ${fs_load_sh} ${ULVEK_SIM} ${ULVEK_PRODUCT_IMAGE} ${CMAKE_BINARY_DIR}/lab-flash.img 64 tvback nfs nfs 20 0 200)
set_tests_properties(boot.fs-load.tvback-nfs-64mb-ring0 PROPERTIES LABELS wall-paced SKIP_RETURN_CODE 77)
