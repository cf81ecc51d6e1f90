# The tuner drivers on the I2C bench (drivers/media/tuners/tests): the test
# bridge module attaches each to a counting adapter and drives its table of
# tune requests; each chip model logs its messages, and traffic-check.sh
# holds every log against the bytes in expected/.
set(_t ${CMAKE_CURRENT_LIST_DIR})
set(_logs ${CMAKE_BINARY_DIR}/tuners-traffic)
set(ULVEK_TUNER_BOARD
  --i2c pll@60,log=${_logs}/pll.log --i2c tda9887@43,status=0x06,log=${_logs}/tda9887.log
  --i2c tea5767@61,log=${_logs}/tea5767.log --i2c tea5761@10,log=${_logs}/tea5761.log --i2c tea5767@11
  --i2c eeprom@70
  --i2c mc44s803@62,log=${_logs}/mc44s803.log --i2c mc44s803@66,id=0x13
  --i2c mt20xx@63,log=${_logs}/mt2032.log --i2c mt20xx@64,part=0x42,log=${_logs}/mt2050.log
  --i2c mt20xx@65,part=0x06 --i2c mt20xx@67,lock=0,vco=2,log=${_logs}/mt2032-unlocked.log
  --i2c tda829x@4b,bus=2,log=${_logs}/tda8290.log --i2c tda827x@60,bus=2,behind=0x4b,version=0x04,log=${_logs}/tda8275a.log
  --i2c eeprom@61,bus=2
  --i2c tda829x@4b,bus=1,chip=8295,log=${_logs}/tda8295.log --i2c tda827x@61,bus=1,behind=0x4b,log=${_logs}/tda8275.log
  --i2c tda9887@43,bus=1
  --i2c tda18271@68,log=${_logs}/tda18271c2.log --i2c tda18271@69,chip=c1,log=${_logs}/tda18271c1.log
  --i2c tda829x@4a,bus=2 --i2c tda18271@62,bus=2,behind=0x4a,log=${_logs}/tda8290-18271.log
  --i2c xc2028@62,bus=1,log=${_logs}/xc3028.log --i2c xc2028@63,bus=1,version=0x1231
  --i2c gpio@20,bus=2 --i2c xc5000@64,bus=2,reset=0x20
  --i2c gpio@21,bus=2 --i2c xc5000@65,bus=2,reset=0x21,bad-uploads=2
  --i2c gpio@22,bus=2 --i2c xc5000@66,bus=2,reset=0x22,bad-uploads=1000
  --i2c gpio@23,bus=2 --i2c xc4000@6a,bus=2,reset=0x23,log=${_logs}/xc4000.log
  --i2c gpio@24,bus=2 --i2c xc4000@6b,bus=2,reset=0x24)
ulvek_boot_test(NAME tuners.traffic
  EXPECT "^tuners: [0-9]+ passed, 0 failed$"
         "tea5767 .*: Frequency 99997.870 KHz \\(divider = 0x2fcb\\)$" "tea5767 .*: Stereo$"
         "tea5767 .*: Frequency 100000.000 KHz \\(divider = 0x1f53\\)$" "tea5767 .*: IF Counter = 55$"
         "tea5767 .*: ADC Level = 10$" "tea5767 .*: Chip ID = 0$" "tea5767 .*: Reserved = 0x00$"
         "mt20xx .*: spurcheck f1=1265250 f2=1051100  from=32900 to=39900$"
         "tda9887 .*:   C0-4 top adjustment  : -2 dB$" "tda9887 .*:   E2-4 radio IF        : 41.3 MHz"
         "tda9887 .*: read: 0x06$" "tda9887 .*:   afc            : 3$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP sh ${_t}/traffic-check.sh ${_logs} ${_t}/expected
  # The script looks for the XC5000's dump in dmesg after the whole suite:
  # the default ring holds barely that much.
  SIM_ARGS ${ULVEK_TUNER_BOARD}
           --append "log_buf_len=64k rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/tuners-box.sh 0 traffic")
# Chips that refuse bytes, hold the clock or answer garbage (bus 1). The
# XC4000 driver is told a firmware file name of its own here (a version 1.2
# file found by that name only).
set(ULVEK_TUNER_FAULT_BOARD
  --i2c pll@60,bus=1,nak=2 --i2c pll@61,bus=1,stall=2 --i2c pll@62,bus=1,garbage=1
  --i2c tea5767@63,bus=1,nak=1,naks=1000 --i2c tea5767@64,bus=1,garbage=1 --i2c mt20xx@65,bus=1,garbage=1
  --i2c mc44s803@67,bus=1,nak=3 --i2c mc44s803@68,bus=1,garbage=1 --i2c tda9887@69,bus=1,stall=1
  --i2c tda827x@6b,bus=1,version=0x04,nak=2
  --i2c tda18271@6c,bus=1,nak=1,naks=1000 --i2c tda18271@6d,bus=1,nak=5 --i2c tda18271@6e,bus=1,stall=3
  --i2c tda18271@6f,bus=1,garbage=1
  --i2c xc4000@70,bus=1,garbage=1
  --i2c gpio@25,bus=1 --i2c xc4000@71,bus=1,reset=0x25,nak=5
  --i2c gpio@26,bus=1 --i2c xc4000@72,bus=1,reset=0x26,nak=5,naks=13
  --i2c gpio@27,bus=1 --i2c xc4000@73,bus=1,reset=0x27,stall=15)
ulvek_boot_test(NAME tuners.faults
  EXPECT "^tuners: [0-9]+ passed, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS ${ULVEK_TUNER_FAULT_BOARD}
           --append "xc4000.firmware_name=xc4000-custom.fw rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/tuners-box.sh 1 faults")
# The TDA18271's register dump (debug bit 4): every name's value in one
# column, write-only bytes marked. The traffic board without its logs, which
# belong to tuners.traffic.
string(REGEX REPLACE ",log=[^;]*" "" _quiet_board "${ULVEK_TUNER_BOARD}")
ulvek_boot_test(NAME tuners.tda18271-register-dump
  EXPECT "ID_BYTE            = 0x[0-9a-f][0-9a-f]$" "EXTENDED_BYTE_23   = 0x[0-9a-f][0-9a-f]$"
         "EXTENDED_BYTE_9  W = 0x[0-9a-f][0-9a-f]$"
  REJECT "Kernel panic" "Unable to handle" "BUG"
  SIM_ARGS ${_quiet_board}
           --append "tda18271.debug=4 ignore_loglevel rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/tuners-box.sh 0 traffic")
