# The test bridge's demux and recording nodes from user space (the box's
# dvb program), with the bridge module loaded by the suite.
ulvek_ktest_run(NAME ktest.drivers-media-dvb-nodes GROUP drivers-media-dvb-nodes)
# A stream from a real encoder through the simulator's transport-stream
# input, the test bridge and the recording node, checked against the file.
add_test(NAME dvb.ts-input
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/dvb/ts-input-test.py --sim ${ULVEK_SIM}
          --image ${ULVEK_IMAGE} --run-sim ${CMAKE_SOURCE_DIR}/tests/run-sim.py)
set_tests_properties(dvb.ts-input PROPERTIES SKIP_RETURN_CODE 77)

# Section slots sharing one PID keep their own settings (dvb slots as uid
# 1000, fed by the transport-stream input from a looped fixture of PATs,
# every other one with a broken CRC): a one-shot slot stays done when another slot of
# its PID stops, and each slot gets the CRC checking it asked for.
set(DMX_SLOTS_TS ${CMAKE_BINARY_DIR}/dmx-slots.ts)
add_custom_command(OUTPUT ${DMX_SLOTS_TS}
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/dmx-slots-ts.py ${DMX_SLOTS_TS}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dmx-slots-ts.py
  COMMENT "The transport-stream fixture of the demux slot test")
add_custom_target(dmx-slots-ts ALL DEPENDS ${DMX_SLOTS_TS})
ulvek_boot_test(NAME dvb.shared-slots
  EXPECT "^dvb slots: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "BUG" "WARNING"
  SIM_ARGS --timeout 60 --ts ${DMX_SLOTS_TS},loop,rate=150400 --append noflash
           --append "rdinit=/bin/busybox -- sh -c \"mount -t sysfs sys /sys && mount -t proc proc /proc && insmod /lib/modules/4.0.1/dvb_test_bridge.ko && (/usr/lib/ulvek-tests/dvb slots || true) && poweroff -f\"")
