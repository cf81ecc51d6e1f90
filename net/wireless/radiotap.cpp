// Walking the fields of a radiotap header: presence words in order, each
// field aligned from the header's start, vendor namespaces skipped unless
// the caller knows them.
#include <net/ieee80211_radiotap.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>

namespace {

// Each entry holds the alignment and size of the field for the presence bit with the same index.
// ieee80211_radiotap_iterator_next reads it through current_namespace, so a new field must be
// added at its own bit position.
constexpr radiotap_align_size rtap_namespace_sizes[] = {
    {8, 8}, {1, 1}, {1, 1}, {2, 4}, {2, 2}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, {1, 1},
    {1, 1}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, {1, 1}, {1, 1}, {0, 0}, {1, 3}, {4, 8},
};
constexpr ieee80211_radiotap_namespace radiotap_ns = {
    rtap_namespace_sizes, static_cast<int>(sizeof(rtap_namespace_sizes) / sizeof(rtap_namespace_sizes[0])), 0, 0};

constexpr int RADIOTAP_NAMESPACE = 29, VENDOR_NAMESPACE = 30, EXT = 31;

// Puts the word together byte by byte, so neither the pointer's alignment nor the host's byte
// order matters. The top byte is cast before its shift because a promoted int could be shifted
// into its sign bit.
u32 get_le32(const void* p) {
    auto* b = static_cast<const u8*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<u32>(b[3]) << 24);
}

// Leaves current_namespace null when the caller gave no vendor table or none of its entries match.
// The iterator then hands out the vendor data as one opaque field.
void find_ns(ieee80211_radiotap_iterator* it, u32 oui, u8 subns) {
    it->current_namespace = nullptr;
    if (!it->_vns) return;
    for (int i = 0; i < it->_vns->n_ns; i++) {
        if (it->_vns->ns[i].oui != oui || it->_vns->ns[i].subns != subns) continue;
        it->current_namespace = &it->_vns->ns[i];
        return;
    }
}

}  // namespace

// Sets the iterator just before the first field and must succeed before
// ieee80211_radiotap_iterator_next is called. It returns -EINVAL for a buffer shorter than the
// fixed header, a nonzero version, or a length or chain of presence words that overruns.
extern "C" int ieee80211_radiotap_iterator_init(ieee80211_radiotap_iterator* it, ieee80211_radiotap_header* header,
                                                int max_length, const ieee80211_radiotap_vendor_namespaces* vns) {
    if (max_length < static_cast<int>(sizeof(ieee80211_radiotap_header))) return -EINVAL;
    if (header->it_version) return -EINVAL;
    int len = reinterpret_cast<u8*>(header)[2] | (reinterpret_cast<u8*>(header)[3] << 8);
    if (max_length < len) return -EINVAL;
    it->_rtheader = header;
    // From here on the bound is the header's own length, not the buffer's, so fields cannot run on
    // into the frame behind the header.
    it->_max_length = len;
    it->_arg_index = 0;
    it->_bitmap_shifter = get_le32(&header->it_present);
    it->_arg = reinterpret_cast<u8*>(header) + sizeof(*header);
    it->_reset_on_ext = 0;
    it->_next_bitmap = reinterpret_cast<u8*>(header) + sizeof(*header);
    it->_vns = vns;
    it->current_namespace = &radiotap_ns;
    it->is_radiotap_ns = 1;
    it->this_arg = nullptr;
    it->this_arg_index = it->this_arg_size = 0;
    it->_next_ns_data = nullptr;
    // The arguments follow the last presence word; every further word
    // lies within the header.
    if (it->_bitmap_shifter & (1u << EXT)) {
        u32 word;
        // Each word with bit 31 set is followed by another. With one extra word the arguments
        // start at offset 12 instead of 8.
        do {
            if (it->_arg + sizeof(u32) > reinterpret_cast<u8*>(header) + len) return -EINVAL;
            word = get_le32(it->_arg);
            it->_arg += sizeof(u32);
        } while (word & (1u << EXT));
    }
    return 0;
}
EXPORT_SYMBOL(ieee80211_radiotap_iterator_init);

// Returns 0 with this_arg, this_arg_index and this_arg_size describing one field, -ENOENT after
// the last one and -EINVAL when a field overruns the header.
extern "C" int ieee80211_radiotap_iterator_next(ieee80211_radiotap_iterator* it) {
    u8* const start = reinterpret_cast<u8*>(it->_rtheader);
    for (;;) {
        int hit = 0, align, size;
        int bit = it->_arg_index % 32;
        if (bit == EXT && !(it->_bitmap_shifter & 1)) return -ENOENT;
        if (!(it->_bitmap_shifter & 1)) goto next_entry;
        switch (bit) {
        case RADIOTAP_NAMESPACE:
        case EXT:
            align = 1;
            size = 0;
            break;
        case VENDOR_NAMESPACE:
            align = 2;
            size = 6;
            break;
        default:
            if (!it->current_namespace || it->_arg_index >= it->current_namespace->n_bits) {
                // Past the end of the standard table the field's size is unknown, so nothing
                // behind it can be located and the walk ends.
                if (it->current_namespace == &radiotap_ns) return -ENOENT;
                align = 0;
                size = 0;
            } else {
                align = it->current_namespace->align_size[it->_arg_index].align;
                size = it->current_namespace->align_size[it->_arg_index].size;
            }
            if (!align) {
                // A field we cannot size: skip to the next namespace's data.
                it->_arg = it->_next_ns_data;
                it->current_namespace = nullptr;
                goto next_entry;
            }
            break;
        }
        {
            // The mask needs a power-of-two alignment. At offset 13 with alignment 8 the remainder
            // is 5, so the field starts at 16.
            int pad = static_cast<int>(it->_arg - start) & (align - 1);
            if (pad) it->_arg += align - pad;
        }
        if (bit == VENDOR_NAMESPACE) {
            // Checked before the six descriptor bytes are read.
            if (it->_arg + size - start > it->_max_length) return -EINVAL;
            u32 oui = (static_cast<u32>(it->_arg[0]) << 16) | (it->_arg[1] << 8) | it->_arg[2];
            u8 subns = it->_arg[3];
            find_ns(it, oui, subns);
            int vnslen = it->_arg[4] | (it->_arg[5] << 8);
            it->_next_ns_data = it->_arg + size + vnslen;
            // For an unknown vendor the data joins the descriptor in a single field, so the next
            // field is looked for behind both.
            if (!it->current_namespace) size += vnslen;
        }
        it->this_arg_index = it->_arg_index;
        it->this_arg = it->_arg;
        it->this_arg_size = size;
        it->_arg += size;
        if (it->_arg - start > it->_max_length) return -EINVAL;
        switch (bit) {
        case VENDOR_NAMESPACE:
            it->_reset_on_ext = 1;
            it->is_radiotap_ns = 0;
            it->this_arg_index = VENDOR_NAMESPACE;
            // A known vendor's descriptor is not reported; the walk goes on to that vendor's
            // fields.
            if (!it->current_namespace) hit = 1;
            goto next_entry;
        case RADIOTAP_NAMESPACE:
            it->_reset_on_ext = 1;
            it->current_namespace = &radiotap_ns;
            it->is_radiotap_ns = 1;
            goto next_entry;
        case EXT:
            it->_bitmap_shifter = get_le32(it->_next_bitmap);
            it->_next_bitmap += sizeof(u32);
            // After a namespace change the next word counts from bit 0 again. Otherwise numbering
            // goes on, from 31 to 32, and the remainder by 32 gives bit 0 of the new word.
            if (it->_reset_on_ext)
                it->_arg_index = 0;
            else
                it->_arg_index++;
            it->_reset_on_ext = 0;
            break;
        default:
            hit = 1;
        next_entry:
            it->_bitmap_shifter >>= 1;
            it->_arg_index++;
        }
        if (hit) return 0;
    }
}
EXPORT_SYMBOL(ieee80211_radiotap_iterator_next);
