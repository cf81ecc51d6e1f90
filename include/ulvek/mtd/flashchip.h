// The states of a flash chip, one numbering for every chip driver: the word
// their arbitration code waits on and changes.
#pragma once

enum flstate_t : int {
    FLASH_READY = 0,
    FLASH_STATUS = 1,
    FLASH_CFI_QUERY = 2,
    FLASH_JEDEC_QUERY = 3,
    FLASH_ERASING = 4,
    FLASH_ERASE_SUSPENDING = 5,
    FLASH_ERASE_SUSPENDED = 6,
    FLASH_WRITING = 7,
    FLASH_WRITING_TO_BUFFER = 8,
    FLASH_OTP_WRITE = 9,
    FLASH_WRITE_SUSPENDING = 10,
    FLASH_WRITE_SUSPENDED = 11,
    FLASH_PM_SUSPENDED = 12,
    FLASH_SYNCING = 13,
    FLASH_UNLOADING = 14,
    FLASH_LOCKING = 15,
    FLASH_UNLOCKING = 16,
    FLASH_POINT = 17,
    FLASH_XIP_WHILE_ERASING = 18,
    FLASH_XIP_WHILE_WRITING = 19,
    FLASH_SHUTDOWN = 20,  // reset for reboot: every later request fails
    FLASH_READING = 21,   // NAND page read
};
static_assert(sizeof(flstate_t) == 4);
