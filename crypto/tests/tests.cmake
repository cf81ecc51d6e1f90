# Expected results of the crypto suites, computed on the host at build time
# (Python's zlib, hashlib and hmac, and pycryptodome) into the build tree.
set(crypto_tests_gen_dir ${CMAKE_BINARY_DIR}/crypto-tests-gen)
add_custom_command(
  OUTPUT ${crypto_tests_gen_dir}/crypto_vectors.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${crypto_tests_gen_dir}
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/gen_vectors.py ${crypto_tests_gen_dir}/crypto_vectors.h
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen_vectors.py
  COMMENT "Generating the crypto vectors on the host"
  VERBATIM)
add_custom_target(crypto_tests_vectors DEPENDS ${crypto_tests_gen_dir}/crypto_vectors.h)
add_dependencies(ulvek_ktests crypto_tests_vectors)
target_include_directories(ulvek_ktests PRIVATE ${crypto_tests_gen_dir})
