// ethtool requests: a driver's settings, information, dumps, statistics
// with their names and offload features, exchanged with user memory
// through the interface request's pointer. Every command runs under RTNL,
// bracketed by the driver's begin and complete.
#include <asm/uaccess.h>
#include <net/dev_ioctl.h>
#include <uapi/ulvek/sockios.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/mm.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/random.h>
#include <ulvek/spinlock.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

// Each request enters through dev_ethtool, which finds the device, checks the privilege, calls the
// driver's begin and hands the command to dispatch. Dispatch either calls a driver slot through
// the small copy helpers, runs one of the longer handlers, or looks the command up in the table of
// single-feature commands. Handlers that change features edit only wanted_features and let
// __netdev_update_features work out the result; dev_ethtool then compares the features before and
// after and sends one notice. The receive hash key is separate: it is made once and shared by its
// callers.
constinit u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];

void netdev_rss_key_fill(void* buffer, unsigned len) {
    // Asking for more than the key holds is a caller's bug and stops the kernel instead of reading
    // past the array.
    BUG_ON(len > sizeof(netdev_rss_key));
    static constinit bool made = false;
    static constinit DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    // The first caller makes the key under the lock and later ones reuse it. Every caller
    // therefore gets the same bytes, a shorter request simply being a prefix of a longer one.
    if (!made) {
        get_random_bytes(netdev_rss_key, sizeof(netdev_rss_key));
        made = true;
    }
    spin_unlock(&lock);
    memcpy(buffer, netdev_rss_key, len);
}
EXPORT_SYMBOL(netdev_rss_key_fill);

namespace {


enum : u32 {
    GSET = 0x01, SSET, GDRVINFO, GREGS, GWOL, SWOL, GMSGLVL, SMSGLVL, NWAY_RST, GLINK, GEEPROM, SEEPROM,
    // The explicit value skips 0x0D, which has no command here. The rest count up from their
    // neighbours, so inserting or removing a name shifts all those after it.
    GCOALESCE = 0x0E, SCOALESCE, GRINGPARAM, SRINGPARAM, GPAUSEPARAM, SPAUSEPARAM, GRXCSUM, SRXCSUM, GTXCSUM,
    STXCSUM, GSG, SSG, TEST, GSTRINGS, PHYS_ID, GSTATS, GTSO, STSO, GPERMADDR, GUFO, SUFO, GGSO, SGSO, GFLAGS,
    SFLAGS, GPFLAGS, SPFLAGS, GRXFH, SRXFH, GGRO, SGRO, GRXRINGS, GRXCLSRLCNT, GRXCLSRULE, GRXCLSRLALL, SRXCLSRLDEL,
    SRXCLSRLINS, FLASHDEV, RESET, SRXNTUPLE, GRXNTUPLE, GSSET_INFO, GRXFHINDIR, SRXFHINDIR, GFEATURES, SFEATURES,
    GCHANNELS, SCHANNELS, SET_DUMP, GET_DUMP_FLAG, GET_DUMP_DATA, GET_TS_INFO, GMODULEINFO, GMODULEEEPROM, GEEE,
    SEEE, GRSSH, SRSSH, GTUNABLE, STUNABLE,
};
// Pins three points of the numbering, which user programs rely on; a name added or dropped ahead
// of them stops the build.
static_assert(STUNABLE == 0x49 && GFEATURES == 0x3A && GET_TS_INFO == 0x41);

// Commands any user may issue: they only read.
constexpr u32 open_commands[] = {GSET, GDRVINFO, GMSGLVL, GLINK, GCOALESCE, GRINGPARAM, GPAUSEPARAM, GRXCSUM,
                                 GTXCSUM, GSG, GSTRINGS, GSTATS, GTSO, GPERMADDR, GUFO, GGSO, GFLAGS, GPFLAGS,
                                 GRXFH, GRXRINGS, GRXCLSRLCNT, GRXCLSRULE, GRXCLSRLALL, GSSET_INFO, GRXFHINDIR,
                                 GFEATURES, GCHANNELS, GET_TS_INFO, GEEE, GRSSH, GTUNABLE, GGRO};

constexpr int ETH_SS_FEATURES = 4;
constexpr int ETH_SS_RSS_HASH_FUNCS = 5;
// Matches the rows of the string table below, where a row's index is the feature's bit number.
// Adding a feature means changing both.
constexpr int NETDEV_FEATURE_COUNT = 45;
// Bits 10, 12 and 13.
constexpr u64 NETIF_F_NEVER_CHANGE = 0x3400;  // vlan-challenged, lockless, netns-local

// Empty names keep the place of bits without a published name, so that later rows stay at their
// bit numbers. For example, "rx-checksum" is row 34, the bit that GRXCSUM uses.
const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro", "tx-tcp-segmentation",
    "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation", "tx-tcp6-segmentation",
    "tx-fcoe-segmentation", "tx-gre-segmentation", "", "tx-ipip-segmentation", "tx-sit-segmentation",
    "tx-udp_tnl-segmentation", "", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "fcoe-mtu", "rx-ntuple-filter",
    "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all", "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", "l2-fwd-offload", "busy-poll", "hw-switch-offload",
};
const char rss_hash_func_strings[2][ETH_GSTRING_LEN] = {"toeplitz", "xor"};

// Builds a mask from bit numbers: bits(1, 3, 4, 30) gives 0x4000001A. The shift is done on 64 bits
// because feature numbers go past 31.
template <typename... B>
constexpr u64 bits(B... b) {
    return ((u64{1} << b) | ... | 0);
}

// The single-feature commands and the feature bits each covers.
struct feature_group {
    u32 get, set;
    u64 mask;
};
constexpr feature_group feature_groups[] = {
    {GRXCSUM, SRXCSUM, bits(34)}, {GTXCSUM, STXCSUM, bits(1, 3, 4, 30)}, {GSG, SSG, bits(0)},
    {GTSO, STSO, bits(16, 19, 20)}, {GUFO, SUFO, bits(17)}, {GGSO, SGSO, bits(11)}, {GGRO, SGRO, bits(14)},
};

// The legacy flags word: its bits and the feature bits they stand for.
constexpr struct {
    // The flag and the feature bit agree for 7, 8 and 15, but the last two flags, 27 and 28, stand
    // for features 32 and 33, which a 32-bit word cannot hold at their own positions.
    u32 flag;
    int feature;
} legacy_flags[] = {{1u << 7, 7}, {1u << 8, 8}, {1u << 15, 15}, {1u << 27, 32}, {1u << 28, 33}};

void* user_ptr(const interface_request* ifr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(ifr->data)); }
// Variable-length data follows its header directly in user memory, so handlers reach it with the
// header's size as the offset.
void* user_at(void* base, size_t off) { return static_cast<char*>(base) + off; }

// A record filled by the driver, with its command set, copied out.
template <typename Rec, typename Fill>
int get_record(void* useraddr, u32 cmd, Fill fill) {
    // Zeroed first, so fields the driver leaves alone reach the user as zeros and not as old stack
    // contents.
    Rec rec = {};
    rec.cmd = cmd;
    int err = fill(&rec);
    // Only negative results stop the copy; a positive one from the driver is treated as success.
    if (err < 0) return err;
    return copy_to_user(useraddr, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// A record copied in and handed to the driver.
template <typename Rec, typename Apply>
int set_record(void* useraddr, Apply apply) {
    Rec rec;
    // The driver sees a kernel copy, so what it checks cannot be changed by the user while it
    // works. Its return value goes back as it is, and nothing is copied out.
    if (copy_from_user(&rec, useraddr, sizeof(rec))) return -EFAULT;
    return apply(&rec);
}

int get_value(void* useraddr, u32 cmd, u32 value) {
    ethtool_value v = {cmd, value};
    return copy_to_user(useraddr, &v, sizeof(v)) ? -EFAULT : 0;
}

int read_value(void* useraddr, u32* value) {
    ethtool_value v;
    if (copy_from_user(&v, useraddr, sizeof(v))) return -EFAULT;
    *value = v.data;
    return 0;
}

// Without a driver slot, the bus and driver names come from the parent device; with neither, the
// command fails. The counts and lengths are then filled in whichever source was used.
int ethtool_get_drvinfo(net_device* dev, void* useraddr) {
    const ethtool_ops* ops = dev->ethtool_ops_;
    ethtool_drvinfo info = {};
    info.cmd = GDRVINFO;
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
        strlcpy(info.driver, dev->dev.parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->get_sset_count) {
        int rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        // A negative count means the driver does not have that set, so the field keeps its zero
        // and the whole request still succeeds.
        if (rc >= 0) info.n_priv_flags = static_cast<u32>(rc);
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0) info.n_stats = static_cast<u32>(rc);
        rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0) info.testinfo_len = static_cast<u32>(rc);
    }
    if (ops->get_regs_len) info.regdump_len = static_cast<u32>(ops->get_regs_len(dev));
    if (ops->get_eeprom_len) info.eedump_len = static_cast<u32>(ops->get_eeprom_len(dev));
    return copy_to_user(useraddr, &info, sizeof(info)) ? -EFAULT : 0;
}

int ethtool_get_regs(net_device* dev, void* useraddr) {
    const ethtool_ops* ops = dev->ethtool_ops_;
    if (!ops->get_regs || !ops->get_regs_len) return -EOPNOTSUPP;
    ethtool_regs regs;
    if (copy_from_user(&regs, useraddr, sizeof(regs))) return -EFAULT;
    int reglen = ops->get_regs_len(dev);
    if (reglen < 0) return reglen;
    // The user's length is cut to the driver's: asking for 4096 bytes of a 256-byte dump passes
    // 256 on. The buffer is still allocated at the driver's full length, so a driver writing all
    // its registers for a shorter request stays inside it.
    if (regs.len > static_cast<u32>(reglen)) regs.len = static_cast<u32>(reglen);
    // A length of zero leaves the buffer null, and the driver is then called only to fill the
    // header.
    void* buf = reglen ? kzalloc(static_cast<size_t>(reglen), GFP_KERNEL) : nullptr;
    if (reglen && !buf) return -ENOMEM;
    ops->get_regs(dev, &regs, buf);
    int ret = -EFAULT;
    if (!copy_to_user(useraddr, &regs, sizeof(regs)) &&
        (!buf || !copy_to_user(user_at(useraddr, sizeof(regs)), buf, regs.len)))
        ret = 0;
    kfree(buf);
    return ret;
}

using eeprom_io = int (*)(net_device*, ethtool_eeprom*, u8*);

// Moves an EEPROM range in pieces of at most a page; for reads the header
// goes back with the length moved.
int ethtool_eeprom_transfer(net_device* dev, void* useraddr, eeprom_io io, u32 total_len, bool write) {
    ethtool_eeprom eeprom;
    if (copy_from_user(&eeprom, useraddr, sizeof(eeprom))) return -EFAULT;
    if (eeprom.len == 0) return -EINVAL;
    // The sum is 32 bits wide: offset 0xFFFFFF00 with length 0x200 gives 0x100, which would pass
    // the range check below.
    if (eeprom.offset + eeprom.len <= eeprom.offset) return -EINVAL;  // wraps
    if (eeprom.offset + eeprom.len > total_len) return -EINVAL;
    // One page serves every piece, so a large request needs no allocation of its own size.
    auto* data = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!data) return -ENOMEM;
    u32 bytes_remaining = eeprom.len;
    void* userbuf = user_at(useraddr, sizeof(eeprom));
    int ret = 0;
    while (bytes_remaining > 0) {
        // With 4096-byte pages, a length of 5000 is moved as 4096 and then 904 bytes. The header
        // given to the driver describes just the current piece, with its own offset.
        eeprom.len = bytes_remaining < PAGE_SIZE ? bytes_remaining : static_cast<u32>(PAGE_SIZE);
        if (write && copy_from_user(data, userbuf, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        ret = io(dev, &eeprom, data);
        // Leaving before userbuf advances keeps a failed piece out of the count reported for
        // reads.
        if (ret) break;
        if (!write && copy_to_user(userbuf, data, eeprom.len)) {
            ret = -EFAULT;
            break;
        }
        userbuf = user_at(userbuf, eeprom.len);
        eeprom.offset += eeprom.len;
        bytes_remaining -= eeprom.len;
    }
    if (!write) {
        // The distance userbuf has moved is the number of bytes delivered. Starting at offset 100
        // with 5000 bytes read, offset ends at 5100 and goes back to 100 here. This runs after an
        // error too, so the user learns how much arrived before it.
        u32 moved = static_cast<u32>(static_cast<char*>(userbuf) - static_cast<char*>(user_at(useraddr, sizeof(eeprom))));
        eeprom.len = moved;
        eeprom.offset -= moved;
        if (copy_to_user(useraddr, &eeprom, sizeof(eeprom))) ret = -EFAULT;
    }
    kfree(data);
    return ret;
}

// Feature and hash-function names come from the tables above; other sets belong to the driver.
// Both driver slots are required, which is why ethtool_get_strings can call get_strings unchecked
// once the count is not negative.
int sset_count(net_device* dev, u32 sset) {
    const ethtool_ops* ops = dev->ethtool_ops_;
    if (sset == ETH_SS_FEATURES) return NETDEV_FEATURE_COUNT;
    if (sset == ETH_SS_RSS_HASH_FUNCS) return 2;
    if (ops->get_sset_count && ops->get_strings) return ops->get_sset_count(dev, static_cast<int>(sset));
    return -EOPNOTSUPP;
}

int ethtool_get_strings(net_device* dev, void* useraddr) {
    struct {
        u32 cmd, string_set, len;
    } gstrings;
    if (copy_from_user(&gstrings, useraddr, sizeof(gstrings))) return -EFAULT;
    int count = sset_count(dev, gstrings.string_set);
    if (count < 0) return count;
    // The caller's own len is ignored and replaced, so its buffer must already have room for the
    // full set. For the features that is 45 names of 32 bytes, 1440 in all.
    gstrings.len = static_cast<u32>(count);
    size_t bytes = size_t{gstrings.len} * ETH_GSTRING_LEN;
    // An empty set still allocates one byte, so a null pointer can only mean that memory ran out.
    auto* data = static_cast<u8*>(kzalloc(bytes ? bytes : 1, GFP_KERNEL));
    if (!data) return -ENOMEM;
    if (gstrings.string_set == ETH_SS_FEATURES)
        memcpy(data, netdev_features_strings, sizeof(netdev_features_strings));
    else if (gstrings.string_set == ETH_SS_RSS_HASH_FUNCS)
        memcpy(data, rss_hash_func_strings, sizeof(rss_hash_func_strings));
    else
        dev->ethtool_ops_->get_strings(dev, gstrings.string_set, data);
    int ret = -EFAULT;
    if (!copy_to_user(useraddr, &gstrings, sizeof(gstrings)) &&
        !copy_to_user(user_at(useraddr, sizeof(gstrings)), data, bytes))
        ret = 0;
    kfree(data);
    return ret;
}

int ethtool_get_sset_info(net_device* dev, void* useraddr) {
    struct {
        u32 cmd, reserved;
        u64 sset_mask;
    } info;
    if (copy_from_user(&info, useraddr, sizeof(info))) return -EFAULT;
    u64 mask = info.sset_mask;
    // An empty mask succeeds without writing anything back.
    if (!mask) return 0;
    // One slot for each bit of the mask, so the loop cannot overrun it.
    u32 counts[64];
    int n = 0;
    info = {GSSET_INFO, 0, 0};
    for (u32 set = 0; set < 64; set++) {
        if (!(mask & (u64{1} << set))) continue;
        int rc = sset_count(dev, set);
        // A set that is not offered loses its bit in the returned mask and gets no count. Asking
        // for 0x32 (sets 1, 4 and 5) on a driver without set 1 returns mask 0x30 and the two
        // counts 45 and 2, packed in ascending order of set.
        if (rc < 0) continue;
        info.sset_mask |= u64{1} << set;
        counts[n++] = static_cast<u32>(rc);
    }
    if (copy_to_user(useraddr, &info, sizeof(info))) return -EFAULT;
    return copy_to_user(user_at(useraddr, sizeof(info)), counts, static_cast<size_t>(n) * sizeof(u32)) ? -EFAULT : 0;
}

// Self-test results and statistics: a header with its count, then count
// 64-bit values.
template <typename Hdr, u32 Hdr::*count_field, typename Run>
int ethtool_u64_array(net_device* dev, void* useraddr, int sset, Run run) {
    // The dispatcher has already checked that get_sset_count exists; a new caller has to do the
    // same.
    int count = dev->ethtool_ops_->get_sset_count(dev, sset);
    if (count < 0) return count;
    // A driver that offers the set but has nothing in it.
    WARN_ON_AT(count == 0, "net/core/ethtool", __LINE__);
    Hdr hdr;
    if (copy_from_user(&hdr, useraddr, sizeof(hdr))) return -EFAULT;
    // The template argument names the header field that carries the count: len for the self-test,
    // n_stats for statistics. The driver's count replaces the user's value, so the user's buffer
    // must have been sized for it beforehand.
    hdr.*count_field = static_cast<u32>(count);
    auto* data = static_cast<u64*>(kcalloc(count ? static_cast<size_t>(count) : 1, sizeof(u64), GFP_KERNEL));
    if (!data) return -ENOMEM;
    run(&hdr, data);
    int ret = -EFAULT;
    if (!copy_to_user(useraddr, &hdr, sizeof(hdr)) &&
        !copy_to_user(user_at(useraddr, sizeof(hdr)), data, static_cast<size_t>(count) * sizeof(u64)))
        ret = 0;
    kfree(data);
    return ret;
}

int ethtool_get_perm_addr(net_device* dev, void* useraddr) {
    struct {
        u32 cmd, size;
    } epaddr;
    if (copy_from_user(&epaddr, useraddr, sizeof(epaddr))) return -EFAULT;
    // Room for fewer bytes than the address is an error, not a cut-off copy. With more room, size
    // comes back as the real length.
    if (epaddr.size < dev->addr_len) return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (copy_to_user(useraddr, &epaddr, sizeof(epaddr))) return -EFAULT;
    return copy_to_user(user_at(useraddr, sizeof(epaddr)), dev->perm_addr, epaddr.size) ? -EFAULT : 0;
}

int set_feature_group(net_device* dev, void* useraddr, u64 mask) {
    u32 value;
    if (int err = read_value(useraddr, &value)) return err;
    // Bits the device cannot switch are dropped silently, so a group may change in part. If only
    // bits 1 and 4 of the transmit checksum group are switchable, the mask becomes 0x12; the
    // command fails only when none is left.
    mask &= dev->hw_features;
    if (!mask) return -EOPNOTSUPP;
    if (value)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    // The wish is recorded above; this call decides which of the wanted features become active, so
    // they may differ afterwards.
    __netdev_update_features(dev);
    return 0;
}

u32 legacy_flags_of(const net_device* dev) {
    u32 flags = 0;
    for (auto& f : legacy_flags)
        if (dev->features & (u64{1} << f.feature)) flags |= f.flag;
    return flags;
}

// All or nothing, unlike the single-feature commands: nothing is stored unless each flag that
// would change can be changed.
int __ethtool_set_flags(net_device* dev, u32 data) {
    u32 allowed = 0;
    u64 features = 0, mask = 0;
    for (auto& f : legacy_flags) {
        allowed |= f.flag;
        mask |= u64{1} << f.feature;
        if (data & f.flag) features |= u64{1} << f.feature;
    }
    if (data & ~allowed) return -EINVAL;
    // Only differences from the active state count, so repeating a fixed flag's present value is
    // accepted. With only feature 7 active, a word of 0x180 changes feature 8 alone.
    u64 changed = (features ^ dev->features) & mask;
    // A mix of changeable and fixed bits is an invalid request, while a request touching only
    // fixed bits is unsupported.
    if (changed & ~dev->hw_features) return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
    dev->wanted_features = (dev->wanted_features & ~changed) | (features & changed);
    __netdev_update_features(dev);
    return 0;
}

// Each block describes 32 features, one bit per feature in every word. Feature 34 is bit 2 of the
// second block.
struct feature_block_get {
    u32 available, requested, active, never_changed;
};
struct feature_block_set {
    u32 valid, requested;
};

int ethtool_get_features(net_device* dev, void* useraddr) {
    struct {
        u32 cmd, size;
    } hdr;
    if (copy_from_user(&hdr, useraddr, sizeof(hdr))) return -EFAULT;
    // The user's size limits the blocks copied out, and zero is allowed. The header still reports
    // 2, so a caller can ask with no room and learn how much it needs.
    u32 copy = hdr.size < 2 ? hdr.size : 2;
    feature_block_get blocks[2];
    for (int i = 0; i < 2; i++) {
        int shift = 32 * i;
        blocks[i] = {static_cast<u32>(dev->hw_features >> shift), static_cast<u32>(dev->wanted_features >> shift),
                     static_cast<u32>(dev->features >> shift), static_cast<u32>(NETIF_F_NEVER_CHANGE >> shift)};
    }
    hdr = {GFEATURES, 2};
    if (copy_to_user(useraddr, &hdr, sizeof(hdr))) return -EFAULT;
    return copy_to_user(user_at(useraddr, sizeof(hdr)), blocks, copy * sizeof(blocks[0])) ? -EFAULT : 0;
}

int ethtool_set_features(net_device* dev, void* useraddr) {
    struct {
        u32 cmd, size;
    } hdr;
    if (copy_from_user(&hdr, useraddr, sizeof(hdr))) return -EFAULT;
    // Setting needs exactly both blocks, whereas reading accepts any size.
    if (hdr.size != 2) return -EINVAL;
    feature_block_set blocks[2];
    if (copy_from_user(blocks, user_at(useraddr, sizeof(hdr)), sizeof(blocks))) return -EFAULT;
    u64 valid = blocks[0].valid | u64{blocks[1].valid} << 32;
    u64 wanted = blocks[0].requested | u64{blocks[1].requested} << 32;
    constexpr u64 existing = (u64{1} << NETDEV_FEATURE_COUNT) - 1;
    // valid names the bits the caller wants to set. Including a fixed property, or a bit at 45 or
    // above, refuses the whole request before anything changes.
    if (valid & (NETIF_F_NEVER_CHANGE | ~existing)) return -EINVAL;
    int ret = 0;
    // Bits that exist but cannot be switched on this device are left out, and the rest still take
    // effect.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= 1;  // some bits cannot be changed
    }
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    __netdev_update_features(dev);
    if ((dev->wanted_features ^ dev->features) & valid) ret |= 2;  // some did not take
    // A positive result is a set of notes and not an error: 3 means that some bits were ignored
    // and some others did not reach the state asked for.
    return ret;
}

int ethtool_reset(net_device* dev, void* useraddr) {
    if (!dev->ethtool_ops_->reset) return -EOPNOTSUPP;
    ethtool_value reset;
    if (copy_from_user(&reset, useraddr, sizeof(reset))) return -EFAULT;
    // The driver gets the address of the flag word and may update it; on success the word goes
    // back to the user as the driver left it.
    int ret = dev->ethtool_ops_->reset(dev, &reset.data);
    if (ret) return ret;
    return copy_to_user(useraddr, &reset, sizeof(reset)) ? -EFAULT : 0;
}

// The dump's data: at most the length the driver gave for it and the
// caller's room, the record then saying how much follows it.
int ethtool_get_dump_data(net_device* dev, void* useraddr) {
    const ethtool_ops* ops = dev->ethtool_ops_;
    if (!ops->get_dump_flag || !ops->get_dump_data) return -EOPNOTSUPP;
    ethtool_dump dump, info = {GET_DUMP_FLAG, 0, 0, 0};
    if (copy_from_user(&dump, useraddr, sizeof dump)) return -EFAULT;
    // The driver first says how long its dump is, in a record separate from the user's request.
    if (int err = ops->get_dump_flag(dev, &info)) return err;
    const u32 user_len = dump.len;
    // A driver length of 8192 with room for 4096 gives a len of 4096, so 8192 bytes are allocated
    // and 4096 copied out. If either side is zero there is nothing to deliver, which is reported
    // as an error.
    u32 len = info.len < dump.len ? info.len : dump.len;
    if (!len) return -EFAULT;
    dump.len = len;
    // Room for the whole dump: a driver may write all of it whatever it
    // was asked for.
    void* data = vzalloc(info.len);
    if (!data) return -ENOMEM;
    int ret = ops->get_dump_data(dev, &dump, data);
    WARN_ON_AT(dump.len != len && dump.len != user_len, "net/core/ethtool", __LINE__);
    // Whatever the driver says it wrote, no more than len bytes go out.
    dump.len = len;
    if (!ret && (copy_to_user(useraddr, &dump, sizeof dump) ||
                 copy_to_user(user_at(useraddr, sizeof dump), data, len)))
        ret = -EFAULT;
    vfree(data);
    return ret;
}

int ethtool_get_ts_info(net_device* dev, void* useraddr) {
    return get_record<ethtool_ts_info>(useraddr, GET_TS_INFO, [dev](ethtool_ts_info* info) {
        if (dev->ethtool_ops_->get_ts_info) return dev->ethtool_ops_->get_ts_info(dev, info);
        info->so_timestamping = 0x18;  // software receive and software stamps
        // An index of -1 says that the device has no hardware clock.
        info->phc_index = -1;
        return 0;
    });
}

// Commands that need a driver slot; a missing slot is -EOPNOTSUPP.
int dispatch(net_device* dev, u32 cmd, void* useraddr) {
    const ethtool_ops* ops = dev->ethtool_ops_;
    switch (cmd) {
    case GSET:
        return get_record<ethtool_cmd>(useraddr, GSET, [dev](ethtool_cmd* c) { return __ethtool_get_settings(dev, c); });
    case SSET:
        if (!ops->set_settings) return -EOPNOTSUPP;
        return set_record<ethtool_cmd>(useraddr, [&](ethtool_cmd* c) { return ops->set_settings(dev, c); });
    case GDRVINFO:
        return ethtool_get_drvinfo(dev, useraddr);
    case GREGS:
        return ethtool_get_regs(dev, useraddr);
    case GWOL:
        if (!ops->get_wol) return -EOPNOTSUPP;
        return get_record<ethtool_wolinfo>(useraddr, GWOL, [&](ethtool_wolinfo* w) {
            ops->get_wol(dev, w);
            return 0;
        });
    case SWOL:
        if (!ops->set_wol) return -EOPNOTSUPP;
        return set_record<ethtool_wolinfo>(useraddr, [&](ethtool_wolinfo* w) { return ops->set_wol(dev, w); });
    case GMSGLVL:
        if (!ops->get_msglevel) return -EOPNOTSUPP;
        return get_value(useraddr, GMSGLVL, ops->get_msglevel(dev));
    case SMSGLVL: {
        if (!ops->set_msglevel) return -EOPNOTSUPP;
        u32 level;
        if (int err = read_value(useraddr, &level)) return err;
        ops->set_msglevel(dev, level);
        return 0;
    }
    case NWAY_RST:
        if (!ops->nway_reset) return -EOPNOTSUPP;
        return ops->nway_reset(dev);
    case GLINK:
        if (!ops->get_link) return -EOPNOTSUPP;
        // An interface that is not running reports no link without asking the driver, and any
        // nonzero answer becomes 1.
        return get_value(useraddr, GLINK, netif_running(dev) && ops->get_link(dev));
    case GEEPROM:
    case SEEPROM: {
        eeprom_io io = cmd == GEEPROM ? ops->get_eeprom : ops->set_eeprom;
        // Writes need the length slot as well, since the requested range is checked against it in
        // both directions.
        if (!ops->get_eeprom_len || !io) return -EOPNOTSUPP;
        int len = ops->get_eeprom_len(dev);
        if (len <= 0) return -EOPNOTSUPP;
        return ethtool_eeprom_transfer(dev, useraddr, io, static_cast<u32>(len), cmd == SEEPROM);
    }
    case GCOALESCE:
        if (!ops->get_coalesce) return -EOPNOTSUPP;
        return get_record<ethtool_coalesce>(useraddr, GCOALESCE, [&](ethtool_coalesce* c) { return ops->get_coalesce(dev, c); });
    case SCOALESCE:
        if (!ops->set_coalesce) return -EOPNOTSUPP;
        return set_record<ethtool_coalesce>(useraddr, [&](ethtool_coalesce* c) { return ops->set_coalesce(dev, c); });
    case GRINGPARAM:
        if (!ops->get_ringparam) return -EOPNOTSUPP;
        return get_record<ethtool_ringparam>(useraddr, GRINGPARAM, [&](ethtool_ringparam* r) {
            ops->get_ringparam(dev, r);
            return 0;
        });
    case SRINGPARAM:
        if (!ops->set_ringparam) return -EOPNOTSUPP;
        return set_record<ethtool_ringparam>(useraddr, [&](ethtool_ringparam* r) { return ops->set_ringparam(dev, r); });
    case GPAUSEPARAM:
        if (!ops->get_pauseparam) return -EOPNOTSUPP;
        return get_record<ethtool_pauseparam>(useraddr, GPAUSEPARAM, [&](ethtool_pauseparam* p) {
            ops->get_pauseparam(dev, p);
            return 0;
        });
    case SPAUSEPARAM:
        if (!ops->set_pauseparam) return -EOPNOTSUPP;
        return set_record<ethtool_pauseparam>(useraddr, [&](ethtool_pauseparam* p) { return ops->set_pauseparam(dev, p); });
    case TEST:
        if (!ops->self_test || !ops->get_sset_count) return -EOPNOTSUPP;
        return ethtool_u64_array<ethtool_test, &ethtool_test::len>(dev, useraddr, ETH_SS_TEST,
                                               [&](ethtool_test* t, u64* data) { ops->self_test(dev, t, data); });
    case GSTRINGS:
        return ethtool_get_strings(dev, useraddr);
    case GSTATS:
        if (!ops->get_ethtool_stats || !ops->get_sset_count) return -EOPNOTSUPP;
        return ethtool_u64_array<ethtool_stats, &ethtool_stats::n_stats>(dev, useraddr, ETH_SS_STATS, [&](ethtool_stats* s, u64* data) {
            ops->get_ethtool_stats(dev, s, data);
        });
    case GPERMADDR:
        return ethtool_get_perm_addr(dev, useraddr);
    case GFLAGS:
        return get_value(useraddr, GFLAGS, legacy_flags_of(dev));
    case SFLAGS: {
        u32 flags;
        if (int err = read_value(useraddr, &flags)) return err;
        return __ethtool_set_flags(dev, flags);
    }
    case GPFLAGS:
        if (!ops->get_priv_flags) return -EOPNOTSUPP;
        return get_value(useraddr, GPFLAGS, ops->get_priv_flags(dev));
    case SPFLAGS: {
        if (!ops->set_priv_flags) return -EOPNOTSUPP;
        u32 flags;
        if (int err = read_value(useraddr, &flags)) return err;
        return ops->set_priv_flags(dev, flags);
    }
    case RESET:
        return ethtool_reset(dev, useraddr);
    case GSSET_INFO:
        return ethtool_get_sset_info(dev, useraddr);
    case GFEATURES:
        return ethtool_get_features(dev, useraddr);
    case SFEATURES:
        return ethtool_set_features(dev, useraddr);
    case GCHANNELS:
        if (!ops->get_channels) return -EOPNOTSUPP;
        return get_record<ethtool_channels>(useraddr, GCHANNELS, [&](ethtool_channels* c) {
            ops->get_channels(dev, c);
            return 0;
        });
    case SCHANNELS:
        if (!ops->set_channels) return -EOPNOTSUPP;
        return set_record<ethtool_channels>(useraddr, [&](ethtool_channels* c) { return ops->set_channels(dev, c); });
    case GET_TS_INFO:
        return ethtool_get_ts_info(dev, useraddr);
    case SET_DUMP:
        if (!ops->set_dump) return -EOPNOTSUPP;
        // The driver only receives the record; the resulting flag and length are read with
        // GET_DUMP_FLAG.
        return set_record<ethtool_dump>(useraddr, [&](ethtool_dump* d) { return ops->set_dump(dev, d); });
    case GET_DUMP_FLAG:
        if (!ops->get_dump_flag) return -EOPNOTSUPP;
        return get_record<ethtool_dump>(useraddr, GET_DUMP_FLAG, [&](ethtool_dump* d) { return ops->get_dump_flag(dev, d); });
    case GET_DUMP_DATA:
        return ethtool_get_dump_data(dev, useraddr);
    case GEEE:
        if (!ops->get_eee) return -EOPNOTSUPP;
        return get_record<ethtool_eee>(useraddr, GEEE, [&](ethtool_eee* e) { return ops->get_eee(dev, e); });
    case SEEE:
        if (!ops->set_eee) return -EOPNOTSUPP;
        return set_record<ethtool_eee>(useraddr, [&](ethtool_eee* e) { return ops->set_eee(dev, e); });
    default:
        break;
    }
    // The paired on and off commands are left to this table, so a new pair needs only a row there.
    // A get answers 1 if even one bit of its group is active: with just feature 1 on, GTXCSUM
    // returns 1.
    for (const feature_group& g : feature_groups) {
        if (cmd == g.get) return get_value(useraddr, cmd, (dev->features & g.mask) ? 1 : 0);
        if (cmd == g.set) return set_feature_group(dev, useraddr, g.mask);
    }
    // Receive classification and hashing, firmware flashing, module
    // EEPROMs, tunables and identify: no driver here offers them.
    return -EOPNOTSUPP;
}

}  // namespace

// Also usable from elsewhere in the kernel, with RTNL held. It clears the caller's record itself,
// so the caller need not prepare it.
int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd) {
    ASSERT_RTNL();
    if (!dev->ethtool_ops_->get_settings) return -EOPNOTSUPP;
    memset(cmd, 0, sizeof(*cmd));
    cmd->cmd = GSET;
    return dev->ethtool_ops_->get_settings(dev, cmd);
}

// Differs from the fallback in ethtool_get_ts_info by 0x02, software transmit stamps. It has the
// shape of the driver's get_ts_info slot and sets only two fields, relying on the caller to have
// zeroed the rest.
int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info) {
    info->so_timestamping = 0x1A;  // software transmit, software receive, software stamps
    info->phc_index = -1;
    return 0;
}

int dev_ethtool(net* ns, interface_request* ifr) {
    net_device* dev = __dev_get_by_name(ns, ifr->name);
    // A device that is registered but marked not present is treated like one that does not exist,
    // so its driver is not called.
    if (!dev || !netif_device_present(dev)) return -ENODEV;
    void* useraddr = user_ptr(ifr);
    u32 cmd;
    // Each request record starts with its command word, so this is read alone before the record's
    // type is known.
    if (copy_from_user(&cmd, useraddr, sizeof(cmd))) return -EFAULT;
    bool open = false;
    for (u32 c : open_commands) open |= c == cmd;
    // Commands missing from the open list need the capability, so a new command stays restricted
    // until it is added there.
    if (!open && !capable(CAP_NET_ADMIN)) return -EPERM;
    const ethtool_ops* ops = dev->ethtool_ops_;
    if (ops->begin) {
        int rc = ops->begin(dev);
        // After a failed begin, complete is not called; once begin succeeds, it runs whatever the
        // command returned.
        if (rc < 0) return rc;
    }
    // Taken after begin and compared after complete, so a change made by the command is announced
    // even when the command itself returned an error.
    netdev_features_t old_features = dev->features;
    int rc = dispatch(dev, cmd, useraddr);
    if (ops->complete) ops->complete(dev);
    if (old_features != dev->features) netdev_features_change(dev);
    return rc;
}
