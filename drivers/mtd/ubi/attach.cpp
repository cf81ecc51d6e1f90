// Attaching: turn the raw flash into the attach information (bad, free and
// to-be-erased PEBs, which PEB holds which LEB, erase counters, the highest
// sequence number) by reading both headers of every PEB, or from a fastmap;
// then build the volume table, wear levelling and the LEB maps from it.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/math64.h>
#include <ulvek/mtd/partitions.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubi.h"

// Builds the in-memory picture of a UBI device and starts the later stages from it. ubi_attach
// drives everything: it fills one ubi_attach_info through scan_fast or scan_all, hands it to the
// volume table, wear-levelling and LEB-map setup in that order, then destroys it. During a scan,
// scan_peb sorts each PEB onto a list (free, erase, corr, alien) or, through ubi_add_to_av, into a
// tree of volumes whose nodes hold trees of LEBs. The PEB records come from the info's own slab
// cache, so they must be freed or moved on before that cache goes. Small helpers for bad-block
// reserves, data lengths and static volume checks follow.
ubi_attach_info* ubi_alloc_ai(const char* slab_name) {
    auto* ai = static_cast<ubi_attach_info*>(kzalloc(sizeof(ubi_attach_info), GFP_KERNEL));
    if (!ai) return nullptr;
    INIT_LIST_HEAD(&ai->corr);
    INIT_LIST_HEAD(&ai->free);
    INIT_LIST_HEAD(&ai->erase);
    INIT_LIST_HEAD(&ai->alien);
    ai->volumes = RB_ROOT;
    ai->min_ec = UBI_EC_LIMIT;
    ai->aeb_slab_cache = kmem_cache_create(slab_name, sizeof(ubi_ainf_peb), 0, 0, nullptr);
    if (!ai->aeb_slab_cache) {
        kfree(ai);
        return nullptr;
    }
    return ai;
}

// Gives a zeroed record that belongs to no list or tree yet; the caller links it and thereby takes
// over freeing it. Volume and LEB numbers start as EC_UNKNOWN because PEBs without a readable VID
// header have neither.
ubi_ainf_peb* ubi_alloc_aeb(ubi_attach_info* ai, int pnum, int ec) {
    auto* aeb = static_cast<ubi_ainf_peb*>(kmem_cache_zalloc(ai->aeb_slab_cache, GFP_KERNEL));
    if (!aeb) return nullptr;
    aeb->pnum = pnum;
    aeb->ec = ec;
    aeb->vol_id = EC_UNKNOWN;
    aeb->lnum = EC_UNKNOWN;
    return aeb;
}

void ubi_free_aeb(ubi_attach_info* ai, ubi_ainf_peb* aeb) { kmem_cache_free(ai->aeb_slab_cache, aeb); }

namespace {

// Postorder visits both children before their parent, and the next node is fetched before the
// current one is freed. The tree can therefore be torn down without rebalancing, but must not be
// searched meanwhile.
void destroy_av(ubi_attach_info* ai, ubi_ainf_vol* av) {
    ubi_ainf_peb *aeb, *n;
    rbtree_postorder_for_each_entry_safe(aeb, n, &av->root, rb) ubi_free_aeb(ai, aeb);
    kfree(av);
}

void free_list(ubi_attach_info* ai, list_link* head) {
    ubi_ainf_peb *aeb, *n;
    list_for_each_entry_safe(aeb, n, head, list) {
        list_del(&aeb->list);
        ubi_free_aeb(ai, aeb);
    }
}

}  // namespace

// Accepts null. The records on the lists and in the volume trees go first, since they live in the
// slab cache destroyed after them. A null cache is allowed: ubi_ai_replace leaves src in that
// state once its records have moved away.
void ubi_destroy_ai(ubi_attach_info* ai) {
    if (!ai) return;
    free_list(ai, &ai->alien);
    free_list(ai, &ai->erase);
    free_list(ai, &ai->corr);
    free_list(ai, &ai->free);
    ubi_ainf_vol *av, *n;
    rbtree_postorder_for_each_entry_safe(av, n, &ai->volumes, rb) destroy_av(ai, av);
    if (ai->aeb_slab_cache) kmem_cache_destroy(ai->aeb_slab_cache);
    kfree(ai->ech);
    kfree(ai->vid_buf);
    kfree(ai);
}

// Moves the whole content of src into dst and frees src, so the caller must not touch src
// afterwards. dst keeps its address and its two header buffers; its old lists, volumes and slab
// cache are released first.
void ubi_ai_replace(ubi_attach_info* dst, ubi_attach_info* src) {
    free_list(dst, &dst->alien);
    free_list(dst, &dst->erase);
    free_list(dst, &dst->corr);
    free_list(dst, &dst->free);
    ubi_ainf_vol *av, *n;
    rbtree_postorder_for_each_entry_safe(av, n, &dst->volumes, rb) destroy_av(dst, av);
    kmem_cache_destroy(dst->aeb_slab_cache);

    // Saved before the struct copy overwrites them. A caller in the middle of a scan may still
    // hold pointers into these buffers, and src's own pair is freed with src.
    ubi_ec_hdr* ech = dst->ech;
    void* vid_buf = dst->vid_buf;
    list_link* heads_dst[] = {&dst->corr, &dst->free, &dst->erase, &dst->alien};
    list_link* heads_src[] = {&src->corr, &src->free, &src->erase, &src->alien};
    ubi_attach_info tmp = *src;
    *dst = tmp;
    // A list head is linked from its neighbours by address, so after the plain copy the entries
    // would still point at the heads inside src. Each head in dst is made empty and the entries
    // are spliced over, which also leaves the heads in src empty.
    for (int i = 0; i < 4; i++) {
        INIT_LIST_HEAD(heads_dst[i]);
        list_splice_init(heads_src[i], heads_dst[i]);
    }
    dst->ech = ech;
    dst->vid_buf = vid_buf;
    // dst now owns the volume tree and the slab cache. Clearing both in src keeps the destroy call
    // from freeing records that dst has just taken over; what remains for it is src's header
    // buffers and the struct itself.
    src->volumes = RB_ROOT;
    src->aeb_slab_cache = nullptr;
    ubi_destroy_ai(src);
}

namespace {

// Puts a PEB on one of the lists; to_head for PEBs that should go first.
int add_to_list(ubi_attach_info* ai, int pnum, int vol_id, int lnum, int ec, bool to_head, list_link* list) {
    ubi_ainf_peb* aeb = ubi_alloc_aeb(ai, pnum, ec);
    if (!aeb) return -ENOMEM;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    if (to_head)
        list_add(&aeb->list, list);
    else
        list_add_tail(&aeb->list, list);
    return 0;
}

// Unlike add_to_list, this counts the PEB as well; late_analysis compares that count with its
// limit. The data is kept, so the record goes on corr and not on the erase list.
int add_corrupted(ubi_attach_info* ai, int pnum, int ec) {
    ubi_ainf_peb* aeb = ubi_alloc_aeb(ai, pnum, ec);
    if (!aeb) return -ENOMEM;
    ai->corr_peb_count++;
    list_add(&aeb->list, &ai->corr);
    return 0;
}

// Checks that a LEB's header agrees with what the volume's other LEBs said.
int validate_vid_hdr(ubi_device* ubi, const ubi_vid_hdr* vid_hdr, const ubi_ainf_vol* av, int pnum) {
    int vol_type = vid_hdr->vol_type;
    int vol_id = vid_hdr->vol_id.get();
    int used_ebs = vid_hdr->used_ebs.get();
    int data_pad = vid_hdr->data_pad.get();
    // The first LEB of a volume has nothing to be compared with: add_volume has just copied the
    // volume's attributes from that same header. From the second LEB on, all four fields must
    // match.
    if (av->leb_count != 0) {
        int av_vol_type = av->vol_type == UBI_DYNAMIC_VOL ? VID_TYPE_DYNAMIC : VID_TYPE_STATIC;
        if (vol_id != av->vol_id) {
            ubi_err(ubi, "inconsistent vol_id");
            goto bad;
        }
        if (vol_type != av_vol_type) {
            ubi_err(ubi, "inconsistent vol_type");
            goto bad;
        }
        if (used_ebs != av->used_ebs) {
            ubi_err(ubi, "inconsistent used_ebs");
            goto bad;
        }
        if (data_pad != av->data_pad) {
            ubi_err(ubi, "inconsistent data_pad");
            goto bad;
        }
    }
    return 0;
bad:
    ubi_err(ubi, "inconsistent VID header at PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    ubi_dump_av(av);
    return -EINVAL;
}

}  // namespace

// Finds the volume or creates an empty one, and reports through created which of the two happened.
// Null means out of memory. A new entry has only its number set; type, padding and used_ebs are
// left to the caller.
ubi_ainf_vol* ubi_add_av(ubi_attach_info* ai, int vol_id, int* created) {
    rbtree_node** p = &ai->volumes.top_node;
    rbtree_node* parent = nullptr;
    *created = 0;
    while (*p) {
        parent = *p;
        ubi_ainf_vol* av = rb_entry(parent, ubi_ainf_vol, rb);
        if (vol_id == av->vol_id) return av;
        // Larger numbers go to the left, so an in-order walk meets volumes in descending order.
        // ubi_find_av must branch the same way or it would miss existing entries. The LEB trees
        // inside a volume are sorted the other way, ascending by lnum.
        p = vol_id > av->vol_id ? &(*p)->left : &(*p)->right;
    }
    auto* av = static_cast<ubi_ainf_vol*>(kzalloc(sizeof(ubi_ainf_vol), GFP_KERNEL));
    if (!av) return nullptr;
    av->highest_lnum = av->leb_count = 0;
    av->vol_id = vol_id;
    av->root = RB_ROOT;
    if (vol_id > ai->highest_vol_id) ai->highest_vol_id = vol_id;
    rb_link_node(&av->rb, parent, p);
    rb_insert_color(&av->rb, &ai->volumes);
    ai->vols_found++;
    *created = 1;
    return av;
}

namespace {

// Only a newly created volume takes its attributes from this header. For a known one the header is
// left unchecked here, and ubi_add_to_av compares it through validate_vid_hdr.
ubi_ainf_vol* add_volume(ubi_attach_info* ai, int vol_id, int pnum, const ubi_vid_hdr* vid_hdr) {
    int created;
    ubi_ainf_vol* av = ubi_add_av(ai, vol_id, &created);
    if (!av || !created) return av;
    av->used_ebs = vid_hdr->used_ebs.get();
    av->data_pad = vid_hdr->data_pad.get();
    av->compat = vid_hdr->compat;
    av->vol_type = vid_hdr->vol_type == VID_TYPE_DYNAMIC ? UBI_DYNAMIC_VOL : UBI_STATIC_VOL;
    (void)pnum;
    return av;
}

}  // namespace

// Decides which of two PEBs claiming the same LEB is current. Negative is an error; otherwise bit
// 0 means the PEB described by vid_hdr wins, bit 1 that the winner showed bit-flips, and bit 2
// that the newer copy was corrupt. For example 3 means take the new PEB and scrub it, and 4 means
// keep the old one because the new copy is broken.
int ubi_compare_lebs(ubi_device* ubi, const ubi_ainf_peb* aeb, int pnum, const ubi_vid_hdr* vid_hdr) {
    unsigned long long sqnum2 = vid_hdr->sqnum.get();
    // Each written LEB is expected to have its own sequence number, so a tie gives no way to
    // choose and the attach fails.
    if (sqnum2 == aeb->sqnum) {
        ubi_err(ubi, "unsupported on-flash UBI format");
        return -EINVAL;
    }
    int second_is_newer = sqnum2 > aeb->sqnum;
    const ubi_vid_hdr* vh;
    ubi_vid_hdr* vidh = nullptr;
    int err, bitflips = 0, corrupted = 0;

    if (second_is_newer) {
        // Without copy_flag the newer PEB is accepted without looking at its data. With it, the
        // PEB is a copy of another one and may have been cut short by a power loss, so its data
        // must match the stored CRC before it may replace the older PEB.
        if (!vid_hdr->copy_flag) return 1;
        vh = vid_hdr;
    } else {
        if (!aeb->copy_flag) return 0;
        // The older header was not kept: read it again.
        pnum = aeb->pnum;
        vidh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
        if (!vidh) return -ENOMEM;
        err = ubi_io_read_vid_hdr(ubi, pnum, vidh, 0);
        if (err) {
            if (err == UBI_READ_BITFLIPS) {
                bitflips = 1;
            } else {
                ubi_err(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", pnum, err);
                // Positive header codes would be read by the caller as a result bit mask, so they
                // are turned into a real error.
                if (err > 0) err = -EIO;
                goto out_free;
            }
        }
        vh = vidh;
    }
    {
        int len = vh->data_size.get();
        // A length beyond the data area cannot be a good copy.
        if (len < 0 || len > ubi->leb_size) {
            corrupted = 1;
        } else {
            // peb_buf is shared by the whole device, hence the lock until the CRC has been
            // computed. ECC errors do not end the comparison: the CRC decides whether the data is
            // usable. Other read errors do.
            mutex_lock(&ubi->buf_mutex);
            err = len ? ubi_io_read_data(ubi, ubi->peb_buf, pnum, 0, len) : 0;
            if (err && err != UBI_READ_BITFLIPS && !mtd_is_eccerr(err)) {
                mutex_unlock(&ubi->buf_mutex);
                goto out_free;
            }
            if (err) bitflips = 1;
            u32 data_crc = vh->data_crc.get();
            u32 crc = ubi_crc(ubi->peb_buf, len);
            mutex_unlock(&ubi->buf_mutex);
            if (crc != data_crc) corrupted = 1;
        }
    }
    ubi_free_vid_hdr(ubi, vidh);
    // A broken copy reverses the verdict: if vid_hdr was the newer one the result is 0 | 4 = 4,
    // otherwise 1 | 4 = 5. The older PEB wins either way, and bit 2 makes the caller put the loser
    // at the head of the erase list.
    if (corrupted) return (second_is_newer ? 0 : 1) | 4;
    return second_is_newer | (bitflips << 1);

out_free:
    ubi_free_vid_hdr(ubi, vidh);
    return err;
}

// Enters one PEB with a valid VID header into its volume. If the LEB is new a record is added; if
// another PEB already holds it, ubi_compare_lebs picks one and the loser goes to the erase list.
// ec may be EC_UNKNOWN, which scan_all replaces by the mean later.
int ubi_add_to_av(ubi_device* ubi, ubi_attach_info* ai, int pnum, int ec, const ubi_vid_hdr* vid_hdr, int bitflips) {
    int vol_id = vid_hdr->vol_id.get();
    int lnum = vid_hdr->lnum.get();
    unsigned long long sqnum = vid_hdr->sqnum.get();
    ubi_ainf_vol* av = add_volume(ai, vol_id, pnum, vid_hdr);
    if (!av) return -ENOMEM;
    // scan_peb has done this for its own headers; repeating it here covers callers that come in
    // directly.
    if (ai->max_sqnum < sqnum) ai->max_sqnum = sqnum;

    rbtree_node** p = &av->root.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_ainf_peb* aeb = rb_entry(parent, ubi_ainf_peb, rb);
        if (lnum != aeb->lnum) {
            p = lnum < aeb->lnum ? &(*p)->left : &(*p)->right;
            continue;
        }
        // Two copies of one LEB: keep the current one.
        if (aeb->sqnum == sqnum && sqnum != 0) {
            ubi_err(ubi, "two LEBs with same sequence number %llu", sqnum);
            ubi_dump_aeb(aeb, 0);
            ubi_dump_vid_hdr(vid_hdr);
            return -EINVAL;
        }
        int cmp_res = ubi_compare_lebs(ubi, aeb, pnum, vid_hdr);
        if (cmp_res < 0) return cmp_res;
        if (cmp_res & 1) {
            int err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
            if (err) return err;
            // The losing PEB gets a fresh record, made from the old values before they are
            // overwritten below. The tree node is then reused for the winner: its key lnum is the
            // same, so neither the tree nor leb_count changes.
            err = add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp_res & 4, &ai->erase);
            if (err) return err;
            aeb->ec = ec;
            aeb->pnum = pnum;
            aeb->vol_id = vol_id;
            aeb->lnum = lnum;
            aeb->scrub = ((cmp_res & 2) || bitflips);
            aeb->copy_flag = vid_hdr->copy_flag;
            aeb->sqnum = sqnum;
            // last_data_size describes the highest LEB, so it has to follow when the PEB behind
            // that LEB changes.
            if (av->highest_lnum == lnum) av->last_data_size = vid_hdr->data_size.get();
            return 0;
        }
        return add_to_list(ai, pnum, vol_id, lnum, ec, cmp_res & 4, &ai->erase);
    }

    // The checks come before the allocation, so a mismatching header leaves no record behind.
    int err = validate_vid_hdr(ubi, vid_hdr, av, pnum);
    if (err) return err;
    ubi_ainf_peb* aeb = ubi_alloc_aeb(ai, pnum, ec);
    if (!aeb) return -ENOMEM;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->scrub = bitflips;
    aeb->copy_flag = vid_hdr->copy_flag;
    aeb->sqnum = sqnum;
    // The comparison includes equality because highest_lnum starts at 0: with a plain "less than",
    // a volume whose only LEB is number 0 would not get its last_data_size.
    if (av->highest_lnum <= lnum) {
        av->highest_lnum = lnum;
        av->last_data_size = vid_hdr->data_size.get();
    }
    av->leb_count++;
    rb_link_node(&aeb->rb, parent, p);
    rb_insert_color(&aeb->rb, &av->root);
    return 0;
}

ubi_ainf_vol* ubi_find_av(const ubi_attach_info* ai, int vol_id) {
    rbtree_node* p = ai->volumes.top_node;
    while (p) {
        ubi_ainf_vol* av = rb_entry(p, ubi_ainf_vol, rb);
        if (vol_id == av->vol_id) return av;
        p = vol_id > av->vol_id ? p->left : p->right;
    }
    return nullptr;
}

// Queues all PEBs of the volume for erasure and frees the volume entry, so av is gone on return.
// highest_vol_id is not lowered; self_check_ai accepts that, as it only objects to numbers above
// it.
void ubi_remove_av(ubi_attach_info* ai, ubi_ainf_vol* av) {
    while (rbtree_node* rb = av->root.top_node) {
        ubi_ainf_peb* aeb = rb_entry(rb, ubi_ainf_peb, rb);
        // The record leaves the tree before it is linked into the list, and the loop always takes
        // the current root, so rebalancing between the steps does no harm.
        rb_erase(&aeb->rb, &av->root);
        list_add_tail(&aeb->list, &ai->erase);
    }
    rb_erase(&av->rb, &ai->volumes);
    kfree(av);
    ai->vols_found--;
}

namespace {

// Erases a PEB and writes a new EC header holding ec, the counter after this erasure. Used while
// attaching, before wear levelling is set up. Returns 0 or a negative error.
int early_erase_peb(ubi_device* ubi, const ubi_attach_info* ai, int pnum, int ec) {
    (void)ai;
    if (static_cast<long long>(ec) >= UBI_EC_LIMIT) {
        ubi_err(ubi, "erase counter overflow at PEB %d, EC %d", pnum, ec);
        return -EINVAL;
    }
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
    if (!ec_hdr) return -ENOMEM;
    ec_hdr->ec.set(ec);
    // The erasure wipes the old header, so the new one has to follow it. A non-negative erase
    // result counts as success and is replaced by the result of the write.
    int err = ubi_io_sync_erase(ubi, pnum, 0);
    if (err >= 0) err = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
    kfree(ec_hdr);
    return err;
}

}  // namespace

// Takes a PEB ready for writing out of the attach information; the record is on no list afterwards
// and belongs to the caller. Free PEBs are used first, then the erase list is tried. Failure is an
// ERR_PTR, not null.
ubi_ainf_peb* ubi_early_get_peb(ubi_device* ubi, ubi_attach_info* ai) {
    if (!list_empty(&ai->free)) {
        ubi_ainf_peb* aeb = list_first_entry(&ai->free, ubi_ainf_peb, list);
        list_del(&aeb->list);
        return aeb;
    }
    ubi_ainf_peb *aeb, *tmp;
    list_for_each_entry_safe(aeb, tmp, &ai->erase, list) {
        if (aeb->ec == EC_UNKNOWN) aeb->ec = ai->mean_ec;
        // A PEB that fails to erase stays on the list and the next one is tried. With an unknown
        // counter and a mean of 41, the header is written with 42 and the record then also says
        // 42.
        if (early_erase_peb(ubi, ai, aeb->pnum, aeb->ec + 1)) continue;
        aeb->ec += 1;
        list_del(&aeb->list);
        return aeb;
    }
    ubi_err(ubi, "no free eraseblocks");
    return static_cast<ubi_ainf_peb*>(ERR_PTR(-ENOSPC));
}

namespace {

// Looks at the data of a PEB whose VID header is corrupt but whose EC
// header is fine: 0 when they are all 0xFF (a write cut short), 1 when they
// hold data (to keep untouched), or an error.
int check_corruption(ubi_device* ubi, const ubi_vid_hdr* vid_hdr, int pnum) {
    mutex_guard lock(&ubi->buf_mutex);
    memset(ubi->peb_buf, 0x00, ubi->leb_size);
    int err = ubi_io_read(ubi, ubi->peb_buf, pnum, ubi->leb_start, ubi->leb_size);
    // Unreadable or flipped data is put down to an interrupted operation, so the PEB may be
    // erased. This must precede the general error return: a negative ECC error passed on from here
    // would abort the whole attach, and a positive bit-flip code would be taken for "holds data".
    if (err == UBI_READ_BITFLIPS || mtd_is_eccerr(err)) return 0;
    if (err) return err;
    if (ubi_check_pattern(ubi->peb_buf, 0xFF, ubi->leb_size)) return 0;
    ubi_err(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
    ubi_err(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
    ubi_dump_vid_hdr(vid_hdr);
    pr_err("hexdump of PEB %d offset %d, length %d\n", pnum, ubi->leb_start, ubi->leb_size);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ubi->peb_buf, ubi->leb_size, 1);
    return 1;
}

}  // namespace

// Reads both headers of one PEB and files the PEB accordingly. vid and sqnum may be null and are
// written only when a valid VID header was found, so the caller must preset them. Returns 0 also
// for bad and corrupt PEBs; a negative result means that the attach cannot go on.
int scan_peb(ubi_device* ubi, ubi_attach_info* ai, int pnum, int* vid, unsigned long long* sqnum) {
    int bitflips = 0, ec_err = 0, err;
    long long ec = EC_UNKNOWN;
    // One pair of header buffers serves the whole scan.
    if (!ai->ech) ai->ech = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
    if (!ai->vid_buf) ai->vid_buf = kzalloc(ubi->vid_hdr_alsize, GFP_KERNEL);
    if (!ai->ech || !ai->vid_buf) return -ENOMEM;
    ubi_ec_hdr* ech = ai->ech;
    auto* vidh = reinterpret_cast<ubi_vid_hdr*>(static_cast<char*>(ai->vid_buf) + ubi->vid_hdr_shift);
    cond_resched();

    err = ubi_io_is_bad(ubi, pnum);
    if (err < 0) goto out;
    // Bad PEBs are counted but get no record. self_check_ai asks the flash about them again for
    // that reason.
    if (err) {
        ai->bad_peb_count++;
        err = 0;
        goto out;
    }

    err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
    if (err < 0) goto out;
    switch (err) {
    case 0:
        break;
    case UBI_READ_BITFLIPS:
        bitflips = 1;
        break;
    case UBI_HDR_EMPTY:
        // No EC header means no counter, so the PEB is queued for erasure and leaves before the
        // counter statistics. The count lets late_analysis recognise a blank device.
        ai->empty_peb_count++;
        err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, EC_UNKNOWN, false, &ai->erase);
        goto out;
    case UBI_HDR_EMPTY_BITFLIPS:
        ai->empty_peb_count++;
        err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, EC_UNKNOWN, true, &ai->erase);
        goto out;
    // A lost EC header is not fatal, because the VID header may still lead to valid data. Setting
    // bitflips makes a LEB found here a scrub candidate, and sends a PEB with an empty VID header
    // to the erase list.
    case UBI_HDR_BAD:
    case UBI_HDR_BAD_ECC:
        ec_err = err;
        ec = EC_UNKNOWN;
        bitflips = 1;
        break;
    default:
        ubi_err(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
        err = -EINVAL;
        goto out;
    }

    if (!ec_err) {
        if (ech->version != UBI_FORMAT_VERSION) {
            ubi_err(ubi, "this UBI version is %d, image version is %d", UBI_FORMAT_VERSION, ech->version);
            err = -EINVAL;
            goto out;
        }
        ec = static_cast<long long>(ech->ec.get());
        if (ec > UBI_EC_LIMIT) {
            ubi_err(ubi, "erase counter overflow, max is %d", static_cast<int>(UBI_EC_LIMIT));
            ubi_dump_ec_hdr(ech);
            err = -EINVAL;
            goto out;
        }
        int image_seq = ech->image_seq.get();
        // The first non-zero image number becomes the device's own, and a PEB with 0 is accepted
        // beside it. Reading 0, 7, 7, 9 therefore adopts 7 at the second PEB and fails at the
        // fourth, which belongs to another image.
        if (!ubi->image_seq) ubi->image_seq = image_seq;
        if (image_seq && ubi->image_seq != image_seq) {
            ubi_err(ubi, "bad image sequence number %d in PEB %d, expected %d", image_seq, pnum, ubi->image_seq);
            ubi_dump_ec_hdr(ech);
            err = -EINVAL;
            goto out;
        }
    }

    err = ubi_io_read_vid_hdr(ubi, pnum, vidh, 0);
    if (err < 0) goto out;
    switch (err) {
    case 0:
        break;
    case UBI_READ_BITFLIPS:
        bitflips = 1;
        break;
    case UBI_HDR_BAD_ECC:
        // Counted only if both headers failed with ECC errors. late_analysis adds these to the
        // empty PEBs and tolerates up to two of them on a blank device.
        if (ec_err == UBI_HDR_BAD_ECC) ai->maybe_bad_peb_count++;
        [[fallthrough]];
    case UBI_HDR_BAD:
        // With both headers unreadable nothing ties the PEB to a volume, so it is erased. If the
        // EC header was good, the data decides: all 0xFF means a write cut short, anything else is
        // preserved on the corr list.
        if (ec_err) {
            err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, ec, true, &ai->erase);
        } else {
            err = check_corruption(ubi, vidh, pnum);
            if (err < 0) goto out;
            if (!err)
                err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, ec, true, &ai->erase);
            else
                err = add_corrupted(ai, pnum, ec);
        }
        if (err) goto out;
        goto adjust_mean_ec;
    case UBI_HDR_EMPTY_BITFLIPS:
        err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, ec, true, &ai->erase);
        if (err) goto out;
        goto adjust_mean_ec;
    case UBI_HDR_EMPTY:
        // A PEB counts as free only if its EC header was read without any trouble; otherwise it is
        // erased first, which also gives it a new EC header.
        if (ec_err || bitflips)
            err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, ec, true, &ai->erase);
        else
            err = add_to_list(ai, pnum, EC_UNKNOWN, EC_UNKNOWN, ec, false, &ai->free);
        if (err) goto out;
        goto adjust_mean_ec;
    default:
        ubi_err(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
        err = -EINVAL;
        goto out;
    }

    {
        int vol_id = vidh->vol_id.get();
        if (vid) *vid = vol_id;
        if (sqnum) *sqnum = vidh->sqnum.get();
        // Every header read counts, those of PEBs about to be erased too (a
        // fastmap that was torn or replaced): until the erasure, a number
        // handed out again would stand twice on the flash.
        if (ai->max_sqnum < vidh->sqnum.get()) ai->max_sqnum = vidh->sqnum.get();
        // Internal volumes this code does not know state in their compat field how to treat them:
        // erase, go read-only, leave alone or refuse. Fastmap volumes pass here too, but the
        // message about a deleted volume is left out for them.
        if (vol_id > UBI_VOLUME_SLOTS && vol_id != VTBL_VOLUME_ID) {
            int lnum = vidh->lnum.get();
            switch (vidh->compat) {
            case COMPAT_DELETE:
                if (!ubi_is_fm_vol(vol_id))
                    ubi_msg(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it", vol_id, lnum);
                err = add_to_list(ai, pnum, vol_id, lnum, ec, true, &ai->erase);
                goto out;
            case COMPAT_READ_ONLY:
                ubi_msg(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode", vol_id,
                        lnum);
                ubi->ro_mode = 1;
                // This leaves only the inner switch, so the LEB is still entered into its volume
                // below.
                break;
            case COMPAT_PRESERVE:
                ubi_msg(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
                err = add_to_list(ai, pnum, vol_id, lnum, ec, false, &ai->alien);
                if (!err) ai->alien_peb_count++;
                goto out;
            case COMPAT_REJECT:
                ubi_err(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
                err = -EINVAL;
                goto out;
            }
        }
        if (ec_err) ubi_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);
        err = ubi_add_to_av(ubi, ai, pnum, static_cast<int>(ec), vidh, bitflips);
        if (err) goto out;
    }

// Reached for PEBs that were filed on a list as well as for those in a volume. PEBs whose counter
// is unknown are left out, as EC_UNKNOWN would distort the sum and the minimum.
adjust_mean_ec:
    if (!ec_err) {
        ai->ec_sum += ec;
        ai->ec_count++;
        if (ec > ai->max_ec) ai->max_ec = static_cast<int>(ec);
        if (ec < ai->min_ec) ai->min_ec = static_cast<int>(ec);
    }
    err = 0;
out:
    return err;
}

namespace {

// Judges the scan as a whole: refuses a device with too many corrupt PEBs or one that seems to
// hold foreign data, and marks a blank one as empty. Bad and alien PEBs are left out of the total.
int late_analysis(ubi_device* ubi, ubi_attach_info* ai) {
    int peb_count = ubi->peb_count - ai->bad_peb_count - ai->alien_peb_count;
    // One twentieth of the PEBs, or 8 where that gives 0: 1000 PEBs give a limit of 50, 19 PEBs
    // give 8. Reaching the limit is already too many.
    int max_corr = peb_count / 20 ?: 8;
    if (ai->corr_peb_count) {
        ubi_err(ubi, "%d PEBs are corrupted and preserved", ai->corr_peb_count);
        pr_err("Corrupted PEBs are:");
        ubi_ainf_peb* aeb;
        list_for_each_entry(aeb, &ai->corr, list) pr_cont(" %d", aeb->pnum);
        pr_cont("\n");
        if (ai->corr_peb_count >= max_corr) {
            ubi_err(ubi, "too many corrupted PEBs, refusing");
            return -EINVAL;
        }
    }
    // True when not one PEB had usable headers. With 100 PEBs, 98 empty and 2 doubtful ones still
    // make an empty device, while 97 and 3 are refused. A blank device gets a random image number
    // of its own.
    if (ai->empty_peb_count + ai->maybe_bad_peb_count == peb_count) {
        if (ai->maybe_bad_peb_count <= 2) {
            ai->is_empty = 1;
            ubi_msg(ubi, "empty MTD device detected");
            get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
        } else {
            ubi_err(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
            return -EINVAL;
        }
    }
    return 0;
}

int self_check_ai(ubi_device* ubi, ubi_attach_info* ai);

}  // namespace

// Scans from PEB start to the end, adding to what ai already holds, then works out the mean
// counter and checks the result. With start above 0, ai must already contain the PEBs below it, or
// the totals and the final check would not add up.
int scan_all(ubi_device* ubi, ubi_attach_info* ai, int start) {
    for (int pnum = start; pnum < ubi->peb_count; pnum++) {
        cond_resched();
        int err = scan_peb(ubi, ai, pnum, nullptr, nullptr);
        if (err < 0) return err;
    }
    ubi_msg(ubi, "scanning is finished");
    // Division is skipped when no counter was readable; the mean then stays 0.
    if (ai->ec_count) ai->mean_ec = static_cast<int>(div_u64(ai->ec_sum, ai->ec_count));
    int err = late_analysis(ubi, ai);
    if (err) return err;

    // Records whose erase counter was unreadable get the mean.
    ubi_ainf_vol* av;
    for (ubi_ainf_vol* v : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes)) {
        av = v;
        ubi_ainf_peb *aeb, *n;
        rbtree_postorder_for_each_entry_safe(aeb, n, &av->root, rb) if (aeb->ec == EC_UNKNOWN) aeb->ec = ai->mean_ec;
    }
    ubi_ainf_peb* aeb;
    list_for_each_entry(aeb, &ai->free, list) if (aeb->ec == EC_UNKNOWN) aeb->ec = ai->mean_ec;
    list_for_each_entry(aeb, &ai->corr, list) if (aeb->ec == EC_UNKNOWN) aeb->ec = ai->mean_ec;
    list_for_each_entry(aeb, &ai->erase, list) if (aeb->ec == EC_UNKNOWN) aeb->ec = ai->mean_ec;
    return self_check_ai(ubi, ai);
}

namespace {

// Scans PEBs 0 .. 63 for the newest fastmap anchor and attaches from it.
int scan_fast(ubi_device* ubi, ubi_attach_info** ai) {
    int fm_anchor = -1;
    unsigned long long max_sqnum = 0;
    for (int pnum = 0; pnum < FM_ANCHOR_LIMIT; pnum++) {
        // Preset for each PEB, since scan_peb leaves both alone when there is no valid VID header;
        // otherwise the values of the previous PEB would be used again.
        int vol_id = -1;
        unsigned long long sqnum = 0;
        cond_resched();
        int err = scan_peb(ubi, *ai, pnum, &vol_id, &sqnum);
        if (err < 0) return err;
        if (vol_id == FM_SUPER_VOLUME_ID && sqnum > max_sqnum) {
            max_sqnum = sqnum;
            fm_anchor = pnum;
        }
    }
    if (fm_anchor < 0) return UBI_NO_FASTMAP;
    return ubi_scan_fastmap(ubi, *ai, fm_anchor);
}

}  // namespace

// Any failure undoes the stages set up so far. With force_scan set, a fastmap is not looked for.
int ubi_attach(ubi_device* ubi, int force_scan) {
    ubi_attach_info* ai = ubi_alloc_ai("ubi_aeb_slab_cache");
    if (!ai) return -ENOMEM;
    int err;
    // A device this small fits entirely into the anchor range, so a fastmap would spare no
    // reading.
    if (ubi->peb_count <= FM_ANCHOR_LIMIT) {
        ubi->fm_disabled = 1;
        force_scan = 1;
    }
    if (force_scan) {
        err = scan_all(ubi, ai, 0);
    } else {
        err = scan_fast(ubi, &ai);
        // Positive codes and ECC errors mean that the fastmap cannot be used, and a scan replaces
        // it. Other negative errors, such as lack of memory, end the attach.
        if (err > 0 || mtd_is_eccerr(err)) {
            if (err != UBI_NO_FASTMAP) {
                // The failed fastmap may have left ai partly filled, so everything is dropped and
                // the scan starts at PEB 0. When there was simply no fastmap, the first PEBs are
                // already filed and are not read again.
                ubi_destroy_ai(ai);
                ai = ubi_alloc_ai("ubi_aeb_slab_cache2");
                if (!ai) return -ENOMEM;
                err = scan_all(ubi, ai, 0);
            } else {
                err = scan_all(ubi, ai, FM_ANCHOR_LIMIT);
            }
        }
    }
    if (err) goto out_ai;

    ubi->bad_peb_count = ai->bad_peb_count;
    ubi->good_peb_count = ubi->peb_count - ubi->bad_peb_count;
    ubi->corr_peb_count = ai->corr_peb_count;
    ubi->max_ec = ai->max_ec;
    ubi->mean_ec = ai->mean_ec;

    err = ubi_read_volume_table(ubi, ai);
    if (err) goto out_ai;
    err = ubi_wl_init(ubi, ai);
    if (err) goto out_vtbl;
    err = ubi_eba_init(ubi, ai);
    if (err) goto out_wl;

    // With checks enabled, a device attached from a fastmap is scanned in full a second time, into
    // a separate info, and the LEB maps are compared with what the flash says.
    if (ubi->fm && ubi->chk_gen) {
        ubi_attach_info* scan_ai = ubi_alloc_ai("ubi_ckh_aeb_slab_cache");
        if (!scan_ai) {
            err = -ENOMEM;
            goto out_wl;
        }
        err = scan_all(ubi, scan_ai, 0);
        if (!err) err = self_check_eba(ubi, ai, scan_ai);
        ubi_destroy_ai(scan_ai);
        if (err) goto out_wl;
    }
    ubi_destroy_ai(ai);
    return 0;

// The labels fall through and undo the stages in reverse order; each one is entered by the failure
// of the stage after it. ai is destroyed on every path that gets here.
out_wl:
    ubi_wl_close(ubi);
out_vtbl:
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
out_ai:
    ubi_destroy_ai(ai);
    return err;
}

// Gives the number of bad PEBs to expect, from a rate per 1024 PEBs; a rate of 0 selects the
// default. It reads only the size of the flash, not the number of blocks that are bad now.
int ubi_calc_bad_peb_limit(ubi_device* ubi, int max_beb_per1024) {
    if (!max_beb_per1024) max_beb_per1024 = UBI_DEFAULT_BEB_PER1024;
    // The whole chip's size: partitions share its bad blocks.
    u64 device_size = mtd_get_device_size(ubi->mtd);
    int device_pebs = static_cast<int>(div_u64(device_size, ubi->peb_size));
    int m = max_beb_per1024;
    // Whole groups of 1024 and the remainder are multiplied separately, which keeps the products
    // small. 4096 PEBs at a rate of 20 give 4 * 20 + 0 = 80.
    int limit = (device_pebs / 1024) * m + ((device_pebs % 1024) * m) / 1024;
    // Round up.
    if ((limit / m) * 1024 + ((limit % m) * 1024) / m < device_pebs) limit += 1;
    return limit;
}

// The reserve shrinks as blocks go bad, since those have used up their share: a limit of 80 with 3
// bad PEBs leaves 77 to reserve. This sets the target only; ubi_update_reserved moves the PEBs.
void ubi_calculate_reserved(ubi_device* ubi) {
    ubi->beb_rsvd_level = ubi->bad_peb_limit - ubi->bad_peb_count;
    if (ubi->beb_rsvd_level < 0) {
        ubi->beb_rsvd_level = 0;
        ubi_warn(ubi,
                 "number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB "
                 "handling, will use available PEBs (if any)",
                 ubi->bad_peb_count, ubi->bad_peb_limit);
    }
}

// Tops up the bad-block reserve from the available PEBs as far as they reach. What leaves
// avail_pebs is added to rsvd_pebs, so their sum stays the same. With a level of 77, 70 reserved
// and 5 available, 5 are moved and 2 remain wanting.
void ubi_update_reserved(ubi_device* ubi) {
    int need = ubi->beb_rsvd_level - ubi->beb_rsvd_pebs;
    if (need <= 0 || ubi->avail_pebs == 0) return;
    need = min(need, ubi->avail_pebs);
    ubi->avail_pebs -= need;
    ubi->rsvd_pebs += need;
    ubi->beb_rsvd_pebs += need;
    ubi_msg(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

// Finds how much of the buffer must be written when trailing 0xFF bytes are dropped, since erased
// flash already reads as 0xFF. length must be a multiple of min_io_size, a power of two. With
// units of 512 and the last other byte at offset 600, the result is 1024; a buffer of nothing but
// 0xFF gives 0.
int ubi_calc_data_len(const ubi_device* ubi, const void* buf, int length) {
    ubi_assert(!(length & (ubi->min_io_size - 1)));
    const u8* b = static_cast<const u8*>(buf);
    int i;
    for (i = length - 1; i >= 0; i--)
        if (b[i] != 0xFF) break;
    return ALIGN_UP(i + 1, ubi->min_io_size);
}

int ubi_check_pattern(const void* buf, u8 patt, int size) {
    const u8* b = static_cast<const u8*>(buf);
    for (int i = 0; i < size; i++)
        if (b[i] != patt) return 0;
    return 1;
}

// Reads a static volume from end to end. Returns 0 if it is good or dynamic, 1 if some LEB is
// damaged, and a negative error if the check itself failed. Callers must therefore tell 1 from an
// error.
int ubi_check_volume(ubi_device* ubi, int vol_id) {
    ubi_volume* vol = ubi->volumes[vol_id];
    if (vol->vol_type != UBI_STATIC_VOL) return 0;
    void* buf = vmalloc(vol->usable_leb_size);
    if (!buf) return -ENOMEM;
    int err = 0;
    for (int i = 0; i < vol->used_ebs; i++) {
        cond_resched();
        // The last LEB may be partly filled, so only its last_eb_bytes are read.
        int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
        if (err) {
            if (mtd_is_eccerr(err)) err = 1;
            break;
        }
    }
    vfree(buf);
    return err;
}

namespace {

// Does nothing unless chk_gen is set. It checks the records against each other first, then against
// the VID headers on the flash, and last that each PEB is accounted for. err starts as -EINVAL, so
// the consistency failures can jump straight out.
int self_check_ai(ubi_device* ubi, ubi_attach_info* ai) {
    if (!ubi->chk_gen) return 0;
    int vols_found = 0;
    u8* buf = nullptr;
    ubi_vid_hdr* vidh = nullptr;
    int err = -EINVAL;
    for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes)) {
        cond_resched();
        vols_found++;
        int leb_count = 0;
        ubi_ainf_peb* last = nullptr;
        if (ai->is_empty) {
            ubi_err(ubi, "bad is_empty flag");
            goto bad_av;
        }
        if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 || av->used_ebs < 0 ||
            av->data_pad < 0 || av->compat < 0) {
            ubi_err(ubi, "negative values");
            goto bad_av;
        }
        if (av->vol_id >= UBI_VOLUME_SLOTS && av->vol_id < UBI_FIRST_INTERNAL_ID) {
            ubi_err(ubi, "bad vol_id");
            goto bad_av;
        }
        if (av->vol_id > ai->highest_vol_id) {
            ubi_err(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id, av->vol_id);
            goto bad_av;
        }
        if (av->vol_type != UBI_DYNAMIC_VOL && av->vol_type != UBI_STATIC_VOL) {
            ubi_err(ubi, "bad vol_type");
            goto bad_av;
        }
        if (av->data_pad > ubi->leb_size / 2) {
            ubi_err(ubi, "bad data_pad");
            goto bad_av;
        }
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root)) {
            cond_resched();
            // The LEB tree is walked in ascending order, so after the loop this is the LEB with
            // the highest number, which must equal highest_lnum.
            last = aeb;
            leb_count++;
            if (aeb->pnum < 0 || aeb->ec < 0) {
                ubi_err(ubi, "negative values");
                goto bad_aeb;
            }
            if (aeb->ec < ai->min_ec) {
                ubi_err(ubi, "bad ai->min_ec (%d), %d found", ai->min_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->ec > ai->max_ec) {
                ubi_err(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
                goto bad_aeb;
            }
            if (aeb->pnum >= ubi->peb_count) {
                ubi_err(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_count);
                goto bad_aeb;
            }
            // Static volumes have a fixed number of LEBs, so lnum must lie below used_ebs; for
            // dynamic ones the field has to be 0.
            if (av->vol_type == UBI_STATIC_VOL) {
                if (aeb->lnum >= av->used_ebs) {
                    ubi_err(ubi, "bad lnum or used_ebs");
                    goto bad_aeb;
                }
            } else if (av->used_ebs != 0) {
                ubi_err(ubi, "non-zero used_ebs");
                goto bad_aeb;
            }
            if (aeb->lnum > av->highest_lnum) {
                ubi_err(ubi, "incorrect highest_lnum or lnum");
                goto bad_aeb;
            }
            continue;
        bad_aeb:
            ubi_err(ubi, "bad attaching information about LEB %d", aeb->lnum);
            ubi_dump_aeb(aeb, 0);
            ubi_dump_av(av);
            goto out;
        }
        if (av->leb_count != leb_count) {
            ubi_err(ubi, "bad leb_count, %d objects in the tree", leb_count);
            goto bad_av;
        }
        if (!last) continue;
        if (last->lnum != av->highest_lnum) {
            ubi_err(ubi, "bad highest_lnum");
            goto bad_av;
        }
        continue;
    bad_av:
        ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
        ubi_dump_av(av);
        goto out;
    }
    if (vols_found != ai->vols_found) {
        ubi_err(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
        goto out;
    }

    vidh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    if (!vidh) {
        err = -ENOMEM;
        goto out;
    }
    for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes)) {
        ubi_ainf_peb* last = nullptr;
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root)) {
            cond_resched();
            last = aeb;
            int e = ubi_io_read_vid_hdr(ubi, aeb->pnum, vidh, 1);
            if (e && e != UBI_READ_BITFLIPS) {
                ubi_err(ubi, "VID header is not OK (%d)", e);
                err = e > 0 ? -EIO : e;
                goto out;
            }
            int vol_type = vidh->vol_type == VID_TYPE_DYNAMIC ? UBI_DYNAMIC_VOL : UBI_STATIC_VOL;
            if (aeb->sqnum != vidh->sqnum.get()) {
                ubi_err(ubi, "bad sqnum %llu", aeb->sqnum);
                goto bad_vid_hdr;
            }
            if (av->vol_id != static_cast<int>(vidh->vol_id.get())) {
                ubi_err(ubi, "bad vol_id %d", av->vol_id);
                goto bad_vid_hdr;
            }
            if (av->compat != vidh->compat) {
                ubi_err(ubi, "bad compat %d", vidh->compat);
                goto bad_vid_hdr;
            }
            if (aeb->lnum != static_cast<int>(vidh->lnum.get())) {
                ubi_err(ubi, "bad lnum %d", aeb->lnum);
                goto bad_vid_hdr;
            }
            if (av->used_ebs != static_cast<int>(vidh->used_ebs.get())) {
                ubi_err(ubi, "bad used_ebs %d", av->used_ebs);
                goto bad_vid_hdr;
            }
            if (av->data_pad != static_cast<int>(vidh->data_pad.get())) {
                ubi_err(ubi, "bad data_pad %d", av->data_pad);
                goto bad_vid_hdr;
            }
            if (vol_type != av->vol_type) {
                ubi_err(ubi, "bad vol_type");
                goto bad_vid_hdr;
            }
            continue;
        bad_vid_hdr:
            ubi_err(ubi, "bad attaching information about volume %d", av->vol_id);
            ubi_dump_av(av);
            ubi_dump_vid_hdr(vidh);
            goto out;
        }
        if (!last) continue;
        // vidh still holds the header read last, which is that of the highest LEB, so it can be
        // compared with the volume's highest_lnum and last_data_size.
        if (av->highest_lnum != static_cast<int>(vidh->lnum.get())) {
            ubi_err(ubi, "bad highest_lnum %d", av->highest_lnum);
            goto out;
        }
        if (av->last_data_size != static_cast<int>(vidh->data_size.get())) {
            ubi_err(ubi, "bad last_data_size %d", av->last_data_size);
            goto out;
        }
    }

    // One byte for each PEB, zeroed. Bad PEBs and all those found in a tree or on a list are
    // marked; a byte still 0 afterwards is a PEB that the scan lost.
    buf = static_cast<u8*>(kzalloc(ubi->peb_count, GFP_KERNEL));
    if (!buf) {
        err = -ENOMEM;
        goto out;
    }
    for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
        int e = ubi_io_is_bad(ubi, pnum);
        if (e < 0) {
            err = e;
            goto out;
        }
        if (e) buf[pnum] = 1;
    }
    for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes))
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root)) buf[aeb->pnum] = 1;
    {
        ubi_ainf_peb* aeb;
        list_for_each_entry(aeb, &ai->free, list) buf[aeb->pnum] = 1;
        list_for_each_entry(aeb, &ai->corr, list) buf[aeb->pnum] = 1;
        list_for_each_entry(aeb, &ai->erase, list) buf[aeb->pnum] = 1;
        list_for_each_entry(aeb, &ai->alien, list) buf[aeb->pnum] = 1;
    }
    err = 0;
    for (int pnum = 0; pnum < ubi->peb_count; pnum++) {
        if (!buf[pnum]) {
            ubi_err(ubi, "PEB %d is not referred", pnum);
            // The loop goes on after a hit, so that the log names all the lost PEBs at once.
            err = -EINVAL;
        }
    }
out:
    kfree(buf);
    ubi_free_vid_hdr(ubi, vidh);
    if (err) dump_stack();
    return err;
}

}  // namespace
