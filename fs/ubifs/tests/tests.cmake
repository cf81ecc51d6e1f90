# The UBIFS suites' images: mkfs.ubifs of a generated tree with each
# compressor, both key hashes and both LEB-properties models, carried into
# the test image, with a manifest of the tree to check them against.
set(ubifs_tests_gen_dir ${CMAKE_BINARY_DIR}/ubifs-tests-gen)
add_custom_command(
  OUTPUT ${ubifs_tests_gen_dir}/ubifs_fixtures.h ${ubifs_tests_gen_dir}/ubifs_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${ubifs_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py
  COMMENT "Generating the UBIFS test images with mkfs.ubifs"
  VERBATIM)
add_custom_target(ubifs_tests_fixtures DEPENDS ${ubifs_tests_gen_dir}/ubifs_fixtures.h)
add_dependencies(ulvek_ktests ubifs_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${ubifs_tests_gen_dir}/ubifs_fixtures.S)
set_source_files_properties(${ubifs_tests_gen_dir}/ubifs_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE)
target_include_directories(ulvek_ktests PRIVATE ${ubifs_tests_gen_dir})
