// Crossing into another file system on version 4: a directory of another
// file system of the same server becomes a submount of a cloned server
// record; a referral (a name whose file system lives on other servers,
// as FS_LOCATIONS lists them) becomes a mount of one of those servers'
// exports, tried in the order given. Server names that are not literal
// addresses go through the DNS resolver's keys.
#include <net/dns_resolver.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/clnt.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

constexpr u16 NFS_PORT = 2049;

// A pathname as "/" and its components joined by "/" ("/a/b"; "/" for
// the root's one empty component), written at the end of [buf, buf + len):
// its start, or null when it does not fit.
char* write_path(const nfs4_pathname* p, char* buf, size_t len) {
    size_t need = 1;
    const u8* at = p->components;
    for (u32 k = 0; k < p->ncomponents; k++) need += 1 + nfs4_path_next(&at).len;
    if (need > len) return nullptr;
    char* start = buf + len - need;
    char* w = start;
    at = p->components;
    for (u32 k = 0; k < p->ncomponents; k++) {
        const nfs4_string c = nfs4_path_next(&at);
        *w++ = '/';
        memcpy(w, c.data, c.len);
        w += c.len;
    }
    *w = 0;
    return start;
}

// The path part of a device name "host:/path" ("[v6]:/path"): past the
// colon after the host; the whole text when there is no such colon.
const char* path_part(const char* dev) {
    const char* p = dev;
    if (*p == '[') {
        p = strchr(p, ']');
        if (!p || p[1] != ':') return dev;
        return p + 2;
    }
    p = strchr(dev, ':');
    return p ? p + 1 : dev;
}

bool string_has(const nfs4_string* s, char c) { return memchr(s->data, c, s->len) != nullptr; }

}  // namespace

// A literal address, else the resolver's answer; the port is the
// protocol's own.
int nfs4_name_to_address(const char* name, size_t len, nfs_sockaddr* out) {
    size_t n = rpc_pton(nullptr, name, len, &out->sa, sizeof(*out));
    if (n == 0) {
        const int r = nfs_dns_resolve_name(name, len, &out->sa, sizeof(*out));
        if (r <= 0) return -ESRCH;
        n = static_cast<size_t>(r);
    }
    if (out->sa.sa_family != AF_INET) return -EAFNOSUPPORT;
    out->sin.sin_port = htons(NFS_PORT);
    return static_cast<int>(n);
}

namespace {

// What the referral type's mount is handed: the referring mount and
// where the export is.
struct referral_req {
    nfs_server* parent;
    const nfs_sockaddr* addr;
    size_t addrlen;
    const char* hostname;
    const char* export_path;
};

// One location: its servers in order until one mounts; the last error.
vfsmount* try_location(nfs_server* parent, const nfs4_fs_location* l, char* page1, char* page2) {
    char* root = write_path(&l->rootpath, page2, PAGE_SIZE);
    if (!root) return static_cast<vfsmount*>(ERR_PTR(-ENAMETOOLONG));
    const size_t room = static_cast<size_t>(root - page2);
    vfsmount* m = static_cast<vfsmount*>(ERR_PTR(-ENOENT));
    nfs_sockaddr addr;
    for (u32 k = 0; k < l->nservers; k++) {
        const nfs4_string* name = &l->servers[k];
        // Scope ids ("%") name an interface of the server's, not ours.
        if (name->len == 0 || name->len >= room || string_has(name, '%') || string_has(name, 0)) continue;
        memset(&addr, 0, sizeof(addr));
        const int alen = nfs4_name_to_address(name->data, name->len, &addr);
        if (alen <= 0) continue;
        memcpy(page2, name->data, name->len);
        page2[name->len] = 0;
        if (snprintf(page1, PAGE_SIZE, "%s:%s", page2, root) >= static_cast<int>(PAGE_SIZE)) continue;
        referral_req req = {parent, &addr, static_cast<size_t>(alen), page2, root};
        m = vfs_kern_mount(&nfs4_referral_fs_type, 0, page1, &req);
        if (!IS_ERR(m)) break;
    }
    return m;
}

vfsmount* follow_referral(nfs_server* s, dentry* d, inode* dir) {
    auto* loc = static_cast<nfs4_fs_locations*>(kmalloc(sizeof(nfs4_fs_locations), GFP_KERNEL));
    nfs_fattr* f = nfs_alloc_fattr();
    auto* page1 = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    auto* page2 = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    page* reply = alloc_page(GFP_KERNEL);
    vfsmount* m = static_cast<vfsmount*>(ERR_PTR(-ENOMEM));
    if (!loc || !f || !page1 || !page2 || !reply) goto out;
    m = static_cast<vfsmount*>(ERR_PTR(-ENOENT));
    if (nfs4_proc_fs_locations(dir, &d->d_name, loc, f, reply) || !loc->present || !loc->nlocations ||
        !loc->fs_path.ncomponents)
        goto out;
    {
        // The referral must be where the server says its file system is
        // rooted on this server.
        char* start;
        char* path = nfs_path(&start, d, page1, PAGE_SIZE, NFS_PATH_CANONICAL);
        if (IS_ERR(path)) {
            m = static_cast<vfsmount*>(static_cast<void*>(path));
            goto out;
        }
        const char* here = path_part(path);
        const char* fs_root = write_path(&loc->fs_path, page2, PAGE_SIZE);
        if (!fs_root) {
            m = static_cast<vfsmount*>(ERR_PTR(-ENAMETOOLONG));
            goto out;
        }
        if (strncmp(here, fs_root, strlen(fs_root))) goto out;
    }
    for (u32 k = 0; k < loc->nlocations; k++) {
        const nfs4_fs_location* l = &loc->locations[k];
        if (!l->nservers || !l->rootpath.ncomponents) continue;
        m = try_location(s, l, page1, page2);
        if (!IS_ERR(m)) break;
    }
out:
    if (reply) __free_page(reply);
    kfree(page2);
    kfree(page1);
    nfs_free_fattr(f);
    kfree(loc);
    return m;
}

dentry* nfs4_referral_mount(fs_type*, int flags, const char* dev_name, void* data) {
    auto* req = static_cast<const referral_req*>(data);
    nfs_server* parent = req->parent;
    auto* p = static_cast<nfs_parsed_mount*>(kmalloc(sizeof(nfs_parsed_mount), GFP_KERNEL));
    nfs_fh* fh = nfs_alloc_fhandle();
    dentry* ret = static_cast<dentry*>(ERR_PTR(-ENOMEM));
    if (!p || !fh) {
        kfree(p);
        kfree(fh);
        return ret;
    }
    // The referring mount's settings, another server's export.
    nfs_default_mount(p);
    p->version = 4;
    p->minor_version = parent->owner_client->minor_version;
    p->flags = parent->mount_flags;
    p->options = parent->options;
    p->rsize = parent->rsize;
    p->wsize = parent->wsize;
    p->timeo = static_cast<u32>(parent->timeout.initial_timeout * 10 / HZ);
    p->retrans = parent->timeout.retry_count;
    p->acregmin = static_cast<u32>(parent->acregmin / HZ);
    p->acregmax = static_cast<u32>(parent->acregmax / HZ);
    p->acdirmin = static_cast<u32>(parent->acdirmin / HZ);
    p->acdirmax = static_cast<u32>(parent->acdirmax / HZ);
    p->auth_info = parent->auth_info;
    p->selected_flavour = parent->rpc->auth->pseudoflavor;
    p->need_mount = false;
    memcpy(&p->server_part.address, req->addr, req->addrlen);
    p->server_part.addrlen = req->addrlen;
    p->server_part.port = NFS_PORT;
    p->server_part.transport = static_cast<u16>(parent->owner_client->proto);
    p->server_part.hostname = kstrdup(req->hostname, GFP_KERNEL);
    p->server_part.export_path = kstrdup(req->export_path, GFP_KERNEL);
    // The referring client's own address goes along.
    p->client_address = kstrdup(parent->owner_client->own_address, GFP_KERNEL);
    if (p->server_part.hostname && p->server_part.export_path && p->client_address) {
        nfs_mount_ctx ctx = {nfs_fill_super, nfs_set_sb_security, p, fh, dev_name, nullptr};
        ret = nfs4_try_mount(flags, dev_name, &ctx, &nfs_v4);
    }
    nfs_free_parsed(p);
    kfree(p);
    kfree(fh);
    return ret;
}

}  // namespace

fs_type nfs4_referral_fs_type = {
    .name = "nfs4",
    .fs_flags = FS_BINARY_MOUNTDATA,
    .mount = nfs4_referral_mount,
    .kill_sb = nullptr,  // its super blocks are the "nfs4" type's
};

// FSID and FS_LOCATIONS of NAME under DIR (the name itself is not on
// this server: GETFH would fail).
int nfs4_proc_fs_locations(inode* dir, const qstr* name, nfs4_fs_locations* loc, nfs_fattr* f, page* pg) {
    nfs_server* s = NFS_SERVER(dir);
    page* pages[1] = {pg};
    nfs4_exception e = {};
    int st;
    do {
        nfs4_compound c;
        nfs4_compound_init(&c, nullptr, 0);
        nfs_fattr_init(f);
        loc->present = false;
        nfs4_add_op(&c, OP_PUTFH)->fh = NFS_FH(dir);
        nfs4_add_op(&c, OP_LOOKUP)->name = name;
        nfs4_op* op = nfs4_add_op(&c, OP_GETATTR);
        // The number the name has here: the mounted-on file id where the
        // server has it, else the file id.
        op->getattr.mask = bitmap_of(FA_FSID, FA_FS_LOCATIONS,
                                     bitmap_test(NFS4_SERVER_INFO(s)->supported, FA_MOUNTED_ON_FILEID)
                                         ? FA_MOUNTED_ON_FILEID : FA_FILEID);
        op->getattr.fattr = f;
        op->getattr.locations = loc;
        op->getattr.locations_page = pages;
        st = nfs4_call_sync(s, nullptr, &c, P4_FS_LOCATIONS, nullptr);
        st = nfs4_handle_exception(s, st, &e);
    } while (e.retry);
    return st;
}

// What stands for a referral until it is crossed: a directory without a
// handle, of the other file system's id, numbered as the server numbers
// the name here.
int nfs4_get_referral(inode* dir, const qstr* name, nfs_fh* fh, nfs_fattr* f) {
    auto* loc = static_cast<nfs4_fs_locations*>(kmalloc(sizeof(nfs4_fs_locations), GFP_KERNEL));
    page* reply = alloc_page(GFP_KERNEL);
    int err = -ENOMEM;
    if (loc && reply) err = nfs4_proc_fs_locations(dir, name, loc, f, reply);
    nfs_server* s = NFS_SERVER(dir);
    if (!err && (!loc->present || !(f->present & ATTR_HAS_FSID) ||
                 !(f->present & (ATTR_HAS_MOUNTED_ON_FILEID | ATTR_HAS_FILEID)) ||
                 (f->fs_id.major_id == s->fsid.major && f->fs_id.minor_id == s->fsid.minor)))
        err = -EIO;
    if (reply) __free_page(reply);
    kfree(loc);
    if (err) return err;
    if (f->present & ATTR_HAS_MOUNTED_ON_FILEID) f->file_id = f->mounted_on_file_id;
    f->present = ATTR_HAS_TYPE | ATTR_HAS_MODE | ATTR_HAS_LINKS | ATTR_HAS_FSID | ATTR_HAS_FILEID |
                 ATTR_IS_MOUNTPOINT;
    f->file_mode = S_IFDIR | 0555;
    f->link_count = 2;
    fh->length = 0;
    return 0;
}

// The submount slot: looked up again, a referral is followed to its
// servers, another file system of this server, or a directory that wants
// another flavour, is mounted from here (with the flavour the lookup
// negotiated).
vfsmount* nfs4_submount(nfs_server* s, dentry* d, nfs_fh* fh, nfs_fattr* f) {
    dentry* parent = dget_parent(d);
    rpc_clnt* clnt = nullptr;
    const int err = nfs4_proc_lookup_mountpoint(parent->d_inode, &d->d_name, fh, f, &clnt);
    vfsmount* m;
    if (err)
        m = static_cast<vfsmount*>(ERR_PTR(err));
    else if (fh->length == 0)
        m = follow_referral(s, d, parent->d_inode);
    else
        m = nfs_do_submount(d, fh, f, (clnt ? clnt : s->rpc)->auth->pseudoflavor);
    if (clnt) rpc_shutdown_client(clnt);
    dput(parent);
    return m;
}

// A name through the DNS resolver's key: the address written and its
// length, 0 when the answer is no address, ESRCH when there is none.
int nfs_dns_resolve_name(const char* name, size_t len, sockaddr* sa, size_t salen) {
    char* answer = nullptr;
    const int n = dns_query(nullptr, name, len, nullptr, &answer, nullptr);
    int ret = -ESRCH;
    if (n > 0) ret = static_cast<int>(rpc_pton(nullptr, answer, static_cast<size_t>(n), sa, salen));
    kfree(answer);
    return ret;
}

}  // namespace nfs
