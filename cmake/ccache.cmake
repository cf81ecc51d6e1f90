# Compiles go through the compiler cache when there is one. Paths under the
# tree are hashed relative to it and the build folder is left out of the
# hash, so a fresh checkout anywhere (CI's clean clone) reuses what an
# earlier one compiled; what the objects keep of those paths is mapped out
# by the flags (cmake/kernel.cmake).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  get_filename_component(_ccache_top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(_ccache env CCACHE_BASEDIR=${_ccache_top} CCACHE_NOHASHDIR=true ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()
