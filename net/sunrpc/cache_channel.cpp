// The upcall caches' files: "channel" (requests out, answers in), "content"
// (the entries) and "flush" (expire what was answered before a time), in
// /proc/net/rpc/<cache> or in rpc_pipefs, and the channel's word format.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <ulvek/wait.h>

namespace {

constexpr int TEXT_SIZE = 4096;  // one request's text; a page for one answer
constexpr size_t WRITE_BUF_SIZE = 8192;
constexpr s32 LISTENER_GRACE = 30;  // a daemon that returns within this keeps upcalls flowing

struct channel_item {
    list_link item_link;
    s32 is_reader;
};

struct upcall_request {
    channel_item q;
    cache_entry_head* entry;
    char* text;
    s32 text_len;
    s32 active_readers;
};

struct channel_reader {
    channel_item q;
    s32 read_offset;
};

constinit DEFINE_SPINLOCK(queue_lock);  // guards: every channel queue, active_readers, readers' places
constinit DECLARE_WAIT_QUEUE_HEAD(queue_wait);
constinit char write_buf[WRITE_BUF_SIZE];
constinit DEFINE_MUTEX(queue_io_mutex);  // guards: write_buf

channel_item* item_of(list_link* l) { return list_entry(l, channel_item, item_link); }
upcall_request* request_of(channel_item* i) { return container_of(i, upcall_request, q); }

void free_request(upcall_request* rq, cache_detail* cd) {
    cache_put(rq->entry, cd);
    kfree(rq->text);
    kfree(rq);
}

// The daemon is gone when nobody reads and the last reader left long ago.
bool cache_listeners_exist(cache_detail* cd) {
    if (atomic_read(&cd->reader_count)) return true;
    if (cd->last_reader_close == 0) return false;
    return cd->last_reader_close >= seconds_since_boot() - LISTENER_GRACE;
}

// ---- channel ----

ssize_t cache_read(file* f, char* buf, size_t count, cache_detail* cd) {
    auto* rp = static_cast<channel_reader*>(f->private_data);
    if (count == 0 || !rp) return 0;
    inode* ino = f->f_inode;
    mutex_lock(&ino->i_mutex);
    ssize_t err;
    for (;;) {
        spin_lock(&queue_lock);
        // Step past readers: the next request is what this one has not read.
        while (rp->q.item_link.next != &cd->channel_queue &&
               list_entry(rp->q.item_link.next, channel_item, item_link)->is_reader)
            list_move(&rp->q.item_link, rp->q.item_link.next);
        if (rp->q.item_link.next == &cd->channel_queue) {
            spin_unlock(&queue_lock);
            WARN_ON_ONCE(rp->read_offset);
            mutex_unlock(&ino->i_mutex);
            return 0;
        }
        auto* rq = request_of(item_of(rp->q.item_link.next));
        if (rp->read_offset == 0) rq->active_readers++;
        spin_unlock(&queue_lock);

        err = 0;
        bool give_up = false;
        if (rq->text_len == 0) {
            char* cursor = rq->text;
            int space = TEXT_SIZE;
            cd->request(cd, rq->entry, &cursor, &space);
            if (space < 0)
                // A request too long to be read at all: drop it rather
                // than fail every read on it for ever.
                give_up = true;
            else
                rq->text_len = TEXT_SIZE - space;
        }
        if (give_up) {
            spin_lock(&queue_lock);
            list_move(&rp->q.item_link, &rq->q.item_link);
            spin_unlock(&queue_lock);
            err = -EAGAIN;
        } else if (rp->read_offset == 0 && !test_bit(CE_PENDING, &rq->entry->entry_flags)) {
            spin_lock(&queue_lock);
            list_move(&rp->q.item_link, &rq->q.item_link);
            spin_unlock(&queue_lock);
            err = -EAGAIN;
        } else {
            size_t n = min(count, static_cast<size_t>(rq->text_len - rp->read_offset));
            if (copy_to_user(buf, rq->text + rp->read_offset, n)) {
                err = -EFAULT;
            } else {
                rp->read_offset += static_cast<s32>(n);
                err = static_cast<ssize_t>(n);
                if (rp->read_offset >= rq->text_len) {
                    rp->read_offset = 0;
                    spin_lock(&queue_lock);
                    list_move(&rp->q.item_link, &rq->q.item_link);
                    spin_unlock(&queue_lock);
                }
            }
        }
        if (rp->read_offset == 0) {
            spin_lock(&queue_lock);
            rq->active_readers--;
            bool free_it = false;
            if (rq->active_readers == 0 && (give_up || !test_bit(CE_PENDING, &rq->entry->entry_flags))) {
                list_del(&rq->q.item_link);
                free_it = true;
            }
            spin_unlock(&queue_lock);
            if (free_it) free_request(rq, cd);
        }
        if (err != -EAGAIN) break;
    }
    mutex_unlock(&ino->i_mutex);
    return err;
}

ssize_t cache_do_downcall(char* kbuf, const char* buf, size_t count, cache_detail* cd) {
    if (copy_from_user(kbuf, buf, count)) return -EFAULT;
    kbuf[count] = '\0';
    ssize_t ret = cd->parse(cd, kbuf, static_cast<int>(count));
    return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t cache_downcall(address_space* mapping, const char* buf, size_t count, cache_detail* cd) {
    if (count == 0) return -EINVAL;
    if (count < TEXT_SIZE) {
        page* p = find_or_create_page(mapping, 0, GFP_KERNEL);
        if (p) {
            ssize_t ret = cache_do_downcall(static_cast<char*>(page_address(p)), buf, count, cd);
            unlock_page(p);
            put_page(p);
            return ret;
        }
    }
    if (count >= WRITE_BUF_SIZE) return -EINVAL;
    mutex_lock(&queue_io_mutex);
    ssize_t ret = cache_do_downcall(write_buf, buf, count, cd);
    mutex_unlock(&queue_io_mutex);
    return ret;
}

ssize_t cache_write(file* f, const char* buf, size_t count, cache_detail* cd) {
    if (!cd->parse) return -EINVAL;
    inode* ino = f->f_inode;
    mutex_lock(&ino->i_mutex);
    ssize_t ret = cache_downcall(ino->i_mapping, buf, count, cd);
    mutex_unlock(&ino->i_mutex);
    return ret;
}

unsigned cache_poll(file* f, poll_wait_table* wait, cache_detail* cd) {
    poll_wait(f, &queue_wait, wait);
    unsigned mask = POLLOUT | POLLWRNORM;
    auto* rp = static_cast<channel_reader*>(f->private_data);
    if (!rp) return mask;
    spin_lock(&queue_lock);
    for (list_link* l = rp->q.item_link.next; l != &cd->channel_queue; l = l->next) {
        if (!list_entry(l, channel_item, item_link)->is_reader) {
            mask |= POLLIN | POLLRDNORM;
            break;
        }
    }
    spin_unlock(&queue_lock);
    return mask;
}

long cache_ioctl(file* f, unsigned cmd, unsigned long arg, cache_detail* cd) {
    auto* rp = static_cast<channel_reader*>(f->private_data);
    if (cmd != FIONREAD || !rp) return -EINVAL;
    int len = 0;
    spin_lock(&queue_lock);
    for (list_link* l = rp->q.item_link.next; l != &cd->channel_queue; l = l->next) {
        auto* item = list_entry(l, channel_item, item_link);
        if (item->is_reader) continue;
        auto* rq = request_of(item);
        len = rq->text_len - rp->read_offset;
        break;
    }
    spin_unlock(&queue_lock);
    return put_user(len, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

int cache_open(inode* ino, file* f, cache_detail* cd) {
    if (!cd || !try_module_get(cd->owner)) return -EACCES;
    ignore_result(nonseekable_open(ino, f));
    channel_reader* rp = nullptr;
    if (f->f_mode & FMODE_READ) {
        rp = static_cast<channel_reader*>(kmalloc(sizeof(*rp), GFP_KERNEL));
        if (!rp) {
            module_put(cd->owner);
            return -ENOMEM;
        }
        rp->read_offset = 0;
        rp->q.is_reader = 1;
        atomic_inc(&cd->reader_count);
        spin_lock(&queue_lock);
        list_add(&rp->q.item_link, &cd->channel_queue);
        spin_unlock(&queue_lock);
    }
    f->private_data = rp;
    return 0;
}

int cache_release(inode*, file* f, cache_detail* cd) {
    auto* rp = static_cast<channel_reader*>(f->private_data);
    if (rp) {
        upcall_request* done = nullptr;
        spin_lock(&queue_lock);
        if (rp->read_offset) {
            for (list_link* l = rp->q.item_link.next; l != &cd->channel_queue; l = l->next) {
                auto* item = list_entry(l, channel_item, item_link);
                if (item->is_reader) continue;
                auto* rq = request_of(item);
                // The last reader part-way through an answered request frees it.
                if (--rq->active_readers == 0 && !test_bit(CE_PENDING, &rq->entry->entry_flags)) {
                    list_del(&rq->q.item_link);
                    done = rq;
                }
                break;
            }
            rp->read_offset = 0;
        }
        list_del(&rp->q.item_link);
        spin_unlock(&queue_lock);
        if (done) free_request(done, cd);
        f->private_data = nullptr;
        kfree(rp);
        cd->last_reader_close = seconds_since_boot();
        atomic_dec(&cd->reader_count);
    }
    module_put(cd->owner);
    return 0;
}

// ---- content ----

constexpr unsigned POS_BUCKET_SHIFT = 32;

}  // namespace

// The walk over a cache's buckets in order, each chain in order, under the
// cache's read lock from start to stop: the content files' and any other
// list of a cache's entries (m->private_data is the cache).
void* cache_seq_start(seq_file* m, loff_t* pos) {
    auto* cd = static_cast<cache_detail*>(m->private_data);
    read_lock(&cd->table_lock);
    loff_t n = *pos;
    if (!n--) return SEQ_HEAD_TOKEN;
    auto bucket = static_cast<u64>(n) >> POS_BUCKET_SHIFT;
    u64 entry = static_cast<u64>(n) & 0xffffffffu;
    if (bucket >= static_cast<u64>(cd->bucket_count)) return nullptr;
    for (cache_entry_head* h = cd->buckets[bucket]; h; h = h->chain_next)
        if (!entry--) return h;
    // Past the end of that chain: the first entry of a later bucket.
    for (;;) {
        bucket++;
        if (bucket >= static_cast<u64>(cd->bucket_count)) return nullptr;
        *pos = static_cast<loff_t>((bucket << POS_BUCKET_SHIFT) + 1);
        if (cd->buckets[bucket]) return cd->buckets[bucket];
    }
}

void* cache_seq_next(seq_file* m, void* v, loff_t* pos) {
    auto* cd = static_cast<cache_detail*>(m->private_data);
    u64 bucket;
    if (v == SEQ_HEAD_TOKEN) {
        bucket = 0;
        *pos = 0;
        if (cd->buckets[0]) {
            *pos = 1;
            return cd->buckets[0];
        }
    } else {
        auto* h = static_cast<cache_entry_head*>(v);
        bucket = static_cast<u64>(*pos - 1) >> POS_BUCKET_SHIFT;
        ++*pos;
        if (h->chain_next) return h->chain_next;
    }
    for (;;) {
        bucket++;
        if (bucket >= static_cast<u64>(cd->bucket_count)) {
            *pos = static_cast<loff_t>(static_cast<u64>(cd->bucket_count) << POS_BUCKET_SHIFT) + 1;
            return nullptr;
        }
        *pos = static_cast<loff_t>((bucket << POS_BUCKET_SHIFT) + 1);
        if (cd->buckets[bucket]) return cd->buckets[bucket];
    }
}

void cache_seq_stop(seq_file* m, void*) {
    auto* cd = static_cast<cache_detail*>(m->private_data);
    read_unlock(&cd->table_lock);
}

namespace {

int c_show(seq_file* m, void* v) {
    auto* cd = static_cast<cache_detail*>(m->private_data);
    if (v == SEQ_HEAD_TOKEN) return cd->show(m, cd, nullptr);
    auto* h = static_cast<cache_entry_head*>(v);
    cache_get(h);
    if (cache_check(cd, h, nullptr))
        seq_puts(m, "# ");  // the check dropped the reference
    else {
        if (cache_is_expired(cd, h)) seq_puts(m, "# ");
        cache_put(h, cd);
    }
    return cd->show(m, cd, h);
}

constexpr seq_operations cache_content_op = {cache_seq_start, cache_seq_stop, cache_seq_next, c_show};

int content_open(inode*, file* f, cache_detail* cd) {
    if (!cd || !try_module_get(cd->owner)) return -EACCES;
    if (seq_open(f, &cache_content_op)) {
        module_put(cd->owner);
        return -ENOMEM;
    }
    static_cast<seq_file*>(f->private_data)->private_data = cd;
    return 0;
}

int content_release(inode* ino, file* f, cache_detail* cd) {
    int ret = seq_release(ino, f);
    module_put(cd->owner);
    return ret;
}

// ---- flush ----

int open_flush(inode* ino, file* f, cache_detail* cd) {
    if (!cd || !try_module_get(cd->owner)) return -EACCES;
    return nonseekable_open(ino, f);
}

int release_flush(inode*, file*, cache_detail* cd) {
    module_put(cd->owner);
    return 0;
}

ssize_t read_flush(file*, char* buf, size_t count, loff_t* ppos, cache_detail* cd) {
    char tbuf[22];
    snprintf(tbuf, sizeof(tbuf), "%lu\n",
             static_cast<unsigned long>(static_cast<s32>(cd->flushed_before + cache_boot_time())));
    return simple_read_from_buffer(buf, count, ppos, tbuf, strlen(tbuf));
}

ssize_t write_flush(file*, const char* buf, size_t count, loff_t* ppos, cache_detail* cd) {
    char tbuf[20];
    if (*ppos || count > sizeof(tbuf) - 1) return -EINVAL;
    if (copy_from_user(tbuf, buf, count)) return -EFAULT;
    tbuf[count] = '\0';
    char* end;
    simple_strtoul(tbuf, &end, 0);
    if (end == tbuf || (*end && *end != '\n')) return -EINVAL;
    char* cursor = tbuf;
    cd->flushed_before = read_expiry_word(&cursor);
    cd->next_check = seconds_since_boot();
    cache_flush();
    // Daemons write the next second so that this one's answers go too; the
    // flush has unlinked those, and an answer given after it is new: kept
    // at a later time, it would be expired as soon as it is written.
    s32 now = seconds_since_boot();
    if (cd->flushed_before > now) cd->flushed_before = now;
    *ppos += static_cast<loff_t>(count);
    return static_cast<ssize_t>(count);
}

// Where each variant finds its cache.
cache_detail* procfs_cd(file* f) { return static_cast<cache_detail*>(PDE_DATA(f->f_inode)); }
cache_detail* pipefs_cd(file* f) { return static_cast<cache_detail*>(RPC_I(f->f_inode)->owner_data); }

template <auto Find>
struct cache_files {
    static ssize_t read(file* f, char* b, size_t n, loff_t*) { return cache_read(f, b, n, Find(f)); }
    static ssize_t write(file* f, const char* b, size_t n, loff_t*) { return cache_write(f, b, n, Find(f)); }
    static unsigned poll(file* f, poll_wait_table* w) { return cache_poll(f, w, Find(f)); }
    static long ioctl(file* f, unsigned c, unsigned long a) { return cache_ioctl(f, c, a, Find(f)); }
    static int open(inode* i, file* f) { return cache_open(i, f, Find(f)); }
    static int release(inode* i, file* f) { return cache_release(i, f, Find(f)); }
    static int c_open(inode* i, file* f) { return content_open(i, f, Find(f)); }
    static int c_release(inode* i, file* f) { return content_release(i, f, Find(f)); }
    static int f_open(inode* i, file* f) { return open_flush(i, f, Find(f)); }
    static int f_release(inode* i, file* f) { return release_flush(i, f, Find(f)); }
    static ssize_t f_read(file* f, char* b, size_t n, loff_t* p) { return read_flush(f, b, n, p, Find(f)); }
    static ssize_t f_write(file* f, const char* b, size_t n, loff_t* p) { return write_flush(f, b, n, p, Find(f)); }
};

cache_detail* procfs_find(file* f) { return procfs_cd(f); }
cache_detail* pipefs_find(file* f) { return pipefs_cd(f); }
using procfs_files = cache_files<procfs_find>;
using pipefs_files = cache_files<pipefs_find>;

template <typename F>
constexpr file_operations channel_fops() {
    file_operations o{};
    o.llseek = no_llseek;
    o.read = F::read;
    o.write = F::write;
    o.poll = F::poll;
    o.unlocked_ioctl = F::ioctl;
    o.open = F::open;
    o.release = F::release;
    return o;
}
template <typename F>
constexpr file_operations content_fops() {
    file_operations o{};
    o.llseek = seq_lseek;
    o.read = seq_read;
    o.open = F::c_open;
    o.release = F::c_release;
    return o;
}
template <typename F>
constexpr file_operations flush_fops() {
    file_operations o{};
    o.llseek = no_llseek;
    o.read = F::f_read;
    o.write = F::f_write;
    o.open = F::f_open;
    o.release = F::f_release;
    return o;
}

constexpr file_operations cache_file_operations_procfs = channel_fops<procfs_files>();
constexpr file_operations content_file_operations_procfs = content_fops<procfs_files>();
constexpr file_operations cache_flush_operations_procfs = flush_fops<procfs_files>();

void remove_cache_proc_entries(cache_detail* cd) {
    auto& p = cd->file_refs.procfs;
    if (!p.dir) return;
    if (p.flush) remove_proc_entry("flush", p.dir);
    if (p.channel) remove_proc_entry("channel", p.dir);
    if (p.content) remove_proc_entry("content", p.dir);
    proc_remove(p.dir);
    p = {};
}

int create_cache_proc_entries(cache_detail* cd, net* ns) {
    auto& p = cd->file_refs.procfs;
    p = {};
    proc_dir_entry* parent = sunrpc_net_of(ns)->proc_net_rpc;
    if (!parent) return -ENOMEM;
    p.dir = proc_mkdir(cd->cache_name, parent);
    if (!p.dir) return -ENOMEM;
    p.flush = proc_create_data("flush", S_IFREG | 0600, p.dir, &cache_flush_operations_procfs, cd);
    if (!p.flush) return -ENOMEM;
    if (cd->request || cd->parse) {
        p.channel = proc_create_data("channel", S_IFREG | 0600, p.dir, &cache_file_operations_procfs, cd);
        if (!p.channel) return -ENOMEM;
    }
    if (cd->show) {
        p.content = proc_create_data("content", S_IFREG | 0400, p.dir, &content_file_operations_procfs, cd);
        if (!p.content) return -ENOMEM;
    }
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

constexpr file_operations cache_file_operations_pipefs = channel_fops<pipefs_files>();
constexpr file_operations content_file_operations_pipefs = content_fops<pipefs_files>();
constexpr file_operations cache_flush_operations_pipefs = flush_fops<pipefs_files>();

// Withdraws the requests of an entry that stopped being pending; a request
// a reader is part-way through stays for that reader to free.
void cache_dequeue(cache_detail* cd, cache_entry_head* h) {
    LIST_HEAD(dequeued);
    spin_lock(&queue_lock);
    list_link* l = cd->channel_queue.next;
    while (l != &cd->channel_queue) {
        list_link* next = l->next;
        auto* item = list_entry(l, channel_item, item_link);
        if (!item->is_reader) {
            auto* rq = request_of(item);
            if (rq->entry == h) {
                if (test_bit(CE_PENDING, &h->entry_flags)) break;  // pending again: a new upcall owns these
                if (!rq->active_readers) list_move(&rq->q.item_link, &dequeued);
            }
        }
        l = next;
    }
    spin_unlock(&queue_lock);
    while (!list_empty(&dequeued)) {
        auto* rq = request_of(item_of(dequeued.next));
        list_del(&rq->q.item_link);
        free_request(rq, cd);
    }
}

void qword_add(char** cursor, int* space, const char* str) {
    char* bp = *cursor;
    int len = *space;
    if (len < 0) return;
    while (*str) {
        auto c = static_cast<unsigned char>(*str++);
        if (c == '\\' || c == ' ' || c == '\n' || c == '\t') {
            if (len < 4) {
                len = -1;
                break;
            }
            *bp++ = '\\';
            *bp++ = static_cast<char>('0' + ((c >> 6) & 3));
            *bp++ = static_cast<char>('0' + ((c >> 3) & 7));
            *bp++ = static_cast<char>('0' + (c & 7));
            len -= 4;
        } else {
            if (len < 1) {
                len = -1;
                break;
            }
            *bp++ = static_cast<char>(c);
            len--;
        }
    }
    if (len >= 0) {
        if (len < 1)
            len = -1;
        else {
            *bp++ = ' ';
            len--;
        }
    }
    if (len >= 0) *cursor = bp;
    *space = len;
}
EXPORT_SYMBOL(qword_add);

void qword_addhex(char** cursor, int* space, const char* buf, int count) {
    char* bp = *cursor;
    int len = *space;
    if (len < 0) return;
    if (len > 2) {
        *bp++ = '\\';
        *bp++ = 'x';
        len -= 2;
        static constexpr char digits[] = "0123456789abcdef";
        while (count && len >= 2) {
            auto c = static_cast<unsigned char>(*buf++);
            *bp++ = digits[c >> 4];
            *bp++ = digits[c & 15];
            len -= 2;
            count--;
        }
    }
    if (count || len < 1)
        len = -1;
    else {
        *bp++ = ' ';
        len--;
    }
    *cursor = bp;
    *space = len;
}
EXPORT_SYMBOL(qword_addhex);

int qword_get(char** cursor, char* dest, int size) {
    char* bp = *cursor;
    int len = 0;
    while (*bp == ' ') bp++;
    if (bp[0] == '\\' && bp[1] == 'x') {
        bp += 2;
        while (len < size - 1) {
            int h = hex_digit(bp[0]);
            if (h < 0) break;
            int l = hex_digit(bp[1]);
            if (l < 0) break;
            *dest++ = static_cast<char>((h << 4) | l);
            bp += 2;
            len++;
        }
    } else {
        while (*bp != ' ' && *bp != '\n' && *bp && len < size - 1) {
            if (bp[0] == '\\' && bp[1] >= '0' && bp[1] <= '3' && bp[2] >= '0' && bp[2] <= '7' && bp[3] >= '0' &&
                bp[3] <= '7') {
                *dest++ = static_cast<char>(((bp[1] - '0') << 6) | ((bp[2] - '0') << 3) | (bp[3] - '0'));
                bp += 4;
            } else {
                *dest++ = *bp++;
            }
            len++;
        }
    }
    if (*bp != ' ' && *bp != '\n' && *bp != '\0') return -1;
    while (*bp == ' ') bp++;
    *cursor = bp;
    *dest = '\0';
    return len;
}
EXPORT_SYMBOL(qword_get);

int read_int_word(char** cursor, int* value) {
    char buf[50];
    int len = qword_get(cursor, buf, sizeof(buf));
    if (len < 0) return -EINVAL;
    if (len == 0) return -ENOENT;
    // A lone sign would otherwise read as 0.
    if (!isdigit(buf[buf[0] == '-'])) return -EINVAL;
    char* end;
    long v = simple_strtol(buf, &end, 0);
    if (*end) return -EINVAL;
    *value = static_cast<int>(v);
    return 0;
}
EXPORT_SYMBOL(read_int_word);

s32 read_expiry_word(char** cursor) {
    char buf[50];
    if (qword_get(cursor, buf, sizeof(buf)) <= 0) return 0;
    long long v;
    if (kstrtoll(buf, 0, &v) || v < 0) return 0;
    return static_cast<s32>(v - cache_boot_time());
}
EXPORT_SYMBOL(read_expiry_word);

int sunrpc_cache_pipe_upcall(cache_detail* cd, cache_entry_head* h) {
    if (!cd->request) return -EINVAL;
    if (!cache_listeners_exist(cd)) {
        if (cd->last_no_listener != cd->last_reader_close) {
            cd->last_no_listener = cd->last_reader_close;
            if (cd->no_listener) cd->no_listener(cd, cd->last_reader_close != 0);
        }
        return -EINVAL;
    }
    if (test_bit(CE_CLEANED, &h->entry_flags)) return -EAGAIN;
    char* text = static_cast<char*>(kmalloc(TEXT_SIZE, GFP_KERNEL));
    if (!text) return -EAGAIN;
    auto* rq = static_cast<upcall_request*>(kmalloc(sizeof(upcall_request), GFP_KERNEL));
    if (!rq) {
        kfree(text);
        return -EAGAIN;
    }
    rq->q.is_reader = 0;
    rq->entry = cache_get(h);
    rq->text = text;
    rq->text_len = 0;
    rq->active_readers = 0;
    int ret = 0;
    spin_lock(&queue_lock);
    if (test_bit(CE_PENDING, &h->entry_flags))
        list_add_tail(&rq->q.item_link, &cd->channel_queue);
    else
        ret = -EAGAIN;
    spin_unlock(&queue_lock);
    wake_up(&queue_wait);
    if (ret) free_request(rq, cd);
    return ret;
}
EXPORT_SYMBOL(sunrpc_cache_pipe_upcall);

int cache_register_net(cache_detail* cd, net* ns) {
    sunrpc_init_cache_detail(cd);
    int ret = create_cache_proc_entries(cd, ns);
    if (ret) {
        remove_cache_proc_entries(cd);
        sunrpc_destroy_cache_detail(cd);
        return -ENOMEM;
    }
    return 0;
}
EXPORT_SYMBOL(cache_register_net);

void cache_unregister_net(cache_detail* cd, net*) {
    remove_cache_proc_entries(cd);
    sunrpc_destroy_cache_detail(cd);
}
EXPORT_SYMBOL(cache_unregister_net);

int sunrpc_cache_register_pipefs(dentry* parent, const char* name, u16 mode, cache_detail* cd) {
    dentry* d = rpc_create_cache_dir(parent, name, mode, cd);
    if (IS_ERR(d)) return PTR_ERR(d);
    cd->file_refs.pipefs.dir = d;
    return 0;
}
EXPORT_SYMBOL(sunrpc_cache_register_pipefs);

void sunrpc_cache_unregister_pipefs(cache_detail* cd) {
    if (cd->file_refs.pipefs.dir) {
        rpc_remove_cache_dir(cd->file_refs.pipefs.dir);
        cd->file_refs.pipefs.dir = nullptr;
    }
}
EXPORT_SYMBOL(sunrpc_cache_unregister_pipefs);
