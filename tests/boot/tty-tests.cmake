# Terminals: the serial console takes over from the early console on the
# line "console=" names, and the log goes on there.
ulvek_boot_test(NAME boot.console-handover-ttyS0 STATUS 3
  EXPECT "^console \\[ttyS0\\] enabled$"
         "^serial8250.0: ttyS2 at MMIO 0x10406880 \\(irq = 64, base_baud = 5062500\\) is a 16550A$"
         "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "panic=1")
ulvek_boot_test(NAME boot.console-handover-ttyS1 STATUS 3
  EXPECT "^console \\[ttyS1\\] enabled$"
         "^serial8250.0: ttyS2 at MMIO 0x10406880 \\(irq = 64, base_baud = 5062500\\) is a 16550A$"
         "^Kernel panic - not syncing: No working init found\\."
  SIM_ARGS --append "console=ttyS1 panic=1" --uart0 none --uart1 stdio)
