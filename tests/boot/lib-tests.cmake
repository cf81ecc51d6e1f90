# The kernel library's suites: host-computed expectations (zlib, binascii,
# hashlib, exact integers) generated at build time into the build tree.
set(lib_expect_dir ${CMAKE_BINARY_DIR}/generated/lib-tests)
set(lib_expect ${lib_expect_dir}/lib-expect.h)
add_custom_command(OUTPUT ${lib_expect}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${lib_expect_dir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/lib/tests/gen_expect.py ${lib_expect}
  DEPENDS ${CMAKE_SOURCE_DIR}/lib/tests/gen_expect.py
  COMMENT "Generating the library suites' host expectations"
  VERBATIM)
target_sources(ulvek_ktests PRIVATE ${lib_expect})
target_include_directories(ulvek_ktests PRIVATE ${lib_expect_dir})

# The MIPS checksum suite's folded sums, computed on the host.
set(csum_expect ${lib_expect_dir}/csum-expect.h)
add_custom_command(OUTPUT ${csum_expect}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${lib_expect_dir}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/lib/tests/gen_csum_expect.py ${csum_expect}
  DEPENDS ${CMAKE_SOURCE_DIR}/lib/tests/gen_csum_expect.py ${CMAKE_SOURCE_DIR}/lib/tests/gen_expect.py
  COMMENT "Generating the checksum suite's host sums"
  VERBATIM)
target_sources(ulvek_ktests PRIVATE ${csum_expect})

# The MIPS library group again with both thread processors interleaved in
# small random quanta, for the two-thread atomics suite.
foreach(seed 7 1234)
  ulvek_ktest_run(NAME ktest.arch-mips-lib.random-${seed} GROUP arch-mips-lib
    SIM_ARGS --interleave random --seed ${seed} --quantum 8)
endforeach()

# The kernel library group again in small random quanta, for the containers'
# lock-free readers against a writer on the other thread processor: the
# whole group at the first seed, and at the others the suites that use both
# thread processors or RCU's grace periods (the rest run on one CPU, where
# the interleaving changes nothing of theirs). make random-interleave runs
# the whole group at every seed.
set(ULVEK_LIB_TWO_CPU_SUITES lib.assoc_array_concurrent,lib.idr_concurrent,lib.radix_tree_concurrent,lib.rhashtable_concurrent,lib.rcu_and_deferred_work,lib.percpu_ref)
foreach(seed 3 11 29)
  set(selection lib)
  if(NOT seed EQUAL 3)
    set(selection ${ULVEK_LIB_TWO_CPU_SUITES})
  endif()
  ulvek_ktest_run(NAME ktest.lib.random-${seed} GROUP ${selection}
    SIM_ARGS --interleave random --seed ${seed} --quantum 8)
endforeach()

# The uevent helper program started for an event whose variables fill every
# slot, on the test image's full root.
ulvek_ktest_run(NAME ktest.lib-uevent GROUP lib-uevent)
