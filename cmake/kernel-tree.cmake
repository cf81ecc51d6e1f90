# Every kernel source file in the tree's kernel folders joins the image;
# files under a `tests/` folder join only the test image. Adding a file needs
# no build change; re-running cmake is automatic (CONFIGURE_DEPENDS).
set(ULVEK_KERNEL_DIRS
  init arch/mips drivers kernel mm fs ipc security crypto block lib sound net)

set(core_srcs)
set(test_srcs)
foreach(dir ${ULVEK_KERNEL_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  foreach(f ${found})
    if(f MATCHES "/tests/")
      list(APPEND test_srcs ${f})
    else()
      list(APPEND core_srcs ${f})
    endif()
  endforeach()
endforeach()
# GSS mechanisms are loadable modules (cmake/modules.cmake), never in the
# image.
list(FILTER core_srcs EXCLUDE REGEX "/net/sunrpc/auth_gss/krb5/")
# Device initcalls run in link order: the PHY drivers register before the
# Ethernet drivers, whose probe binds the PHYs it finds.
set(phy_srcs ${core_srcs})
list(FILTER phy_srcs INCLUDE REGEX "/drivers/net/phy/")
list(FILTER core_srcs EXCLUDE REGEX "/drivers/net/phy/")
set(mac_at -1)
set(i 0)
foreach(f ${core_srcs})
  if(mac_at EQUAL -1 AND f MATCHES "/drivers/net/ethernet/")
    set(mac_at ${i})
  endif()
  math(EXPR i "${i} + 1")
endforeach()
if(mac_at EQUAL -1)
  list(APPEND core_srcs ${phy_srcs})
else()
  list(INSERT core_srcs ${mac_at} ${phy_srcs})
endif()
# The test framework and the harnesses every group's suites share.
file(GLOB ktest_framework CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/kernel/*.cpp ${CMAKE_SOURCE_DIR}/tests/kernel/*.S)

# The initramfs goes into each image from its own small object, so images
# can carry different archives.
list(REMOVE_ITEM core_srcs ${CMAKE_SOURCE_DIR}/init/initramfs_data.S)
ulvek_kernel_objects(ulvek_core ${core_srcs})

# The build configuration the image carries (/proc/config.gz): the template
# through the kernel's own preprocessor, flags and headers.
set(ikconfig_pp ${CMAKE_BINARY_DIR}/kernel-config.pp)
set(ikconfig_gz ${CMAKE_BINARY_DIR}/kernel-config.gz)
set(ikconfig_in ${CMAKE_SOURCE_DIR}/kernel/configs/ulvek.config.in)
list(TRANSFORM ULVEK_KERNEL_INCLUDES PREPEND -I OUTPUT_VARIABLE ikconfig_includes)
add_custom_command(OUTPUT ${ikconfig_gz}
  COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ ${ULVEK_KERNEL_CXX_FLAGS} ${ikconfig_includes}
          "-DULVEK_CC_VERSION=\"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\""
          ${ikconfig_in} -o ${ikconfig_pp}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/ikconfig.py ${ikconfig_pp} ${ikconfig_gz}
  DEPENDS ${ikconfig_in} ${CMAKE_SOURCE_DIR}/tools/ikconfig.py
  IMPLICIT_DEPENDS CXX ${ikconfig_in}
  COMMENT "The image's build configuration"
  VERBATIM)
set_source_files_properties(${CMAKE_SOURCE_DIR}/kernel/configs.S TARGET_DIRECTORY ulvek_core
  PROPERTIES COMPILE_DEFINITIONS "IKCONFIG_GZ=\"${ikconfig_gz}\"" OBJECT_DEPENDS ${ikconfig_gz})
ulvek_kernel_objects(ulvek_ktests ${ktest_framework} ${test_srcs})
# Suites reach the shared harnesses as "tests/kernel/<name>.h".
target_compile_options(ulvek_ktests PRIVATE -iquote ${CMAKE_SOURCE_DIR})
include(${CMAKE_SOURCE_DIR}/lib/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/arch/mips/math-emu/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/drivers/mtd/ubi/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/ubifs/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/crypto/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/block/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/ext4/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/fat/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/isofs/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/udf/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/hfsplus/tests/tests.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/fs/hfs/tests/tests.cmake OPTIONAL)

# Each suite file belongs to the group named after the folder its tests/
# folder sits in (lib/tests -> "lib", arch/mips/lib/tests -> "arch-mips-lib").
set(ULVEK_KTEST_GROUPS)
foreach(f ${test_srcs})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
  string(REGEX REPLACE "/tests/.*$" "" group ${rel})
  string(REPLACE "/" "-" group ${group})
  set_source_files_properties(${f} TARGET_DIRECTORY ulvek_ktests
    PROPERTIES COMPILE_DEFINITIONS "KTEST_GROUP=\"${group}\"")
  list(APPEND ULVEK_KTEST_GROUPS ${group})
endforeach()
list(REMOVE_DUPLICATES ULVEK_KTEST_GROUPS)

# An object holding one cpio archive as the image's initramfs.
function(ulvek_initramfs_object target archive)
  set(src ${CMAKE_BINARY_DIR}/${target}.S)
  file(WRITE ${src}.in "#define INITRAMFS_IMAGE \"${archive}\"\n#include \"${CMAKE_SOURCE_DIR}/init/initramfs_data.S\"\n")
  configure_file(${src}.in ${src} COPYONLY)
  ulvek_kernel_objects(${target} ${src})
  set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${archive})
endfunction()

# The product image boots from the flash and carries only the device nodes
# start-up needs; the RAM-root and test images carry the root tree that
# usr/ builds (the test image with libcap's tools after it), the small test
# image only the root tree's skeleton (for the groups that start no
# program), and the busybox test-suite image carries the suite instead.
set(ULVEK_INITRAMFS ${CMAKE_BINARY_DIR}/usr/initramfs.cpio CACHE FILEPATH
    "The cpio archive built into the RAM-root and test images")
ulvek_initramfs_object(ulvek_initramfs ${ULVEK_INITRAMFS})
ulvek_initramfs_object(ulvek_initramfs_ktest ${CMAKE_BINARY_DIR}/usr/initramfs-ktest.cpio)
ulvek_initramfs_object(ulvek_initramfs_ktest_small ${CMAKE_BINARY_DIR}/usr/initramfs-ktest-small.cpio)
ulvek_initramfs_object(ulvek_initramfs_boot ${CMAKE_BINARY_DIR}/usr/initramfs-boot.cpio)
ulvek_initramfs_object(ulvek_initramfs_bbtest ${CMAKE_BINARY_DIR}/usr/initramfs-bbtest.cpio)

# The LZO library (LZO1X-1 and the safe decompressor) is built from its
# Debian source as it stands, freestanding, and linked into every image.
set(ULVEK_SRC_DIR ${CMAKE_SOURCE_DIR}/build/src CACHE PATH
    "Debian source packages fetched by usr/deps.sh")
if(NOT EXISTS ${ULVEK_SRC_DIR}/lzo2.version)
  message(FATAL_ERROR "lzo2 sources missing in ${ULVEK_SRC_DIR}: run 'make deps'")
endif()
# Only the compiler's own headers are visible (limits.h without the C
# library's).
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE ULVEK_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(ulvek_lzo OBJECT ${ULVEK_SRC_DIR}/lzo2/minilzo/minilzo.c)
target_include_directories(ulvek_lzo PRIVATE ${ULVEK_SRC_DIR}/lzo2/include/lzo ${ULVEK_SRC_DIR}/lzo2/include)
# Its byte-at-a-time string helpers are left out for lib/lzo-string.cpp's.
target_compile_definitions(ulvek_lzo PRIVATE LZO_CFG_FREESTANDING=1 MINILZO_CFG_SKIP_LZO_STRING _LIBC_LIMITS_H_)
target_compile_options(ulvek_lzo PRIVATE -std=gnu11 -ffreestanding -nostdinc -isystem ${ULVEK_CC_INCLUDE}
  ${ULVEK_KERNEL_ARCH_FLAGS} -fno-stack-protector -fno-strict-aliasing -O2 -g -w
  -ffile-prefix-map=${ULVEK_SRC_DIR}=/usr/src)

# zlib's raw deflate and inflate, likewise: built without its own allocator
# or file functions (Z_SOLO), its symbols prefixed "z_"; callers hand it
# their work areas through the stream's allocation hooks.
if(NOT EXISTS ${ULVEK_SRC_DIR}/zlib.version)
  message(FATAL_ERROR "zlib sources missing in ${ULVEK_SRC_DIR}: run 'make deps'")
endif()
set(ULVEK_ZLIB_DIR ${ULVEK_SRC_DIR}/zlib)
add_library(ulvek_zlib OBJECT
  ${ULVEK_ZLIB_DIR}/deflate.c ${ULVEK_ZLIB_DIR}/trees.c ${ULVEK_ZLIB_DIR}/inflate.c
  ${ULVEK_ZLIB_DIR}/inftrees.c ${ULVEK_ZLIB_DIR}/inffast.c ${ULVEK_ZLIB_DIR}/zutil.c
  ${ULVEK_ZLIB_DIR}/adler32.c ${ULVEK_ZLIB_DIR}/crc32.c)
# HAVE_MEMCPY: its copies and clears are the kernel's memcpy and memset
# (Z_SOLO would give it byte-at-a-time loops of its own, and every deflate
# reset clears 64 KiB of hash heads).
target_compile_definitions(ulvek_zlib PRIVATE Z_SOLO Z_PREFIX HAVE_MEMCPY _LIBC_LIMITS_H_)
target_compile_options(ulvek_zlib PRIVATE -std=gnu11 -ffreestanding -nostdinc -isystem ${ULVEK_CC_INCLUDE}
  ${ULVEK_KERNEL_ARCH_FLAGS} -fno-stack-protector -fno-strict-aliasing -O2 -g -w
  -ffile-prefix-map=${ULVEK_SRC_DIR}=/usr/src)
# The FP emulator runs with s0-s7 call-clobbered: its trap path restores
# them from the frame anyway (see arch/mips/math-emu/entry.S).
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/mips/math-emu/cp1emu.cpp TARGET_DIRECTORY ulvek_core
  PROPERTIES COMPILE_OPTIONS "-fcall-used-s0;-fcall-used-s1;-fcall-used-s2;-fcall-used-s3;-fcall-used-s4;-fcall-used-s5;-fcall-used-s6;-fcall-used-s7")
# The kernel's side reads zlib's own header with the same settings.
set_source_files_properties(${CMAKE_SOURCE_DIR}/crypto/deflate.cpp TARGET_DIRECTORY ulvek_core
  PROPERTIES COMPILE_OPTIONS "-isystem;${ULVEK_ZLIB_DIR}" COMPILE_DEFINITIONS "Z_SOLO;Z_PREFIX")

ulvek_kernel_image(ulvek ulvek_core ulvek_lzo ulvek_zlib ulvek_initramfs_boot)
ulvek_kernel_image(ulvek-ramroot ulvek_core ulvek_lzo ulvek_zlib ulvek_initramfs)
ulvek_kernel_image(ulvek-test ulvek_core ulvek_lzo ulvek_zlib ulvek_ktests ulvek_initramfs_ktest)
ulvek_kernel_image(ulvek-test-small ulvek_core ulvek_lzo ulvek_zlib ulvek_ktests ulvek_initramfs_ktest_small)
ulvek_kernel_image(ulvek-bbtest ulvek_core ulvek_lzo ulvek_zlib ulvek_initramfs_bbtest)

include(${CMAKE_SOURCE_DIR}/tests/kernel.cmake OPTIONAL)
include(${CMAKE_SOURCE_DIR}/cmake/modules.cmake)

# Control-path code that the box runs seldom and never in a data path is
# compiled for size: on the 16 MB box the kernel's text is memory no page
# cache or program gets. (The device model, sysfs, /proc, keys, control
# groups, power management, module loading, the consoles, input, and the
# enumeration and error handling of USB, SCSI and ATA: about 100 KB.)
set(size_srcs ${core_srcs})
list(FILTER size_srcs INCLUDE REGEX "/(drivers/media|net/wireless|net/bluetooth|drivers/hid|sound/core/seq|drivers/base|kernel/power|kernel/cgroup|fs/proc|fs/sysfs|fs/kernfs|fs/lockd|security/keys|drivers/tty/vt|drivers/input)/|/kernel/(module[a-z_]*|kallsyms)\\.cpp$|/drivers/usb/core/(config|devices|driver|generic|hub|lpm|port|quirks|sysfs)\\.cpp$|/drivers/scsi/(scsi_error|scsi_scan|scsi_sysfs|scsi_devinfo|scsi_proc|scsi_logging)\\.cpp$|/drivers/ata/libata-(eh|pmp|transport|force|timing)\\.cpp$")
# (The wireless frame conversions run for every frame.)
list(FILTER size_srcs EXCLUDE REGEX "/net/wireless/util.cpp$")
set_source_files_properties(${size_srcs} TARGET_DIRECTORY ulvek_core PROPERTIES COMPILE_OPTIONS -Os)

# The version banner's builder, compiler and build-time fields; the build
# time is also the name record's version (uname -v, /proc/version), so both
# carry one stamp. The stamp is fixed: a build names itself the same
# wherever and whenever it is made.
set(ULVEK_BUILD_TIME "Wed Nov 11 07:46:26 UTC 2015")
set_source_files_properties(${CMAKE_SOURCE_DIR}/init/main.cpp TARGET_DIRECTORY ulvek_core
  PROPERTIES COMPILE_DEFINITIONS
  "ULVEK_BUILDER=\"ulvek@build\";ULVEK_COMPILER=\"gcc version ${CMAKE_CXX_COMPILER_VERSION}\";ULVEK_BUILD_TIME=\"${ULVEK_BUILD_TIME}\"")
set_source_files_properties(${CMAKE_SOURCE_DIR}/kernel/utsname.cpp TARGET_DIRECTORY ulvek_core
  PROPERTIES COMPILE_DEFINITIONS "ULVEK_BUILD_TIME=\"${ULVEK_BUILD_TIME}\"")

