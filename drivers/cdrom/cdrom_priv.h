// Helpers the CD-ROM layer's request files share: user records, address
// conversion and running one MMC command through the driver.
#pragma once

#include <asm/uaccess.h>
#include <ulvek/cdrom.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

template <typename T>
inline int get_arg(T* rec, unsigned long arg) {
    return copy_from_user(rec, reinterpret_cast<void*>(arg), sizeof(T)) ? -EFAULT : 0;
}
template <typename T>
inline int put_arg(unsigned long arg, const T* rec) {
    return copy_to_user(reinterpret_cast<void*>(arg), rec, sizeof(T)) ? -EFAULT : 0;
}

inline int msf_to_lba(u8 m, u8 s, u8 f) { return (int(m) * 60 + s) * 75 + f - 150; }

inline void lba_to_msf(int lba, u8* m, u8* s, u8* f) {
    *f = u8(lba % 75);
    int n = lba / 75 + 2;
    *s = u8(n % 60);
    *m = u8(n / 60);
}

// Converts an address to the format asked for.
inline void sanitize_format(cdrom_addr* addr, u8* cur, u8 want) {
    if (*cur == want) return;
    if (want == CDROM_LBA) {
        addr->lba = msf_to_lba(addr->msf.minute, addr->msf.second, addr->msf.frame);
    } else {
        int lba = addr->lba;
        lba_to_msf(lba, &addr->msf.minute, &addr->msf.second, &addr->msf.frame);
    }
    *cur = want;
}

// Runs a command with no data or a kernel buffer; `sense` (64 bytes) gets
// the drive's answer to a failure when given.
inline int packet_cmd(cdrom_drive* d, const u8* cmd, unsigned len, void* buf, u32 buflen, u8 dir, bool quiet = false,
                      int timeout = 0, u8* sense = nullptr) {
    cdrom_packet p;
    init_cdrom_command(&p, buf, buflen, dir);
    memcpy(p.cmd, cmd, len);
    p.quiet = quiet;
    p.timeout = timeout;
    p.sense = sense;
    return d->ops->generic_packet(d, &p);
}

// The data requests (frames, audio, DVD structures); -ENOTTY for others.
int cdrom_data_ioctl(cdrom_drive* d, unsigned cmd, unsigned long arg);

// READ DISC INFORMATION into `di` (DISC_INFO_SIZE bytes): the bytes filled,
// or the command's error. Byte 2 bit 4: erasable; byte 7 bits 0-1: the MRW
// status; bytes 6 and 11: the last track.
constexpr u32 DISC_INFO_SIZE = 36;
int cdrom_get_disc_info(cdrom_drive* d, u8* di);
