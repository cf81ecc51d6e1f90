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

# Keys typed on the host reach ttyS0 through the UART's receive interrupt
# and are edited there: kill (^U), erase (DEL), word erase (^W) and an
# interrupt (^C) that discards the line typed so far.
add_test(NAME ktest.tty.typed
  COMMAND ${ULVEK_RUN_SIM} --status 0 --expect "^[0-9]+ passed, 0 failed$"
    --expect "^ktest: drivers-tty-serial.console_typed_lines: ok"
    --input "echo hi\\x15ls -x\\x7fl\\rsleep 100\\x03cat\\x17date\\r"
    -- ${ULVEK_SIM_LIMITS} --append "ktest=drivers-tty-serial tty.typed" ${ULVEK_TEST_IMAGE})
