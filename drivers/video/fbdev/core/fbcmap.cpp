// Colour maps: allocation with the default palettes, copies between maps
// and to user memory, and setting a map through the driver's colour
// registers.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fb.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Manages colour maps held as parallel arrays of 16-bit red, green, blue and optional transparency
// values. Allocation fills a new map from one of four built-in palettes, and copies inside the
// kernel or to user memory go through overlap_of, so that only entries both maps cover are moved.
// fb_set_user_cmap reads a user map into a temporary one and hands it to fb_set_cmap under the
// frame buffer's lock. The palettes are shared and writable, since fb_invert_cmaps changes them in
// place.
constinit u16 red2[] = {0x0000, 0xaaaa};
constinit u16 green2[] = {0x0000, 0xaaaa};
constinit u16 blue2[] = {0x0000, 0xaaaa};
constinit u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
constinit u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
constinit u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
constinit u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
// Entry 6 has green 0x5555 beside red 0xaaaa, which gives brown instead of dark yellow; green16
// does the same.
constinit u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
constinit u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};
constinit u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                         0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
constinit u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                           0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
constinit u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                          0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

constinit fb_cmap default_2_colors = {0, 2, red2, green2, blue2, nullptr};
constinit fb_cmap default_4_colors = {0, 4, red4, green4, blue4, nullptr};
constinit fb_cmap default_8_colors = {0, 8, red8, green8, blue8, nullptr};
constinit fb_cmap default_16_colors = {0, 16, red16, green16, blue16, nullptr};
constinit fb_cmap* const default_maps[] = {&default_2_colors, &default_4_colors, &default_8_colors, &default_16_colors};

// The overlap of two maps: offsets into each and the entry count (<= 0: none).
struct overlap {
    u32 from_off, to_off;
    int size;
};
overlap overlap_of(const fb_cmap* from, u32 to_start, u32 to_len) {
    overlap o = {0, 0, 0};
    // The map that starts later decides where the shared range begins. A source of 16 entries from
    // 0 and a target of 8 from 4 give from_off 4, to_off 0 and size min(8, 16 - 4) = 8.
    if (to_start > from->start) o.from_off = to_start - from->start;
    else o.to_off = from->start - to_start;
    // Signed 64-bit, so that an offset past a map's end gives a negative size instead of a huge
    // unsigned one; ranges that do not meet end as size 0.
    long long size = (long long)to_len - o.to_off;
    long long other = (long long)from->len - o.from_off;
    if (other < size) size = other;
    o.size = size <= 0 ? 0 : int(size);
    return o;
}

}  // namespace

// The arrays must come from kmalloc, so a default map must not be passed here. Clearing the
// pointers and len makes a second call harmless.
void fb_dealloc_cmap(fb_cmap* cmap) {
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->len = 0;
}

// cmap must be zeroed or hold a valid map on entry, because its old arrays are freed when the
// length differs. With an equal length they are kept as they are, whatever transp asks for.
int fb_alloc_cmap_gfp(fb_cmap* cmap, int len, int transp, gfp_t flags) {
    if (len < 0) return -EINVAL;
    if (cmap->len != u32(len)) {
        fb_dealloc_cmap(cmap);
        if (!len) return 0;
        size_t size = size_t(len) * sizeof(u16);
        cmap->red = static_cast<u16*>(kmalloc(size, flags));
        cmap->green = static_cast<u16*>(kmalloc(size, flags));
        cmap->blue = static_cast<u16*>(kmalloc(size, flags));
        if (transp) cmap->transp = static_cast<u16*>(kmalloc(size, flags));
        if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
            fb_dealloc_cmap(cmap);
            return -ENOMEM;
        }
    }
    // The copy places entries by start, so it is reset first. The palettes have at most 16 colours
    // and no transp array: values past entry 15, and those of transp, are left to the caller.
    cmap->start = 0;
    cmap->len = len;
    if (fb_copy_cmap(fb_default_cmap(len), cmap)) {
        fb_dealloc_cmap(cmap);
        return -EINVAL;
    }
    return 0;
}

// GFP_ATOMIC does not sleep, so this form also suits callers that hold a spinlock.
int fb_alloc_cmap(fb_cmap* cmap, int len, int transp) { return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC); }

int fb_copy_cmap(const fb_cmap* from, fb_cmap* to) {
    overlap o = overlap_of(from, to->start, to->len);
    if (o.size <= 0) return -EINVAL;
    size_t bytes = size_t(o.size) * sizeof(u16);
    memcpy(to->red + o.to_off, from->red + o.from_off, bytes);
    memcpy(to->green + o.to_off, from->green + o.from_off, bytes);
    memcpy(to->blue + o.to_off, from->blue + o.from_off, bytes);
    if (from->transp && to->transp) memcpy(to->transp + o.to_off, from->transp + o.from_off, bytes);
    return 0;
}

int fb_cmap_to_user(const fb_cmap* from, fb_cmap_user* to) {
    overlap o = overlap_of(from, to->start, to->len);
    if (o.size <= 0) return -EINVAL;
    size_t bytes = size_t(o.size) * sizeof(u16);
    // User addresses arrive as 32-bit numbers. The offset is added after the cast, so it counts
    // u16 entries, not bytes.
    auto at = [&](u32 base) { return reinterpret_cast<u16*>(base) + o.to_off; };
    if (copy_to_user(at(to->red), from->red + o.from_off, bytes) ||
        copy_to_user(at(to->green), from->green + o.from_off, bytes) ||
        copy_to_user(at(to->blue), from->blue + o.from_off, bytes))
        return -EFAULT;
    if (from->transp && to->transp && copy_to_user(at(to->transp), from->transp + o.from_off, bytes)) return -EFAULT;
    return 0;
}

int fb_set_cmap(fb_cmap* cmap, fb_info* info) {
    const fb_driver_ops* ops = info->fbops;
    if (int(cmap->start) < 0 || (!ops->fb_setcolreg && !ops->fb_setcmap)) return -EINVAL;
    int rc = 0;
    // A hook that takes the whole map is preferred. Otherwise entries go one by one, and a refused
    // register ends the loop with rc still 0, so the map is recorded all the same.
    if (ops->fb_setcmap) {
        rc = ops->fb_setcmap(cmap, info);
    } else {
        for (u32 i = 0; i < cmap->len; i++) {
            unsigned transp = cmap->transp ? cmap->transp[i] : 0xffff;
            if (ops->fb_setcolreg(cmap->start + i, cmap->red[i], cmap->green[i], cmap->blue[i], transp, info)) break;
        }
    }
    // The frame buffer's own map is the record of what was asked for.
    if (!rc && cmap != &info->cmap) ignore_result(fb_copy_cmap(cmap, &info->cmap));
    return rc;
}

int fb_set_user_cmap(fb_cmap_user* cmap, fb_info* info) {
    // The byte size of each array (len x 2) must stay a positive int.
    if (cmap->len > 0x3FFFFFFF) return -E2BIG;
    fb_cmap umap = {};
    // A length of 0 equals the len of the zeroed umap: nothing is allocated, the palette copy
    // finds no overlap and the result is -EINVAL.
    int rc = fb_alloc_cmap_gfp(&umap, int(cmap->len), cmap->transp != 0, GFP_KERNEL | __GFP_NOWARN);
    if (rc) return rc;
    size_t size = size_t(cmap->len) * sizeof(u16);
    if (copy_from_user(umap.red, reinterpret_cast<void*>(cmap->red), size) ||
        copy_from_user(umap.green, reinterpret_cast<void*>(cmap->green), size) ||
        copy_from_user(umap.blue, reinterpret_cast<void*>(cmap->blue), size) ||
        (cmap->transp && copy_from_user(umap.transp, reinterpret_cast<void*>(cmap->transp), size))) {
        rc = -EFAULT;
    } else {
        // Set only now, since the allocation resets start to 0. User memory has already been read,
        // so info->lock is not held across those copies.
        umap.start = cmap->start;
        if (!lock_fb_info(info)) {
            rc = -ENODEV;
        } else {
            rc = fb_set_cmap(&umap, info);
            mutex_unlock(&info->lock);
        }
    }
    fb_dealloc_cmap(&umap);
    return rc;
}

// Picks the smallest palette with room for len, or the largest there is: 5 gives 8 colours, 256
// gives 16. The map is shared and must not be freed.
const fb_cmap* fb_default_cmap(int len) {
    if (len <= 2) return &default_2_colors;
    if (len <= 4) return &default_4_colors;
    if (len <= 8) return &default_8_colors;
    return &default_16_colors;
}

void fb_invert_cmaps() {
    for (fb_cmap* m : default_maps)
        for (u32 i = 0; i < m->len; i++) {
            // Flipping the bits is its own inverse, so a second call restores the palettes. Maps
            // copied from them earlier do not change.
            m->red[i] ^= 0xffff;
            m->green[i] ^= 0xffff;
            m->blue[i] ^= 0xffff;
        }
}

EXPORT_SYMBOL(fb_alloc_cmap_gfp);
EXPORT_SYMBOL(fb_alloc_cmap);
EXPORT_SYMBOL(fb_dealloc_cmap);
EXPORT_SYMBOL(fb_copy_cmap);
EXPORT_SYMBOL(fb_cmap_to_user);
EXPORT_SYMBOL(fb_set_cmap);
EXPORT_SYMBOL(fb_set_user_cmap);
EXPORT_SYMBOL(fb_default_cmap);
EXPORT_SYMBOL(fb_invert_cmaps);
