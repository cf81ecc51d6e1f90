// A batch of sequential requests submitted at once to a disk and waited
// for: the figures of the disk drivers' benchmarks.
#pragma once

#include <asm/timex.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/completion.h>
#include <ulvek/genhd.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

struct bio_batch {
    atomic_t left;
    atomic_t errors;
    completion done;
};

inline void bio_batch_end_io(bio* b, int err) {
    auto* bt = static_cast<bio_batch*>(b->owner_data);
    if (err) atomic_inc(&bt->errors);
    bio_put(b);
    if (atomic_dec_and_test(&bt->left)) complete(&bt->done);
}

// `reqs` requests of `len` bytes from sector `first` on, all of `data`,
// queued at once; the errors (negative: no bio could be made). Prints the
// virtual time and MB/s as "bench: <what> ...".
inline int bio_batch_sequential(gendisk* d, bdev* b, void* data, unsigned reqs, unsigned len, u64 first, bool write,
                                const char* what) {
    bio_batch bt;
    atomic_set(&bt.left, int(reqs));
    atomic_set(&bt.errors, 0);
    init_completion(&bt.done);
    u32 start = get_cycles();
    for (unsigned i = 0; i < reqs; i++) {
        bio* io = bio_map_kern(d->io_queue, data, len, GFP_KERNEL);
        if (!io) return -1;
        io->target_bdev = b;
        io->cursor.sector = first + static_cast<u64>(i) * (len / 512);
        io->on_complete = bio_batch_end_io;
        io->owner_data = &bt;
        submit_bio(write ? OP_WRITE : 0, io);
    }
    wait_for_completion(&bt.done);
    u32 stop = get_cycles();
    // Count runs at half the 400 MHz clock.
    u64 us = static_cast<u64>(stop - start) / 200;
    u64 kbps = static_cast<u64>(reqs) * len / 1024 * 1000000 / (us ? us : 1);
    printk(KERN_INFO "bench: %s %s of %u KiB in %u KiB requests: %llu us, %llu.%02llu MB/s\n", what,
           write ? "write" : "read", reqs * len >> 10, len >> 10, static_cast<unsigned long long>(us),
           static_cast<unsigned long long>(kbps * 1024 / 1000000),
           static_cast<unsigned long long>(kbps * 1024 / 10000 % 100));
    return atomic_read(&bt.errors);
}

// The fewest guest instructions one request of `len` bytes takes from
// submission to completion over `rounds` requests at successive places
// (the device answering at once); errors are counted in *errors.
inline unsigned bio_fewest_instructions(gendisk* d, bdev* b, void* buf, unsigned len, bool write, int rounds,
                                        int* errors) {
    unsigned best = ~0u;
    for (int round = 0; round < rounds; round++) {
        bio* io = bio_map_kern(d->io_queue, buf, len, GFP_KERNEL);
        if (!io) {
            ++*errors;
            continue;
        }
        io->target_bdev = b;
        io->cursor.sector = static_cast<u64>(round) * (len / 512);
        u32 start = get_cycles();
        int err = submit_bio_wait(write ? OP_WRITE : 0, io);
        u32 stop = get_cycles();
        bio_put(io);
        if (err) ++*errors;
        // Count runs at half the clock, one instruction a cycle.
        unsigned n = 2 * (stop - start);
        if (n < best) best = n;
    }
    return best;
}
