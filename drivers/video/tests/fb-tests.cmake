# The frame-buffer suites on a board with the display block: the core with a
# test driver, the mode database, and the box program on fb0, whose last
# frame the host checks in the simulator's dump.
add_test(NAME ktest.drivers-video
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/fb-dump.py ${ULVEK_RUN_SIM} --status 0
          --expect "^[0-9]+ passed, 0 failed$" --reject "WARNING:|Oops|Unable to handle"
          -- ${ULVEK_SIM_LIMITS} ${ULVEK_SIM_CACHE_CHECK} --append "ktest=drivers-video" ${ULVEK_TEST_IMAGE})
# The frame-buffer figures (instructions per 4 KiB through /dev/fb0, a whole
# screen, a mode search).
ulvek_ktest_run(NAME ktest.drivers-video.bench GROUP drivers-video.bench SIM_ARGS --display)
