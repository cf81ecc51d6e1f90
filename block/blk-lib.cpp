// Requests that carry no data: discarding a range of a device's sectors.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/kernel.h>

namespace {

struct discard_wait {
    completion done;
    int err;
};

void end_discard(bio* b, int err) {
    auto* w = static_cast<discard_wait*>(b->bi_private);
    w->err = err;
    complete(&w->done);
}

// A request's size is a 32-bit byte count: keep whole pages below it.
constexpr sector_t MAX_DISCARD_SECTORS = (0xffffffffu >> 9) & ~7u;

}  // namespace

int blkdev_issue_discard(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long) {
    gendisk* d = b->bd_disk;
    if (!d || !blk_queue_discard(d)) return -EOPNOTSUPP;
    while (nr_sects) {
        sector_t n = min(nr_sects, MAX_DISCARD_SECTORS);
        bio* req = bio_alloc(gfp, 0);
        if (!req) return -ENOMEM;
        discard_wait w;
        init_completion(&w.done);
        w.err = 0;
        req->bi_bdev = b;
        req->bi_sector = sector;
        req->bi_size = static_cast<u32>(n << 9);
        req->bi_end_io = end_discard;
        req->bi_private = &w;
        submit_bio(REQ_WRITE | REQ_DISCARD, req);
        wait_for_completion(&w.done);
        bio_put(req);
        if (w.err) return w.err;
        sector += n;
        nr_sects -= n;
    }
    return 0;
}
