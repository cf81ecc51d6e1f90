/* Stand-in for the kernel's socket error-queue header that wpa_supplicant's
 * and hostapd's nl80211 driver includes: the extended error record a
 * socket's error queue carries, and its transmit-status origin. */
#ifndef ULVEK_WPA_ERRQUEUE_H
#define ULVEK_WPA_ERRQUEUE_H
#include <stdint.h>
struct sock_extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin;
	uint8_t ee_type;
	uint8_t ee_code;
	uint8_t ee_pad;
	uint32_t ee_info;
	uint32_t ee_data;
};
#define SO_EE_ORIGIN_TXSTATUS 4
#endif
