// UBIFS LEB scanning: the valid nodes of one LEB, and proof that the rest
// of it is erased. Anything unexplained is corruption (-EUCLEAN), which the
// caller may hand to recovery.
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubifs.h"

// Bytes of a corrupt LEB shown in the kernel log: the header and a short
// prefix of the payload, which may be a user's file contents.
constexpr int CORRUPTION_DUMP_LEN = 64;

// Classifies what lies at buf. A positive result is a number of padding bytes to step over.
// ubifs_scan_buffer relies on the SCANNED_ codes being zero or negative to tell them from such a
// count. The magic is read before len is looked at, so buf needs at least four readable bytes,
// which that caller's len >= 8 test guarantees.
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet) {
    const ubifs_node_header* ch = static_cast<const ubifs_node_header*>(buf);
    u32 magic = ch->magic;
    // Erased flash reads as all ones, so this magic means that nothing was written here.
    if (magic == 0xFFFFFFFF) return SCANNED_EMPTY_SPACE;
    if (magic != UBIFS_NODE_MAGIC) {
        // Gaps too small for a pad node are filled with plain padding bytes, so counting stops at
        // that node's size. The run must be a nonzero multiple of 8: 16 such bytes return 16,
        // while 13 are garbage.
        int max = len < UBIFS_PAD_NODE_SZ ? len : UBIFS_PAD_NODE_SZ;
        const u8* p = static_cast<const u8*>(buf);
        int n = 0;
        while (n < max && p[n] == UBIFS_PADDING_BYTE) n++;
        if (!n || (n & 7)) return SCANNED_GARBAGE;
        return n;
    }
    // A header cut off by the end of the LEB has to be rejected before ubifs_check_node looks at
    // its fields.
    if (len < UBIFS_CH_SZ) return SCANNED_GARBAGE;
    if (ubifs_check_node(c, buf, lnum, offs, quiet, 1)) return SCANNED_A_CORRUPT_NODE;
    if (ch->node_type != UBIFS_PAD_NODE) return SCANNED_A_NODE;

    const ubifs_pad_node* pad = static_cast<const ubifs_pad_node*>(buf);
    int pad_len = static_cast<int>(pad->pad_len);
    int node_len = static_cast<int>(ch->len);
    // The end of the padding is checked here because the caller advances by the returned sum
    // without a check of its own.
    if (pad_len < 0 || offs + node_len + pad_len > c->leb_size) {
        if (!quiet) {
            ubifs_err(c, "bad pad node at LEB %d:%d", lnum, offs);
            ubifs_dump_node(c, pad);
        }
        return SCANNED_A_BAD_PAD_NODE;
    }
    // Nodes start on 8-byte boundaries. A 28-byte node with pad_len 36 covers 64 bytes and passes;
    // with pad_len 35 it covers 63 and fails.
    if ((node_len + pad_len) & 7) {
        if (!quiet) ubifs_err(c, "bad padding length %d - %d", offs, offs + node_len + pad_len);
        return SCANNED_A_BAD_PAD_NODE;
    }
    return node_len + pad_len;
}

ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf) {
    auto* sleb = static_cast<ubifs_scan_leb*>(kzalloc(sizeof(ubifs_scan_leb), GFP_NOFS));
    if (!sleb) return static_cast<ubifs_scan_leb*>(ERR_PTR(-ENOMEM));
    sleb->lnum = lnum;
    INIT_LIST_HEAD(&sleb->nodes);
    sleb->buf = sbuf;
    // Data lands at its own LEB offset within sbuf, so sbuf must hold a whole LEB even when offs
    // is not zero. -EBADMSG is let through: the bytes arrived with an ECC error, and the check of
    // each node decides which are usable.
    int err = ubifs_leb_read(c, lnum, static_cast<u8*>(sbuf) + offs, offs, c->leb_size - offs, 0);
    if (err && err != -EBADMSG) {
        ubifs_err(c, "cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
        kfree(sleb);
        return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
    }
    return sleb;
}

void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int, int offs) {
    ubifs_assert(offs % c->min_io_size == 0);
    sleb->endpt = (offs + c->min_io_size - 1) & ~(c->min_io_size - 1);
}

int ubifs_add_snod(const ubifs_info*, ubifs_scan_leb* sleb, void* buf, int offs) {
    const ubifs_node_header* ch = static_cast<const ubifs_node_header*>(buf);
    auto* snod = static_cast<ubifs_scan_node*>(kmalloc(sizeof(ubifs_scan_node), GFP_NOFS));
    if (!snod) return -ENOMEM;
    snod->sqnum = ch->sqnum;
    snod->type = ch->node_type;
    snod->offs = offs;
    snod->len = ch->len;
    // The node is not copied, so the scan buffer must outlive the list.
    snod->node = buf;
    switch (ch->node_type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
        // These nodes keep their key right after the common header.
        key_read(static_cast<const u8*>(buf) + UBIFS_CH_SZ, &snod->key);
        break;
    default:
        invalid_key_init(&snod->key);
        break;
    }
    list_add_tail(&snod->list, &sleb->nodes);
    sleb->nodes_cnt++;
    return 0;
}

void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, const void* buf) {
    ubifs_err(c, "corruption at LEB %d:%d", lnum, offs);
    int len = c->leb_size - offs;
    // Near the end of the LEB there may be less to show: at 40 bytes before it, 40 are dumped.
    if (len > CORRUPTION_DUMP_LEN) len = CORRUPTION_DUMP_LEN;
    ubifs_err(c, "first %d bytes from LEB %d:%d", len, lnum, offs);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, buf, len, true);
}

ubifs_scan_leb* ubifs_scan_buffer(const ubifs_info* c, ubifs_scan_leb* sleb, int offs, int quiet) {
    int lnum = sleb->lnum;
    u8* buf = static_cast<u8*>(sleb->buf) + offs;
    int len = c->leb_size - offs;
    int err = 0;

    // Fewer than 8 bytes cannot hold another node; such a tail falls through to the erased-space
    // check below.
    while (len >= 8) {
        cond_resched();
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCANNED_EMPTY_SPACE) break;
        switch (ret) {
        case SCANNED_GARBAGE:
            ubifs_err(c, "garbage");
            goto corrupted;
        case SCANNED_A_NODE:
            break;
        case SCANNED_A_CORRUPT_NODE:
        case SCANNED_A_BAD_PAD_NODE:
            ubifs_err(c, "bad node");
            goto corrupted;
        default:
            ubifs_err(c, "unknown");
            err = -EINVAL;
            goto error;
        }
        err = ubifs_add_snod(c, sleb, buf, offs);
        if (err) goto error;
        // The length in the header leaves out alignment: a 61-byte node moves the scan by 64.
        int node_len = ubifs_align8(static_cast<const ubifs_node_header*>(static_cast<void*>(buf))->len);
        offs += node_len;
        buf += node_len;
        len -= node_len;
    }

    // Flash is written in whole min_io_size units, so erased space has to start on such a
    // boundary. With 2048-byte units, erased bytes from 5000 on mean that a unit is incomplete.
    if (offs % c->min_io_size) {
        if (!quiet) ubifs_err(c, "empty space starts at non-aligned offset %d", offs);
        goto corrupted;
    }
    ubifs_end_scan(c, sleb, lnum, offs);
    {
        const u8* p = buf;
        int left = len;
        // Four words at a time while all are erased (most of a LEB may be),
        // then word and byte steps find where they are not.
        for (; left > 16; left -= 16, p += 16) {
            const u32* w = reinterpret_cast<const u32*>(p);
            if ((w[0] & w[1] & w[2] & w[3]) != 0xFFFFFFFF) break;
        }
        for (; left > 4; left -= 4, p += 4)
            if (*reinterpret_cast<const u32*>(p) != 0xFFFFFFFF) break;
        for (; left > 0; left--, p++)
            if (*p != 0xFF) {
                // offs and buf move to the first byte that is not erased, so that the log names
                // and dumps the exact spot.
                offs += static_cast<int>(p - buf);
                if (!quiet) ubifs_err(c, "corrupt empty space at LEB %d:%d", lnum, offs);
                buf = const_cast<u8*>(p);
                goto corrupted;
            }
    }
    return sleb;

corrupted:
    if (!quiet) {
        ubifs_scanned_corruption(c, lnum, offs, buf);
        ubifs_err(c, "LEB %d scanning failed", lnum);
    }
    ubifs_scan_destroy(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(-EUCLEAN));

error:
    ubifs_err(c, "LEB %d scanning failed, error %d", lnum, err);
    ubifs_scan_destroy(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
}

ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet) {
    ubifs_scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    if (IS_ERR(sleb)) return sleb;
    return ubifs_scan_buffer(c, sleb, offs, quiet);
}

// Frees the node descriptors and sleb itself, but not the scan buffer, which stays with the
// caller.
void ubifs_scan_destroy(ubifs_scan_leb* sleb) {
    ubifs_scan_node *snod, *tmp;
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
        list_del(&snod->list);
        kfree(snod);
    }
    kfree(sleb);
}
