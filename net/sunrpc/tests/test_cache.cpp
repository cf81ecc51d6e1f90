// Upcall caches: the channel's word format, a small cache of numbers whose
// daemon is the suite itself (reading its channel and writing answers
// through the file calls a daemon uses), parked requests and their limit,
// refreshes, replacement, flushes and the cleaner.
#include <net/net_namespace.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <uapi/asm/ioctls.h>

#include "fs/tests/fixture.h"
#include "tests/kernel/sysfs-files.h"


namespace {

// ---- the word format ----

KTEST_SUITE(qwords) {
    struct add_case {
        const char* word;
        int room;
        int left;  // room left, -1 for overflow
        const char* text;
    };
    static constexpr add_case adds[] = {
        {"a b", 7, 0, "a\\040b "},
        {"a b", 6, -1, nullptr},
        {"a b", 20, 13, "a\\040b "},
        {"t\tn\nk\\", 40, 40 - 16, "t\\011n\\012k\\134 "},
        {"", 1, 0, " "},
    };
    for (const auto& c : adds) {
        char buf[64] = {};
        char* p = buf;
        int room = c.room;
        qword_add(&p, &room, c.word);
        KT_EXPECT_EQ(t, room, c.left);
        if (c.text) {
            *p = 0;
            KT_EXPECT_STREQ(t, buf, c.text);
        }
    }
    {
        char buf[16] = {};
        char* p = buf;
        int room = 7;
        qword_addhex(&p, &room, "\x01\xab", 2);
        KT_EXPECT_EQ(t, room, 0);
        KT_EXPECT_EQ(t, memcmp(buf, "\\x01ab ", 7), 0);
        room = -1;
        qword_addhex(&p, &room, "\x01", 1);  // overflowed before: nothing
        KT_EXPECT_EQ(t, room, -1);
        p = buf;
        room = 6;  // one digit pair short of the space
        qword_addhex(&p, &room, "\x01\xab", 2);
        KT_EXPECT_EQ(t, room, -1);
    }

    struct get_case {
        const char* text;
        int size;
        int ret;
        const char* word;
        const char* rest;
    };
    static constexpr get_case gets[] = {
        {"  \\x4142 rest", 50, 2, "AB", "rest"},
        {"abc\\040def\n", 50, 7, "abc def", "\n"},
        {"\\x41zz", 50, -1, nullptr, nullptr},
        {"\\x4A4b x", 50, 2, "JK", "x"},
        {"abcdef", 4, -1, nullptr, nullptr},  // longer than the room
        {"abc", 4, 3, "abc", ""},
        {"", 50, 0, "", ""},
        {"\\400x ", 50, 5, "\\400x", ""},  // 4 cannot start an octal escape
    };
    for (const auto& c : gets) {
        char src[40];
        strlcpy(src, c.text, sizeof src);
        char* p = src;
        char out[50];
        int r = qword_get(&p, out, c.size);
        KT_EXPECT_EQ(t, r, c.ret);
        if (c.word) KT_EXPECT_EQ(t, memcmp(out, c.word, strlen(c.word) + 1), 0);
        if (c.rest) KT_EXPECT_STREQ(t, p, c.rest);
    }
    {
        char src[] = "0x1f -3 12z - 0x  ";
        char* p = src;
        int v = 0;
        KT_EXPECT_EQ(t, read_int_word(&p, &v), 0);
        KT_EXPECT_EQ(t, v, 31);
        KT_EXPECT_EQ(t, read_int_word(&p, &v), 0);
        KT_EXPECT_EQ(t, v, -3);
        KT_EXPECT_EQ(t, read_int_word(&p, &v), -EINVAL);
        // A sign or a prefix without digits is not a number (nor 0).
        v = 7;
        KT_EXPECT_EQ(t, read_int_word(&p, &v), -EINVAL);
        KT_EXPECT_EQ(t, read_int_word(&p, &v), -EINVAL);
        KT_EXPECT_EQ(t, v, 7);
        KT_EXPECT_EQ(t, read_int_word(&p, &v), -ENOENT);
    }
    {
        char src[40];
        snprintf(src, sizeof src, "%d -5 junk", cache_boot_time() + 700);
        char* p = src;
        KT_EXPECT_EQ(t, read_expiry_word(&p), 700);
        KT_EXPECT_EQ(t, read_expiry_word(&p), 0);
        KT_EXPECT_EQ(t, read_expiry_word(&p), 0);
    }
}

// ---- a cache of numbers: key id, answer val ----

struct num_entry {
    cache_entry_head h;
    u32 id;
    int val;
};

constinit int puts_seen;
constinit int no_listener_calls;
constinit int request_pad;  // extra bytes in each request, for long texts

num_entry* num_of(cache_entry_head* h) { return container_of(h, num_entry, h); }

void num_put(kref* k) {
    puts_seen++;
    kfree(num_of(container_of(k, cache_entry_head, ref_count)));
}
void num_request(cache_detail*, cache_entry_head* h, char** bp, int* len) {
    char w[12];
    snprintf(w, sizeof w, "%u", num_of(h)->id);
    qword_add(bp, len, w);
    for (int i = 0; i < request_pad; i++) qword_add(bp, len, "x");
    (*bp)[-1] = '\n';
}
cache_entry_head* num_alloc() {
    auto* n = static_cast<num_entry*>(kzalloc(sizeof(num_entry), GFP_KERNEL));
    return n ? &n->h : nullptr;
}
int num_match(cache_entry_head* a, cache_entry_head* b) { return num_of(a)->id == num_of(b)->id; }
void num_init(cache_entry_head* n, cache_entry_head* k) { num_of(n)->id = num_of(k)->id; }
void num_update(cache_entry_head* n, cache_entry_head* c) { num_of(n)->val = num_of(c)->val; }
int num_show(seq_file* m, cache_detail*, cache_entry_head* h) {
    if (!h)
        seq_puts(m, "#id val\n");
    else
        seq_printf(m, "%u %d\n", num_of(h)->id, num_of(h)->val);
    return 0;
}
void num_no_listener(cache_detail*, int) { no_listener_calls++; }

int num_hash(u32 id) { return static_cast<int>(id % 16); }

cache_entry_head* num_lookup(cache_detail* cd, u32 id) {
    num_entry key = {};
    key.id = id;
    return sunrpc_cache_lookup(cd, &key.h, num_hash(id));
}

// Answer: "id expiry [val]"; no value makes a negative entry.
int num_parse(cache_detail* cd, char* text, int len) {
    if (len < 1 || text[len - 1] != '\n') return -EINVAL;
    text[len - 1] = 0;
    int id;
    if (read_int_word(&text, &id)) return -EINVAL;
    s32 expiry = read_expiry_word(&text);
    if (!expiry) return -EINVAL;
    num_entry scratch = {};
    scratch.h.expiry = expiry;
    int v;
    int r = read_int_word(&text, &v);
    if (r == -ENOENT)
        set_bit(CE_NEGATIVE, &scratch.h.entry_flags);
    else if (r)
        return -EINVAL;
    else
        scratch.val = v;
    cache_entry_head* old = num_lookup(cd, static_cast<u32>(id));
    if (!old) return -ENOMEM;
    cache_entry_head* n = sunrpc_cache_update(cd, &scratch.h, old, num_hash(static_cast<u32>(id)));
    if (!n) return -ENOMEM;
    cache_put(n, cd);
    return 0;
}

constinit const cache_detail num_template = {
    .bucket_count = 16,
    .cache_name = "ktest.num",
    .put = num_put,
    .request = num_request,
    .parse = num_parse,
    .show = num_show,
    .no_listener = num_no_listener,
    .alloc = num_alloc,
    .match = num_match,
    .init = num_init,
    .update = num_update,
};

// A parked request: counts its revisits.
struct parked {
    deferred_wait d;
    int revisits;
    int dropped;
};
constinit parked parked_pool[310];
constinit int parked_used;

void parked_revisit(deferred_wait* d, int too_many) {
    auto* p = container_of(d, parked, d);
    if (too_many)
        p->dropped++;
    else
        p->revisits++;
}

deferred_wait* defer_one(cache_waiter*) {
    if (parked_used >= static_cast<int>(ARRAY_SIZE(parked_pool))) return nullptr;
    parked* p = &parked_pool[parked_used++];
    *p = {};
    p->d.revisit = parked_revisit;
    p->d.owner = &parked_pool;
    return &p->d;
}

deferred_wait* defer_none(cache_waiter*) { return nullptr; }

// The cache registered under /proc/net/rpc for one suite.
class num_cache {
  public:
    num_cache() : proc_("/ktcache", "proc") {
        cd_ = cache_create_net(&num_template, &init_net);
        if (IS_ERR(cd_)) {
            cd_ = nullptr;
            return;
        }
        if (cache_register_net(cd_, &init_net)) {
            cache_destroy_net(cd_, &init_net);
            cd_ = nullptr;
        }
    }
    ~num_cache() {
        if (!cd_) return;
        cache_unregister_net(cd_, &init_net);
        cache_destroy_net(cd_, &init_net);
    }
    bool ok() const { return cd_ && proc_.mounted(); }
    cache_detail* cd() { return cd_; }
    long open(const char* file, int mode) {
        char p[80];
        snprintf(p, sizeof p, "/ktcache/net/rpc/ktest.num/%s", file);
        return sys_openat(AT_FDCWD, p, mode, 0);
    }
    long read(const char* file, char* buf, size_t n) { return proc_.read(rel(file), buf, n); }
    long write(const char* file, const char* text) { return proc_.write(rel(file), text); }

  private:
    const char* rel(const char* file) {
        snprintf(rel_, sizeof rel_, "net/rpc/ktest.num/%s", file);
        return rel_;
    }
    sysfs_files proc_;
    cache_detail* cd_ = nullptr;
    char rel_[80];
};

// FIONREAD through the channel's own operation: the file calls answer it
// for regular files from the file's size before any file system sees it.
long channel_fionread(long fd, int* left) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return -EBADF;
    long r = f->f_op->unlocked_ioctl(f, FIONREAD, reinterpret_cast<unsigned long>(left));
    fput(f);
    return r;
}

long read_fd(long fd, char* buf, size_t n) {
    long r = sys_read(static_cast<unsigned>(fd), buf, n);
    if (r >= 0 && static_cast<size_t>(r) < n) buf[r] = 0;
    return r;
}

long answer(long fd, u32 id, s32 expiry_from_now, int val, bool negative = false) {
    char line[64];
    s32 wall = cache_boot_time() + seconds_since_boot() + expiry_from_now;
    if (negative)
        snprintf(line, sizeof line, "%u %d\n", id, wall);
    else
        snprintf(line, sizeof line, "%u %d %d\n", id, wall, val);
    return sys_write(static_cast<unsigned>(fd), line, strlen(line));
}

KTEST_SUITE(lookups_and_answers) {
    num_cache c;
    KT_ASSERT(t, c.ok());
    cache_detail* cd = c.cd();

    // The same key gives the same entry, with one more reference.
    cache_entry_head* a = num_lookup(cd, 7);
    KT_ASSERT(t, a);
    cache_entry_head* b = num_lookup(cd, 7);
    KT_EXPECT(t, a == b);
    KT_EXPECT_EQ(t, atomic_read(&a->ref_count.refcount), 3);  // two callers and the table
    KT_EXPECT_EQ(t, cd->entry_count, 1);
    cache_put(b, cd);

    // No waiter: an unanswered entry is "no such thing", and no upcall goes out.
    KT_EXPECT_EQ(t, cache_check(cd, a, nullptr), -ENOENT);
    KT_EXPECT(t, !test_bit(CE_PENDING, &a->entry_flags));

    // No daemon ever: with a waiter the entry is negated for 120 s and the
    // daemon-less hook runs once.
    a = num_lookup(cd, 7);
    no_listener_calls = 0;
    cache_waiter w = {defer_none, 0};
    KT_EXPECT_EQ(t, cache_check(cd, a, &w), -ENOENT);
    KT_EXPECT(t, test_bit(CE_NEGATIVE, &a->entry_flags));
    KT_EXPECT_EQ(t, a->expiry - seconds_since_boot(), 120);
    KT_EXPECT_EQ(t, no_listener_calls, 1);
    cache_entry_head* n8 = num_lookup(cd, 8);
    KT_EXPECT_EQ(t, cache_check(cd, n8, &w), -ENOENT);
    KT_EXPECT_EQ(t, no_listener_calls, 1);  // once per closing, not per upcall

    // A daemon: the channel is read, the request parked and then resumed.
    long ch = c.open("channel", O_RDWR);
    KT_ASSERT(t, ch >= 0);
    cache_entry_head* e = num_lookup(cd, 42);
    KT_ASSERT(t, e);
    parked_used = 0;
    cache_waiter wd = {defer_one, 0};
    KT_EXPECT_EQ(t, cache_check(cd, e, &wd), -EAGAIN);  // the caller's reference went
    KT_EXPECT_EQ(t, parked_used, 1);
    KT_EXPECT(t, test_bit(CE_PENDING, &e->entry_flags));
    char buf[128];
    KT_EXPECT_EQ(t, read_fd(ch, buf, sizeof buf), 3);
    KT_EXPECT_STREQ(t, buf, "42\n");
    KT_EXPECT_EQ(t, read_fd(ch, buf, sizeof buf), 0);  // one request, read once
    KT_EXPECT(t, answer(ch, 42, 600, 5) > 0);
    KT_EXPECT_EQ(t, parked_pool[0].revisits, 1);
    KT_EXPECT_EQ(t, parked_pool[0].dropped, 0);

    // The first answer went into the entry that asked; the second replaced it.
    e = num_lookup(cd, 42);
    KT_ASSERT(t, e);
    KT_EXPECT_EQ(t, cache_check(cd, e, &wd), 0);
    KT_EXPECT_EQ(t, num_of(e)->val, 5);
    cache_entry_head* old = num_lookup(cd, 42);
    cache_get(old);  // kept to see what happens to it
    KT_EXPECT(t, old == e);
    cache_put(e, cd);
    KT_EXPECT_EQ(t, answer(ch, 42, 900, 6) > 0, true);
    cache_entry_head* now = num_lookup(cd, 42);
    KT_EXPECT(t, now != old);
    KT_EXPECT_EQ(t, old->expiry, 0);
    KT_EXPECT_EQ(t, num_of(now)->val, 6);
    KT_EXPECT_EQ(t, num_of(old)->val, 5);  // answered entries never change in place
    cache_put(now, cd);
    cache_put(old, cd);
    cache_flush();  // the old one is cleaned
    cache_put(old, cd);

    // A negative answer, and malformed ones changing nothing.
    KT_EXPECT_EQ(t, answer(ch, 9, 600, 0, true) > 0, true);
    e = num_lookup(cd, 9);
    KT_EXPECT_EQ(t, cache_check(cd, e, &wd), -ENOENT);
    static constexpr const char* bad[] = {"9 100", "9 -4 1\n", "x 100 1\n", "9 1 1z\n"};
    for (const char* text : bad) KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(ch), text, strlen(text)), -EINVAL);

    // Long answers go through the shared buffer up to its size.
    char* big = static_cast<char*>(kmalloc(9000, GFP_KERNEL));
    KT_ASSERT(t, big);
    int len = snprintf(big, 64, "%u %d %d", 11u, cache_boot_time() + seconds_since_boot() + 600, 3);
    memset(big + len, ' ', 5000 - len - 1);
    big[4999] = '\n';
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(ch), big, 5000), 5000);
    memset(big + len, ' ', 9000 - len - 1);
    big[8999] = '\n';
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(ch), big, 9000), -EINVAL);
    kfree(big);
    e = num_lookup(cd, 11);
    KT_EXPECT_EQ(t, cache_check(cd, e, nullptr), 0);
    cache_put(e, cd);

    // The listing: the header, answered entries, "# " for the rest.
    char list[512];
    KT_EXPECT(t, c.read("content", list, sizeof list) > 0);
    KT_EXPECT(t, strstr(list, "#id val\n") == list);
    KT_EXPECT(t, strstr(list, "\n42 6\n"));
    KT_EXPECT(t, strstr(list, "\n11 3\n"));
    KT_EXPECT(t, strstr(list, "\n# 9 0\n"));
    KT_EXPECT(t, strstr(list, "\n# 7 0\n"));
    ignore_result(sys_close(static_cast<unsigned>(ch)));

    // Purge: every entry goes; flushed_before is left at 1.
    cache_purge(cd);
    KT_EXPECT_EQ(t, cd->entry_count, 0);
    KT_EXPECT_EQ(t, cd->flushed_before, 1);
}

KTEST_SUITE(refresh_and_flush) {
    num_cache c;
    KT_ASSERT(t, c.ok());
    cache_detail* cd = c.cd();
    long ch = c.open("channel", O_RDWR);
    KT_ASSERT(t, ch >= 0);
    char buf[64];
    // Times below are set up to 300 s in the past, before this boot: no
    // flush may count as later than them.
    cd->flushed_before = -100000;

    // An answer with 600 s to live, answered "300 s ago": at exactly half
    // its life a check starts nothing, a second later one refresh.
    KT_EXPECT(t, answer(ch, 1, 600, 1) > 0);
    cache_entry_head* e = num_lookup(cd, 1);
    s32 now = seconds_since_boot();
    e->refreshed_at = now - 300;
    e->expiry = now + 300;
    cache_waiter w = {defer_none, 0};
    KT_EXPECT_EQ(t, cache_check(cd, e, &w), 0);
    cache_put(e, cd);
    KT_EXPECT_EQ(t, read_fd(ch, buf, sizeof buf), 0);
    e = num_lookup(cd, 1);
    e->refreshed_at = now - 301;
    e->expiry = now + 299;
    KT_EXPECT_EQ(t, cache_check(cd, e, &w), 0);  // the old answer is still used
    KT_EXPECT_EQ(t, cache_check(cd, e, &w), 0);  // still pending: no second upcall
    cache_put(e, cd);
    cache_put(e, cd);
    KT_EXPECT_EQ(t, read_fd(ch, buf, sizeof buf), 2);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, read_fd(ch, buf, sizeof buf), 0);

    // Flush: entries refreshed strictly before the time written expire.
    KT_EXPECT(t, answer(ch, 2, 600, 2) > 0);
    KT_EXPECT(t, answer(ch, 3, 600, 3) > 0);
    cache_entry_head* e2 = num_lookup(cd, 2);
    cache_entry_head* e3 = num_lookup(cd, 3);
    now = seconds_since_boot();
    e2->refreshed_at = now - 1;
    e3->refreshed_at = now;
    char tbuf[24];
    snprintf(tbuf, sizeof tbuf, "%d\n", cache_boot_time() + now);
    KT_EXPECT_EQ(t, c.write("flush", tbuf), static_cast<long>(strlen(tbuf)));
    KT_EXPECT(t, cache_is_expired(cd, e2));
    KT_EXPECT(t, !cache_is_expired(cd, e3));
    KT_EXPECT(t, test_bit(CE_CLEANED, &e2->entry_flags));
    KT_EXPECT_EQ(t, c.read("flush", buf, sizeof buf), static_cast<long>(strlen(tbuf)));
    KT_EXPECT_STREQ(t, buf, tbuf);
    cache_put(e2, cd);
    cache_put(e3, cd);
    // The daemons write the next second: this second's answers go, and one
    // given after the flush (a mount's export, right after exportfs) stays.
    e3 = num_lookup(cd, 3);
    snprintf(tbuf, sizeof tbuf, "%d\n", cache_boot_time() + now + 1);
    KT_EXPECT_EQ(t, c.write("flush", tbuf), static_cast<long>(strlen(tbuf)));
    KT_EXPECT(t, test_bit(CE_CLEANED, &e3->entry_flags));
    cache_put(e3, cd);
    KT_EXPECT(t, answer(ch, 4, 600, 4) > 0);
    cache_entry_head* e4 = num_lookup(cd, 4);
    KT_EXPECT(t, test_bit(CE_VALID, &e4->entry_flags) && !cache_is_expired(cd, e4));
    cache_put(e4, cd);
    // "0" is the boot-relative second of wall time 0: it expires nothing.
    KT_EXPECT_EQ(t, c.write("flush", "0\n"), 2);
    KT_EXPECT_EQ(t, cd->flushed_before, -cache_boot_time());
    static constexpr const char* bad_flush[] = {"12x\n", "", "123456789012345678901"};
    for (const char* text : bad_flush) KT_EXPECT_EQ(t, c.write("flush", text), -EINVAL);
    ignore_result(sys_close(static_cast<unsigned>(ch)));
}

KTEST_SUITE(channel_readers) {
    num_cache c;
    KT_ASSERT(t, c.ok());
    cache_detail* cd = c.cd();
    long r1 = c.open("channel", O_RDONLY);
    KT_ASSERT(t, r1 >= 0);
    cache_waiter w = {defer_none, 0};
    for (u32 id = 100; id < 103; id++) KT_EXPECT_EQ(t, cache_check(cd, num_lookup(cd, id), &w), -ETIMEDOUT);
    // A reader that opens after the requests were queued reads all of them;
    // both readers see every request.
    long r2 = c.open("channel", O_RDONLY);
    KT_ASSERT(t, r2 >= 0);
    char buf[160];
    const long readers[] = {r1, r2};
    static constexpr const char* wants[] = {"100\n", "101\n", "102\n"};
    for (long fd : readers) {
        for (const char* want : wants) {
            KT_EXPECT_EQ(t, read_fd(fd, buf, sizeof buf), 4);
            KT_EXPECT_STREQ(t, buf, want);
        }
        KT_EXPECT_EQ(t, read_fd(fd, buf, sizeof buf), 0);
    }

    // FIONREAD part-way through a 100-byte request, and an answer arriving
    // meanwhile: the request lives until its reader is done with it.
    request_pad = 48;  // "200" and 48 two-byte words plus the newline: 100 bytes
    KT_EXPECT_EQ(t, cache_check(cd, num_lookup(cd, 200), &w), -ETIMEDOUT);
    int left = -1;
    KT_EXPECT_EQ(t, read_fd(r1, buf, 40), 40);
    KT_EXPECT_EQ(t, channel_fionread(r1, &left), 0);
    KT_EXPECT_EQ(t, left, 60);
    long wr = c.open("channel", O_WRONLY);
    KT_ASSERT(t, wr >= 0);
    KT_EXPECT_EQ(t, channel_fionread(wr, &left), -EINVAL);
    int puts_before = puts_seen;
    KT_EXPECT(t, answer(wr, 200, 600, 1) > 0);
    // r2 had not started it: it is withdrawn for r2, kept for r1.
    KT_EXPECT_EQ(t, read_fd(r2, buf, sizeof buf), 0);
    KT_EXPECT_EQ(t, read_fd(r1, buf, sizeof buf), 60);
    KT_EXPECT_EQ(t, read_fd(r1, buf, sizeof buf), 0);
    KT_EXPECT_EQ(t, puts_seen, puts_before);  // the entry is answered, still held by the table

    // A request whose text cannot fit is dropped by the read, not retried for ever.
    request_pad = 3000;
    KT_EXPECT_EQ(t, cache_check(cd, num_lookup(cd, 300), &w), -ETIMEDOUT);
    KT_EXPECT_EQ(t, read_fd(r1, buf, sizeof buf), 0);
    request_pad = 0;

    const long all[] = {r1, r2, wr};
    for (long fd : all) ignore_result(sys_close(static_cast<unsigned>(fd)));

    // Listener grace: 31 s after the last close upcalls fail, and the
    // daemon-less hook runs once for that close.
    no_listener_calls = 0;
    cd->last_reader_close = seconds_since_boot() - 31;
    cache_entry_head* e = num_lookup(cd, 400);
    KT_EXPECT_EQ(t, sunrpc_cache_pipe_upcall(cd, e), -EINVAL);
    KT_EXPECT_EQ(t, sunrpc_cache_pipe_upcall(cd, e), -EINVAL);
    KT_EXPECT_EQ(t, no_listener_calls, 1);
    cd->last_reader_close = seconds_since_boot() - 29;
    set_bit(CE_PENDING, &e->entry_flags);
    KT_EXPECT_EQ(t, sunrpc_cache_pipe_upcall(cd, e), 0);  // a daemon that returns in time
    cache_put(e, cd);
    cache_purge(cd);
}

KTEST_SUITE(parked_requests) {
    num_cache c;
    KT_ASSERT(t, c.ok());
    cache_detail* cd = c.cd();
    long ch = c.open("channel", O_RDWR);
    KT_ASSERT(t, ch >= 0);
    // 301 parked requests on one unanswered entry: one of the newest or the
    // oldest is dropped, and the answer resumes the other 300.
    parked_used = 0;
    cache_waiter w = {defer_one, 0};
    cache_entry_head* e = num_lookup(cd, 5);
    for (int i = 0; i < 301; i++) KT_EXPECT_EQ(t, cache_check(cd, cache_get(e), &w), -EAGAIN);
    int dropped = 0;
    for (int i = 0; i < 301; i++) dropped += parked_pool[i].dropped;
    KT_EXPECT_EQ(t, dropped, 1);
    KT_EXPECT(t, parked_pool[0].dropped || parked_pool[300].dropped);
    KT_EXPECT(t, answer(ch, 5, 600, 1) > 0);
    int resumed = 0;
    for (int i = 0; i < 301; i++) resumed += parked_pool[i].revisits;
    KT_EXPECT_EQ(t, resumed, 300);

    // A service going away drops its parked requests.
    parked_used = 0;
    cache_entry_head* f = num_lookup(cd, 6);
    KT_EXPECT_EQ(t, cache_check(cd, cache_get(f), &w), -EAGAIN);
    cache_clean_deferred(&parked_pool);
    KT_EXPECT_EQ(t, parked_pool[0].dropped, 1);

    // A request never answered resumes when its entry's life ends and the
    // cleaner removes it.
    parked_used = 0;
    KT_EXPECT_EQ(t, cache_check(cd, cache_get(f), &w), -EAGAIN);
    f->expiry = seconds_since_boot() - 1;
    cd->next_check = 0;
    cache_flush();
    KT_EXPECT_EQ(t, parked_pool[0].revisits, 1);
    KT_EXPECT(t, test_bit(CE_CLEANED, &f->entry_flags));
    cache_put(f, cd);
    cache_put(e, cd);

    // The thread itself waits when it may: an answer from another thread
    // within its wait gives the answer, no parking.
    cache_entry_head* g = num_lookup(cd, 77);
    parked_used = 0;
    cache_waiter tw = {defer_one, 2 * HZ};
    KT_EXPECT_EQ(t, cache_check(cd, cache_get(g), &tw), -EAGAIN);  // nobody answers: parked after the wait
    KT_EXPECT_EQ(t, parked_used, 1);
    ignore_result(sys_close(static_cast<unsigned>(ch)));
    cache_put(g, cd);
    cache_purge(cd);
}

}  // namespace
