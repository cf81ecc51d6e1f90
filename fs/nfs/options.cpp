// Mount options: the parsed-mount record and its defaults, the option
// vocabulary and its checks and messages, completing a text mount (port,
// transport and the host:path device name), the option text a mount shows,
// and what a remount may change (nothing but the flags that do not matter).
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/inet.h>
#include <ulvek/kmod.h>
#include <ulvek/kstrtox.h>
#include <uapi/ulvek/in6.h>
#include <net/net_namespace.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../internal.h"
#include "internal.h"
#include <ulvek/export.h>

namespace nfs {

namespace {

// Marks a port the mount text did not give. Zero cannot do that job, because port=0 is a legal
// value that nfs_complete_mount must leave alone. Real ports are limited to 65535, so no given
// port can equal this marker.
constexpr u32 PORT_UNSPEC = 0xffffffffu;

// Tokens that match_token returns and the switch in nfs_parse_mount_options handles. A new token
// needs a pattern in the table and a case in that switch, or it falls into the default branch and
// counts as unknown.
enum : int {
    Opt_ignore, Opt_sloppy, Opt_soft, Opt_hard, Opt_posix, Opt_noposix, Opt_cto, Opt_nocto, Opt_ac, Opt_noac,
    Opt_lock, Opt_nolock, Opt_udp, Opt_tcp, Opt_rdma, Opt_acl, Opt_noacl, Opt_rdirplus, Opt_nordirplus,
    Opt_sharecache, Opt_nosharecache, Opt_resvport, Opt_noresvport, Opt_fscache, Opt_nofscache,
    Opt_fscache_uniq, Opt_migration, Opt_nomigration, Opt_port, Opt_rsize, Opt_wsize, Opt_bsize, Opt_timeo,
    Opt_retrans, Opt_acregmin, Opt_acregmax, Opt_acdirmin, Opt_acdirmax, Opt_actimeo, Opt_namelen,
    Opt_mountport, Opt_mountvers, Opt_minorversion, Opt_vers, Opt_sec, Opt_proto, Opt_mountproto,
    Opt_mounthost, Opt_addr, Opt_mountaddr, Opt_clientaddr, Opt_lookupcache, Opt_local_lock, Opt_err,
};

// match_token takes the first pattern that fits, so order matters for the short ones. "v%s" fits
// any longer word starting with v, so it must stay below "vers=%s"; placed above it, "vers=3"
// would be read as a version named "ers=3". The closing entry with the null pattern supplies
// Opt_err for words that match nothing else.
constexpr option_pattern nfs_mount_option_tokens[] = {
    {Opt_ignore, "bg"}, {Opt_ignore, "fg"}, {Opt_ignore, "retry=%s"}, {Opt_ignore, "intr"},
    {Opt_ignore, "nointr"}, {Opt_sloppy, "sloppy"}, {Opt_soft, "soft"}, {Opt_hard, "hard"},
    {Opt_posix, "posix"}, {Opt_noposix, "noposix"}, {Opt_cto, "cto"}, {Opt_nocto, "nocto"}, {Opt_ac, "ac"},
    {Opt_noac, "noac"}, {Opt_lock, "lock"}, {Opt_nolock, "nolock"}, {Opt_udp, "udp"}, {Opt_tcp, "tcp"},
    {Opt_rdma, "rdma"}, {Opt_acl, "acl"}, {Opt_noacl, "noacl"}, {Opt_rdirplus, "rdirplus"},
    {Opt_nordirplus, "nordirplus"}, {Opt_sharecache, "sharecache"}, {Opt_nosharecache, "nosharecache"},
    {Opt_resvport, "resvport"}, {Opt_noresvport, "noresvport"}, {Opt_fscache, "fsc"},
    {Opt_nofscache, "nofsc"}, {Opt_fscache_uniq, "fsc=%s"}, {Opt_migration, "migration"},
    {Opt_nomigration, "nomigration"}, {Opt_port, "port=%s"}, {Opt_rsize, "rsize=%s"},
    {Opt_wsize, "wsize=%s"}, {Opt_bsize, "bsize=%s"}, {Opt_timeo, "timeo=%s"}, {Opt_retrans, "retrans=%s"},
    {Opt_acregmin, "acregmin=%s"}, {Opt_acregmax, "acregmax=%s"}, {Opt_acdirmin, "acdirmin=%s"},
    {Opt_acdirmax, "acdirmax=%s"}, {Opt_actimeo, "actimeo=%s"}, {Opt_namelen, "namlen=%s"},
    {Opt_mountport, "mountport=%s"}, {Opt_mountvers, "mountvers=%s"}, {Opt_minorversion, "minorversion=%s"},
    {Opt_vers, "nfsvers=%s"}, {Opt_vers, "vers=%s"}, {Opt_vers, "v%s"}, {Opt_sec, "sec=%s"},
    {Opt_proto, "proto=%s"}, {Opt_mountproto, "mountproto=%s"}, {Opt_mounthost, "mounthost=%s"},
    {Opt_addr, "addr=%s"}, {Opt_mountaddr, "mountaddr=%s"}, {Opt_clientaddr, "clientaddr=%s"},
    {Opt_lookupcache, "lookupcache=%s"}, {Opt_local_lock, "local_lock=%s"}, {Opt_err, nullptr},
};

struct name_value {
    const char* name;
    u32 value;
};
// Names accepted by sec=, with their RPC flavour numbers. "none" and "null" are two spellings of
// flavour 0.
constexpr name_value sec_tokens[] = {
    {"none", 0}, {"null", 0}, {"sys", 1}, {"krb5", 390003}, {"krb5i", 390004}, {"krb5p", 390005},
    {"lkey", 390006}, {"lkeyi", 390007}, {"lkeyp", 390008}, {"spkm3", 390009}, {"spkm3i", 390010},
    {"spkm3p", 390011},
};
// Names used when a mount is shown, one for each number so that the reverse lookup in flavour_name
// has a single answer. The spellings for 390009 to 390011 are not those in sec_tokens.
constexpr name_value sec_shown[] = {
    {"null", 0}, {"sys", 1}, {"krb5", 390003}, {"krb5i", 390004}, {"krb5p", 390005}, {"lkey", 390006},
    {"lkeyi", 390007}, {"lkeyp", 390008}, {"spkm", 390009}, {"spkmi", 390010}, {"spkmp", 390011},
};

// Looks up a name that is a slice of a longer string and so has no NUL at its end. Comparing the
// lengths first keeps "krb5" from matching "krb5i" and keeps memcmp inside both strings. Returns
// null when the name is not in the table.
template <size_t N>
const name_value* find_name(const name_value (&tbl)[N], const char* s, size_t len) {
    for (const auto& e : tbl)
        if (strlen(e.name) == len && !memcmp(e.name, s, len)) return &e;
    return nullptr;
}

// Reads a decimal option value through a NUL-terminated copy, since kstrtoul needs one and the
// substring does not promise it. Trailing junk such as "10k" fails. A value above 32 bits also
// returns false, but *out has then been written with the cut-off number, so callers must use it
// only after a true result.
bool get_number(substring* arg, u32* out) {
    char* s = match_strdup(arg);
    if (!s) return false;
    unsigned long v;
    const int err = kstrtoul(s, 10, &v);
    kfree(s);
    if (err) return false;
    *out = static_cast<u32>(v);
    return v <= 0xffffffffUL;
}

// Stores a fresh copy of the value in a string field that the parsed record owns. The old string
// is freed only once the copy exists, so a failed allocation leaves the field valid, and an option
// given twice keeps the last value without leaking the first.
bool replace_string(char** field, substring* arg) {
    char* s = match_strdup(arg);
    if (!s) {
        pr_info("NFS: not enough memory to parse option\n");
        return false;
    }
    kfree(*field);
    *field = s;
    return true;
}

// Turns address text into a socket address. rpc_pton reports the length of what it wrote, or 0 for
// text it cannot read, so *len doubles as the result. nfs_complete_mount fills in the server's
// port later.
bool parse_address(substring* arg, nfs_sockaddr* addr, size_t* len) {
    char* s = match_strdup(arg);
    if (!s) return false;
    *len = rpc_pton(&init_net, s, strlen(s), &addr->sa, sizeof(*addr));
    kfree(s);
    return *len != 0;
}

// Adds a flavour to the list in the order given. A duplicate counts as success and takes no slot,
// so sec=sys:sys leaves one entry. A new flavour is refused once NFS_MAX_AUTH - 1 are held.
bool add_flavour(nfs_auth_info* a, u32 f) {
    for (u32 i = 0; i < a->flavor_len; i++)
        if (a->flavors[i] == f) return true;
    if (a->flavor_len >= NFS_MAX_AUTH - 1) return false;
    a->flavors[a->flavor_len++] = f;
    return true;
}

// Splits a colon-separated list and adds each flavour in turn. For "sys:krb5" it adds 1, then
// 390003. An empty name between two colons is refused, because find_name matches no zero-length
// name, while a single colon at the end simply stops the loop. Flavours added before a bad name
// stay in the list.
bool parse_security_flavors(substring* arg, nfs_auth_info* a) {
    char* s = arg->from;
    while (s < arg->to) {
        char* end = s;
        while (end < arg->to && *end != ':') end++;
        const name_value* nv = find_name(sec_tokens, s, static_cast<size_t>(end - s));
        if (!nv || !add_flavour(a, nv->value)) return false;
        // Steps over the colon. After the last name this lands one past arg->to, which is why the
        // loop tests with < and not with !=.
        s = end + 1;
    }
    return true;
}

// proto= / mountproto= values: the transport and the family, 0 when refused.
int parse_transport(substring* arg, bool mountproto, u16* transport) {
    const size_t len = static_cast<size_t>(arg->to - arg->from);
    auto is = [&](const char* n) { return strlen(n) == len && !memcmp(n, arg->from, len); };
    // The comma operator stores the transport and returns the family in one statement. *transport
    // is left unset when 0 is returned, so callers must test the result before they read it.
    if (is("udp")) return *transport = XPRT_TRANSPORT_UDP, AF_INET;
    if (is("udp6")) return *transport = XPRT_TRANSPORT_UDP, AF_INET6;
    if (is("tcp")) return *transport = XPRT_TRANSPORT_TCP, AF_INET;
    if (is("tcp6")) return *transport = XPRT_TRANSPORT_TCP, AF_INET6;
    // RDMA is accepted for the server but not for the mount protocol. Loading the module is only
    // an attempt: its result is dropped, and 256 is recorded as the transport either way.
    if (is("rdma") && !mountproto) {
        ignore_result(request_module("xprtrdma"));
        return *transport = 256, AF_INET;
    }
    return 0;
}

void bad_value(const char* piece) { pr_info("NFS: bad mount option value specified: %s\n", piece); }

// A server is named by a real IPv4 or IPv6 address, never the wildcard.
bool usable_server_address(const nfs_sockaddr* a) {
    if (a->sa.sa_family == AF_INET) return a->sin.sin_addr.s_addr != 0;
    if (a->sa.sa_family != AF_INET6) return false;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->raw);
    // One non-zero byte is enough, so ::1 passes on its last byte and :: fails.
    for (u8 b : sin6->sin6_addr.s6_addr)
        if (b) return true;
    return false;
}

}  // namespace

// Puts a record into its starting state before options or a binary record are read into it. It
// overwrites the string pointers without freeing them, so it belongs on a record that owns no
// strings yet. The zeroed pointers are what let replace_string and nfs_free_parsed call kfree on
// fields that were never set.
void nfs_default_mount(nfs_parsed_mount* p) {
    memset(p, 0, sizeof(*p));
    // The cache times are in seconds here; the live server structure holds them in jiffies, hence
    // the HZ factors in the code that shows and compares them.
    p->acregmin = 3;
    p->acregmax = 60;
    p->acdirmin = 30;
    p->acdirmax = 60;
    p->selected_flavour = FLAVOR_NONE_CHOSEN;
    p->need_mount = true;
    // Both ports start as "not given", so that nfs_complete_mount can tell a missing port= from
    // port=0.
    p->mountd_part.port = PORT_UNSPEC;
    p->server_part.port = PORT_UNSPEC;
    p->server_part.transport = XPRT_TRANSPORT_TCP;
}

// Frees the strings a record owns, but not the record itself. It works on a half-filled record,
// since kfree accepts null. The pointers are not cleared, so it must run once per record, after
// the last use of its strings.
void nfs_free_parsed(nfs_parsed_mount* p) {
    kfree(p->client_address);
    kfree(p->fscache_uniq);
    kfree(p->mountd_part.hostname);
    kfree(p->server_part.hostname);
    kfree(p->server_part.export_path);
}

// Tells whether a flavour is allowed by the sec= list. An empty list means that no choice was
// made, and then every flavour is accepted.
bool nfs_auth_info_match(const nfs_auth_info* a, u32 flavour) {
    if (a->flavor_len == 0) return true;
    for (u32 i = 0; i < a->flavor_len; i++)
        if (a->flavors[i] == flavour) return true;
    return false;
}
EXPORT_SYMBOL(nfs_auth_info_match);

// Walks the comma-separated text and applies each option to the record, so a later option
// overrides an earlier one. Returns 1 on success and 0 on failure, not an errno. The text is cut
// up in place by strsep. On failure the record keeps whatever was set so far, strings included,
// and the caller still has to pass it to nfs_free_parsed. Checks that involve several options wait
// until after the loop, so the order of the words does not affect them.
int nfs_parse_mount_options(char* raw, nfs_parsed_mount* p) {
    if (!raw) return 1;
    bool sloppy = false, unknown = false;
    char* rest = raw;
    char* piece;
    while ((piece = strsep(&rest, ",")) != nullptr) {
        // Two commas in a row, or one at either end, give an empty piece, which is skipped.
        if (!*piece) continue;
        substring args[MAX_OPT_ARGS];
        u32 v;
        const int token = match_token(piece, nfs_mount_option_tokens, args);
        switch (token) {
        case Opt_ignore: break;
        case Opt_sloppy: sloppy = true; break;
        case Opt_soft: p->flags |= MF_SOFT; break;
        case Opt_hard: p->flags &= ~MF_SOFT; break;
        case Opt_posix: p->flags |= MF_POSIX; break;
        case Opt_noposix: p->flags &= ~MF_POSIX; break;
        case Opt_cto: p->flags &= ~MF_NOCTO; break;
        case Opt_nocto: p->flags |= MF_NOCTO; break;
        case Opt_ac: p->flags &= ~MF_NOAC; break;
        case Opt_noac: p->flags |= MF_NOAC; break;
        case Opt_lock: p->flags &= ~(MF_NONLM | MF_LOCAL_FLOCK | MF_LOCAL_FCNTL); break;
        // Turning off the lock manager also makes both flock and fcntl locks local. "lock" undoes
        // all three bits, and a later local_lock= can still change the two local ones.
        case Opt_nolock: p->flags |= MF_NONLM | MF_LOCAL_FLOCK | MF_LOCAL_FCNTL; break;
        case Opt_udp:
            p->flags &= ~MF_TCP;
            p->server_part.transport = XPRT_TRANSPORT_UDP;
            break;
        case Opt_tcp:
            p->flags |= MF_TCP;
            p->server_part.transport = XPRT_TRANSPORT_TCP;
            break;
        case Opt_rdma:
            p->flags |= MF_TCP;
            p->server_part.transport = 256;
            ignore_result(request_module("xprtrdma"));
            break;
        case Opt_acl: p->flags &= ~MF_NOACL; break;
        case Opt_noacl: p->flags |= MF_NOACL; break;
        case Opt_rdirplus: p->flags &= ~MF_NORDIRPLUS; break;
        case Opt_nordirplus: p->flags |= MF_NORDIRPLUS; break;
        case Opt_sharecache: p->flags &= ~MF_UNSHARED; break;
        case Opt_nosharecache: p->flags |= MF_UNSHARED; break;
        case Opt_resvport: p->flags &= ~MF_NORESVPORT; break;
        case Opt_noresvport: p->flags |= MF_NORESVPORT; break;
        // A plain "fsc" turns the cache on without a uniquifier, so one left by an earlier
        // "fsc=name" is dropped. "nofsc" drops it as well.
        case Opt_fscache:
            p->options |= OPT_FSCACHE;
            kfree(p->fscache_uniq);
            p->fscache_uniq = nullptr;
            break;
        case Opt_nofscache:
            p->options &= ~OPT_FSCACHE;
            kfree(p->fscache_uniq);
            p->fscache_uniq = nullptr;
            break;
        case Opt_fscache_uniq:
            if (!replace_string(&p->fscache_uniq, &args[0])) return 0;
            p->options |= OPT_FSCACHE;
            break;
        case Opt_migration: p->options |= OPT_MIGRATION; break;
        case Opt_nomigration: p->options &= ~OPT_MIGRATION; break;
        case Opt_port:
        case Opt_mountport:
            // Ports above 65535 are refused here, which keeps PORT_UNSPEC out of reach and makes
            // the later cast to 16 bits lossless.
            if (!get_number(&args[0], &v) || v > 65535) return bad_value(piece), 0;
            (token == Opt_port ? p->server_part.port : p->mountd_part.port) = v;
            break;
        case Opt_rsize:
        case Opt_wsize:
        case Opt_bsize:
        case Opt_namelen:
        case Opt_acregmin:
        case Opt_acregmax:
        case Opt_acdirmin:
        case Opt_acdirmax:
        case Opt_actimeo:
            if (!get_number(&args[0], &v)) return bad_value(piece), 0;
            switch (token) {
            case Opt_rsize: p->rsize = v; break;
            case Opt_wsize: p->wsize = v; break;
            case Opt_bsize: p->bsize = v; break;
            case Opt_namelen: p->namlen = v; break;
            case Opt_acregmin: p->acregmin = v; break;
            case Opt_acregmax: p->acregmax = v; break;
            case Opt_acdirmin: p->acdirmin = v; break;
            case Opt_acdirmax: p->acdirmax = v; break;
            // Only actimeo reaches the default branch: it sets the four cache times at once, so
            // actimeo=30 makes each of them 30 seconds. A later acregmin= or similar can still
            // change one of them.
            default: p->acregmin = p->acregmax = p->acdirmin = p->acdirmax = v; break;
            }
            break;
        case Opt_timeo:
        case Opt_retrans:
            // Zero is refused for both the time-out and the retry count, unlike the sizes and
            // cache times above.
            if (!get_number(&args[0], &v) || v == 0) return bad_value(piece), 0;
            (token == Opt_timeo ? p->timeo : p->retrans) = v;
            break;
        case Opt_mountvers:
            if (!get_number(&args[0], &v) || v < 1 || v > 3) return bad_value(piece), 0;
            p->mountd_part.version = v;
            break;
        case Opt_minorversion:
            if (!get_number(&args[0], &v) || v > 2) return bad_value(piece), 0;
            p->minor_version = v;
            break;
        case Opt_vers: {
            const size_t len = static_cast<size_t>(args[0].to - args[0].from);
            auto is = [&](const char* n) { return strlen(n) == len && !memcmp(n, args[0].from, len); };
            // Cleared before the comparison, so that "vers=3,vers=4" does not leave the version 3
            // flag on a version 4 mount.
            p->flags &= ~MF_VER3;
            // The value must match in full, so "4.10" is refused and not read as 4.1. A plain "4"
            // leaves minor_version alone, which lets minorversion=1 work on either side of vers=4,
            // while "4.0" resets it to 0.
            if (is("2"))
                p->version = 2;
            else if (is("3"))
                p->version = 3, p->flags |= MF_VER3;
            else if (is("4"))
                p->version = 4;
            else if (is("4.0"))
                p->version = 4, p->minor_version = 0;
            else if (is("4.1"))
                p->version = 4, p->minor_version = 1;
            else if (is("4.2"))
                p->version = 4, p->minor_version = 2;
            else
                return bad_value(piece), 0;
            break;
        }
        case Opt_sec:
            // The list is added to and not replaced, so sec=sys,sec=krb5 ends up the same as
            // sec=sys:krb5.
            if (!parse_security_flavors(&args[0], &p->auth_info)) return 0;
            break;
        case Opt_proto:
        case Opt_mountproto: {
            u16 t;
            const int fam = parse_transport(&args[0], token == Opt_mountproto, &t);
            if (!fam) return 0;
            if (token == Opt_proto) {
                p->server_part.transport = t;
                if (t == XPRT_TRANSPORT_UDP)
                    p->flags &= ~MF_TCP;
                else
                    p->flags |= MF_TCP;
                // The family is only noted here. It is compared with the server address after the
                // loop, because addr= may come later in the text than proto=.
                p->proto_family = fam;
            } else {
                p->mountd_part.transport = t;
                p->mountproto_family = fam;
            }
            break;
        }
        case Opt_mounthost:
            if (!replace_string(&p->mountd_part.hostname, &args[0])) return 0;
            break;
        case Opt_clientaddr:
            if (!replace_string(&p->client_address, &args[0])) return 0;
            break;
        case Opt_addr:
        case Opt_mountaddr: {
            const bool srv = token == Opt_addr;
            if (!parse_address(&args[0], srv ? &p->server_part.address : &p->mountd_part.address,
                               srv ? &p->server_part.addrlen : &p->mountd_part.addrlen)) {
                pr_info("NFS: bad IP address specified: %s\n", piece);
                return 0;
            }
            break;
        }
        case Opt_lookupcache: {
            const size_t len = static_cast<size_t>(args[0].to - args[0].from);
            auto is = [&](const char* n) { return strlen(n) == len && !memcmp(n, args[0].from, len); };
            // Two bits hold three states: neither for "all", NONEG alone for "pos", both for
            // "none". Each branch sets or clears both bits as needed, so an earlier lookupcache=
            // leaves no trace.
            if (is("all"))
                p->flags &= ~(MF_LOOKUP_CACHE_NONEG | MF_LOOKUP_CACHE_NONE);
            else if (is("pos") || is("positive"))
                p->flags = (p->flags | MF_LOOKUP_CACHE_NONEG) & ~MF_LOOKUP_CACHE_NONE;
            else if (is("none"))
                p->flags |= MF_LOOKUP_CACHE_NONEG | MF_LOOKUP_CACHE_NONE;
            else
                return 0;
            break;
        }
        case Opt_local_lock: {
            const size_t len = static_cast<size_t>(args[0].to - args[0].from);
            auto is = [&](const char* n) { return strlen(n) == len && !memcmp(n, args[0].from, len); };
            // "flock" and "posix" each add their own bit and leave the other as it is, so giving
            // both amounts to "all". "none" clears the pair.
            if (is("all"))
                p->flags |= MF_LOCAL_FLOCK | MF_LOCAL_FCNTL;
            else if (is("flock"))
                p->flags |= MF_LOCAL_FLOCK;
            else if (is("posix"))
                p->flags |= MF_LOCAL_FCNTL;
            else if (is("none"))
                p->flags &= ~(MF_LOCAL_FLOCK | MF_LOCAL_FCNTL);
            else
                return 0;
            break;
        }
        // An unknown word is only remembered, because "sloppy" may follow it in the text.
        default: unknown = true; break;
        }
    }
    // sloppy forgives unknown words only. A bad value for a known option has already returned 0
    // inside the loop.
    if (unknown && !sloppy) return 0;
    // minorversion=1 passes only if version 4 was set by vers= or was already in the record, as it
    // is on a remount.
    if (p->minor_version && p->version != 4) {
        pr_info("NFS: mount option vers=%u does not support minorversion=%u\n", p->version, p->minor_version);
        return 0;
    }
    // Migration is accepted for version 4.0 alone; 4.1 and 4.2 are refused along with versions 2
    // and 3.
    if ((p->options & OPT_MIGRATION) && (p->version != 4 || p->minor_version != 0)) {
        pr_info("NFS: 'migration' not supported for this NFS version\n");
        return 0;
    }
    if (p->proto_family && p->proto_family != p->server_part.address.sa.sa_family) {
        pr_info("NFS: server address does not match proto= option\n");
        return 0;
    }
    if (p->mountproto_family) {
        // Without mountaddr= the server's own address stands in for the mount server's, so its
        // family is the one to compare.
        const int fam = p->mountd_part.addrlen ? p->mountd_part.address.sa.sa_family
                                               : p->server_part.address.sa.sa_family;
        if (fam != p->mountproto_family) {
            pr_info("NFS: mount server address does not match mountproto= option\n");
            return 0;
        }
    }
    return 1;
}

// Finishes a record filled from text: it settles transport and port, then splits "host:path" into
// strings the record owns. Returns 0 or a negative errno. On error, strings already stored remain
// in the record for nfs_free_parsed. The address must be set beforehand, since a zeroed one has no
// family and is refused.
int nfs_complete_mount(nfs_parsed_mount* p, const char* dev_name) {
    if (!usable_server_address(&p->server_part.address)) return -EINVAL;
    u32 host_max = 4096, path_max = 1024;
    // Zero for versions 2 and 3 leaves the port to be asked from rpcbind; version 4 replaces it
    // with 2049 below.
    u16 default_port = 0;
    if (p->version == 4) {
        // Version 4 does not run over UDP here, so an explicit choice of it is an error and not
        // quietly changed to TCP.
        if (p->server_part.transport == XPRT_TRANSPORT_UDP) return -EINVAL;
        if (p->server_part.transport != XPRT_TRANSPORT_TCP && p->server_part.transport != 256)
            p->server_part.transport = XPRT_TRANSPORT_TCP;
        // These flags belong to version 3 or to the separate lock and ACL protocols that version 4
        // does without. They are dropped, not refused, so vers=4,nolock still mounts.
        p->flags &= ~(MF_VER3 | MF_NONLM | MF_NOACL | MF_LOCAL_FLOCK | MF_LOCAL_FCNTL);
        default_port = 2049;
        host_max = 255;
        path_max = 4096;
    } else {
        const u16 t = p->server_part.transport;
        if (t != XPRT_TRANSPORT_UDP && t != XPRT_TRANSPORT_TCP && t != 256)
            p->server_part.transport = XPRT_TRANSPORT_TCP;
        const u16 mt = p->mountd_part.transport;
        // An unset mount transport follows the server's: UDP for UDP, and TCP for both TCP and
        // RDMA, because the mount protocol has no RDMA choice.
        if (mt != XPRT_TRANSPORT_UDP && mt != XPRT_TRANSPORT_TCP)
            p->mountd_part.transport =
                p->server_part.transport == XPRT_TRANSPORT_UDP ? XPRT_TRANSPORT_UDP : XPRT_TRANSPORT_TCP;
    }
    // This has to come before the port is stored in the address. PORT_UNSPEC cut to 16 bits would
    // otherwise become port 65535.
    if (p->server_part.port == PORT_UNSPEC) p->server_part.port = default_port;
    // Both families keep the port at the same place.
    p->server_part.address.sin.sin_port = htons(static_cast<u16>(p->server_part.port));
    if (!dev_name) return -EINVAL;
    const char* host;
    size_t host_len;
    const char* colon;
    // An IPv6 address holds colons of its own, so it is written in brackets and the separator is
    // the colon straight after "]". "[2001:db8::1]:/export" gives host 2001:db8::1, without the
    // brackets, and path /export.
    if (*dev_name == '[') {
        const char* end = strchr(dev_name, ']');
        if (!end || end[1] != ':') return -EINVAL;
        host = dev_name + 1;
        host_len = static_cast<size_t>(end - host);
        colon = end + 1;
    } else {
        colon = strchr(dev_name, ':');
        if (!colon) return -EINVAL;
        host = dev_name;
        host_len = static_cast<size_t>(colon - dev_name);
        // With several hosts listed before the colon, the first one is used. For "srv1,srv2:/data"
        // host_len goes from 9 to 4, giving "srv1", while the path is still taken from after the
        // colon. The search stops at the colon, so a comma in the path does no harm.
        const char* comma = static_cast<const char*>(memchr(dev_name, ',', host_len));
        if (comma) host_len = static_cast<size_t>(comma - dev_name);
    }
    const char* path = colon + 1;
    // The limits are inclusive and do not count the ending NUL: a version 4 host name of 255 bytes
    // passes and one of 256 fails.
    if (host_len > host_max || strlen(path) > path_max) return -ENAMETOOLONG;
    kfree(p->server_part.hostname);
    p->server_part.hostname = kstrndup(host, host_len, GFP_KERNEL);
    p->server_part.export_path = kstrdup(path, GFP_KERNEL);
    // Both results are tested together; if just one copy was made, it stays in the record and is
    // freed with it.
    if (!p->server_part.hostname || !p->server_part.export_path) return -ENOMEM;
    return 0;
}

static const char* flavour_name(u32 f) {
    for (const auto& e : sec_shown)
        if (e.value == f) return e.name;
    return "unknown";
}

// Writes the option text from the live server's values, not from the parsed record, so it shows
// what is in force. With showdefaults set, the cache times and the mount server fields are printed
// even at their default or unset values. Each item starts with a comma, so the caller must have
// printed something before it.
void nfs_show_mount_options(seq_file* m, nfs_server* s, bool showdefaults) {
    nfs_client* clp = s->owner_client;
    // Version 4 names the minor version in use: what the server agreed to
    // can differ from what the options asked for.
    if (clp->rpc_ops->version == 4)
        seq_printf(m, ",vers=4.%u", clp->minor_version);
    else
        seq_printf(m, ",vers=%u", clp->rpc_ops->version);
    seq_printf(m, ",rsize=%u", s->rsize);
    seq_printf(m, ",wsize=%u", s->wsize);
    if (s->bsize) seq_printf(m, ",bsize=%u", s->bsize);
    seq_printf(m, ",namlen=%u", s->namlen);
    // Times are kept in jiffies and printed in seconds. The constants repeat those in
    // nfs_default_mount and must change with them, or a default would be shown as a choice and a
    // choice hidden as a default.
    if (s->acregmin != 3 * HZ || showdefaults) seq_printf(m, ",acregmin=%u", s->acregmin / HZ);
    if (s->acregmax != 60 * HZ || showdefaults) seq_printf(m, ",acregmax=%u", s->acregmax / HZ);
    if (s->acdirmin != 30 * HZ || showdefaults) seq_printf(m, ",acdirmin=%u", s->acdirmin / HZ);
    if (s->acdirmax != 60 * HZ || showdefaults) seq_printf(m, ",acdirmax=%u", s->acdirmax / HZ);
    struct flag_text {
        u32 flag;
        const char* on;
        const char* off;
    };
    // Each entry holds the text for a flag that is set and for one that is not. An empty second
    // text hides the normal case; soft and hard are the pair where one word is always shown.
    static constexpr flag_text nfs_info[] = {
        {MF_SOFT, ",soft", ",hard"},         {MF_POSIX, ",posix", ""},         {MF_NOCTO, ",nocto", ""},
        {MF_NOAC, ",noac", ""},              {MF_NONLM, ",nolock", ""},        {MF_NOACL, ",noacl", ""},
        {MF_NORDIRPLUS, ",nordirplus", ""},  {MF_UNSHARED, ",nosharecache", ""},
        {MF_NORESVPORT, ",noresvport", ""},
    };
    for (const auto& f : nfs_info) seq_puts(m, (s->mount_flags & f.flag) ? f.on : f.off);
    seq_printf(m, ",proto=%s", rpc_peeraddr2str(s->rpc, DS_NETID));
    // Version 4's well-known port is its default; versions 2 and 3 ask rpcbind.
    if (s->port != (clp->rpc_ops->version == 4 ? 2049 : 0)) seq_printf(m, ",port=%u", s->port);
    // timeo= counts tenths of a second, so a first time-out of 60 * HZ jiffies prints as 600.
    // nfs_remount uses the same formula to go back to option units.
    seq_printf(m, ",timeo=%lu", 10 * s->timeout.initial_timeout / HZ);
    seq_printf(m, ",retrans=%u", s->timeout.retry_count);
    seq_printf(m, ",sec=%s", flavour_name(s->rpc->auth->pseudoflavor));
    if (clp->rpc_ops->version == 4) {
        seq_printf(m, ",clientaddr=%s", clp->own_address);
    } else if (!(s->mount_flags & MF_LEGACY_INTERFACE)) {
        const auto* m6 = reinterpret_cast<const sockaddr_in6*>(s->mountd_addr.raw);
        const int mfam = s->mountd_addr.sa.sa_family;
        if (mfam == AF_INET)
            seq_printf(m, ",mountaddr=%pI4", &s->mountd_addr.sin.sin_addr.s_addr);
        else if (mfam == AF_INET6)
            seq_printf(m, ",mountaddr=%pI6c", &m6->sin6_addr);
        else if (showdefaults)
            seq_puts(m, ",mountaddr=unspecified");
        if (s->mountd_version || showdefaults) seq_printf(m, ",mountvers=%u", s->mountd_version);
        // 0xffff is what PORT_UNSPEC becomes when cut to 16 bits, so it is treated as not given,
        // like 0.
        if ((s->mountd_port && s->mountd_port != 0xffff) || showdefaults)
            seq_printf(m, ",mountport=%u", s->mountd_port);
        const bool mudp = s->mountd_protocol == XPRT_TRANSPORT_UDP;
        const bool known = mudp || s->mountd_protocol == XPRT_TRANSPORT_TCP;
        // The name joins transport and address family, such as "udp" over IPv4 or "tcp6" over
        // IPv6, in the form that mountproto= reads back.
        if (known && (mfam == AF_INET || mfam == AF_INET6))
            seq_printf(m, ",mountproto=%s%s", mudp ? "udp" : "tcp", mfam == AF_INET6 ? "6" : "");
        else if (showdefaults)
            seq_puts(m, ",mountproto=auto");
    }
    if (s->options & OPT_FSCACHE) seq_puts(m, ",fsc");
    if (s->options & OPT_MIGRATION) seq_puts(m, ",migration");
    // NONEG is set for both "pos" and "none", so it decides whether to print at all, and the
    // second bit picks the word.
    if (s->mount_flags & MF_LOOKUP_CACHE_NONEG)
        seq_puts(m, (s->mount_flags & MF_LOOKUP_CACHE_NONE) ? ",lookupcache=none" : ",lookupcache=pos");
    const u32 ll = s->mount_flags & (MF_LOCAL_FLOCK | MF_LOCAL_FCNTL);
    seq_puts(m, ll == (MF_LOCAL_FLOCK | MF_LOCAL_FCNTL) ? ",local_lock=all"
                : ll == MF_LOCAL_FLOCK                 ? ",local_lock=flock"
                : ll == MF_LOCAL_FCNTL                 ? ",local_lock=posix"
                                                       : ",local_lock=none");
}

// The server's address is added here and not in nfs_show_mount_options, so other callers of that
// function get the text without it.
int nfs_show_options(seq_file* m, dentry* root) {
    nfs_server* s = NFS_SB(root->d_sb);
    nfs_show_mount_options(m, s, false);
    seq_printf(m, ",addr=%s", rpc_peeraddr2str(s->owner_client->rpc, DS_ADDR));
    return 0;
}

// Checks that the remount text asks for nothing different from the live mount. The parsed record
// starts as a copy of the live values, so options not mentioned compare equal. The record exists
// only for this comparison: nothing in it is written back to the server, even on success.
int nfs_remount(super_block* sb, int* flags, char* data) {
    ignore_result(sync_filesystem(sb));
    nfs_server* s = NFS_SB(sb);
    if (!data) return 0;
    // Binary records cannot say which values were given.
    if (nfs_is_mount_record(data, s->owner_client->rpc_ops->version)) return 0;
    auto* p = static_cast<nfs_parsed_mount*>(kzalloc(sizeof(nfs_parsed_mount), GFP_KERNEL));
    if (!p) return -ENOMEM;
    // Live values are converted to option units, seconds for cache times and tenths of a second
    // for timeo, because the parser stores what the user types. Version and address matter during
    // parsing too, as the minorversion=, migration and proto= checks read them.
    p->flags = s->mount_flags;
    p->rsize = s->rsize;
    p->wsize = s->wsize;
    p->retrans = s->timeout.retry_count;
    p->timeo = static_cast<u32>(10 * s->timeout.initial_timeout / HZ);
    p->selected_flavour = s->rpc->auth->pseudoflavor;
    p->auth_info = s->auth_info;
    p->acregmin = s->acregmin / HZ;
    p->acregmax = s->acregmax / HZ;
    p->acdirmin = s->acdirmin / HZ;
    p->acdirmax = s->acdirmax / HZ;
    p->server_part.port = s->port;
    p->version = s->owner_client->rpc_ops->version;
    p->minor_version = s->owner_client->minor_version;
    memcpy(&p->server_part.address, &s->owner_client->server_addr, s->owner_client->server_addrlen);
    p->server_part.addrlen = s->owner_client->server_addrlen;
    int err = -EINVAL;
    if (nfs_parse_mount_options(data, p)) {
        // Since the flags began as the live ones, a mount that already has noac keeps synchronous
        // writes even if the remount text does not repeat the word.
        if (p->flags & MF_NOAC) *flags |= MS_SYNCHRONOUS;
        // Flag bits that are clear in this mask may differ without making the remount fail; a
        // change in any other bit gives -EINVAL.
        constexpr u32 mask = 0xfff7e839;
        const bool same =
            (p->flags & mask) == (s->mount_flags & mask) && p->rsize == s->rsize && p->wsize == s->wsize &&
            p->version == s->owner_client->rpc_ops->version &&
            p->minor_version == s->owner_client->minor_version && p->retrans == s->timeout.retry_count &&
            p->selected_flavour == s->rpc->auth->pseudoflavor && p->acregmin == s->acregmin / HZ &&
            p->acregmax == s->acregmax / HZ && p->acdirmin == s->acdirmin / HZ &&
            p->acdirmax == s->acdirmax / HZ && p->timeo == 10 * s->timeout.initial_timeout / HZ &&
            p->server_part.port == s->port && p->server_part.addrlen == s->owner_client->server_addrlen &&
            nfs_sockaddr_match_ipaddr(&p->server_part.address.sa, &s->owner_client->server_addr.sa);
        err = same ? 0 : -EINVAL;
    }
    // Reached whether parsing worked or not, because a failed parse can leave strings in the
    // record.
    nfs_free_parsed(p);
    kfree(p);
    return err;
}

// ---- binary mount records ----

namespace {

// The mount program's legacy record, as its words lie in this machine's
// order; later versions only add fields at the end.
struct nfs_mount_record {
    // This layout is shared with user space, so fields must not be moved or resized. New ones can
    // only follow the last.
    u32 version;
    u32 fd;
    u8 old_root[32];
    u32 flags;
    u32 rsize, wsize, timeo, retrans;
    u32 acregmin, acregmax, acdirmin, acdirmax;
    // Held as bytes and not as a sockaddr_in, so it is copied into the parsed address before its
    // family or port is read.
    u8 addr[16];  // family, port (network order), IPv4 address, zeros
    char hostname[256];
    u32 namlen;
    u32 bsize;
    u16 root_size;
    u8 root_data[64];
    u16 pad;
    u32 pseudoflavor;
    char context[257];
};
// These checks stop the build if a change to a type or to the padding moves a field away from
// where the mount program puts it. For example, flags sits at 40: two words of 4 bytes and then
// the 32-byte handle.
static_assert(__builtin_offsetof(nfs_mount_record, flags) == 40);
static_assert(__builtin_offsetof(nfs_mount_record, addr) == 76);
static_assert(__builtin_offsetof(nfs_mount_record, hostname) == 92);
static_assert(__builtin_offsetof(nfs_mount_record, namlen) == 348);
static_assert(__builtin_offsetof(nfs_mount_record, root_size) == 356);
static_assert(__builtin_offsetof(nfs_mount_record, pseudoflavor) == 424);
static_assert(__builtin_offsetof(nfs_mount_record, context) == 428);

// Both records carry the transfer sizes, the time-out and the cache times
// in the same order.
template <class Record>
void copy_sizes_and_times(nfs_parsed_mount* p, const Record& r) {
    p->rsize = r.rsize;
    p->wsize = r.wsize;
    p->timeo = r.timeo;
    p->retrans = r.retrans;
    p->acregmin = r.acregmin;
    p->acregmax = r.acregmax;
    p->acdirmin = r.acdirmin;
    p->acdirmax = r.acdirmax;
}

}  // namespace

// Reads a binary record of version 1 to 6 (the whole data page, so every
// field can be read whatever the version) into the defaulted record and
// the root handle.
int nfs_read_mount_record(const void* data, nfs_parsed_mount* p, nfs_fh* fh) {
    nfs_mount_record r;
    // Working on a local copy lets the fields that older versions lack be overwritten below
    // without changing the caller's page.
    memcpy(&r, data, sizeof(r));
    const u32 v = r.version;
    if (v < 1 || v > 6) return -EINVAL;
    // Only the low 16 bits are taken from the record; the flags this code manages itself are added
    // at the end.
    u32 flags = r.flags & 0xffff;
    // From here each version test replaces a field that the record's version did not have yet,
    // since its bytes hold nothing meaningful. These steps must come before the fields are used.
    if (v < 2) r.namlen = 0;
    if (v < 3) r.bsize = 0;
    // Up to version 4 the record has no flavour of its own to fix.
    if (v <= 4 && (flags & MF_SECFLAVOUR)) return -EINVAL;
    if (v < 4) {
        if (flags & MF_VER3) return -EINVAL;
        r.root_size = 32;
        memcpy(r.root_data, r.old_root, 32);
        flags |= MF_SECFLAVOUR;  // no flavour to negotiate
    }
    if (v < 5) r.pseudoflavor = RPC_AUTH_UNIX;
    if (v < 6) r.context[0] = 0;
    if (flags & MF_VER3) {
        // A version 3 handle has a variable length. It is checked before the copy because
        // root_data holds 64 bytes; a version 2 handle is always 32 and needs no test.
        if (r.root_size == 0 || r.root_size > 64) return -EINVAL;
        p->version = 3;
        fh->length = r.root_size;
        memcpy(fh->bytes, r.root_data, r.root_size);
    } else {
        p->version = 2;
        fh->length = 32;
        memcpy(fh->bytes, r.old_root, 32);
    }
    // A name that does not end inside its field is refused, not read on.
    if (!memchr(r.hostname, 0, sizeof(r.hostname))) return -EINVAL;
    // A security context is not supported here, so any non-empty one is refused. Records below
    // version 6 had theirs emptied above and pass.
    if (r.context[0]) return -EINVAL;
    sockaddr_in* sin = &p->server_part.address.sin;
    memcpy(sin, r.addr, sizeof(r.addr));
    if (!usable_server_address(&p->server_part.address)) return -EINVAL;
    p->server_part.addrlen = sizeof(r.addr);
    p->server_part.port = ntohs(sin->sin_port);
    p->server_part.transport = (flags & MF_TCP) ? XPRT_TRANSPORT_TCP : XPRT_TRANSPORT_UDP;
    p->server_part.hostname = kstrdup(r.hostname, GFP_KERNEL);
    if (!p->server_part.hostname) return -ENOMEM;
    p->flags = flags | MF_LEGACY_INTERFACE;
    // The two local lock bits follow the no-lock-manager flag, matching what "nolock" does in
    // text. Whatever the record had in those bits is overwritten.
    if (flags & MF_NONLM)
        p->flags |= MF_LOCAL_FLOCK | MF_LOCAL_FCNTL;
    else
        p->flags &= ~(MF_LOCAL_FLOCK | MF_LOCAL_FCNTL);
    copy_sizes_and_times(p, r);
    p->namlen = r.namlen;
    p->bsize = r.bsize;
    p->selected_flavour = (flags & MF_SECFLAVOUR) ? r.pseudoflavor : RPC_AUTH_UNIX;
    // The root handle came with the record, so the mount server does not have to be asked for it.
    p->need_mount = false;
    return 0;
}

// Tells a binary record from option text by its first word, which is the version. Text does not
// look like a number this small: "vers" reads as 0x73726576 on a little-endian machine. The data
// must not be null and must have four readable bytes, so nfs_remount tests for null first.
bool nfs_is_mount_record(const void* data, u32 version) {
    const u32 first = *static_cast<const u32*>(data);
    return version == 4 ? first == 1 : first >= 1 && first <= 6;
}

namespace {

// The "nfs4" type's legacy record: strings and arrays are (length,
// pointer) pairs into the mount program's memory.
struct nfs4_user_string {
    u32 len;
    // A user-space address held in 32 bits, which keeps the record the same size whatever the
    // kernel's pointer size. user_ptr widens it with zeros.
    u32 ptr;
};
struct nfs4_mount_record {
    u32 version;
    u32 flags;
    u32 rsize, wsize, timeo, retrans;
    u32 acregmin, acregmax, acdirmin, acdirmax;
    nfs4_user_string client_addr, mnt_path, hostname;
    u32 host_addrlen;
    u32 host_addr;
    u32 proto;
    u32 auth_flavourlen;
    u32 auth_flavours;
};
static_assert(__builtin_offsetof(nfs4_mount_record, client_addr) == 40);
static_assert(__builtin_offsetof(nfs4_mount_record, host_addrlen) == 64);
// Every member is built from u32, so there is no padding: 40 bytes of numbers, three 8-byte
// strings up to 64, then five words make 84.
static_assert(sizeof(nfs4_mount_record) == 84);

// MF_SOFT, MF_INTR, MF_NOCTO, MF_NOAC, MF_STRICTLOCK and MF_UNSHARED.
constexpr u32 NFS4_MOUNT_FLAGMASK = 0x9033;

const void* user_ptr(u32 p) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(p)); }

// Copies a counted user string into a kernel string and replaces *out only when all has worked, so
// on error the old value stays. max does not count the NUL. An empty string is accepted and stored
// as "".
int copy_user_string(char** out, const nfs4_user_string& s, u32 max) {
    // Tested before the allocation: it bounds the size user space can ask for and keeps s.len + 1
    // from wrapping to 0.
    if (s.len > max) return -ENAMETOOLONG;
    char* c = static_cast<char*>(kmalloc(s.len + 1, GFP_KERNEL));
    if (!c) return -ENOMEM;
    // copy_from_user returns the number of bytes it could not copy, so any non-zero result is a
    // fault.
    if (copy_from_user(c, user_ptr(s.ptr), s.len)) {
        kfree(c);
        return -EFAULT;
    }
    c[s.len] = 0;
    kfree(*out);
    *out = c;
    return 0;
}

}  // namespace

// Fills the record from version 4's binary form, following its pointers into user memory. Returns
// 0 or a negative errno. Errors after the first string copy leave strings in the record, which the
// caller must release with nfs_free_parsed.
int nfs4_read_mount_record(const void* data, nfs_parsed_mount* p) {
    nfs4_mount_record r;
    memcpy(&r, data, sizeof(r));
    if (r.version != 1) return -EINVAL;
    // The length comes from user space, so it is held to the size of the destination before it is
    // used for the copy.
    if (r.host_addrlen == 0 || r.host_addrlen > sizeof(p->server_part.address)) return -EINVAL;
    if (copy_from_user(&p->server_part.address, user_ptr(r.host_addr), r.host_addrlen)) return -EFAULT;
    if (!usable_server_address(&p->server_part.address)) return -EINVAL;
    p->server_part.addrlen = r.host_addrlen;
    p->server_part.port = ntohs(p->server_part.address.sin.sin_port);  // the same place for both families
    // There is room for one flavour, so a longer list is refused and not cut short. With none
    // given, RPC_AUTH_UNIX stands.
    if (r.auth_flavourlen > 1) return -EINVAL;
    p->selected_flavour = RPC_AUTH_UNIX;
    if (r.auth_flavourlen &&
        copy_from_user(&p->selected_flavour, user_ptr(r.auth_flavours), sizeof(p->selected_flavour)))
        return -EFAULT;
    int err = copy_user_string(&p->server_part.hostname, r.hostname, 255);
    // The limits of 255 and 4096 are the ones nfs_complete_mount applies to a version 4 text
    // mount.
    if (!err) err = copy_user_string(&p->server_part.export_path, r.mnt_path, 4096);
    if (!err) err = copy_user_string(&p->client_address, r.client_addr, 16);
    if (err) return err;
    // Bits outside the mask are dropped silently, so a record that sets them still mounts.
    p->flags = r.flags & NFS4_MOUNT_FLAGMASK;
    copy_sizes_and_times(p, r);
    if (r.proto == XPRT_TRANSPORT_UDP) return -EINVAL;
    // Any protocol number other than UDP or 256 becomes TCP, including 0.
    p->server_part.transport = r.proto == 256 ? 256 : XPRT_TRANSPORT_TCP;
    return 0;
}

}  // namespace nfs
