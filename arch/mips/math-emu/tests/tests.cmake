# The IEEE library suite's expectations, computed at build time by a small C
# program run on the host's own floating-point hardware.
find_program(ULVEK_HOST_CC NAMES cc gcc REQUIRED)
set(math_emu_gen_dir ${CMAKE_BINARY_DIR}/math-emu-tests-gen)
add_custom_command(
  OUTPUT ${math_emu_gen_dir}/ieee754_cases.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${math_emu_gen_dir}
  COMMAND ${ULVEK_HOST_CC} -O0 -frounding-math -fsignaling-nans -ffp-contract=off
          -o ${math_emu_gen_dir}/gen-ieee754-cases ${CMAKE_CURRENT_LIST_DIR}/gen-ieee754-cases.c -lm
  COMMAND ${math_emu_gen_dir}/gen-ieee754-cases ${math_emu_gen_dir}/ieee754_cases.h
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-ieee754-cases.c
  COMMENT "Generating ieee754_cases.h on the host's floating-point unit"
  VERBATIM)
add_custom_target(math_emu_tests_expectations DEPENDS ${math_emu_gen_dir}/ieee754_cases.h)
add_dependencies(ulvek_ktests math_emu_tests_expectations)
target_include_directories(ulvek_ktests PRIVATE ${math_emu_gen_dir})
