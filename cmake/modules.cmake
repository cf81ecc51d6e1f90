# Loadable modules: relocatable MIPS objects built with the kernel's flags,
# with far calls (modules live in mapped memory, out of jump range of the
# image), linked by tools/mkmodule.py into <build>/modules/<name>.ko.
# Every module built here is listed in ULVEK_MODULES (as SRC=PATH pairs for
# the root trees, under /lib/modules/<release>).
set(ULVEK_MODULE_FLAGS -mlong-calls -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common)
set(ULVEK_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
set(ULVEK_MODULE_INSTALL_DIR /lib/modules/${PROJECT_VERSION})
set(ULVEK_MODULES)
set(ULVEK_MODULES_ADD)
set(ULVEK_TEST_MODULES_ADD)

# ulvek_kernel_module(NAME SOURCES src... [DEPENDS module...] [TEST_ROOT_ONLY])
# TEST_ROOT_ONLY: installed in the RAM roots that tests boot, the test flash
# root and the lab's (ULVEK_TEST_MODULES_ADD), never in the product's flash
# root: a test module answers names any user can make the kernel ask for
# and checks no capability of its own.
function(ulvek_kernel_module name)
  cmake_parse_arguments(M "TEST_ROOT_ONLY" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name}-objs OBJECT ${M_SOURCES})
  target_include_directories(${name}-objs PRIVATE ${ULVEK_KERNEL_INCLUDES})
  target_compile_definitions(${name}-objs PRIVATE ULVEK_MODULE)
  target_compile_options(${name}-objs PRIVATE ${ULVEK_KERNEL_CXX_FLAGS} ${ULVEK_MODULE_FLAGS})
  set(ko ${ULVEK_MODULE_DIR}/${name}.ko)
  set(deps)
  foreach(d ${M_DEPENDS})
    list(APPEND deps ${ULVEK_MODULE_DIR}/${d}.ko)
  endforeach()
  list(TRANSFORM ULVEK_KERNEL_INCLUDES PREPEND -I OUTPUT_VARIABLE incs)
  set(dep_args)
  if(deps)
    set(dep_args --dep ${deps})
  endif()
  add_custom_command(OUTPUT ${ko}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkmodule.py --name ${name}
            --cxx ${CMAKE_CXX_COMPILER} --ld ${CMAKE_LINKER} --nm ${CMAKE_NM} --objcopy ${CMAKE_OBJCOPY}
            --lds ${CMAKE_SOURCE_DIR}/tools/module.lds --source ${M_SOURCES} ${dep_args}
            -o ${ko} $<TARGET_OBJECTS:${name}-objs>
            -- ${ULVEK_KERNEL_CXX_FLAGS} ${ULVEK_MODULE_FLAGS} -DULVEK_MODULE ${incs}
    DEPENDS ${name}-objs $<TARGET_OBJECTS:${name}-objs> ${deps} ${CMAKE_SOURCE_DIR}/tools/mkmodule.py
            ${CMAKE_SOURCE_DIR}/tools/module.lds
    COMMENT "Linking module ${name}.ko"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(module-${name} ALL DEPENDS ${ko})
  set(ULVEK_MODULES ${ULVEK_MODULES} ${ko} PARENT_SCOPE)
  if(M_TEST_ROOT_ONLY)
    set(ULVEK_TEST_MODULES_ADD ${ULVEK_TEST_MODULES_ADD} --add ${ko}=${ULVEK_MODULE_INSTALL_DIR}/${name}.ko PARENT_SCOPE)
  else()
    set(ULVEK_MODULES_ADD ${ULVEK_MODULES_ADD} --add ${ko}=${ULVEK_MODULE_INSTALL_DIR}/${name}.ko PARENT_SCOPE)
  endif()
endfunction()

# The Kerberos 5 mechanism of RPCSEC_GSS, loaded on demand by the
# pseudo-flavours and mechanism name it registers.
ulvek_kernel_module(rpcsec_gss_krb5 SOURCES ${CMAKE_SOURCE_DIR}/net/sunrpc/auth_gss/krb5/gss_krb5_mech.cpp)

# The test modules: parameters and exports; a user of those exports; one
# that cannot be unloaded; the load-time benchmark's 100 KiB module; hooks
# on the IPv4 output path; a screen driver that takes consoles over; a line
# discipline; an SPI controller driver; link kinds (stackable devices, netlink monitors);
# bridge and VLAN ioctl handlers; a user of the IPv6 helpers.
set(_m ${CMAKE_SOURCE_DIR}/tests/modules)
ulvek_kernel_module(modtest_base SOURCES ${_m}/modtest_base.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_user SOURCES ${_m}/modtest_user.cpp DEPENDS modtest_base TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_perm SOURCES ${_m}/modtest_perm.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_big SOURCES ${_m}/modtest_big.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_nf SOURCES ${_m}/modtest_nf.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_con SOURCES ${_m}/modtest_con.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_ldisc SOURCES ${_m}/modtest_ldisc.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_link SOURCES ${_m}/modtest_link.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_nlmon SOURCES ${_m}/modtest_nlmon.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_ioctl SOURCES ${_m}/modtest_ioctl.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(modtest_ipv6 SOURCES ${_m}/modtest_ipv6.cpp TEST_ROOT_ONLY)
# A partition parser, which the flash core loads on demand by its name.
ulvek_kernel_module(mtdtest_parser SOURCES ${_m}/mtdtest_parser.cpp TEST_ROOT_ONLY)
# The BSC I2C masters' driver (the image carries none) and a pass-through
# bus switch on one of its buses.
ulvek_kernel_module(i2c_bsc SOURCES ${_m}/i2c_bsc.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(i2c_mux_test SOURCES ${_m}/i2c_mux_test.cpp TEST_ROOT_ONLY)
# The driver of the chip's SPI master (the image carries no SPI controller
# driver), with fault switches for the SPI core's tests.
ulvek_kernel_module(spitest_master SOURCES ${_m}/spitest_master.cpp TEST_ROOT_ONLY)
# A sound card on the simulated audio block (the image carries no card
# driver).
ulvek_kernel_module(sndtest_card SOURCES ${_m}/sndtest_card.cpp TEST_ROOT_ONLY)
# A second test card without hardware, paced by the clock, whose
# operations sleep.
ulvek_kernel_module(sndtest_timer_card SOURCES ${_m}/sndtest_timer_card.cpp TEST_ROOT_ONLY)
# The sequencer driver of the test card's MIDI device, loaded on demand.
ulvek_kernel_module(sndtest_seq SOURCES ${_m}/sndtest_seq.cpp TEST_ROOT_ONLY)

# Test hardware drivers (test roots only): a remote-control receiver fed by
# the test through /dev/rctest, and a TV card's bridge giving the I2C
# infra-red receiver driver its platform data.
ulvek_kernel_module(rctest SOURCES ${_m}/rctest.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(irbridge_test SOURCES ${_m}/irbridge_test.cpp TEST_ROOT_ONLY)
# A test RPC service on UDP and TCP with a pool of threads.
ulvek_kernel_module(rpcsvc_test SOURCES ${_m}/rpcsvc_test.cpp TEST_ROOT_ONLY)
# Kernel RPC calls to the host's test program (tests/net/rpc-tests.cmake).
ulvek_kernel_module(rpctest SOURCES ${_m}/rpctest.cpp TEST_ROOT_ONLY)
# RPCSEC_GSS calls to the host's Kerberos peer (tests/net/gss-tests.cmake).
ulvek_kernel_module(gsstest SOURCES ${_m}/gsstest.cpp TEST_ROOT_ONLY)

# A bridge that attaches the tuner drivers to a counting test adapter on a
# BSC bus and drives their tune tables.
ulvek_kernel_module(tuner_bridge SOURCES ${_m}/tuner_bridge.cpp TEST_ROOT_ONLY)
# The digital-TV test bridge: an adapter, a software demux and its demux device,
# a demodulator and a CI slot with a module in it.
ulvek_kernel_module(dvb_test_bridge SOURCES ${_m}/dvb_test_bridge.cpp ${_m}/dvb_test_cam.cpp TEST_ROOT_ONLY)
# Software radios on one simulated air for the wireless core
# (net/wireless/tests).
ulvek_kernel_module(wltest_radio SOURCES ${_m}/wltest_radio.cpp TEST_ROOT_ONLY)
# The USB card interface of the full-MAC Wi-Fi core (the simulator's
# --usb-wifi mwifiex adapter). It drives a real adapter, so the product
# root carries it.
ulvek_kernel_module(mwifiex_usb SOURCES ${_m}/mwifiex_usb.cpp)
# A capture card for the video-capture core.
ulvek_kernel_module(vidtest SOURCES ${_m}/vidtest.cpp TEST_ROOT_ONLY)
# Its sensor chips' driver (asynchronous sub-devices).
ulvek_kernel_module(vidtest_sensor SOURCES ${_m}/vidtest_sensor.cpp TEST_ROOT_ONLY)
# The video core's routines and registries, checked at load.
ulvek_kernel_module(vqx2test SOURCES ${_m}/vqx2test.cpp TEST_ROOT_ONLY)
# Radios whose kill switches the rfkill core's tests drive.
ulvek_kernel_module(rfkilltest SOURCES ${_m}/rfkilltest.cpp TEST_ROOT_ONLY)

# The local cache's test backend (a cache in kernel memory) and its first
# user, a network file system whose server is a user program
# (usr/tests/tnetfs.c).
ulvek_kernel_module(ramcache SOURCES ${_m}/ramcache.cpp TEST_ROOT_ONLY)
ulvek_kernel_module(tnetfs SOURCES ${_m}/tnetfs.cpp TEST_ROOT_ONLY)

# Modules run on the same core as the image: release 1, no FPU.
add_test(NAME build.modules-isa
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-isa.py --objdump ${CMAKE_OBJDUMP} ${ULVEK_MODULES})

# Every name of the module interface is in the product image's export table.
add_test(NAME build.module-interface
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/module-interface.py
          $<TARGET_FILE:ulvek> ${CMAKE_SOURCE_DIR}/tests/module-interface.txt)
