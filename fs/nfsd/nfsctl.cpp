// The "nfsd" control file system: user space starts, sizes and stops the
// server through it, adds listeners, picks versions, asks for an export's
// root handle, and reads the export list and the reply cache's figures.
// Writable files are transactions: one request written, its answer read
// back from the same open file.
#include <asm/uaccess.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/inet.h>
#include <ulvek/namei.h>
#include <net/net_namespace.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/lockd.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/svc_xprt.h>

#include "../libfs.h"
#include "nfsd.h"

namespace nfsd {

namespace {

// Each file's inode number is its index in the enum below, and for transaction files that number
// selects a handler in write_op. Opening such a file allocates a transaction; the first write, or
// a read with no request before it, runs the handler, which parses the request in the buffer and
// overwrites it with the answer. Reads then copy from that buffer until the file is closed. The
// other files are read-only and have their own operations. init_nfsd sets up the state behind all
// this and registers the file system last.
constexpr unsigned long NFSD_SUPER_MAGIC = 0x6e667364;
// The terminator stored at data[size] has to fit: with 4096-byte pages a request is at most 4091
// bytes, so the zero lands at index 4091 at the latest.
constexpr size_t TRANS_MAX = PAGE_SIZE - 5;  // request bytes one transaction holds
constexpr size_t REPLY_MAX = PAGE_SIZE - 4;

// The order matters: these values become inode numbers and subscripts of write_op, so a new entry
// in the middle means shifting that table too.
enum {
    NFSD_Root = 1,
    NFSD_List,
    NFSD_Export_features,
    NFSD_Fh,
    NFSD_FO_UnlockIP,
    NFSD_FO_UnlockFS,
    NFSD_Threads,
    NFSD_Pool_Threads,
    NFSD_Pool_Stats,
    NFSD_Reply_Cache_Stats,
    NFSD_Versions,
    NFSD_Ports,
    NFSD_MaxBlkSize,
    NFSD_MaxConnections,
    NFSD_SupportedEnctypes,
};

// One open transaction file: its buffer, and the answer once there is one.
struct transaction {
    size_t size;  // of the answer
    bool done;
    char data[PAGE_SIZE];
};

// An integer word (automatic base): ENOENT when empty.
int get_int_word(char** mesg, int* val) {
    char buf[50];
    int len = qword_get(mesg, buf, sizeof buf);
    if (len < 0) return -EINVAL;
    if (len == 0) return -ENOENT;
    // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16.
    if (kstrtoint(buf, 0, val)) return -EINVAL;
    return 0;
}

// The request is a domain name, a path and a maximum handle size, ended by a newline; the answer
// is the handle in hex. Both names get a page of their own because a word can be nearly as long as
// the request, and the answer can overwrite buf since everything has been copied out by then.
ssize_t write_filehandle(file*, char* buf, size_t size) {
    if (size == 0 || buf[size - 1] != '\n') return -EINVAL;
    buf[size - 1] = 0;
    char* mesg = buf;
    char* dname = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    char* pth = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    ssize_t ret = -EINVAL;
    int maxsize;
    if (!dname || !pth) {
        ret = -ENOMEM;
        goto out;
    }
    if (qword_get(&mesg, dname, PAGE_SIZE) <= 0) goto out;
    if (qword_get(&mesg, pth, PAGE_SIZE) <= 0) goto out;
    {
        // The braces keep initialised variables in an inner scope, as C++ does not let the gotos
        // to out jump past an initialisation.
        int err = get_int_word(&mesg, &maxsize);
        if (err) {
            ret = err;
            goto out;
        }
    }
    // Too small a limit is an error, since the caller could not hold even the smallest handle size
    // accepted here, while too large a one is just lowered.
    if (maxsize < static_cast<int>(NFS_FHSIZE)) goto out;
    if (maxsize > static_cast<int>(NFS3_FHSIZE)) maxsize = NFS3_FHSIZE;
    {
        char extra[8];
        // A result of 0 means the line is used up; a further word or a parse error refuses the
        // request.
        if (qword_get(&mesg, extra, sizeof extra) != 0) goto out;
    }
    {
        auth_domain* dom = unix_domain_find(dname);
        if (!dom) {
            ret = -ENOMEM;
            goto out;
        }
        svc_fh fh;
        int err = exp_rootfh(&init_net, dom, pth, &fh, maxsize);
        auth_domain_put(dom);
        if (err) {
            ret = err;
            goto out;
        }
        char* cursor = buf;
        int space = static_cast<int>(REPLY_MAX);
        qword_addhex(&cursor, &space, reinterpret_cast<const char*>(fh.fh.bytes), static_cast<int>(fh.fh_size));
        // The answer has to end in a newline, which replaces the last character qword_addhex
        // wrote.
        cursor[-1] = '\n';
        ret = cursor - buf;
    }
out:
    kfree(dname);
    kfree(pth);
    return ret;
}

// An empty request only asks. The number returned is read back after any change, so it is the
// actual count and not the one requested.
ssize_t write_threads(file*, char* buf, size_t size) {
    if (size > 0) {
        buf[size] = 0;
        char* mesg = buf;
        int newthreads;
        int rv = get_int_word(&mesg, &newthreads);
        if (rv) return rv;
        if (newthreads < 0) return -EINVAL;
        rv = nfsd_svc(newthreads, &init_net);
        if (rv < 0) return rv;
    }
    return snprintf(buf, REPLY_MAX, "%d\n", nfsd_nrthreads(&init_net));
}

// Takes one thread count per pool, separated by spaces, and answers in the same form, such as "4 4
// 2" for three pools. nfsd_mutex is held from counting the pools to reading the result, so that
// the array size and the counts belong together. With no pools the answer is 0 and the numbers in
// a request are not looked at.
ssize_t write_pool_threads(file*, char* buf, size_t size) {
    mutex_lock(&nfsd_mutex);
    ssize_t rv = 0;
    int npools = nfsd_nrpools(&init_net);
    int* nthreads = nullptr;
    if (npools == 0) {
        rv = snprintf(buf, REPLY_MAX, "0\n");
        goto out;
    }
    nthreads = static_cast<int*>(kcalloc(static_cast<size_t>(npools), sizeof(int), GFP_KERNEL));
    rv = -ENOMEM;
    if (!nthreads) goto out;
    if (size > 0) {
        buf[size] = 0;
        char* mesg = buf;
        int i;
        for (i = 0; i < npools; i++) {
            int err = get_int_word(&mesg, &nthreads[i]);
            // Running out of words ends the list early, and i then tells nfsd_set_nrthreads how
            // many counts were given. Words beyond npools are not read.
            if (err == -ENOENT) break;
            rv = err;
            if (err) goto out;
            rv = -EINVAL;
            if (nthreads[i] < 0) goto out;
        }
        rv = nfsd_set_nrthreads(i, nthreads, &init_net);
        if (rv) goto out;
    }
    rv = nfsd_get_nrthreads(npools, nthreads, &init_net);
    if (rv) goto out;
    {
        char* p = buf;
        size_t left = REPLY_MAX;
        for (int i = 0; i < npools; i++) {
            int n = snprintf(p, left, "%d%c", nthreads[i], i == npools - 1 ? '\n' : ' ');
            p += n;
            left -= static_cast<size_t>(n);
        }
        rv = p - buf;
    }
out:
    kfree(nthreads);
    mutex_unlock(&nfsd_mutex);
    return rv;
}

// Takes words such as "+3 -2 4.1", where a missing sign means plus, and changes nothing while a
// service exists. With or without a request, the answer lists the available major versions, for
// instance "+2 +3 -4"; minor versions do not appear in it.
ssize_t write_versions(file*, char* buf, size_t size) {
    mutex_lock(&nfsd_mutex);
    ssize_t rv = 0;
    if (size > 0) {
        if (net_of(&init_net)->serv) {
            rv = -EBUSY;
            goto out;
        }
        if (buf[size - 1] != '\n') {
            rv = -EINVAL;
            goto out;
        }
        buf[size - 1] = 0;
        char* mesg = buf;
        char word[16];
        int len = qword_get(&mesg, word, sizeof word);
        if (len <= 0) {
            rv = -EINVAL;
            goto out;
        }
        do {
            char* vers = word;
            char sign = *vers;
            if (sign == '+' || sign == '-') vers++;
            else sign = '+';
            char* minorp = strchr(vers, '.');
            if (minorp) *minorp++ = 0;
            int num;
            if (kstrtoint(vers, 0, &num)) {
                rv = -EINVAL;
                goto out;
            }
            int cmd = sign == '-' ? NFSD_CLEAR : NFSD_SET;
            if (minorp) {
                int minor;
                // Minor versions are accepted only under major 4 and from 1 upwards, so "4.1"
                // gives num 4 and minor 1, while "3.1" and "4.0" are refused.
                if (num != 4 || kstrtoint(minorp, 0, &minor) || minor < 1 ||
                    nfsd_minorversion(static_cast<u32>(minor), cmd) < 0) {
                    rv = -EINVAL;
                    goto out;
                }
            } else if (num >= 2 && num <= 4) {
                nfsd_vers(num, cmd);
            } else {
                rv = -EINVAL;
                goto out;
            }
        } while ((len = qword_get(&mesg, word, sizeof word)) > 0);
        if (len < 0) {
            rv = -EINVAL;
            goto out;
        }
        nfsd_reset_versions();
    }
    {
        char* p = buf;
        size_t left = REPLY_MAX;
        const char* sep = "";
        for (int num = 2; num <= 4; num++) {
            if (!nfsd_vers(num, NFSD_AVAIL)) continue;
            int n = snprintf(p, left, "%s%c%d", sep, nfsd_vers(num, NFSD_TEST) ? '+' : '-', num);
            if (n <= 0 || static_cast<size_t>(n) >= left) break;
            p += n;
            left -= static_cast<size_t>(n);
            sep = " ";
        }
        // The newline needs room too, and stopping at a version that did not fit leaves this as
        // the last check.
        if (left < 2) {
            rv = -EINVAL;
            goto out;
        }
        *p++ = '\n';
        rv = p - buf;
    }
out:
    mutex_unlock(&nfsd_mutex);
    return rv;
}

// The first character decides the form of the request: a digit means the descriptor of a socket
// user space has already opened, a letter means a transport name and port such as "tcp 2049". An
// empty request lists the current listeners, or nothing if there is no service.
ssize_t write_ports(file*, char* buf, size_t size) {
    mutex_lock(&nfsd_mutex);
    ssize_t rv;
    nfsd_net* nn = net_of(&init_net);
    if (size == 0) {
        rv = nn->serv ? svc_xprt_names(nn->serv, buf, static_cast<int>(REPLY_MAX)) : 0;
        goto out;
    }
    buf[size] = 0;
    if (buf[0] >= '0' && buf[0] <= '9') {
        char* mesg = buf;
        int fd;
        if (get_int_word(&mesg, &fd) || fd < 0) {
            rv = -EINVAL;
            goto out;
        }
        if (svc_alien_sock(&init_net, fd)) {
            pr_err("%s: socket net is different to NFSd's one\n", "__write_ports_addfd");
            rv = -EINVAL;
            goto out;
        }
        rv = nfsd_create_serv(&init_net);
        if (rv) goto out;
        rv = svc_addsock(nn->serv, fd, buf, REPLY_MAX);
        if (rv < 0) {
            nfsd_destroy(&init_net);
            goto out;
        }
        // On success the count is lowered directly, while the failing path above goes through
        // nfsd_destroy; the service is meant to stay, with its new listener, even before any
        // thread runs.
        nn->serv->thread_count--;
        goto out;
    }
    if ((buf[0] >= 'a' && buf[0] <= 'z') || (buf[0] >= 'A' && buf[0] <= 'Z')) {
        char transport[16];
        unsigned port = 0;
        int i = 0;
        const char* p = buf;
        while (*p && *p != ' ' && i < 15) transport[i++] = *p++;
        transport[i] = 0;
        while (*p == ' ') p++;
        int digits = 0;
        // Stopping after five digits keeps port at 99999 or less, so it cannot overflow and the
        // range check below sees the value as read.
        for (; *p >= '0' && *p <= '9' && digits < 5; p++, digits++) port = port * 10 + static_cast<unsigned>(*p - '0');
        if (!digits) {
            rv = -EINVAL;
            goto out;
        }
        if (port < 1 || port > 65535) {
            rv = -EINVAL;
            goto out;
        }
        rv = nfsd_create_serv(&init_net);
        if (rv) goto out;
        int err = svc_create_xprt(nn->serv, transport, &init_net, AF_INET, static_cast<unsigned short>(port), 1);
        if (err < 0) {
            nfsd_destroy(&init_net);
            rv = err;
            goto out;
        }
        err = svc_create_xprt(nn->serv, transport, &init_net, AF_INET6, static_cast<unsigned short>(port), 1);
        // A kernel without IPv6 is no error, and the IPv4 listener then serves alone. After any
        // other failure that listener is closed again, so that a failed request does not leave
        // half of the pair behind.
        if (err < 0 && err != -EAFNOSUPPORT) {
            if (svc_xprt* x = svc_find_xprt(nn->serv, transport, &init_net, AF_INET, static_cast<unsigned short>(port))) {
                svc_close_xprt(x);
                svc_xprt_put(x);
            }
            nfsd_destroy(&init_net);
            rv = err;
            goto out;
        }
        nn->serv->thread_count--;
        rv = 0;
        goto out;
    }
    rv = -EINVAL;
out:
    mutex_unlock(&nfsd_mutex);
    return rv;
}

ssize_t write_maxblksize(file*, char* buf, size_t size) {
    if (size > 0) {
        buf[size] = 0;
        char* mesg = buf;
        int bsize;
        int rv = get_int_word(&mesg, &bsize);
        if (rv) return rv;
        // Raised to 1024 before rounding down to a multiple of 1024, so the result cannot become
        // 0: 500 gives 1024 and 5000 gives 4096.
        if (bsize < 1024) bsize = 1024;
        if (bsize > static_cast<int>(RPCSVC_MAXPAYLOAD)) bsize = RPCSVC_MAXPAYLOAD;
        bsize &= ~(1024 - 1);
        mutex_lock(&nfsd_mutex);
        if (net_of(&init_net)->serv) {
            mutex_unlock(&nfsd_mutex);
            return -EBUSY;
        }
        nfsd_max_blksize = static_cast<u32>(bsize);
        mutex_unlock(&nfsd_mutex);
    }
    return snprintf(buf, REPLY_MAX, "%d\n", nfsd_max_blksize);
}

ssize_t write_maxconn(file*, char* buf, size_t size) {
    nfsd_net* nn = net_of(&init_net);
    if (size > 0) {
        buf[size] = 0;
        char* mesg = buf;
        char word[50];
        int len = qword_get(&mesg, word, sizeof word);
        if (len < 0) return -EINVAL;
        if (len == 0) return -ENOENT;
        unsigned maxconn;
        // Parsed as unsigned instead of through get_int_word, so limits above the range of int are
        // accepted and negative ones refused.
        if (kstrtouint(word, 0, &maxconn)) return -EINVAL;
        nn->max_connections = maxconn;
    }
    return snprintf(buf, REPLY_MAX, "%u\n", nn->max_connections);
}

ssize_t write_unlock_ip(file*, char* buf, size_t size) {
    if (size == 0 || buf[size - 1] != '\n') return -EINVAL;
    buf[size - 1] = 0;
    char* mesg = buf;
    char word[64];
    if (qword_get(&mesg, word, sizeof word) <= 0) return -EINVAL;
    u8 addr[16];
    const char* end;
    int len = static_cast<int>(strlen(word));
    // end must reach the end of the word, or an address followed by other characters would pass.
    if (!(in4_pton(word, len, addr, -1, &end) && end == word + len) &&
        !(in6_pton(word, len, addr, -1, &end) && end == word + len))
        return -EINVAL;
    // addr does not show which parser filled it, but a colon occurs only in the IPv6 form.
    if (strchr(word, ':')) {
        sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, addr, 16);
        return nlmsvc_unlock_all_by_ip(reinterpret_cast<sockaddr*>(&sin6));
    }
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr, addr, 4);
    return nlmsvc_unlock_all_by_ip(reinterpret_cast<sockaddr*>(&sin));
}

ssize_t write_unlock_fs(file*, char* buf, size_t size) {
    if (size == 0 || buf[size - 1] != '\n') return -EINVAL;
    buf[size - 1] = 0;
    char* mesg = buf;
    char* word = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!word) return -ENOMEM;
    int len = qword_get(&mesg, word, PAGE_SIZE);
    path p;
    int err = len <= 0 ? -EINVAL : kern_path(word, 0, &p);
    kfree(word);
    if (err) return err;
    // The path reference keeps the superblock in use, so it is dropped only after the locks are
    // released.
    err = nlmsvc_unlock_all_by_sb(p.dentry->d_sb);
    path_put(&p);
    return err;
}

using write_fn = ssize_t (*)(file*, char*, size_t);
// Subscripted by inode number, with null for files that have operations of their own. The bound of
// 15 is repeated in the read and write functions and has to grow with the table.
constexpr write_fn write_op[15] = {
    nullptr, nullptr, nullptr, nullptr, write_filehandle, write_unlock_ip, write_unlock_fs, write_threads,
    write_pool_threads, nullptr, nullptr, write_versions, write_ports, write_maxblksize, write_maxconn,
};

transaction* trans_of(file* f) { return static_cast<transaction*>(f->private_data); }

// Zeroed memory starts the transaction with done false and no answer.
int trans_open(inode*, file* f) {
    auto* t = static_cast<transaction*>(kzalloc(sizeof(transaction), GFP_KERNEL));
    if (!t) return -ENOMEM;
    f->private_data = t;
    return 0;
}

int trans_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

// Once a request has succeeded, further writes get -EBUSY until the file is opened anew. A failed
// one leaves done false, so another can be tried on the same descriptor. The file position is not
// advanced, so the answer is read from its beginning.
ssize_t nfsctl_transaction_write(file* f, const char* ubuf, size_t size, loff_t*) {
    unsigned long ino = file_inode(f)->i_ino;
    if (ino >= 15 || !write_op[ino]) return -EINVAL;
    transaction* t = trans_of(f);
    if (size > TRANS_MAX) return -EFBIG;
    if (t->done) return -EBUSY;
    if (copy_from_user(t->data, ubuf, size)) return -EFAULT;
    t->data[size] = 0;
    ssize_t rv = write_op[ino](f, t->data, size);
    if (rv < 0) return rv;
    t->size = static_cast<size_t>(rv);
    t->done = true;
    return static_cast<ssize_t>(size);
}

// Reading without a successful write runs the handler with size 0, which asks for the current
// value; handlers that need a request return -EINVAL for it. The answer is kept, so reading in
// small pieces does not run the handler again.
ssize_t nfsctl_transaction_read(file* f, char* ubuf, size_t size, loff_t* pos) {
    transaction* t = trans_of(f);
    if (!t->done) {
        unsigned long ino = file_inode(f)->i_ino;
        if (ino >= 15 || !write_op[ino]) return -EINVAL;
        ssize_t rv = write_op[ino](f, t->data, 0);
        if (rv < 0) return rv;
        t->size = static_cast<size_t>(rv);
        t->done = true;
    }
    return simple_read_from_buffer(ubuf, size, pos, t->data, t->size);
}

constinit const file_operations transaction_ops = {
    .llseek = default_llseek,
    .read = nfsctl_transaction_read,
    .write = nfsctl_transaction_write,
    .open = trans_open,
    .release = trans_release,
};

int exports_open(inode*, file* f) { return nfsd_exports_open(f, &init_net); }

constinit const file_operations exports_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = exports_open,
    .release = seq_release,
};

int features_show(seq_file* m, void*) {
    seq_printf(m, "0x%x 0x%x\n", EXPF_ALLFLAGS, EXPF_SECINFO_FLAGS);
    return 0;
}
// single_open allocates the sequence operations, and single_release is what frees them, so the two
// must stay paired in the tables here.
int features_open(inode*, file* f) { return single_open(f, features_show, nullptr); }
constinit const file_operations export_features_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = features_open, .release = single_release};

constinit const file_operations reply_cache_stats_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = nfsd_reply_cache_stats_open, .release = single_release};

int enctypes_show(seq_file* m, void*) {
    seq_puts(m, "18,17,16,23,3,1,2");
    return 0;
}
int enctypes_open(inode*, file* f) { return single_open(f, enctypes_show, nullptr); }
constinit const file_operations enctypes_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = enctypes_open, .release = single_release};

constinit const file_operations pool_stats_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = nfsd_pool_stats_open, .release = nfsd_pool_stats_release};

struct nfsd_file {
    int index;
    const char* name;
    const file_operations* ops;
    u16 mode;
};
constexpr nfsd_file nfsd_files[] = {
    {NFSD_List, "exports", &exports_ops, 0444},
    {NFSD_Export_features, "export_features", &export_features_ops, 0444},
    {NFSD_Fh, "filehandle", &transaction_ops, 0600},
    {NFSD_FO_UnlockIP, "unlock_ip", &transaction_ops, 0600},
    {NFSD_FO_UnlockFS, "unlock_filesystem", &transaction_ops, 0600},
    {NFSD_Threads, "threads", &transaction_ops, 0600},
    {NFSD_Pool_Threads, "pool_threads", &transaction_ops, 0600},
    {NFSD_Pool_Stats, "pool_stats", &pool_stats_ops, 0444},
    {NFSD_Reply_Cache_Stats, "reply_cache_stats", &reply_cache_stats_ops, 0444},
    {NFSD_Versions, "versions", &transaction_ops, 0600},
    {NFSD_Ports, "portlist", &transaction_ops, 0644},
    {NFSD_MaxBlkSize, "max_block_size", &transaction_ops, 0644},
    {NFSD_MaxConnections, "max_connections", &transaction_ops, 0644},
    {NFSD_SupportedEnctypes, "supported_krb5_enctypes", &enctypes_ops, 0444},
};

// Each pass makes one regular file under the root. d_add ties the inode to the dentry, whose
// reference is kept so that the entry stays in the cache, there being no disk to read it from
// again.
int nfsd_fill_super(super_block* sb, void*, int) {
    int err = simple_fill_super(sb, NFSD_SUPER_MAGIC, nullptr);
    if (err) return err;
    dentry* root = sb->s_root;
    for (const nfsd_file& nf : nfsd_files) {
        dentry* d = d_alloc_name(root, nf.name);
        if (!d) return -ENOMEM;
        inode* i = new_inode(sb);
        // The dentry has no inode and nobody else to release it yet, so it is dropped here.
        if (!i) {
            dput(d);
            return -ENOMEM;
        }
        i->i_mode = S_IFREG | nf.mode;
        i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
        i->i_fop = nf.ops;
        i->i_ino = static_cast<unsigned long>(nf.index);
        d_add(d, i);
    }
    return 0;
}

// mount_single gives every mount the same superblock, so the files are created only once.
dentry* nfsd_mount(fs_type* t, int flags, const char*, void* data) {
    return mount_single(t, flags, data, nfsd_fill_super);
}

// kill_litter_super drops the dentry references that nfsd_fill_super left held.
fs_type nfsd_fs_type = {
    .name = "nfsd",
    .mount = nfsd_mount,
    .kill_sb = kill_litter_super,
};

}  // namespace

// The labels at the end undo the steps in reverse, each falling through to the ones below it, so a
// new step needs its undo at the matching place.
int init_nfsd() {
    pr_info("Installing rozor NFS server (versions 2 and 3).\n");
    int err = register_pernet_subsys(&nfsd_net_ops);
    if (err) return err;
    err = nfsd_stat_init();
    if (err) goto out_net;
    {
        proc_dir_entry* dir = proc_mkdir("fs/nfs", nullptr);
        if (!dir || !proc_create("exports", 0444, dir, &nfsd_exports_fops)) {
            err = -ENOMEM;
            goto out_stat;
        }
    }
    nfsd_lockd_init();
    // Registered last because user space can mount the file system from here on, and its handlers
    // use what was set up above.
    err = register_filesystem(&nfsd_fs_type);
    if (err) goto out_lockd;
    return 0;
out_lockd:
    nfsd_lockd_shutdown();
    remove_proc_entry("fs/nfs/exports", nullptr);
    remove_proc_entry("fs/nfs", nullptr);
out_stat:
    nfsd_stat_shutdown();
out_net:
    unregister_pernet_subsys(&nfsd_net_ops);
    return err;
}

}  // namespace nfsd

namespace {
// Passes the result on, so a failed start is reported to the initcall code.
int __init init_nfsd() { return nfsd::init_nfsd(); }
}  // namespace
device_initcall(init_nfsd);
