// ext4's files in sysfs and /proc: /sys/fs/ext4/features, which tools read
// to learn what the kernel can do before they ask for it (resize2fs grows
// a volume past its reserve of descriptor blocks only when meta_bg_resize
// is there; mke2fs leaves inode tables to the kernel only when
// lazy_itable_init is); one directory per mounted volume under
// /sys/fs/ext4 with its statistics and tunables; and /proc/fs/ext4/<device>
// with the volume's options.
#include <ulvek/blkdev.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/kstrtox.h>
#include <ulvek/log2.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "ext4.h"

// Shows ext4's state to user space and takes its tunables back. Sysfs hands a volume's reads and
// writes to ext4_attr_show and ext4_attr_store, which find the volume from the kobject embedded in
// it and the table entry from the attribute embedded in that, then call the entry's own handler.
// ext4_init_sysfs has to run before any volume is registered, because it makes the parent
// directories; where a parent is null, the register functions do nothing and report no error. The
// unregister functions have to run before the volume's ext4_volume_info goes away, since the
// kobject lives inside it and the options file holds a bare pointer to the super_block.
constinit proc_dir_entry* ext4_proc_root = nullptr;

namespace {

// The parent of the volume directories. While it is null, ext4_register_sysfs returns 0 without
// touching the volume's kobject.
kobject* ext4_kobj;

long supported_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "supported\n"); }

constinit kobj_attr lazy_itable_init_attr = {{"lazy_itable_init", 0444}, supported_show, nullptr};
constinit kobj_attr batched_discard_attr = {{"batched_discard", 0444}, supported_show, nullptr};
constinit kobj_attr meta_bg_resize_attr = {{"meta_bg_resize", 0444}, supported_show, nullptr};
// Sysfs walks this list until the null entry, so a new feature goes before it. These are kobj_attr
// entries for a plain kobject and do not pass through ext4_attr_show.
constinit attribute* feature_attrs[] = {&lazy_itable_init_attr.attr, &batched_discard_attr.attr,
                                        &meta_bg_resize_attr.attr, nullptr};
constinit attribute_group feature_group = {nullptr, nullptr, feature_attrs, nullptr};

// ---- the per-volume attributes ----

struct ext4_attr;
using attr_show_fn = long (*)(const ext4_attr* a, ext4_volume_info* sbi, char* buf);
using attr_store_fn = long (*)(const ext4_attr* a, ext4_volume_info* sbi, const char* buf, size_t count);

// One file of a volume's directory. Sysfs passes back just a pointer to attr, so attr must stay
// embedded here for container_of to reach the rest. What offset means depends on the handlers
// beside it, so the two have to be chosen together.
struct ext4_attr {
    attribute attr;
    attr_show_fn show;
    attr_store_fn store;
    // The byte offset of a 32-bit field in ext4_volume_info or in the
    // on-disk superblock, or a constant.
    u32 offset;
};

// Valid for offsets made by VOLUME_OFFSET on a 32-bit field. An ES_UINT offset counts from the
// on-disk superblock and would land on an unrelated field here.
u32* volume_field(const ext4_attr* a, ext4_volume_info* sbi) {
    return reinterpret_cast<u32*>(reinterpret_cast<char*>(sbi) + a->offset);
}

// An unsigned number as the attribute files take it: leading blanks,
// any base prefix, one trailing newline.
int parse_uint(const char* buf, unsigned* v) { return kstrtouint(skip_spaces(buf), 0, v); }

long sbi_ui_show(const ext4_attr* a, ext4_volume_info* sbi, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", *volume_field(a, sbi));
}

// Takes any 32-bit value, so a field with limits needs its own store function, as
// inode_readahead_blks has. The single write_once means a reader without a lock sees the old or
// the new number, not a mixture.
long sbi_ui_store(const ext4_attr* a, ext4_volume_info* sbi, const char* buf, size_t count) {
    unsigned v;
    int err = parse_uint(buf, &v);
    if (err) return err;
    write_once(*volume_field(a, sbi), v);
    return static_cast<long>(count);
}

// The rate limits are read by every message: interval in milliseconds
// here, jiffies there.
long ratelimit_show(const ext4_attr* a, ext4_volume_info* sbi, char* buf) {
    // The low bit chooses the member and is masked off to find the record: with a record at offset
    // 400, 400 means its interval and 401 its burst.
    auto* rs = reinterpret_cast<rate_limit_state*>(reinterpret_cast<char*>(sbi) + (a->offset & ~1u));
    return snprintf(buf, PAGE_SIZE, "%u\n",
                    a->offset & 1 ? static_cast<unsigned>(rs->burst)
                                  : static_cast<unsigned>(jiffies_to_msecs(rs->interval)));
}

long ratelimit_store(const ext4_attr* a, ext4_volume_info* sbi, const char* buf, size_t count) {
    unsigned v;
    int err = parse_uint(buf, &v);
    if (err) return err;
    auto* rs = reinterpret_cast<rate_limit_state*>(reinterpret_cast<char*>(sbi) + (a->offset & ~1u));
    if (a->offset & 1) write_once(rs->burst, static_cast<int>(v));
    else write_once(rs->interval, static_cast<int>(msecs_to_jiffies(v)));
    return static_cast<long>(count);
}

long es_ui_show(const ext4_attr* a, ext4_volume_info* sbi, char* buf) {
    u32 v;
    memcpy(&v, reinterpret_cast<const char*>(sbi->s_es) + a->offset, 4);
    return snprintf(buf, PAGE_SIZE, "%u\n", v);
}

// Reports blocks, though the counter holds clusters: 5 clusters of 4 blocks (s_cluster_bits 2)
// show as 20.
long delayed_allocation_blocks_show(const ext4_attr*, ext4_volume_info* sbi, char* buf) {
    // Clusters promised to delayed writes that writeback has not allocated.
    s64 dirty = percpu_counter_sum(&sbi->s_dirtyclusters_counter);
    // A sum taken while other CPUs update their parts can come out negative; shown as unsigned it
    // would be a huge number, so it becomes 0.
    u64 blocks = dirty > 0 ? static_cast<u64>(dirty) << sbi->s_cluster_bits : 0;
    return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(blocks));
}

long session_write_kbytes_show(const ext4_attr*, ext4_volume_info* sbi, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(ext4_session_write_kbytes(sbi->s_sb)));
}

// Adds what this mount has written to the total carried in s_kbytes_written. Without partition
// statistics it prints 0, not the carried total.
long lifetime_write_kbytes_show(const ext4_attr*, ext4_volume_info* sbi, char* buf) {
    if (!sbi->s_sb->s_bdev->bd_part) return snprintf(buf, PAGE_SIZE, "0\n");
    return snprintf(buf, PAGE_SIZE, "%llu\n", sbi->s_kbytes_written + ext4_session_write_kbytes(sbi->s_sb));
}

long reserved_clusters_show(const ext4_attr*, ext4_volume_info* sbi, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(atomic64_read(&sbi->s_resv_clusters)));
}

long reserved_clusters_store(const ext4_attr*, ext4_volume_info* sbi, const char* buf, size_t count) {
    unsigned long long v;
    if (kstrtoull(skip_spaces(buf), 0, &v)) return -EINVAL;
    u64 clusters = ext4_blocks_count(sbi->s_es) >> sbi->s_cluster_bits;
    // The reserve must stay below the volume's size in clusters: 4096 blocks in clusters of 4 make
    // 1024 clusters, so 1023 is the largest value taken.
    if (v >= clusters) return -EINVAL;
    atomic64_set(&sbi->s_resv_clusters, static_cast<s64>(v));
    return static_cast<long>(count);
}

long inode_readahead_blks_store(const ext4_attr*, ext4_volume_info* sbi, const char* buf, size_t count) {
    unsigned v;
    int err = parse_uint(buf, &v);
    if (err) return err;
    // Zero is let through first, as it is not a power of two. Of the rest, 32 passes and 33 is
    // refused; the upper bound also refuses 0x80000000, a power of two that would be negative as a
    // signed int.
    if (v && (v > 0x40000000 || !is_power_of_2(v))) return -EINVAL;
    write_once(sbi->s_inode_readahead_blks, v);
    return static_cast<long>(count);
}

// Here offset is the value itself, the 128 given in ext4_attrs, and the volume is not consulted.
long max_writeback_mb_bump_show(const ext4_attr* a, ext4_volume_info*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", static_cast<int>(a->offset));
}

// Records an error with the written text, as a fault found on disk would:
// for testing how the volume's error behaviour plays out.
long trigger_test_error(const ext4_attr*, ext4_volume_info* sbi, const char* buf, size_t count) {
    // The file mode admits its owner by user ID alone; this asks for the capability as well.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    size_t len = count;
    if (len && buf[len - 1] == '\n') len--;
    // The text is an argument and not the format, so a percent sign in it is harmless to the
    // formatter. The length bounds the print because the trailing newline is still in buf. An
    // empty write or a lone newline records nothing, yet counts as consumed.
    if (len) ext4_error(sbi->s_sb, "%.*s", static_cast<int>(len), buf);
    return static_cast<long>(count);
}

#define VOLUME_OFFSET(field) static_cast<u32>(__builtin_offsetof(ext4_volume_info, field))
#define RW_UINT(name, field) {{name, 0644}, sbi_ui_show, sbi_ui_store, VOLUME_OFFSET(field)}
// The burst count's offset is marked by its low bit (the record is word-aligned).
#define RATELIMIT(name, field, burst) {{name, 0644}, ratelimit_show, ratelimit_store, VOLUME_OFFSET(field) | (burst)}
#define ES_UINT(name, field) \
    {{name, 0444}, es_ui_show, nullptr, static_cast<u32>(__builtin_offsetof(ext4_disk_super, field))}

// Order matters only in that ext4_default_attrs points at these entries by index; a new entry
// needs its pointer there too.
constinit ext4_attr ext4_attrs[] = {
    {{"delayed_allocation_blocks", 0444}, delayed_allocation_blocks_show, nullptr, 0},
    {{"session_write_kbytes", 0444}, session_write_kbytes_show, nullptr, 0},
    {{"lifetime_write_kbytes", 0444}, lifetime_write_kbytes_show, nullptr, 0},
    {{"reserved_clusters", 0644}, reserved_clusters_show, reserved_clusters_store, 0},
    {{"inode_readahead_blks", 0644}, sbi_ui_show, inode_readahead_blks_store, VOLUME_OFFSET(s_inode_readahead_blks)},
    RW_UINT("inode_goal", s_inode_goal),
    RW_UINT("mb_stats", s_mb_stats),
    RW_UINT("mb_max_to_scan", s_mb_max_to_scan),
    RW_UINT("mb_min_to_scan", s_mb_min_to_scan),
    RW_UINT("mb_order2_req", s_mb_order2_reqs),
    RW_UINT("mb_stream_req", s_mb_stream_request),
    RW_UINT("mb_group_prealloc", s_mb_group_prealloc),
    {{"max_writeback_mb_bump", 0444}, max_writeback_mb_bump_show, nullptr, 128},
    RW_UINT("extent_max_zeroout_kb", s_extent_max_zeroout_kb),
    {{"trigger_fs_error", 0200}, nullptr, trigger_test_error, 0},
    RATELIMIT("err_ratelimit_interval_ms", s_err_ratelimit_state, 0),
    RATELIMIT("err_ratelimit_burst", s_err_ratelimit_state, 1),
    RATELIMIT("warning_ratelimit_interval_ms", s_warning_ratelimit_state, 0),
    RATELIMIT("warning_ratelimit_burst", s_warning_ratelimit_state, 1),
    RATELIMIT("msg_ratelimit_interval_ms", s_msg_ratelimit_state, 0),
    RATELIMIT("msg_ratelimit_burst", s_msg_ratelimit_state, 1),
    ES_UINT("errors_count", s_error_count),
    ES_UINT("first_error_time", s_first_error_time),
    ES_UINT("last_error_time", s_last_error_time),
};
// Holds up the low-bit mark: an odd record offset would be indistinguishable from a request for
// the burst.
static_assert(alignof(ext4_volume_info) >= 2 && __builtin_offsetof(ext4_volume_info, s_err_ratelimit_state) % 2 == 0);

constexpr size_t N_ATTRS = sizeof(ext4_attrs) / sizeof(ext4_attrs[0]);
constinit attribute* ext4_default_attrs[N_ATTRS + 1] = {
    &ext4_attrs[0].attr,  &ext4_attrs[1].attr,  &ext4_attrs[2].attr,  &ext4_attrs[3].attr,  &ext4_attrs[4].attr,
    &ext4_attrs[5].attr,  &ext4_attrs[6].attr,  &ext4_attrs[7].attr,  &ext4_attrs[8].attr,  &ext4_attrs[9].attr,
    &ext4_attrs[10].attr, &ext4_attrs[11].attr, &ext4_attrs[12].attr, &ext4_attrs[13].attr, &ext4_attrs[14].attr,
    &ext4_attrs[15].attr, &ext4_attrs[16].attr, &ext4_attrs[17].attr, &ext4_attrs[18].attr, &ext4_attrs[19].attr,
    &ext4_attrs[20].attr, &ext4_attrs[21].attr, &ext4_attrs[22].attr, &ext4_attrs[23].attr, nullptr,
};
// Fails the build when an entry is added or removed, as a reminder to bring the pointer list above
// into step. A forgotten pointer would otherwise leave a null in the list and end it early.
static_assert(N_ATTRS == 24);

long ext4_attr_show(kobject* kobj, attribute* attr, char* buf) {
    ext4_volume_info* sbi = container_of(kobj, ext4_volume_info, s_kobj);
    const ext4_attr* a = container_of(attr, ext4_attr, attr);
    return a->show ? a->show(a, sbi, buf) : 0;
}

long ext4_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count) {
    ext4_volume_info* sbi = container_of(kobj, ext4_volume_info, s_kobj);
    const ext4_attr* a = container_of(attr, ext4_attr, attr);
    return a->store ? a->store(a, sbi, buf, count) : 0;
}

// Frees nothing, because the kobject is part of ext4_volume_info. It wakes whoever waits on
// s_kobj_unregister, after which the kobject has no references left.
void ext4_sb_release(kobject* kobj) { complete(&container_of(kobj, ext4_volume_info, s_kobj)->s_kobj_unregister); }

constinit const sysfs_ops ext4_attr_ops = {ext4_attr_show, ext4_attr_store};
constinit const kobj_type ext4_sb_ktype = {ext4_sb_release, &ext4_attr_ops, ext4_default_attrs, nullptr, nullptr};

// ---- /proc/fs/ext4/<device>/options ----

int options_seq_show(seq_file* m, void*) {
    auto* sb = static_cast<super_block*>(m->owner_data);
    seq_puts(m, sb->s_flags & MS_RDONLY ? "ro" : "rw");
    ext4_render_options(m, sb, true);
    seq_putc(m, '\n');
    return 0;
}

// PDE_DATA gives back the super_block that ext4_register_proc stored with the entry, and
// single_open passes it on to options_seq_show.
int options_open_fs(inode* i, file* f) { return single_open(f, options_seq_show, PDE_DATA(i)); }

constinit const file_operations ext4_seq_options_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = options_open_fs,
    .release = single_release,
};

}  // namespace

// KiB written to the partition since the s_sectors_written_start reading. Sectors are 512 bytes,
// hence the halving: a start of 1000 and a count of 5000 now give 2000 KiB.
u64 ext4_session_write_kbytes(super_block* sb) {
    disk_part* p = sb->s_bdev->bd_part;
    if (!p) return 0;
    part_io_stats s;
    part_stat_sum(p, &s);
    u64 now = s.sectors[1];
    ext4_volume_info* sbi = EXT4_SB(sb);
    // A count below the starting one gives 0, where the unsigned subtraction would wrap.
    return now >= sbi->s_sectors_written_start ? (now - sbi->s_sectors_written_start) / 2 : 0;
}

// Failure is not reported to the caller; s_proc stays null if the directory could not be made, and
// ext4_unregister_proc goes by that.
void ext4_register_proc(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!ext4_proc_root) return;
    sbi->s_proc = proc_mkdir(sb->s_id, ext4_proc_root);
    if (sbi->s_proc) proc_create_data("options", 0444, sbi->s_proc, &ext4_seq_options_fops, sb);
}

void ext4_unregister_proc(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!sbi->s_proc) return;
    // Waits out every reader inside the file and closes the openers.
    remove_proc_entry("options", sbi->s_proc);
    // The directory goes after the file in it, and under the same s_id it was made with.
    remove_proc_entry(sb->s_id, ext4_proc_root);
    sbi->s_proc = nullptr;
}

int ext4_register_sysfs(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!ext4_kobj) return 0;
    // Must come before the kobject is set up, since the failure path below already relies on the
    // release completing it.
    init_completion(&sbi->s_kobj_unregister);
    int err = kobject_init_and_add(&sbi->s_kobj, &ext4_sb_ktype, ext4_kobj, "%s", sb->s_id);
    if (err) {
        // The reference the object was made with: its release completes.
        kobject_put(&sbi->s_kobj);
        wait_for_completion(&sbi->s_kobj_unregister);
        return err;
    }
    // Set only on success, so that ext4_unregister_sysfs leaves alone a kobject that was never
    // added or has already been put.
    sbi->s_kobj_added = true;
    return 0;
}

void ext4_unregister_sysfs(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!sbi->s_kobj_added) return;
    // Removing the directory waits for the attribute calls in progress;
    // the record goes only once the last reference has.
    kobject_del(&sbi->s_kobj);
    kobject_put(&sbi->s_kobj);
    wait_for_completion(&sbi->s_kobj_unregister);
    sbi->s_kobj_added = false;
}

// Each step depends on the one before, and a null parent skips the rest. If just the features
// directory fails, ext4_kobj remains set and volumes still get their directories.
void ext4_init_sysfs() {
    ext4_proc_root = proc_mkdir("fs/ext4", nullptr);
    ext4_kobj = fs_kobj ? kobject_create_and_add("ext4", fs_kobj) : nullptr;
    kobject* features = ext4_kobj ? kobject_create_and_add("features", ext4_kobj) : nullptr;
    if (!features || sysfs_create_group(features, &feature_group))
        printk(KERN_ERR "EXT4-fs: could not make /sys/fs/ext4/features\n");
}
