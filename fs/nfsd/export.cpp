// Exports: the server keeps no table of its own but asks the export daemon,
// through two upcall caches, which client may see which directory with
// which options ("nfsd.export") and which directory a file-system id in a
// handle stands for ("nfsd.fh"). Also the per-call user mapping.
#include <net/net_namespace.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "nfsd.h"

namespace nfsd {

namespace {

// Turns a client and a file handle's id, or a client and a path, into a referenced export entry,
// and puts on the credentials that the export's options call for. A handle goes through two
// lookups, id to path in one cache and path to options in the other; a path needs only the second.
// The parse functions take the daemon's answers, look up or create the matching entry and replace
// its contents. Both cache pointers live in the per-namespace nfsd_net, so nfsd_export_init must
// run before any lookup there. Failures travel as error pointers, and a successful lookup leaves
// the caller holding a reference.
constexpr int EXPORT_HASHBITS = 8;
constexpr int EXPKEY_HASHBITS = 8;
constexpr u32 GOLDEN = 0x9E370001u;

// Uses the low 32 bits of the pointer and keeps the top 8 bits of the product, giving 0 to 255.
// That range is tied to the 1 << 8 buckets of both caches: change the HASHBITS constants and the
// shift here, as well as the masks in expkey_hash, must change with them.
u32 hash_ptr(const void* p) { return (static_cast<u32>(reinterpret_cast<unsigned long>(p)) * GOLDEN) >> 24; }

svc_expkey* key_of(cache_entry_head* h) { return container_of(h, svc_expkey, h); }
svc_export* exp_of(cache_entry_head* h) { return container_of(h, svc_export, h); }

// An entry that has been looked up but not yet answered is neither valid nor negative, so both
// bits have to be tested before its contents are used.
bool valid_positive(const cache_entry_head* h) {
    return test_bit(CE_VALID, &h->entry_flags) && !test_bit(CE_NEGATIVE, &h->entry_flags);
}

// The fs-capability bits of the effective set.
constexpr int fs_caps[] = {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
                           CAP_FSETID, CAP_SYS_RESOURCE, CAP_MKNOD, 32 /* MAC_OVERRIDE */};

// Capabilities are stored 32 to a word. Number 32 gives index 32 >> 5 = 1 and bit 32 & 31 = 0, the
// lowest bit of the second word.
void caps_set(kernel_cap_t* c, int cap, bool on) {
    if (on)
        c->cap[cap >> 5] |= 1u << (cap & 31);
    else
        c->cap[cap >> 5] &= ~(1u << (cap & 31));
}

// ---- nfsd.fh ----

int expkey_hash(const svc_expkey* k) {
    int len = key_len(k->fsid_type);
    auto* b = reinterpret_cast<const u8*>(k->fsid);
    u32 h = 0, reg = 0;
    for (int i = 0; i < len; i++) {
        reg = (reg << 8) | b[i];
        // Folds in a full word after every fourth byte. The key lengths are all multiples of four,
        // so no id byte is left over: a 12-byte id is folded at i = 3, 7 and 11.
        if ((i & 3) == 3) h = (h ^ reg) * GOLDEN;
    }
    reg = (reg << 8) | static_cast<u8>(len);
    h = (h ^ reg) * GOLDEN;
    return static_cast<int>((static_cast<u32>(k->fsid_type) ^ (h >> 24) ^ hash_ptr(k->client)) & 255);
}

void expkey_put(kref* ref) {
    svc_expkey* key = key_of(container_of(ref, cache_entry_head, ref_count));
    // The path is filled in only by expkey_update, so a negative or unanswered entry has no path
    // reference to drop. The client reference was taken in expkey_init and is dropped whatever the
    // state.
    if (valid_positive(&key->h)) path_put(&key->ek_path);
    auth_domain_put(key->client);
    kfree(key);
}

int expkey_match(cache_entry_head* a, cache_entry_head* b) {
    svc_expkey* x = key_of(a);
    svc_expkey* y = key_of(b);
    // The type is compared first because it decides the length: once the types agree, key_len of
    // one side is right for both. Clients are compared by address, not by name.
    return x->fsid_type == y->fsid_type && x->client == y->client &&
           memcmp(x->fsid, y->fsid, static_cast<size_t>(key_len(x->fsid_type))) == 0;
}

void expkey_init(cache_entry_head* cn, cache_entry_head* ci) {
    svc_expkey* n = key_of(cn);
    svc_expkey* k = key_of(ci);
    // The entry takes its own client reference, so the template can be a stack variable that
    // merely borrows one. Only the key is copied here; the path arrives later through
    // expkey_update.
    kref_get(&k->client->refs);
    n->client = k->client;
    n->fsid_type = k->fsid_type;
    memcpy(n->fsid, k->fsid, static_cast<size_t>(key_len(k->fsid_type)));
}

void expkey_update(cache_entry_head* cn, cache_entry_head* ci) {
    svc_expkey* n = key_of(cn);
    svc_expkey* k = key_of(ci);
    n->ek_path = k->ek_path;
    // The cached entry needs a path reference of its own, because expkey_parse drops the one it
    // got from kern_path.
    path_get(&k->ek_path);
}

cache_entry_head* expkey_alloc() {
    // Zeroed memory matters: the entry starts with no state bits set and an empty path, and id
    // words beyond key_len stay zero.
    auto* k = static_cast<svc_expkey*>(kzalloc(sizeof(svc_expkey), GFP_KERNEL));
    return k ? &k->h : nullptr;
}

// Writes the question for the daemon as client name, id type and id in hex. Each added word ends
// in a separator, and the last separator is then overwritten with the newline that ends the
// request.
void expkey_request(cache_detail*, cache_entry_head* h, char** bpp, int* blen) {
    svc_expkey* ek = key_of(h);
    char type[5];
    qword_add(bpp, blen, ek->client->name);
    snprintf(type, sizeof type, "%d", ek->fsid_type);
    qword_add(bpp, blen, type);
    qword_addhex(bpp, blen, reinterpret_cast<const char*>(ek->fsid), key_len(ek->fsid_type));
    (*bpp)[-1] = '\n';
}

svc_expkey* svc_expkey_lookup(cache_detail* cd, svc_expkey* item) {
    cache_entry_head* h = sunrpc_cache_lookup(cd, &item->h, expkey_hash(item));
    return h ? key_of(h) : nullptr;
}

svc_expkey* svc_expkey_update(cache_detail* cd, svc_expkey* n, svc_expkey* old) {
    // Hashing the old entry is enough, since an update changes the contents but not the key. The
    // reference on old goes with the call: expkey_parse does not put it afterwards, even when the
    // result is null.
    cache_entry_head* h = sunrpc_cache_update(cd, &n->h, &old->h, expkey_hash(old));
    return h ? key_of(h) : nullptr;
}

// Reads one answer line: domain, id type, id, expiry and an optional path. A line without a path
// records that the id stands for nothing for this client.
int expkey_parse(cache_detail* cd, char* mesg, int mlen) {
    if (mlen < 1 || mesg[mlen - 1] != '\n') return -EINVAL;
    // Cuts off the newline so that the word reader sees an ordinary terminated string.
    mesg[mlen - 1] = 0;
    auto* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int err = -EINVAL;
    auth_domain* dom = nullptr;
    svc_expkey key = {};
    svc_expkey* ek = nullptr;
    int len = qword_get(&mesg, buf, PAGE_SIZE);
    if (len <= 0) goto out;
    err = -ENOENT;
    dom = auth_domain_find(buf);
    if (!dom) goto out;
    err = -EINVAL;
    {
        len = qword_get(&mesg, buf, PAGE_SIZE);
        int fsidtype;
        // Limiting the type to 0 to 7 keeps key_len from returning its fallback of 0, which makes
        // the length test below meaningful.
        if (len <= 0 || kstrtoint(buf, 10, &fsidtype) || fsidtype < 0 || fsidtype > 7) goto out;
        len = qword_get(&mesg, buf, PAGE_SIZE);
        // The decoded id must have exactly the length its type demands, for example 4 bytes for
        // FSID_NUM and 24 for FSID_UUID16_INUM. This also bounds the memcpy into key.fsid.
        if (len <= 0 || len != key_len(fsidtype)) goto out;
        // Borrowed, not counted: expkey_init takes a separate reference for a new entry, and the
        // one from auth_domain_find is dropped at out.
        key.client = dom;
        key.fsid_type = fsidtype;
        memcpy(key.fsid, buf, static_cast<size_t>(len));
        key.h.expiry = read_expiry_word(&mesg);
        if (key.h.expiry == 0) goto out;
    }
    err = -ENOMEM;
    ek = svc_expkey_lookup(cd, &key);
    if (!ek) goto out;
    len = qword_get(&mesg, buf, PAGE_SIZE);
    err = -EINVAL;
    // A negative length is a malformed word and fails the line, while zero means that no path was
    // given. The two must stay apart, or a damaged line would be cached as a denial.
    if (len < 0) {
        cache_put(&ek->h, cd);
        goto out;
    }
    if (len == 0) {
        set_bit(CE_NEGATIVE, &key.h.entry_flags);
        ek = svc_expkey_update(cd, &key, ek);
        err = ek ? 0 : -ENOMEM;
        if (ek) cache_put(&ek->h, cd);
    } else {
        // If the path does not resolve, the looked-up entry is released without an update, so the
        // bad answer changes nothing in it.
        err = kern_path(buf, WALK_FOLLOW, &key.ek_path);
        if (err) {
            cache_put(&ek->h, cd);
            goto out;
        }
        ek = svc_expkey_update(cd, &key, ek);
        err = ek ? 0 : -ENOMEM;
        if (ek) cache_put(&ek->h, cd);
        path_put(&key.ek_path);
    }
    cache_flush();
out:
    if (dom) auth_domain_put(dom);
    kfree(buf);
    return err;
}

int expkey_show(seq_file* m, cache_detail*, cache_entry_head* h) {
    // A null entry is the request for the column header.
    if (!h) {
        seq_puts(m, "#domain fsidtype fsid [path]\n");
        return 0;
    }
    svc_expkey* ek = key_of(h);
    seq_printf(m, "%s %d 0x", ek->client->name, ek->fsid_type);
    // Prints the id as 32-bit words, so a 16-byte id gives four groups of eight hex digits.
    for (int i = 0; i < key_len(ek->fsid_type) / 4; i++) seq_printf(m, "%08x", ek->fsid[i]);
    if (valid_positive(h)) {
        seq_puts(m, " ");
        seq_path(m, &ek->ek_path, "\\ \t\n");
    }
    seq_puts(m, "\n");
    return 0;
}

// ---- nfsd.export ----

int export_hash(const svc_export* e) {
    // Each of the three terms is at most 255, and so is their exclusive or, which therefore needs
    // no mask to be a bucket number.
    return static_cast<int>(hash_ptr(e->client) ^ hash_ptr(e->ex_path.dentry) ^ hash_ptr(e->ex_path.mnt));
}

void svc_export_put(kref* ref) {
    svc_export* exp = exp_of(container_of(ref, cache_entry_head, ref_count));
    // Unlike in expkey_put, the path is dropped unconditionally: here it is part of the key, and
    // svc_export_init took a reference even for entries that are negative or never answered.
    path_put(&exp->ex_path);
    auth_domain_put(exp->client);
    kfree(exp->uuid);
    kfree(exp);
}

int svc_export_match(cache_entry_head* a, cache_entry_head* b) {
    svc_export* x = exp_of(a);
    svc_export* y = exp_of(b);
    // The mount counts as well as the dentry, so one directory reached through two mounts makes
    // two separate exports.
    return x->client == y->client && x->ex_path.dentry == y->ex_path.dentry && x->ex_path.mnt == y->ex_path.mnt;
}

void svc_export_init(cache_entry_head* cn, cache_entry_head* ci) {
    svc_export* n = exp_of(cn);
    svc_export* i = exp_of(ci);
    kref_get(&i->client->refs);
    n->client = i->client;
    n->ex_path = i->ex_path;
    path_get(&i->ex_path);
    // exp_put relies on this pointer to find the cache the entry belongs to.
    n->cd = i->cd;
}

// Copies the contents but not the key, which svc_export_init has already set. The source is
// changed as well, since its uuid moves out.
void export_update(cache_entry_head* cn, cache_entry_head* ci) {
    svc_export* n = exp_of(cn);
    svc_export* i = exp_of(ci);
    n->flags = i->flags;
    n->anon_uid = i->anon_uid;
    n->anon_gid = i->anon_gid;
    n->fsid = i->fsid;
    n->uuid = i->uuid;  // the new entry takes it over
    i->uuid = nullptr;
}

cache_entry_head* svc_export_alloc() {
    auto* e = static_cast<svc_export*>(kzalloc(sizeof(svc_export), GFP_KERNEL));
    return e ? &e->h : nullptr;
}

// Asks the daemon about one client and one path. The path is built in a buffer of its own, because
// d_path works within the space it is given and returns a pointer somewhere inside it.
void svc_export_request(cache_detail*, cache_entry_head* h, char** bpp, int* blen) {
    svc_export* exp = exp_of(h);
    qword_add(bpp, blen, exp->client->name);
    auto* pth = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    char* p = pth ? d_path(&exp->ex_path, pth, PATH_MAX) : nullptr;
    if (!p || IS_ERR(p)) {
        // The request ends after the client word, with no newline.
        kfree(pth);
        return;
    }
    qword_add(bpp, blen, p);
    (*bpp)[-1] = '\n';
    kfree(pth);
}

svc_export* svc_export_lookup(svc_export* exp) {
    cache_entry_head* h = sunrpc_cache_lookup(exp->cd, &exp->h, export_hash(exp));
    return h ? exp_of(h) : nullptr;
}

svc_export* svc_export_update(svc_export* n, svc_export* old) {
    cache_entry_head* h = sunrpc_cache_update(old->cd, &n->h, &old->h, export_hash(old));
    return h ? exp_of(h) : nullptr;
}

// Returns -ENOENT at the end of the line and -EINVAL for a bad word, a difference svc_export_parse
// uses to recognise a negative answer.
int get_int(char** mesg, int* val) {
    char buf[50];
    int len = qword_get(mesg, buf, sizeof buf);
    if (len < 0) return -EINVAL;
    if (len == 0) return -ENOENT;
    long long v;
    // The range takes in both signed and unsigned 32-bit spellings: 4294967294 and -2 store the
    // same int, and a cast to u32 gives 4294967294 back. Base 0 also accepts hex and octal.
    if (kstrtoll(buf, 0, &v) || v < -0x80000000LL || v > 0xffffffffLL) return -EINVAL;
    *val = static_cast<int>(v);
    return 0;
}

// True for a filesystem that sits on a block device or whose type requires one.
bool device_backed(const super_block* sb) { return sb->s_bdev || (sb->s_type->fs_flags & FS_REQUIRES_DEV); }

// Decides whether an object can be exported and may change the flags: a V4ROOT export is forced
// read-only. It has to run after the options are parsed, because without a backing device the
// filesystem needs either the fsid flag or a uuid. Handles must also be decodable, hence the test
// for fh_to_dentry.
int check_export(inode* i, int* flags, const u8* uuid) {
    if (!S_ISDIR(i->i_mode) && !S_ISREG(i->i_mode) && !S_ISLNK(i->i_mode)) return -ENOTDIR;
    if (*flags & EXPF_V4ROOT) *flags |= EXPF_READONLY;
    if (!device_backed(i->i_sb) && !(*flags & EXPF_FSID) && !uuid) return -EINVAL;
    if (!i->i_sb->s_export_op || !i->i_sb->s_export_op->fh_to_dentry) return -EINVAL;
    return 0;
}

// Reads one answer line: domain, path and expiry, then optionally flags, anonymous uid, anonymous
// gid, fsid and named options. The exit labels unwind in reverse order of acquisition, so a jump
// must go to the label matching what is held at that point.
int svc_export_parse(cache_detail* cd, char* mesg, int mlen) {
    if (mlen < 1 || mesg[mlen - 1] != '\n') return -EINVAL;
    mesg[mlen - 1] = 0;
    auto* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    svc_export exp = {};
    svc_export* expp;
    auth_domain* dom = nullptr;
    int an_int;
    int err = -EINVAL;
    int len = qword_get(&mesg, buf, PAGE_SIZE);
    if (len <= 0) goto out;
    err = -ENOENT;
    dom = auth_domain_find(buf);
    if (!dom) goto out;
    err = -EINVAL;
    len = qword_get(&mesg, buf, PAGE_SIZE);
    if (len <= 0) goto out1;
    // No WALK_FOLLOW here, unlike in expkey_parse: a final symlink is itself the object, and
    // check_export accepts symlinks.
    err = kern_path(buf, 0, &exp.ex_path);
    if (err) goto out1;
    exp.client = dom;
    exp.cd = cd;
    err = -EINVAL;
    exp.h.expiry = read_expiry_word(&mesg);
    if (exp.h.expiry == 0) goto out3;
    err = get_int(&mesg, &an_int);
    // Nothing after the expiry means that the client may not have this path, which is cached as a
    // negative entry rather than treated as an error.
    if (err == -ENOENT) {
        err = 0;
        set_bit(CE_NEGATIVE, &exp.h.entry_flags);
    } else {
        if (err) goto out3;
        // Negative flags end the line successfully without touching the cache.
        if (an_int < 0) {
            err = 0;
            goto out3;
        }
        exp.flags = an_int;
        if ((err = get_int(&mesg, &an_int))) goto out3;
        exp.anon_uid = static_cast<u32>(an_int);
        if ((err = get_int(&mesg, &an_int))) goto out3;
        exp.anon_gid = static_cast<u32>(an_int);
        if ((err = get_int(&mesg, &an_int))) goto out3;
        exp.fsid = an_int;
        // Options are read until the line ends, a word is malformed or a keyword is unknown. The
        // last two stop the reading without failing the line.
        while ((len = qword_get(&mesg, buf, PAGE_SIZE)) > 0) {
            if (strcmp(buf, "uuid") == 0) {
                len = qword_get(&mesg, buf, PAGE_SIZE);
                // A second uuid is refused before anything is allocated, so the first pointer is
                // never overwritten and lost.
                if (exp.uuid || len != 16) {
                    err = -EINVAL;
                    goto out4;
                }
                exp.uuid = static_cast<u8*>(kmalloc(16, GFP_KERNEL));
                if (!exp.uuid) {
                    err = -ENOMEM;
                    goto out4;
                }
                memcpy(exp.uuid, buf, 16);
            } else if (strcmp(buf, "fsloc") == 0 || strcmp(buf, "secinfo") == 0) {
                // Not used here: only the keyword goes; what follows is read as options.
            } else {
                break;
            }
        }
        err = check_export(exp.ex_path.dentry->d_inode, &exp.flags, exp.uuid);
        if (err) goto out4;
        // An entry that has already expired is not cached, yet err is still 0 from check_export
        // and the writer sees success. Because this comes before the id test below, an expired
        // line can carry invalid anonymous ids and still learn whether check_export accepts the
        // directory.
        if (exp.h.expiry < seconds_since_boot()) goto out4;
        err = -EINVAL;
        if (exp.anon_uid == INVALID_UID || exp.anon_gid == INVALID_UID) goto out4;
    }
    // The lookup finds or creates the entry for this client and path, then the update supplies its
    // contents. The stack copy keeps its own path and domain references, which are released below
    // in either case.
    expp = svc_export_lookup(&exp);
    if (expp) expp = svc_export_update(&exp, expp);
    err = expp ? 0 : -ENOMEM;
    if (expp) cache_put(&expp->h, cd);
    cache_flush();
out4:
    // After export_update has moved the uuid into the cache this pointer is null and nothing is
    // freed. On the error paths it still owns the buffer.
    kfree(exp.uuid);
out3:
    path_put(&exp.ex_path);
out1:
    auth_domain_put(dom);
out:
    kfree(buf);
    return err;
}

// Pairs a flag bit with the word printed when it is set and the word printed when it is clear.
struct flag_name {
    int flag;
    const char* set;
    const char* clear;
};
constexpr flag_name expflags[] = {
    {EXPF_READONLY, "ro", "rw"},
    {EXPF_INSECURE_PORT, "insecure", ""},
    {EXPF_ROOTSQUASH, "root_squash", "no_root_squash"},
    {EXPF_ALLSQUASH, "all_squash", ""},
    {EXPF_ASYNC, "async", "sync"},
    {EXPF_GATHERED_WRITES, "wdelay", "no_wdelay"},
    {EXPF_NOREADDIRPLUS, "nordirplus", ""},
    {EXPF_NOHIDE, "nohide", ""},
    {EXPF_CROSSMOUNT, "crossmnt", ""},
    {EXPF_NOSUBTREECHECK, "no_subtree_check", ""},
    {EXPF_NOAUTHNLM, "insecure_locks", ""},
    {EXPF_V4ROOT, "v4root", ""},
};

void exp_flags(seq_file* m, const svc_export* exp) {
    bool first = true;
    for (const flag_name& f : expflags) {
        const char* w = (exp->flags & f.flag) ? f.set : f.clear;
        if (*w) {
            seq_printf(m, "%s%s", first ? "" : ",", w);
            first = false;
        }
    }
    // Can start with a comma because the first table row prints either ro or rw, so a word always
    // comes before it.
    if (exp->flags & EXPF_FSID) seq_printf(m, ",fsid=%d", exp->fsid);
    // The ids 65534 and 4294967294, which is -2 as a u32, are left out of the listing; any other
    // anonymous id is shown.
    if (exp->anon_uid != 65534 && exp->anon_uid != 4294967294u) seq_printf(m, ",anonuid=%u", exp->anon_uid);
    if (exp->anon_gid != 65534 && exp->anon_gid != 4294967294u) seq_printf(m, ",anongid=%u", exp->anon_gid);
    if (exp->uuid) {
        seq_puts(m, ",uuid=");
        for (int i = 0; i < 16; i++) {
            // Puts a colon before bytes 4, 8 and 12, giving four groups of eight hex digits.
            if ((i & 3) == 0 && i) seq_puts(m, ":");
            seq_printf(m, "%02x", exp->uuid[i]);
        }
    }
}

int svc_export_show(seq_file* m, cache_detail*, cache_entry_head* h) {
    if (!h) {
        seq_puts(m, "#path domain(flags)\n");
        return 0;
    }
    svc_export* exp = exp_of(h);
    seq_path(m, &exp->ex_path, " \t\n\\");
    seq_puts(m, "\t");
    // Blanks, tabs, newlines and backslashes in the name are escaped so that it cannot break the
    // line into extra fields.
    seq_escape(m, exp->client->name, " \t\n\\");
    seq_puts(m, "(");
    // A negative or unanswered entry still gets a line, but with nothing between the parentheses.
    if (valid_positive(h)) exp_flags(m, exp);
    seq_puts(m, ")\n");
    return 0;
}

// A constant pattern: nfsd_export_init creates a separate cache from it for each network
// namespace.
constinit const cache_detail svc_expkey_cache_template = {
    .owner = nullptr,
    .bucket_count = 1 << EXPKEY_HASHBITS,
    .cache_name = "nfsd.fh",
    .put = expkey_put,
    .request = expkey_request,
    .parse = expkey_parse,
    .show = expkey_show,
    .alloc = expkey_alloc,
    .match = expkey_match,
    .init = expkey_init,
    .update = expkey_update,
};

constinit const cache_detail svc_export_cache_template = {
    .owner = nullptr,
    .bucket_count = 1 << EXPORT_HASHBITS,
    .cache_name = "nfsd.export",
    .put = svc_export_put,
    .request = svc_export_request,
    .parse = svc_export_parse,
    .show = svc_export_show,
    .alloc = svc_export_alloc,
    .match = svc_export_match,
    .init = svc_export_init,
    .update = export_update,
};

// Without a request, as when exp_rootfh calls, cache_check gets no waiter to come back to.
cache_waiter* waiter_of(svc_rqst* rqstp) { return rqstp ? &rqstp->cache_handle.w : nullptr; }

// Finds the path entry for an id. The key only borrows the client, and the caller must hand over
// at least key_len(fsid_type) bytes at fsidv. On success the caller has to put the entry.
svc_expkey* exp_find_key(cache_detail* cd, auth_domain* clp, int fsid_type, u32* fsidv, svc_rqst* reqp) {
    if (!clp) return static_cast<svc_expkey*>(ERR_PTR(-ENOENT));
    svc_expkey key = {};
    key.client = clp;
    key.fsid_type = fsid_type;
    memcpy(key.fsid, fsidv, static_cast<size_t>(key_len(fsid_type)));
    svc_expkey* ek = svc_expkey_lookup(cd, &key);
    if (!ek) return static_cast<svc_expkey*>(ERR_PTR(-ENOMEM));
    int err = cache_check(cd, &ek->h, waiter_of(reqp));
    if (err) return static_cast<svc_expkey*>(ERR_PTR(err));
    return ek;
}

// Finds the export for exactly this path, without trying its parents. The path in the key is
// borrowed, since svc_export_init takes its own reference when an entry is created.
svc_export* exp_get_by_name(cache_detail* cd, auth_domain* clp, const path* p, svc_rqst* reqp) {
    if (!clp) return static_cast<svc_export*>(ERR_PTR(-ENOENT));
    svc_export key = {};
    key.client = clp;
    key.ex_path = *p;
    key.cd = cd;
    svc_export* exp = svc_export_lookup(&key);
    if (!exp) return static_cast<svc_export*>(ERR_PTR(-ENOMEM));
    int err = cache_check(cd, &exp->h, waiter_of(reqp));
    if (err) return static_cast<svc_export*>(ERR_PTR(err));
    return exp;
}

svc_export* exp_find(cache_detail* cd, auth_domain* clp, int fsid_type, u32* fsidv, svc_rqst* reqp) {
    nfsd_net* nn = net_of(cd->net_ns);
    svc_expkey* ek = exp_find_key(nn->svc_expkey_cache, clp, fsid_type, fsidv, reqp);
    if (IS_ERR(ek)) return reinterpret_cast<svc_export*>(ek);
    svc_export* exp = exp_get_by_name(cd, clp, &ek->ek_path, reqp);
    // The key entry must be held until here, because the lookup above reads the path stored inside
    // it. The export has its own path reference by now.
    cache_put(&ek->h, nn->svc_expkey_cache);
    return exp;
}

// The export of the nearest exported ancestor (the client has no request).
svc_export* exp_parent(cache_detail* cd, auth_domain* clp, path* p, svc_rqst* reqp) {
    // The climb replaces p->dentry, so the starting dentry is kept with an extra reference and put
    // back at the end. The caller's path thus comes back unchanged, with the same reference count.
    dentry* saved = dget(p->dentry);
    svc_export* exp = exp_get_by_name(cd, clp, p, reqp);
    // Only -ENOENT moves up a level. Any other error ends the climb, since going on could pick a
    // farther ancestor while the answer for a nearer one is not known. The climb stays within one
    // filesystem, as it ends at the root dentry.
    while (PTR_ERR(exp) == -ENOENT && !IS_ROOT(p->dentry)) {
        dentry* parent = dget_parent(p->dentry);
        dput(p->dentry);
        p->dentry = parent;
        exp = exp_get_by_name(cd, clp, p, reqp);
    }
    dput(p->dentry);
    p->dentry = saved;
    return exp;
}

}  // namespace

// Length in bytes of the id for each type, or 0 for an unknown one. Hashing, matching, copying and
// printing all depend on it, and expkey_hash and expkey_show need the lengths to be multiples of
// four.
int key_len(int type) {
    switch (type) {
    case FSID_DEV: return 8;
    case FSID_NUM: return 4;
    case FSID_MAJOR_MINOR: return 12;
    case FSID_ENCODE_DEV: return 8;
    case FSID_UUID4_INUM: return 8;
    case FSID_UUID8: return 8;
    case FSID_UUID16: return 16;
    case FSID_UUID16_INUM: return 24;
    default: return 0;
    }
}

void exp_put(svc_export* exp) { cache_put(&exp->h, exp->cd); }

// Tries the request's ordinary client first and then its gss client. With both present and both
// exports found, the gss one is returned and the other is put.
svc_export* rqst_exp_get_by_name(svc_rqst* rqstp, path* p) {
    cache_detail* cd = rqst_net(rqstp)->svc_export_cache;
    svc_export* gssexp = static_cast<svc_export*>(ERR_PTR(-ENOENT));
    svc_export* exp = gssexp;
    if (rqstp->client) {
        exp = exp_get_by_name(cd, rqstp->client, p, rqstp);
        // PTR_ERR of a real export is not -ENOENT, so this branch takes both successes and other
        // errors. A success is returned at once only if there is no gss client left to ask.
        if (PTR_ERR(exp) != -ENOENT) {
            if (IS_ERR(exp) || !rqstp->gss_client) return exp;
        }
    }
    if (!rqstp->gss_client) return exp;
    gssexp = exp_get_by_name(cd, rqstp->gss_client, p, rqstp);
    // Only -ENOENT falls back to the first result. Any other gss error is returned even when the
    // ordinary client had an export, which is then released.
    if (PTR_ERR(gssexp) == -ENOENT) return exp;
    if (!IS_ERR(exp)) exp_put(exp);
    return gssexp;
}

// Follows the same order of preference as rqst_exp_get_by_name, but starts from a handle's id and
// so goes through both caches for each client.
svc_export* rqst_exp_find(svc_rqst* rqstp, int fsid_type, u32* fsidv) {
    cache_detail* cd = rqst_net(rqstp)->svc_export_cache;
    svc_export* exp = static_cast<svc_export*>(ERR_PTR(-ENOENT));
    if (rqstp->client) {
        exp = exp_find(cd, rqstp->client, fsid_type, fsidv, rqstp);
        if (PTR_ERR(exp) != -ENOENT && (IS_ERR(exp) || !rqstp->gss_client)) return exp;
    }
    if (!rqstp->gss_client) return exp;
    svc_export* gssexp = exp_find(cd, rqstp->gss_client, fsid_type, fsidv, rqstp);
    if (PTR_ERR(gssexp) == -ENOENT) return exp;
    if (!IS_ERR(exp)) exp_put(exp);
    return gssexp;
}

// Climbs as exp_parent does, but asks for both of the request's clients at each level. A nearer
// export for either client therefore wins over a farther one.
svc_export* rqst_exp_parent(svc_rqst* rqstp, path* p) {
    dentry* saved = dget(p->dentry);
    svc_export* exp = rqst_exp_get_by_name(rqstp, p);
    while (PTR_ERR(exp) == -ENOENT && !IS_ROOT(p->dentry)) {
        dentry* parent = dget_parent(p->dentry);
        dput(p->dentry);
        p->dentry = parent;
        exp = rqst_exp_get_by_name(rqstp, p);
    }
    dput(p->dentry);
    p->dentry = saved;
    return exp;
}

// Builds the handle for a named path on behalf of a client, with no request involved. The nearest
// exported ancestor supplies the export, while the handle itself is made for the named dentry,
// which exp_parent leaves in place in p.
int exp_rootfh(net* ns, auth_domain* clp, const char* name, svc_fh* f, int maxsize) {
    nfsd_net* nn = net_of(ns);
    path p;
    if (kern_path(name, 0, &p)) {
        printk("nfsd: exp_rootfh path not found %s", name);
        return -EPERM;
    }
    svc_fh fh;
    int err = 0;
    svc_export* exp = exp_parent(nn->svc_export_cache, clp, &p, nullptr);
    if (IS_ERR(exp)) {
        err = static_cast<int>(PTR_ERR(exp));
        goto out;
    }
    fh_init_record(&fh, static_cast<u32>(maxsize));
    if (fh_compose(&fh, exp, p.dentry, nullptr))
        err = -EINVAL;
    else
        memcpy(f, &fh, sizeof(fh.fh_size) + sizeof(fh.fh));
    // The temporary handle is released before the export and path it was composed from; the
    // caller's copy was made before this.
    fh_put(&fh);
    exp_put(exp);
out:
    path_put(&p);
    return err;
}

// Returns 0 when access is allowed, otherwise an NFS status. An export found through the gss
// client passes whatever the flavour; any other needs flavour 0 or 1.
u32 check_nfsd_access(svc_export* exp, svc_rqst* rqstp) {
    if (rqstp->gss_client && exp->client == rqstp->gss_client) return 0;
    if (rqstp->cred.flavour == 0 || rqstp->cred.flavour == 1) return 0;
    return nfs_status(NFSERR_WRONGSEC);
}

int nfsexp_flags(svc_rqst*, svc_export* exp) { return exp->flags; }

void nfsd_revert_user() {
    // Acts only while an override is in force, so calling it again is harmless. It hands real_cred
    // back without taking a reference, which pairs with nfsd_install_creds not putting the
    // credentials it replaces.
    if (current->cred != current->real_cred) revert_creds(current->real_cred);
}

// Fresh acting credentials from the thread's own; null on no memory.
cred* nfsd_prepare_creds() {
    // The previous user's override has to go first, or the new set would be copied from that
    // user's ids and reduced capabilities.
    nfsd_revert_user();
    return prepare_creds();
}

// With on set, raises only those capabilities that the permitted set also holds; otherwise clears
// them all. Capabilities outside the list are left as they were.
void nfsd_raise_fs_caps(cred* nw, bool on) {
    for (int c : fs_caps) caps_set(&nw->cap_effective, c, on && cap_raised(nw->cap_permitted, c));
}

// Expects credentials from nfsd_prepare_creds, which has already removed any earlier override. The
// put drops the caller's reference, leaving the override to keep the set alive, so nw must not be
// used afterwards.
void nfsd_install_creds(cred* nw) {
    ignore_result(override_creds(nw));
    put_cred(nw);
}

// Makes the thread act as the request's user, after the export's squash options are applied. On
// -ENOMEM the thread is left with its own credentials, not the user's, so the caller must not
// carry on with the file operation.
int nfsd_setuser(svc_rqst* rqstp, svc_export* exp) {
    int flags = nfsexp_flags(rqstp, exp);
    cred* nw = nfsd_prepare_creds();
    if (!nw) return -ENOMEM;
    u32 uid = rqstp->cred.uid;
    u32 gid = rqstp->cred.gid;
    group_info* rqgi = rqstp->cred.groups;
    group_info* gi;
    if (flags & EXPF_ALLSQUASH) {
        uid = exp->anon_uid;
        gid = exp->anon_gid;
        gi = groups_alloc(0);
    } else if (flags & EXPF_ROOTSQUASH) {
        // Uid and gid are squashed independently: uid 0 with gid 100 becomes anon_uid with gid
        // 100. Zeros in the supplementary groups are replaced too, in a new list, so the request's
        // own list stays unchanged.
        if (uid == 0) uid = exp->anon_uid;
        if (gid == 0) gid = exp->anon_gid;
        int n = rqgi ? rqgi->ngroups : 0;
        gi = groups_alloc(n);
        if (gi)
            for (int i = 0; i < n; i++) gi->gid[i] = rqgi->gid[i] == 0 ? exp->anon_gid : rqgi->gid[i];
    } else {
        // The request's list is shared rather than copied. The extra reference balances the
        // put_group_info below, which is the same for all three branches.
        gi = rqgi;
        if (gi)
            get_group_info(gi);
        else
            gi = groups_alloc(0);
    }
    if (!gi) {
        abort_creds(nw);
        return -ENOMEM;
    }
    // An id the request left invalid becomes the anonymous one even when no squash option is set.
    if (uid == INVALID_UID) uid = exp->anon_uid;
    if (gid == INVALID_UID) gid = exp->anon_gid;
    nw->fsuid = uid;
    nw->fsgid = gid;
    set_groups(nw, gi);
    put_group_info(gi);
    // Tests the uid after squashing, so a squashed root loses the filesystem capabilities unless
    // the anonymous uid is itself 0.
    nfsd_raise_fs_caps(nw, uid == 0);
    nfsd_install_creds(nw);
    return 0;
}

// Creates and registers the export cache, then the key cache. Each pointer is stored only after
// its registration succeeds, and a failure in the second half removes the first cache again, so
// the namespace has both or neither.
int nfsd_export_init(net* ns) {
    nfsd_net* nn = net_of(ns);
    cache_detail* cd = cache_create_net(&svc_export_cache_template, ns);
    if (IS_ERR(cd)) return static_cast<int>(PTR_ERR(cd));
    int err = cache_register_net(cd, ns);
    if (err) {
        cache_destroy_net(cd, ns);
        return err;
    }
    nn->svc_export_cache = cd;
    cd = cache_create_net(&svc_expkey_cache_template, ns);
    if (IS_ERR(cd)) {
        err = static_cast<int>(PTR_ERR(cd));
        goto undo;
    }
    err = cache_register_net(cd, ns);
    if (err) {
        cache_destroy_net(cd, ns);
        goto undo;
    }
    nn->svc_expkey_cache = cd;
    return 0;
undo:
    cache_unregister_net(nn->svc_export_cache, ns);
    cache_destroy_net(nn->svc_export_cache, ns);
    nn->svc_export_cache = nullptr;
    return err;
}

// Empties both caches but keeps them registered, so later lookups ask the daemon again. A cache
// that does not exist is skipped.
void nfsd_export_flush(net* ns) {
    nfsd_net* nn = net_of(ns);
    if (nn->svc_expkey_cache) cache_purge(nn->svc_expkey_cache);
    if (nn->svc_export_cache) cache_purge(nn->svc_export_cache);
}

void nfsd_export_shutdown(net* ns) {
    nfsd_net* nn = net_of(ns);
    // Key entries go before exports, the reverse of the order of creation. Null pointers are
    // skipped and cleared ones stay null, so this also works after a failed init or a second time.
    cache_detail** caches[] = {&nn->svc_expkey_cache, &nn->svc_export_cache};
    for (cache_detail** cd : caches) {
        if (!*cd) continue;
        cache_purge(*cd);
        cache_unregister_net(*cd, ns);
        cache_destroy_net(*cd, ns);
        *cd = nullptr;
    }
    svcauth_unix_purge(ns);
}

namespace {

// The export list: the export cache's entries in bucket order, each valid
// and positive one in the content file's form; pending and negative ones
// are passed over and start no upcall.
void* e_start(seq_file* m, loff_t* pos) { return cache_seq_start(m, pos); }
void* e_next(seq_file* m, void* v, loff_t* pos) { return cache_seq_next(m, v, pos); }
void e_stop(seq_file* m, void* v) { cache_seq_stop(m, v); }

int e_show(seq_file* m, void* v) {
    if (v == SEQ_HEAD_TOKEN) {
        seq_puts(m, "# Version 1.1\n# Path Client(Flags) # IPs\n");
        return 0;
    }
    auto* h = static_cast<cache_entry_head*>(v);
    // A skipped entry returns 0 with nothing printed, which leaves it out of the listing without
    // ending the walk.
    if (!valid_positive(h) || test_bit(CE_PENDING, &h->entry_flags)) return 0;
    return svc_export_show(m, nullptr, h);
}

// The initialisers are positional, in the order start, stop, next, show; swapping two would
// connect the wrong callbacks.
constexpr seq_operations nfs_exports_op = {e_start, e_stop, e_next, e_show};

int exports_proc_open(inode*, file* f) { return nfsd_exports_open(f, &init_net); }

}  // namespace

int nfsd_exports_open(file* f, net* ns) {
    cache_detail* cd = net_of(ns)->svc_export_cache;
    // Checked before seq_open, so a namespace whose caches are not set up fails with nothing to
    // undo.
    if (!cd) return -ENODEV;
    int err = seq_open(f, &nfs_exports_op);
    // seq_open has put its seq_file in the file's private_data; the cache to walk is attached to
    // that seq_file.
    if (!err) static_cast<seq_file*>(f->private_data)->private_data = cd;
    return err;
}

// This open handler lists the initial namespace's exports; nfsd_exports_open is the entry point
// for choosing another one.
constinit const file_operations nfsd_exports_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = exports_proc_open,
    .release = seq_release,
};

}  // namespace nfsd
