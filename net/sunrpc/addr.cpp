// Socket addresses to and from presentation text and rpcbind universal
// addresses ("address.port-high.port-low").
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>
#include <ulvek/inet.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/netdevice.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>

namespace {

// Converts IPv4 and IPv6 socket addresses to text and back, with or without a port. Failure is
// reported as a zero length or a null pointer, not as an error code. Parsing picks the family by
// looking for a colon and hands the text to pton4 or pton6. The universal-address functions build
// on the same helpers and add or strip the port, written as two decimal bytes at the end. A scope
// is written and accepted for link-local IPv6 addresses only, and universal addresses are written
// without it.
constexpr size_t IPV6_SCOPE_ID_LEN = 12;

bool v6_any(const in6_addr& a) {
    for (u8 b : a.s6_addr)
        if (b) return false;
    return true;
}
bool v6_loopback(const in6_addr& a) {
    for (int i = 0; i < 15; i++)
        if (a.s6_addr[i]) return false;
    return a.s6_addr[15] == 1;
}
bool v6_mapped(const in6_addr& a) {
    for (int i = 0; i < 10; i++)
        if (a.s6_addr[i]) return false;
    return a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
}
// Compares the top ten bits: a second byte from 0x80 to 0xbf passes the mask, 0xc0 does not.
bool v6_linklocal(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

// Tries the short forms before the general one, so that a mapped IPv4 address ends in dotted
// decimal.
size_t rpc_ntop6_noscopeid(const sockaddr_in6* sin6, char* buf, size_t buflen) {
    const in6_addr& a = sin6->sin6_addr;
    int n;
    if (v6_any(a))
        n = snprintf(buf, buflen, "::");
    else if (v6_loopback(a))
        n = snprintf(buf, buflen, "::1");
    else if (v6_mapped(a))
        n = snprintf(buf, buflen, "::ffff:%pI4", &a.s6_addr[12]);
    else
        n = snprintf(buf, buflen, "%pI6c", &a);
    // snprintf returns the length the full text would have had, so a value of buflen or more means
    // the text was cut and counts as failure.
    return n > 0 && static_cast<size_t>(n) < buflen ? static_cast<size_t>(n) : 0;
}

// Appends the scope id only to a link-local address whose id isn't zero; other addresses come out
// without it.
size_t ntop6(const sockaddr_in6* sin6, char* buf, size_t buflen) {
    size_t len = rpc_ntop6_noscopeid(sin6, buf, buflen);
    if (!len) return 0;
    if (!v6_linklocal(sin6->sin6_addr) || !sin6->sin6_scope_id) return len;
    // Large enough for any id: the percent sign and at most ten digits make 11 characters.
    char scope[IPV6_SCOPE_ID_LEN + 1];
    const int rc = snprintf(scope, sizeof(scope), "%c%u", '%', sin6->sin6_scope_id);
    if (rc <= 0 || static_cast<size_t>(rc) > IPV6_SCOPE_ID_LEN) return 0;
    // The extra one is for the terminator: 25 characters of address and 2 of scope need a buffer
    // of 28.
    if (len + static_cast<size_t>(rc) + 1 > buflen) return 0;
    strcpy(buf + len, scope);
    return len + static_cast<size_t>(rc);
}

size_t pton4(const char* buf, size_t buflen, sockaddr* sap, size_t salen) {
    auto* sin = reinterpret_cast<sockaddr_in*>(sap);
    // Refuses a destination too small for the structure before the memset below writes to it.
    if (buflen > 16 || salen < sizeof(sockaddr_in)) return 0;
    memset(sap, 0, sizeof(sockaddr_in));
    if (in4_pton(buf, static_cast<int>(buflen), reinterpret_cast<u8*>(&sin->sin_addr.s_addr), '\0', nullptr) == 0)
        return 0;
    sin->sin_family = AF_INET;
    return sizeof(sockaddr_in);
}

// Accepts the text after the percent sign as an interface name or a decimal index, and stores the
// id only if one of them matched.
bool parse_scope(net* ns, const char* delim, const char* end, sockaddr_in6* sin6) {
    if (*delim != '%') return false;
    if (!v6_linklocal(sin6->sin6_addr)) return false;
    const size_t len = static_cast<size_t>(end - delim - 1);
    // The input is bounded by its length and need not be terminated, while the lookups below need
    // a proper string.
    char* p = kstrndup(delim + 1, len, GFP_KERNEL);
    if (!p) return false;
    u32 scope = 0;
    bool ok = false;
    // Names are tried first, so an interface that is itself called 3 wins over index 3. The lookup
    // takes a reference on the device, which is dropped once the index has been read.
    net_device* dev = dev_get_by_name(ns, p);
    if (dev) {
        scope = static_cast<u32>(dev->ifindex);
        dev_put(dev);
        ok = true;
    } else if (kstrtou32(p, 10, &scope) == 0) {
        ok = true;
    }
    kfree(p);
    if (ok) sin6->sin6_scope_id = scope;
    return ok;
}

size_t pton6(net* ns, const char* buf, size_t buflen, sockaddr* sap, size_t salen) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(sap);
    if (buflen > 60 || salen < sizeof(sockaddr_in6)) return 0;
    memset(sap, 0, sizeof(sockaddr_in6));
    const char* delim;
    if (in6_pton(buf, static_cast<int>(buflen), sin6->sin6_addr.s6_addr, '%', &delim) == 0) return 0;
    // When parsing stopped at the end of the text there is no scope to read. Anything left over
    // must be a valid scope, or the whole address is refused.
    if (delim != buf + buflen && !parse_scope(ns, delim, buf + buflen, sin6)) return 0;
    sin6->sin6_family = AF_INET6;
    return sizeof(sockaddr_in6);
}

}  // namespace

extern "C" {

// Writes the address without its port. A buffer too small for the text and its terminator gives 0,
// as does an unknown family.
size_t rpc_ntop(const sockaddr* sap, char* buf, size_t buflen) {
    switch (sap->sa_family) {
    case AF_INET: {
        const int n = snprintf(buf, buflen, "%pI4", &reinterpret_cast<const sockaddr_in*>(sap)->sin_addr.s_addr);
        return n > 0 && static_cast<size_t>(n) < buflen ? static_cast<size_t>(n) : 0;
    }
    case AF_INET6:
        return ntop6(reinterpret_cast<const sockaddr_in6*>(sap), buf, buflen);
    }
    return 0;
}
EXPORT_SYMBOL(rpc_ntop);

size_t rpc_pton(net* ns, const char* buf, size_t buflen, sockaddr* sap, size_t salen) {
    // A colon can't occur in dotted IPv4 text, so finding one settles the family.
    for (size_t i = 0; i < buflen; i++)
        if (buf[i] == ':') return pton6(ns, buf, buflen, sap, salen);
    return pton4(buf, buflen, sap, salen);
}
EXPORT_SYMBOL(rpc_pton);

// Returns a string allocated with gfp that the caller must free, or null on failure.
char* rpc_sockaddr2uaddr(const sockaddr* sap, gfp_t gfp) {
    char addrbuf[RPCBIND_MAXUADDRLEN];
    char portbuf[9];
    u16 port;
    switch (sap->sa_family) {
    case AF_INET: {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sap);
        if (snprintf(addrbuf, sizeof(addrbuf), "%pI4", &sin->sin_addr.s_addr) <= 0) return nullptr;
        port = ntohs(sin->sin_port);
        break;
    }
    case AF_INET6: {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sap);
        if (!rpc_ntop6_noscopeid(sin6, addrbuf, sizeof(addrbuf))) return nullptr;
        port = ntohs(sin6->sin6_port);
        break;
    }
    default:
        return nullptr;
    }
    // Port 2049 gives ".8.1", as 2049 is 8 * 256 + 1. The longest result, ".255.255", fills
    // portbuf exactly with its terminator.
    const int n = snprintf(portbuf, sizeof(portbuf), ".%u.%u", port >> 8, port & 0xff);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(portbuf)) return nullptr;
    // Keeps the strcat within addrbuf, terminator included.
    if (strlen(addrbuf) + static_cast<size_t>(n) >= sizeof(addrbuf)) return nullptr;
    strcat(addrbuf, portbuf);
    return kstrdup(addrbuf, gfp);
}
EXPORT_SYMBOL(rpc_sockaddr2uaddr);

// Reverses rpc_sockaddr2uaddr by cutting the two port bytes off the end and parsing the rest as an
// address. Input longer than the local buffer allows is refused.
size_t rpc_uaddr2sockaddr(net* ns, const char* uaddr, size_t uaddr_len, sockaddr* sap, size_t salen) {
    char buf[RPCBIND_MAXUADDRLEN + 1];
    if (uaddr_len > RPCBIND_MAXUADDRLEN) return 0;
    memcpy(buf, uaddr, uaddr_len);
    buf[uaddr_len] = '\0';
    // Working from the end finds the low byte first. Each dot is then overwritten with a
    // terminator, so the next search finds the one before it and finally only the address remains.
    char* c = strrchr(buf, '.');
    if (!c) return 0;
    u8 portlo, porthi;
    if (kstrtou8(c + 1, 10, &portlo)) return 0;
    *c = '\0';
    c = strrchr(buf, '.');
    if (!c) return 0;
    if (kstrtou8(c + 1, 10, &porthi)) return 0;
    *c = '\0';
    // For an ending of ".8.1" this is 8 << 8 | 1, which is 2049.
    const u16 port = static_cast<u16>((porthi << 8) | portlo);
    const size_t len = rpc_pton(ns, buf, strlen(buf), sap, salen);
    if (!len) return 0;
    // The port is set only after rpc_pton, which clears the whole structure before filling it.
    if (sap->sa_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(sap)->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    if (sap->sa_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(sap)->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}
EXPORT_SYMBOL(rpc_uaddr2sockaddr);

}  // extern "C"
