# What kernel code may include and read (the table is in layering.py).
add_test(NAME layering
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/layering.py --top ${CMAKE_SOURCE_DIR})
