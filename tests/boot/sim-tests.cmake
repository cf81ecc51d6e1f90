# The simulator's fast interpreter and its translator against its plain
# reference interpreter on whole kernel runs, with the thread processors
# interleaved at random: the same console, status, instructions and virtual
# time. A run both the fast interpreter and the translator are held to
# goes through the reference interpreter once for the two.
set(ULVEK_SIM_DIFF python3 ${CMAKE_SOURCE_DIR}/tests/sim-differential.py --sim ${ULVEK_SIM}
    --reference-cache ${CMAKE_BINARY_DIR}/sim-reference)
ulvek_ktest_image(sched_image kernel-sched)
add_test(NAME sim.fast-vs-reference.boot
  COMMAND ${ULVEK_SIM_DIFF} -- ${ULVEK_SIM_LIMITS} --no-nand --interleave random --seed 7
          --append "panic=1 rdinit=/bin/busybox -- poweroff -f" ${ULVEK_IMAGE})
add_test(NAME sim.fast-vs-reference.ktest
  COMMAND ${ULVEK_SIM_DIFF} -- ${ULVEK_SIM_LIMITS} --no-nand --interleave random --seed 3
          --append "ktest=kernel-sched" ${sched_image})
add_test(NAME sim.jit-vs-reference.boot
  COMMAND ${ULVEK_SIM_DIFF} --cpu jit -- ${ULVEK_SIM_LIMITS} --no-nand --interleave random --seed 7
          --append "panic=1 rdinit=/bin/busybox -- poweroff -f" ${ULVEK_IMAGE})
add_test(NAME sim.jit-vs-reference.ktest
  COMMAND ${ULVEK_SIM_DIFF} --cpu jit -- ${ULVEK_SIM_LIMITS} --no-nand --interleave random --seed 3
          --append "ktest=kernel-sched" ${sched_image})
# The translator under the cache checker, against the same reference run.
add_test(NAME sim.jit-vs-reference.ktest-cache-check
  COMMAND ${ULVEK_SIM_DIFF} --cpu jit --unchecked-reference -- ${ULVEK_SIM_LIMITS} --no-nand --interleave random --seed 3
          ${ULVEK_SIM_CACHE_CHECK} --append "ktest=kernel-sched" ${sched_image})
# The two comparisons of one run never run side by side: the second would
# hold its job idle while the first's reference run is made (some 20 s of
# a two-core check), where it now starts after and finds the result.
set_tests_properties(sim.fast-vs-reference.boot sim.jit-vs-reference.boot PROPERTIES RESOURCE_LOCK sim-reference-boot)
set_tests_properties(sim.fast-vs-reference.ktest sim.jit-vs-reference.ktest sim.jit-vs-reference.ktest-cache-check
                     PROPERTIES RESOURCE_LOCK sim-reference-ktest)
# The simulator ended by a signal with data only in the SATA disk's write
# cache: SIGINT, SIGTERM and SIGHUP write it out as the run's end does,
# SIGKILL (a power cut) loses it.
foreach(sig INT TERM HUP KILL)
  add_test(NAME sim.end-by-SIG${sig}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/sim-end-by-signal.py --sim ${ULVEK_SIM} --image ${ULVEK_IMAGE}
            --signal ${sig})
endforeach()
# --profile on a short boot: the same run as without it, and a report and
# folded stacks that name the hot user function in its process.
add_test(NAME sim.profile-run
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/boot/profile-run.py ${ULVEK_SIM} ${ULVEK_IMAGE}
          ${CMAKE_BINARY_DIR}/profile-run)
set_tests_properties(sim.profile-run PROPERTIES TIMEOUT 300)
