# Cross-compiling for the box: little-endian 32-bit MIPS (BMIPS4380).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(ULVEK_CROSS mipsel-linux-gnu-)

include(${CMAKE_CURRENT_LIST_DIR}/ccache.cmake)

set(CMAKE_C_COMPILER ${ULVEK_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${ULVEK_CROSS}g++)
set(CMAKE_ASM_COMPILER ${ULVEK_CROSS}gcc)
set(CMAKE_OBJDUMP ${ULVEK_CROSS}objdump)
set(CMAKE_NM ${ULVEK_CROSS}nm)
set(CMAKE_OBJCOPY ${ULVEK_CROSS}objcopy)

# Nothing from the cross toolchain's target libraries is linked by default:
# the kernel links nothing, user space links our own sysroot.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
