// Multi-image firmware files of the Xceive tuners: a 36-byte header (name,
// version, image count) and the image records back to back.
#include "xc_firmware.h"

#include <ulvek/delay.h>
#include <ulvek/string.h>

namespace xc_fw {

namespace {
const char* const kTypeNames[31] = {"BASE", "F8MHZ", "MTS", "D2620", "D2633", "DTV6", "QAM", "DTV7",
                                    "DTV78", "DTV8", "FM", "INPUT1", "LCD", "NOGD", "INIT1", "MONO",
                                    "ATSC", "IF", "LG60", "ATI638", "OREN538", "OREN36", "TOYOTA388",
                                    "TOYOTA794", "DIBCOM52", "ZARLINK456", "CHINA", "F6MHZ", "INPUT2",
                                    "SCODE", "HAS_IF"};
}  // namespace

const char* type_names(u32 type, char* buf, size_t n) {
    size_t at = 0;
    buf[0] = 0;
    for (unsigned i = 0; i < 31 && at + 1 < n; ++i)
        if (type & (1u << i)) at += static_cast<size_t>(snprintf(buf + at, n - at, "%s ", kTypeNames[i]));
    return buf;
}

void free_images(image_table* t) {
    if (t->images)
        for (int i = 0; i < t->count; ++i) kfree(t->images[i].data);
    kfree(t->images);
    t->images = nullptr;
    t->count = 0;
}

int parse_images(const tuner_i2c_props& c, const char* fname, const firmware* fw, image_table* t,
                 const parse_style& style) {
    const u8* b = fw->data;
    const u8* end = b + fw->size;
    char names[160];
    if (fw->size < 36) {
        tuner_err(c, "Error: firmware file %s has invalid size!\n", fname);
        goto corrupt;
    }
    {
        char name[33];
        memcpy(name, b, 32);
        name[32] = 0;
        t->version = le16(b + 32);
        const int n = le16(b + 34);
        b += 36;
        if (style.header_info)
            tuner_info(c, "Loading %d firmware images from %s, type: %s, ver %d.%d\n", n, fname, name,
                       t->version >> 8, t->version & 0xFF);
        else
            tuner_dbg(style.list_images, c, "Loading %d firmware images from %s, type: %s, ver %d.%d\n", n,
                      fname, name, t->version >> 8, t->version & 0xFF);
        t->images = static_cast<image*>(kzalloc(sizeof(image) * (n ? n : 1), GFP_KERNEL));
        if (!t->images) {
            tuner_err(c, "Not enough memory to load firmware file.\n");
            return -ENOMEM;
        }
        while (b < end) {
            if (t->count >= n) {
                tuner_err(c, "More firmware images in file than were expected!\n");
                goto corrupt;
            }
            if (end - b < 16) {
                tuner_err(c, "Firmware header is incomplete!\n");
                goto corrupt;
            }
            const u32 type = le32(b);
            const u64 id = u64(le32(b + 4)) | u64(le32(b + 8)) << 32;
            b += 12;
            u16 int_freq = 0;
            if (type & HAS_IF) {
                int_freq = le16(b);
                b += 2;
                if (end - b < 4) {
                    tuner_err(c, "Firmware header is incomplete!\n");
                    goto corrupt;
                }
            }
            const u32 size = le32(b);
            b += 4;
            if (!size || size > static_cast<u32>(end - b)) {
                tuner_err(c, "Firmware type %s(%x), id %llx is corrupted (size=%d, expected %d)\n",
                          style.names_in_errors ? type_names(type, names, sizeof(names)) : "", type, id,
                          static_cast<int>(end - b), size);
                goto corrupt;
            }
            image& im = t->images[t->count];
            im.data = static_cast<u8*>(kmemdup(b, size, GFP_KERNEL));
            if (!im.data) {
                tuner_err(c, "Not enough memory to load firmware file.\n");
                return -ENOMEM;
            }
            im.type = type, im.id = id, im.int_freq = int_freq, im.size = size;
            b += size;
            ++t->count;
            tuner_dbg(style.list_images, c, "Reading firmware type %s(%x), id %llx, size=%d.\n",
                      type_names(type, names, sizeof(names)), type, id, size);
        }
        if (t->count != n) {
            tuner_err(c, "Firmware file is incomplete!\n");
            goto corrupt;
        }
    }
    return 0;
corrupt:
    tuner_err(c, "Error: firmware file is corrupted!\n");
    return -EINVAL;
}

int run_upload(const u8* seq, size_t size, int (*send)(void* ctx, const u8* buf, int len), int (*reset)(void* ctx),
               void* ctx) {
    size_t i = 0;
    while (i + 1 < size) {
        const u16 len = static_cast<u16>(seq[i] << 8 | seq[i + 1]);
        i += 2;
        if (len == 0xFFFF) return 0;
        if (len == 0x0000) {
            int rc = reset ? reset(ctx) : 0;
            if (rc) return rc;
            continue;
        }
        if (len & 0x8000) {
            msleep(len & 0x7FFF);
            continue;
        }
        if (len > size - i) return -EINVAL;
        if (len > 2) {
            u8 buf[64];
            buf[0] = seq[i];
            buf[1] = seq[i + 1];
            for (size_t pos = 2; pos < len;) {
                const size_t n = len - pos > 62 ? 62 : len - pos;
                memcpy(buf + 2, seq + i + pos, n);
                int rc = send(ctx, buf, static_cast<int>(n + 2));
                if (rc) return rc;
                pos += n;
            }
        }
        i += len;
    }
    return 0;  // ran out without an end word: what was there went up
}

}  // namespace xc_fw
