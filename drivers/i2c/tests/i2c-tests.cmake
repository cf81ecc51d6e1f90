# The I2C buses on the box (drivers/i2c/tests/i2c-box.sh): the master
# driver and a bus switch as test modules, i2c-tools and the i2cdev
# program against the simulated chips, the gyroscope's input device.
set(ULVEK_I2C_BOARD
  --i2c eeprom@50,fill=ramp --i2c eeprom@51,pec=1 --i2c mpu3050@68 --i2c eeprom@150
  --i2c eeprom@50,bus=1,arb-loss=3 --i2c eeprom@52,bus=1,arb-loss=1000000000 --i2c mpu3050@69,bus=1,id=0x68
  --i2c hold@30,bus=2 --i2c eeprom@50,bus=2)
ulvek_boot_test(NAME i2c.buses
  EXPECT "^i2c: [0-9]+ passed, 0 failed$"
         "^i2cdev bus: [0-9]+ checks, 0 failed$"
         "^i2cdev user \\(uid 1000\\): [0-9]+ checks, 0 failed$"
         "^i2cdev gyro: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS ${ULVEK_I2C_BOARD} --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/i2c-box.sh")
