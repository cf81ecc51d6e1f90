# The kernel's compile flags, kept in this one place.
# The assembler's default work-around for another processor's LL/SC erratum
# puts a SYNC before every load-linked; the BMIPS4380 needs none.
set(ULVEK_KERNEL_ARCH_FLAGS -march=mips32 -EL -msoft-float -G0 -mno-abicalls -fno-pic -Wa,-mno-fix-loongson3-llsc)
set(ULVEK_KERNEL_CXX_FLAGS
  -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -nostdlib ${ULVEK_KERNEL_ARCH_FLAGS}
  -fno-stack-protector -fno-strict-aliasing -fno-delete-null-pointer-checks
  -O2 -g -Wall -Wextra -Werror -Wno-missing-field-initializers
  # File names in messages and debug information are relative to the
  # tree, so the image is the same wherever the tree is checked out (and
  # the compiler cache serves every checkout).
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# Image objects only: each function and object in a section of its own, so
# the link drops what nothing in the image refers to (about 300 KB of the
# 16 MB box's RAM); exports, initcalls and the other tables are kept by the
# script. Modules are compiled without: their partial link keeps every
# section anyway.
set(ULVEK_KERNEL_IMAGE_CXX_FLAGS -ffunction-sections -fdata-sections)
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
    $<$<COMPILE_LANGUAGE:CXX>:${ULVEK_KERNEL_CXX_FLAGS};${ULVEK_KERNEL_IMAGE_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${ULVEK_KERNEL_ASM_FLAGS}>)
endfunction()

# A bootable image from object libraries, linked twice: the first link gives
# the symbol table (tools/kallsyms.py), the second carries it after all code,
# so no code address changes between the two. The build fails if the image
# holds an instruction the BMIPS4380 lacks, or if code moved between passes.
function(ulvek_kernel_image name)
  set(objs)
  foreach(lib ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(link_opts -nostdlib -static ${ULVEK_KERNEL_ARCH_FLAGS} -T ${ULVEK_KERNEL_LDS}
    -Wl,--build-id=sha1 -Wl,--no-undefined -Wl,--gc-sections)

  add_executable(${name}-pass1 ${objs})
  set_target_properties(${name}-pass1 PROPERTIES
    OUTPUT_NAME ${name}-pass1.elf SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${ULVEK_KERNEL_LDS}
    LINKER_LANGUAGE CXX)
  target_link_options(${name}-pass1 PRIVATE ${link_opts})

  set(table ${CMAKE_BINARY_DIR}/${name}-kallsyms.S)
  add_custom_command(OUTPUT ${table}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/kallsyms.py --nm ${CMAKE_NM}
            $<TARGET_FILE:${name}-pass1> ${table}
    DEPENDS ${name}-pass1 ${CMAKE_SOURCE_DIR}/tools/kallsyms.py
    COMMENT "Symbol table of ${name}.elf"
    VERBATIM)
  ulvek_kernel_objects(${name}-kallsyms ${table})

  add_executable(${name} ${objs} $<TARGET_OBJECTS:${name}-kallsyms>)
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}.elf SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${ULVEK_KERNEL_LDS}
    LINKER_LANGUAGE CXX)
  target_link_options(${name} PRIVATE ${link_opts} -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-isa.py
            --objdump ${CMAKE_OBJDUMP} $<TARGET_FILE:${name}>
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/kallsyms.py --nm ${CMAKE_NM}
            --verify $<TARGET_FILE:${name}> $<TARGET_FILE:${name}-pass1>
    COMMENT "Checking ${name}.elf for instructions the BMIPS4380 lacks and for stable code addresses"
    VERBATIM)
endfunction()
