# Expected results that the host computes for the library's suites: the C
# library's own printf and strtoull/strtoll, and the host calendar. Generated
# at build time into the build tree.
set(lib_tests_gen_dir ${CMAKE_BINARY_DIR}/lib-tests-gen)
set(lib_tests_headers)
foreach(gen format-cases calendar-cases)
  string(REPLACE "-" "_" header ${gen})
  add_custom_command(
    OUTPUT ${lib_tests_gen_dir}/${header}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${lib_tests_gen_dir}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/gen-${gen}.py ${lib_tests_gen_dir}/${header}.h
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gen-${gen}.py
    COMMENT "Generating ${header}.h from the host C library"
    VERBATIM)
  list(APPEND lib_tests_headers ${lib_tests_gen_dir}/${header}.h)
endforeach()
add_custom_target(lib_tests_expectations DEPENDS ${lib_tests_headers})
add_dependencies(ulvek_ktests lib_tests_expectations)
target_include_directories(ulvek_ktests PRIVATE ${lib_tests_gen_dir})
