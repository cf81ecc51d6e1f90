# The FAT suites' images: mkfs.fat volumes of each FAT width holding a
# generated tree copied with mtools, carried into the test image with a
# manifest of the tree.
set(fat_tests_gen_dir ${CMAKE_BINARY_DIR}/fat-tests-gen)
add_custom_command(
  OUTPUT ${fat_tests_gen_dir}/fat_fixtures.h ${fat_tests_gen_dir}/fat_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${fat_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${CMAKE_CURRENT_LIST_DIR}/../../ext4/tests/gen-fixtures.py
  COMMENT "Making the FAT suites' images with mkfs.fat and mtools"
  VERBATIM)
add_custom_target(fat_tests_fixtures DEPENDS ${fat_tests_gen_dir}/fat_fixtures.h)
add_dependencies(ulvek_ktests fat_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${fat_tests_gen_dir}/fat_fixtures.S)
set_source_files_properties(${fat_tests_gen_dir}/fat_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${fat_tests_gen_dir}/fat_fixtures.h)
target_include_directories(ulvek_ktests PRIVATE ${fat_tests_gen_dir})
# Random operations on host-made volumes of each FAT width in the flash,
# then the host's fsck.fat -n and mtools on what the box left.
if(NOT ULVEK_HOST_DIR)
  set(ULVEK_HOST_DIR ${CMAKE_SOURCE_DIR}/build/host)
endif()
foreach(width 12 16 32)
  add_test(NAME ktest.fs-fat.fsck-fat${width}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/fsck-after-write.sh ${ULVEK_HOST_DIR}/ulvek-box
            ${CMAKE_BINARY_DIR}/ulvek-test.elf ${width})
endforeach()
