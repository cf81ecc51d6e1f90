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

# Running out of memory: kswapd, then the OOM killer with its report; the
# victim is the one its score picks. (The default board: with the default
# reserved media region it has about 320 MB to fill.)
ulvek_boot_test(NAME ktest.mm.oom IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^[0-9]+ passed, 0 failed$"
         "invoked oom-killer: gfp_mask=0x[0-9a-f]+, order=0, oom_score_adj=0"
         "Out of memory: Kill process [0-9]+ \\(.*\\) score [0-9]+ or sacrifice child"
         "Killed process [0-9]+ \\(.*\\) total-vm:[0-9]+kB, anon-rss:[0-9]+kB, file-rss:[0-9]+kB"
  REJECT "Kernel panic" "BUG:"
  SIM_ARGS --append "ktest=mm-oom")
# The virtual-memory program's suite, on the test image's full root.
ulvek_ktest_run(NAME ktest.mm.vm GROUP mm-vm)
