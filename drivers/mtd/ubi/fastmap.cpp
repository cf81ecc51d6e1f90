// Fastmap: a snapshot of the attach information kept in an internal volume
// (an anchor PEB among the first 64 and up to 31 data PEBs), so that
// attaching reads the first 64 PEBs, the fastmap and the pools instead of
// every PEB's headers. Every number read from it is checked against the
// device before use; anything wrong makes the attach fall back to a scan.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/math64.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubi.h"

// Builds, writes and reads back the on-flash snapshot. On attach, ubi_scan_fastmap checks the
// super block and its blocks, loads them into ubi->fm_buf and verifies the CRC; ubi_attach_fastmap
// then turns the image into a new attach record and rescans the pool PEBs. At run time
// ubi_update_fastmap collects PEBs for a new copy and ubi_write_fastmap serialises the state into
// the same buffer, so both hold fm_mutex. Writer and reader agree only by record order: super
// block, header, two pools, counter entries, then volumes with their LEB tables; change one side
// and the other must follow.
size_t ubi_calc_fm_size(const ubi_device* ubi) {
    // The super block, the header, two pools, one EBA record header and 128
    // volume headers, and per PEB an erase-counter entry and an EBA entry.
    size_t size = sizeof(ubi_fm_super) + sizeof(ubi_fm_header) + 2 * sizeof(ubi_fm_pool_record) +
                  sizeof(ubi_fm_eba_record) + UBI_VOLUME_SLOTS * sizeof(ubi_fm_vol_header) +
                  ubi->peb_count * (sizeof(ubi_fm_ec_entry) + sizeof(be32));
    size_t leb = ubi->leb_size;
    // Rounds up to whole LEBs. With a LEB of 126976 bytes and 130000 bytes of records, (130000 +
    // 126975) / 126976 gives 2, so the result is 253952. ubi_scan_fastmap compares used_blocks
    // times the LEB size with ubi->fm_size, which a size with a remainder could never match.
    return (size + leb - 1) / leb * leb;
}

namespace {

// Appends a new record to the given list and folds its erase counter into the sum, count, minimum
// and maximum of ai. When the allocation fails those statistics stay as they were and -ENOMEM is
// returned.
int add_aeb(ubi_attach_info* ai, list_link* list, int pnum, int ec, int scrub) {
    ubi_ainf_peb* aeb = ubi_alloc_aeb(ai, pnum, ec);
    if (!aeb) return -ENOMEM;
    // No LEB is known yet. Records later matched to a volume's LEB table get their number there;
    // those on the free and erase lists keep -1.
    aeb->lnum = -1;
    aeb->scrub = scrub;
    aeb->copy_flag = aeb->sqnum = 0;
    ai->ec_sum += aeb->ec;
    ai->ec_count++;
    if (ai->max_ec < aeb->ec) ai->max_ec = aeb->ec;
    if (ai->min_ec > aeb->ec) ai->min_ec = aeb->ec;
    list_add_tail(&aeb->list, list);
    return 0;
}

// Has three outcomes the caller must tell apart: a filled record, null when ubi_add_av gave none,
// and an ERR_PTR holding -EEXIST when the volume was already present. Testing for null alone would
// let the error pointer be used as a record.
ubi_ainf_vol* add_vol(ubi_attach_info* ai, int vol_id, int used_ebs, int data_pad, u8 vol_type,
                      int last_eb_bytes) {
    int created;
    ubi_ainf_vol* av = ubi_add_av(ai, vol_id, &created);
    if (!av) return nullptr;
    if (!created) return static_cast<ubi_ainf_vol*>(ERR_PTR(-EEXIST));
    av->leb_count = 0;
    av->compat = 0;
    av->highest_lnum = 0;
    av->used_ebs = used_ebs;
    av->data_pad = data_pad;
    av->last_data_size = last_eb_bytes;
    av->vol_type = vol_type;
    return av;
}

// Puts a pool PEB holding data into its volume's tree, settling a second
// copy of the LEB like a scan would.
int update_vol(ubi_device* ubi, ubi_attach_info* ai, ubi_ainf_vol* av, const ubi_vid_hdr* new_vh,
               ubi_ainf_peb* new_aeb) {
    // new_aeb belongs to this function from here on. Whatever the outcome, it ends up linked into
    // the tree, moved to the erase list or freed, so the caller must not touch it afterwards.
    rbtree_node** p = &av->root.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_ainf_peb* aeb = rb_entry(parent, ubi_ainf_peb, rb);
        if (aeb->lnum != new_aeb->lnum) {
            // The tree is ordered by LEB number with smaller numbers to the left, the same order
            // insert_aeb uses. When no equal LEB is met, p ends at the empty slot where the new
            // node is linked.
            p = aeb->lnum < new_aeb->lnum ? &(*p)->right : &(*p)->left;
            continue;
        }
        // The volume's LEB table already named this very PEB, so the existing record stands and
        // the second one is dropped. Keeping both would make the final count of PEBs come out one
        // too high.
        if (aeb->pnum == new_aeb->pnum) {
            ubi_assert(aeb->lnum == new_aeb->lnum);
            ubi_free_aeb(ai, new_aeb);
            return 0;
        }
        int cmp_res = ubi_compare_lebs(ubi, aeb, new_aeb->pnum, new_vh);
        if (cmp_res < 0) {
            ubi_free_aeb(ai, new_aeb);
            return cmp_res;
        }
        if (cmp_res & 1) {
            // The pool PEB is newer.
            ubi_ainf_peb* victim = ubi_alloc_aeb(ai, aeb->pnum, aeb->ec);
            if (!victim) {
                ubi_free_aeb(ai, new_aeb);
                return -ENOMEM;
            }
            // The tree node is overwritten in place, so the losing PEB needs a record of its own
            // to be erased later. For example, if the tree has LEB 7 on PEB 40 and pool PEB 52 is
            // newer, the victim carries 40 to the erase list and the node for LEB 7 now says 52.
            // Allocating the victim before changing the node leaves the tree intact on -ENOMEM.
            list_add_tail(&victim->list, &ai->erase);
            // last_data_size describes the highest LEB of the volume, so a replaced copy of a
            // lower LEB leaves it alone.
            if (av->highest_lnum == new_aeb->lnum) av->last_data_size = new_vh->data_size.get();
            aeb->ec = new_aeb->ec;
            aeb->pnum = new_aeb->pnum;
            aeb->copy_flag = new_vh->copy_flag;
            aeb->scrub = new_aeb->scrub;
            aeb->sqnum = new_aeb->sqnum;
            ubi_free_aeb(ai, new_aeb);
        } else {
            list_add_tail(&new_aeb->list, &ai->erase);
        }
        return 0;
    }
    // highest_lnum starts at 0, so the comparison must admit equality: with a plain less-than, LEB
    // 0 arriving first would never record its data size.
    if (av->highest_lnum <= new_aeb->lnum) {
        av->highest_lnum = new_aeb->lnum;
        av->last_data_size = new_vh->data_size.get();
    }
    if (av->vol_type == UBI_STATIC_VOL) av->used_ebs = new_vh->used_ebs.get();
    av->leb_count++;
    rb_link_node(&new_aeb->rb, parent, p);
    rb_insert_color(&new_aeb->rb, &av->root);
    return 0;
}

// Takes over new_aeb and returns 0, a negative error or UBI_BAD_FASTMAP; pool_scanner::scan turns
// other positive values into UBI_BAD_FASTMAP as well.
int process_pool_aeb(ubi_device* ubi, ubi_attach_info* ai, const ubi_vid_hdr* new_vh, ubi_ainf_peb* new_aeb) {
    int vol_id = new_vh->vol_id.get();
    // The record is dropped instead of listed, since the PEBs of the current fastmap enter the
    // final count through fm->used_blocks.
    if (ubi_is_fm_vol(vol_id)) {
        ubi_free_aeb(ai, new_aeb);
        return 0;
    }
    ubi_ainf_vol* av = ubi_find_av(ai, vol_id);
    // A pool PEB may add LEBs to a volume but cannot introduce one. Volumes come from the
    // fastmap's own volume headers, so data for an unlisted volume means that the snapshot does
    // not match the flash and the attach has to scan.
    if (!av) {
        ubi_err(ubi, "orphaned volume in fastmap pool!");
        ubi_free_aeb(ai, new_aeb);
        return UBI_BAD_FASTMAP;
    }
    ubi_assert(vol_id == av->vol_id);
    return update_vol(ubi, ai, av, new_vh, new_aeb);
}

// Drops the record of a PEB the pool scan found empty from its volume.
void unmap_peb(ubi_attach_info* ai, int pnum) {
    // The trees are ordered by LEB number, so finding a PEB number means walking each volume until
    // it turns up. Returning right after the match also keeps the loops from stepping on from a
    // node that has just been erased and freed. A PEB no volume names is left without effect.
    for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes)) {
        for (ubi_ainf_peb* aeb : rb_entries<&ubi_ainf_peb::rb>(&av->root)) {
            if (aeb->pnum == pnum) {
                rb_erase(&aeb->rb, &av->root);
                av->leb_count--;
                ubi_free_aeb(ai, aeb);
                return;
            }
        }
    }
}

// A PEB whose contents the fastmap does not describe, read as the pools'
// PEBs are: empty, it joins `free`; with data, its volume; 0, an error, or
// UBI_BAD_FASTMAP.
struct pool_scanner {
    ubi_device* ubi;
    ubi_attach_info* ai;
    list_link* free;
    // Highest sequence number met on PEBs with data. ubi_attach_fastmap merges it into
    // ai->max_sqnum once all scanning is done, because LEBs written after the fastmap can carry
    // numbers above the one in its super block.
    unsigned long long max_sqnum = 0;
    // Both buffers are allocated by initialisers that read ubi, so ubi has to stay declared ahead
    // of them: members are initialised in declaration order. An allocation failure is not reported
    // here but by the first call of scan.
    ubi_ec_hdr* ech = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
    ubi_vid_hdr* vh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);

    pool_scanner(ubi_device* u, ubi_attach_info* a, list_link* f) : ubi(u), ai(a), free(f) {}
    ~pool_scanner() {
        ubi_free_vid_hdr(ubi, vh);
        kfree(ech);
    }
    int scan(int pnum);
};

// Validates the PEB number before touching the flash, then reads the erase-counter header and the
// VID header and files the PEB by what they say. Negative I/O results are passed up as errors;
// positive ones are verdicts on the contents and become UBI_BAD_FASTMAP. Correctable bit flips in
// either header only set the scrub mark.
int pool_scanner::scan(int pnum) {
    if (!ech || !vh) return -ENOMEM;
    int scrub = 0;
    if (pnum < 0 || pnum >= ubi->peb_count) {
        ubi_err(ubi, "bad PEB in fastmap pool!");
        return UBI_BAD_FASTMAP;
    }
    int err = ubi_io_is_bad(ubi, pnum);
    if (err) {
        ubi_err(ubi, "bad PEB in fastmap pool!");
        return err < 0 ? err : UBI_BAD_FASTMAP;
    }
    err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
    if (err && err != UBI_READ_BITFLIPS) {
        ubi_err(ubi, "unable to read EC header! PEB:%i err:%i", pnum, err);
        return err > 0 ? UBI_BAD_FASTMAP : err;
    } else if (err == UBI_READ_BITFLIPS) {
        scrub = 1;
    }
    int image_seq = ech->image_seq.get();
    // A header with image sequence 0 is accepted as it is; a nonzero one must equal the device's,
    // otherwise the PEB is a leftover of another image.
    if (image_seq && image_seq != ubi->image_seq) {
        ubi_err(ubi, "bad image seq: 0x%x, expected: 0x%x", image_seq, ubi->image_seq);
        return UBI_BAD_FASTMAP;
    }
    err = ubi_io_read_vid_hdr(ubi, pnum, vh, 0);
    if (err == UBI_HDR_EMPTY || err == UBI_HDR_EMPTY_BITFLIPS) {
        // The LEB table in the fastmap may still name this PEB although it has been erased since.
        // Its record must leave the volume before the PEB joins the free list, or the PEB would be
        // in two places and the checks at the end of the attach would reject the fastmap.
        unmap_peb(ai, pnum);
        if (err == UBI_HDR_EMPTY_BITFLIPS) scrub = 1;
        return add_aeb(ai, free, pnum, static_cast<int>(ech->ec.get()), scrub);
    }
    if (err != 0 && err != UBI_READ_BITFLIPS) {
        ubi_err(ubi, "fastmap pool PEBs contains damaged PEBs!");
        return err > 0 ? UBI_BAD_FASTMAP : err;
    }
    if (err == UBI_READ_BITFLIPS) scrub = 1;
    ubi_ainf_peb* new_aeb = ubi_alloc_aeb(ai, pnum, static_cast<int>(ech->ec.get()));
    if (!new_aeb) return -ENOMEM;
    new_aeb->lnum = vh->lnum.get();
    new_aeb->sqnum = vh->sqnum.get();
    new_aeb->copy_flag = vh->copy_flag;
    new_aeb->scrub = scrub;
    if (max_sqnum < new_aeb->sqnum) max_sqnum = new_aeb->sqnum;
    // Ownership of new_aeb passes on here, which is why a failure below needs no cleanup.
    err = process_pool_aeb(ubi, ai, vh, new_aeb);
    return err > 0 ? UBI_BAD_FASTMAP : err;
}

// Stops at the first PEB that gives a nonzero result and hands that result back. The size is a
// separate argument because the caller has already checked it against FM_POOL_SIZE_MAX, so
// indexing pebs stays inside the array.
int scan_pool(pool_scanner& sc, const ubi_fm_pool_record* pool, int pool_size) {
    for (int i = 0; i < pool_size; i++)
        if (int ret = sc.scan(pool->pebs[i].get())) return ret;
    return 0;
}

// Counts the records reachable from ai: erase list, free list and all volume trees. The temporary
// lists of ubi_attach_fastmap are not seen, so it gives the right total only after they have been
// emptied. Bad PEBs and the fastmap's own blocks are left for the caller to account for.
int count_fastmap_pebs(const ubi_attach_info* ai) {
    int n = 0;
    ubi_ainf_peb* aeb;
    list_for_each_entry(aeb, &ai->erase, list) n++;
    list_for_each_entry(aeb, &ai->free, list) n++;
    for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes))
        for ([[maybe_unused]] ubi_ainf_peb* a : rb_entries<&ubi_ainf_peb::rb>(&av->root)) n++;
    return n;
}

void free_temp_list(ubi_attach_info* ai, list_link* head) {
    ubi_ainf_peb *aeb, *n;
    // The iterator that remembers the next entry is needed because each record is unlinked and
    // freed inside the loop.
    list_for_each_entry_safe(aeb, n, head, list) {
        list_del(&aeb->list);
        ubi_free_aeb(ai, aeb);
    }
}

// Puts a PEB record into its volume's tree by LEB number.
void insert_aeb(ubi_ainf_vol* av, ubi_ainf_peb* aeb) {
    // Equal LEB numbers are not detected and would simply go to the left, so a caller has to rule
    // out duplicates first. Linking the node also raises leb_count, which must not be done again
    // outside.
    rbtree_node** p = &av->root.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubi_ainf_peb* e = rb_entry(parent, ubi_ainf_peb, rb);
        p = e->lnum < aeb->lnum ? &(*p)->right : &(*p)->left;
    }
    rb_link_node(&aeb->rb, parent, p);
    rb_insert_color(&aeb->rb, &av->root);
    av->leb_count++;
}

// Takes the next `size` bytes of the image, or null when they would reach
// past its end.
template <typename T>
T* take(char* fm_raw, size_t fm_size, size_t* pos, size_t size = sizeof(T)) {
    // The position is tested first so that the subtraction cannot wrap, and comparing against what
    // remains avoids an overflowing sum. With a 4096-byte image, position 4000 and size 200, only
    // 96 bytes remain and null is returned. The position moves only on success, and the pointer
    // refers to the buffer itself, so it is good only while that buffer is not rewritten.
    if (*pos > fm_size || size > fm_size - *pos) return nullptr;
    T* p = reinterpret_cast<T*>(fm_raw + *pos);
    *pos += size;
    return p;
}

// Parses the image in ubi->fm_buf into an empty ai, in the order ubi_write_fastmap laid it down.
// Returns 0, a negative error or UBI_BAD_FASTMAP. On failure ai may be partly filled and is left
// for the caller to destroy; the temporary lists are freed here.
int ubi_attach_fastmap(ubi_device* ubi, ubi_attach_info* ai, ubi_fm_layout* fm) {
    // used holds records from the used and scrub groups until a LEB table claims them, free
    // collects scanned PEBs found empty, and orphans holds PEBs that a LEB table names without a
    // matching entry in used.
    list_link used, free, orphans;
    INIT_LIST_HEAD(&used);
    INIT_LIST_HEAD(&free);
    INIT_LIST_HEAD(&orphans);
    char* fm_raw = static_cast<char*>(ubi->fm_buf);
    size_t fm_size = ubi->fm_size;
    size_t fm_pos = 0;
    int ret = UBI_BAD_FASTMAP;

    // Starts at the largest legal counter so that the first smaller one replaces it in add_aeb.
    ai->min_ec = UBI_EC_LIMIT;
    auto* fmsb = take<ubi_fm_super>(fm_raw, fm_size, &fm_pos);
    if (!fmsb) goto fail_bad;
    // The writer stores 0 in this field; ubi_scan_fastmap has filled it with the highest sequence
    // number found on the fastmap's blocks.
    ai->max_sqnum = fmsb->sqnum.get();

    {
        auto* fmhdr = take<ubi_fm_header>(fm_raw, fm_size, &fm_pos);
        if (!fmhdr) goto fail_bad;
        if (fmhdr->magic.get() != FM_HEADER_MAGIC) {
            ubi_err(ubi, "bad fastmap header magic: 0x%x, expected: 0x%x", fmhdr->magic.get(), FM_HEADER_MAGIC);
            goto fail_bad;
        }
        auto* fmpl = take<ubi_fm_pool_record>(fm_raw, fm_size, &fm_pos);
        if (!fmpl) goto fail_bad;
        if (fmpl->magic.get() != FM_POOL_MAGIC) {
            ubi_err(ubi, "bad fastmap pool magic: 0x%x, expected: 0x%x", fmpl->magic.get(), FM_POOL_MAGIC);
            goto fail_bad;
        }
        auto* fmpl_wl = take<ubi_fm_pool_record>(fm_raw, fm_size, &fm_pos);
        if (!fmpl_wl) goto fail_bad;
        if (fmpl_wl->magic.get() != FM_POOL_MAGIC) {
            ubi_err(ubi, "bad fastmap pool magic: 0x%x, expected: 0x%x", fmpl_wl->magic.get(), FM_POOL_MAGIC);
            goto fail_bad;
        }
        int pool_size = fmpl->size.get();
        int wl_pool_size = fmpl_wl->size.get();
        fm->max_pool_size = fmpl->max_size.get();
        fm->max_wl_pool_size = fmpl_wl->max_size.get();
        // The sizes come from flash and later bound the loop over the pebs array, so they are
        // checked before any pool is scanned. An empty pool is valid, while the maximum sizes
        // below must be at least 1.
        if (pool_size > FM_POOL_SIZE_MAX || pool_size < 0) {
            ubi_err(ubi, "bad pool size: %i", pool_size);
            goto fail_bad;
        }
        if (wl_pool_size > FM_POOL_SIZE_MAX || wl_pool_size < 0) {
            ubi_err(ubi, "bad WL pool size: %i", wl_pool_size);
            goto fail_bad;
        }
        if (fm->max_pool_size > FM_POOL_SIZE_MAX || fm->max_pool_size < 1) {
            ubi_err(ubi, "bad maximal pool size: %i", fm->max_pool_size);
            goto fail_bad;
        }
        if (fm->max_wl_pool_size > FM_POOL_SIZE_MAX || fm->max_wl_pool_size < 1) {
            ubi_err(ubi, "bad maximal WL pool size: %i", fm->max_wl_pool_size);
            goto fail_bad;
        }

        // Every count and PEB number from flash is bounded by the device.
        int counts[4] = {static_cast<int>(fmhdr->free_peb_count.get()), static_cast<int>(fmhdr->used_peb_count.get()),
                         static_cast<int>(fmhdr->scrub_peb_count.get()),
                         static_cast<int>(fmhdr->erase_peb_count.get())};
        long long total = 0;
        for (int c : counts) {
            if (c < 0 || c > ubi->peb_count) {
                ubi_err(ubi, "bad fastmap PEB count %d", c);
                goto fail_bad;
            }
            total += c;
        }
        int bad_peb_count = fmhdr->bad_peb_count.get();
        int vol_count = fmhdr->vol_count.get();
        // Each group can fit the device while their sum does not: on 1000 PEBs, 600 free and 600
        // used pass one by one, but 1200 does not. The sum is kept in a long long so that adding
        // the counts cannot overflow.
        if (total > ubi->peb_count || bad_peb_count < 0 || bad_peb_count > ubi->peb_count ||
            vol_count < 0 || vol_count > UBI_VOLUME_SLOTS + UBI_INT_VOL_COUNT) {
            ubi_err(ubi, "bad fastmap header counts");
            goto fail_bad;
        }
        // dest, scrub and counts share one index in the order the writer emits its groups: free,
        // used, scrub, erase. Scrub entries join the used list because they hold data too; only
        // the scrub mark sets them apart. Reordering one array alone would file PEBs under the
        // wrong state.
        list_link* dest[4] = {&ai->free, &used, &used, &ai->erase};
        int scrub[4] = {0, 0, 1, 1};
        for (int k = 0; k < 4; k++) {
            for (int i = 0; i < counts[k]; i++) {
                auto* fmec = take<ubi_fm_ec_entry>(fm_raw, fm_size, &fm_pos);
                if (!fmec) goto fail_bad;
                int pnum = fmec->pnum.get();
                long long ec = fmec->ec.get();
                if (pnum < 0 || pnum >= ubi->peb_count || ec > UBI_EC_LIMIT) {
                    ubi_err(ubi, "bad fastmap entry: PEB %d, EC %lld", pnum, ec);
                    goto fail_bad;
                }
                ret = add_aeb(ai, dest[k], pnum, static_cast<int>(ec), scrub[k]);
                if (ret) goto fail;
                ret = UBI_BAD_FASTMAP;
            }
        }
        // The mean covers the entries of the four groups only, since pool PEBs are scanned later.
        // For example, a sum of 5000 over 10 entries gives 50, and with no entries at all the
        // division is skipped.
        ai->mean_ec = ai->ec_count ? static_cast<int>(div_u64(ai->ec_sum, ai->ec_count)) : 0;
        ai->bad_peb_count = bad_peb_count;

        for (int i = 0; i < vol_count; i++) {
            auto* fmvhdr = take<ubi_fm_vol_header>(fm_raw, fm_size, &fm_pos);
            if (!fmvhdr) goto fail_bad;
            if (fmvhdr->magic.get() != FM_VOLUME_MAGIC) {
                ubi_err(ubi, "bad fastmap vol header magic: 0x%x, expected: 0x%x", fmvhdr->magic.get(),
                        FM_VOLUME_MAGIC);
                goto fail_bad;
            }
            int vol_id = fmvhdr->vol_id.get();
            int used_ebs = fmvhdr->used_ebs.get();
            int data_pad = fmvhdr->data_pad.get();
            int last_eb_bytes = fmvhdr->last_eb_bytes.get();
            u8 vol_type = fmvhdr->vol_type;
            if (ubi_vol_index(ubi, vol_id) < 0 && vol_id >= UBI_VOLUME_SLOTS) {
                ubi_err(ubi, "bad fastmap volume id %d", vol_id);
                goto fail_bad;
            }
            if ((vol_type != UBI_DYNAMIC_VOL && vol_type != UBI_STATIC_VOL) || used_ebs < 0 || data_pad < 0 ||
                data_pad >= ubi->leb_size / 2 || last_eb_bytes < 0 || last_eb_bytes > ubi->leb_size) {
                ubi_err(ubi, "bad fastmap volume %d", vol_id);
                goto fail_bad;
            }
            // A dynamic volume's VID headers carry used_ebs 0, and a scan
            // records that; the fastmap stores the LEBs reserved. Recorded
            // as a scan would, a header written after this attach (a
            // volume-table copy restored after a power cut) agrees with it.
            if (vol_type == UBI_DYNAMIC_VOL) used_ebs = 0;
            ubi_ainf_vol* av = add_vol(ai, vol_id, used_ebs, data_pad, vol_type, last_eb_bytes);
            if (!av) {
                ret = -ENOMEM;
                goto fail;
            }
            // The same volume appearing twice would merge two LEB tables into one tree, so the
            // whole fastmap is rejected.
            if (IS_ERR(av)) {
                ubi_err(ubi, "volume %d twice in the fastmap", vol_id);
                goto fail_bad;
            }
            ai->vols_found++;
            if (ai->highest_vol_id < vol_id) ai->highest_vol_id = vol_id;

            auto* fm_eba = take<ubi_fm_eba_record>(fm_raw, fm_size, &fm_pos);
            if (!fm_eba) goto fail_bad;
            if (fm_eba->magic.get() != FM_EBA_MAGIC) {
                ubi_err(ubi, "bad fastmap EBA header magic: 0x%x, expected: 0x%x", fm_eba->magic.get(),
                        FM_EBA_MAGIC);
                goto fail_bad;
            }
            int reserved = fm_eba->reserved_pebs.get();
            // The count is bounded before it is multiplied: 2048 reserved PEBs ask take for 8192
            // bytes of table, and a negative count would turn into a huge size.
            if (reserved < 0 || reserved > ubi->peb_count) {
                ubi_err(ubi, "bad fastmap EBA size %d", reserved);
                goto fail_bad;
            }
            auto* pnums = take<be32>(fm_raw, fm_size, &fm_pos, reserved * sizeof(be32));
            if (!pnums) goto fail_bad;
            for (int j = 0; j < reserved; j++) {
                int pnum = static_cast<int>(pnums[j].get());
                // A negative entry stands for a LEB that is on no PEB, so nothing is recorded for
                // it.
                if (pnum < 0) continue;
                if (pnum >= ubi->peb_count) {
                    ubi_err(ubi, "bad PEB %d in fastmap EBA", pnum);
                    goto fail_bad;
                }
                ubi_ainf_peb* aeb = nullptr;
                ubi_ainf_peb* tmp;
                // A matched record leaves the used list for its volume, so one entry can be
                // claimed once. A second mention of the same PEB finds no match, becomes an
                // orphan, and is caught by the duplicate test for orphans or by the final check
                // across all volumes.
                list_for_each_entry(tmp, &used, list) {
                    if (tmp->pnum == pnum) {
                        aeb = tmp;
                        break;
                    }
                }
                if (!aeb) {
                    // Handed out from a pool or protected when the fastmap
                    // was written: its headers tell.
                    aeb = ubi_alloc_aeb(ai, pnum, EC_UNKNOWN);
                    if (!aeb) {
                        ret = -ENOMEM;
                        goto fail;
                    }
                    aeb->lnum = j;
                    list_add_tail(&aeb->list, &orphans);
                    continue;
                }
                aeb->lnum = j;
                if (av->highest_lnum <= aeb->lnum) av->highest_lnum = aeb->lnum;
                // Unlinking comes before the duplicate test because a rejected record is freed on
                // the spot. Still on the used list, it would be freed a second time by the cleanup
                // at the end.
                list_del(&aeb->list);
                // Two LEBs on one PEB cannot both be kept.
                bool dup = false;
                for (ubi_ainf_peb* e : rb_entries<&ubi_ainf_peb::rb>(&av->root))
                    if (e->lnum == aeb->lnum) dup = true;
                if (dup) {
                    ubi_free_aeb(ai, aeb);
                    goto fail_bad;
                }
                insert_aeb(av, aeb);
            }
            // Orphans of this volume: their EC headers give the counters.
            auto* ech = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
            if (!ech) {
                ret = -ENOMEM;
                goto fail;
            }
            ubi_ainf_peb *aeb, *n;
            // An orphan record carries a LEB number but no volume, so the list must be emptied
            // into the current volume's tree before the next volume header is read. Carried over,
            // its LEBs would land in the wrong volume.
            list_for_each_entry_safe(aeb, n, &orphans, list) {
                int err = ubi_io_is_bad(ubi, aeb->pnum);
                if (err) {
                    ubi_err(ubi, "bad PEB in fastmap EBA orphan list");
                    kfree(ech);
                    ret = err < 0 ? err : UBI_BAD_FASTMAP;
                    goto fail;
                }
                err = ubi_io_read_ec_hdr(ubi, aeb->pnum, ech, 0);
                if (err && err != UBI_READ_BITFLIPS) {
                    ubi_err(ubi, "unable to read EC header! PEB:%i err:%i", aeb->pnum, err);
                    kfree(ech);
                    ret = err > 0 ? UBI_BAD_FASTMAP : err;
                    goto fail;
                } else if (err == UBI_READ_BITFLIPS) {
                    aeb->scrub = 1;
                }
                // The counter replaces EC_UNKNOWN in the record directly and does not pass through
                // the statistics kept by add_aeb.
                aeb->ec = static_cast<int>(ech->ec.get());
                list_del(&aeb->list);
                bool dup = false;
                for (ubi_ainf_peb* e : rb_entries<&ubi_ainf_peb::rb>(&av->root))
                    if (e->lnum == aeb->lnum || e->pnum == aeb->pnum) dup = true;
                // Here the PEB number is compared as well, since a PEB named twice in this table
                // can arrive both as a matched record and as an orphan. The record is already off
                // the list and has to be freed here, and so does the header buffer.
                if (dup) {
                    ubi_free_aeb(ai, aeb);
                    kfree(ech);
                    goto fail_bad;
                }
                insert_aeb(av, aeb);
                if (av->highest_lnum <= aeb->lnum) av->highest_lnum = aeb->lnum;
            }
            kfree(ech);
        }

        // Scanning starts only after all volumes are parsed, because pool PEBs are settled against
        // the finished trees and a volume not yet added would look orphaned. The scanner's
        // destructor releases its headers on the jumps to the cleanup too.
        pool_scanner sc(ubi, ai, &free);
        ret = scan_pool(sc, fmpl, pool_size);
        if (ret) goto fail;
        ret = scan_pool(sc, fmpl_wl, wl_pool_size);
        if (ret) goto fail;
        // A PEB listed as used that no LEB table names was taken for a LEB
        // change still in flight when the fastmap was written: its table
        // entry not yet set, or cleared and the PEB not yet given back. Its
        // headers say what it holds, as for the pools' PEBs.
        ubi_ainf_peb *aeb, *n;
        list_for_each_entry_safe(aeb, n, &used, list) {
            // The scan makes a record of its own, so the old one is freed first and its PEB number
            // saved beforehand. scan never adds to the used list, which keeps this walk over it
            // valid.
            list_del(&aeb->list);
            int pnum = aeb->pnum;
            ubi_free_aeb(ai, aeb);
            ret = sc.scan(pnum);
            if (ret) goto fail;
        }
        if (sc.max_sqnum > ai->max_sqnum) ai->max_sqnum = sc.max_sqnum;

        // Moved before the totals are taken, because count_fastmap_pebs looks at ai->free and not
        // at the temporary list.
        list_for_each_entry_safe(aeb, n, &free, list) {
            list_del(&aeb->list);
            list_add_tail(&aeb->list, &ai->free);
        }
        if (!list_empty(&orphans)) {
            ubi_err(ubi, "fastmap lists PEBs no volume uses");
            ret = UBI_BAD_FASTMAP;
            goto fail;
        }
        // Each good PEB must be known by now. With 1024 PEBs, 20 of them bad and 3 holding the
        // fastmap, exactly 1001 records are expected; any other number means that a PEB was lost
        // or invented, and the attach falls back to a scan.
        if (count_fastmap_pebs(ai) != ubi->peb_count - ai->bad_peb_count - fm->used_blocks) {
            pr_warn("ubi%d warning: %s:%d: fastmap does not account for every PEB\n", ubi->ubi_num, __FILE__,
                    __LINE__);
            ret = UBI_BAD_FASTMAP;
            goto fail;
        }
        // A PEB must be in one place only.
        u8* seen = static_cast<u8*>(kzalloc(ubi->peb_count, GFP_KERNEL));
        if (!seen) {
            ret = -ENOMEM;
            goto fail;
        }
        // The total alone is not enough: with PEB 5 on the free list and also in a volume, and PEB
        // 9 nowhere, the count still matches. Marking by PEB number finds the repeat. The index
        // stays in range because each source of PEB numbers was checked against peb_count before
        // its record was made.
        bool twice = false;
        auto mark = [&](int pnum) {
            if (seen[pnum]) twice = true;
            seen[pnum] = 1;
        };
        list_for_each_entry(aeb, &ai->free, list) mark(aeb->pnum);
        list_for_each_entry(aeb, &ai->erase, list) mark(aeb->pnum);
        for (ubi_ainf_vol* av : rb_entries<&ubi_ainf_vol::rb>(&ai->volumes))
            for (ubi_ainf_peb* a : rb_entries<&ubi_ainf_peb::rb>(&av->root)) mark(a->pnum);
        // The fastmap's own blocks are marked too, so a PEB cannot hold part of the fastmap and be
        // offered as free or as volume data at the same time.
        for (int i = 0; i < fm->used_blocks; i++) mark(fm->e[i]->pnum);
        kfree(seen);
        if (twice) {
            ubi_err(ubi, "fastmap names a PEB twice");
            ret = UBI_BAD_FASTMAP;
            goto fail;
        }
    }
    return 0;

fail_bad:
    ret = UBI_BAD_FASTMAP;
fail:
    // Records on these lists cannot be reached from ai, so destroying ai would not release them.
    // fail_bad falls through to here, while fail keeps the more specific error in ret.
    free_temp_list(ai, &used);
    free_temp_list(ai, &free);
    free_temp_list(ai, &orphans);
    return ret;
}

}  // namespace

// Attaches from the fastmap whose anchor is PEB fm_anchor, with fm_mutex held throughout. Returns
// 0 with ubi->fm set, UBI_BAD_FASTMAP when the caller should scan, or a negative error. The
// caller's ai is replaced only after everything has been accepted, so a failed try leaves its
// records as they were.
int ubi_scan_fastmap(ubi_device* ubi, ubi_attach_info* ai, int fm_anchor) {
    mutex_lock(&ubi->fm_mutex);
    memset(ubi->fm_buf, 0, ubi->fm_size);
    int ret, used_blocks = 0;
    ubi_fm_layout* fm = nullptr;
    auto* fmsb = static_cast<ubi_fm_super*>(kmalloc(sizeof(ubi_fm_super), GFP_KERNEL));
    ubi_ec_hdr* ech = nullptr;
    ubi_vid_hdr* vh = nullptr;
    if (!fmsb) {
        ret = -ENOMEM;
        goto out;
    }
    fm = static_cast<ubi_fm_layout*>(kzalloc(sizeof(ubi_fm_layout), GFP_KERNEL));
    if (!fm) {
        ret = -ENOMEM;
        goto free_fm_sb;
    }
    ret = ubi_io_read_data(ubi, fmsb, fm_anchor, 0, sizeof(ubi_fm_super));
    if (ret && ret != UBI_READ_BITFLIPS) goto free_fm_sb;
    // Blocks read with bit flips are remembered by index; the mark is handed to ubi_wl_put_fm_peb
    // when the block is given back.
    if (ret == UBI_READ_BITFLIPS) fm->to_be_tortured[0] = 1;
    if (fmsb->magic.get() != FM_SUPER_MAGIC) {
        ubi_err(ubi, "bad super block magic: 0x%x, expected: 0x%x", fmsb->magic.get(), FM_SUPER_MAGIC);
        ret = UBI_BAD_FASTMAP;
        goto free_fm_sb;
    }
    if (fmsb->version != FM_FORMAT_VERSION) {
        ubi_err(ubi, "bad fastmap version: %i, expected: %i", fmsb->version, FM_FORMAT_VERSION);
        ret = UBI_BAD_FASTMAP;
        goto free_fm_sb;
    }
    used_blocks = static_cast<int>(fmsb->used_blocks.get());
    // used_blocks indexes the location, counter and entry arrays, so it is bounded before any of
    // them is read through it. At least the anchor must exist.
    if (used_blocks > FM_BLOCK_LIMIT || used_blocks < 1) {
        ubi_err(ubi, "number of fastmap blocks is invalid: %i", used_blocks);
        ret = UBI_BAD_FASTMAP;
        goto free_fm_sb;
    }
    // The blocks must fill the buffer exactly: with a LEB of 126976 bytes and a buffer of 253952,
    // only 2 is accepted. More blocks would be read past the end of ubi->fm_buf, fewer would leave
    // part of the image missing.
    if (static_cast<size_t>(used_blocks) * ubi->leb_size != ubi->fm_size) {
        ubi_err(ubi, "bad fastmap size: %zi, expected: %zi", static_cast<size_t>(used_blocks) * ubi->leb_size,
                ubi->fm_size);
        ret = UBI_BAD_FASTMAP;
        goto free_fm_sb;
    }
    ech = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
    vh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    if (!ech || !vh) {
        ret = -ENOMEM;
        goto free_hdr;
    }
    {
        unsigned long long sqnum = 0;
        for (int i = 0; i < used_blocks; i++) {
            int pnum = static_cast<int>(fmsb->block_loc[i].get());
            long long block_ec = fmsb->block_ec[i].get();
            // The first block listed must be the anchor itself; a super block pointing elsewhere
            // does not describe the PEB it was read from.
            if (pnum < 0 || pnum >= ubi->peb_count || block_ec > UBI_EC_LIMIT ||
                (i == 0 && pnum != fm_anchor)) {
                ubi_err(ubi, "bad fastmap block# %i location %d", i, pnum);
                ret = UBI_BAD_FASTMAP;
                goto free_hdr;
            }
            // Compares with the earlier blocks only. The list is at most FM_BLOCK_LIMIT long, and
            // a repeated PEB would end up with two wear-levelling entries.
            for (int k = 0; k < i; k++) {
                if (static_cast<int>(fmsb->block_loc[k].get()) == pnum) {
                    ubi_err(ubi, "fastmap block PEB %d twice", pnum);
                    ret = UBI_BAD_FASTMAP;
                    goto free_hdr;
                }
            }
            int err = ubi_io_is_bad(ubi, pnum);
            if (err) {
                ret = err < 0 ? err : UBI_BAD_FASTMAP;
                goto free_hdr;
            }
            err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
            if (err && err != UBI_READ_BITFLIPS) {
                ubi_err(ubi, "unable to read fastmap block# %i EC (PEB: %i)", i, pnum);
                ret = err > 0 ? UBI_BAD_FASTMAP : err;
                goto free_hdr;
            } else if (err == UBI_READ_BITFLIPS) {
                fm->to_be_tortured[i] = 1;
            }
            int image_seq = ech->image_seq.get();
            // When the device has no image sequence yet, it takes the one of this block, and the
            // following blocks are then held to it. A block with sequence 0 passes the comparison.
            if (!ubi->image_seq) ubi->image_seq = image_seq;
            if (image_seq && image_seq != ubi->image_seq) {
                ubi_err(ubi, "wrong image seq:%d instead of %d", image_seq, ubi->image_seq);
                ret = UBI_BAD_FASTMAP;
                goto free_hdr;
            }
            err = ubi_io_read_vid_hdr(ubi, pnum, vh, 0);
            if (err && err != UBI_READ_BITFLIPS) {
                ubi_err(ubi, "unable to read fastmap block# %i (PEB: %i)", i, pnum);
                ret = err > 0 ? UBI_BAD_FASTMAP : err;
                goto free_hdr;
            }
            int vol_id = vh->vol_id.get();
            if (i == 0 && vol_id != FM_SUPER_VOLUME_ID) {
                ubi_err(ubi, "bad fastmap anchor vol_id: 0x%x, expected: 0x%x", vol_id, FM_SUPER_VOLUME_ID);
                ret = UBI_BAD_FASTMAP;
                goto free_hdr;
            }
            if (i > 0 && vol_id != FM_DATA_VOLUME_ID) {
                ubi_err(ubi, "bad fastmap data vol_id: 0x%x, expected: 0x%x", vol_id, FM_DATA_VOLUME_ID);
                ret = UBI_BAD_FASTMAP;
                goto free_hdr;
            }
            // Keeps the highest number over all blocks, whatever order they were written in; it
            // becomes the starting point for ai->max_sqnum.
            if (sqnum < vh->sqnum.get()) sqnum = vh->sqnum.get();
            err = ubi_io_read_data(ubi, static_cast<char*>(ubi->fm_buf) + i * ubi->leb_size, pnum, 0, ubi->leb_size);
            if (err && err != UBI_READ_BITFLIPS) {
                ubi_err(ubi, "unable to read fastmap block# %i (PEB: %i, err: %i)", i, pnum, err);
                ret = err > 0 ? UBI_BAD_FASTMAP : err;
                goto free_hdr;
            }
        }
        // From here fmsb points into ubi->fm_buf instead of its own allocation. Each later jump to
        // the cleanup sets it to null first, because the cleanup passes it to kfree and must not
        // free the middle of the shared buffer.
        kfree(fmsb);
        fmsb = static_cast<ubi_fm_super*>(ubi->fm_buf);
        u32 tmp_crc = fmsb->data_crc.get();
        // The writer computed the checksum with this field at zero, so it has to be zero again
        // before the same bytes can give the same result.
        fmsb->data_crc.set(0);
        u32 crc = ubi_crc(ubi->fm_buf, ubi->fm_size);
        if (crc != tmp_crc) {
            ubi_err(ubi, "fastmap data CRC is invalid");
            ubi_err(ubi, "CRC should be: 0x%x, calc: 0x%x", tmp_crc, crc);
            ret = UBI_BAD_FASTMAP;
            fmsb = nullptr;
            goto free_hdr;
        }
        // Set only after the CRC has been checked, since it changes bytes the checksum covers.
        // ubi_attach_fastmap reads it back from the buffer.
        fmsb->sqnum.set(sqnum);
        fm->used_blocks = used_blocks;
        for (int i = 0; i < used_blocks; i++) {
            auto* e = static_cast<ubi_wl_entry*>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
            if (!e) {
                // Gives back the entries made so far. Index i was never filled, so the loop stops
                // short of it.
                for (int j = 0; j < i; j++) kmem_cache_free(ubi_wl_entry_slab, fm->e[j]);
                fm->used_blocks = 0;
                ret = -ENOMEM;
                fmsb = nullptr;
                goto free_hdr;
            }
            e->pnum = static_cast<int>(fmsb->block_loc[i].get());
            e->ec = static_cast<int>(fmsb->block_ec[i].get());
            fm->e[i] = e;
        }
        fmsb = nullptr;

        // The anchor search's records are dropped: the fastmap says it all.
        ubi_attach_info* fresh = ubi_alloc_ai("ubi_ainf_peb_slab");
        if (!fresh) {
            ret = -ENOMEM;
        } else {
            ret = ubi_attach_fastmap(ubi, fresh, fm);
        }
        if (ret) {
            ubi_destroy_ai(fresh);
            // The entries are separate allocations and must go before fm itself is freed further
            // down.
            for (int i = 0; i < fm->used_blocks; i++) kmem_cache_free(ubi_wl_entry_slab, fm->e[i]);
            if (ret > 0) ret = UBI_BAD_FASTMAP;
            goto free_hdr;
        }
        // Move the fresh information into the caller's record. The anchor
        // search read every header of the first PEBs, a torn fastmap copy's
        // among them: new sequence numbers start above those too.
        {
            // If the anchor search met number 900 and the fastmap accounts for 850, the result is
            // 900; replacing the record would otherwise lose the higher one.
            unsigned long long seen = ai->max_sqnum;
            ubi_ai_replace(ai, fresh);
            if (ai->max_sqnum < seen) ai->max_sqnum = seen;
        }

        // fm and its entries now belong to ubi, so the success path frees only the two header
        // buffers. Clearing fm_disabled allows ubi_update_fastmap to write new copies.
        ubi->fm = fm;
        ubi->fm_pool.max_size = fm->max_pool_size;
        ubi->fm_wl_pool.max_size = fm->max_wl_pool_size;
        ubi_msg(ubi, "attached by fastmap");
        ubi_msg(ubi, "fastmap pool size: %d", ubi->fm_pool.max_size);
        ubi_msg(ubi, "fastmap WL pool size: %d", ubi->fm_wl_pool.max_size);
        ubi->fm_disabled = 0;
        ubi_free_vid_hdr(ubi, vh);
        kfree(ech);
        mutex_unlock(&ubi->fm_mutex);
        return 0;
    }

free_hdr:
    ubi_free_vid_hdr(ubi, vh);
    kfree(ech);
free_fm_sb:
    kfree(fmsb);
    kfree(fm);
out:
    mutex_unlock(&ubi->fm_mutex);
    if (ret == UBI_BAD_FASTMAP) ubi_err(ubi, "Attach by fastmap failed, doing a full scan!");
    return ret;
}

namespace {

// Erases an old fastmap PEB for reuse; the new erase counter or an error.
int erase_block(ubi_device* ubi, int pnum) {
    // The counter is read before the erase, which wipes it, and written back afterwards. A
    // positive result of the erase is the number of erasures to add, so 41 and a result of 1 give
    // 42. The caller has to store the returned counter in its wear-levelling entry, or the entry
    // falls behind the flash.
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(ubi->ec_hdr_alsize, GFP_KERNEL));
    if (!ec_hdr) return -ENOMEM;
    int ret = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
    if (ret < 0) goto out;
    if (ret && ret != UBI_READ_BITFLIPS) {
        ret = -EINVAL;
        goto out;
    }
    ret = ubi_io_sync_erase(ubi, pnum, 0);
    if (ret < 0) goto out;
    {
        long long ec = static_cast<long long>(ec_hdr->ec.get()) + ret;
        if (ec > UBI_EC_LIMIT) {
            ret = -EINVAL;
            goto out;
        }
        ec_hdr->ec.set(ec);
        ret = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
        if (ret < 0) goto out;
        ret = static_cast<int>(ec);
    }
out:
    kfree(ec_hdr);
    return ret;
}

// Makes the old fastmap unusable: its anchor keeps only a VID header with a
// fresh sequence number, so the next attach finds it newest and scans.
int invalidate_fastmap(ubi_device* ubi) {
    if (!ubi->fm) return 0;
    // An old fastmap without its anchor could not be voided.
    if (ubi_guard_failed(ubi, ubi->fm->e[0] != nullptr)) return -EINVAL;
    ubi_vid_hdr* vh = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    if (!vh) return -ENOMEM;
    // Erasing the anchor removes the super block, and only a VID header is written afterwards,
    // with no data behind it. ubi_scan_fastmap then stops at the super block magic and asks for a
    // scan.
    int ret = erase_block(ubi, ubi->fm->e[0]->pnum);
    if (ret >= 0) {
        // erase_block has already put the raised counter on the flash; the entry must agree with
        // it before the PEB is used again.
        ubi->fm->e[0]->ec = ret;
        vh->vol_type = VID_TYPE_DYNAMIC;
        vh->vol_id.set(FM_SUPER_VOLUME_ID);
        vh->compat = COMPAT_DELETE;
        vh->sqnum.set(ubi_next_sqnum(ubi));
        ret = ubi_io_write_vid_hdr(ubi, ubi->fm->e[0]->pnum, vh);
    }
    ubi_free_vid_hdr(ubi, vh);
    return ret < 0 ? ret : 0;
}

// Hands the blocks of a layout back to wear levelling and clears each entry, so a second call
// returns nothing twice. Empty entries are skipped, which lets it work on a layout that was only
// partly filled.
void return_fm_pebs(ubi_device* ubi, ubi_fm_layout* fm) {
    if (!fm) return;
    for (int i = 0; i < fm->used_blocks; i++) {
        if (fm->e[i]) {
            ignore_result(ubi_wl_put_fm_peb(ubi, fm->e[i], i, fm->to_be_tortured[i]));
            fm->e[i] = nullptr;
        }
    }
}

// Works in two phases: the state is copied into ubi->fm_buf under spinlocks, then written to flash
// after they are dropped. new_fm must have an entry for each of its used_blocks, and the caller
// keeps other users of the buffer out.
int ubi_write_fastmap(ubi_device* ubi, ubi_fm_layout* new_fm) {
    char* fm_raw = static_cast<char*>(ubi->fm_buf);
    size_t fm_pos = 0;
    // Every record is written only where the image has room for it.
    bool overflow = false;
    // Once set, overflow stays set and the copying goes on without writing past the image. The
    // error is raised only after the locks are released.
    auto room = [&](size_t size) {
        if (fm_pos + size <= ubi->fm_size) return true;
        overflow = true;
        return false;
    };
    memset(fm_raw, 0, ubi->fm_size);
    ubi_vid_hdr* avhdr = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    ubi_vid_hdr* dvhdr = ubi_zalloc_vid_hdr(ubi, GFP_KERNEL);
    int ret = 0;
    if (!avhdr || !dvhdr) {
        ret = -ENOMEM;
        goto out;
    }
    avhdr->vol_type = dvhdr->vol_type = VID_TYPE_DYNAMIC;
    avhdr->compat = dvhdr->compat = COMPAT_DELETE;
    avhdr->vol_id.set(FM_SUPER_VOLUME_ID);
    dvhdr->vol_id.set(FM_DATA_VOLUME_ID);

    // Both locks are held together so that the LEB tables and the PEB lists describe one moment; a
    // PEB changing hands in between could be listed twice or not at all. Headers are allocated
    // beforehand because GFP_KERNEL may sleep, which is not allowed here.
    spin_lock(&ubi->volumes_lock);
    spin_lock(&ubi->wl_lock);
    {
        auto* fmsb = reinterpret_cast<ubi_fm_super*>(fm_raw);
        fm_pos += sizeof(ubi_fm_super);
        fmsb->magic.set(FM_SUPER_MAGIC);
        fmsb->version = FM_FORMAT_VERSION;
        fmsb->used_blocks.set(new_fm->used_blocks);
        fmsb->sqnum.set(0);

        auto* fmh = reinterpret_cast<ubi_fm_header*>(fm_raw + fm_pos);
        fm_pos += sizeof(ubi_fm_header);
        fmh->magic.set(FM_HEADER_MAGIC);

        // A pool takes a full fixed-size record however few PEBs it has. The slots beyond size
        // stay zero from the memset, and the reader goes no further than size.
        auto fill_pool = [&](ubi_fm_pool* pool) {
            auto* fmpl = reinterpret_cast<ubi_fm_pool_record*>(fm_raw + fm_pos);
            fm_pos += sizeof(ubi_fm_pool_record);
            fmpl->magic.set(FM_POOL_MAGIC);
            fmpl->size.set(pool->size);
            fmpl->max_size.set(pool->max_size);
            for (int i = 0; i < pool->size; i++) fmpl->pebs[i].set(pool->pebs[i]);
        };
        fill_pool(&ubi->fm_pool);
        fill_pool(&ubi->fm_wl_pool);

        auto put_ec = [&](const ubi_wl_entry* e) {
            if (!room(sizeof(ubi_fm_ec_entry))) return;
            auto* fec = reinterpret_cast<ubi_fm_ec_entry*>(fm_raw + fm_pos);
            fec->pnum.set(e->pnum);
            fec->ec.set(e->ec);
            fm_pos += sizeof(ubi_fm_ec_entry);
        };
        // The entries form one unbroken run that the reader divides by the four counts alone. The
        // groups must therefore be written as free, used, scrub, erase, with the queued and
        // erroneous PEBs placed directly after the used ones because they share their count.
        int free_peb_count = 0, used_peb_count = 0, scrub_peb_count = 0, erase_peb_count = 0;
        for (ubi_wl_entry* e : rb_entries<&ubi_wl_entry::rb>(&ubi->free)) {
            put_ec(e);
            free_peb_count++;
        }
        for (ubi_wl_entry* e : rb_entries<&ubi_wl_entry::rb>(&ubi->used)) {
            put_ec(e);
            used_peb_count++;
        }
        for (int i = 0; i < UBI_PROT_QUEUE_LEN; i++) {
            ubi_wl_entry* e;
            list_for_each_entry(e, &ubi->pq[i], list) {
                put_ec(e);
                used_peb_count++;
            }
        }
        // PEBs whose data could not be read are kept like used ones.
        for (ubi_wl_entry* e : rb_entries<&ubi_wl_entry::rb>(&ubi->erroneous)) {
            put_ec(e);
            used_peb_count++;
        }
        for (ubi_wl_entry* e : rb_entries<&ubi_wl_entry::rb>(&ubi->scrub)) {
            put_ec(e);
            scrub_peb_count++;
        }
        ubi_work* ubi_wrk;
        list_for_each_entry(ubi_wrk, &ubi->works, list) {
            // A PEB waiting for erasure is in none of the trees above, only in its work item, so
            // it is listed from there. Left out, the reader's total would fall short. Other kinds
            // of work are passed over.
            if (ubi_is_erase_work(ubi_wrk)) {
                ubi_assert(ubi_wrk->e);
                put_ec(ubi_wrk->e);
                erase_peb_count++;
            }
        }
        fmh->free_peb_count.set(free_peb_count);
        fmh->used_peb_count.set(used_peb_count);
        fmh->scrub_peb_count.set(scrub_peb_count);
        fmh->erase_peb_count.set(erase_peb_count);

        int vol_count = 0;
        for (int i = 0; i < UBI_VOLUME_SLOTS + UBI_INT_VOL_COUNT; i++) {
            // Only vtbl_slots plus the internal volumes have an entry in the array, so higher
            // indices count as absent instead of being read.
            ubi_volume* vol = i < ubi->vtbl_slots + UBI_INT_VOL_COUNT ? ubi->volumes[i] : nullptr;
            if (!vol) continue;
            vol_count++;
            // Asks for the whole volume at once, table included, so no volume is written in part:
            // 100 reserved PEBs need the two headers plus 400 bytes.
            if (!room(sizeof(ubi_fm_vol_header) + sizeof(ubi_fm_eba_record) + sizeof(be32) * vol->reserved_pebs))
                break;
            auto* fvh = reinterpret_cast<ubi_fm_vol_header*>(fm_raw + fm_pos);
            fm_pos += sizeof(ubi_fm_vol_header);
            fvh->magic.set(FM_VOLUME_MAGIC);
            fvh->vol_id.set(vol->vol_id);
            fvh->vol_type = vol->vol_type;
            fvh->used_ebs.set(vol->used_ebs);
            fvh->data_pad.set(vol->data_pad);
            fvh->last_eb_bytes.set(vol->last_eb_bytes);
            ubi_assert(vol->vol_type == UBI_DYNAMIC_VOL || vol->vol_type == UBI_STATIC_VOL);
            auto* feba = reinterpret_cast<ubi_fm_eba_record*>(fm_raw + fm_pos);
            fm_pos += sizeof(ubi_fm_eba_record) + sizeof(be32) * vol->reserved_pebs;
            // Entries are copied as they stand, with the negative ones for unmapped LEBs, so
            // position j in the table always means LEB j.
            for (int j = 0; j < vol->reserved_pebs; j++) feba->pnum[j].set(vol->eba_tbl[j]);
            feba->reserved_pebs.set(vol->reserved_pebs);
            feba->magic.set(FM_EBA_MAGIC);
        }
        fmh->vol_count.set(vol_count);
        fmh->bad_peb_count.set(ubi->bad_peb_count);

        avhdr->sqnum.set(ubi_next_sqnum(ubi));
        avhdr->lnum.set(0);
    }
    spin_unlock(&ubi->wl_lock);
    spin_unlock(&ubi->volumes_lock);
    if (overflow) {
        ubi_err(ubi, "fastmap too large");
        ret = -ENOSPC;
        goto out;
    }

    ret = ubi_io_write_vid_hdr(ubi, new_fm->e[0]->pnum, avhdr);
    if (ret) {
        ubi_err(ubi, "unable to write vid_hdr to fastmap SB!");
        goto out;
    }
    {
        auto* fmsb = reinterpret_cast<ubi_fm_super*>(fm_raw);
        // The block list is part of the image, so it must be complete before the checksum is
        // computed over the whole buffer.
        for (int i = 0; i < new_fm->used_blocks; i++) {
            fmsb->block_loc[i].set(new_fm->e[i]->pnum);
            fmsb->block_ec[i].set(new_fm->e[i]->ec);
        }
        fmsb->data_crc.set(0);
        fmsb->data_crc.set(ubi_crc(fm_raw, ubi->fm_size));
    }
    for (int i = 1; i < new_fm->used_blocks; i++) {
        dvhdr->sqnum.set(ubi_next_sqnum(ubi));
        dvhdr->lnum.set(i);
        ret = ubi_io_write_vid_hdr(ubi, new_fm->e[i]->pnum, dvhdr);
        if (ret) {
            ubi_err(ubi, "unable to write vid_hdr to PEB %i!", new_fm->e[i]->pnum);
            goto out;
        }
    }
    // The contents follow only after all VID headers are in place. If power fails part way, the
    // image on flash does not match its checksum or lacks its super block, and the next attach
    // scans instead of using it.
    for (int i = 0; i < new_fm->used_blocks; i++) {
        ret = ubi_io_write_data(ubi, fm_raw + i * ubi->leb_size, new_fm->e[i]->pnum, 0, ubi->leb_size);
        if (ret) {
            ubi_err(ubi, "unable to write fastmap to PEB %i!", new_fm->e[i]->pnum);
            goto out;
        }
    }
    // Published only after each block has been written; on failure ubi->fm keeps the null the
    // caller put there.
    ubi->fm = new_fm;
out:
    ubi_free_vid_hdr(ubi, avhdr);
    ubi_free_vid_hdr(ubi, dvhdr);
    return ret;
}

}  // namespace

// Writes a fresh fastmap to replace the current one: it refills the pools, gathers data PEBs,
// picks the anchor and writes. A PEB moved between the old and new layouts is cleared in the one
// it leaves, so it has a single owner at any step. A return of 0 can also mean that writing was
// skipped, put off, or failed with the old fastmap voided.
int ubi_update_fastmap(ubi_device* ubi) {
    mutex_lock(&ubi->fm_mutex);
    // What can fail without a trace on the flash is done before the pools
    // are refilled: refilled pools hold PEBs the fastmap on the flash does
    // not list, so from then on only a new fastmap or a voided old one
    // (the error path) keeps the next attach from missing their data.
    ubi_fm_layout* new_fm = nullptr;
    int ret = 0;
    // On a read-only device or with the fastmap disabled, new_fm stays null and the call does
    // nothing more than refill the pools.
    if (!ubi->ro_mode && !ubi->fm_disabled) {
        new_fm = static_cast<ubi_fm_layout*>(kzalloc(sizeof(ubi_fm_layout), GFP_KERNEL));
        ret = new_fm ? ubi_ensure_anchor_pebs(ubi) : -ENOMEM;
        if (ret) {
            kfree(new_fm);
            mutex_unlock(&ubi->fm_mutex);
            return ret;
        }
    }
    ubi_refill_pools(ubi);
    if (!new_fm) {
        mutex_unlock(&ubi->fm_mutex);
        return 0;
    }
    new_fm->used_blocks = static_cast<int>(ubi->fm_size / ubi->leb_size);
    ubi_fm_layout* old_fm = ubi->fm;
    // No fastmap is current while its PEBs are being exchanged. Success installs the new layout,
    // and the error path puts the old one back.
    ubi->fm = nullptr;

    if (new_fm->used_blocks > FM_BLOCK_LIMIT) {
        ubi_err(ubi, "fastmap too large");
        ret = -ENOSPC;
        goto err;
    }
    // Right after attaching a freshly flashed image every PEB below the
    // anchor limit may hold data and the rest wait for their erasure, so the
    // first fastmap finds no anchor until wear levelling has moved data off
    // one. With no fastmap on the flash nothing stale can mislead the next
    // attach (it scans), so the first one waits for its PEBs instead of
    // failing; wear levelling writes it when they come free.
    if (!old_fm && !ubi_wl_fm_pebs_free(ubi, new_fm->used_blocks)) {
        kfree(new_fm);
        mutex_unlock(&ubi->fm_mutex);
        return 0;
    }
    // Counts from 1 because block 0, the anchor, is chosen separately after the data blocks.
    for (int i = 1; i < new_fm->used_blocks; i++) {
        // The lock covers just the choice of a PEB. It must be dropped before erase_block, which
        // allocates with GFP_KERNEL and waits for the flash.
        spin_lock(&ubi->wl_lock);
        ubi_wl_entry* tmp_e = ubi_wl_get_fm_peb(ubi, 0);
        spin_unlock(&ubi->wl_lock);
        if (!tmp_e) {
            // With no PEB to spare, the old block of the same index is erased and used again. Its
            // entry moves to the new layout with the raised counter, and the old slot is cleared
            // so that it is not given back as well.
            if (old_fm && old_fm->e[i]) {
                ret = erase_block(ubi, old_fm->e[i]->pnum);
                if (ret < 0) {
                    ubi_err(ubi, "could not erase old fastmap PEB");
                    // Blocks 1 to i - 1 were already taken and go back here. Clearing their slots
                    // keeps return_fm_pebs on the error path from returning them a second time.
                    for (int j = 1; j < i; j++) {
                        ignore_result(ubi_wl_put_fm_peb(ubi, new_fm->e[j], j, 0));
                        new_fm->e[j] = nullptr;
                    }
                    goto err;
                }
                new_fm->e[i] = old_fm->e[i];
                new_fm->e[i]->ec = ret;
                old_fm->e[i] = nullptr;
            } else {
                ubi_err(ubi, "could not get any free erase block");
                for (int j = 1; j < i; j++) {
                    ignore_result(ubi_wl_put_fm_peb(ubi, new_fm->e[j], j, 0));
                    new_fm->e[j] = nullptr;
                }
                ret = -ENOSPC;
                goto err;
            }
        } else {
            new_fm->e[i] = tmp_e;
            if (old_fm && i < old_fm->used_blocks && old_fm->e[i]) {
                ignore_result(ubi_wl_put_fm_peb(ubi, old_fm->e[i], i, old_fm->to_be_tortured[i]));
                old_fm->e[i] = nullptr;
            }
        }
    }
    // Old data PEBs beyond the new count go back too.
    if (old_fm) {
        // With 3 old blocks and 2 new ones, index 2 is returned here; the loop above dealt with
        // index 1 and the anchor is still to come.
        for (int i = new_fm->used_blocks; i < old_fm->used_blocks; i++) {
            if (!old_fm->e[i]) continue;
            ignore_result(ubi_wl_put_fm_peb(ubi, old_fm->e[i], i, old_fm->to_be_tortured[i]));
            old_fm->e[i] = nullptr;
        }
    }
    {
        // Three outcomes are possible: a new anchor is found and the old one goes back, none is
        // found and the old one is erased and reused, or there is neither and the update fails
        // with -ENOSPC.
        spin_lock(&ubi->wl_lock);
        ubi_wl_entry* tmp_e = ubi_wl_get_fm_peb(ubi, 1);
        spin_unlock(&ubi->wl_lock);
        if (old_fm && old_fm->e[0]) {
            if (!tmp_e) {
                ret = erase_block(ubi, old_fm->e[0]->pnum);
                if (ret < 0) {
                    ubi_err(ubi, "could not erase old anchor PEB");
                    for (int i = 1; i < new_fm->used_blocks; i++) {
                        ignore_result(ubi_wl_put_fm_peb(ubi, new_fm->e[i], i, 0));
                        new_fm->e[i] = nullptr;
                    }
                    goto err;
                }
                new_fm->e[0] = old_fm->e[0];
                new_fm->e[0]->ec = ret;
                old_fm->e[0] = nullptr;
            } else {
                ignore_result(ubi_wl_put_fm_peb(ubi, old_fm->e[0], 0, old_fm->to_be_tortured[0]));
                old_fm->e[0] = nullptr;
                new_fm->e[0] = tmp_e;
            }
        } else {
            if (!tmp_e) {
                ubi_err(ubi, "could not find any anchor PEB");
                for (int i = 1; i < new_fm->used_blocks; i++) {
                    ignore_result(ubi_wl_put_fm_peb(ubi, new_fm->e[i], i, 0));
                    new_fm->e[i] = nullptr;
                }
                ret = -ENOSPC;
                goto err;
            }
            new_fm->e[0] = tmp_e;
        }
    }

    // ubi_write_fastmap drops its spinlocks before the flash writes. Holding both semaphores for
    // writing keeps their readers out from the copy of the state until the last block is written.
    down_write(&ubi->work_sem);
    down_write(&ubi->fm_sem);
    ret = ubi_write_fastmap(ubi, new_fm);
    up_write(&ubi->fm_sem);
    up_write(&ubi->work_sem);
    if (ret) goto err;

out_unlock:
    // On success the old layout's PEBs have already been moved or returned, so only the structure
    // is left to free. The error path clears old_fm first when ubi->fm takes it over again.
    kfree(old_fm);
    mutex_unlock(&ubi->fm_mutex);
    return ret;

err:
    ubi_warn(ubi, "Unable to write new fastmap, err=%i", ret);
    if (ubi->fm == new_fm) ubi->fm = nullptr;
    // Once the new anchor was taken the old one went back for erasure, yet
    // it may still hold the old fastmap: the new anchor then carries the
    // invalidation (its sequence number is the newest) and stays with the
    // void old fastmap.
    if (old_fm && !old_fm->e[0] && new_fm->e[0]) {
        old_fm->e[0] = new_fm->e[0];
        old_fm->to_be_tortured[0] = 0;
        new_fm->e[0] = nullptr;
    }
    // The new fastmap's PEBs go back to wear levelling.
    return_fm_pebs(ubi, new_fm);
    kfree(new_fm);
    // The write error has been logged and is then dropped: with the old fastmap voided, the next
    // attach scans and loses nothing. What the caller sees is a failure to void it.
    ret = 0;
    if (old_fm) {
        // invalidate_fastmap works on ubi->fm and does nothing when that is null, so the old
        // layout has to be installed first.
        ubi->fm = old_fm;
        ret = invalidate_fastmap(ubi);
        if (ret < 0)
            ubi_err(ubi, "Unable to invalidiate current fastmap!");
        else
            ret = 0;
        // The old fastmap, now void, keeps its PEBs until the next write.
        ubi->fm = old_fm;
        old_fm = nullptr;
    }
    goto out_unlock;
}
