# The test bridge's demux and recording nodes from user space (the box's
# dvb program), with the bridge module loaded by the suite.
ulvek_ktest_run(NAME ktest.drivers-media-dvb-nodes GROUP drivers-media-dvb-nodes)
# A stream from a real encoder through the simulator's transport-stream
# input, the test bridge and the recording node, checked against the file.
add_test(NAME dvb.ts-input
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/dvb/ts-input-test.py --sim ${ULVEK_SIM}
          --image ${ULVEK_IMAGE} --run-sim ${CMAKE_SOURCE_DIR}/tests/run-sim.py)
set_tests_properties(dvb.ts-input PROPERTIES SKIP_RETURN_CODE 77)
