# Terminals: the serial console takes over from the early console on the
# line "console=" names, and the log goes on there.
ulvek_boot_test(NAME boot.console-handover-ttyS0 STATUS 3
  EXPECT "^console \\[ttyS0\\] enabled$"
         "^serial8250.0: ttyS2 at MMIO 0x10406880 \\(irq = 64, base_baud = 5062500\\) is a 16550A$"
         "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "${no_init} panic=1")
ulvek_boot_test(NAME boot.console-handover-ttyS1 STATUS 3
  EXPECT "^console \\[ttyS1\\] enabled$"
         "^serial8250.0: ttyS2 at MMIO 0x10406880 \\(irq = 64, base_baud = 5062500\\) is a 16550A$"
         "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "${no_init} console=ttyS1 panic=1" --uart0 none --uart1 stdio)

ulvek_ktest_image(serial_image drivers-tty-serial)
# Keys typed on the host reach ttyS0 through the UART's receive interrupt
# and are edited there: kill (^U), erase (DEL), word erase (^W) and an
# interrupt (^C) that discards the line typed so far.
add_test(NAME ktest.tty.typed
  COMMAND ${ULVEK_RUN_SIM} --status 0 --expect "^[0-9]+ passed, 0 failed$"
    --expect "^ktest: drivers-tty-serial.console_typed_lines: ok"
    --input "echo hi\\x15ls -x\\x7fl\\rsleep 100\\x03cat\\x17date\\r"
    -- ${ULVEK_SIM_LIMITS} --no-nand --append "ktest=drivers-tty-serial tty.typed" ${serial_image})

# A host sending ten times faster than the line waits while the box drops
# RTS (the simulator's flow=rts): a reader that falls 4 KiB behind loses
# nothing. The sender starts at power-on, so the console's option turns RTS/CTS
# on from the first open ('r'), long before the suite reads.
string(REPEAT "0123456789abcdef" 640 flood)
add_test(NAME ktest.tty.flood
  COMMAND ${ULVEK_RUN_SIM} --status 0 --expect "^[0-9]+ passed, 0 failed$"
    --expect "^ktest: drivers-tty-serial.console_flood: ok"
    --input "${flood}"
    -- ${ULVEK_SIM_LIMITS} --no-nand --uart0 stdio,rate=115200,flow=rts --append "console=ttyS0,115200n8r ktest=drivers-tty-serial tty.flood" ${serial_image})

# The console through a real terminal: tmux runs the box in a detached
# session, keys go in with send-keys and the screen comes back with
# capture-pane (echo, line editing, ^S/^Q, ^C, ^Z and fg).
add_test(NAME boot.console-tmux
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/console-tmux.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_LIST_DIR}/console.tmux --timeout 60
          -- --realtime --wall-timeout 300 --no-nand ${ULVEK_SIM_CACHE_CHECK} ${ULVEK_IMAGE})

# The simulator's monitor (Ctrl-A c) on the same terminal: hot-plug of a
# stick, the CD and the cable as the box sees them, and the power cut.
set(STICK ${CMAKE_BINARY_DIR}/usb-bench.img)
set(DISC2 ${CMAKE_BINARY_DIR}/cdrom-slot2.iso)
configure_file(${CMAKE_CURRENT_LIST_DIR}/monitor.tmux.in ${CMAKE_CURRENT_BINARY_DIR}/monitor.tmux @ONLY)
add_test(NAME boot.monitor-tmux
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/console-tmux.py --sim ${ULVEK_SIM}
          --script ${CMAKE_CURRENT_BINARY_DIR}/monitor.tmux --timeout 60
          -- --realtime --wall-timeout 300 --net loop --cdrom ${CMAKE_BINARY_DIR}/cdrom-slot1.iso --append noflash ${ULVEK_IMAGE})
set_tests_properties(boot.monitor-tmux PROPERTIES
  REQUIRED_FILES "${CMAKE_BINARY_DIR}/cdrom-slot1.iso;${CMAKE_BINARY_DIR}/cdrom-slot2.iso;${CMAKE_BINARY_DIR}/usb-bench.img")

# With the transmitter paced by the simulator (tx=line), a 4000-byte write
# leaves ttyS2 at the line rate of 115200 8N1, 11,520 bytes a second: it
# drains in 340-349 virtual ms.
ulvek_boot_test(NAME ktest.drivers-tty-serial.line-rate IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^[0-9]+ passed, 0 failed$"
         "^ktest_bench: ttyS2 output at 115200 8N1: 4000 bytes in 34[0-9]{4} us"
  SIM_ARGS --uart2 none,tx=line --append "ktest=drivers-tty-serial")

# The terminal program with the two thread processors interleaved in small
# random quanta: both sides of a pseudo-terminal pair set the foreground
# group at once (a group record was freed twice under the wrong lock).
ulvek_ktest_run(NAME ktest.drivers-tty.terminals-random-3 GROUP drivers-tty.terminals_program
  SIM_ARGS --interleave random --seed 3 --quantum 8)
