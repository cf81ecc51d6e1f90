# The HFS suites' images: volumes made by hfsutils and read back by it
# before use, carried into the test image with a manifest of the tree.
set(hfs_tests_gen_dir ${CMAKE_BINARY_DIR}/hfs-tests-gen)
add_custom_command(
  OUTPUT ${hfs_tests_gen_dir}/hfs_fixtures.h ${hfs_tests_gen_dir}/hfs_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${hfs_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${CMAKE_CURRENT_LIST_DIR}/../../ext4/tests/gen-fixtures.py
  COMMENT "Making the HFS suites' images"
  VERBATIM)
add_custom_target(hfs_tests_fixtures DEPENDS ${hfs_tests_gen_dir}/hfs_fixtures.h)
add_dependencies(ulvek_ktests hfs_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${hfs_tests_gen_dir}/hfs_fixtures.S)
set_source_files_properties(${hfs_tests_gen_dir}/hfs_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${hfs_tests_gen_dir}/hfs_fixtures.h)
target_include_directories(ulvek_ktests PRIVATE ${hfs_tests_gen_dir})
# Random operations on a volume in the flash, then hfsutils on what the
# box left.
if(NOT ULVEK_HOST_DIR)
  set(ULVEK_HOST_DIR ${CMAKE_SOURCE_DIR}/build/host)
endif()
add_test(NAME ktest.fs-hfs.check-after-write
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-after-write.sh ${ULVEK_HOST_DIR}/ulvek-box ${CMAKE_BINARY_DIR}/ulvek-test.elf)
