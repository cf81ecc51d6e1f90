// Classic BPF: the checker, the conversion to the internal instruction set,
// and socket filters (attach, detach, read back, run on each packet).
#include <asm/uaccess.h>
#include <net/flow_keys.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/filter.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/random.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

namespace {

using namespace cbpf;

// Every classic code a socket filter may use.
struct code_table {
    bool known[256];
};
constexpr code_table make_code_table() {
    code_table t{};
    constexpr u16 alu_ops[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90, 0xa0};
    constexpr u16 sizes[] = {W, H, B};
    constexpr u16 single[] = {LD | W | MEM, LD | W | LEN, LD | IMM, LDX | IMM, LDX | W | MEM, LDX | W | LEN,
                              LDX | B | MSH, ST, STX, MISC | TAX, MISC | TXA, RET | K, RET | A, JMP | 0x00};
    constexpr u16 jmp_ops[] = {0x10, 0x20, 0x30, 0x40};
    for (u16 op : alu_ops) {
        t.known[ALU | op | K] = true;
        t.known[ALU | op | X] = true;
    }
    t.known[ALU | 0x80] = true;  // NEG
    for (u16 sz : sizes) {
        t.known[LD | sz | ABS] = true;
        t.known[LD | sz | IND] = true;
    }
    for (u16 c : single) t.known[c] = true;
    for (u16 op : jmp_ops) {
        t.known[JMP | op | K] = true;
        t.known[JMP | op | X] = true;
    }
    return t;
}
constexpr code_table classic_codes = make_code_table();

bool reads_mem(u16 code) { return code == (LD | W | MEM) || code == (LDX | W | MEM); }

// Scratch words must be written before they are read. Jumps only go
// forward, so one pass in order sees every jump into an instruction before
// the instruction itself: `masks` gathers what every jump into it knows to
// be written, `valid` what the instructions just before it wrote. (An
// instruction behind a return is judged with what was known before the
// return as well: a program may be refused that no path could fault.)
[[nodiscard]] int check_mem_written(const cbpf_insn* filter, unsigned flen) {
    u16* masks = static_cast<u16*>(kmalloc_array(flen, sizeof(u16), GFP_KERNEL | __GFP_NOWARN));
    if (!masks) return -ENOMEM;
    for (unsigned pc = 0; pc < flen; pc++) masks[pc] = 0xffff;
    u16 valid = 0;
    int err = 0;
    for (unsigned pc = 0; pc < flen && !err; pc++) {
        const cbpf_insn& f = filter[pc];
        valid &= masks[pc];
        if (f.code == ST || f.code == STX) valid |= static_cast<u16>(1u << f.k);
        if (reads_mem(f.code) && !(valid & (1u << f.k))) err = -EINVAL;
        if (cls(f.code) != JMP) continue;
        if (op(f.code) == 0x00) {
            masks[pc + 1 + f.k] &= valid;
        } else {
            masks[pc + 1 + f.jt] &= valid;
            masks[pc + 1 + f.jf] &= valid;
        }
        valid = 0xffff;
    }
    kfree(masks);
    return err;
}

constexpr u32 skb_len_offset = __builtin_offsetof(skbuff, len);

// Absolute loads at or above this offset read what is known about the
// packet rather than its bytes; the offsets from it, 4 apart.
constexpr u32 ANCILLARY_BASE = 0xfffff000;
enum ancillary : u32 {
    AD_PROTOCOL = 0,
    AD_PKTTYPE = 4,
    AD_IFINDEX = 8,
    AD_NLATTR = 12,
    AD_NLATTR_NEST = 16,
    AD_MARK = 20,
    AD_QUEUE = 24,
    AD_HATYPE = 28,
    AD_RXHASH = 32,
    AD_CPU = 36,
    AD_ALU_XOR_X = 40,
    AD_VLAN_TAG = 44,
    AD_VLAN_TAG_PRESENT = 48,
    AD_PAY_OFFSET = 52,
    AD_RANDOM = 56,
    AD_MAX = 60,
};

bool is_abs_load(u16 code) {
    return code == (LD | W | ABS) || code == (LD | H | ABS) || code == (LD | B | ABS);
}

bool is_ancillary(const cbpf_insn& f) { return is_abs_load(f.code) && f.k >= ANCILLARY_BASE; }
bool is_known_ancillary(const cbpf_insn& f) {
    return is_ancillary(f) && (f.k - ANCILLARY_BASE) % 4 == 0 && f.k - ANCILLARY_BASE < AD_MAX;
}

// The byte holding the packet's receive kind (a bit-field, so found by
// setting it rather than by its offset).
unsigned rx_kind_byte() {
    skbuff probe;
    memset(&probe, 0, sizeof(probe));
    probe.rx_kind = 7;
    const u8* b = reinterpret_cast<const u8*>(&probe);
    unsigned i = 0;
    while (i < sizeof(probe) && !b[i]) i++;
    return i;
}

const skbuff* ctx_skb(u64 ctx) {
    return reinterpret_cast<const skbuff*>(static_cast<unsigned long>(ctx));
}

// Searches the netlink attributes in data[from, len) for one of type x:
// its offset from the data, or 0.
u32 nlattr_offset(const skbuff* skb, u32 from, u32 len, u32 x) {
    const nlattr* nla = nla_find(reinterpret_cast<const nlattr*>(skb->data + from),
                                 static_cast<int>(len), static_cast<int>(x));
    return nla ? static_cast<u32>(reinterpret_cast<const u8*>(nla) - skb->data) : 0;
}

// Helpers the translated programs call with (packet, A, X).
u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64) {
    const skbuff* skb = ctx_skb(ctx);
    if (skb_is_nonlinear(skb) || skb->len < 4 || a > skb->len - 4) return 0;
    return nlattr_offset(skb, static_cast<u32>(a), skb->len - static_cast<u32>(a),
                         static_cast<u32>(x));
}

u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64) {
    const skbuff* skb = ctx_skb(ctx);
    if (skb_is_nonlinear(skb) || skb->len < 4 || a > skb->len - 4) return 0;
    const auto* outer = reinterpret_cast<const nlattr*>(skb->data + a);
    if (outer->attr_len > skb->len - a || outer->attr_len < NLA_HDRLEN) return 0;
    return nlattr_offset(skb, static_cast<u32>(a) + NLA_HDRLEN, outer->attr_len - NLA_HDRLEN,
                         static_cast<u32>(x));
}

u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64) { return skb_get_poff(ctx_skb(ctx)); }

u64 __get_raw_cpu_id(u64, u64, u64, u64, u64) { return static_cast<u64>(smp_processor_id()); }

u64 __get_random_u32(u64, u64, u64, u64, u64) { return prandom_u32(); }

s32 call_imm(u64 (*fn)(u64, u64, u64, u64, u64)) {
    return static_cast<s32>(reinterpret_cast<unsigned long>(fn) -
                            reinterpret_cast<unsigned long>(__bpf_call_base));
}

// Classic scratch word k lives in the top 64 bytes of the internal stack.
constexpr s16 mem_off(u32 k) { return static_cast<s16>(-static_cast<int>((MEMWORDS - k) * 4)); }

struct emitter {
    ebpf_insn* out;
    unsigned n = 0;
    int err = 0;  // an opcode it does not know, or a jump out of the program
    void emit(u8 code, u8 dst, u8 src, s16 off, s32 imm) {
        if (out) out[n] = {code, dst, src, off, imm};
        n++;
    }
};

// An ancillary load: what it reads, into A.
void convert_ancillary(emitter& e, u32 what) {
    constexpr s16 dev_off = __builtin_offsetof(skbuff, dev);
    switch (what) {
        case AD_PROTOCOL:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::H, ebpf::R0, ebpf::R6,
                   __builtin_offsetof(skbuff, l3_proto), 0);
            e.emit(ebpf::ALU | ebpf::END | ebpf::X, ebpf::R0, 0, 0,
                   16);  // to host order: the value as read on the wire
            return;
        case AD_PKTTYPE:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::B, ebpf::R0, ebpf::R6,
                   static_cast<s16>(rx_kind_byte()), 0);
            e.emit(ebpf::ALU | ebpf::AND | ebpf::K, ebpf::R0, 0, 0, 7);
            return;
        case AD_IFINDEX:
        case AD_HATYPE:
            // No device: the program ends with A as it is.
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, ebpf::R8, ebpf::R6, dev_off, 0);
            e.emit(ebpf::JMP | ebpf::JNE | ebpf::K, ebpf::R8, 0, 1, 0);
            e.emit(ebpf::JMP | ebpf::EXIT, 0, 0, 0, 0);
            if (what == AD_IFINDEX)
                e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, ebpf::R0, ebpf::R8,
                       __builtin_offsetof(net_device, ifindex), 0);
            else
                e.emit(ebpf::LDX | ebpf::MEM | ebpf::H, ebpf::R0, ebpf::R8,
                       __builtin_offsetof(net_device, type), 0);
            return;
        case AD_MARK:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, ebpf::R0, ebpf::R6,
                   __builtin_offsetof(skbuff, fwmark), 0);
            return;
        case AD_QUEUE:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::H, ebpf::R0, ebpf::R6,
                   __builtin_offsetof(skbuff, tx_queue), 0);
            return;
        case AD_RXHASH:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, ebpf::R0, ebpf::R6,
                   __builtin_offsetof(skbuff, flow_hash), 0);
            return;
        case AD_ALU_XOR_X:
            e.emit(ebpf::ALU | ebpf::XOR | ebpf::X, ebpf::R0, ebpf::R7, 0, 0);
            return;
        case AD_VLAN_TAG:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::H, ebpf::R0, ebpf::R6,
                   __builtin_offsetof(skbuff, vlan_tag), 0);
            e.emit(ebpf::ALU | ebpf::AND | ebpf::K, ebpf::R0, 0, 0, ~0x1000);
            return;
        case AD_VLAN_TAG_PRESENT:
            e.emit(ebpf::LDX | ebpf::MEM | ebpf::H, ebpf::R0, ebpf::R6,
                   __builtin_offsetof(skbuff, vlan_tag), 0);
            e.emit(ebpf::ALU | ebpf::RSH | ebpf::K, ebpf::R0, 0, 0, 12);
            e.emit(ebpf::ALU | ebpf::AND | ebpf::K, ebpf::R0, 0, 0, 1);
            return;
    }
    u64 (*fn)(u64, u64, u64, u64, u64) = what == AD_NLATTR        ? __skb_get_nlattr
                                         : what == AD_NLATTR_NEST ? __skb_get_nlattr_nest
                                         : what == AD_CPU         ? __get_raw_cpu_id
                                         : what == AD_PAY_OFFSET  ? __skb_get_pay_offset
                                                                  : __get_random_u32;
    e.emit(ebpf::ALU64 | ebpf::MOV | ebpf::X, ebpf::R1, ebpf::R6, 0, 0);
    e.emit(ebpf::ALU64 | ebpf::MOV | ebpf::X, ebpf::R2, ebpf::R0, 0, 0);
    e.emit(ebpf::ALU64 | ebpf::MOV | ebpf::X, 3, ebpf::R7, 0, 0);
    e.emit(ebpf::JMP | ebpf::CALL, 0, 0, 0, call_imm(fn));
}

// Emits one classic instruction. With addrs null only the count matters
// (the count never depends on jump distances).
void convert_one(emitter& e, const cbpf_insn& f, unsigned pc, unsigned len, const unsigned* addrs) {
    using namespace ebpf;
    auto target = [&](unsigned classic_target) -> s16 {
        if (classic_target >= len) {
            e.err = -EINVAL;
            return 0;
        }
        return addrs ? static_cast<s16>(static_cast<int>(addrs[classic_target]) - static_cast<int>(e.n + 1)) : 0;
    };
    s32 k = static_cast<s32>(f.k);
    // Others at or above the base load as they are (and find no bytes).
    if (is_known_ancillary(f)) {
        convert_ancillary(e, f.k - ANCILLARY_BASE);
        return;
    }
    switch (f.code) {
    case cbpf::LD | cbpf::IMM: e.emit(ebpf::ALU | MOV | ebpf::K, R0, 0, 0, k); return;
    case cbpf::LDX | cbpf::IMM: e.emit(ebpf::ALU | MOV | ebpf::K, R7, 0, 0, k); return;
    case cbpf::LD | cbpf::W | cbpf::MEM: e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, R0, R10, mem_off(f.k), 0); return;
    case cbpf::LDX | cbpf::W | cbpf::MEM: e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, R7, R10, mem_off(f.k), 0); return;
    case cbpf::ST: e.emit(ebpf::STX | ebpf::MEM | ebpf::W, R10, R0, mem_off(f.k), 0); return;
    case cbpf::STX: e.emit(ebpf::STX | ebpf::MEM | ebpf::W, R10, R7, mem_off(f.k), 0); return;
    case cbpf::LD | cbpf::W | cbpf::LEN: e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, R0, R6, skb_len_offset, 0); return;
    case cbpf::LDX | cbpf::W | cbpf::LEN: e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, R7, R6, skb_len_offset, 0); return;
    // seccomp's load of its input record (rewritten from LD W ABS).
    case cbpf::LDX | cbpf::W | cbpf::ABS:
        e.emit(ebpf::LDX | ebpf::MEM | ebpf::W, R0, R6, static_cast<s16>(f.k), 0);
        return;
    case cbpf::LDX | cbpf::B | cbpf::MSH:
        // X = 4 * (P[k] & 0xf), keeping A.
        e.emit(ALU64 | MOV | ebpf::X, R8, R0, 0, 0);
        e.emit(ebpf::LD | ebpf::ABS | ebpf::B, 0, 0, 0, k);
        e.emit(ebpf::ALU | AND | ebpf::K, R0, 0, 0, 0xf);
        e.emit(ebpf::ALU | LSH | ebpf::K, R0, 0, 0, 2);
        e.emit(ebpf::ALU | MOV | ebpf::X, R7, R0, 0, 0);
        e.emit(ALU64 | MOV | ebpf::X, R0, R8, 0, 0);
        return;
    case cbpf::MISC | cbpf::TAX: e.emit(ebpf::ALU | MOV | ebpf::X, R7, R0, 0, 0); return;
    case cbpf::MISC | cbpf::TXA: e.emit(ebpf::ALU | MOV | ebpf::X, R0, R7, 0, 0); return;
    case cbpf::RET | cbpf::K:
        e.emit(ebpf::ALU | MOV | ebpf::K, R0, 0, 0, k);
        e.emit(ebpf::JMP | EXIT, 0, 0, 0, 0);
        return;
    case cbpf::RET | cbpf::A: e.emit(ebpf::JMP | EXIT, 0, 0, 0, 0); return;
    case cbpf::JMP | cbpf::K: e.emit(ebpf::JMP | JA, 0, 0, target(pc + 1 + f.k), 0); return;
    case cbpf::ALU | 0x80: e.emit(ebpf::ALU | NEG, R0, 0, 0, 0); return;
    }
    switch (cls(f.code)) {
    case cbpf::ALU:
        if (!classic_codes.known[f.code]) break;
        if (src(f.code) == cbpf::X)
            e.emit(static_cast<u8>(f.code), R0, R7, 0, 0);
        else
            e.emit(static_cast<u8>(f.code), R0, 0, 0, k);
        return;
    case cbpf::LD:  // packet loads at k, or at X + k
        if (!classic_codes.known[f.code]) break;
        e.emit(static_cast<u8>(f.code), 0, mode(f.code) == cbpf::IND ? R7 : 0, 0, k);
        return;
    case cbpf::JMP: {
        if (!classic_codes.known[f.code]) break;
        // A is zero-extended, so a constant with its top bit set is compared
        // as an unsigned 32-bit value through a register.
        u8 code = static_cast<u8>(f.code);
        u8 src_reg = R7;
        if (src(f.code) == cbpf::K && k < 0) {
            e.emit(ebpf::ALU | MOV | ebpf::K, R8, 0, 0, k);
            code = static_cast<u8>(ebpf::JMP | op(f.code) | ebpf::X);
            src_reg = R8;
        }
        if (src(code) == ebpf::K) src_reg = 0;
        if (f.jf == 0) {
            e.emit(code, R0, src_reg, target(pc + 1 + f.jt), k);
        } else if (f.jt == 0 && op(f.code) == JEQ) {
            e.emit(static_cast<u8>(JNE | (code & ~0xf0)), R0, src_reg, target(pc + 1 + f.jf), k);
        } else {
            e.emit(code, R0, src_reg, target(pc + 1 + f.jt), k);
            e.emit(ebpf::JMP | JA, 0, 0, target(pc + 1 + f.jf), 0);
        }
        return;
    }
    }
    e.err = -EINVAL;
}

void sk_filter_release_rcu(rcu_callback* head) {
    struct sock_filter_ref* fp = container_of(head, struct sock_filter_ref, rcu);
    bpf_prog_destroy(fp->prog);
    kfree(fp);
}

void sk_filter_release(struct sock_filter_ref* fp) {
    if (fp && atomic_dec_and_test(&fp->refcnt)) call_rcu(&fp->rcu, sk_filter_release_rcu);
}

// What an attached filter costs the socket's option memory: the program
// record and its translated instructions.
int filter_charge_size(const struct sock_filter_ref* fp) { return static_cast<int>(20 + 8 * fp->prog->len); }

}  // namespace

bool sk_filter_charge(struct sock* sk, struct sock_filter_ref* fp) {
    const int size = filter_charge_size(fp);
    if (size > sysctl_optmem_max || atomic_read(&sk->sk_omem_alloc) + size >= sysctl_optmem_max) return false;
    atomic_inc(&fp->refcnt);
    atomic_add(size, &sk->sk_omem_alloc);
    return true;
}

// Gives the charge back and lets the filter go once readers are done.
void sk_filter_uncharge(struct sock* sk, struct sock_filter_ref* fp) {
    atomic_sub(filter_charge_size(fp), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

namespace {

}  // namespace

int bpf_check_classic(const cbpf_insn* filter, unsigned flen) {
    if (flen == 0 || flen > MAXINSNS) return -EINVAL;
    for (unsigned pc = 0; pc < flen; pc++) {
        const cbpf_insn& f = filter[pc];
        if (f.code > 0xff || !classic_codes.known[f.code]) return -EINVAL;
        switch (cls(f.code)) {
        case ALU:
            if (src(f.code) == K && (op(f.code) == 0x30 || op(f.code) == 0x90) && f.k == 0) return -EINVAL;
            break;
        case LD:
        case LDX:
            if (mode(f.code) == MEM && f.k >= MEMWORDS) return -EINVAL;
            if (is_ancillary(f) && !is_known_ancillary(f)) return -EINVAL;
            break;
        case ST:
        case STX:
            if (f.k >= MEMWORDS) return -EINVAL;
            break;
        case JMP:
            if (op(f.code) == 0x00) {
                if (f.k >= flen - pc - 1) return -EINVAL;
            } else if (pc + 1 + f.jt >= flen || pc + 1 + f.jf >= flen) {
                return -EINVAL;
            }
            break;
        }
    }
    if (cls(filter[flen - 1].code) != RET) return -EINVAL;
    return check_mem_written(filter, flen);
}
EXPORT_SYMBOL(bpf_check_classic);

int bpf_convert_filter(const cbpf_insn* prog, unsigned len, ebpf_insn* new_prog, unsigned* new_len) {
    if (len == 0 || len > MAXINSNS) return -EINVAL;
    unsigned* addrs = nullptr;
    if (new_prog) {
        addrs = static_cast<unsigned*>(kmalloc_array(len + 1, sizeof(unsigned), GFP_KERNEL | __GFP_NOWARN));
        if (!addrs) return -ENOMEM;
    }
    // The first pass places every instruction; the second emits with the
    // jump distances known.
    emitter e{nullptr};
    for (int pass = 0; pass < (new_prog ? 2 : 1); pass++) {
        e = emitter{pass ? new_prog : nullptr};
        e.emit(ebpf::ALU64 | ebpf::MOV | ebpf::X, ebpf::R6, ebpf::R1, 0, 0);  // keep the context
        for (unsigned pc = 0; pc < len; pc++) {
            if (addrs && !pass) addrs[pc] = e.n;
            convert_one(e, prog[pc], pc, len, pass ? addrs : nullptr);
        }
        if (addrs && !pass) addrs[len] = e.n;
        if (e.err) break;
    }
    kfree(addrs);
    if (e.err) return e.err;
    // Writing, the length is the one the caller sized for.
    BUG_ON(new_prog && e.n != *new_len);
    *new_len = e.n;
    return 0;
}
EXPORT_SYMBOL(bpf_convert_filter);

int bpf_prog_convert(const cbpf_insn* classic, unsigned len, gfp_t extra_gfp, bpf_prog** out) {
    unsigned new_len;
    int err = bpf_convert_filter(classic, len, nullptr, &new_len);
    if (err) return err;
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(new_len), extra_gfp);
    if (!prog) return -ENOMEM;
    err = bpf_convert_filter(classic, len, prog->insnsi, &new_len);
    if (err) {
        __bpf_prog_free(prog);
        return err;
    }
    prog->len = new_len;
    bpf_prog_select_runtime(prog);
    *out = prog;
    return 0;
}

void bpf_prog_destroy(bpf_prog* prog) {
    kfree(prog->orig_prog);
    bpf_prog_free(prog);
}

bpf_prog* bpf_prepare_filter(bpf_prog* prog) {
    prog->bpf_func = nullptr;
    prog->jited = false;
    int err = bpf_check_classic(prog->insns, prog->len);
    cbpf_insn* classic = nullptr;
    if (!err) {
        // Converted from a copy, into the program grown to the new size.
        classic = static_cast<cbpf_insn*>(kmemdup(prog->insns, prog->len * sizeof(cbpf_insn), GFP_KERNEL | __GFP_NOWARN));
        if (!classic) err = -ENOMEM;
    }
    const unsigned classic_len = prog->len;
    unsigned new_len = 0;
    if (!err) err = bpf_convert_filter(classic, classic_len, nullptr, &new_len);
    if (!err) {
        bpf_prog* grown = bpf_prog_realloc(prog, bpf_prog_size(new_len), __GFP_NOWARN);
        if (grown)
            prog = grown;
        else
            err = -ENOMEM;
    }
    if (!err) {
        prog->len = new_len;
        err = bpf_convert_filter(classic, classic_len, prog->insnsi, &new_len);
    }
    kfree(classic);
    if (err) {
        bpf_prog_destroy(prog);
        return ERR_PTR<bpf_prog>(err);
    }
    bpf_prog_select_runtime(prog);
    return prog;
}
EXPORT_SYMBOL(bpf_prepare_filter);

int bpf_prog_create(bpf_prog** out, const cbpf_insn* insns, unsigned len) {
    if (!insns) return -EINVAL;
    if (len == 0 || len > MAXINSNS) return -EINVAL;
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(len), 0);
    if (!prog) return -ENOMEM;
    memcpy(prog->insns, insns, len * sizeof(cbpf_insn));
    prog->len = len;
    prog->orig_prog = nullptr;
    prog = bpf_prepare_filter(prog);
    if (IS_ERR(prog)) return static_cast<int>(PTR_ERR(prog));
    *out = prog;
    return 0;
}
EXPORT_SYMBOL(bpf_prog_create);
EXPORT_SYMBOL(bpf_prog_destroy);

int sk_attach_filter(const cbpf_fprog* ufprog, struct sock* sk) {
    // A locked filter stays, whatever is offered in its place.
    if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
    cbpf_fprog fprog;
    if (copy_from_user(&fprog, ufprog, sizeof(fprog))) return -EFAULT;
    if (!fprog.filter) return -EINVAL;
    // Refused before anything is allocated for it (the check would too).
    if (fprog.len == 0 || fprog.len > MAXINSNS) return -EINVAL;
    const unsigned bytes = fprog.len * sizeof(cbpf_insn);
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(fprog.len), __GFP_NOWARN);
    if (!prog) return -ENOMEM;
    if (copy_from_user(prog->insns, reinterpret_cast<const void*>(static_cast<unsigned long>(fprog.filter)), bytes)) {
        __bpf_prog_free(prog);
        return -EFAULT;
    }
    prog->len = fprog.len;
    // The classic form as attached, for reading it back.
    prog->orig_prog = static_cast<cbpf_insn*>(kmemdup(prog->insns, bytes, GFP_KERNEL | __GFP_NOWARN));
    if (!prog->orig_prog) {
        __bpf_prog_free(prog);
        return -ENOMEM;
    }
    prog = bpf_prepare_filter(prog);
    if (IS_ERR(prog)) return static_cast<int>(PTR_ERR(prog));
    auto* fp = static_cast<struct sock_filter_ref*>(kzalloc(sizeof(struct sock_filter_ref), GFP_KERNEL));
    if (!fp) {
        bpf_prog_destroy(prog);
        return -ENOMEM;
    }
    int err = 0;
    fp->prog = prog;
    fp->classic_len = fprog.len;
    atomic_set(&fp->refcnt, 1);  // ours until the socket takes its own
    struct sock_filter_ref* old;
    {
        sock_owner_guard owner(sk);
        old = nullptr;
        if (sock_flag(sk, SOCK_FILTER_LOCKED)) {
            err = -EPERM;
        } else if (!sk_filter_charge(sk, fp)) {
            // Charged before the old one is given back: a replacement
            // must fit beside it.
            err = -ENOMEM;
        } else {
            old = sk->sk_filter;
            rcu_assign_pointer(sk->sk_filter, fp);
        }
    }
    if (old) sk_filter_uncharge(sk, old);
    sk_filter_release(fp);
    return err;
}

// Programs of the BPF system call are not held by this system.
int sk_attach_bpf(u32, struct sock*) { return -EOPNOTSUPP; }

int sk_detach_filter(struct sock* sk) {
    if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
    struct sock_filter_ref* old = sk->sk_filter;
    if (!old) return -ENOENT;
    rcu_assign_pointer(sk->sk_filter, static_cast<struct sock_filter_ref*>(nullptr));
    sk_filter_uncharge(sk, old);
    return 0;
}

int sk_get_filter(struct sock* sk, cbpf_insn* ubuf, unsigned len) {
    struct sock_filter_ref* fp = sk->sk_filter;
    if (!fp) return 0;
    unsigned count = fp->classic_len;
    if (len == 0) return static_cast<int>(count);
    if (len < count) return -EINVAL;
    if (copy_to_user(ubuf, fp->prog->orig_prog, count * sizeof(cbpf_insn))) return -EFAULT;
    return static_cast<int>(count);
}

int sk_filter(struct sock* sk, skbuff* skb) {
    // The emergency reserve is kept for the sockets that free memory
    // (swap over the network); others must not hold its pages.
    if (skb->reserve_mem && !sock_flag(sk, SOCK_MEMALLOC)) return -ENOMEM;
    rcu_read_guard rcu;
    struct sock_filter_ref* fp = rcu_dereference(sk->sk_filter);
    if (!fp) return 0;
    unsigned keep = bpf_prog_run(fp->prog, skb);
    if (keep == 0) return -EPERM;
    return keep < skb->len ? pskb_trim(skb, keep) : 0;
}

void sk_filter_release_on_free(struct sock* sk) {
    if (sk->sk_filter) sk_filter_uncharge(sk, sk->sk_filter);
    sk->sk_filter = nullptr;
}
