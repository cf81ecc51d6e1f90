# The UBI suites attach images the host's ubinize makes at build time; an
# assembly file generated with them carries them into the test image.
set(ubi_tests_gen_dir ${CMAKE_BINARY_DIR}/ubi-tests-gen)
add_custom_command(
  OUTPUT ${ubi_tests_gen_dir}/ubi_images.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make-images.py ${ubi_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-images.py
  COMMENT "Making the UBI suites' images with ubinize"
  VERBATIM)
target_sources(ulvek_ktests PRIVATE ${ubi_tests_gen_dir}/ubi_images.S)
# The host's image checker, on a ubinize image with faults put in.
add_test(NAME ubi.check-tool COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_tool.py)
