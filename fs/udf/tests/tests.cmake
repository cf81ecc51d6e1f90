# The UDF suites' images: a genisoimage volume of a generated tree and
# mkudffs volumes of each revision and partition layout, carried into the
# test image with a manifest of the tree and the offsets the corruption
# table damages.
set(udf_tests_gen_dir ${CMAKE_BINARY_DIR}/udf-tests-gen)
add_custom_command(
  OUTPUT ${udf_tests_gen_dir}/udf_fixtures.h ${udf_tests_gen_dir}/udf_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${udf_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${CMAKE_CURRENT_LIST_DIR}/../../ext4/tests/gen-fixtures.py
  COMMENT "Making the UDF suites' images with genisoimage and mkudffs"
  VERBATIM)
add_custom_target(udf_tests_fixtures DEPENDS ${udf_tests_gen_dir}/udf_fixtures.h)
add_dependencies(ulvek_ktests udf_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${udf_tests_gen_dir}/udf_fixtures.S)
set_source_files_properties(${udf_tests_gen_dir}/udf_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${udf_tests_gen_dir}/udf_fixtures.h)
target_include_directories(ulvek_ktests PRIVATE ${udf_tests_gen_dir})
# UDF on the box's CD-ROM drive and SATA disk through busybox, the disk's
# volume checked afterwards by the host's udfinfo.
if(NOT ULVEK_HOST_DIR)
  set(ULVEK_HOST_DIR ${CMAKE_SOURCE_DIR}/build/host)
endif()
add_test(NAME ktest.fs-udf.media
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/udf-media.sh ${ULVEK_HOST_DIR}/ulvek-box ${CMAKE_BINARY_DIR}/ulvek-ramroot.elf)
