# The ISO 9660 suites' images: xorriso volumes (Rock Ridge with Joliet,
# Joliet alone, plain) of a generated tree, carried into the test image
# with a manifest of the tree and the offsets the corruption table damages.
set(iso_tests_gen_dir ${CMAKE_BINARY_DIR}/isofs-tests-gen)
add_custom_command(
  OUTPUT ${iso_tests_gen_dir}/iso_fixtures.h ${iso_tests_gen_dir}/iso_fixtures.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${iso_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-fixtures.py ${CMAKE_CURRENT_LIST_DIR}/../../ext4/tests/gen-fixtures.py
  COMMENT "Making the ISO 9660 suites' images with xorriso"
  VERBATIM)
add_custom_target(iso_tests_fixtures DEPENDS ${iso_tests_gen_dir}/iso_fixtures.h)
add_dependencies(ulvek_ktests iso_tests_fixtures)
target_sources(ulvek_ktests PRIVATE ${iso_tests_gen_dir}/iso_fixtures.S)
set_source_files_properties(${iso_tests_gen_dir}/iso_fixtures.S TARGET_DIRECTORY ulvek_ktests
  PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${iso_tests_gen_dir}/iso_fixtures.h)
target_include_directories(ulvek_ktests PRIVATE ${iso_tests_gen_dir})
