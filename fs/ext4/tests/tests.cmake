# The ext4 suites' images: mke2fs of a generated tree with each feature
# set, carried into the test image with a manifest of the tree.
set(ext4_tests_gen_dir ${CMAKE_BINARY_DIR}/ext4-tests-gen)
add_custom_command(
  OUTPUT ${ext4_tests_gen_dir}/ext4_fixtures.h ${ext4_tests_gen_dir}/ext4_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${ext4_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py
  COMMENT "Making the ext4 suites' images with mke2fs"
  VERBATIM)
add_custom_target(ext4_tests_fixtures DEPENDS ${ext4_tests_gen_dir}/ext4_fixtures.h)
add_dependencies(ulvek_ktests ext4_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${ext4_tests_gen_dir}/ext4_fixtures.S)
set_source_files_properties(${ext4_tests_gen_dir}/ext4_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${ext4_tests_gen_dir}/ext4_fixtures.h)
target_include_directories(ulvek_ktests PRIVATE ${ext4_tests_gen_dir})
