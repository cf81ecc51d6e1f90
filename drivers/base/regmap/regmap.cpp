// Register maps: creation, formatting, paged windows and the access calls.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// Value and address layouts. Shifted values make room for pad bits.
void regmap_format_2_6_write(regmap* map, unsigned reg, unsigned val) {
    *static_cast<u8*>(map->work_buf) = static_cast<u8>((reg << 6) | val);
}
// Bits above 16 are dropped. Storing single bytes gives big-endian order on whatever processor and
// needs no alignment.
void put_be16(void* buf, unsigned v) {
    auto* b = static_cast<u8*>(buf);
    b[0] = static_cast<u8>(v >> 8);
    b[1] = static_cast<u8>(v);
}
// Address and value share one word: register 5 with value 0xabc gives 0x5abc, sent as 5a bc. The
// value is not masked, so it must fit its 12 bits or it changes the address.
void regmap_format_4_12_write(regmap* map, unsigned reg, unsigned val) { put_be16(map->work_buf, (reg << 12) | val); }
void regmap_format_7_9_write(regmap* map, unsigned reg, unsigned val) { put_be16(map->work_buf, (reg << 9) | val); }
// The middle byte holds the low 2 address bits and the high 6 value bits. Register 0x155 with
// value 0x1234 goes out as 55 52 34.
void regmap_format_10_14_write(regmap* map, unsigned reg, unsigned val) {
    auto* b = static_cast<u8*>(map->work_buf);
    b[2] = static_cast<u8>(val);
    b[1] = static_cast<u8>((val >> 8) | (reg << 6));
    b[0] = static_cast<u8>(reg >> 2);
}

// Addresses are passed with the map's reg_shift, values with 0. Register 0x12 with one pad bit
// becomes 0x24.
void regmap_format_8(void* buf, unsigned v, unsigned shift) { *static_cast<u8*>(buf) = static_cast<u8>(v << shift); }
void regmap_format_16_be(void* buf, unsigned v, unsigned shift) { put_be16(buf, v << shift); }
void regmap_format_16_le(void* buf, unsigned v, unsigned shift) {
    auto* b = static_cast<u8*>(buf);
    v <<= shift;
    b[0] = static_cast<u8>(v);
    b[1] = static_cast<u8>(v >> 8);
}
void regmap_format_16_native(void* buf, unsigned v, unsigned shift) {
    u16 x = static_cast<u16>(v << shift);
    // The target may be unaligned, for instance right after a one-byte address, so the word is
    // copied rather than stored through a cast pointer.
    memcpy(buf, &x, 2);
}
void regmap_format_24(void* buf, unsigned v, unsigned shift) {
    auto* b = static_cast<u8*>(buf);
    v <<= shift;
    b[0] = static_cast<u8>(v >> 16);
    b[1] = static_cast<u8>(v >> 8);
    b[2] = static_cast<u8>(v);
}
void regmap_format_32_be(void* buf, unsigned v, unsigned shift) {
    auto* b = static_cast<u8*>(buf);
    v <<= shift;
    b[0] = static_cast<u8>(v >> 24);
    b[1] = static_cast<u8>(v >> 16);
    b[2] = static_cast<u8>(v >> 8);
    b[3] = static_cast<u8>(v);
}
void regmap_format_32_le(void* buf, unsigned v, unsigned shift) {
    auto* b = static_cast<u8*>(buf);
    v <<= shift;
    b[0] = static_cast<u8>(v);
    b[1] = static_cast<u8>(v >> 8);
    b[2] = static_cast<u8>(v >> 16);
    b[3] = static_cast<u8>(v >> 24);
}
void regmap_format_32_native(void* buf, unsigned v, unsigned shift) {
    u32 x = v << shift;
    memcpy(buf, &x, 4);
}

unsigned regmap_parse_8(const void* buf) { return *static_cast<const u8*>(buf); }
unsigned regmap_parse_16_be(const void* buf) {
    auto* b = static_cast<const u8*>(buf);
    return (b[0] << 8) | b[1];
}
unsigned regmap_parse_16_le(const void* buf) {
    auto* b = static_cast<const u8*>(buf);
    return b[0] | (b[1] << 8);
}
unsigned regmap_parse_16_native(const void* buf) {
    u16 x;
    memcpy(&x, buf, 2);
    return x;
}
unsigned regmap_parse_24(const void* buf) {
    auto* b = static_cast<const u8*>(buf);
    return (b[0] << 16) | (b[1] << 8) | b[2];
}
unsigned regmap_parse_32_be(const void* buf) {
    auto* b = static_cast<const u8*>(buf);
    // The top byte is made unsigned before shifting; as an int, a byte of 0x80 or more would be
    // shifted into the sign bit.
    return (static_cast<unsigned>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
unsigned regmap_parse_32_le(const void* buf) {
    auto* b = static_cast<const u8*>(buf);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned>(b[3]) << 24);
}
unsigned regmap_parse_32_native(const void* buf) {
    u32 x;
    memcpy(&x, buf, 4);
    return x;
}
// This processor is little-endian: big-endian words swap in place.
void regmap_parse_16_be_inplace(void* buf) {
    // The whole word is read before it is written back. Swapping twice restores the value, so
    // regmap_bulk_write() uses the same routine to go from processor to device order.
    u16 x = static_cast<u16>(regmap_parse_16_be(buf));
    memcpy(buf, &x, 2);
}
void regmap_parse_32_be_inplace(void* buf) {
    u32 x = regmap_parse_32_be(buf);
    memcpy(buf, &x, 4);
}
// Stands for a layout that needs no conversion. A null parse_inplace means something else: no
// conversion is known, and bulk writes over a bus are refused.
void regmap_parse_inplace_noop(void*) {}

void lock_mutex(void* arg) { mutex_lock(&static_cast<regmap*>(arg)->mtx); }
void unlock_mutex(void* arg) { mutex_unlock(&static_cast<regmap*>(arg)->mtx); }
void lock_spinlock(void* arg) {
    auto* map = static_cast<regmap*>(arg);
    // The flags go to a local first and into the map once the lock is held. Saving straight into
    // the map could overwrite the flags that the current holder needs for its unlock.
    unsigned long flags;
    spin_lock_irqsave(&map->spin, flags);
    map->spin_flags = flags;
}
void unlock_spinlock(void* arg) {
    auto* map = static_cast<regmap*>(arg);
    spin_unlock_irqrestore(&map->spin, map->spin_flags);
}

// Ranges in the tree do not overlap, so comparing with the two ends decides the direction. Null
// means the register is not paged.
regmap_page_node* range_lookup(regmap* map, unsigned reg) {
    rbtree_node* n = map->range_tree.top_node;
    while (n) {
        auto* r = rb_entry(n, regmap_page_node, node);
        if (reg < r->cfg.range_min)
            n = n->left;
        else if (reg > r->cfg.range_max)
            n = n->right;
        else
            return r;
    }
    return nullptr;
}

// Returns false if data shares a register with a range already in the tree. Nothing is linked
// then, and the node is still the caller's to free.
bool range_add(regmap* map, regmap_page_node* data) {
    rbtree_node** link = &map->range_tree.top_node;
    rbtree_node* parent = nullptr;
    while (*link) {
        auto* r = rb_entry(*link, regmap_page_node, node);
        parent = *link;
        if (data->cfg.range_max < r->cfg.range_min)
            link = &(*link)->left;
        else if (data->cfg.range_min > r->cfg.range_max)
            link = &(*link)->right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, link);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

void range_exit(regmap* map) {
    rbtree_node* n = rb_first(&map->range_tree);
    while (n) {
        auto* r = rb_entry(n, regmap_page_node, node);
        // The successor is fetched first, as the current node is erased and freed below.
        n = rb_next(n);
        rb_erase(&r->node, &map->range_tree);
        kfree(r);
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

int _regmap_update_bits(regmap* map, unsigned reg, unsigned mask, unsigned val, bool* change);

// Points the window at the page holding *reg and turns *reg into the window
// register; a run of val_num registers must fit in the range and the window.
int _regmap_select_page(regmap* map, unsigned* reg, regmap_page_node* range, unsigned val_num) {
    // With range_min 0x100 and window_len 16, register 0x125 lies 0x25 in: page 2, offset 5. A
    // window_start of 0x10 then makes it register 0x15.
    unsigned win_offset = (*reg - range->cfg.range_min) % range->cfg.window_len;
    unsigned win_page = (*reg - range->cfg.range_min) / range->cfg.window_len;
    if (val_num > 1) {
        if (*reg + val_num - 1 > range->cfg.range_max) return -EINVAL;
        if (val_num > range->cfg.window_len - win_offset) return -EINVAL;
    }
    // The selector register seen through its own window is not rewritten.
    if (val_num > 1 || range->cfg.window_start + win_offset != range->cfg.selector_reg) {
        // work_buf may already hold the caller's value, as it does for bus_raw_write(). The
        // selector access builds its own message, so it borrows another buffer, and the original
        // is put back before an error is returned.
        void* orig = map->work_buf;
        map->work_buf = map->selector_work_buf;
        // If the page is already selected, the update finds no changed bits and writes nothing.
        // check_ranges() keeps selectors out of paged ranges, so this access does not select a
        // page in turn.
        int ret = _regmap_update_bits(map, range->cfg.selector_reg, range->cfg.selector_mask,
                                      win_page << range->cfg.selector_shift, nullptr);
        map->work_buf = orig;
        if (ret) return ret;
    }
    *reg = range->cfg.window_start + win_offset;
    return 0;
}

// Whole pad bytes follow the address. Leftover pad bits are part of the address bytes, through
// reg_shift.
size_t header_len(regmap* map) { return map->format.reg_bytes + map->format.pad_bytes; }
u8* value_slot(regmap* map) { return static_cast<u8*>(map->work_buf) + header_len(map); }

// Reads from the bus without asking the cache; the map lock must be held. val receives the bytes
// in device order. A paged run must fit in a single page, since reads are not split as raw writes
// are.
int raw_read(regmap* map, unsigned reg, void* val, size_t val_len) {
    if (WARN_ON(!map->bus)) return -EINVAL;
    regmap_page_node* range = range_lookup(map, reg);
    if (range) {
        int ret = _regmap_select_page(map, &reg, range, static_cast<unsigned>(val_len / map->format.val_bytes));
        if (ret) return ret;
    }
    map->format.format_reg(map->work_buf, reg, map->reg_shift);
    // format_reg overwrites this byte, so the flag has to be added afterwards.
    static_cast<u8*>(map->work_buf)[0] |= map->read_flag_mask;
    return map->bus->read(map->bus_context, map->work_buf, header_len(map), val, val_len);
}

int _regmap_bus_read(void* context, unsigned reg, unsigned* val) {
    auto* map = static_cast<regmap*>(context);
    // The packed layouts set no parse_val, so they cannot be read back through the bus.
    if (!map->format.parse_val) return -EINVAL;
    int ret = raw_read(map, reg, value_slot(map), map->format.val_bytes);
    if (!ret) *val = map->format.parse_val(value_slot(map));
    return ret;
}

int bus_formatted_write(void* context, unsigned reg, unsigned val) {
    auto* map = static_cast<regmap*>(context);
    // The page is chosen before formatting, because that step replaces reg with the window
    // register.
    regmap_page_node* range = range_lookup(map, reg);
    if (range) {
        int ret = _regmap_select_page(map, &reg, range, 1);
        if (ret) return ret;
    }
    map->format.format_write(map, reg, val);
    return map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
}

int bus_raw_write(void* context, unsigned reg, unsigned val) {
    auto* map = static_cast<regmap*>(context);
    // Placing the value right behind the header lets _regmap_raw_write() send header and value as
    // one buffer. It also fills the cache, which _regmap_write() left undone because of
    // defer_caching.
    map->format.format_val(value_slot(map), val, 0);
    return _regmap_raw_write(map, reg, value_slot(map), map->format.val_bytes);
}

int bus_reg_read(void* context, unsigned reg, unsigned* val) {
    // The context here is the map, through which the transport and the transport's own context are
    // found.
    auto* map = static_cast<regmap*>(context);
    return map->bus->reg_read(map->bus_context, reg, val);
}

int bus_reg_write(void* context, unsigned reg, unsigned val) {
    auto* map = static_cast<regmap*>(context);
    return map->bus->reg_write(map->bus_context, reg, val);
}

int _regmap_update_bits(regmap* map, unsigned reg, unsigned mask, unsigned val, bool* change) {
    unsigned orig;
    int ret = _regmap_read(map, reg, &orig);
    if (ret) return ret;
    // A register of 0xa5 with mask 0x0f and val 0x33 becomes 0xa0 | 0x03 = 0xa3. The caller holds
    // the map lock, so no other access through the map comes between the read and the write.
    unsigned tmp = (orig & ~mask) | (val & mask);
    // Set once the read has worked, and left set even if the write that follows fails.
    if (change) *change = tmp != orig;
    return tmp != orig ? _regmap_write(map, reg, tmp) : 0;
}

int async_write(regmap* map, const void* val, size_t val_len) {
    regmap_async* async = nullptr;
    {
        spin_irqsave_guard g(&map->async_lock);
        // Finished records are reused together with their buffers; a new one is allocated only
        // when none is idle.
        async = list_first_entry_or_null(&map->async_free, regmap_async, list);
        if (async) list_del(&async->list);
    }
    if (!async) {
        async = map->bus->async_alloc();
        if (!async) return -ENOMEM;
        async->work_buf = kzalloc(map->format.buf_size, map->alloc_flags | gfp_zone_dma);
        if (!async->work_buf) {
            kfree(async);
            return -ENOMEM;
        }
    }
    async->map = map;
    // The next access may overwrite work_buf while this transfer is still running, so the record
    // carries its own copy of the header and of a value placed behind it.
    memcpy(async->work_buf, map->work_buf, map->format.buf_size);
    {
        spin_irqsave_guard g(&map->async_lock);
        // Queued before the transfer starts, because the completion callback may run at once and
        // moves the record from this list to the free one.
        list_add_tail(&async->list, &map->async_list);
    }
    int ret;
    // A value outside work_buf is handed over by pointer, so its memory must stay valid until the
    // transfer completes.
    if (val != value_slot(map))
        ret = map->bus->async_write(map->bus_context, async->work_buf, header_len(map), val, val_len, async);
    else
        ret = map->bus->async_write(map->bus_context, async->work_buf, header_len(map) + val_len, nullptr,
                                    0, async);
    // A transfer that did not start must not stay on async_list, or regmap_async_complete() would
    // keep waiting for it.
    if (ret) {
        dev_err(map->dev, "Failed to schedule write: %d\n", ret);
        spin_irqsave_guard g(&map->async_lock);
        list_move(&async->list, &map->async_free);
    }
    return ret;
}

bool volatile_range(regmap* map, unsigned reg, size_t num) {
    for (size_t i = 0; i < num; i++)
        if (!regmap_volatile(map, static_cast<unsigned>(reg + i))) return false;
    return true;
}

int send_pairs(regmap* map, const reg_value_pair* regs, size_t n) {
    if (!n) return -EINVAL;
    // Pairs are packed back to back: 1 address byte and 2 value bytes make 3, so 4 pairs take 12.
    // Pad bytes stay zero from kzalloc().
    size_t pair = map->format.reg_bytes + map->format.pad_bytes + map->format.val_bytes;
    auto* buf = static_cast<u8*>(kzalloc(pair * n, map->alloc_flags));
    if (!buf) return -ENOMEM;
    for (size_t i = 0; i < n; i++) {
        map->format.format_reg(buf + i * pair, regs[i].reg, map->reg_shift);
        map->format.format_val(buf + i * pair + header_len(map), regs[i].def, 0);
    }
    // One message has one write flag, in the first address byte.
    buf[0] |= map->write_flag_mask;
    int ret = map->bus->write(map->bus_context, buf, pair * n);
    kfree(buf);
    return ret;
}

// Paged registers are sent a page at a time, each after its page is chosen.
int multi_write_paged(regmap* map, const reg_value_pair* regs, size_t num) {
    // Page selection rewrites register numbers, which must not show in the caller's array.
    auto* copy = static_cast<reg_value_pair*>(kmemdup(regs, num * sizeof(*regs), map->alloc_flags));
    if (!copy) return -ENOMEM;
    int ret = 0;
    // base and n mark the pairs collected but not yet sent. For pages 0, 0, 1 the first two go out
    // before page 1 is selected; sent later, they would land on the wrong page.
    size_t base = 0, n = 0;
    unsigned this_page = 0;
    bool have_page = false;
    for (size_t i = 0; i < num && !ret; i++) {
        regmap_page_node* range = range_lookup(map, copy[i].reg);
        if (range) {
            unsigned page = (copy[i].reg - range->cfg.range_min) / range->cfg.window_len;
            if (have_page && page != this_page && n) {
                ret = send_pairs(map, copy + base, n);
                base += n;
                n = 0;
                if (ret) break;
            }
            ret = _regmap_select_page(map, &copy[i].reg, range, 1);
            this_page = page;
            have_page = true;
        }
        // Registers outside the ranges join the current batch, as the selected page does not
        // matter to them.
        n++;
    }
    if (!ret && n) ret = send_pairs(map, copy + base, n);
    kfree(copy);
    return ret;
}

int _regmap_multi_reg_write(regmap* map, const reg_value_pair* regs, size_t num) {
    // One register at a time, a failure leaves the earlier writes done and the later ones undone.
    if (!map->can_multi_write) {
        for (size_t i = 0; i < num; i++) {
            int ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret) return ret;
        }
        return 0;
    }
    if (!map->bus || !map->format.parse_inplace || !map->format.format_reg || !map->format.format_val)
        return -EINVAL;
    if (map->writeable_reg)
        for (size_t i = 0; i < num; i++)
            if (!map->writeable_reg(map->dev, regs[i].reg) || regs[i].reg % map->reg_stride) return -EINVAL;
    // The cache is updated before the transfer, so it keeps the new values even if the bus then
    // fails.
    if (!map->cache_bypass) {
        for (size_t i = 0; i < num; i++) {
            int ret = regcache_write(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        // The values wait in the cache, and the dirty flag makes the next regcache_sync() send
        // them.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    // A single paged register is enough to send the list through the paged path.
    for (size_t i = 0; i < num; i++)
        if (range_lookup(map, regs[i].reg)) return multi_write_paged(map, regs, num);
    return send_pairs(map, regs, num);
}

bool stride_ok(regmap* map, unsigned reg) { return reg % map->reg_stride == 0; }

// On error, ranges already added stay in the tree for the caller to release with range_exit().
// Ranges may not exceed max_register, so a paged map needs one that covers its virtual registers.
int check_ranges(regmap* map, const regmap_setup* setup) {
    for (unsigned i = 0; i < setup->num_ranges; i++) {
        const regmap_page_range* r = &setup->ranges[i];
        if (r->range_max < r->range_min) {
            dev_err(map->dev, "Invalid range %d: %d < %d\n", i, r->range_max, r->range_min);
            return -EINVAL;
        }
        if (r->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %d > %d\n", i, r->range_max, map->max_register);
            return -EINVAL;
        }
        if (r->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        if (r->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        // No range's selector or window may sit inside a virtual range (its
        // own included): such an access would itself be paged.
        for (unsigned j = 0; j < setup->num_ranges; j++) {
            unsigned sel = setup->ranges[j].selector_reg;
            unsigned win_min = setup->ranges[j].window_start;
            // The last register is inclusive: a window at 0x10 of length 16 ends at 0x1f. Two such
            // spans are apart only if one ends before the other starts.
            unsigned win_max = win_min + setup->ranges[j].window_len - 1;
            if (r->range_min <= sel && sel <= r->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            if (!(win_max < r->range_min || win_min > r->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }
        auto* node = static_cast<regmap_page_node*>(kzalloc(sizeof(regmap_page_node), GFP_KERNEL));
        if (!node) return -ENOMEM;
        node->cfg = *r;
        node->map = map;
        if (!range_add(map, node)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            kfree(node);
            return -EINVAL;
        }
        // One buffer serves the selectors of all ranges, since accesses take turns under the map
        // lock.
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->selector_work_buf) return -ENOMEM;
        }
    }
    return 0;
}

// The setup's choice wins over the transport's default, and big-endian applies when neither gives
// one.
regmap_endian reg_endian(const regmap_transport* bus, const regmap_setup* setup) {
    if (setup->reg_format_endian != REGMAP_ENDIAN_DEFAULT) return setup->reg_format_endian;
    if (bus && bus->reg_format_endian_default != REGMAP_ENDIAN_DEFAULT) return bus->reg_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}

// Chooses the address and value layouts; EINVAL for combinations no routine
// serves.
int choose_formats(regmap* map, const regmap_transport* bus, const regmap_setup* setup) {
    regmap_endian re = reg_endian(bus, setup);
    regmap_endian ve = regmap_get_val_endian(map->dev, bus, setup);
    regmap_format& f = map->format;
    // Leftover pad bits count as part of the address: 7 address bits and 1 pad bit choose the
    // 8-bit routine, which then shifts by 1.
    int rbits = setup->reg_bits + static_cast<int>(map->reg_shift);
    switch (rbits) {
    case 2:
        if (setup->val_bits == 6) f.format_write = regmap_format_2_6_write;
        break;
    case 4:
        if (setup->val_bits == 12) f.format_write = regmap_format_4_12_write;
        break;
    case 7:
        if (setup->val_bits == 9) f.format_write = regmap_format_7_9_write;
        break;
    case 10:
        if (setup->val_bits == 14) f.format_write = regmap_format_10_14_write;
        break;
    case 8:
        f.format_reg = regmap_format_8;
        break;
    case 16:
        if (re == REGMAP_ENDIAN_BIG) f.format_reg = regmap_format_16_be;
        else if (re == REGMAP_ENDIAN_NATIVE) f.format_reg = regmap_format_16_native;
        break;
    case 24:
        if (re == REGMAP_ENDIAN_BIG) f.format_reg = regmap_format_24;
        break;
    case 32:
        if (re == REGMAP_ENDIAN_BIG) f.format_reg = regmap_format_32_be;
        else if (re == REGMAP_ENDIAN_NATIVE) f.format_reg = regmap_format_32_native;
        break;
    default:
        break;
    }
    // Set ahead of the switch, so the native 16-bit and 32-bit cases below need not set it.
    if (ve == REGMAP_ENDIAN_NATIVE) f.parse_inplace = regmap_parse_inplace_noop;
    switch (setup->val_bits) {
    case 8:
        f.format_val = regmap_format_8;
        f.parse_val = regmap_parse_8;
        f.parse_inplace = regmap_parse_inplace_noop;
        break;
    case 16:
        if (ve == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_16_be;
            f.parse_val = regmap_parse_16_be;
            f.parse_inplace = regmap_parse_16_be_inplace;
        } else if (ve == REGMAP_ENDIAN_LITTLE) {
            f.format_val = regmap_format_16_le;
            f.parse_val = regmap_parse_16_le;
            f.parse_inplace = regmap_parse_inplace_noop;
        } else if (ve == REGMAP_ENDIAN_NATIVE) {
            f.format_val = regmap_format_16_native;
            f.parse_val = regmap_parse_16_native;
        }
        break;
    case 24:
        // No in-place conversion exists for 3-byte values. Over a bus, bulk writes are refused and
        // bulk reads go register by register.
        if (ve == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_24;
            f.parse_val = regmap_parse_24;
        }
        break;
    case 32:
        if (ve == REGMAP_ENDIAN_BIG) {
            f.format_val = regmap_format_32_be;
            f.parse_val = regmap_parse_32_be;
            f.parse_inplace = regmap_parse_32_be_inplace;
        } else if (ve == REGMAP_ENDIAN_LITTLE) {
            f.format_val = regmap_format_32_le;
            f.parse_val = regmap_parse_32_le;
            f.parse_inplace = regmap_parse_inplace_noop;
        } else if (ve == REGMAP_ENDIAN_NATIVE) {
            f.format_val = regmap_format_32_native;
            f.parse_val = regmap_parse_32_native;
        }
        break;
    default:
        break;
    }
    // Packed layouts are written in big-endian order, so another order is refused. They hold
    // exactly one address and one value, hence single transfers only.
    if (f.format_write) {
        if (re != REGMAP_ENDIAN_BIG || ve != REGMAP_ENDIAN_BIG) return -EINVAL;
        map->use_single_rw = true;
    } else if (!f.format_reg || !f.format_val) {
        return -EINVAL;
    }
    return 0;
}

void free_async_records(regmap* map) {
    // regmap_async_complete_cb() puts finished records on this list; their buffers go with them.
    while (!list_empty(&map->async_free)) {
        auto* a = list_first_entry(&map->async_free, regmap_async, list);
        list_del(&a->list);
        kfree(a->work_buf);
        kfree(a);
    }
}

// Turns bits into whole bytes: 8 gives 1, 9 gives 2.
unsigned div_round_up(int bits) { return static_cast<unsigned>((bits + 7) / 8); }

}  // namespace

regmap_endian regmap_get_val_endian(device*, const regmap_transport* bus, const regmap_setup* setup) {
    if (setup->val_format_endian != REGMAP_ENDIAN_DEFAULT) return setup->val_format_endian;
    if (bus && bus->val_format_endian_default != REGMAP_ENDIAN_DEFAULT) return bus->val_format_endian_default;
    return REGMAP_ENDIAN_BIG;
}
EXPORT_SYMBOL(regmap_get_val_endian);

// Both ends of a span belong to it, and an empty list contains no register.
bool regmap_reg_in_ranges(unsigned reg, const reg_span* spans, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (reg >= spans[i].range_min && reg <= spans[i].range_max) return true;
    return false;
}
EXPORT_SYMBOL(regmap_reg_in_ranges);

bool regmap_check_range_table(regmap*, unsigned reg, const regmap_range_table* table) {
    // Exclusions win over inclusions. With no yes_ranges, whatever is not excluded is accepted.
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges)) return false;
    if (!table->n_yes_ranges) return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}
EXPORT_SYMBOL(regmap_check_range_table);

bool regmap_writeable(regmap* map, unsigned reg) {
    // A max_register of 0 sets no limit. After that the callback decides, then the table, and
    // without either the register is writeable.
    if (map->max_register && reg > map->max_register) return false;
    if (map->writeable_reg) return map->writeable_reg(map->dev, reg);
    if (map->wr_table) return regmap_check_range_table(map, reg, map->wr_table);
    return true;
}
EXPORT_SYMBOL(regmap_writeable);

bool regmap_readable(regmap* map, unsigned reg) {
    if (map->max_register && reg > map->max_register) return false;
    // Packed layouts have no read format, so none of their registers counts as readable.
    if (map->format.format_write) return false;
    if (map->readable_reg) return map->readable_reg(map->dev, reg);
    if (map->rd_table) return regmap_check_range_table(map, reg, map->rd_table);
    return true;
}
EXPORT_SYMBOL(regmap_readable);

bool regmap_volatile(regmap* map, unsigned reg) {
    // Packed maps skip this test: they report their registers as unreadable, and the volatility
    // rules would not be reached.
    if (!map->format.format_write && !regmap_readable(map, reg)) return false;
    if (map->volatile_reg) return map->volatile_reg(map->dev, reg);
    if (map->volatile_table) return regmap_check_range_table(map, reg, map->volatile_table);
    // Without a rule the answer depends on the cache alone: volatile if the map has none,
    // cacheable if it has.
    return map->cache_ops == nullptr;
}
EXPORT_SYMBOL(regmap_volatile);

bool regmap_precious(regmap* map, unsigned reg) {
    if (!regmap_readable(map, reg)) return false;
    if (map->precious_reg) return map->precious_reg(map->dev, reg);
    if (map->precious_table) return regmap_check_range_table(map, reg, map->precious_table);
    return false;
}
EXPORT_SYMBOL(regmap_precious);

regmap* regmap_init(device* dev, const regmap_transport* bus, void* bus_context, const regmap_setup* setup) {
    // Failures come back as error pointers, not null, so callers must test with IS_ERR().
    if (!setup) return static_cast<regmap*>(ERR_PTR(-EINVAL));
    auto* map = static_cast<regmap*>(kzalloc(sizeof(regmap), GFP_KERNEL));
    if (!map) return static_cast<regmap*>(ERR_PTR(-ENOMEM));

    map->alloc_flags = GFP_KERNEL;
    // A custom lock is used only if both functions are given. alloc_flags then stays GFP_KERNEL,
    // so the lock must allow sleeping allocations while it is held.
    if (setup->lock && setup->unlock) {
        map->lock = setup->lock;
        map->unlock = setup->unlock;
        map->lock_arg = setup->lock_arg;
    } else {
        if ((bus && bus->fast_io) || setup->fast_io) {
            spin_lock_init(&map->spin);
            map->lock = lock_spinlock;
            map->unlock = unlock_spinlock;
            // Write paths allocate with alloc_flags under the map lock, and sleeping is not
            // allowed under a spinlock.
            map->alloc_flags = GFP_ATOMIC;
        } else {
            __mutex_init(&map->mtx, "&map->mutex", nullptr);
            map->lock = lock_mutex;
            map->unlock = unlock_mutex;
        }
        map->lock_arg = map;
    }
    map->format.reg_bytes = div_round_up(setup->reg_bits);
    map->format.pad_bytes = static_cast<size_t>(setup->pad_bits / 8);
    map->format.val_bytes = div_round_up(setup->val_bits);
    // The bits are added before rounding, which suits the packed layouts: 7 + 9 bits fit in 2
    // bytes.
    map->format.buf_size = div_round_up(setup->reg_bits + setup->val_bits + setup->pad_bits);
    // 10 pad bits, for example, give one pad byte and a shift of 2.
    map->reg_shift = static_cast<unsigned>(setup->pad_bits % 8);
    map->reg_stride = setup->reg_stride ? static_cast<unsigned>(setup->reg_stride) : 1;
    map->use_single_rw = setup->use_single_rw;
    map->can_multi_write = setup->can_multi_write;
    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->name = setup->name;
    map->max_register = setup->max_register;
    map->wr_table = setup->wr_table;
    map->rd_table = setup->rd_table;
    map->volatile_table = setup->volatile_table;
    map->precious_table = setup->precious_table;
    map->writeable_reg = setup->writeable_reg;
    map->readable_reg = setup->readable_reg;
    map->volatile_reg = setup->volatile_reg;
    map->precious_reg = setup->precious_reg;
    map->cache_type = setup->cache_type;
    spin_lock_init(&map->async_lock);
    INIT_LIST_HEAD(&map->async_list);
    INIT_LIST_HEAD(&map->async_free);
    __init_waitqueue_head(&map->async_waitq, "&map->async_waitq", nullptr);

    // If either mask is given, both come from the setup and the transport's read flag is ignored.
    if (setup->read_flag_mask || setup->write_flag_mask) {
        map->read_flag_mask = setup->read_flag_mask;
        map->write_flag_mask = setup->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }

    int ret = 0;
    // Three ways to reach the device: the setup's own functions when there is no bus, the
    // transport's register calls when it lacks raw reads or writes, and otherwise messages built
    // in work_buf.
    if (!bus) {
        map->reg_read = setup->reg_read;
        map->reg_write = setup->reg_write;
        map->reg_context = bus_context;
    } else if (!bus->read || !bus->write) {
        map->reg_read = bus_reg_read;
        map->reg_write = bus_reg_write;
        map->reg_context = map;
    } else {
        map->reg_read = _regmap_bus_read;
        map->reg_context = map;
        ret = choose_formats(map, bus, setup);
        if (ret) goto err_map;
        map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
        if (!map->work_buf) {
            ret = -ENOMEM;
            goto err_map;
        }
        if (map->format.format_write) {
            // Packed writes do not pass through _regmap_raw_write(), so _regmap_write() must cache
            // them. On the raw path that function does the caching, and deferring avoids doing it
            // twice.
            map->defer_caching = false;
            map->reg_write = bus_formatted_write;
        } else {
            map->defer_caching = true;
            map->reg_write = bus_raw_write;
        }
    }

    // The ranges need buf_size and max_register, set above. The cache comes next, since it may
    // read its defaults from the device through the finished access path, paging included.
    ret = check_ranges(map, setup);
    if (ret) goto err_range;
    ret = regcache_init(map, setup);
    if (ret) goto err_range;
    if (dev) {
        // Attaching comes last because it makes the map visible in debugfs and to
        // dev_get_regmap().
        ret = regmap_attach_dev(dev, map, setup);
        if (ret) goto err_cache;
    }
    return map;

// The labels undo the steps in reverse order, each falling through to the next. regcache_init()
// and regmap_attach_dev() clean up after their own failures.
err_cache:
    regcache_exit(map);
err_range:
    range_exit(map);
    kfree(map->work_buf);
err_map:
    kfree(map);
    return static_cast<regmap*>(ERR_PTR(ret));
}
EXPORT_SYMBOL(regmap_init);

void regmap_exit(regmap* map) {
    regcache_exit(map);
    // The debug files point at the map and at its range nodes, so they go before range_exit()
    // frees the nodes.
    regmap_debugfs_exit(map);
    range_exit(map);
    if (map->bus && map->bus->free_context) map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    free_async_records(map);
    kfree(map->patch);
    kfree(map);
}
EXPORT_SYMBOL(regmap_exit);

namespace {

void dev_get_regmap_release(device*, void*) {
    // The map is the driver's to free; the record only points at it.
}

int dev_get_regmap_match(device*, void* res, void* data) {
    auto* r = static_cast<regmap**>(res);
    if (!r || !*r) {
        WARN_ON(!r || !*r);
        return 0;
    }
    // Names are matched by pointer: the driver passes its own setup's name.
    return !data || (*r)->name == data;
}

// The device record holds a pointer to the map, hence the extra dereference.
void devm_regmap_release(device*, void* res) { regmap_exit(*static_cast<regmap**>(res)); }

void devm_field_release(device*, void* res) { kfree(*static_cast<regmap_field**>(res)); }

int devm_field_match(device*, void* res, void* data) { return *static_cast<regmap_field**>(res) == data; }

}  // namespace

int regmap_attach_dev(device* dev, regmap* map, const regmap_setup* setup) {
    map->dev = dev;
    regmap_debugfs_init(map, setup->name);
    auto* m = static_cast<regmap**>(devres_alloc(dev_get_regmap_release, sizeof(regmap*), GFP_KERNEL));
    if (!m) {
        // Undoes the debugfs step, so a failed attach leaves no files pointing to a map that is
        // about to be freed.
        regmap_debugfs_exit(map);
        return -ENOMEM;
    }
    *m = map;
    devres_add(dev, m);
    return 0;
}
EXPORT_SYMBOL(regmap_attach_dev);

regmap* dev_get_regmap(device* dev, const char* name) {
    // The release function doubles as the key that tells these records from the device's other
    // ones.
    auto* r = static_cast<regmap**>(
        devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, const_cast<char*>(name)));
    return r ? *r : nullptr;
}
EXPORT_SYMBOL(dev_get_regmap);

regmap* devm_regmap_init(device* dev, const regmap_transport* bus, void* bus_context, const regmap_setup* setup) {
    // The record is allocated before the map, so that nothing can fail once the map exists. Until
    // devres_add() it is not tied to the device and must be freed by hand.
    auto* p = static_cast<regmap**>(devres_alloc(devm_regmap_release, sizeof(regmap*), GFP_KERNEL));
    if (!p) return static_cast<regmap*>(ERR_PTR(-ENOMEM));
    regmap* map = regmap_init(dev, bus, bus_context, setup);
    if (IS_ERR(map)) {
        devres_free(p);
        return map;
    }
    *p = map;
    devres_add(dev, p);
    return map;
}
EXPORT_SYMBOL(devm_regmap_init);

int regmap_reinit_cache(regmap* map, const regmap_setup* setup) {
    // No map lock is taken here, so the caller must keep other users away during the switch. The
    // old cache contents are dropped, not written back.
    regcache_exit(map);
    regmap_debugfs_exit(map);
    map->max_register = setup->max_register;
    map->writeable_reg = setup->writeable_reg;
    map->readable_reg = setup->readable_reg;
    map->volatile_reg = setup->volatile_reg;
    map->precious_reg = setup->precious_reg;
    map->cache_type = setup->cache_type;
    regmap_debugfs_init(map, setup->name);
    // Both switches are reset before regcache_init(), which may turn bypass on again for a map
    // with no cache or nothing to cache.
    map->cache_bypass = false;
    map->cache_only = false;
    return regcache_init(map, setup);
}
EXPORT_SYMBOL(regmap_reinit_cache);

device* regmap_get_device(regmap* map) { return map->dev; }
EXPORT_SYMBOL(regmap_get_device);

int regmap_get_val_bytes(regmap* map) {
    if (map->format.format_write) return -EINVAL;
    return static_cast<int>(map->format.val_bytes);
}
EXPORT_SYMBOL(regmap_get_val_bytes);

// Raw writes need separate address and value routines, which leaves out packed layouts and maps
// without a bus.
bool regmap_can_raw_write(regmap* map) { return map->bus && map->format.format_val && map->format.format_reg; }
EXPORT_SYMBOL(regmap_can_raw_write);

int regmap_parse_val(regmap* map, const void* buf, unsigned* val) {
    if (!map->format.parse_val) return -EINVAL;
    *val = map->format.parse_val(buf);
    return 0;
}
EXPORT_SYMBOL(regmap_parse_val);

int _regmap_read(regmap* map, unsigned reg, unsigned* val) {
    if (WARN_ON(!map->reg_read)) return -EINVAL;
    // A cache hit ends here. Volatile registers and cache misses fail in regcache_read() and go on
    // to the device.
    if (!map->cache_bypass && regcache_read(map, reg, val) == 0) return 0;
    // In cache-only mode the device must not be touched, so a value the cache cannot supply is
    // reported as busy.
    if (map->cache_only) return -EBUSY;
    if (!regmap_readable(map, reg)) return -EIO;
    int ret = map->reg_read(map->reg_context, reg, val);
    // The value read is good even if it could not be cached, so that failure does not fail the
    // read.
    if (!ret && !map->cache_bypass) ignore_result(regcache_write(map, reg, *val));
    return ret;
}

int _regmap_write(regmap* map, unsigned reg, unsigned val) {
    if (!regmap_writeable(map, reg)) return -EIO;
    // The cache is written first, and a cache error stops the device write. Bypass skips this
    // block and with it the cache_only check, which is what lets a sync reach the device.
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        if (ret) return ret;
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    if (WARN_ON(!map->reg_write)) return -EINVAL;
    return map->reg_write(map->reg_context, reg, val);
}

int _regmap_raw_write(regmap* map, unsigned reg, const void* val, size_t val_len) {
    if (WARN_ON(!map->bus)) return -EINVAL;
    size_t val_bytes = map->format.val_bytes;
    size_t val_num = val_len / val_bytes;
    // The whole run is checked before a value is cached or sent, so one refused register rejects
    // the run without side effects.
    if (map->writeable_reg)
        for (size_t i = 0; i < val_num; i++)
            if (!map->writeable_reg(map->dev, static_cast<unsigned>(reg + i * map->reg_stride))) return -EINVAL;

    if (!map->cache_bypass && map->format.parse_val) {
        for (size_t i = 0; i < val_num; i++) {
            unsigned ival = map->format.parse_val(static_cast<const u8*>(val) + i * val_bytes);
            int ret = regcache_write(map, static_cast<unsigned>(reg + i * map->reg_stride), ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", static_cast<unsigned>(reg + i),
                        ret);
                return ret;
            }
        }
        // The device write is put off until a sync, and the dirty flag records that one is due.
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }

    regmap_page_node* range = range_lookup(map, reg);
    if (range) {
        // Values left on this page. With window_len 16, range_min 0x100 and stride 1, 10 values
        // from register 0x10c split into 4 at 0x10c and 6 at 0x110.
        unsigned win_residue = range->cfg.window_len - (reg - range->cfg.range_min) % range->cfg.window_len;
        while (val_num > win_residue) {
            // Each part comes back through this function and selects its own page. After a failure
            // the earlier parts remain written.
            int ret = _regmap_raw_write(map, reg, val, win_residue * val_bytes);
            if (ret) return ret;
            reg += win_residue;
            val_num -= win_residue;
            val = static_cast<const u8*>(val) + win_residue * val_bytes;
            val_len -= win_residue * val_bytes;
            win_residue = range->cfg.window_len - (reg - range->cfg.range_min) % range->cfg.window_len;
        }
        int ret = _regmap_select_page(map, &reg, range, static_cast<unsigned>(val_num));
        if (ret) return ret;
    }

    map->format.format_reg(map->work_buf, reg, map->reg_shift);
    static_cast<u8*>(map->work_buf)[0] |= map->write_flag_mask;
    // A lone value is copied behind the header, so it goes out in one buffer and an asynchronous
    // write no longer needs the caller's memory.
    if (val != value_slot(map) && val_num == 1) {
        memcpy(value_slot(map), val, val_bytes);
        val = value_slot(map);
    }
    if (map->async && map->bus->async_write) return async_write(map, val, val_len);

    int ret;
    if (val == value_slot(map))
        ret = map->bus->write(map->bus_context, map->work_buf, header_len(map) + val_len);
    else if (map->bus->gather_write)
        ret = map->bus->gather_write(map->bus_context, map->work_buf, header_len(map), val, val_len);
    else
        ret = -ENOTSUPP;
    // Reached when the transport has no gather_write or when its call declines. Header and values
    // are then joined in a temporary buffer and sent by a plain write.
    if (ret == -ENOTSUPP) {
        size_t len = header_len(map) + val_len;
        auto* buf = static_cast<u8*>(kzalloc(len, map->alloc_flags));
        if (!buf) return -ENOMEM;
        // Only the address is copied; the pad bytes between it and the values remain zero from
        // kzalloc().
        memcpy(buf, map->work_buf, map->format.reg_bytes);
        memcpy(buf + header_len(map), val, val_len);
        ret = map->bus->write(map->bus_context, buf, len);
        kfree(buf);
    }
    return ret;
}

int regmap_read(regmap* map, unsigned reg, unsigned* val) {
    // The stride is checked before locking, so a misaligned register costs no lock and no bus
    // access.
    if (!stride_ok(map, reg)) return -EINVAL;
    map_lock(map);
    int ret = _regmap_read(map, reg, val);
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_read);

int regmap_write(regmap* map, unsigned reg, unsigned val) {
    if (!stride_ok(map, reg)) return -EINVAL;
    map_lock(map);
    int ret = _regmap_write(map, reg, val);
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_write);

int regmap_write_async(regmap* map, unsigned reg, unsigned val) {
    if (!stride_ok(map, reg)) return -EINVAL;
    map_lock(map);
    // The flag is set and cleared under the lock, so it affects this write alone. Success means
    // the write was accepted; for a queued one, the transfer's result comes from
    // regmap_async_complete().
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_write_async);

namespace {
int update_bits(regmap* map, unsigned reg, unsigned mask, unsigned val, bool* change, bool async) {
    // Read, change and write happen under one hold of the lock, so concurrent updates of different
    // bits in a register do not undo each other.
    map_lock(map);
    map->async = async;
    int ret = _regmap_update_bits(map, reg, mask, val, change);
    map->async = false;
    map_unlock(map);
    return ret;
}
}  // namespace

int regmap_update_bits(regmap* map, unsigned reg, unsigned mask, unsigned val) {
    return update_bits(map, reg, mask, val, nullptr, false);
}
EXPORT_SYMBOL(regmap_update_bits);
int regmap_update_bits_async(regmap* map, unsigned reg, unsigned mask, unsigned val) {
    return update_bits(map, reg, mask, val, nullptr, true);
}
EXPORT_SYMBOL(regmap_update_bits_async);
int regmap_update_bits_check(regmap* map, unsigned reg, unsigned mask, unsigned val, bool* change) {
    // *change is written only if the read succeeds, so callers should check the result first.
    return update_bits(map, reg, mask, val, change, false);
}
EXPORT_SYMBOL(regmap_update_bits_check);
int regmap_update_bits_check_async(regmap* map, unsigned reg, unsigned mask, unsigned val, bool* change) {
    return update_bits(map, reg, mask, val, change, true);
}
EXPORT_SYMBOL(regmap_update_bits_check_async);

int regmap_raw_write(regmap* map, unsigned reg, const void* val, size_t val_len) {
    if (!regmap_can_raw_write(map)) return -EINVAL;
    // val must hold whole values in device order; regmap_bulk_write() is the call that converts
    // from processor order.
    if (val_len % map->format.val_bytes) return -EINVAL;
    map_lock(map);
    int ret = _regmap_raw_write(map, reg, val, val_len);
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_raw_write);

int regmap_raw_write_async(regmap* map, unsigned reg, const void* val, size_t val_len) {
    if (!regmap_can_raw_write(map) || val_len % map->format.val_bytes || !stride_ok(map, reg)) return -EINVAL;
    map_lock(map);
    // Runs of several values are sent from val itself if the bus writes asynchronously, so val
    // must stay untouched until regmap_async_complete() returns.
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len);
    map->async = false;
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_raw_write_async);

int regmap_raw_read(regmap* map, unsigned reg, void* val, size_t val_len) {
    if (!map->bus || val_len % map->format.val_bytes || !stride_ok(map, reg)) return -EINVAL;
    size_t val_bytes = map->format.val_bytes;
    size_t count = val_len / val_bytes;
    map_lock(map);
    int ret = 0;
    // When the cache plays no part, the run is read in one transfer.
    if (volatile_range(map, reg, count) || map->cache_bypass || map->cache_type == REGCACHE_NONE) {
        ret = raw_read(map, reg, val, val_len);
    } else if (!map->format.format_val) {
        ret = -EINVAL;
    } else {
        // Each register may come from the cache or from the device. The values are formatted back
        // into device order, so the caller gets the same layout on both paths.
        for (size_t i = 0; i < count && !ret; i++) {
            unsigned v;
            ret = _regmap_read(map, static_cast<unsigned>(reg + i * map->reg_stride), &v);
            if (!ret) map->format.format_val(static_cast<u8*>(val) + i * val_bytes, v, 0);
        }
    }
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_raw_read);

int regmap_bulk_read(regmap* map, unsigned reg, void* val, size_t val_count) {
    if (!stride_ok(map, reg)) return -EINVAL;
    size_t val_bytes = map->format.val_bytes;
    auto* out = static_cast<u8*>(val);
    // One non-volatile register sends the whole run down the register-by-register path, where the
    // cache can answer.
    bool vol = true;
    for (size_t i = 0; i < val_count && vol; i++)
        vol = regmap_volatile(map, static_cast<unsigned>(reg + i * map->reg_stride));
    if (map->bus && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
        int ret = 0;
        if (map->use_single_rw) {
            for (size_t i = 0; i < val_count && !ret; i++)
                ret = regmap_raw_read(map, static_cast<unsigned>(reg + i * map->reg_stride), out + i * val_bytes,
                                      val_bytes);
        } else {
            ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
        }
        if (ret) return ret;
        // Raw bytes are in device order and are converted where they lie, so the caller sees
        // processor order.
        for (size_t i = 0; i < val_count; i++) map->format.parse_inplace(out + i * val_bytes);
        return 0;
    }
    for (size_t i = 0; i < val_count; i++) {
        unsigned ival;
        // The lock is taken for each register here, so a concurrent write can fall between two
        // values of the result.
        int ret = regmap_read(map, static_cast<unsigned>(reg + i * map->reg_stride), &ival);
        if (ret) return ret;
        // Copies the low val_bytes bytes of ival, which come first in memory on a little-endian
        // processor.
        memcpy(out + i * val_bytes, &ival, val_bytes);
    }
    return 0;
}
EXPORT_SYMBOL(regmap_bulk_read);

int regmap_bulk_write(regmap* map, unsigned reg, const void* val, size_t val_count) {
    // Without an in-place routine the values cannot be turned into device order for a raw
    // transfer.
    if (map->bus && !map->format.parse_inplace) return -EINVAL;
    if (!stride_ok(map, reg)) return -EINVAL;
    size_t val_bytes = map->format.val_bytes;
    const auto* in = static_cast<const u8*>(val);
    int ret = 0;
    // Here the values stay in processor order and _regmap_write() formats them one by one, all
    // under a single hold of the lock.
    if (!map->bus || map->use_single_rw) {
        map_lock(map);
        for (size_t i = 0; i < val_count && !ret; i++) {
            unsigned ival;
            switch (val_bytes) {
            case 1:
                ival = in[i];
                break;
            case 2:
                ival = reinterpret_cast<const u16*>(in)[i];
                break;
            case 4:
                ival = reinterpret_cast<const u32*>(in)[i];
                break;
            default:
                ret = -EINVAL;
                // Leads back to the loop condition, where the error just set ends the loop.
                continue;
            }
            ret = _regmap_write(map, static_cast<unsigned>(reg + i * map->reg_stride), ival);
        }
        map_unlock(map);
        return ret;
    }
    if (!val_count) return -EINVAL;
    // The conversion works in place, so it is done on a copy. Allocating before the lock is taken
    // allows GFP_KERNEL even on maps that use a spinlock.
    auto* wval = static_cast<u8*>(kmemdup(val, val_count * val_bytes, GFP_KERNEL));
    if (!wval) {
        dev_err(map->dev, "Error in memory allocation\n");
        return -ENOMEM;
    }
    for (size_t i = 0; i < val_count; i++) map->format.parse_inplace(wval + i * val_bytes);
    map_lock(map);
    ret = _regmap_raw_write(map, reg, wval, val_bytes * val_count);
    map_unlock(map);
    kfree(wval);
    return ret;
}
EXPORT_SYMBOL(regmap_bulk_write);

int regmap_multi_reg_write(regmap* map, const reg_value_pair* regs, int num_regs) {
    if (num_regs < 0) return -EINVAL;
    map_lock(map);
    int ret = _regmap_multi_reg_write(map, regs, static_cast<size_t>(num_regs));
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_multi_reg_write);

int regmap_multi_reg_write_bypassed(regmap* map, const reg_value_pair* regs, int num_regs) {
    if (num_regs < 0) return -EINVAL;
    map_lock(map);
    // The values go to the device while the cache keeps its old ones. The previous bypass setting
    // is restored, as a user may have turned it on.
    u32 bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_multi_reg_write(map, regs, static_cast<size_t>(num_regs));
    map->cache_bypass = bypass;
    map_unlock(map);
    return ret;
}
EXPORT_SYMBOL(regmap_multi_reg_write_bypassed);

int regmap_register_patch(regmap* map, const reg_value_pair* regs, int num_regs) {
    // An empty or negative patch draws one warning and counts as success.
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs)) return 0;
    size_t n = static_cast<size_t>(map->patch_regs + num_regs);
    // The array grows before the map lock is taken, so the caller must keep this from running
    // alongside another patch registration or a sync. If it cannot grow, the old patch stays in
    // force.
    auto* p = static_cast<reg_value_pair*>(krealloc(map->patch, n * sizeof(reg_value_pair), GFP_KERNEL));
    if (!p) return -ENOMEM;
    memcpy(p + map->patch_regs, regs, static_cast<size_t>(num_regs) * sizeof(reg_value_pair));
    map->patch = p;
    // The new entries are kept even if the write below fails, so the next full sync of a dirty
    // cache tries them again.
    map->patch_regs += num_regs;

    map_lock(map);
    u32 bypass = map->cache_bypass;
    // Patch values are written around the cache, which is why sync_locked() has to replay them
    // from the stored list.
    map->cache_bypass = true;
    map->async = true;
    int ret = _regmap_multi_reg_write(map, regs, static_cast<size_t>(num_regs));
    map->async = false;
    map->cache_bypass = bypass;
    map_unlock(map);
    // Waits with the lock released, because waiting may sleep. A direct write error is reported
    // ahead of a later transfer error.
    int done = regmap_async_complete(map);
    return ret ? ret : done;
}
EXPORT_SYMBOL(regmap_register_patch);

namespace {
bool async_done(regmap* map) {
    // The completion callback changes the list under the same lock, so the test cannot see it
    // halfway through a move.
    spin_irqsave_guard g(&map->async_lock);
    return list_empty(&map->async_list);
}
}  // namespace

int regmap_async_complete(regmap* map) {
    // Without asynchronous writes nothing can be pending.
    if (!map->bus || !map->bus->async_write) return 0;
    wait_event(map->async_waitq, async_done(map));
    spin_irqsave_guard g(&map->async_lock);
    // The stored error is handed out once and cleared, so a later wait does not report it again.
    // Of several failures the latest is returned.
    int ret = map->async_ret;
    map->async_ret = 0;
    return ret;
}
EXPORT_SYMBOL(regmap_async_complete);

void regmap_async_complete_cb(regmap_async* async, int ret) {
    // The transport must call this once per finished transfer. Until the record leaves async_list,
    // regmap_async_complete() keeps waiting.
    regmap* map = async->map;
    bool wake;
    {
        spin_irqsave_guard g(&map->async_lock);
        list_move(&async->list, &map->async_free);
        // Decided under the lock and acted on after it is released; waiters wake only when the
        // last transfer is done.
        wake = list_empty(&map->async_list);
        if (ret) map->async_ret = ret;
    }
    if (wake) wake_up(&map->async_waitq);
}
EXPORT_SYMBOL(regmap_async_complete_cb);

// Bit fields.
namespace {
// Turns bit positions into a shift and a mask in place: lsb 4 and msb 7 give shift 4 and mask ((1
// << 4) - 1) << 4 = 0xf0. msb must not be below lsb.
void field_init(regmap_field* f, regmap* map, const reg_field_desc& d) {
    f->map = map;
    f->reg = d.reg;
    f->shift = d.lsb;
    // All 32 bits for lsb 0 and msb 31; the shift would otherwise overflow.
    f->mask = (d.msb - d.lsb >= 31) ? ~0u : ((1u << (d.msb - d.lsb + 1)) - 1) << d.lsb;
    f->id_size = d.id_size;
    f->id_offset = d.id_offset;
}
}  // namespace

// The field keeps a bare pointer to the map, so the map must outlive it. A failed allocation
// returns an error pointer.
regmap_field* regmap_field_alloc(regmap* map, reg_field_desc desc) {
    auto* f = static_cast<regmap_field*>(kzalloc(sizeof(regmap_field), GFP_KERNEL));
    if (!f) return static_cast<regmap_field*>(ERR_PTR(-ENOMEM));
    field_init(f, map, desc);
    return f;
}
EXPORT_SYMBOL(regmap_field_alloc);

void regmap_field_free(regmap_field* field) { kfree(field); }
EXPORT_SYMBOL(regmap_field_free);

regmap_field* devm_regmap_field_alloc(device* dev, regmap* map, reg_field_desc desc) {
    // As in devm_regmap_init(), the record is allocated first, so that a finished field can be
    // handed to the device without a further failure.
    auto* p = static_cast<regmap_field**>(devres_alloc(devm_field_release, sizeof(regmap_field*), GFP_KERNEL));
    if (!p) return static_cast<regmap_field*>(ERR_PTR(-ENOMEM));
    regmap_field* f = regmap_field_alloc(map, desc);
    if (IS_ERR(f)) {
        devres_free(p);
        return f;
    }
    *p = f;
    devres_add(dev, p);
    return f;
}
EXPORT_SYMBOL(devm_regmap_field_alloc);

void devm_regmap_field_free(device* dev, regmap_field* field) {
    // Finds the device's record for this field, frees the field through devm_field_release() and
    // drops the record. The warning fires if the device has no such record.
    WARN_ON(devres_release(dev, devm_field_release, devm_field_match, field));
}
EXPORT_SYMBOL(devm_regmap_field_free);

int regmap_field_read(regmap_field* field, unsigned* val) {
    unsigned v;
    int ret = regmap_read(field->map, field->reg, &v);
    // With mask 0xf0 and shift 4, a register value of 0xa5 yields 0xa. *val is left alone if the
    // read fails.
    if (!ret) *val = (v & field->mask) >> field->shift;
    return ret;
}
EXPORT_SYMBOL(regmap_field_read);

int regmap_field_write(regmap_field* field, unsigned val) {
    // Bits of val that do not fit the field are cut off by the mask, so neighbouring fields keep
    // their contents.
    return regmap_update_bits(field->map, field->reg, field->mask, val << field->shift);
}
EXPORT_SYMBOL(regmap_field_write);

int regmap_field_update_bits(regmap_field* field, unsigned mask, unsigned val) {
    // mask and val count from the field's own lowest bit. For a field at bits 4 to 7, mask 0x3
    // becomes 0x30, and mask bits beyond the field are dropped.
    return regmap_update_bits(field->map, field->reg, (mask << field->shift) & field->mask, val << field->shift);
}
EXPORT_SYMBOL(regmap_field_update_bits);

int regmap_fields_read(regmap_field* field, unsigned id, unsigned* val) {
    // A field described without an id_size has 0 here, so the indexed calls refuse it.
    if (id >= field->id_size) return -EINVAL;
    unsigned v;
    // The instances lie id_offset registers apart: register 0x20 with an offset of 4 puts id 2 at
    // 0x28.
    int ret = regmap_read(field->map, field->reg + id * field->id_offset, &v);
    if (!ret) *val = (v & field->mask) >> field->shift;
    return ret;
}
EXPORT_SYMBOL(regmap_fields_read);

int regmap_fields_write(regmap_field* field, unsigned id, unsigned val) {
    if (id >= field->id_size) return -EINVAL;
    // Same mask and shift for each instance; only the register moves with id.
    return regmap_update_bits(field->map, field->reg + id * field->id_offset, field->mask, val << field->shift);
}
EXPORT_SYMBOL(regmap_fields_write);

int regmap_fields_update_bits(regmap_field* field, unsigned id, unsigned mask, unsigned val) {
    if (id >= field->id_size) return -EINVAL;
    // Combines the register step of the indexed calls with the mask clipping of
    // regmap_field_update_bits().
    return regmap_update_bits(field->map, field->reg + id * field->id_offset, (mask << field->shift) & field->mask,
                              val << field->shift);
}
EXPORT_SYMBOL(regmap_fields_update_bits);
