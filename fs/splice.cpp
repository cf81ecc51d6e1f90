// Splice: page references moved through pipes instead of copies through
// user memory - file to pipe, pipe to file, pipe to pipe, tee, vmsplice -
// and the file-to-file path behind sendfile.
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fdtable.h>
#include <ulvek/fsnotify.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/uio.h>

#include "internal.h"

// Moves data by queueing references to pages in a pipe's ring instead of copying bytes through
// user memory. The filling side gathers pages from the page cache, from fresh pages or from user
// memory in a splice_page_desc, and splice_to_pipe places them in free slots. The draining side
// offers the front buffers one by one to an actor in __splice_from_pipe, or gathers them into one
// vectored write in iter_file_splice_write. Each buffer carries operations to confirm, release,
// steal or share its page, so a consumer need not know where the page came from.
extern "C" [[gnu::weak]] int send_sig(int sig, task_struct* p, int priv);

namespace {

constexpr int SIGPIPE_NR = 13;
constexpr gfp_t GFP_USER_PAGE = 0x200d0;

// slots has to be a power of two for the mask to wrap: with 16 slots and first at 14, n = 3 gives
// slot 1. With n = nr_full the result is the first free slot, provided the ring is not full.
unsigned slot_after(const pipe_info* pipe, unsigned n) { return (pipe->first + n) & (pipe->slots - 1); }

// send_sig is declared weak, so its address is null in a build that does not link it; the caller's
// -EPIPE is then the only sign.
void sigpipe() {
    if (send_sig) send_sig(SIGPIPE_NR, current, 0);
}

// ---- buffer operations ----

int page_cache_pipe_buf_confirm(pipe_info*, pipe_buf* buf) {
    // A page may enter the pipe while its read is still running, so the wait for it happens here,
    // at the consumer. The reading side holds the page lock until it is done; once the lock is
    // obtained, the mapping and the flag tell how the read ended.
    page* p = buf->pg;
    if (PageFlag(p, PG_uptodate)) return 0;
    // A page whose read never ends (a server that lost it) must not hold
    // a killed splicer.
    if (lock_page_killable(p)) return -EINTR;
    int err = 0;
    if (!p->mapping)
        err = -ENODATA;  // truncated under us
    else if (!PageFlag(p, PG_uptodate))
        err = -EIO;
    unlock_page(p);
    return err;
}

void page_cache_pipe_buf_release(pipe_info*, pipe_buf* buf) {
    put_page(buf->pg);
    buf->flags &= ~PIPE_BUF_LRU;
}

// Takes the page out of the page cache so that the consumer can own it. Returns 0 with the page
// still locked, or 1 with it unlocked when it could not be taken. Writeback must end and private
// data be released before remove_mapping can detach the page.
int page_cache_pipe_buf_steal(pipe_info* pipe, pipe_buf* buf) {
    page* p = buf->pg;
    lock_page(p);
    if (p->mapping) {
        WARN_ON_AT(!PageFlag(p, PG_uptodate), "fs/splice", 54);
        wait_on_page_writeback(p);
        if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL)) goto out_unlock;
        if (remove_mapping(static_cast<address_space*>(p->mapping), p)) {
            buf->flags |= PIPE_BUF_LRU;
            return 0;
        }
    }
out_unlock:
    (void)pipe;
    unlock_page(p);
    return 1;
}

int user_page_pipe_buf_steal(pipe_info* pipe, pipe_buf* buf) {
    // Unless the user gave the page away, it is still part of the user's memory and must not
    // change owner.
    if (!(buf->flags & PIPE_BUF_GIFT)) return 1;
    buf->flags |= PIPE_BUF_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

void generic_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->pg); }

const pipe_buf_ops page_cache_pipe_buf_ops = {0, page_cache_pipe_buf_confirm, page_cache_pipe_buf_release,
                                              page_cache_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_ops user_page_pipe_buf_ops = {0, generic_pipe_buf_confirm, page_cache_pipe_buf_release,
                                             user_page_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_ops default_pipe_buf_ops = {0, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                           generic_pipe_buf_steal, generic_pipe_buf_get};

// ---- descriptors of pages on their way into a pipe ----

// Arrays for the default ring live on the stack; larger rings allocate.
struct spd_storage {
    page* pages[PIPE_DEFAULT_SLOTS];
    partial_page partial[PIPE_DEFAULT_SLOTS];
};

// st must outlive spd, which may point into it. After a success splice_shrink_spd has to follow
// with capacity unchanged, as that is how it tells allocated arrays from those in st. On failure
// both arrays are already freed; kfree ignores the null one.
__must_check int splice_grow_spd(const pipe_info* pipe, splice_page_desc* spd, spd_storage* st) {
    spd->capacity = pipe->slots;
    spd->pages = st->pages;
    spd->partial = st->partial;
    if (spd->capacity <= PIPE_DEFAULT_SLOTS) return 0;
    spd->pages = static_cast<page**>(kmalloc(spd->capacity * sizeof(page*), GFP_KERNEL));
    spd->partial = static_cast<partial_page*>(kmalloc(spd->capacity * sizeof(partial_page), GFP_KERNEL));
    if (spd->pages && spd->partial) return 0;
    kfree(spd->pages);
    kfree(spd->partial);
    return -ENOMEM;
}

void splice_shrink_spd(splice_page_desc* spd) {
    if (spd->capacity <= PIPE_DEFAULT_SLOTS) return;
    kfree(spd->pages);
    kfree(spd->partial);
}

void wake_pipe(pipe_info* pipe, unsigned long key) {
    // Orders the change to the ring before the look at the wait queue. Without it, a task that
    // queues itself and tests the ring at the same moment could be missed and sleep on.
    smp_mb();
    if (waitqueue_active(&pipe->wait)) __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(key));
}
// Owners that asked for SIGIO hear of spliced data as of written data.
void wakeup_pipe_readers(pipe_info* pipe) {
    wake_pipe(pipe, POLLIN | POLLRDNORM);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
}
void wakeup_pipe_writers(pipe_info* pipe) {
    wake_pipe(pipe, POLLOUT | POLLWRNORM);
    kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

}  // namespace

// Fills free slots of the pipe with the descriptor's pages; waits for room
// only while nothing has gone in. Pages left over are released.
ssize_t splice_to_pipe(pipe_info* pipe, splice_page_desc* spd) {
    unsigned page_nr = 0;
    ssize_t ret = 0;
    bool do_wakeup = false;
    pipe_lock(pipe);
    for (;;) {
        if (!pipe->readers) {
            sigpipe();
            if (!ret) ret = -EPIPE;
            break;
        }
        if (pipe->nr_full < pipe->slots) {
            pipe_buf* buf = pipe->ring + slot_after(pipe, pipe->nr_full);
            buf->pg = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_ = spd->partial[page_nr].private_;
            buf->ops = spd->ops;
            // Assigned and not or-ed in, because the slot still holds the flags of the buffer that
            // used it before. A leftover gift bit would let this page be stolen.
            buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_GIFT : 0;
            pipe->nr_full++;
            page_nr++;
            ret += buf->len;
            if (pipe->file_refs) do_wakeup = true;
            if (!--spd->count) break;
            if (pipe->nr_full < pipe->slots) continue;
            break;
        }
        int err = pipe_writer_wait(pipe, spd->flags & SPLICE_F_NONBLOCK, &do_wakeup);
        if (err) {
            if (!ret) ret = err;
            break;
        }
    }
    pipe_unlock(pipe);
    if (do_wakeup) wakeup_pipe_readers(pipe);
    // count pages were not placed, beginning at page_nr, and their references are dropped here;
    // those of placed pages now belong to the pipe. count is 0 on return, so callers have no pages
    // left to release.
    for (; spd->count; spd->count--) put_page(spd->pages[page_nr++]);
    return ret;
}

namespace {

// The cached page at index, made (not yet read) when absent; unlocked
// (one being read stays so, and is not waited for here).
page* grab_page_unlocked(address_space* mapping, unsigned long index) {
    if (page* p = pagecache_get_page(mapping, index, PCGET_ACCESSED, 0)) return p;
    page* p = pagecache_get_page(mapping, index, PCGET_CREATE | PCGET_LOCK | PCGET_ACCESSED, mapping_alloc_mask(mapping));
    if (p) unlock_page(p);
    return p;
}

// Reads the page through its mapping unless it already holds the data;
// 1 when the page left the mapping and must be looked up again.
int fill_page(file* in, address_space* mapping, page* p) {
    if (PageFlag(p, PG_uptodate)) return 0;
    // If another task is reading the page, this waits for that read to end, which is why the flag
    // is tested a second time below. The mapping is tested under the lock because truncation may
    // have detached the page since it was looked up.
    if (lock_page_killable(p)) return -EINTR;
    if (!p->mapping) {
        unlock_page(p);
        return 1;
    }
    if (PageFlag(p, PG_uptodate)) {
        unlock_page(p);
        return 0;
    }
    // readpage takes over the page lock and unlocks when the read ends, which may be after this
    // returns; page_cache_pipe_buf_confirm does the waiting later.
    int err = mapping->a_ops->readpage(in, p);
    return err == PAGE_OP_TRUNCATED ? 1 : err;
}

// The cached page at index, read through the mapping's readpage when it
// does not yet hold the data; null (with *error) when none can be had.
page* read_cache_page_for_splice(file* in, unsigned long index, unsigned long ahead, int* error) {
    address_space* mapping = in->f_mapping;
    page* p = find_get_page(mapping, index);
    if (!p) {
        page_cache_sync_readahead(mapping, &in->f_ra, in, index, ahead);
        p = grab_page_unlocked(mapping, index);
        if (!p) {
            *error = -ENOMEM;
            return nullptr;
        }
    }
    // The reclaim flag doubles as the readahead mark: meeting a marked page starts the next window
    // before the reader runs out of cached pages.
    if (PageFlag(p, PG_reclaim)) page_cache_async_readahead(mapping, &in->f_ra, in, p, index, ahead);
    for (;;) {
        int r = fill_page(in, mapping, p);
        if (r != 1) {
            if (!r) return p;
            put_page(p);
            *error = r;
            return nullptr;
        }
        put_page(p);
        p = grab_page_unlocked(mapping, index);
        if (!p) {
            *error = -ENOMEM;
            return nullptr;
        }
    }
}

ssize_t splice_cached_pages(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags,
                            splice_page_getter get) {
    address_space* mapping = in->f_mapping;
    splice_page_desc spd = {nullptr, nullptr, 0, 0, flags, &page_cache_pipe_buf_ops};
    spd_storage st;
    if (splice_grow_spd(pipe, &spd, &st)) return -ENOMEM;
    unsigned long index = *ppos >> PAGE_CACHE_SHIFT;
    unsigned offset = *ppos & ~PAGE_CACHE_MASK;
    // Counts the pages touched, including a partial first one. With 4096-byte pages, offset 100
    // and len 5000 give (5000 + 100 + 4095) >> 12 = 2 pages, with pieces of 3996 and 1004 bytes;
    // offset is 0 after the first.
    unsigned long wanted = (len + offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    unsigned long n = wanted < spd.capacity ? wanted : spd.capacity;
    int error = 0;
    for (unsigned long i = 0; i < n && len; i++, index++) {
        page* p = get(in, index, wanted - i, &error);
        if (!p) break;
        // The file may have shrunk meanwhile: never pass bytes beyond its end.
        loff_t isize = i_size_read(mapping->host);
        unsigned long end_index = (isize - 1) >> PAGE_CACHE_SHIFT;
        unsigned piece = len < PAGE_CACHE_SIZE - offset ? len : PAGE_CACHE_SIZE - offset;
        // For an empty file isize - 1 is negative and end_index comes out huge, so the index test
        // alone would let the page through.
        if (!isize || index > end_index) {
            put_page(p);
            break;
        }
        if (index == end_index) {
            // Bytes valid in the last page: with 4096-byte pages a size of 5000 gives (4999 &
            // 4095) + 1 = 904, and one of 8192 gives 4096, not 0. Setting len to piece makes it 0
            // after the subtraction below, so the loop ends with this page.
            unsigned plen = ((isize - 1) & ~PAGE_CACHE_MASK) + 1;
            if (plen <= offset) {
                put_page(p);
                break;
            }
            if (piece > plen - offset) piece = plen - offset;
            len = piece;
        }
        spd.pages[spd.count] = p;
        spd.partial[spd.count] = {offset, piece, 0};
        spd.count++;
        len -= piece;
        offset = 0;
    }
    in->f_ra.last_pos = static_cast<loff_t>(index) << PAGE_CACHE_SHIFT;
    // An error counts only if no page was gathered. A file that shrank below the position leaves
    // error at 0, which reads as end of file.
    ssize_t ret = spd.count ? splice_to_pipe(pipe, &spd) : error;
    splice_shrink_spd(&spd);
    return ret;
}

}  // namespace

ssize_t splice_read_cached(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags,
                           splice_page_getter get) {
    loff_t isize = i_size_read(in->f_mapping->host);
    if (*ppos >= isize) return 0;
    if (static_cast<loff_t>(len) > isize - *ppos) len = isize - *ppos;
    ssize_t ret = splice_cached_pages(in, ppos, pipe, len, flags, get);
    // The position moves by what the pipe accepted, which can be less than len; a later call gets
    // the rest from the cache again.
    if (ret > 0) {
        *ppos += ret;
        if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
    }
    return ret;
}

ssize_t generic_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    // A mapping that cannot read its pages in (its file system fills the
    // cache its own way) is read through the file's own read instead.
    if (!in->f_mapping->a_ops->readpage) return default_file_splice_read(in, ppos, pipe, len, flags);
    return splice_read_cached(in, ppos, pipe, len, flags, read_cache_page_for_splice);
}

namespace {

// Reads up to nr pages' worth into fresh pages and hands those that got
// bytes to the pipe.
ssize_t read_into_private_pages(file* in, loff_t* ppos, pipe_info* pipe, splice_page_desc* spd, iovec* vec,
                                unsigned long nr, size_t len, unsigned offset) {
    unsigned long i = 0;
    ssize_t res = -ENOMEM;
    for (; i < nr && len; i++) {
        page* p = alloc_page(GFP_USER_PAGE);
        if (!p) goto free_pages;
        {
            unsigned piece = len < PAGE_CACHE_SIZE - offset ? len : PAGE_CACHE_SIZE - offset;
            spd->pages[i] = p;
            vec[i] = {page_address(p), piece};
            len -= piece;
            offset = 0;
        }
    }
    spd->count = i;
    {
        // The pages are kernel memory: read with the user range lifted.
        mm_segment_t old_fs = get_fs();
        set_fs(KERNEL_DS);
        res = vfs_readv(in, vec, spd->count, ppos);
        // Must follow the read directly, before any return, or later checks of user pointers in
        // this task would let kernel addresses pass.
        set_fs(old_fs);
    }
    if (res <= 0) goto free_pages;
    {
        size_t left = res;
        unsigned used = 0;
        // With 4096-byte pages, a read of 5000 bytes into three full pages gives pieces of 4096
        // and 904, and the third page is released. The data starts at 0 in each page, even where
        // the first piece was shortened so that later pages line up with the file.
        for (; used < spd->count && left; used++) {
            unsigned got = vec[used].iov_len < left ? vec[used].iov_len : left;
            spd->partial[used] = {0, got, 0};
            left -= got;
        }
        for (unsigned j = used; j < spd->count; j++) put_page(spd->pages[j]);
        spd->count = used;
    }
    return splice_to_pipe(pipe, spd);
free_pages:
    for (unsigned long j = 0; j < i; j++) put_page(spd->pages[j]);
    spd->count = 0;
    return res;
}

}  // namespace

ssize_t default_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    splice_page_desc spd = {nullptr, nullptr, 0, 0, flags, &default_pipe_buf_ops};
    spd_storage st;
    if (splice_grow_spd(pipe, &spd, &st)) return -ENOMEM;
    unsigned offset = *ppos & ~PAGE_CACHE_MASK;
    unsigned long nr = (len + offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    if (nr > spd.capacity) nr = spd.capacity;
    auto* vec = static_cast<iovec*>(kmalloc(nr * sizeof(iovec), GFP_KERNEL));
    ssize_t res = -ENOMEM;
    if (vec) res = read_into_private_pages(in, ppos, pipe, &spd, vec, nr, len, offset);
    kfree(vec);
    splice_shrink_spd(&spd);
    return res;
}

namespace {

// State of one drain. The loop sets len for each buffer and moves pos, done and total by what the
// actor returns, so an actor reports its progress through the return value and leaves these fields
// alone.
struct splice_transfer {
    size_t total;  // bytes still wanted
    size_t len;    // offered to the actor for the current buffer
    unsigned flags;
    void* target;  // the output file, or the user iterator of vmsplice
    loff_t pos;
    loff_t* out_pos;
    ssize_t done;
    // Set when a slot is freed and acted on before sleeping or at the end, so that writers are not
    // woken for each slot.
    bool wake_writers;
};

using splice_actor = int (*)(pipe_info*, pipe_buf*, splice_transfer*);

void release_front(pipe_info* pipe, splice_transfer* sd) {
    pipe_buf* buf = pipe->ring + pipe->first;
    const pipe_buf_ops* ops = buf->ops;
    // Null marks the slot as empty, so the table is saved first for the release call below.
    buf->ops = nullptr;
    ops->release(pipe, buf);
    pipe->first = slot_after(pipe, 1);
    pipe->nr_full--;
    if (pipe->file_refs) sd->wake_writers = true;
}

// Waits for a buffer; 1 when there is one, 0 at the end, or an error.
int splice_from_pipe_next(pipe_info* pipe, splice_transfer* sd) {
    while (!pipe->nr_full) {
        if (!pipe->writers) return 0;
        // Once something has moved, the call returns with it instead of sleeping, unless a writer
        // is asleep waiting for room and is therefore about to deliver more.
        if (!pipe->writers_asleep && sd->done) return 0;
        if (sd->flags & SPLICE_F_NONBLOCK) return -EAGAIN;
        if (signal_pending(current)) return -ERESTARTSYS;
        // Writers must hear of the freed slots before this task sleeps, or each side could end up
        // waiting for the other.
        if (sd->wake_writers) {
            wakeup_pipe_writers(pipe);
            sd->wake_writers = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}

// Feeds the pipe's buffers to the actor until total is reached or the
// pipe runs dry. Caller holds the pipe lock.
ssize_t __splice_from_pipe(pipe_info* pipe, splice_transfer* sd, splice_actor actor) {
    sd->done = 0;
    sd->wake_writers = false;
    int ret;
    for (;;) {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret <= 0) break;
        while (pipe->nr_full) {
            pipe_buf* buf = pipe->ring + pipe->first;
            sd->len = buf->len < sd->total ? buf->len : sd->total;
            ret = buf->ops->confirm(pipe, buf);
            if (ret) {
                // A page truncated from its file ends the transfer like the end of the data, not
                // as a failure.
                if (ret == -ENODATA) ret = 0;
                goto out;
            }
            ret = actor(pipe, buf, sd);
            if (ret <= 0) goto out;
            // The actor may take less than it was offered. If it takes 1000 of 4096 bytes, the
            // buffer stays in front with offset 1000 further on and 3096 bytes left, and is
            // offered again on the next round.
            buf->offset += ret;
            buf->len -= ret;
            sd->done += ret;
            sd->len -= ret;
            sd->pos += ret;
            sd->total -= ret;
            if (!buf->len) release_front(pipe, sd);
            if (!sd->total) {
                ret = 0;
                goto out;
            }
        }
    }
out:
    if (sd->wake_writers) wakeup_pipe_writers(pipe);
    return sd->done ? sd->done : ret;
}

ssize_t splice_from_pipe(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags, splice_actor actor) {
    splice_transfer sd = {len, 0, flags, out, *ppos, nullptr, 0, false};
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

// The splice call has checked the output and holds its freeze level: a
// second entry here would wait on a freezer that waits for this writer.
int write_pipe_buf(pipe_info*, pipe_buf* buf, splice_transfer* sd) {
    // The write gets a copy of the position because the loop advances sd->pos by the returned
    // count; passing the field itself would move it twice.
    loff_t tmp = sd->pos;
    ssize_t r = __kernel_write(static_cast<file*>(sd->target),
                               static_cast<char*>(page_address(buf->pg)) + buf->offset, sd->len, &tmp);
    return static_cast<int>(r);
}

int pipe_to_user(pipe_info*, pipe_buf* buf, splice_transfer* sd) {
    u32 n = copy_page_to_iter(buf->pg, buf->offset, sd->len, static_cast<iov_iter*>(sd->target));
    // A copy that stops halfway counts as no progress, so the buffer keeps all its bytes in the
    // pipe.
    return n == sd->len ? static_cast<int>(n) : -EFAULT;
}

// Claims to have taken everything, so the loop releases the buffers without their contents being
// looked at.
int pipe_to_nowhere(pipe_info*, pipe_buf*, splice_transfer* sd) { return static_cast<int>(sd->len); }

}  // namespace

ssize_t splice_drain(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags) {
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_nowhere);
}

ssize_t default_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags) {
    ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
    if (ret > 0) *ppos += ret;
    return ret;
}

namespace {

// Message flags the socket's sendpage reads: more data follows, and this
// page is not the last of the call.
constexpr int SPLICE_MSG_MORE = 0x8000;
constexpr int SPLICE_MSG_NOTLAST = 0x20000;

int pipe_to_sendpage(pipe_info* pipe, pipe_buf* buf, splice_transfer* sd) {
    auto* out = static_cast<file*>(sd->target);
    if (!out->f_op->sendpage) return -EINVAL;
    int more = (sd->flags & SPLICE_F_MORE) ? SPLICE_MSG_MORE : 0;
    // Needs both more bytes wanted after this buffer and another buffer queued. Given without one,
    // the hint could make the socket hold data back for a page that does not come.
    if (sd->len < sd->total && pipe->nr_full > 1) more |= SPLICE_MSG_NOTLAST;
    loff_t pos = sd->pos;
    return static_cast<int>(out->f_op->sendpage(out, buf->pg, static_cast<int>(buf->offset), sd->len, &pos, more));
}

}  // namespace

ssize_t generic_splice_sendpage(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags) {
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// Writes every full buffer with one vectored write per pass.
ssize_t iter_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags) {
    splice_transfer sd = {len, 0, flags, out, *ppos, nullptr, 0, false};
    unsigned nbufs = pipe->slots;
    auto* array = static_cast<bio_segment*>(kzalloc(nbufs * sizeof(bio_segment), GFP_KERNEL));
    if (!array) return -ENOMEM;
    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.total) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0) break;
        // slots was first read without the lock, and splice_from_pipe_next may sleep with the lock
        // dropped, so the ring can have grown since. The array needs an entry for each full slot.
        if (nbufs < pipe->slots) {
            kfree(array);
            nbufs = pipe->slots;
            array = static_cast<bio_segment*>(kzalloc(nbufs * sizeof(bio_segment), GFP_KERNEL));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        size_t left = sd.total;
        unsigned n = 0;
        for (; left && n < pipe->nr_full; n++) {
            pipe_buf* buf = pipe->ring + slot_after(pipe, n);
            size_t this_len = buf->len < left ? buf->len : left;
            ret = buf->ops->confirm(pipe, buf);
            if (ret) {
                if (ret == -ENODATA) ret = 0;
                goto done;
            }
            array[n] = {buf->pg, static_cast<u32>(this_len), buf->offset};
            left -= this_len;
        }
        {
            iov_iter from;
            iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total - left);
            kiocb kio;
            init_sync_kiocb(&kio, out);
            kio.ki_pos = sd.pos;
            ret = out->f_op->write_iter(&kio, &from);
            if (ret <= 0) break;
            sd.pos = kio.ki_pos;
        }
        sd.done += ret;
        sd.total -= ret;
        *ppos = sd.pos;
        // Take the written bytes off the front buffers.
        for (size_t w = ret; w;) {
            pipe_buf* buf = pipe->ring + pipe->first;
            // A write of 5000 bytes over two buffers of 4096 releases the first and leaves the
            // second with offset 904 further on and 3192 bytes, which the next pass picks up.
            if (w >= buf->len) {
                w -= buf->len;
                buf->len = 0;
                release_front(pipe, &sd);
            } else {
                buf->offset += w;
                buf->len -= w;
                w = 0;
            }
        }
    }
done:
    kfree(array);
    if (sd.wake_writers) wakeup_pipe_writers(pipe);
    pipe_unlock(pipe);
    return sd.done ? sd.done : ret;
}

namespace {

ssize_t do_splice_from(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags) {
    if (out->f_op->splice_write) return out->f_op->splice_write(pipe, out, ppos, len, flags);
    return default_file_splice_write(pipe, out, ppos, len, flags);
}

ssize_t do_splice_to(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    if (!(in->f_mode & FMODE_READ)) return -EBADF;
    int ret = rw_verify_area(READ, in, ppos, len);
    if (ret < 0) return ret;
    // The check returns the length it allows, which can be shorter than the one asked for.
    len = ret;
    if (in->f_op->splice_read) return in->f_op->splice_read(in, ppos, pipe, len, flags);
    return default_file_splice_read(in, ppos, pipe, len, flags);
}

// Waits until the input pipe holds data (0 when it never will).
int ipipe_prep(pipe_info* pipe, unsigned flags) {
    // This look without the lock is a shortcut. Its answer can be out of date by the time both
    // pipes are locked, so splice_pipe_to_pipe and link_pipe test again there.
    if (pipe->nr_full) return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nr_full) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers) break;
        if (!pipe->writers_asleep && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits until the output pipe has a free slot.
int opipe_prep(pipe_info* pipe, unsigned flags) {
    if (pipe->nr_full < pipe->slots) return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe->nr_full >= pipe->slots) {
        if (!pipe->readers) {
            sigpipe();
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        // Counted as a sleeping writer, this task shows the pipe's readers that more data is
        // coming; splice_from_pipe_next and ipipe_prep decide by that count whether to go on
        // waiting.
        pipe->writers_asleep++;
        pipe_wait(pipe);
        pipe->writers_asleep--;
    }
    pipe_unlock(pipe);
    return ret;
}

// Two pipes, lower address first.
void pipe_double_lock(pipe_info* a, pipe_info* b) {
    BUG_ON(a == b);  // callers refuse a pipe spliced onto itself first
    // One fixed order for a pair of pipes: two tasks splicing between them in opposite directions
    // cannot each hold the lock the other wants.
    if (a < b) {
        pipe_lock(a);
        pipe_lock(b);
    } else {
        pipe_lock(b);
        pipe_lock(a);
    }
}

// Copies the slot of in at index i into out's next slot, sharing the page.
void dup_buf(pipe_info* ipipe, pipe_buf* ibuf, pipe_info* opipe, size_t len) {
    // The second slot needs a page reference of its own, since each slot is released separately.
    // The copy loses the gift flag because the page is now shared and must not be stolen through
    // it.
    ibuf->ops->get(ipipe, ibuf);
    pipe_buf* obuf = opipe->ring + slot_after(opipe, opipe->nr_full);
    *obuf = *ibuf;
    obuf->flags &= ~PIPE_BUF_GIFT;
    obuf->len = len;
    opipe->nr_full++;
}

ssize_t splice_pipe_to_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, unsigned flags) {
    ssize_t ret = 0;
    bool input_wakeup = false;
retry:
    // Both waits are done with no more than one pipe locked. Things may change before both locks
    // are held, so the loop below tests again, and comes back here if it would have to wait and
    // has moved nothing yet.
    ret = ipipe_prep(ipipe, flags);
    if (ret) return ret;
    ret = opipe_prep(opipe, flags);
    if (ret) return ret;
    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            sigpipe();
            if (!ret) ret = -EPIPE;
            break;
        }
        if (!ipipe->nr_full && !ipipe->writers) break;
        if (!ipipe->nr_full || opipe->nr_full >= opipe->slots) {
            if (ret) break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }
        pipe_buf* ibuf = ipipe->ring + ipipe->first;
        if (len >= ibuf->len) {
            // The whole buffer moves.
            pipe_buf* obuf = opipe->ring + slot_after(opipe, opipe->nr_full);
            *obuf = *ibuf;
            // The page reference moves along with the buffer, so neither get nor release is
            // called; this just empties the input slot.
            ibuf->ops = nullptr;
            opipe->nr_full++;
            ipipe->first = slot_after(ipipe, 1);
            ipipe->nr_full--;
            input_wakeup = true;
            ret += obuf->len;
            len -= obuf->len;
        } else {
            // Part of a buffer is wanted: with 1000 of 4096 bytes left to move, the output gets
            // those 1000 with its own reference and the input keeps 3096, starting 1000 further
            // on.
            dup_buf(ipipe, ibuf, opipe, len);
            ibuf->offset += len;
            ibuf->len -= len;
            ret += len;
            len = 0;
        }
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0) wakeup_pipe_readers(opipe);
    if (input_wakeup) wakeup_pipe_writers(ipipe);
    return ret;
}

// Leaves the input unconsumed: i walks over its buffers while first and nr_full stay as they are.
// It does not wait, since sys_tee has done so through the two prep calls; if a buffer or a free
// slot is missing, it returns what has been linked so far, possibly 0.
ssize_t link_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, unsigned flags) {
    ssize_t ret = 0;
    pipe_double_lock(ipipe, opipe);
    for (unsigned i = 0; len; i++) {
        if (!opipe->readers) {
            sigpipe();
            if (!ret) ret = -EPIPE;
            break;
        }
        if (i >= ipipe->nr_full || opipe->nr_full >= opipe->slots) break;
        pipe_buf* ibuf = ipipe->ring + slot_after(ipipe, i);
        size_t n = ibuf->len < len ? ibuf->len : len;
        dup_buf(ipipe, ibuf, opipe, n);
        ret += n;
        len -= n;
    }
    if (!ret && ipipe->writers_asleep && (flags & SPLICE_F_NONBLOCK)) ret = -EAGAIN;
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0) wakeup_pipe_readers(opipe);
    return ret;
}

// Reads a user offset for a non-pipe side (null: the file position).
__must_check int get_user_offset(file* f, const loff_t* user_off, u32 need, loff_t* pos) {
    if (!user_off) {
        *pos = f->f_pos;
        return 0;
    }
    if (!(f->f_mode & need)) return -EINVAL;
    return copy_from_user(pos, user_off, sizeof(*pos)) ? -EFAULT : 0;
}

long do_splice(file* in, loff_t* off_in, file* out, loff_t* off_out, size_t len, unsigned flags) {
    pipe_info* ipipe = get_pipe_info(in);
    pipe_info* opipe = get_pipe_info(out);
    loff_t offset;
    if (ipipe && opipe) {
        if (off_in || off_out) return -ESPIPE;
        if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)) return -EBADF;
        if (ipipe == opipe) return -EINVAL;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in) return -ESPIPE;
        int err = get_user_offset(out, off_out, FMODE_PWRITE, &offset);
        if (err) return err;
        if (!(out->f_mode & FMODE_WRITE)) return -EBADF;
        // Appending writes go to the end of the file whatever offset is given, which does not
        // agree with a splice to a chosen position.
        if (out->f_flags & O_APPEND) return -EINVAL;
        ssize_t ret = rw_verify_area(WRITE, out, &offset, len);
        if (ret < 0) return ret;
        // A regular file's writer waits while its volume is frozen, as
        // write(2) does.
        super_block* frozen_sb = S_ISREG(file_inode(out)->i_mode) ? file_inode(out)->i_sb : nullptr;
        if (frozen_sb) sb_start_write(frozen_sb);
        ret = do_splice_from(ipipe, out, &offset, len, flags);
        if (frozen_sb) sb_end_write(frozen_sb);
        // The offset goes back to where it came from, the file position or the user's variable. If
        // the variable cannot be written, the result is -EFAULT even though data may have moved.
        if (!off_out)
            out->f_pos = offset;
        else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    if (opipe) {
        if (off_out) return -ESPIPE;
        int err = get_user_offset(in, off_in, FMODE_PREAD, &offset);
        if (err) return err;
        ssize_t ret = do_splice_to(in, &offset, opipe, len, flags);
        if (!off_in)
            in->f_pos = offset;
        else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    return -EINVAL;
}

}  // namespace

// File to file through a pipe of its own: what sendfile uses.
ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned flags) {
    if (!(out->f_mode & FMODE_WRITE)) return -EBADF;
    if (out->f_flags & O_APPEND) return -EINVAL;
    ssize_t ret = rw_verify_area(WRITE, out, opos, len);
    if (ret < 0) return ret;
    u16 mode = file_inode(in)->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode)) return -EINVAL;
    // The task's private pipe, with no files: nobody else can fill or
    // drain it, and it is left empty for the next direct splice.
    pipe_info* pipe = current->splice_pipe;
    if (!pipe) {
        pipe = alloc_pipe_info();
        if (!pipe) return -ENOMEM;
        // No open file counts as a reader of this pipe, so the number is set by hand; at 0,
        // splice_to_pipe would refuse with -EPIPE.
        pipe->readers = 1;
        current->splice_pipe = pipe;
    }
    size_t bytes = 0;
    loff_t pos = *ppos;
    ret = 0;
    while (len) {
        loff_t p = pos;
        ssize_t read = do_splice_to(in, &p, pipe, len, flags);
        if (read <= 0) {
            ret = read;
            break;
        }
        // What was read has to leave the pipe before the next round can fill it, so the output may
        // block even for a non-blocking caller. The input side still gets the flag.
        ssize_t written = do_splice_from(pipe, out, opos, read, flags & ~SPLICE_F_NONBLOCK);
        if (written <= 0) {
            ret = written;
            break;
        }
        bytes += written;
        len -= written;
        // Follows what was written, not what was read: with 8192 bytes read and 5000 written,
        // *ppos ends 5000 further on. The 3192 bytes left in the pipe are dropped below and can be
        // read again from the file.
        pos += written;
        if (written < read) break;
    }
    // Whatever the output refused goes back.
    while (pipe->nr_full) {
        pipe_buf* buf = pipe->ring + pipe->first;
        if (buf->ops) buf->ops->release(pipe, buf);
        buf->ops = nullptr;
        pipe->first = slot_after(pipe, 1);
        pipe->nr_full--;
    }
    pipe->first = 0;
    if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
    if (bytes) {
        *ppos = pos;
        return bytes;
    }
    return ret;
}

extern "C" long sys_splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned int flags) {
    if (!len) return 0;
    fd in = fdget(fd_in);
    long err = -EBADF;
    if (in.f && (in.f->f_mode & FMODE_READ)) {
        fd out = fdget(fd_out);
        if (out.f && (out.f->f_mode & FMODE_WRITE)) err = do_splice(in.f, off_in, out.f, off_out, len, flags);
        if (out.f) fdput(out);
    }
    if (in.f) fdput(in);
    return err;
}

extern "C" long sys_tee(int fd_in, int fd_out, size_t len, unsigned int flags) {
    if (!len) return 0;
    fd in = fdget(fd_in);
    long err = -EBADF;
    if (in.f && (in.f->f_mode & FMODE_READ)) {
        fd out = fdget(fd_out);
        if (out.f && (out.f->f_mode & FMODE_WRITE)) {
            pipe_info* ipipe = get_pipe_info(in.f);
            pipe_info* opipe = get_pipe_info(out.f);
            err = -EINVAL;
            if (ipipe && opipe && ipipe != opipe) {
                err = ipipe_prep(ipipe, flags);
                if (!err) err = opipe_prep(opipe, flags);
                if (!err) err = link_pipe(ipipe, opipe, len, flags);
            }
        }
        if (out.f) fdput(out);
    }
    if (in.f) fdput(in);
    return err;
}

namespace {

long vmsplice_to_pipe(file* f, const iovec* uiov, unsigned long nr_segs, unsigned flags) {
    pipe_info* pipe = get_pipe_info(f);
    if (!pipe) return -EBADF;
    splice_page_desc spd = {nullptr, nullptr, 0, 0, flags, &user_page_pipe_buf_ops};
    spd_storage st;
    if (splice_grow_spd(pipe, &spd, &st)) return -ENOMEM;
    long ret = 0;
    for (unsigned long s = 0; s < nr_segs && spd.count < spd.capacity; s++) {
        iovec v;
        if (copy_from_user(&v, uiov + s, sizeof(v))) {
            ret = -EFAULT;
            break;
        }
        // A segment of length zero ends the list, but the pages gathered before it still go into
        // the pipe.
        if (!v.iov_len) break;
        unsigned long base = reinterpret_cast<unsigned long>(v.iov_base);
        if (!access_ok(v.iov_base, v.iov_len)) {
            ret = -EFAULT;
            break;
        }
        unsigned off = base & ~PAGE_MASK;
        // With 4096-byte pages, a segment of 200 bytes that starts 4000 bytes into a page touches
        // (4000 + 200 + 4095) >> 12 = 2 pages, with pieces of 96 and 104 bytes.
        unsigned npages = (off + v.iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (npages > spd.capacity - spd.count) npages = spd.capacity - spd.count;
        int got = get_user_pages_fast(base, npages, 0, spd.pages + spd.count);
        if (got <= 0) {
            ret = got;
            break;
        }
        size_t left = v.iov_len;
        for (int k = 0; k < got; k++) {
            unsigned plen = left < PAGE_SIZE - off ? left : PAGE_SIZE - off;
            spd.partial[spd.count++] = {off, plen, 0};
            left -= plen;
            off = 0;
        }
        // A segment that was not taken whole has to end the loop, or the next one would follow a
        // gap in the stream.
        if (left || got < static_cast<int>(npages)) break;
    }
    // Pages gathered before a failure are still sent, and the result of that replaces the error.
    if (spd.count) ret = splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    return ret;
}

long vmsplice_to_user(file* f, const iovec* uiov, unsigned long nr_segs, unsigned flags) {
    pipe_info* pipe = get_pipe_info(f);
    if (!pipe) return -EBADF;
    iovec fast[UIO_FASTIOV];
    iovec* iov = fast;
    ssize_t ret = rw_copy_check_uvector(uiov, nr_segs, UIO_FASTIOV, fast, &iov);
    if (ret <= 0) goto out;
    {
        iov_iter to;
        iov_iter_init(&to, READ, iov, nr_segs, ret);
        splice_transfer sd = {static_cast<size_t>(ret), 0, flags, &to, 0, nullptr, 0, false};
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
out:
    // iov leaves fast when the segments do not fit there and an array is allocated. The error path
    // comes through here too, so that array is not lost.
    if (iov != fast) kfree(iov);
    return ret;
}

}  // namespace

extern "C" long sys_vmsplice(int fdn, const iovec* iov, unsigned long nr_segs, unsigned int flags) {
    if (nr_segs > UIO_MAXIOV) return -EINVAL;
    if (!nr_segs) return 0;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long err = -EBADF;
    // The descriptor's mode picks the direction: the write end takes references to user pages, the
    // read end copies the pipe's data out to user memory.
    if (f.f->f_mode & FMODE_WRITE)
        err = vmsplice_to_pipe(f.f, iov, nr_segs, flags);
    else if (f.f->f_mode & FMODE_READ)
        err = vmsplice_to_user(f.f, iov, nr_segs, flags);
    fdput(f);
    return err;
}
