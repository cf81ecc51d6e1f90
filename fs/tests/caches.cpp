// The dentry and inode caches: names, negative entries, LRU reclaim with
// a second chance, inode lookup by number, and path names of dentries.
#include <ulvek/fs_struct.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/kthread.h>
#include <ulvek/pagemap.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>

#include "../internal.h"
#include "../libfs.h"
#include "../proc/tests/proc_fixture.h"
#include "fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

namespace {

// A file system whose unused inodes stay cached (ramfs drops them), and
// whose remount always fails.
int kt_remount(super_block*, int*, char*) { return -EINVAL; }
const super_operations kt_cache_ops = {.statfs = simple_statfs, .remount_fs = kt_remount};

// What the shrinker's reuse test does when one of its dentries dies: the
// inode drop looks the partner up as a concurrent lookup would, then lets
// it go again, unhashes it first, or keeps it.
enum class kt_reuse { off, put, drop_and_put, keep };
kt_reuse kt_reuse_mode = kt_reuse::off;
dentry* kt_reuse_dir;
dentry* kt_reuse_kept;
int kt_reuse_found;

qstr name_of(const char* s);

void kt_d_iput(dentry* d, inode* i) {
    if (kt_reuse_mode != kt_reuse::off && d->d_parent == kt_reuse_dir) {
        qstr q = name_of(d->d_name.name[1] == '0' ? "r1" : "r0");
        if (dentry* other = d_lookup(kt_reuse_dir, &q)) {
            kt_reuse_found++;
            if (kt_reuse_mode == kt_reuse::keep) kt_reuse_kept = other;
            else {
                if (kt_reuse_mode == kt_reuse::drop_and_put) d_drop(other);
                dput(other);
            }
        }
    }
    iput(i);
}

// No d_delete: unused dentries, negative ones too, stay cached.
const dentry_operations kt_dops = {.d_iput = kt_d_iput};

int kt_fill(super_block* sb, void*, int) {
    int err = simple_fill_super(sb, 0x4b54, nullptr);
    sb->s_op = &kt_cache_ops;
    sb->s_d_op = &kt_dops;
    return err;
}

dentry* kt_mount(fs_type* type, int flags, const char*, void* data) { return mount_nodev(type, flags, data, kt_fill); }

fs_type kt_cache_fs = {.name = "ktcache", .mount = kt_mount, .kill_sb = kill_anon_super};

bool kt_registered() {
    static bool done;
    if (!done) done = register_filesystem(&kt_cache_fs) == 0;
    return done;
}

qstr name_of(const char* s) {
    qstr q = {reinterpret_cast<const unsigned char*>(s), 0, static_cast<u32>(strlen(s))};
    q.hash = full_name_hash(q.name, q.len);
    return q;
}

// A fresh instance mounted at dir, and its root.
bool mount_kt_at(const char* dir, path* p) {
    return kt_registered() && sys_mkdir(dir, 0755) == 0 && sys_mount("none", dir, "ktcache", 0, nullptr) == 0 &&
           kern_path(dir, WALK_FOLLOW, p) == 0;
}

}  // namespace

KTEST_SUITE(dcache_names_and_negative_entries) {
    kernel_ds_scope ds;
    path p;
    KT_ASSERT(t, mount_kt_at("/dc", &p));
    // 35 bytes fit inline, 36 need their own storage.
    char n35[40], n36[40];
    memset(n35, 'a', 35);
    n35[35] = 0;
    memset(n36, 'b', 36);
    n36[36] = 0;
    dentry* d35 = d_alloc_name(p.dentry, n35);
    dentry* d36 = d_alloc_name(p.dentry, n36);
    KT_ASSERT(t, d35 && d36);
    KT_EXPECT(t, d35->d_name.name == d35->d_iname);
    KT_EXPECT(t, d36->d_name.name != d36->d_iname);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char*>(d36->d_name.name), n36);
    dput(d35);
    dput(d36);
    // A failed lookup leaves a negative dentry behind, found by the cache.
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/dc/ghost", &st), -ENOENT);
    qstr q = name_of("ghost");
    dentry* neg = d_lookup(p.dentry, &q);
    KT_ASSERT(t, neg);
    KT_EXPECT(t, d_is_negative(neg));
    // Giving the name an inode makes the same dentry positive for walks.
    inode* i = new_inode(p.mnt->mnt_sb);
    KT_ASSERT(t, i);
    i->i_ino = 99;
    i->i_mode = S_IFREG | 0644;
    d_instantiate(neg, i);
    KT_EXPECT_EQ(t, sys_stat64("/dc/ghost", &st), 0);
    KT_EXPECT_EQ(t, st.st_ino, 99u);
    dput(neg);
    // Unused dentries wait on the LRU: a prune that looks at each once
    // gives each a second chance, the next frees them; a held one survives
    // and leaves the list.
    super_block* sb = p.mnt->mnt_sb;
    shrink_dcache_sb(sb);
    char name[16];
    for (int k = 0; k < 10; k++) {
        snprintf(name, sizeof(name), "/dc/n%d", k);
        KT_EXPECT_EQ(t, sys_stat64(name, &st), -ENOENT);
    }
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 10u);
    q = name_of("n3");
    dentry* held = d_lookup(p.dentry, &q);
    KT_ASSERT(t, held);
    // The held one just leaves the list.
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 10), 1);
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 4), 4);
    shrink_dcache_sb(sb);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0u);
    // One walk of twice their number (what one drop of the caches asks)
    // meets each again after its second chance and frees them all.
    for (int k = 0; k < 6; k++) {
        snprintf(name, sizeof(name), "/dc/m%d", k);
        KT_EXPECT_EQ(t, sys_stat64(name, &st), -ENOENT);
    }
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 6u);
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 12), 6);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0u);
    dentry* again = d_lookup(p.dentry, &q);
    KT_EXPECT(t, again == held);
    dput(again);
    dput(held);
    q = name_of("n7");
    KT_EXPECT(t, d_lookup(p.dentry, &q) == nullptr);
    path_put(&p);
    KT_EXPECT_EQ(t, sys_umount("/dc", 0), 0);
    KT_EXPECT_EQ(t, sys_rmdir("/dc"), 0);
}

// The shrinker against lookups: a dentry whose lock another CPU holds is
// passed over, not waited for; one looked up and put again while it waits
// on the shrinker's private list (the lookup of a name during a long
// "find") stays on that list and is freed once; one killed there by its
// own last put is freed by the list's owner; one still held survives and
// goes back on the LRU at its last put.
KTEST_SUITE(dcache_shrinker_meets_lookups) {
    kernel_ds_scope ds;
    path p;
    KT_ASSERT(t, mount_kt_at("/dcr", &p));
    super_block* sb = p.mnt->mnt_sb;
    shrink_dcache_sb(sb);
    const long dentries = dentry_stat_nr_dentry(), unused = dentry_stat_nr_unused();
    auto make_pair = [&] {
        static const char* const names[] = {"r0", "r1"};
        for (const char* n : names) {
            dentry* d = d_alloc_name(p.dentry, n);
            inode* i = new_inode(sb);
            if (!d || !i) return false;
            i->i_mode = S_IFREG | 0644;
            d_add(d, i);
            dput(d);
        }
        return list_lru_count(&sb->s_dentry_lru) == 2;
    };
    auto find = [&](const char* n) {
        qstr q = name_of(n);
        return d_lookup(p.dentry, &q);
    };

    KT_ASSERT(t, make_pair());
    dentry* locked = find("r1");
    KT_ASSERT(t, locked);
    dput(locked);
    spin_lock(&locked->d_lock);
    // r1 is passed over; r0 has its second chance, then goes.
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 4), 1);
    spin_unlock(&locked->d_lock);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 1u);
    shrink_dcache_sb(sb);

    static const struct {
        kt_reuse mode;
        unsigned left;
    } cases[] = {{kt_reuse::put, 0}, {kt_reuse::drop_and_put, 0}, {kt_reuse::keep, 1}};
    for (const auto& c : cases) {
        KT_ASSERT(t, make_pair());
        kt_reuse_dir = p.dentry;
        kt_reuse_mode = c.mode;
        kt_reuse_found = 0;
        kt_reuse_kept = nullptr;
        // Each gets its second chance, then both go to the private list.
        KT_EXPECT_EQ(t, prune_dcache_sb(sb, 4), 2);
        kt_reuse_mode = kt_reuse::off;
        KT_EXPECT_EQ(t, kt_reuse_found, 1);
        KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0u);
        KT_EXPECT_EQ(t, dentry_stat_nr_dentry(), dentries + static_cast<long>(c.left));
        if (kt_reuse_kept) {
            dentry* again = find(kt_reuse_kept->d_name.name[1] == '0' ? "r0" : "r1");
            KT_EXPECT(t, again == kt_reuse_kept);
            dput(again);
            dput(kt_reuse_kept);
            KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 1u);
            shrink_dcache_sb(sb);
        }
        KT_EXPECT(t, find("r0") == nullptr);
        KT_EXPECT(t, find("r1") == nullptr);
        KT_EXPECT_EQ(t, dentry_stat_nr_dentry(), dentries);
        KT_EXPECT_EQ(t, dentry_stat_nr_unused(), unused);
    }
    path_put(&p);
    KT_EXPECT_EQ(t, sys_umount("/dcr", 0), 0);
    KT_EXPECT_EQ(t, sys_rmdir("/dcr"), 0);
}

namespace {
int kt_pick(inode* i, unsigned long ino, void* answer) { return i->i_ino == ino ? *static_cast<int*>(answer) : 0; }
}  // namespace

KTEST_SUITE(inode_cache_lookup_and_reclaim) {
    KT_ASSERT(t, kt_registered());
    vfsmount* m = kern_mount(&kt_cache_fs);
    KT_ASSERT(t, !IS_ERR(m));
    super_block* sb = m->mnt_sb;
    inode* i = iget_locked(sb, 4242);
    KT_ASSERT(t, i);
    KT_EXPECT(t, i->i_state & I_NEW);
    i->i_mode = S_IFREG | 0644;
    unlock_new_inode(i);
    KT_EXPECT(t, !(i->i_state & I_NEW));
    KT_EXPECT(t, iget_locked(sb, 4242) == i);
    iput(i);
    // A lock-free search hands back what its match picks: 1 takes the
    // inode, another non-zero answer stops with none.
    const struct {
        int answer;
        inode* found;
    } picks[] = {{1, i}, {2, nullptr}, {0, nullptr}};
    for (const auto& c : picks) {
        int answer = c.answer;
        KT_EXPECT(t, find_inode_nowait(sb, 4242, kt_pick, &answer) == c.found);
    }
    // At the last reference a linked, hashed inode stays cached on the LRU.
    iput(i);
    KT_EXPECT_EQ(t, sb->s_nr_inodes_unused, 1);
    inode* j = ilookup(sb, 4242);
    KT_EXPECT(t, j == i);
    iput(j);
    KT_EXPECT(t, ilookup(sb, 4243) == nullptr);
    // Reclaim: a second chance for the recently used one, then it goes.
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 8), 0);
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 8), 1);
    KT_EXPECT(t, ilookup(sb, 4242) == nullptr);
    // One scan of twice their number frees inodes just put (each met once
    // for its second chance, then again), and one with a clean cached page
    // (dropped on the way); an inode in use stays and leaves the list.
    constexpr int n = 5;
    for (int k = 0; k < n; k++) {
        inode* c = iget_locked(sb, 5000 + k);
        KT_ASSERT(t, c);
        c->i_mode = S_IFREG | 0644;
        unlock_new_inode(c);
        if (k == 0) {
            page* pg = find_or_create_page(&c->i_data, 0, GFP_KERNEL);
            KT_ASSERT(t, pg);
            SetPageFlag(pg, PG_uptodate);
            unlock_page(pg);
            put_page(pg);
            lru_add_drain_all();
        }
        iput(c);
    }
    inode* busy = iget_locked(sb, 5100);
    KT_ASSERT(t, busy);
    busy->i_mode = S_IFREG | 0644;
    unlock_new_inode(busy);
    iput(busy);
    KT_ASSERT(t, ilookup(sb, 5100) == busy);
    KT_EXPECT_EQ(t, sb->s_nr_inodes_unused, n + 1);
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 2 * (n + 1) + 2), n + 1);
    KT_EXPECT_EQ(t, sb->s_nr_inodes_unused, 0);
    for (int k = 0; k < n; k++) KT_EXPECT(t, ilookup(sb, 5000 + k) == nullptr);
    iput(busy);
    // Dropping the page cache drains the CPUs' LRU batches first: a page
    // just cached is held there and would stay.
    {
        proc_mount_scope proc("/dcproc");
        KT_ASSERT(t, proc.ok);
        inode* c = iget_locked(sb, 5200);
        KT_ASSERT(t, c);
        c->i_mode = S_IFREG | 0644;
        unlock_new_inode(c);
        page* pg = find_or_create_page(&c->i_data, 0, GFP_KERNEL);
        KT_ASSERT(t, pg);
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
        KT_EXPECT_EQ(t, write_file("/dcproc/sys/vm/drop_caches", "1"), 1);
        KT_EXPECT_EQ(t, c->i_data.nrpages, 0u);
        iput(c);
    }
    // A last put of a dirty inode keeps it cached but off the LRU, where
    // the shrinker would only meet it to take it off again; clean, it goes on.
    {
        inode* d = iget_locked(sb, 5300);
        KT_ASSERT(t, d);
        d->i_mode = S_IFREG | 0644;
        unlock_new_inode(d);
        long unused = sb->s_nr_inodes_unused;
        spin_lock(&d->i_lock);
        d->i_state |= I_DIRTY_SYNC;
        spin_unlock(&d->i_lock);
        iput(d);
        KT_EXPECT_EQ(t, sb->s_nr_inodes_unused, unused);
        KT_EXPECT(t, ilookup(sb, 5300) == d);
        spin_lock(&d->i_lock);
        d->i_state &= ~I_DIRTY_ALL;
        spin_unlock(&d->i_lock);
        iput(d);
        KT_EXPECT_EQ(t, sb->s_nr_inodes_unused, unused + 1);
    }
    // Byte accounting: 1000 bytes are 1 block and 488; less 600 leaves 400.
    inode* b = new_inode(sb);
    KT_ASSERT(t, b);
    inode_add_bytes(b, 1000);
    KT_EXPECT_EQ(t, b->i_blocks, 1u);
    KT_EXPECT_EQ(t, b->i_bytes, 488);
    inode_sub_bytes(b, 600);
    KT_EXPECT_EQ(t, b->i_blocks, 0u);
    KT_EXPECT_EQ(t, inode_get_bytes(b), 400);
    inode_set_bytes(b, 1537);
    KT_EXPECT_EQ(t, b->i_blocks, 3u);
    KT_EXPECT_EQ(t, inode_get_bytes(b), 1537);
    clear_nlink(b);
    iput(b);
    // A remount the file system refuses keeps the old flags; a forced one
    // (the emergency read-only remount) applies them anyway, with a warning.
    down_write(&sb->s_umount);
    u32 before = sb->s_flags;
    KT_EXPECT_EQ(t, do_remount_sb(sb, MS_RDONLY, nullptr, 0), -EINVAL);
    KT_EXPECT_EQ(t, sb->s_flags, before);
    KT_EXPECT_EQ(t, sb->s_readonly_remount, 0);
    printk(KERN_INFO "remount: forced mark\n");
    KT_EXPECT_EQ(t, do_remount_sb(sb, MS_RDONLY, nullptr, 1), 0);
    KT_EXPECT_EQ(t, sb->s_flags, before | MS_RDONLY);
    KT_EXPECT_EQ(t, sb->s_readonly_remount, 0);
    KT_EXPECT_EQ(t, log_count("forced remount of a ktcache fs returned -22\n", "remount: forced mark"), 1);
    KT_EXPECT_EQ(t, log_count("at fs/super:746 ", "remount: forced mark"), 1);
    sb->s_flags = before;
    up_write(&sb->s_umount);
    kern_unmount(m);
}

namespace {

// An eviction that takes its time (a file system writing the inode out),
// and a lookup of the same number meanwhile.
constexpr unsigned long kSlowIno = 7000;
int slow_evict_entered, slow_evict_release;

void slow_evict_inode(inode* i) {
    if (i->i_ino == kSlowIno) {
        write_once(slow_evict_entered, 1);
        unsigned long until = jiffies + 10 * HZ;
        while (!read_once(slow_evict_release) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    }
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
}

const super_operations kt_slow_evict_ops = {.evict_inode = slow_evict_inode, .statfs = simple_statfs};

struct slow_lookup {
    super_block* sb;
    inode* i;
    int done;
    inode* found;
};

int put_last_reference(void* arg) {
    iput(static_cast<slow_lookup*>(arg)->i);
    return 0;
}

int look_it_up(void* arg) {
    auto* l = static_cast<slow_lookup*>(arg);
    l->found = ilookup(l->sb, kSlowIno);
    write_once(l->done, 1);
    return 0;
}

}  // namespace

// A lookup that meets an inode being freed sleeps until the eviction is
// over (it spun on the other CPU meanwhile) and then finds nothing.
KTEST_SUITE(inode_lookup_sleeps_while_inode_is_freed) {
    KT_ASSERT(t, num_online_cpus() > 1);
    KT_ASSERT(t, kt_registered());
    vfsmount* m = kern_mount(&kt_cache_fs);
    KT_ASSERT(t, !IS_ERR(m));
    super_block* sb = m->mnt_sb;
    sb->s_op = &kt_slow_evict_ops;
    inode* i = iget_locked(sb, kSlowIno);
    KT_ASSERT(t, i);
    i->i_mode = S_IFREG | 0644;
    unlock_new_inode(i);
    clear_nlink(i);  // its last put evicts it
    write_once(slow_evict_entered, 0);
    write_once(slow_evict_release, 0);
    slow_lookup l{sb, i, 0, nullptr};
    task_struct* evictor = kthread_run(put_last_reference, &l, "kt-evict");
    KT_ASSERT(t, !IS_ERR(evictor));
    unsigned long until = jiffies + 5 * HZ;
    while (!read_once(slow_evict_entered) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, read_once(slow_evict_entered));
    task_struct* looker = kthread_create(look_it_up, &l, "kt-lookup");
    KT_ASSERT(t, !IS_ERR(looker));
    kthread_bind(looker, 1);
    wake_up_process(looker);
    // While the eviction lasts, the lookup is asleep whenever we look.
    int running = 0;
    for (int k = 0; k < 10; k++) {
        schedule_timeout_uninterruptible(2);
        if (read_once(looker->state) == TASK_RUNNING) running++;
    }
    KT_EXPECT_EQ(t, running, 0);
    KT_EXPECT(t, !read_once(l.done));
    write_once(slow_evict_release, 1);
    until = jiffies + 5 * HZ;
    while (!read_once(l.done) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, read_once(l.done));
    KT_EXPECT(t, l.found == nullptr);
    kern_unmount(m);
}

namespace {

// A new inode inserted under a number whose cached inode is still being
// read in.
struct racing_insert {
    inode* fresh;
    int done;
    int result;
};

int insert_it(void* arg) {
    auto* r = static_cast<racing_insert*>(arg);
    r->result = insert_inode_locked(r->fresh);
    write_once(r->done, 1);
    return 0;
}

}  // namespace

// An allocation that meets its number on an inode still being read in
// waits for the reader: a reader that gives the inode up (it was free on
// disk) leaves the number to the new inode; one that keeps it makes the
// number busy.
KTEST_SUITE(insert_waits_for_an_inode_being_read) {
    KT_ASSERT(t, kt_registered());
    vfsmount* m = kern_mount(&kt_cache_fs);
    KT_ASSERT(t, !IS_ERR(m));
    super_block* sb = m->mnt_sb;
    const struct {
        bool given_up;
        int result;
    } cases[] = {{true, 0}, {false, -EBUSY}};
    for (const auto& c : cases) {
        constexpr unsigned long kIno = 7100;
        inode* reading = iget_locked(sb, kIno);
        KT_ASSERT(t, reading && (reading->i_state & I_NEW));
        inode* fresh = new_inode(sb);
        KT_ASSERT(t, fresh);
        fresh->i_ino = kIno;
        fresh->i_mode = S_IFREG | 0644;
        racing_insert r = {fresh, 0, 1};
        task_struct* inserter = kthread_run(insert_it, &r, "kt-insert");
        KT_ASSERT(t, !IS_ERR(inserter));
        for (int k = 0; k < 10; k++) schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, !read_once(r.done));  // waiting for the reader
        reading->i_mode = S_IFREG | 0644;
        if (c.given_up) {
            iget_failed(reading);
        } else {
            unlock_new_inode(reading);
        }
        unsigned long until = jiffies + 5 * HZ;
        while (!read_once(r.done) && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, read_once(r.done));
        KT_EXPECT_EQ(t, r.result, c.result);
        if (r.result == 0) {
            unlock_new_inode(fresh);
            clear_nlink(fresh);
        } else {
            clear_nlink(reading);
            iput(reading);
            clear_nlink(fresh);
        }
        iput(fresh);
    }
    kern_unmount(m);
}

KTEST_SUITE(dentry_path_names) {
    kernel_ds_scope ds;
    scratch_fs w("dp");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mkdir("/dp/a", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/dp/a/b", 0755) == 0);
    KT_ASSERT(t, write_file("/dp/x", "") == 0);
    file* f = filp_open("/dp/x", O_RDONLY, 0);
    KT_ASSERT(t, !IS_ERR(f));
    file* dir = filp_open("/dp/a/b", O_RDONLY, 0);
    KT_ASSERT(t, !IS_ERR(dir));
    char buf[64];
    KT_EXPECT_STREQ(t, d_path(&f->f_path, buf, sizeof(buf)), "/dp/x");
    // Building names only reads the tree: lookups racing it are not sent
    // round again.
    unsigned rename_seq = read_seqbegin(&rename_lock);
    KT_EXPECT_STREQ(t, dentry_path_raw(dir->f_path.dentry, buf, sizeof(buf)), "/a/b");
    KT_EXPECT(t, !IS_ERR(d_path(&dir->f_path, buf, sizeof(buf))));
    KT_EXPECT(t, !read_seqretry(&rename_lock, rename_seq));
    KT_EXPECT_EQ(t, sys_unlink("/dp/x"), 0);
    KT_EXPECT_STREQ(t, d_path(&f->f_path, buf, sizeof(buf)), "/dp/x (deleted)");
    KT_EXPECT(t, IS_ERR(d_path(&f->f_path, buf, 10)));
    KT_EXPECT_STREQ(t, dentry_path(dir->f_path.dentry, buf, sizeof(buf)), "/a/b");
    KT_EXPECT_EQ(t, sys_rmdir("/dp/a/b"), 0);
    KT_EXPECT_STREQ(t, dentry_path(dir->f_path.dentry, buf, sizeof(buf)), "/a/b//deleted");
    KT_EXPECT_STREQ(t, dentry_path_raw(dir->f_path.dentry->d_sb->s_root, buf, sizeof(buf)), "/");
    KT_EXPECT_EQ(t, PTR_ERR(dentry_path_raw(dir->f_path.dentry, buf, 1)), -ENAMETOOLONG);
    // Pseudo objects are named by their file system: "/" + name + " (deleted)".
    KT_EXPECT_STREQ(t, simple_dname(f->f_path.dentry, buf, sizeof(buf)), "/x (deleted)");
    KT_EXPECT_STREQ(t, dynamic_dname(nullptr, buf, sizeof(buf), "pipe:[%lu]", 42UL), "pipe:[42]");
    fput(dir);
    fput(f);
    // A tree whose root is not named "/" is warned about, with the usual
    // warning banner, and its path is still built (a detached tree: EINVAL).
    printk(KERN_INFO "d_path: weird root mark\n");
    file* ends[2];
    KT_ASSERT(t, create_pipe_files(ends, 0) == 0);
    path pipe_root = {ends[0]->f_path.mnt, ends[0]->f_path.mnt->mnt_root};
    KT_EXPECT_EQ(t, PTR_ERR(d_absolute_path(&pipe_root, buf, sizeof(buf))), -EINVAL);
    KT_EXPECT_EQ(t, log_count("Root dentry has weird name <pipe:>\n", "d_path: weird root mark"), 1);
    KT_EXPECT_EQ(t, log_count("at fs/dcache:2906 ", "d_path: weird root mark"), 1);
    fput(ends[0]);
    fput(ends[1]);
}

// Unmounting while a dentry is still held names that dentry (a leaf; its
// parents are busy only because of it) with a warning, and goes on. The
// held dentry is left as a leak would leave it.
KTEST_SUITE(umount_names_a_held_dentry) {
    kernel_ds_scope ds;
    path p;
    KT_ASSERT(t, mount_kt_at("/ub", &p));
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/ub/leaked", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_stat64("/ub/other", &st), -ENOENT);
    qstr q = name_of("leaked");
    KT_ASSERT(t, d_lookup(p.dentry, &q));
    path_put(&p);
    printk(KERN_INFO "umount: held dentry mark\n");
    KT_EXPECT_EQ(t, sys_umount("/ub", 0), 0);
    KT_EXPECT_EQ(t, log_count("  still in use (1) [unmount of ktcache ktcache]\n", "umount: held dentry mark"), 1);
    KT_EXPECT_EQ(t, log_count(",n=leaked}  still in use", "umount: held dentry mark"), 1);
    KT_EXPECT_EQ(t, log_count("at fs/dcache:1399 ", "umount: held dentry mark"), 1);
    KT_EXPECT_EQ(t, sys_rmdir("/ub"), 0);
}

namespace {

int same_key(inode* i, void* data) { return i->i_ino == *static_cast<unsigned long*>(data); }

}  // namespace

// Inserting by a file system's own key: a live inode with the key makes a
// second insert fail; a lookup without waiting finds the first.
KTEST_SUITE(inode_insert_and_lookup_by_key) {
    kernel_ds_scope ds;
    path p;
    KT_ASSERT(t, mount_kt_at("/ik", &p));
    super_block* sb = p.mnt->mnt_sb;
    unsigned long key = 7700;
    inode* a = new_inode(sb);
    inode* b = new_inode(sb);
    KT_ASSERT(t, a && b);
    a->i_ino = b->i_ino = key;
    KT_EXPECT_EQ(t, insert_inode_locked4(a, key, same_key, &key), 0);
    KT_EXPECT(t, a->i_state & I_NEW);
    // Still being set up: found without waiting, as it is.
    inode* found = ilookup5_nowait(sb, key, same_key, &key);
    KT_EXPECT(t, found == a);
    if (found) iput(found);
    unlock_new_inode(a);
    KT_EXPECT_EQ(t, insert_inode_locked4(b, key, same_key, &key), -EBUSY);
    found = ilookup5(sb, key, same_key, &key);
    KT_EXPECT(t, found == a);
    if (found) iput(found);
    iput(b);
    iput(a);
    path_put(&p);
    KT_EXPECT_EQ(t, sys_umount("/ik", 0), 0);
    KT_EXPECT_EQ(t, sys_rmdir("/ik"), 0);
}

// In-memory inode numbers come in per-CPU batches of 1024: a CPU hands
// out consecutive numbers from its batch, the other CPU from another one.
KTEST_SUITE(inode_numbers_in_cpu_batches) {
    unsigned first[2], second[2];
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        cpu_pin pin(cpu);
        KT_ASSERT(t, pin.pinned());
        first[cpu] = get_next_ino();
        // Not at a batch's last number, so the next one follows it.
        if (first[cpu] % 1024 == 0) first[cpu] = get_next_ino();
        second[cpu] = get_next_ino();
    }
    for (unsigned cpu = 0; cpu < 2; cpu++) KT_EXPECT_EQ(t, second[cpu], first[cpu] + 1);
    KT_EXPECT(t, (first[0] - 1) / 1024 != (first[1] - 1) / 1024);
}

// An inode turned bad answers every operation with EIO, opening included,
// and can still be unlinked from its (healthy) directory.
KTEST_SUITE(bad_inode_fails_with_eio) {
    kernel_ds_scope ds;
    scratch_fs fs("bi");
    KT_ASSERT(t, fs.ok());
    path dir;
    KT_ASSERT(t, kern_path("/bi", 0, &dir) == 0);
    inode* i = new_inode(dir.dentry->d_sb);
    KT_ASSERT(t, i);
    i->i_ino = get_next_ino();
    make_bad_inode(i);
    KT_EXPECT(t, is_bad_inode(i) && S_ISREG(i->i_mode) && !(i->i_mode & 0777));
    dentry* d = d_alloc_name(dir.dentry, "bad");
    KT_ASSERT(t, d);
    d_add(d, i);  // the directory's pin, as ramfs keeps its entries
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/bi/bad", &st), -EIO);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/bi/bad", O_RDONLY, 0), -EIO);
    KT_EXPECT_EQ(t, sys_truncate("/bi/bad", 0), -EIO);
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, "/bi/bad", 0644), -EIO);
    KT_EXPECT_EQ(t, sys_unlink("/bi/bad"), 0);
    KT_EXPECT_EQ(t, sys_stat64("/bi/bad", &st), -ENOENT);
    path_put(&dir);
}

// Writing inodes back: vm.block_dump names the dirtier and one name of the
// inode; a bad inode's fields are never handed to the file system to write.
namespace {
constinit int kt_inodes_written;
constinit super_operations kt_write_ops;
int kt_write_inode(inode*, void*) {
    kt_inodes_written++;
    return 0;
}
}  // namespace

KTEST_SUITE(inode_writeback_block_dump_and_bad_inodes) {
    kernel_ds_scope ds;
    scratch_fs fs("iw");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/iw/named", "x") == 1);
    path p;
    KT_ASSERT(t, kern_path("/iw/named", 0, &p) == 0);
    inode* i = p.dentry->d_inode;
    super_block* sb = i->i_sb;
    const super_operations* saved = sb->s_op;
    kt_write_ops = *saved;
    kt_write_ops.write_inode = kt_write_inode;
    sb->s_op = &kt_write_ops;
    kt_inodes_written = 0;
    ignore_result(write_inode_now(i, 1));  // clean, so the next dirtying is news
    int before = kt_inodes_written;
    char text[96];
    snprintf(text, sizeof(text), "dirtied inode %lu (named) on %s", i->i_ino, sb->s_id);
    printk(KERN_INFO "kt-block-dump mark\n");
    block_dump = 1;
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    block_dump = 0;
    KT_EXPECT_EQ(t, log_count(text, "kt-block-dump mark"), 1);
    KT_EXPECT_EQ(t, write_inode_now(i, 1), 0);
    KT_EXPECT_EQ(t, kt_inodes_written, before + 1);
    inode* bad = new_inode(sb);
    KT_ASSERT(t, bad);
    make_bad_inode(bad);
    __mark_inode_dirty(bad, I_DIRTY_SYNC);
    KT_EXPECT(t, bad->i_state & I_DIRTY_SYNC);
    KT_EXPECT_EQ(t, write_inode_now(bad, 1), 0);
    KT_EXPECT_EQ(t, kt_inodes_written, before + 1);
    KT_EXPECT(t, !(bad->i_state & I_DIRTY_SYNC));
    iput(bad);
    sb->s_op = saved;
    path_put(&p);
}

// A directory under two names (a file system that handed it out twice):
// a rename between them takes its lock once, not twice, and a removal of
// it as its own child fails.
KTEST_SUITE(rename_lock_of_a_directory_named_twice) {
    kernel_ds_scope ds;
    scratch_fs fs("lrt");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, sys_mkdir("/lrt/a", 0755) == 0);
    path root, a;
    KT_ASSERT(t, kern_path("/lrt", 0, &root) == 0);
    KT_ASSERT(t, kern_path("/lrt/a", 0, &a) == 0);
    inode* dir = a.dentry->d_inode;
    dentry* b = d_alloc_name(root.dentry, "b");
    KT_ASSERT(t, b);
    ihold(dir);
    d_instantiate(b, dir);  // past d_splice_alias, as a broken create path would
    KT_EXPECT(t, lock_rename(a.dentry, b) == nullptr);
    KT_EXPECT(t, mutex_is_locked(&dir->i_mutex));
    unlock_rename(a.dentry, b);
    KT_EXPECT(t, !mutex_is_locked(&dir->i_mutex));
    KT_EXPECT(t, !mutex_is_locked(&dir->i_sb->s_vfs_rename_mutex));
    // Named as its own child: removing that name fails instead of locking
    // the directory twice.
    dentry* self = d_alloc_name(a.dentry, "self");
    KT_ASSERT(t, self);
    ihold(dir);
    d_instantiate(self, dir);
    mutex_lock(&dir->i_mutex);  // as rmdir holds the parent
    KT_EXPECT_EQ(t, vfs_rmdir(dir, self), -ELOOP);
    mutex_unlock(&dir->i_mutex);
    dput(self);
    dput(b);
    path_put(&a);
    path_put(&root);
}

// Aliases made without a path, and mount marks under a removed directory.
KTEST_SUITE(dentry_aliases_without_a_path) {
    kernel_ds_scope ds;
    scratch_fs fs("dal");
    KT_ASSERT(t, fs.ok());
    path p;
    KT_ASSERT(t, kern_path("/dal", 0, &p) == 0);
    super_block* sb = p.mnt->mnt_sb;

    // A file-handle alias is disconnected; a second root is not, and
    // either is found again as the inode's alias.
    inode* a = new_inode(sb);
    inode* b = new_inode(sb);
    KT_ASSERT(t, a && b);
    a->i_mode = S_IFDIR | 0755;
    b->i_mode = S_IFDIR | 0755;
    dentry* da = d_obtain_alias(a);
    dentry* db = d_obtain_root(b);
    KT_ASSERT(t, !IS_ERR(da) && !IS_ERR(db));
    KT_EXPECT(t, IS_ROOT(da) && (da->d_flags & DCACHE_DISCONNECTED));
    KT_EXPECT(t, IS_ROOT(db) && !(db->d_flags & DCACHE_DISCONNECTED));
    // Both are kept on the instance's list of parentless dentries: cached
    // when unused, like hashed ones, and found by the unmount.
    KT_EXPECT(t, !d_unhashed(da) && !d_unhashed(db));
    ihold(b);
    dentry* db2 = d_obtain_root(b);
    KT_EXPECT(t, db2 == db);
    KT_EXPECT(t, PTR_ERR(d_obtain_root(nullptr)) == -ESTALE);

    // A case-insensitive lookup gets the dentry of the stored name, the
    // cached one when there is one.
    KT_ASSERT(t, sys_mkdir("/dal/Name", 0755) == 0);
    dentry* asked = d_alloc_name(p.dentry, "NAME");
    KT_ASSERT(t, asked);
    qstr stored = name_of("Name");
    qstr cached_q = name_of("Name");
    dentry* cached = d_lookup(p.dentry, &cached_q);
    KT_ASSERT(t, cached);
    ihold(cached->d_inode);
    dentry* got = d_add_ci(asked, cached->d_inode, &stored);
    KT_EXPECT(t, got == cached);
    if (!IS_ERR_OR_NULL(got)) dput(got);
    dput(cached);
    dput(asked);

    // Below a directory that is gone nothing can be mounted.
    dentry* gone = d_alloc_name(p.dentry, "gone");
    inode* gi = new_inode(sb);
    KT_ASSERT(t, gone && gi);
    gi->i_mode = S_IFDIR | 0755;
    d_add(gone, gi);
    dentry* child = d_alloc_name(gone, "c");
    KT_ASSERT(t, child);
    inode* ci = new_inode(sb);
    KT_ASSERT(t, ci);
    ci->i_mode = S_IFDIR | 0755;
    d_add(child, ci);
    d_drop(gone);
    KT_EXPECT_EQ(t, d_set_mounted(child), -ENOENT);
    KT_EXPECT(t, !d_mountpoint(child));
    d_drop(child);
    dput(child);
    dput(gone);
    dput(db2);
    dput(db);
    dput(da);
    path_put(&p);
}

// The open-file limit is sized from the memory left after boot-time
// allocations, not from all of it: a tenth of that, one file a KiB.
KTEST_SUITE(file_limit_from_memory_left) {
    unsigned long whole = totalram_pages * 4 / 10;
    KT_EXPECT(t, files_stat.max_files >= 8192);
    KT_ASSERT(t, whole > 8192);  // the test boots with more than 80 MB
    KT_EXPECT(t, files_stat.max_files < whole);
}

namespace {

unsigned long freed_target;
long many_objects(super_block*, shrink_request*) { return 1000; }
long free_some_objects(super_block*, shrink_request* req) {
    freed_target = req->scan_target;
    return 5;
}

}  // namespace

// A file system's own reclaimable objects are counted and scanned by its
// instance's shrinker beside the dentries and inodes, in proportion.
KTEST_SUITE(instance_shrinker_asks_the_file_system) {
    kernel_ds_scope ds;
    scratch_fs w("so");
    KT_ASSERT(t, w.ok());
    super_block* sb = sb_of("/so");
    KT_ASSERT(t, sb);
    const super_operations* kept = sb->s_op;
    static super_operations own;
    own = *kept;
    own.nr_cached_objects = many_objects;
    own.free_cached_objects = free_some_objects;
    shrink_request req = {};
    req.gfp_mask = GFP_KERNEL;
    unsigned long before = sb->s_shrink.count_items(&sb->s_shrink, &req);
    sb->s_op = &own;
    unsigned long with = sb->s_shrink.count_items(&sb->s_shrink, &req);
    req.scan_target = 128;
    freed_target = 0;
    unsigned long freed = sb->s_shrink.scan_items(&sb->s_shrink, &req);
    sb->s_op = kept;
    KT_EXPECT(t, with >= before + 1000 * static_cast<unsigned long>(sysctl_vfs_cache_pressure) / 100 - 1);
    // Nearly all that is reclaimable is the file system's.
    KT_EXPECT(t, freed_target > 100 && freed_target <= 129);
    KT_EXPECT(t, freed >= 5);
}
