// The automounter file system: records shared by its mount, request,
// directory, expiry and control-device code.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mount.h>
#include <ulvek/mutex.h>
#include <ulvek/path.h>
#include <ulvek/pid.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

namespace autofs {

constexpr unsigned long AUTOFS_SUPER_MAGIC = 0x0187;
constexpr u32 AUTOFS_SBI_MAGIC = 0x6d4a556d;
constexpr int AUTOFS_MIN_PROTO_VERSION = 3;
constexpr int AUTOFS_MAX_PROTO_VERSION = 5;
constexpr int AUTOFS_PROTO_SUBVERSION = 2;
constexpr unsigned NAME_MAX_LEN = 255;

constexpr u32 AUTOFS_TYPE_INDIRECT = 1;
constexpr u32 AUTOFS_TYPE_DIRECT = 2;
constexpr u32 AUTOFS_TYPE_OFFSET = 4;
constexpr u32 AUTOFS_TYPE_TRIGGER = AUTOFS_TYPE_DIRECT | AUTOFS_TYPE_OFFSET;

// Packet types.
constexpr int PKT_MISSING = 0;
constexpr int PKT_EXPIRE = 1;
constexpr int PKT_EXPIRE_MULTI = 2;
constexpr int PKT_MISSING_INDIRECT = 3;
constexpr int PKT_EXPIRE_INDIRECT = 4;
constexpr int PKT_MISSING_DIRECT = 5;
constexpr int PKT_EXPIRE_DIRECT = 6;

// Expiry mode bits.
constexpr int EXP_IMMEDIATE = 1;
constexpr int EXP_LEAVES = 2;

enum wait_kind { WAIT_NONE = 0, WAIT_MOUNT = 1, WAIT_EXPIRE = 2 };

// state_flags of autofs_info.
constexpr int expiring = 1;
constexpr int no_rcu_walk = 2;
constexpr int mount_pending = 4;

struct missing_packet {
    s32 version;
    s32 packet_type;
    u32 token;
    s32 name_len;
    char name[256];
};
static_assert(sizeof(missing_packet) == 272);

struct v5_packet {
    s32 version;
    s32 packet_type;
    u32 token;
    u32 device;
    u64 inode_number;
    u32 uid;
    u32 gid;
    u32 pid;
    u32 tgid;
    u32 name_len;
    char name[256];
    u32 padding;
};
static_assert(sizeof(v5_packet) == 304);
static_assert(__builtin_offsetof(v5_packet, name) == 44);

struct expire_packet {
    s32 version;
    s32 packet_type;
    s32 name_len;
    char name[256];
};
static_assert(sizeof(expire_packet) == 268);

struct autofs_sb_info;

struct autofs_wait_queue {
    waitqueue_head queue;
    autofs_wait_queue* next;
    unsigned long token;
    qstr name;  // name.name is null once released
    u32 dev;
    u64 ino;
    u32 uid, gid;
    s32 pid, tgid;
    int status;
    int wait_count;
};

struct autofs_info {
    dentry* entry_dentry;
    inode* entry_inode;
    int state_flags;
    completion expire_done;
    list_link active_link;
    int active_refs;
    list_link expiring_link;
    autofs_sb_info* mount_record;
    unsigned long last_use;
    atomic_t hold_count;
    u32 requester_uid, requester_gid;
};

struct autofs_sb_info {
    u32 sbi_magic;
    int pipe_fd;
    file* pipe_file;
    pid* daemon_pgrp;
    int catatonic;
    int proto_version;
    int proto_subversion;
    int minproto, maxproto;
    unsigned long timeout_jiffies;
    u32 mount_type;
    super_block* super;
    mutex wq_mutex;
    mutex pipe_mutex;
    spinlock info_lock;
    autofs_wait_queue* wait_list;
    spinlock list_lock;
    list_link active_entries;
    list_link expiring_entries;
    rcu_callback free_rcu;
};

static inline autofs_sb_info* autofs4_sbi(const super_block* sb) { return static_cast<autofs_sb_info*>(sb->s_fs_info); }
static inline autofs_info* autofs4_dentry_ino(const dentry* d) { return static_cast<autofs_info*>(d->d_fsdata); }
static inline bool autofs_type_trigger(u32 t) { return t & AUTOFS_TYPE_TRIGGER; }

// The daemon: any task while no daemon is attached, else the members of
// the daemon's process group.
static inline bool autofs4_oz_mode(const autofs_sb_info* sbi) {
    return sbi->catatonic || task_pgrp(current) == sbi->daemon_pgrp;
}

extern const dentry_operations autofs4_dentry_operations;
extern const inode_operations autofs4_dir_inode_operations;
extern const file_operations autofs4_root_operations;
extern const file_operations autofs4_dir_operations;
extern const inode_operations autofs4_symlink_inode_operations;
extern const super_operations autofs4_sops;

inode* autofs4_get_inode(super_block* sb, u16 mode);
autofs_info* autofs4_new_ino(autofs_sb_info* sbi);
void autofs4_clean_ino(autofs_info* ino);
void autofs4_free_ino(autofs_info* ino);
bool is_autofs4_dentry(const dentry* d);

int autofs4_wait(autofs_sb_info* sbi, dentry* d, wait_kind kind);
int autofs4_wait_release(autofs_sb_info* sbi, unsigned long token, int status);
void autofs4_catatonic_mode(autofs_sb_info* sbi);
u32 autofs4_dev(const autofs_sb_info* sbi);

int autofs4_expire_wait(dentry* d, bool rcu_walk);
int autofs4_expire_run(super_block* sb, vfsmount* mnt, autofs_sb_info* sbi, expire_packet* pkt_out);
int autofs4_do_expire_multi(super_block* sb, vfsmount* mnt, autofs_sb_info* sbi, int how);
int autofs4_may_umount(vfsmount* mnt);
int autofs_expire_wait_for(dentry* d, bool rcu_walk);
bool autofs4_setpipe(autofs_sb_info* sbi, file* pipe, int fd, char* why);

int autofs_dev_ioctl_init();
void autofs_dev_ioctl_exit();

}  // namespace autofs
