// Bios the block suites submit: a batch waited for together, and one bio
// waited for on its own.
#pragma once

#include <ulvek/bio.h>
#include <ulvek/completion.h>
#include <ulvek/mm.h>

// Bios submitted together and waited for together.
struct bio_batch_wait {
    completion done;
    atomic_t left;
    int first_err;
    explicit bio_batch_wait(int n) {
        init_completion(&done);
        atomic_set(&left, n);
        first_err = 0;
    }
    static void end(bio* b, int err) {
        auto* w = static_cast<bio_batch_wait*>(b->owner_data);
        if (err && !w->first_err) w->first_err = err;
        bio_put(b);
        if (atomic_dec_and_test(&w->left)) complete(&w->done);
    }
};

inline bio* page_bio(bdev* b, sector_t sector, page* p, unsigned len, bio_batch_wait* w) {
    bio* nb = bio_alloc(GFP_KERNEL, 1);
    nb->target_bdev = b;
    nb->cursor.sector = sector;
    ignore_result(bio_add_page(nb, p, len, 0));
    nb->on_complete = bio_batch_wait::end;
    nb->owner_data = w;
    return nb;
}

// One synchronous bio of len bytes from the page; its error.
inline int one_bio(bdev* b, int rw, sector_t sector, page* p, unsigned len, bio** keep = nullptr) {
    bio* nb = bio_alloc(GFP_KERNEL, 1);
    nb->target_bdev = b;
    nb->cursor.sector = sector;
    if (len) ignore_result(bio_add_page(nb, p, len, 0));
    int err = submit_bio_wait(rw, nb);
    if (keep)
        *keep = nb;
    else
        bio_put(nb);
    return err;
}
