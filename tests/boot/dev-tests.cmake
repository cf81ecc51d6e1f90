# The device files and processor devices from the console shell: node names
# and modes, mdev's set against devtmpfs's, urandom, CPU 1 offline and back.
add_test(NAME boot.devices
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/shell-session.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/devices.session --timeout 60
          -- --realtime --wall-timeout 300 ${ULVEK_SIM_CACHE_CHECK} ${ULVEK_IMAGE})

# The random pools are seeded by the boot's interrupt timing: getrandom
# answers after boot, and two boots whose timing differs (other simulator
# seeds) draw different bytes.
add_test(NAME ktest.drivers-char.random-boots
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/random-boots.py --sim ${ULVEK_SIM} --seeds 1,2
    -- ${ULVEK_SIM_LIMITS} --no-nand --append "ktest=drivers-char.entropy_program" ${ULVEK_TEST_IMAGE})

# "devtmpfs.mount=0": the root's own /dev stays (the flash root's holds no
# urandom node), while the kernel's instance, mounted by hand, has the nodes.
ulvek_boot_test(NAME boot.devtmpfs-not-mounted IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^devtmpfs: initialized$" "^unmounted: no urandom$" "^devtmpfs: urandom$"
  REJECT "^devtmpfs: mounted$" "Kernel panic" "Oops"
  SIM_ARGS --timeout 60 --nand ${ULVEK_FLASH_IMAGE},snapshot
           --append "devtmpfs.mount=0 init=/bin/busybox -- sh -c \"[ -e /dev/urandom ] || echo unmounted: no urandom && mount -t devtmpfs none /dev && [ -c /dev/urandom ] && echo devtmpfs: urandom > /dev/console || echo failed && poweroff -f\"")
