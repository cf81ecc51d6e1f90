// /proc/sys: the registry of sysctl tables and the files that show them.
// Registered table sets hang in a tree of directories (made on the way,
// gone with the last set below them); reads and writes go to the row's
// handler while a use on its set is held, so unregistering waits for them.
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/namei.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/rbtree.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/poll.h>
#include <ulvek/sysctl.h>
#include <ulvek/sysctl_poll.h>

#include "internal.h"

// A row's place in its directory; the row is the header's row of the same index.
struct sysctl_node {
    rbtree_node node;  // in the parent's tree of names; cleared when out of it
    sysctl_header* header;
};

struct sysctl_dir {
    sysctl_header header;  // rows: the directory row and a terminator
    rbtree_root root;      // the entries by name
    sysctl_node node;
    ctl_table rows[2];
    char name[];
};

namespace {

constexpr u16 DIR_MODE = S_IFDIR | 0555;
constexpr size_t PATH_MAX_LEN = 4096;
// An unregistered header's marker (never dereferenced).
completion* const UNREGISTERED = reinterpret_cast<completion*>(1);

constinit spinlock sysctl_lock = SPINLOCK_UNLOCKED;  // guards: every tree, header counters, unregistering

constinit ctl_table root_table[2] = {{.procname = "", .mode = DIR_MODE}, {}};
constinit sysctl_dir root_dir = {
    .header = {.rows = root_table, .count = 1, .nreg = 1, .table_arg = root_table},
};

bool is_dir_row(const ctl_table* row) { return S_ISDIR(row->mode); }

sysctl_dir* dir_of(sysctl_header* h) { return container_of(h, sysctl_dir, header); }

ctl_table* row_of(sysctl_node* n) { return n->header->rows + (n - n->header->nodes); }

// Shorter names sort first when the common bytes agree.
int namecmp(const char* a, size_t alen, const char* b, size_t blen) {
    int c = memcmp(a, b, alen < blen ? alen : blen);
    if (c) return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

// sysctl_lock held.
sysctl_node* find_entry(sysctl_dir* dir, const char* name, size_t len) {
    rbtree_node* at = dir->root.top_node;
    while (at) {
        sysctl_node* n = container_of(at, sysctl_node, node);
        const char* p = row_of(n)->procname;
        int c = namecmp(name, len, p, strlen(p));
        if (c == 0) return n;
        at = c < 0 ? at->left : at->right;
    }
    return nullptr;
}

sysctl_node* first_entry(sysctl_dir* dir) {
    rbtree_node* at = rb_first(&dir->root);
    return at ? container_of(at, sysctl_node, node) : nullptr;
}

sysctl_node* next_entry(sysctl_node* n) {
    rbtree_node* at = rb_next(&n->node);
    return at ? container_of(at, sysctl_node, node) : nullptr;
}

void erase_node(sysctl_dir* dir, sysctl_node* n) {
    if (RB_EMPTY_NODE(&n->node)) return;
    rb_erase(&n->node, &dir->root);
    RB_CLEAR_NODE(&n->node);
}

void print_dir_path(sysctl_dir* dir) {
    if (sysctl_dir* up = dir->header.parent) print_dir_path(up);
    pr_cont("%s/", dir->header.rows[0].procname);
}

void erase_header(sysctl_header* h) {
    for (ctl_table* row = h->rows; row->procname; row++) erase_node(h->parent, &h->nodes[row - h->rows]);
}

// sysctl_lock held: puts every row of h into dir, or none.
int insert_header(sysctl_dir* dir, sysctl_header* h) {
    for (ctl_table* row = h->rows; row->procname; row++) {
        sysctl_node* n = &h->nodes[row - h->rows];
        size_t len = strlen(row->procname);
        if (find_entry(dir, row->procname, len)) {
            pr_err("sysctl duplicate entry: ");
            print_dir_path(dir);
            pr_cont("/%s\n", row->procname);
            for (ctl_table* done = h->rows; done != row; done++) erase_node(dir, &h->nodes[done - h->rows]);
            return -EEXIST;
        }
        rbtree_node** link = &dir->root.top_node;
        rbtree_node* parent = nullptr;
        while (*link) {
            parent = *link;
            const char* p = row_of(container_of(parent, sysctl_node, node))->procname;
            link = namecmp(row->procname, len, p, strlen(p)) < 0 ? &parent->left : &parent->right;
        }
        rb_link_node(&n->node, parent, link);
        rb_insert_color(&n->node, &dir->root);
    }
    dir->header.nreg++;
    h->parent = dir;
    return 0;
}

void free_header(sysctl_header* h) { kfree(h); }

// sysctl_lock held; may drop it while unregistration waits for users.
void drop_sysctl_table(sysctl_header* h) {
    if (--h->nreg) return;
    if (h->used) {
        completion wait;
        init_completion(&wait);
        h->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
    }
    h->unregistering = UNREGISTERED;
    sysctl_dir* parent = h->parent;
    if (parent) erase_header(h);
    if (!--h->count) free_header(h);
    if (parent) drop_sysctl_table(&parent->header);
}

sysctl_header* sysctl_head_grab(sysctl_header* h) {
    spin_lock(&sysctl_lock);
    if (h->unregistering) {
        spin_unlock(&sysctl_lock);
        return ERR_PTR<sysctl_header>(-ENOENT);
    }
    h->used++;
    spin_unlock(&sysctl_lock);
    return h;
}

void sysctl_head_finish(sysctl_header* h) {
    spin_lock(&sysctl_lock);
    if (!--h->used && h->unregistering && h->unregistering != UNREGISTERED) complete(h->unregistering);
    spin_unlock(&sysctl_lock);
}

sysctl_dir* new_dir(const char* name, size_t len) {
    auto* dir = static_cast<sysctl_dir*>(kzalloc(sizeof(sysctl_dir) + len + 1, GFP_KERNEL));
    if (!dir) return nullptr;
    memcpy(dir->name, name, len);
    dir->rows[0].procname = dir->name;
    dir->rows[0].mode = DIR_MODE;
    dir->header.rows = dir->rows;
    dir->header.table_arg = dir->rows;
    dir->header.count = 1;
    dir->header.nreg = 1;  // the creator's walk
    dir->header.nodes = &dir->node;
    dir->node.header = &dir->header;
    RB_CLEAR_NODE(&dir->node.node);
    return dir;
}

// sysctl_lock held: the subdirectory name of dir with one registration for
// the caller, made if needed.
sysctl_dir* get_subdir(sysctl_dir* dir, const char* name, size_t len) {
    sysctl_dir* made = nullptr;
    for (;;) {
        if (sysctl_node* n = find_entry(dir, name, len)) {
            if (!is_dir_row(row_of(n))) {
                if (made) free_header(&made->header);
                return ERR_PTR<sysctl_dir>(-ENOTDIR);
            }
            if (made) free_header(&made->header);
            sysctl_dir* sub = dir_of(n->header);
            sub->header.nreg++;
            return sub;
        }
        if (made) break;
        spin_unlock(&sysctl_lock);
        made = new_dir(name, len);
        spin_lock(&sysctl_lock);
        if (!made) return ERR_PTR<sysctl_dir>(-ENOMEM);
    }
    int err = insert_header(dir, &made->header);
    if (err) {
        free_header(&made->header);
        return ERR_PTR<sysctl_dir>(err);
    }
    return made;
}

bool handler_needs_data(proc_handler_t* h) {
    return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
           h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
           h == proc_doulongvec_ms_jiffies_minmax;
}

// Every fault of every row is reported, so that one pass shows them all.
bool check_table(const char* path, const ctl_table* table) {
    bool ok = true;
    auto fault = [&](const ctl_table* row, const char* why) {
        pr_err("sysctl table check failed: %s/%s %s\n", path, row->procname, why);
        ok = false;
    };
    for (const ctl_table* row = table; row->procname; row++) {
        if (row->child) fault(row, "Not a file");
        if (handler_needs_data(row->proc_handler)) {
            if (!row->data) fault(row, "No data");
            if (!row->maxlen) fault(row, "No maxlen");
        }
        if (!row->proc_handler) fault(row, "No proc_handler");
        if ((row->mode & (S_IRUGO | S_IWUGO)) != row->mode) {
            pr_err("sysctl table check failed: %s/%s bogus .mode 0%o\n", path, row->procname, row->mode);
            ok = false;
        }
    }
    return ok;
}

// One flat table below the slash-separated path.
sysctl_header* register_flat(const char* path, ctl_table* table) {
    size_t nr = 0;
    while (table[nr].procname) nr++;
    auto* h = static_cast<sysctl_header*>(kzalloc(sizeof(sysctl_header) + nr * sizeof(sysctl_node), GFP_KERNEL));
    if (!h) return nullptr;
    h->rows = table;
    h->table_arg = table;
    h->count = 1;
    h->nreg = 1;
    h->nodes = reinterpret_cast<sysctl_node*>(h + 1);
    for (size_t i = 0; i < nr; i++) {
        h->nodes[i].header = h;
        RB_CLEAR_NODE(&h->nodes[i].node);
    }
    if (!check_table(path, table)) {
        free_header(h);
        dump_stack();
        return nullptr;
    }
    spin_lock(&sysctl_lock);
    sysctl_dir* dir = &root_dir;
    dir->header.nreg++;
    for (const char* p = path; *p;) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char* end = strchrnul(p, '/');
        sysctl_dir* sub = get_subdir(dir, p, static_cast<size_t>(end - p));
        if (IS_ERR(sub)) {
            pr_err("sysctl could not get directory: ");
            print_dir_path(dir);
            pr_cont("/%*.*s %ld\n", static_cast<int>(end - p), static_cast<int>(end - p), p, PTR_ERR(sub));
            drop_sysctl_table(&dir->header);
            spin_unlock(&sysctl_lock);
            free_header(h);
            dump_stack();
            return nullptr;
        }
        drop_sysctl_table(&dir->header);
        dir = sub;
        p = end;
    }
    int err = insert_header(dir, h);
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    if (err) {
        free_header(h);
        dump_stack();
        return nullptr;
    }
    return h;
}

// A nested registration: one flat set per directory that has file rows,
// with the table of file rows copied out where the directory also has
// subdirectories.
struct composite {
    int nr;
    struct {
        sysctl_header* header;
        ctl_table* copy;
    } subs[];
};

int count_subheaders(const ctl_table* table) {
    if (!table || !table->procname) return 1;
    int n = 0;
    bool files = false;
    for (const ctl_table* row = table; row->procname; row++) {
        if (row->child)
            n += count_subheaders(row->child);
        else
            files = true;
    }
    return n + files;
}

bool append(char* path, size_t* len, const char* name) {
    size_t n = strlen(name);
    if (*len + n + 2 >= PATH_MAX_LEN) return false;
    memcpy(path + *len, name, n);
    path[*len + n] = '/';
    *len += n + 1;
    path[*len] = 0;
    return true;
}

// The file rows of a table that also has directory rows, as a table of their own.
ctl_table* file_rows(const ctl_table* table) {
    int nr = 0;
    for (const ctl_table* row = table; row->procname; row++) nr += !row->child;
    auto* copy = static_cast<ctl_table*>(kcalloc(static_cast<size_t>(nr) + 1, sizeof(ctl_table), GFP_KERNEL));
    if (!copy) return nullptr;
    ctl_table* out = copy;
    for (const ctl_table* row = table; row->procname; row++)
        if (!row->child) *out++ = *row;
    return copy;
}

bool register_leaves(char* path, size_t len, ctl_table* table, composite* c) {
    int files = 0, dirs = 0;
    for (ctl_table* row = table; row->procname; row++) (row->child ? dirs : files)++;
    if (files || !dirs) {
        ctl_table* rows = table;
        ctl_table* copy = nullptr;
        if (files && dirs) {
            rows = copy = file_rows(table);
            if (!copy) return false;
        }
        sysctl_header* h = register_flat(path, rows);
        if (!h) {
            kfree(copy);
            return false;
        }
        c->subs[c->nr].header = h;
        c->subs[c->nr].copy = copy;
        c->nr++;
    }
    for (ctl_table* row = table; row->procname; row++) {
        if (!row->child) continue;
        if (!append(path, &len, row->procname)) return false;
        if (!register_leaves(path, len, row->child, c)) return false;
        len -= strlen(row->procname) + 1;
        path[len] = 0;
    }
    return true;
}

void unregister_composite(composite* c) {
    while (c->nr) {
        c->nr--;
        spin_lock(&sysctl_lock);
        drop_sysctl_table(c->subs[c->nr].header);
        spin_unlock(&sysctl_lock);
        // Stale inodes may still point at the rows, but reach them only
        // through a grab, which now fails.
        kfree(c->subs[c->nr].copy);
    }
}

int test_perm(sysctl_header* h, ctl_table* row, int op) {
    u16 mode = h && h->root && h->root->permissions ? h->root->permissions(h, row) : row->mode;
    const cred* c = current_cred();
    if (c->euid == GLOBAL_ROOT_UID)
        mode >>= 6;
    else if (c->egid == GLOBAL_ROOT_GID || (c->group_info && groups_search(c->group_info, GLOBAL_ROOT_GID)))
        mode >>= 3;
    return ((mode & op & 0007) == (op & 0007)) ? 0 : -EACCES;
}

sysctl_header* header_of(inode* i) {
    sysctl_header* h = PROC_I(i)->sysctl;
    return h ? h : &root_dir.header;
}

int proc_sys_revalidate(dentry* d, unsigned int flags) {
    if (flags & WALK_RCU) return -ECHILD;
    sysctl_header* h = PROC_I(d->d_inode)->sysctl;
    return !h || !h->unregistering;
}

int proc_sys_delete(const dentry* d) {
    sysctl_header* h = d->d_inode ? PROC_I(d->d_inode)->sysctl : nullptr;
    return h && h->unregistering;
}

constexpr dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_delete = proc_sys_delete,
};

inode* make_inode(super_block* sb, sysctl_header* h, ctl_table* row);

dentry* proc_sys_lookup(inode* dir, dentry* d, unsigned int) {
    sysctl_header* dh = sysctl_head_grab(header_of(dir));
    if (IS_ERR(dh)) return ERR_PTR<dentry>(PTR_ERR(dh));
    sysctl_dir* cdir = dir_of(dh);
    spin_lock(&sysctl_lock);
    sysctl_node* n = find_entry(cdir, reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    sysctl_header* h = nullptr;
    ctl_table* row = nullptr;
    if (n && !n->header->unregistering) {
        h = n->header;
        row = row_of(n);
        h->used++;
    }
    spin_unlock(&sysctl_lock);
    dentry* err = nullptr;
    if (!h) {
        err = ERR_PTR<dentry>(-ENOENT);
    } else {
        inode* i = make_inode(dir->i_sb, h, row);
        if (!i)
            err = ERR_PTR<dentry>(-ENOMEM);
        else {
            d_set_d_op(d, &proc_sys_dentry_operations);
            d_add(d, i);
        }
        sysctl_head_finish(h);
    }
    sysctl_head_finish(dh);
    return err;
}

ssize_t proc_sys_call_handler(file* f, char* buf, size_t count, loff_t* ppos, int write) {
    inode* i = file_inode(f);
    sysctl_header* h = sysctl_head_grab(header_of(i));
    if (IS_ERR(h)) return PTR_ERR(h);
    ctl_table* row = PROC_I(i)->sysctl_entry;
    ssize_t ret;
    if (test_perm(h, row, write ? PERM_WRITE : PERM_READ)) {
        ret = -EPERM;
    } else if (!row->proc_handler) {
        ret = -EINVAL;
    } else {
        size_t len = count;
        int err = row->proc_handler(row, write, buf, &len, ppos);
        ret = err ? err : static_cast<ssize_t>(len);
    }
    sysctl_head_finish(h);
    return ret;
}

ssize_t proc_sys_read(file* f, char* buf, size_t count, loff_t* ppos) {
    return proc_sys_call_handler(f, buf, count, ppos, 0);
}

ssize_t proc_sys_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    return proc_sys_call_handler(f, const_cast<char*>(buf), count, ppos, 1);
}

// A row with a change counter: the file remembers the count it last saw.
int proc_sys_open(inode* i, file* f) {
    sysctl_header* h = sysctl_head_grab(header_of(i));
    if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
    ctl_table* row = PROC_I(i)->sysctl_entry;
    if (row->poll) f->private_data = reinterpret_cast<void*>(static_cast<unsigned long>(atomic_read(&row->poll->event)));
    sysctl_head_finish(h);
    return 0;
}

unsigned proc_sys_poll(file* f, poll_wait_table* wait) {
    inode* i = file_inode(f);
    sysctl_header* h = sysctl_head_grab(header_of(i));
    if (IS_ERR(h)) return POLLERR | POLLHUP;
    ctl_table* row = PROC_I(i)->sysctl_entry;
    unsigned ret = DEFAULT_POLLMASK;
    if (row->proc_handler && row->poll) {
        poll_wait(f, &row->poll->wait, wait);
        auto event = static_cast<unsigned long>(atomic_read(&row->poll->event));
        if (event != reinterpret_cast<unsigned long>(f->private_data)) {
            f->private_data = reinterpret_cast<void*>(event);
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        }
    }
    sysctl_head_finish(h);
    return ret;
}

bool emit_entry(file* f, readdir_ctx* ctx, sysctl_header* h, ctl_table* row) {
    dentry* dir = f->f_path.dentry;
    u32 len = static_cast<u32>(strlen(row->procname));
    qstr name = QSTR_INIT(row->procname, len);
    name.hash = full_name_hash(name.name, name.len);
    dentry* child = d_lookup(dir, &name);
    if (!child) {
        child = d_alloc(dir, &name);
        if (child) {
            if (inode* i = make_inode(dir->d_sb, h, row)) {
                d_set_d_op(child, &proc_sys_dentry_operations);
                d_add(child, i);
            } else {
                dput(child);
                child = nullptr;
            }
        }
    }
    u64 ino = 1;
    unsigned type = DT_UNKNOWN;
    if (child) {
        if (inode* i = child->d_inode) {
            ino = i->i_ino;
            type = i->i_mode >> 12;
        }
        dput(child);
    }
    return dir_emit(ctx, row->procname, static_cast<int>(len), ino, type);
}

int proc_sys_readdir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    sysctl_header* dh = sysctl_head_grab(header_of(i));
    if (IS_ERR(dh)) return static_cast<int>(PTR_ERR(dh));
    sysctl_dir* cdir = dir_of(dh);
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, i->i_ino, DT_DIR)) goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR)) goto out;
        ctx->pos = 2;
    }
    {
        loff_t nr = 2;
        spin_lock(&sysctl_lock);
        for (sysctl_node* n = first_entry(cdir); n; n = next_entry(n)) {
            if (n->header->unregistering) continue;
            if (nr++ < ctx->pos) continue;
            ctl_table* row = row_of(n);
            sysctl_header* h = n->header;
            h->used++;
            spin_unlock(&sysctl_lock);
            // Reported with the number of the inode a lookup gives it: the
            // cached dentry's, or one made now, as lookup would.
            bool more = emit_entry(f, ctx, h, row);
            spin_lock(&sysctl_lock);
            if (!--h->used && h->unregistering && h->unregistering != UNREGISTERED) complete(h->unregistering);
            if (!more) break;
            ctx->pos = nr;
            // The walk goes on from this entry, which stays linked while
            // its set is registered; a set that left meanwhile ends it.
            if (h->unregistering) break;
        }
        spin_unlock(&sysctl_lock);
    }
out:
    sysctl_head_finish(dh);
    return 0;
}

int proc_sys_permission(inode* i, int mask) {
    if ((mask & PERM_EXEC) && S_ISREG(i->i_mode)) return -EACCES;
    sysctl_header* h = sysctl_head_grab(header_of(i));
    if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
    int err;
    ctl_table* row = PROC_I(i)->sysctl_entry;
    if (!row)
        err = (mask & PERM_WRITE) ? -EACCES : 0;
    else
        err = test_perm(h, row, mask & ~PERM_NOT_BLOCK);
    sysctl_head_finish(h);
    return err;
}

int proc_sys_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) return -EPERM;
    int err = inode_change_ok(i, attr);
    if (err) return err;
    setattr_copy(i, attr);
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    return 0;
}

int proc_sys_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    sysctl_header* h = sysctl_head_grab(header_of(i));
    if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
    generic_fillattr(i, stat);
    if (ctl_table* row = PROC_I(i)->sysctl_entry) stat->mode = (stat->mode & S_IFMT) | row->mode;
    sysctl_head_finish(h);
    return 0;
}

constexpr file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};
constexpr inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};
constexpr file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_sys_readdir,
};
constexpr inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

inode* make_inode(super_block* sb, sysctl_header* h, ctl_table* row) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_ino = get_next_ino();
    spin_lock(&sysctl_lock);
    h->count++;
    spin_unlock(&sysctl_lock);
    proc_inode* ei = PROC_I(i);
    ei->sysctl = h;
    ei->sysctl_entry = row;
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
    if (is_dir_row(row)) {
        i->i_mode = row->mode;
        i->i_op = &proc_sys_dir_operations;
        i->i_fop = &proc_sys_dir_file_operations;
    } else {
        i->i_mode = static_cast<u16>(S_IFREG | row->mode);
        i->i_op = &proc_sys_inode_operations;
        i->i_fop = &proc_sys_file_operations;
    }
    return i;
}

}  // namespace

void sysctl_head_put(sysctl_header* h) {
    spin_lock(&sysctl_lock);
    if (!--h->count) free_header(h);
    spin_unlock(&sysctl_lock);
}

extern "C" {

sysctl_header* register_sysctl(const char* path, ctl_table* table) { return register_flat(path, table); }

sysctl_header* register_sysctl_paths(const ctl_path* components, ctl_table* table) {
    auto* path = static_cast<char*>(kmalloc(PATH_MAX_LEN, GFP_KERNEL));
    if (!path) return nullptr;
    size_t len = 0;
    path[0] = 0;
    sysctl_header* result = nullptr;
    ctl_table* caller_table = table;
    for (const ctl_path* c = components; c && c->procname; c++)
        if (!append(path, &len, c->procname)) goto out;
    while (table && table->procname && table->child && !table[1].procname) {
        if (!append(path, &len, table->procname)) goto out;
        table = table->child;
    }
    if (count_subheaders(table) == 1) {
        result = register_flat(path, table);
        if (result) result->table_arg = caller_table;
        goto out;
    }
    {
        int n = count_subheaders(table);
        auto* c = static_cast<composite*>(kzalloc(sizeof(composite) + sizeof(composite::subs[0]) * static_cast<size_t>(n), GFP_KERNEL));
        if (!c) goto out;
        auto* h = static_cast<sysctl_header*>(kzalloc(sizeof(sysctl_header), GFP_KERNEL));
        if (!h) {
            kfree(c);
            goto out;
        }
        if (!register_leaves(path, len, table, c)) {
            unregister_composite(c);
            kfree(c);
            kfree(h);
            goto out;
        }
        // The composite's own header: its nodes point at the sub-header list.
        h->table_arg = caller_table;
        h->nodes = reinterpret_cast<sysctl_node*>(c);
        h->nreg = -1;  // marks a composite
        result = h;
    }
out:
    kfree(path);
    return result;
}

sysctl_header* register_sysctl_table(ctl_table* table) {
    static constexpr ctl_path empty[] = {{}};
    return register_sysctl_paths(empty, table);
}

void unregister_sysctl_table(sysctl_header* h) {
    if (!h) return;
    if (h->nreg == -1) {
        auto* c = reinterpret_cast<composite*>(h->nodes);
        unregister_composite(c);
        kfree(c);
        kfree(h);
        return;
    }
    spin_lock(&sysctl_lock);
    drop_sysctl_table(h);
    spin_unlock(&sysctl_lock);
}

}  // extern "C"

void __init proc_sys_init() {
    proc_dir_entry* de = proc_mkdir("sys", nullptr);
    if (!de) return;
    de->proc_iops = &proc_sys_dir_operations;
    de->proc_fops = &proc_sys_dir_file_operations;
    de->nlink = 0;
    ignore_result(sysctl_init());
}

void proc_sys_poll_notify(ctl_table_poll* poll) {
    if (!poll) return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}
