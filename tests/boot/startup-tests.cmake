# Start-up under firmware configurations: the firmware hand-off, the memory
# map, the reserved media regions, the command line, and the refusals for
# a wrong chip or processor.
#
# Rows are "field|field|..." strings; a field holding several values
# separates them with "^".

# The product image stops at its missing first program (no /init, an empty
# RAM root); "panic=1" makes
# it restart at once (status 3). Runs that cannot pass "panic=" (no
# firmware, no BOOT_FLAGS) are cut short by the time limit (status 124).
set(stop_early --timeout 0.3)
set(cutoff_status 124)

macro(split_row row)
  string(REPLACE "|" ";" f "${row}")
endmacro()
macro(split_values var text)
  string(REPLACE "^" ";" ${var} "${text}")
endmacro()

# --- DRAM0 from the firmware: the low region at 0, the rest at 0x20000000
# (through XKS01 up to 1 GiB, the wired entry beyond), and the default
# "bmem=192M@64M" withheld when it lies in RAM, left to the kernel when
# it does not wholly, and a summary of what each size leaves the kernel.
# MB | map lines | bmem lines | media MB | kernel MB (a regex: the image takes
# some of the low 64 MB, more as it grows)
foreach(row
    "64| memory: 04000000 @ 00000000 (usable)|bmem: 192 MB region at 64 MB is not wholly in RAM, not reserved|0|[2-5][0-9]"
    "128| memory: 08000000 @ 00000000 (usable)|bmem: 192 MB region at 64 MB is not wholly in RAM, not reserved|0|[19][0-9][0-9]?"
    "256| memory: 10000000 @ 00000000 (usable)|bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)|192|[2-5][0-9]"
    "512| memory: 10000000 @ 00000000 (usable)^ memory: 10000000 @ 20000000 (usable)|bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)|192|[23][0-9][0-9]"
    "1024| memory: 10000000 @ 00000000 (usable)^ memory: 30000000 @ 20000000 (usable)|bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)|192|[78][0-9][0-9]")
  split_row("${row}")
  list(GET f 0 mb)
  list(GET f 1 maps)
  list(GET f 2 bmem)
  list(GET f 3 media)
  list(GET f 4 kernel)
  split_values(lines "${maps}")
  split_values(bmem_lines "${bmem}")
  set(extra)
  if(media STREQUAL "0")
    set(extra REJECT "RESERVED region")
  endif()
  ulvek_boot_test(NAME startup.dram0-${mb}mb STATUS 3
    EXPECT_LINE "Fetching vars from bootloader... found 2 vars."
                "Using ${mb} MB + 0 MB RAM (from CFE)"
                "CPU0 revision is: 0002a044 (Broadcom BMIPS4380)"
                "Determined physical RAM map:" ${lines} ${bmem_lines}
    EXPECT "bmem: ${media} MB reserved for media, ${kernel} MB of RAM left to the kernel"
    ${extra}
    SIM_ARGS --ram ${mb} --append "panic=1 ${no_init}")
endforeach()

# The memory map, boot allocator and regions as seen from inside, on the
# board sizes with and without upper memory.
foreach(mb 256 1024)
  ulvek_ktest_run(NAME ktest.arch-mips-brcmstb.${mb}mb GROUP arch-mips-brcmstb SIM_ARGS --ram ${mb})
endforeach()
# A boot allocation after start-up warns and is served by kmalloc.
ulvek_boot_test(NAME ktest.arch-mips-brcmstb.late-boot-allocation IMAGE ${ULVEK_TEST_IMAGE}
  EXPECT "^WARNING: .*mm/bootmem\\.cpp:[0-9]+ __alloc_bootmem_nopanic" "^1 passed, 0 failed$"
  SIM_ARGS --append "ktest=arch-mips-brcmstb.boot_allocator_after_start_up noflash")

# --- No firmware seal: defaults everywhere, the built-in command line
# followed by one blank, and the memory size probed through the aliasing of
# DRAM smaller than 256 MB. The product image boots, as the box would: the
# RAM root (some 9 MB) leaves a 16 MB board too little memory to start.
# DRAM MB | size found
foreach(row "16|16" "64|64" "128|128" "256|256" "512|256")
  split_row("${row}")
  list(GET f 0 mb)
  list(GET f 1 found)
  ulvek_boot_test(NAME startup.no-firmware-${mb}mb IMAGE ${ULVEK_PRODUCT_IMAGE} STATUS ${cutoff_status}
    EXPECT_LINE "Fetching vars from bootloader... none present, using defaults."
                "Probing system memory size... found ${found} MB"
                "Kernel command line: ${default_cmdline} "
    SIM_ARGS --no-firmware --ram ${mb} ${stop_early})
endforeach()

# --- A section whose memory map finds no room is left out: its frames are
# never given to the page allocator and its RAM is not counted. A map runs
# to the section's last RAM frame, so RAM at a section's end makes it the
# whole 2.2 MB. The product image (about 8.6 MB with what start-up
# reserves) leaves some 1.6 MB of a 10 MB low section: its own small map
# fits, the 1 MB at the end of the section at 512 MB then finds no room for
# its map (with 11 MB it would: this size follows the image's). That little
# memory runs out after start-up (status 3 by panic=1).
set(map_oops_rx "Oops" "Unable to handle kernel")
ulvek_boot_test(NAME startup.memory-map-left-out IMAGE ${ULVEK_PRODUCT_IMAGE} STATUS 3
  EXPECT_LINE "sparse: section 2 [mem 0x20000000-0x2fffffff] left out: no memory map"
  EXPECT "^Memory: [0-9]+K/10240K available"
  REJECT ${map_oops_rx}
  SIM_ARGS --ram 1024 --append "mem=10M mem=1M@767M panic=1")
# With 9 MB at the start of the only section and 1 MB at its end, not even
# that section gets its map (2.2 MB, with a little over 8 MB of kernel):
# start-up stops with the boot allocator's panic, which restarts the box
# (status 3).
ulvek_boot_test(NAME startup.memory-map-none IMAGE ${ULVEK_PRODUCT_IMAGE} STATUS 3
  EXPECT_LINE "sparse: section 0 [mem 0x00000000-0x0fffffff] left out: no memory map"
              "Kernel panic - not syncing: Out of memory"
  REJECT ${map_oops_rx} "^Memory:"
  SIM_ARGS --ram 256 --append "mem=9M mem=1M@255M")

# --- The command line and the options taken at start-up (256 MB board).
# name | BOOT_FLAGS | lines expected | lines refused | extra simulator options
foreach(row
    "console-ttyS1|console=ttyS1,115200 panic=1|Kernel command line: ${default_cmdline} console=ttyS1,115200 panic=1 ${no_init}||--uart0^none^--uart1^stdio"
    "console-ttyS5|console=ttyS5,115200 panic=1|Options: moca=0 sata=1 pcie=0 usb=1||--uart0^none^--uart1^stdio"
    "mem|mem=128M panic=1|User-defined physical RAM map:^ memory: 08000000 @ 00000000 (usable)|RESERVED region|"
    "mem-two|mem=64M mem=64M@512M panic=1| memory: 04000000 @ 00000000 (usable)^ memory: 04000000 @ 20000000 (usable)||--ram^1024"
    "mem-malformed|mem=abc mem=64Mx mem panic=1|Malformed early option 'mem'| memory: 04000000^User-defined|"
    "bmem-off|bmem=0 panic=1|bmem: disabling reserved memory|RESERVED region|"
    "bmem-one|bmem=64M panic=1|bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)|RESERVED region at 192 MB|"
    "bmem-several|bmem=16M@16M bmem=8M@32M bmem=4M@40M bmem=4M@44M panic=1|bmem: too many regions, ignoring extras^bmem: adding 16 MB RESERVED region at 16 MB (0x01000000@0x01000000)^bmem: adding 8 MB RESERVED region at 32 MB (0x00800000@0x02000000)^bmem: adding 4 MB RESERVED region at 40 MB (0x00400000@0x02800000)^bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)|RESERVED region at 44 MB|"
    "bmem-unreadable|bmem=abc panic=1|bmem: disabling reserved memory|RESERVED region|"
    "bmem-trailing-text|bmem=64Mx panic=1|bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)|bmem: ignoring^RESERVED region at 192 MB|"
    "bmem-malformed|bmem=16 bmem=2G bmem=1M@3G bmem=256M bmem panic=1|bmem: ignoring invalid range '16' (is it missing an 'M' suffix?)^bmem: argument '2G' is out of range, ignoring^bmem: argument '1M@3G' is out of range, ignoring^bmem: '256M' is larger than lower memory (256 MB), ignoring^Malformed early option 'bmem'^bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)||"
    "lpj|lpj=100000 panic=1|Calibrating delay loop (skipped) preset value.. 200.00 BogoMIPS (lpj=100000)||"
    "earlycon|console=uart8250,mmio32,0x10406800,115200n8 panic=1|Early serial console at MMIO32 0x10406800 (options '115200n8')^console [ttyS0] enabled|Malformed early option|--uart2^stdio"
    "serial-options|8250.nr_uarts=9 8250_core.share_irqs=1 panic=1|Serial: 8250/16550 driver, 4 ports, IRQ sharing enabled||"
    "hash-entries|dhash_entries=1024 ihash_entries=1000 mhash_entries=0x20 mphash_entries=100 panic=1|Dentry cache hash table entries: 1024 (order: 0, 4096 bytes)^Inode-cache hash table entries: 1024 (order: 0, 4096 bytes)^Mount-cache hash table entries: 32 (order: -5, 128 bytes)^Mountpoint-cache hash table entries: 128 (order: -3, 512 bytes)^futex hash table entries: 512 (order: 3, 32768 bytes)||"
    "dram0-size-malformed|panic=1|Fetching vars from bootloader... found 2 vars.^Probing system memory size... found 256 MB||--env^DRAM0_SIZE=256K")
  split_row("${row}")
  list(GET f 0 name)
  list(GET f 1 flags)
  list(GET f 2 want)
  list(GET f 3 refuse)
  list(GET f 4 sim)
  split_values(want "${want}")
  split_values(sim "${sim}")
  set(refusals)
  if(refuse)
    split_values(refused "${refuse}")
    set(refusals REJECT ${refused})
  endif()
  # The product image: these boots start no program, and the RAM root's
  # size would move the kernel's end across the regions they reserve.
  ulvek_boot_test(NAME startup.cmdline-${name} STATUS 3 IMAGE ${ULVEK_PRODUCT_IMAGE}
    EXPECT_LINE ${want}
    ${refusals}
    SIM_ARGS --ram 256 ${sim} --append "${flags} ${no_init}")
endforeach()

# Without BOOT_FLAGS the command line is the built-in default and a blank.
ulvek_boot_test(NAME startup.cmdline-default STATUS ${cutoff_status}
  EXPECT_LINE "Fetching vars from bootloader... found 1 vars."
              "Kernel command line: ${default_cmdline} "
  SIM_ARGS --ram 256 ${stop_early})

# The same layouts from inside the image, with small regions at the top of
# the memory below the default region, clear of the test image (which holds
# its RAM root and fixtures, and passes 32 MB) and of what start-up
# allocates after it. On a 512 MB board: on a 256 MB one the regions would
# leave the test image too little for its RAM root beside it.
ulvek_ktest_run(NAME ktest.arch-mips-brcmstb.bmem-several GROUP arch-mips-brcmstb
  SIM_ARGS --ram 512 APPEND "bmem=2M@56M bmem=2M@58M bmem=1M@60M bmem=1M@62M")
ulvek_ktest_run(NAME ktest.init.lpj GROUP init APPEND "lpj=1000000")
foreach(mac "00:10:18:ab:cd:ef" "00:10:18:ab:cd" "00:10:18:ab:cd:eg")
  string(REPLACE ":" "" tag "${mac}")
  ulvek_ktest_run(NAME ktest.arch-mips-brcmstb.mac-${tag} GROUP arch-mips-brcmstb
    SIM_ARGS --env ETH0_HWADDR=${mac})
endforeach()

ulvek_ktest_run(NAME ktest.arch-mips-brcmstb.firmware-variables GROUP arch-mips-brcmstb
  SIM_ARGS --env ETH0_MDIO_MODE=boot --env ETH0_SPEED=0x64 --env CFE_BOARDNAME=BCM97362SV
           --env OCAP_PART_STARTAD=1f00000 --env OCAP_PART_SIZE=12zz --env ETH0_PHY=RGMII)

# A DRAM smaller than the firmware says aliases at its middle: start-up stops
# before the kernel uses memory that is not there.
ulvek_boot_test(NAME startup.dram0-wraparound STATUS 125
  EXPECT "DRAM0 wraparound detected at 0x8000000"
  REJECT "Determined physical RAM map"
  SIM_ARGS --ram 64 --env DRAM0_SIZE=256)

# --- Chips. Accepted: 7362 in either register layout and any revision.
foreach(chip 73620000 73620010 07362500)
  ulvek_boot_test(NAME startup.chip-${chip} STATUS 3
    EXPECT_LINE "CPU0 revision is: 0002a044 (Broadcom BMIPS4380)"
    SIM_ARGS --chip ${chip} --append "panic=1 ${no_init}")
endforeach()

# Refused: the firmware prints the message and the run ends with the
# firmware's exit status; without firmware the message goes to UART 0 and
# start-up stops at the bug trap (the boot vectors of the firmware are in
# force, so the simulator reports the trap).
ulvek_boot_test(NAME startup.wrong-chip STATUS 1
  EXPECT_LINE "PANIC: BCM7362 kernel cannot boot on BCM7425 chip."
  REJECT "^CPU0 revision" "Fetching vars"
  SIM_ARGS --chip 74250000)
ulvek_boot_test(NAME startup.wrong-chip-no-firmware STATUS 125
  EXPECT_LINE "PANIC: BCM7362 kernel cannot boot on BCM7425 chip."
  REJECT "^CPU0 revision"
  SIM_ARGS --no-firmware --chip 74250000 --status 0x10400000)

# --- Processors. Only the BMIPS4380 (Broadcom, implementation 0xa0,
# revision 0x40 to 0x6f) runs; anything else stops at the assertion trap
# before printing anything.
foreach(prid 0002a040 0002a06f)
  ulvek_boot_test(NAME startup.prid-${prid} STATUS 3
    EXPECT_LINE "CPU0 revision is: ${prid} (Broadcom BMIPS4380)"
    SIM_ARGS --prid 0x${prid} --append "panic=1 ${no_init}")
endforeach()
foreach(prid 0002a03f 0002a070 00029000 00019300 00000400)
  ulvek_boot_test(NAME startup.prid-${prid}-refused STATUS 125
    REJECT "CPU0 revision" "Kernel command line"
    SIM_ARGS --prid 0x${prid} --status 0x10400000)
endforeach()
