# NOR flash: each chip model of the board on EBI chip select 1, probed and
# driven in a run of its own (the group's own run uses the AMD top-boot chip).
foreach(run "amd-bottom|amd_bottom_regions" "jedec|jedec_regions" "rom|no_chip_rom" "none|no_chip_rom"
            "amd-top|otp_user_area" "intel|intel_blocks,drivers-mtd-chips.intel_partitions_contention,drivers-mtd-chips.intel_tools"
            "amd-top|amd_top_regions" "st|st_chip" "amd-top|amd_power_states" "intel|intel_power_states")
  string(REPLACE "|" ";" parts "${run}")
  list(GET parts 0 chip)
  list(GET parts 1 suites)
  string(REGEX REPLACE ",.*" "" first "${suites}")
  ulvek_ktest_run(NAME ktest.drivers-mtd-chips.${chip}.${first} GROUP drivers-mtd-chips.${suites}
                  SIM_ARGS --nor-chip ${chip})
endforeach()
# Power cuts in the middle of NOR erases and programs: a sample here, every
# operation of the workload in `make nor-power-cut-loop`.
add_test(NAME ktest.drivers-mtd-chips.power-cut
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/nor-power-cut.py --sim ${ULVEK_SIM} --image ${ULVEK_TEST_IMAGE} --sample 3)
# Program and erase throughput in virtual time (printed as "nor bench:").
foreach(chip amd-top intel)
  ulvek_ktest_run(NAME ktest.drivers-mtd-chips.${chip}.bench GROUP drivers-mtd-chips.bench_nor SIM_ARGS --nor-chip ${chip})
endforeach()
