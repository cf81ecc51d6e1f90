// Keyed values for the connection tables: one compression of the MD5
// block function over the connection's addresses, with a 64-byte secret
// as the block, so that the values cannot be guessed from outside.
#include <net/secure_seq.h>
#include <ulvek/compiler.h>
#include <ulvek/cryptohash.h>
#include <ulvek/export.h>
#include <ulvek/random.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/timekeeping.h>

namespace {

constexpr unsigned kSecretWords = MD5_MESSAGE_BYTES / 4;

constinit u32 net_secret[kSecretWords] = {};
constinit bool net_secret_done = false;
constinit spinlock net_secret_lock = {};

// Filled on first use rather than at start-up, when the random pool has
// had time to gather something.
void net_secret_init() {
    if (likely(read_once(net_secret_done))) return;
    unsigned long flags;
    spin_lock_irqsave(&net_secret_lock, flags);
    if (!net_secret_done) {
        get_random_bytes(net_secret, sizeof(net_secret));
        smp_wmb();
        write_once(net_secret_done, true);
    }
    spin_unlock_irqrestore(&net_secret_lock, flags);
}

}  // namespace

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport) {
    net_secret_init();
    smp_rmb();
    u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, dport ^ net_secret[14], net_secret[15]};
    md5_transform(hash, net_secret);
    return hash[0];
}
EXPORT_SYMBOL(secure_ipv4_port_ephemeral);

namespace {

// The IPv6 values: the source address as the state, the secret plus the
// destination address and `extra` (the ports) as the block.
u32 ipv6_keyed(const u32* saddr, const u32* daddr, u32 extra) {
    net_secret_init();
    smp_rmb();
    u32 hash[MD5_DIGEST_WORDS] = {saddr[0], saddr[1], saddr[2], saddr[3]};
    u32 block[kSecretWords];
    for (unsigned i = 0; i < 4; i++) block[i] = net_secret[i] + daddr[i];
    block[4] = net_secret[4] + extra;
    for (unsigned i = 5; i < kSecretWords; i++) block[i] = net_secret[i];
    md5_transform(hash, block);
    return hash[0];
}

}  // namespace

u32 secure_ipv6_port_ephemeral(const u32* saddr, const u32* daddr, u16 dport) {
    return ipv6_keyed(saddr, daddr, dport);
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);

u32 secure_tcpv6_sequence_number(const u32* saddr, const u32* daddr, u16 sport, u16 dport) {
    // The same wall clock as the IPv4 numbers: a step every 64 ns.
    return ipv6_keyed(saddr, daddr, (static_cast<u32>(sport) << 16) + dport) + static_cast<u32>(ktime_get_real() >> 6);
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport) {
    net_secret_init();
    smp_rmb();
    u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, (static_cast<u32>(sport) << 16) + dport, net_secret[15]};
    md5_transform(hash, net_secret);
    // The wall-clock part moves a step every 64 ns.
    return hash[0] + static_cast<u32>(ktime_get_real() >> 6);
}
EXPORT_SYMBOL(secure_tcp_sequence_number);
