# The memory lines of start-up, and the zone set-up seen from inside, on
# the two board sizes, with the default reserved media region and without.
set(mm_memory_line "^Memory: [0-9]+K/%sK available \\([0-9]+K kernel code, [0-9]+K rwdata, [0-9]+K rodata, [0-9]+K init, [0-9]+K bss, [0-9]+K reserved, 0K cma-reserved\\)$")
set(mm_percpu_line "^PERCPU: Embedded [0-9]+ pages/cpu @[0-9a-f]{8} s[0-9]+ r8192 d[0-9]+ u32768$")

# MB | present KiB | Normal range end | early ranges | total pages
foreach(row
    "256|262144|0x000000000fffffff|  node   0: [mem 0x0000000000000000-0x000000000fffffff]|64960"
    "512|524288|0x000000002fffffff|  node   0: [mem 0x0000000000000000-0x000000000fffffff]^  node   0: [mem 0x0000000020000000-0x000000002fffffff]|129920")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 mb)
  list(GET f 1 present)
  list(GET f 2 zone_end)
  list(GET f 3 ranges)
  list(GET f 4 total)
  string(REPLACE "^" ";" ranges "${ranges}")
  string(REPLACE "%s" "${present}" memory_line "${mm_memory_line}")
  foreach(bmem default none)
    set(extra_append "")
    if(bmem STREQUAL "none")
      set(extra_append "bmem=0")
    endif()
    # The product image, which starts from the flash: the lines are its
    # kernel's, and the 256 MB board with the default reservation has no
    # room for the full RAM root beside its devices' start-up.
    ulvek_boot_test(NAME boot.mm-lines-${mb}mb-bmem-${bmem} STATUS 3 IMAGE ${ULVEK_PRODUCT_IMAGE}
      EXPECT_LINE "Zone ranges:"
                  "  Normal   [mem 0x0000000000000000-${zone_end}]"
                  "Movable zone start for each node"
                  "Early memory node ranges"
                  ${ranges}
                  "Initmem setup node 0 [mem 0x0000000000000000-${zone_end}]"
                  "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: ${total}"
      EXPECT "${memory_line}" "${mm_percpu_line}"
      REJECT "BUG: Bad page state" "page allocation failure"
      SIM_ARGS --ram ${mb} --append "${no_init} panic=1 ${extra_append}")
    # The plain mm run already covers the default board (512 MB, bmem).
    if(NOT (mb EQUAL 512 AND bmem STREQUAL "default"))
      ulvek_ktest_run(NAME ktest.mm.${mb}mb-bmem-${bmem} GROUP mm SIM_ARGS --ram ${mb} APPEND "${extra_append}")
    endif()
  endforeach()
endforeach()

# RAM that ends inside a memory section (and inside a largest buddy
# block): the section's map ends with it.
ulvek_ktest_run(NAME ktest.mm.ram-inside-a-section GROUP mm.sparse_map_ends_with_ram SIM_ARGS --ram 256
                APPEND "mem=198M bmem=0")

# Running out of memory: kswapd, then the OOM killer with its report; the
# victim is the one its score picks. (The default board: with the default
# reserved media region it has about 320 MB to fill.) A group's OOM kills
# in the group, with the group's report.
ulvek_boot_test(NAME ktest.mm.oom IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^[0-9]+ passed, 0 failed$"
         "invoked oom-killer: gfp_mask=0x[0-9a-f]+, order=0, oom_score_adj=0"
         "Out of memory: Kill process [0-9]+ \\(.*\\) score [0-9]+ or sacrifice child"
         "Killed process [0-9]+ \\(.*\\) total-vm:[0-9]+kB, anon-rss:[0-9]+kB, file-rss:[0-9]+kB"
         "^Task in /a killed as a result of limit of /a$"
         "^memory: usage [0-9]+kB, limit 2048kB, failcnt [0-9]+$"
         "Memory cgroup out of memory: Kill process [0-9]+ \\(limits\\) score [0-9]+ or sacrifice child"
  REJECT "Kernel panic" "BUG:"
  SIM_ARGS --append "ktest=mm-oom,-mm-oom.memcg_oom_compulsory_panic")
# With panic_on_oom "compulsory", a group's OOM panics too.
ulvek_boot_test(NAME ktest.mm.oom-group-panic IMAGE ${ULVEK_TEST_IMAGE} STATUS 3
  EXPECT "^Kernel panic - not syncing: Out of memory: compulsory panic_on_oom is enabled$"
  REJECT "not reached" "BUG:"
  SIM_ARGS --append "ktest=mm-oom.memcg_oom_compulsory_panic panic=1")
# The virtual-memory program's suite, on the test image's full root.
ulvek_ktest_run(NAME ktest.mm.vm GROUP mm-vm)

# Memory under load on the product image, at the smallest RAM each load
# boots with (16 MB; a holder of most of RAM beside a copy needs 32 MB, as
# 16 MB leaves a program no room to hold anything). Reclaim must free the
# clean page cache a writer leaves behind: no program is killed while it
# could, and the data comes back right. The load-mm target runs the same at
# 512 MB with files of 1.5x and 3x RAM.
set(mm_load_reject "Kernel panic" "Unable to handle" "^Oops" "^WARNING" "BUG:" "Kernel bug"
    "invoked oom-killer" "Killed process" " [1-9][0-9]* verify errors$" " [1-9][0-9]* errors$")
set(mm_load_run "init=/usr/lib/ulvek-load/run --")
set(mm_load_counts "grep -E '^(pgscan|pgsteal)_(kswapd|direct)_normal ' /proc/vmstat")
# More than 3x the kernel's memory (5.5 MB) written to the raw SATA disk
# and read back, every word checked; the writer is held near the dirty
# limit meanwhile, at the disk's pace. The second run withholds 256 KB of
# the board's RAM, the margin the box must keep for its kernel and tables
# to grow into. (The copy runs with up to 384 KB withheld and is killed at
# 448 KB; the run is not exactly repeatable, so the guard stays below that
# edge.)
foreach(row "16mb|" "16mb-less-256k|mem=16128K ")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 withhold)
  set(img ${CMAKE_CURRENT_BINARY_DIR}/mm-load-sda-${name}.img)
  ulvek_boot_test(NAME boot.mm-load.sda-write-${name} IMAGE ${ULVEK_PRODUCT_IMAGE}
    WRAP ${CMAKE_SOURCE_DIR}/tests/boot/mm-load-disk.sh raw 32 ${img} none
    EXPECT "^memhog: checked 24 MB, 0 errors$" "^pgsteal_kswapd_normal [1-9]" "^run-load: exit status 0$"
           "^memhog: wrote 24 MB, dirty and writeback peak [0-9]+ pages, limit [0-9]+$"
    REJECT ${mm_load_reject} "went past the limit"
    SIM_ARGS --timeout 300 --ram 16 --nand ${ULVEK_FLASH_IMAGE},snapshot --disk ${img} --append
      "${withhold}${mm_load_run} memhog -w 24 -d | dd of=/dev/sda bs=64k 2>/dev/null && sync && dd if=/dev/sda bs=64k count=384 2>/dev/null | memhog -c 24 && ${mm_load_counts}")
endforeach()
# A holder of 12 MB (of 22) beside a copy of 24 MB on ext4 (no journal),
# then one of 20 MB with a swap file; the host's e2fsck checks the volume
# after.
set(img ${CMAKE_CURRENT_BINARY_DIR}/mm-load-ext4-32mb.img)
ulvek_boot_test(NAME boot.mm-load.hold-and-copy-32mb IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/boot/mm-load-disk.sh ext4 128 ${img} ${CMAKE_SOURCE_DIR}/tests/boot/mm-load-box.sh
  EXPECT "^mm-load: no-swap: copy 0, holder 0$" "^mm-load: swap: copy 0, holder 0$"
         "^memhog: checked 24 MB, 0 errors$" "^memhog: 20 MB, [1-9][0-9]* passes, 0 verify errors$"
         "^pswpin [0-9]+ pswpout [1-9][0-9]* pgsteal_kswapd_normal"
         "^run-load: exit status 0$"
  REJECT ${mm_load_reject}
  SIM_ARGS --timeout 600 --ram 32 --nand ${ULVEK_FLASH_IMAGE},snapshot --disk ${img} --append
    "${mm_load_run} mkdir -p /tmp/m && mount -t ext4 /dev/sda /tmp/m && sh /tmp/m/run.sh 24 12 20 12 && umount /tmp/m")
# A holder of 80 % of RAM at 128 MB, then a writer of 32 MB to the flash
# root beside it (usr/load/hold-and-write.sh): the flash writes at about
# 3 MB/s, so the writer must be held to the little the memory left allows
# it to dirty, and the holder must outlive the write.
ulvek_boot_test(NAME boot.mm-load.hold-and-write-flash-128mb IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^memhog: wrote 32 MB, dirty and writeback peak [0-9]+ pages, limit [0-9]+$"
         "^memhog: checked 32 MB, 0 errors$" "^hold-and-write: writer 0, holder 0$" "^run-load: exit status 0$"
  REJECT ${mm_load_reject} "went past the limit"
  SIM_ARGS --timeout 300 --ram 128 --nand ${ULVEK_FLASH_IMAGE},snapshot --append
    "${mm_load_run} sh /usr/lib/ulvek-load/hold-and-write 93 32 /big")
# A user's direct writes to a file that another of their processes maps
# and faults on, while that process maps and unmaps beside it: neither may
# hang, and both get on (tests/boot/dio-mapped-box.sh).
set(img ${CMAKE_CURRENT_BINARY_DIR}/mm-dio-mapped.img)
ulvek_boot_test(NAME boot.mm.dio-mapped IMAGE ${ULVEK_PRODUCT_IMAGE}
  WRAP ${CMAKE_SOURCE_DIR}/tests/boot/mm-load-disk.sh ext4 16 ${img} ${CMAKE_SOURCE_DIR}/tests/boot/dio-mapped-box.sh
  EXPECT "^dio-mapped: read: exit 0: dio_mapped read: writes [1-9][0-9][0-9]+, faults [1-9][0-9][0-9]+, remaps [1-9][0-9][0-9]+$"
         "^dio-mapped: futex: exit 0: dio_mapped futex: writes [1-9][0-9][0-9]+, faults [1-9][0-9][0-9]+, remaps [1-9][0-9][0-9]+$"
         "^run-load: exit status 0$"
  REJECT ${mm_load_reject} "FAILED"
  SIM_ARGS --timeout 300 --ram 64 --nand ${ULVEK_FLASH_IMAGE},snapshot --disk ${img} --append
    "${mm_load_run} mkdir -p /tmp/m && mount -t ext4 /dev/sda /tmp/m && sh /tmp/m/run.sh 2 && umount /tmp/m")

# "bootmem_debug" traces the boot allocator from the node's set-up to its
# hand-over, one line per step.
ulvek_boot_test(NAME boot.bootmem-debug STATUS 3 IMAGE ${ULVEK_PRODUCT_IMAGE}
  EXPECT "^bootmem::init_bootmem_core nid=0 start=0 map=[0-9a-f]+ end=[0-9a-f]+ mapsize=[0-9a-f]+$"
         "^bootmem::mark_bootmem_node nid=0 start=[0-9a-f]+ end=[0-9a-f]+ reserve=1 flags=[0-9a-f]+$"
         "^bootmem::__reserve nid=0 start=[0-9a-f]+ end=[0-9a-f]+ flags=[0-9a-f]+$"
         "^bootmem::__free nid=0 start=[0-9a-f]+ end=[0-9a-f]+$"
         "^bootmem::alloc_bootmem_bdata nid=0 size=[0-9a-f]+ \\[[0-9]+ pages\\] align=[0-9a-f]+ goal=[0-9a-f]+ limit=0$"
         "^bootmem::free_all_bootmem_core nid=0 start=0 end=[0-9a-f]+$"
         "^bootmem::free_all_bootmem_core nid=0 released=[0-9a-f]+$"
  SIM_ARGS --ram 64 --append "${no_init} panic=1 bootmem_debug")

# The per-CPU first chunk's layout as the debug log dumps it: one group,
# one unit per possible CPU, none left unused with one CPU either.
foreach(row "2|\\[0\\] 0 \\[0\\] 1 " "1|\\[0\\] 0 ")
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 cpus)
  list(GET f 1 units)
  ulvek_boot_test(NAME boot.percpu-layout-${cpus}cpu STATUS 3 IMAGE ${ULVEK_PRODUCT_IMAGE}
    EXPECT "${mm_percpu_line}" "^pcpu-alloc: s[0-9]+ r8192 d[0-9]+ u32768 alloc=8\\*4096$" "^pcpu-alloc: ${units}$"
    REJECT "PERCPU: failed" "pcpu-alloc: \\[0\\] 0 \\[0\\] 1 \\[0\\]"
    SIM_ARGS --append "${no_init} panic=1 debug nr_cpus=${cpus}")
endforeach()
