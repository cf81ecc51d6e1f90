# The random-operation exerciser on every network file system the box
# mounts (tests/net/netfs-exerciser-box.sh): nfs-ganesha serves NFS
# versions 3, 4.0, 4.1 and 4.2, smbd SMB 1.0 and 3.0, and FUSE runs the
# passthrough example; a sample of a few hundred operations a file system
# here, the long form from `make netfs-exerciser`; on NFS also a file
# mapped again, while its first mapping lives, after another client (a
# second mount) changed it, a file mapped and read by two processes
# while that client keeps changing it, and over 4.1 a store into a page
# whose WRITE waits for a server cut off (the cable pulled), killed.
set(netfs_ex_nfs ${CMAKE_CURRENT_BINARY_DIR}/netfs-ex-nfs)
set(netfs_ex_smb ${CMAKE_CURRENT_BINARY_DIR}/netfs-ex-smb)
set(netfs_ex_expect)
foreach(fs nfs3 nfs4\\.0 nfs4\\.1 nfs4\\.2 smb1\\.0 smb3\\.0 fuse)
  list(APPEND netfs_ex_expect "^netfs: ${fs} seed 1: 300 operations, 0 failed$")
endforeach()
foreach(fs nfs3 nfs4\\.0 nfs4\\.1 nfs4\\.2)
  list(APPEND netfs_ex_expect "^netfs: ${fs} remap: ok$" "^netfs: ${fs} race: ok$")
endforeach()
ulvek_boot_test(NAME boot.netfs-exerciser IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/net/netbed.sh
       --peer "${CMAKE_SOURCE_DIR}/fs/nfs/tests/nfs-peer.sh --v4 ${netfs_ex_nfs}"
       --peer "rm -rf ${netfs_ex_smb} && mkdir ${netfs_ex_smb} && exec ${CMAKE_SOURCE_DIR}/fs/cifs/tests/smb-peer.sh ${netfs_ex_smb}"
       --wait-tcp 2049 --wait-tcp 20048 --wait-tcp 445 --
  EXPECT ${netfs_ex_expect}
         "^netfs: nfs 4\\.0 mounted with ,vers=4\\.0,$" "^netfs: nfs 4\\.1 mounted with ,vers=4\\.1,$"
         "^netfs: nfs 4\\.2 mounted with ,vers=4\\.2,$" "^netfs: 0 failed$"
         "^netfs: nfs4\\.1 ok storer killed while its page waits for the server$"
         "^netfs: nfs4\\.1 stall: storer killed$" "^netfs: nfs4\\.1 stall: syncer synced$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "FAILED" "BUG" "WARNING"
  SIM_ARGS --timeout 600 --net tap=tap0 --net-test-port --nand ${CMAKE_BINARY_DIR}/flash.img,snapshot
           --append "init=/bin/busybox -- sh /usr/lib/ulvek-tests/netfs-exerciser.sh 300 1")
