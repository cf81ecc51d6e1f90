# The HFS+ suites' images: volumes written by mkhfsplus.py (Debian ships
# no HFS+ maker) and read back by the Sleuth Kit before use, carried into
# the test image with a manifest of the tree.
set(hfsplus_tests_gen_dir ${CMAKE_BINARY_DIR}/hfsplus-tests-gen)
add_custom_command(
  OUTPUT ${hfsplus_tests_gen_dir}/hfsplus_fixtures.h ${hfsplus_tests_gen_dir}/hfsplus_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${hfsplus_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${CMAKE_CURRENT_LIST_DIR}/mkhfsplus.py
          ${CMAKE_CURRENT_LIST_DIR}/../unicode_data.py ${CMAKE_CURRENT_LIST_DIR}/../../ext4/tests/gen-fixtures.py
  COMMENT "Making the HFS+ suites' images"
  VERBATIM)
add_custom_target(hfsplus_tests_fixtures DEPENDS ${hfsplus_tests_gen_dir}/hfsplus_fixtures.h)
add_dependencies(ulvek_ktests hfsplus_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${hfsplus_tests_gen_dir}/hfsplus_fixtures.S)
set_source_files_properties(${hfsplus_tests_gen_dir}/hfsplus_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${hfsplus_tests_gen_dir}/hfsplus_fixtures.h)
target_include_directories(ulvek_ktests PRIVATE ${hfsplus_tests_gen_dir})
# Random operations on a volume in the flash, then the Sleuth Kit on what
# the box left.
if(NOT ULVEK_HOST_DIR)
  set(ULVEK_HOST_DIR ${CMAKE_SOURCE_DIR}/build/host)
endif()
add_test(NAME ktest.fs-hfsplus.check-after-write
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-after-write.sh ${ULVEK_HOST_DIR}/ulvek-box ${CMAKE_BINARY_DIR}/ulvek-test.elf)
