# The terminal emulator against the host's pyte: the same escape and UTF-8
# streams, screens compared through /dev/vcsa2.
add_test(NAME vt.pyte-screens
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/pyte_compare.py ${ULVEK_SIM} ${ULVEK_TEST_IMAGE})
