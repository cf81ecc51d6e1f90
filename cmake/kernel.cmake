# The kernel's compile flags, kept in this one place.
set(ULVEK_KERNEL_ARCH_FLAGS -march=mips32 -EL -msoft-float -G0 -mno-abicalls -fno-pic)
set(ULVEK_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -nostdlib ${ULVEK_KERNEL_ARCH_FLAGS}
  -fno-stack-protector -fno-strict-aliasing -fno-delete-null-pointer-checks
  -O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(ULVEK_KERNEL_ASM_FLAGS ${ULVEK_KERNEL_ARCH_FLAGS} -D__ASSEMBLER__ -g -Wa,--fatal-warnings)
set(ULVEK_KERNEL_INCLUDES
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/arch/mips/include
  ${CMAKE_SOURCE_DIR}/include/uapi)
set(ULVEK_KERNEL_LDS ${CMAKE_SOURCE_DIR}/arch/mips/kernel/ulvek.lds)

# Kernel objects: C++ and assembly with the flags above.
function(ulvek_kernel_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${ULVEK_KERNEL_INCLUDES})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ULVEK_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${ULVEK_KERNEL_ASM_FLAGS}>)
endfunction()

# A bootable image from object libraries; the build fails if the image holds
# an instruction the BMIPS4380 lacks.
function(ulvek_kernel_image name)
  set(objs)
  foreach(lib ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_executable(${name} ${objs})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}.elf SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${ULVEK_KERNEL_LDS}
    LINKER_LANGUAGE CXX)
  target_link_options(${name} PRIVATE
    -nostdlib -static ${ULVEK_KERNEL_ARCH_FLAGS} -T ${ULVEK_KERNEL_LDS}
    -Wl,--build-id=none -Wl,--no-undefined -Wl,--gc-sections -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-isa.py
            --objdump ${CMAKE_OBJDUMP} $<TARGET_FILE:${name}>
    COMMENT "Checking ${name}.elf for instructions the BMIPS4380 lacks"
    VERBATIM)
endfunction()
