# The partition suites read tables the host's sfdisk, sgdisk and parted make
# at build time (and damaged copies of them); an assembly file generated
# with them carries them into the test image.
set(part_tests_gen_dir ${CMAKE_BINARY_DIR}/part-tests-gen)
add_custom_command(
  OUTPUT ${part_tests_gen_dir}/part_images.S
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make-part-images.py ${part_tests_gen_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make-part-images.py
  COMMENT "Making the partition suites' images with sfdisk, sgdisk and parted"
  VERBATIM)
target_sources(ulvek_ktests PRIVATE ${part_tests_gen_dir}/part_images.S)
