// Mount options: the device name //host/share[/prefix] and the option
// text, parsed into a cifs_volume_info from which the mount picks or makes
// its connection, session and tree connection.
#include <ulvek/cred.h>
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/inet.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

#include "cifsglob.h"

namespace cifs {

namespace {

// A longer option text is cut at this length by the copy in cifs_parse_mount_options, without a
// message.
constexpr unsigned CIFS_MAX_OPTION_TEXT = 4096;
// This limit is inclusive: a name of 256 characters passes and one of 257 is refused. The domain
// limit below works the other way, as 255 characters pass and 256 do not.
constexpr unsigned CIFS_MAX_USERNAME_LEN = 256;
constexpr unsigned CIFS_MAX_DOMAINNAME_LEN = 256;

// Callers pass prefixes that end in "=", which keeps names with a common beginning apart: "user="
// does not match "username=x", nor "ver=" match "vers=x".
bool starts(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

// A number with the usual base prefixes; false when it is none.
bool get_number(const char* s, unsigned long* out) {
    // Base 0 lets the text choose its base: "0x1F" is hexadecimal, "0755" octal, and "755" decimal
    // (01363 in octal), which matters for the mode options. On failure *out is left as it was.
    unsigned long long v;
    if (!*s || kstrtoull(s, 0, &v)) return false;
    // Keeping values within 32 bits means the callers' casts to u32 lose nothing.
    if (v > 0xffffffffULL) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

// Returns null when memory runs out; the caller has to turn that into its own error.
char* dup_value(const char* v) {
    char* s = kstrdup(v, GFP_KERNEL);
    if (!s) pr_warn("Could not allocate temporary buffer\n");
    return s;
}

// Parses an IPv4 or IPv6 text (ending at the length or a backslash; an
// IPv6 one may carry "%" and its scope id) into addr: 1, or 0 for no
// address.
int cifs_convert_address(cifs_sockaddr* dst, const char* src, int len) {
    u8 a[16];
    const char* end;
    // The whole address is cleared, port and scope id included, so a port must be set after this
    // call. A failed call does not bring back the earlier contents.
    memset(dst, 0, sizeof(*dst));
    if (in4_pton(src, len, a, '\\', &end) > 0) {
        dst->sin.sin_family = AF_INET;
        memcpy(&dst->sin.sin_addr, a, 4);
        return 1;
    }
    // The search is bounded by len because src may run on past it: the host part of a UNC name is
    // passed without a terminator of its own.
    const char* pct = static_cast<const char*>(memchr(src, '%', static_cast<size_t>(len)));
    // For "fe80::1%2" len is 9 and the "%" stands at 7, so 7 characters are parsed as the address
    // and slen below becomes 9 - 7 - 1 = 1, leaving "2" as the scope.
    const int alen = pct ? static_cast<int>(pct - src) : len;
    if (in6_pton(src, alen, a, '\\', &end) <= 0) return 0;
    dst->sin6.sin6_family = AF_INET6;
    memcpy(&dst->sin6.sin6_addr, a, 16);
    if (pct) {
        const int slen = len - alen - 1;
        // An empty scope is refused, and 12 digits are the most that fit the buffer with its
        // terminator.
        if (slen <= 0 || slen > 12) return 0;
        char scope[13];
        memcpy(scope, pct + 1, static_cast<size_t>(slen));
        scope[slen] = 0;
        unsigned id;
        // The scope has to be a number; an interface name fails here. The family and address are
        // already filled in by then, so callers must go by the return value and not by the
        // contents of dst.
        if (kstrtouint(scope, 0, &id)) return 0;
        dst->sin6.sin6_scope_id = id;
    }
    return 1;
}

// The device name: two separators, the host, a separator, the share, and
// an optional prefix path behind it.
int cifs_parse_devname(const char* devname, cifs_volume_info* vol) {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // The tests run left to right and stop at the first that fails, so a short string is not read
    // past its terminator. A third separator in a row would mean an empty host and is refused.
    if (!devname || !is_sep(devname[0]) || !is_sep(devname[1]) || is_sep(devname[2]) || !devname[2])
        return -EINVAL;
    const char* p = devname + 2;
    while (*p && !is_sep(*p)) p++;
    if (!*p) return -EINVAL;
    p++;
    // The share name must not be empty, so "//host/" and "//host//x" both fail.
    if (!*p || is_sep(*p)) return -EINVAL;
    while (*p && !is_sep(*p)) p++;
    // The UNC part ends where the share ends. "//srv/pub/a/b" gives unclen 9, a unc of "\\srv\pub"
    // and a prefix path of "a/b".
    const size_t unclen = p - devname;
    vol->unc = static_cast<char*>(kmalloc(unclen + 1, GFP_KERNEL));
    if (!vol->unc) return -ENOMEM;
    // Either separator is accepted on input, but the stored name has backslashes alone, which
    // later searches of vol->unc rely on. The prefix path keeps its separators as typed.
    for (size_t k = 0; k < unclen; k++) vol->unc[k] = devname[k] == '/' ? '\\' : devname[k];
    vol->unc[unclen] = 0;
    // A lone separator after the share is dropped, leaving prefix_path null.
    if (*p && p[1]) {
        vol->prefix_path = kstrdup(p + 1, GFP_KERNEL);
        // The unc already stored stays with vol, and cifs_cleanup_volume_info frees it.
        if (!vol->prefix_path) return -ENOMEM;
    }
    return 0;
}

// Options that just store one bool, compared as whole words. Opposite names share a field, so the
// later one in the option text wins. An option that touches a second field or a local of the
// parser, such as "nobrl" or "noforceuid", cannot go here and has its own branch in
// cifs_parse_mount_options.
const struct {
    const char* name;
    bool cifs_volume_info::*field;
    // The value to store, not whether the option is positive: "perm" stores false because the
    // field is noperm.
    bool value;
} flag_options[] = {
    {"user_xattr", &cifs_volume_info::nouser_xattr, false}, {"nouser_xattr", &cifs_volume_info::nouser_xattr, true},
    {"forceuid", &cifs_volume_info::forceuid, true},        {"forcegid", &cifs_volume_info::forcegid, true},
    {"noblocksend", &cifs_volume_info::noblocksend, true},  {"noautotune", &cifs_volume_info::noautotune, true},
    {"hard", &cifs_volume_info::hard, true},                {"nosoft", &cifs_volume_info::hard, true},
    {"soft", &cifs_volume_info::hard, false},               {"nohard", &cifs_volume_info::hard, false},
    {"perm", &cifs_volume_info::noperm, false},             {"noperm", &cifs_volume_info::noperm, true},
    {"sfu", &cifs_volume_info::sfu, true},                  {"nosfu", &cifs_volume_info::sfu, false},
    {"nodfs", &cifs_volume_info::nodfs, true},              {"posixpaths", &cifs_volume_info::posixpaths, true},
    {"noposixpaths", &cifs_volume_info::posixpaths, false}, {"nounix", &cifs_volume_info::nounix, true},
    {"noulvek", &cifs_volume_info::nounix, true},           {"nocase", &cifs_volume_info::nocase, true},
    {"ignorecase", &cifs_volume_info::nocase, true},        {"brl", &cifs_volume_info::nobrl, false},
    {"forcemandatorylock", &cifs_volume_info::forcemand, true}, {"forcemand", &cifs_volume_info::forcemand, true},
    {"setuids", &cifs_volume_info::setuids, true},          {"nosetuids", &cifs_volume_info::setuids, false},
    {"dynperm", &cifs_volume_info::dynperm, true},          {"nodynperm", &cifs_volume_info::dynperm, false},
    {"intr", &cifs_volume_info::intr, true},                {"nointr", &cifs_volume_info::intr, false},
    {"nostrictsync", &cifs_volume_info::nostrictsync, true}, {"strictsync", &cifs_volume_info::nostrictsync, false},
    {"serverino", &cifs_volume_info::serverino, true},      {"noserverino", &cifs_volume_info::serverino, false},
    {"rwpidforward", &cifs_volume_info::rwpidforward, true}, {"cifsacl", &cifs_volume_info::cifsacl, true},
    {"nocifsacl", &cifs_volume_info::cifsacl, false},       {"acl", &cifs_volume_info::noacl, false},
    {"noacl", &cifs_volume_info::noacl, true},              {"locallease", &cifs_volume_info::locallease, true},
    {"sign", &cifs_volume_info::signing, true},             {"seal", &cifs_volume_info::seal, true},
    {"fsc", &cifs_volume_info::fsc, true},                  {"mfsymlinks", &cifs_volume_info::mfsymlinks, true},
    {"multiuser", &cifs_volume_info::multiuser, true},      {"nosharesock", &cifs_volume_info::nosharesock, true},
};

// Accepted without effect and matched by prefix, whatever the value. The share and prefix path
// come from the device name, so "unc=" or "prefixpath=" does not override them.
const char* const ignored_options[] = {
    "unc=", "target=", "path=", "prefixpath=", "cred=", "credentials=",
};
// Also accepted without effect, but matched as whole words.
const char* const ignored_words[] = {
    "cred", "credentials", "guest", "rw", "ro", "suid", "nosuid", "exec", "noexec", "nodev", "noauto", "dev",
    "mand", "nomand", "_netdev",
};

int parse_security(const char* v, cifs_volume_info* vol) {
    // Both fields are reset first, so the last "sec=" decides. It also replaces an earlier "sign":
    // "sign,sec=krb5" ends without signing, "sec=krb5,sign" with it.
    vol->security_type = sec_unspecified;
    vol->signing = false;
    static const struct {
        const char* name;
        int type;
        bool sign;
    } table[] = {
        {"krb5", sec_kerberos, false},
        {"krb5i", sec_kerberos, true},
        {"ntlmssp", sec_rawntlmssp, false},
        {"ntlmsspi", sec_rawntlmssp, true},
        {"ntlm", sec_ntlm, false},
        {"ntlmi", sec_ntlm, true},
        {"ntlmv2", sec_ntlmv2, false},
        {"nontlm", sec_ntlmv2, false},
        {"ntlmv2i", sec_ntlmv2, true},
    };
    for (const auto& t : table) {
        if (!strcmp(v, t.name)) {
            vol->security_type = t.type;
            vol->signing = t.sign;
            return 0;
        }
    }
    if (!strcmp(v, "none")) {
        // The type stays unspecified here; the anonymous flag makes cifs_get_volume_info drop the
        // user name instead of demanding one.
        vol->anonymous = true;
        return 0;
    }
    pr_err("CIFS: bad security option: %s\n", v);
    return -EINVAL;
}

// Operations and values are set as a pair and must stay matched. "3.0" and "3.02" share their
// operations and differ in the values. An unknown version leaves the pair that was there.
int parse_version(const char* v, cifs_volume_info* vol) {
    static const struct {
        const char* name;
        const smb_version_operations* ops;
        const smb_version_values* vals;
    } table[] = {
        {"1.0", &smb1_operations, &smb1_values},
        {"2.0", &smb20_operations, &smb20_values},
        {"2.1", &smb21_operations, &smb21_values},
        {"3.0", &smb30_operations, &smb30_values},
        {"3.02", &smb30_operations, &smb302_values},
    };
    for (const auto& t : table) {
        if (!strcmp(v, t.name)) {
            vol->dialect_ops = t.ops;
            vol->dialect_vals = t.vals;
            return 0;
        }
    }
    pr_err("Unknown vers= option specified: %s\n", v);
    return -EINVAL;
}

// Puts back the doubled commas of a password: ",," is one comma.
void unescape_commas(char* s) {
    // Works in place, as the writer never gets ahead of the reader. In "a,,b" the first comma is
    // copied and the second skipped, giving "a,b"; four commas become two, and a single comma
    // stays.
    char* w = s;
    for (char* r = s; *r; r++) {
        *w++ = *r;
        if (r[0] == ',' && r[1] == ',') r++;
    }
    *w = 0;
}

// Parses the device name, walks the options from left to right until the first error, then settles
// what depends on several options together. On failure vol may be partly filled and still belongs
// to the caller, which frees it.
int cifs_parse_mount_options(const char* mountdata, const char* devname, cifs_volume_info* vol) {
    if (!mountdata) return -EINVAL;
    // The loop writes terminators into the text, so it needs a copy of its own. The option and
    // value pointers point into this copy, which is why strings kept in vol are duplicated.
    char* text = kstrndup(mountdata, CIFS_MAX_OPTION_TEXT, GFP_KERNEL);
    if (!text) return -ENOMEM;
    char sep = ',';
    char* options = text;
    // "sep=;user=a;ro" makes ";" the separator, and parsing starts 5 characters in, at "user=a".
    // It is recognised at the very start of the text and nowhere else.
    if (starts(options, "sep=") && options[4]) {
        sep = options[4];
        options += 5;
    }
    int err = cifs_parse_devname(devname, vol);
    if (err) {
        pr_err("CIFS: Unable to parse devname\n");
        kfree(text);
        return -EINVAL;
    }
    // These are judged after the loop, so where "sloppy", "noforceuid" or "noforcegid" stands in
    // the text does not matter.
    bool sloppy = false, got_ip = false, noforceuid = false, noforcegid = false;
    char* unknown = nullptr;
    unsigned long port = 0;
    bool port_given = false;
    char* data = options;
    while (data && !err) {
        char* next = strchr(data, sep);
        if (next) *next++ = 0;
        char* opt = data;
        data = next;
        // Doubled or trailing separators and an empty text give empty options, which are skipped.
        if (!*opt) continue;
        // A password may hold the separator comma written twice.
        if ((starts(opt, "pass=") || starts(opt, "password=")) && sep == ',' && data && *data == ',') {
            // Puts back the comma that the split above overwrote. For "pass=a,,b,ro" the split
            // left "pass=a" and ",b,ro"; joined again, the scan goes on at "b,ro", cuts at the
            // single comma, and leaves "pass=a,,b" as the option and "ro" as the rest.
            data[-1] = ',';
            char* end = data + 1;
            for (;;) {
                char* c = strchr(end, ',');
                if (!c) {
                    // With no further comma the password runs to the end of the text, and the null
                    // ends the outer loop after this option.
                    end = nullptr;
                    break;
                }
                // Another pair still belongs to the password, so the scan steps over both commas.
                if (c[1] == ',') {
                    end = c + 2;
                    continue;
                }
                *c = 0;
                end = c + 1;
                break;
            }
            data = end;
        }
        // The first "=" splits name from value, so a value may contain more of them.
        char* eq = strchr(opt, '=');
        const char* val = eq ? eq + 1 : nullptr;
        bool matched = false;
        for (const auto& f : flag_options) {
            if (!strcmp(opt, f.name)) {
                vol->*f.field = f.value;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (!strcmp(opt, "noforceuid")) {
            vol->forceuid = false;
            noforceuid = true;
        } else if (!strcmp(opt, "noforcegid")) {
            vol->forcegid = false;
            noforcegid = true;
        } else if (!strcmp(opt, "mapposix")) {
            vol->mapposix = true;
            // At most one of the two mappings is on: choosing either clears the other, and the
            // "no" forms clear just their own.
            vol->mapchars = false;
        } else if (!strcmp(opt, "nomapposix")) {
            vol->mapposix = false;
        } else if (!strcmp(opt, "mapchars")) {
            vol->mapchars = true;
            vol->mapposix = false;
        } else if (!strcmp(opt, "nomapchars")) {
            vol->mapchars = false;
        } else if (!strcmp(opt, "nobrl") || !strcmp(opt, "nolock")) {
            vol->nobrl = true;
            // This looks at the mode as set so far, so a "file_mode=" further on in the text is
            // not adjusted.
            if (vol->file_mode == 03767) vol->file_mode = 07777;
        } else if (!strcmp(opt, "noac")) {
            pr_warn("CIFS: Mount option noac not supported. Instead set /proc/fs/cifs/LookupCacheEnabled to 0\n");
        } else if (!strcmp(opt, "sloppy")) {
            sloppy = true;
        } else if (val && (starts(opt, "backupuid=") || starts(opt, "backupgid=") || starts(opt, "uid=") ||
                           starts(opt, "cruid=") || starts(opt, "gid="))) {
            unsigned long n;
            // All ones passes get_number but is refused as an id.
            if (!get_number(val, &n) || n == 0xffffffffUL) {
                pr_err("CIFS: invalid %.*s value\n", static_cast<int>(eq - opt), opt);
                err = -EINVAL;
            } else if (starts(opt, "backupuid=")) {
                vol->backupuid = static_cast<u32>(n);
                vol->backupuid_set = true;
            } else if (starts(opt, "backupgid=")) {
                vol->backupgid = static_cast<u32>(n);
                vol->backupgid_set = true;
            } else if (starts(opt, "uid=")) {
                vol->local_uid = static_cast<u32>(n);
                vol->uid_specified = true;
            } else if (starts(opt, "cruid=")) {
                // Without this option key_uid keeps the caller's own uid, set in
                // cifs_get_volume_info. It has no "specified" flag and does not affect forceuid.
                vol->key_uid = static_cast<u32>(n);
            } else {
                vol->local_gid = static_cast<u32>(n);
                vol->gid_specified = true;
            }
        } else if (val && (starts(opt, "file_mode=") || starts(opt, "dirmode=") || starts(opt, "dir_mode="))) {
            unsigned long n;
            if (!get_number(val, &n)) {
                err = -EINVAL;
            } else if (starts(opt, "file_mode=")) {
                vol->file_mode = static_cast<u16>(n);
            } else {
                vol->dir_mode = static_cast<u16>(n);
            }
        } else if (val && starts(opt, "port=")) {
            // Port 0 is accepted and ends up the same as giving no port.
            if (!get_number(val, &port) || port > 65535) err = -EINVAL;
            port_given = true;
        } else if (val && (starts(opt, "rsize=") || starts(opt, "wsize="))) {
            unsigned long n;
            if (!get_number(val, &n)) err = -EINVAL;
            else if (opt[0] == 'r') vol->rsize = static_cast<u32>(n);
            else vol->wsize = static_cast<u32>(n);
        } else if (val && starts(opt, "actimeo=")) {
            unsigned long n;
            // Multiplying in 64 bits keeps the check itself from overflowing. 1073741 seconds
            // gives 1073741000, within the limit of 1073741824; one second more is refused.
            if (!get_number(val, &n) || static_cast<unsigned long long>(n) * 1000 > (1ULL << 30)) {
                pr_err("CIFS: attribute cache timeout too large\n");
                err = -EINVAL;
            } else {
                // attr_fresh compares this directly with a difference of jiffies. With 0 no
                // attributes count as fresh.
                vol->actimeo = static_cast<u32>(n * 1000);
            }
        } else if (!strcmp(opt, "user=") || !strcmp(opt, "username=")) {
            // An empty name asks for an anonymous mount. This test has to come before the prefix
            // test below, which would match the same text and store an empty name.
            vol->anonymous = true;
        } else if (val && (starts(opt, "user=") || starts(opt, "username="))) {
            if (strnlen(val, CIFS_MAX_USERNAME_LEN + 1) > CIFS_MAX_USERNAME_LEN) {
                pr_warn("CIFS: username too long\n");
                err = -EINVAL;
            } else {
                // A repeated option replaces the earlier value, and kfree accepts the null of a
                // first one.
                kfree(vol->username);
                vol->username = dup_value(val);
                if (!vol->username) err = -EINVAL;
            }
        } else if (val && (starts(opt, "pass=") || starts(opt, "password="))) {
            if (vol->password) {
                // The old password is overwritten before its memory goes back to the allocator;
                // memzero_explicit is not optimised away as a plain memset before a free could be.
                memzero_explicit(vol->password, strlen(vol->password));
                kfree(vol->password);
                // Without this, an empty new value would leave a pointer to freed memory, which
                // cifs_cleanup_volume_info would free again.
                vol->password = nullptr;
            }
            if (*val) {
                vol->password = kstrdup(val, GFP_KERNEL);
                if (!vol->password) {
                    pr_warn("CIFS: no memory for password\n");
                    err = -EINVAL;
                } else {
                    unescape_commas(vol->password);
                }
            }
        } else if (!strcmp(opt, "ip=") || !strcmp(opt, "addr=")) {
            // An empty address cancels an earlier one, so the host in the device name is used.
            got_ip = false;
        } else if (val && (starts(opt, "ip=") || starts(opt, "addr="))) {
            if (!cifs_convert_address(&vol->dest_addr, val, static_cast<int>(strlen(val)))) {
                pr_err("CIFS: bad ip= option (%s).\n", val);
                err = -EINVAL;
            }
            got_ip = true;
        } else if (val && (starts(opt, "dom=") || starts(opt, "domain=") || starts(opt, "workgroup="))) {
            if (strnlen(val, CIFS_MAX_DOMAINNAME_LEN) == CIFS_MAX_DOMAINNAME_LEN) {
                pr_warn("CIFS: domain name too long\n");
                err = -EINVAL;
            } else {
                kfree(vol->domain);
                vol->domain = kstrdup(val, GFP_KERNEL);
                if (!vol->domain) {
                    pr_warn("CIFS: no memory for domainname\n");
                    err = -EINVAL;
                }
            }
        } else if (val && starts(opt, "srcaddr=")) {
            if (!cifs_convert_address(&vol->src_addr, val, static_cast<int>(strlen(val)))) {
                pr_warn("CIFS: Could not parse srcaddr: %s\n", val);
                err = -EINVAL;
            }
        } else if (val && starts(opt, "iocharset=")) {
            if (strnlen(val, 1024) > 64) {
                pr_warn("CIFS: iocharset name too long.\n");
                err = -EINVAL;
            } else if (strncasecmp(val, "default", 7) != 0) {
                kfree(vol->iocharset);
                vol->iocharset = kstrdup(val, GFP_KERNEL);
                if (!vol->iocharset) {
                    pr_warn("CIFS: no memory for charset\n");
                    err = -EINVAL;
                }
            }
        } else if (val && starts(opt, "netbiosname=")) {
            // The name is padded with spaces to 15 characters and then terminated, so "box" is
            // followed by 12 spaces. Unlike the default taken from the host name, it is not
            // changed to upper case.
            memset(vol->source_nb_name, ' ', 15);
            vol->source_nb_name[15] = 0;
            size_t k = 0;
            for (; k < 15 && val[k]; k++) vol->source_nb_name[k] = val[k];
            // Here k is either 15 or the index of the terminator, so a nonzero character means
            // that some of the name was left over.
            if (val[k]) pr_warn("CIFS: netbiosname longer than 15 truncated.\n");
        } else if (val && starts(opt, "servern=")) {
            // All 16 bytes are spaces and at most 15 are replaced, so the last stays a space and
            // there is no terminator.
            memset(vol->target_nb_name, ' ', 16);
            size_t k = 0;
            for (; k < 15 && val[k]; k++) vol->target_nb_name[k] = val[k];
            if (val[k]) pr_warn("CIFS: server netbiosname longer than 15 truncated.\n");
        } else if (val && starts(opt, "ver=")) {
            // Checks the first character and stores nothing; the dialect is chosen by "vers=".
            if (val[0] != '1') {
                pr_warn("CIFS: Invalid version specified\n");
                err = -EINVAL;
            }
        } else if (val && starts(opt, "vers=")) {
            err = parse_version(val, vol);
        } else if (val && starts(opt, "sec=")) {
            err = parse_security(val, vol);
        } else if (val && starts(opt, "cache=")) {
            if (!strcmp(val, "loose")) {
                // Two flags stand for three modes, with both clear meaning loose. Every branch
                // sets both, so the last "cache=" wins.
                vol->cache_none = vol->cache_strict = false;
            } else if (!strcmp(val, "strict")) {
                vol->cache_strict = true;
                vol->cache_none = false;
            } else if (!strcmp(val, "none")) {
                vol->cache_none = true;
                vol->cache_strict = false;
            } else {
                pr_err("CIFS: bad cache= option: %s\n", val);
                err = -EINVAL;
            }
        } else {
            bool ignored = false;
            for (const char* w : ignored_words) ignored |= !strcmp(opt, w);
            for (const char* w : ignored_options) ignored |= starts(opt, w);
            // Only the first unknown option is kept for the message, and the loop goes on since
            // "sloppy" may still follow. An option that needs a value but has no "=", such as a
            // bare "uid", also lands here.
            if (!ignored && !unknown) unknown = opt;
        }
    }
    if (!err && unknown && !sloppy) {
        pr_err("CIFS: Unknown mount option \"%s\"\n", unknown);
        err = -EINVAL;
    }
    // The offset skips the two leading separators and the first character of the host, so the
    // search finds the separator before the share.
    if (!err && !strchr(vol->unc + 3, '\\')) err = -EINVAL;
    if (!err && !got_ip) {
        const char* host = vol->unc + 2;
        const char* slash = strchr(host, '\\');
        // The host must itself be a numeric address, as no name is looked up here. The length
        // stops the parser before the share.
        if (!cifs_convert_address(&vol->dest_addr, host, static_cast<int>(slash - host))) {
            pr_err("Unable to determine destination address.\n");
            err = -EINVAL;
        }
    }
    if (!err) {
        // The port goes in last because cifs_convert_address clears the whole address; this way
        // "port=" works on either side of "ip=".
        vol->port = port_given ? static_cast<u16>(port) : 0;
        cifs_set_port(&vol->dest_addr, vol->port);
        // "uid=" forces the owner unless "noforceuid" said otherwise.
        if (vol->uid_specified) {
            if (!noforceuid) vol->forceuid = true;
        } else if (vol->forceuid) {
            pr_notice("CIFS: ignoring forceuid mount option specified with no uid= option.\n");
            vol->forceuid = false;
        }
        if (vol->gid_specified) {
            if (!noforcegid) vol->forcegid = true;
        } else if (vol->forcegid) {
            pr_notice("CIFS: ignoring forcegid mount option specified with no gid= option.\n");
            vol->forcegid = false;
        }
    }
    // The unknown option's name points into this text, so it is freed only after the messages are
    // printed.
    kfree(text);
    return err ? -EINVAL : 0;
}

}  // namespace

// Accepts null and a partly filled vol: the structure starts zeroed, so strings that were not set
// are null, which kfree ignores.
void cifs_cleanup_volume_info(cifs_volume_info* vol) {
    if (!vol) return;
    kfree(vol->username);
    if (vol->password) {
        memzero_explicit(vol->password, strlen(vol->password));
        kfree(vol->password);
    }
    kfree(vol->unc);
    kfree(vol->domain);
    kfree(vol->iocharset);
    kfree(vol->prefix_path);
    kfree(vol);
}

// Fills in defaults, lets the options overwrite them, then checks the user and loads the character
// set. It returns an error pointer on failure, never null, so callers must test with IS_ERR.
cifs_volume_info* cifs_get_volume_info(char* mount_data, const char* devname) {
    // The zeroed memory also supplies the terminator after the 15 characters of source_nb_name.
    auto* vol = static_cast<cifs_volume_info*>(kzalloc(sizeof(cifs_volume_info), GFP_KERNEL));
    if (!vol) return static_cast<cifs_volume_info*>(ERR_PTR(-ENOMEM));
    // Defaults: the host name as NetBIOS name, the caller as owner.
    memset(vol->source_nb_name, ' ', 15);
    const char* nodename = init_uts_ns.nodename;
    for (int k = 0; k < 15 && nodename[k]; k++) vol->source_nb_name[k] = static_cast<char>(toupper(nodename[k]));
    vol->key_uid = vol->local_uid = current_uid();
    vol->local_gid = current_cred()->gid;
    vol->serverino = vol->cache_strict = vol->mapposix = vol->posixpaths = true;
    vol->file_mode = vol->dir_mode = 0755;
    // The same unit as "actimeo=" stores, so this default equals "actimeo=1".
    vol->actimeo = 1000;
    vol->dialect_ops = &smb30_operations;
    vol->dialect_vals = &smb302_values;
    int err = cifs_parse_mount_options(mount_data, devname, vol);
    if (!err) {
        // Anonymous wins over a user name wherever the two stood in the text; with neither, the
        // mount is refused.
        if (vol->anonymous) {
            kfree(vol->username);
            vol->username = nullptr;
        } else if (!vol->username) {
            pr_warn("No username specified\n");
            err = -EINVAL;
        }
    }
    if (!err) {
        vol->charset = vol->iocharset ? load_nls(vol->iocharset) : load_nls_default();
        // A character set that cannot be loaded fails the mount with a code of its own, unlike the
        // -EINVAL of a bad option.
        if (!vol->charset) err = -ELIBACC;
    }
    if (err) {
        cifs_cleanup_volume_info(vol);
        return static_cast<cifs_volume_info*>(ERR_PTR(err));
    }
    return vol;
}

}  // namespace cifs
