// The translator: each decoded block (cpu/blocks.cpp) becomes one x86-64
// function that does what the block handlers of run_blocks would do, op by
// op, with the same shortcuts and the same ways out. It runs the whole
// block and returns its end op with the target. An access its shortcut does
// not answer (a page-cache miss, an unaligned access, an access the cache
// model must see) runs in place through the interpreter, as an instruction
// of the generic path does, and the block goes on unless that instruction
// changed what the block relies on; at a loop the loop skip may shorten it
// stops and returns that op, whose instruction the step loop then runs.
// Everything outside the shortcuts stays in the interpreter, so a
// translated block retires the same instructions in the same virtual time
// as an interpreted one.
//
// The function is `uint64_t f(Cpu*)`, run with the counts before and after
// the block in Cpu::jit_counts_ (and leaving them there): the low half of
// the result is the index of the op it stopped at in its page's ops, with
// bit 31 set when the step loop must run that op, bit 30 when that op, an
// instruction of the generic path (Cpu::block_generic), ran and the step
// loop goes on from the Cpu's members; the high half is the
// target of the block's branch (or of its end). A block's end whose target
// is fixed and in the same page goes on into that block's code (chaining),
// while the batch has room for the whole block, moving the instruction
// counts before and after the block, the ring of recent
// PCs and, under the cache model, the fetch of a new line as run_blocks'
// chaining would; the jump goes to the other block's code once it is
// translated in this generation of the buffer (the interpreter links it
// then), and both blocks go together when their page's decoded code is
// dropped. Other ends go on as run_blocks would to another page or to a
// computed target: through a link of the end's own, made the first time
// it goes on (one fixed target out of the page; the first target of a
// computed jump), which tests what the jump stub's search would find,
// else through the stub. Under the cache model, accesses and line fetches
// test the model's shortcut tags inline and ask the model only when those
// do not answer. Inside, rbx holds the Cpu, r12d the branch target, rbp
// the room left in the batch (its limit less the count after the block),
// r13d the ring's position and, without the cache model, r14d
// and r15 the page and host base the last access found; the guest
// registers stay in the Cpu, and the block's most used ones are also in
// r9 to r11 and, without the cache model, rdi and r8 (written through to
// the Cpu).
#include "cpu/jit.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/fast_ops.h"

namespace sim {

using namespace fast;

JitBuffer::JitBuffer() {
    const int fd = memfd_create("ulvek-jit", MFD_CLOEXEC);
    if (fd < 0) return;
    if (ftruncate(fd, off_t(kSize)) == 0) {
        void* w = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* x = mmap(nullptr, kSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        if (w != MAP_FAILED && x != MAP_FAILED) {
            write_ = static_cast<uint8_t*>(w);
            base_ = static_cast<uint8_t*>(x);
        } else {
            if (w != MAP_FAILED) munmap(w, kSize);
            if (x != MAP_FAILED) munmap(x, kSize);
        }
    }
    close(fd);
}

JitBuffer::~JitBuffer() {
    if (base_) {
        munmap(base_, kSize);
        munmap(write_, kSize);
    }
}

namespace {

// Where a far link (Cpu::translate_block's far_site) keeps what it tests,
// from its start: the page, the page's version, the host base, the block
// length and the jump's displacement (after the cache model's one more
// store).
// The target's fetch page-cache entry (offset in the cache, twice), its
// tag and its window key follow from the target.
struct FarSite {
    static constexpr size_t kPage = 2, kVersion = 12, kEntry = 38, kTag = 42, kEntryBase = 55, kBase = 61,
                            kLen = 81, kKey = 99;
    static constexpr size_t jump(bool model) { return model ? 125 : 118; }
    // A kernel block's link to the unmapped window's RAM: the host base
    // as an immediate where the entry's test would be, and a jump over the
    // rest of that test's room and the base's test (marked by that jump,
    // which no entry's offset can be: the offset's third byte is always
    // 0). It tests no host base: it is linked only to the window's.
    static constexpr size_t kLinear = 39;
    // Where the entry's test starts (the linear form's host base there).
    static constexpr size_t kRoom = kLinear - 10;
    static bool linear(const uint8_t* site) { return site[kLinear] == 0xEB && site[kLinear + 1] == kLinearSkip; }
    static constexpr uint8_t kLinearSkip = 37;
};
// A computed end's own link (Cpu::translate_block's computed_site): the
// one target it goes on to without the jump stub, and the jumps for
// another target and for that one.
struct ComputedSite {
    static constexpr size_t kTarget = 3, kOther = 9, kJump = 14;
    // The jump's displacement in its way on within the fetch window.
    static constexpr size_t in_window_jump(bool model) { return model ? 29 : 19; }
};
// The page version an unlinked far link compares with: no page's.
constinit const uint64_t kUnlinked = ~uint64_t(0);

// x86-64 registers by encoding.
enum Reg : uint8_t { RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSP = 4, RBP = 5, RSI = 6, RDI = 7, R8 = 8, R12 = 12 };
// Condition codes (the low nibble of Jcc and SETcc).
enum Cond : uint8_t { kB = 0x2, kAE = 0x3, kA = 0x7, kE = 0x4, kNE = 0x5, kL = 0xC, kGE = 0xD, kLE = 0xE, kG = 0xF };
// The /n of the 0x81 group and the matching r/m-register form's opcode.
enum Alu : uint8_t { kAdd = 0, kOr = 1, kAnd = 4, kSub = 5, kXor = 6, kCmp = 7 };
// The /n of the shift group.
enum Shift : uint8_t { kShl = 4, kShr = 5, kSar = 7 };

class Emitter {
public:
    explicit Emitter(uint8_t* p) : start_(p), p_(p) {}
    size_t size() const { return size_t(p_ - start_); }
    // Where the next byte goes, as a place a jump may come to: what the
    // straight line left in host registers is no longer all that holds
    // there (GuestRegs).
    uint8_t* here() {
        label_ = p_;
        return p_;
    }
    // The same, as a place only the straight line reaches.
    const uint8_t* pos() const { return p_; }
    bool label_here() const { return label_ == p_; }
    bool label_at(const uint8_t* p) const { return label_ == p; }

    void b(uint8_t v) { *p_++ = v; }
    void d32(uint32_t v) {
        std::memcpy(p_, &v, 4);
        p_ += 4;
    }
    void d64(uint64_t v) {
        std::memcpy(p_, &v, 8);
        p_ += 8;
    }
    // REX prefix when needed: W for 64-bit operands, R for reg >= 8.
    void rex(bool w, uint8_t reg) {
        if (w || reg >= 8) b(uint8_t(0x40 | (w ? 8 : 0) | (reg >= 8 ? 4 : 0)));
    }
    // [rbx + disp] with `reg` in the ModRM reg field: a byte's
    // displacement when it fits (the guest registers, near the Cpu's
    // start), which keeps the blocks' code short.
    void mem_rbx(uint8_t reg, int32_t disp) {
        if (disp == int8_t(disp)) {
            b(uint8_t(0x40 | ((reg & 7) << 3) | RBX));
            b(uint8_t(disp));
            return;
        }
        b(uint8_t(0x80 | ((reg & 7) << 3) | RBX));
        d32(uint32_t(disp));
    }
    // op reg, [rbx + disp] (or op [rbx + disp], reg for the store forms).
    void op_mem(uint8_t opc, uint8_t reg, int32_t disp, bool w = false) {
        rex(w, reg);
        b(opc);
        mem_rbx(reg, disp);
    }
    // The same with a 32-bit displacement whatever it is: code of a fixed
    // length.
    void op_mem32(uint8_t opc, uint8_t reg, int32_t disp, bool w = false) {
        rex(w, reg);
        b(opc);
        b(uint8_t(0x80 | ((reg & 7) << 3) | RBX));
        d32(uint32_t(disp));
    }
    void load(uint8_t reg, int32_t disp) { op_mem(0x8B, reg, disp); }
    void store(int32_t disp, uint8_t reg) { op_mem(0x89, reg, disp); }
    void store_imm(int32_t disp, uint32_t v) {
        b(0xC7);
        mem_rbx(0, disp);
        d32(v);
    }
    // alu reg, imm32 (reg < 8)
    void alu_imm(Alu a, uint8_t reg, uint32_t v) {
        b(0x81);
        b(uint8_t(0xC0 | (a << 3) | reg));
        d32(v);
    }
    // The same for any of the sixteen, a byte's immediate when it fits.
    void alu_imm_any(Alu a, uint8_t reg, uint32_t v) {
        if (reg >= 8) b(0x41);  // REX.B
        const bool small = int32_t(v) == int8_t(v);
        b(small ? 0x83 : 0x81);
        b(uint8_t(0xC0 | (a << 3) | (reg & 7)));
        if (small) b(uint8_t(v));
        else d32(v);
    }
    // op dst, src (32-bit, any of the sixteen; `opc` the /r form, 01 add...)
    void alu_rr(uint8_t opc, uint8_t dst, uint8_t src) {
        if (dst >= 8 || src >= 8) b(uint8_t(0x40 | (src >= 8 ? 4 : 0) | (dst >= 8 ? 1 : 0)));
        b(opc);
        b(uint8_t(0xC0 | ((src & 7) << 3) | (dst & 7)));
    }
    void shift_imm(Shift s, uint8_t reg, uint8_t n) {
        b(0xC1);
        b(uint8_t(0xC0 | (s << 3) | reg));
        b(n);
    }
    void shift_cl(Shift s, uint8_t reg) {
        b(0xD3);
        b(uint8_t(0xC0 | (s << 3) | reg));
    }
    // mov dst, src (32-bit, both < 8)
    void mov_rr(uint8_t dst, uint8_t src) {
        b(0x89);
        b(uint8_t(0xC0 | (src << 3) | dst));
    }
    void mov_imm(uint8_t reg, uint32_t v) {
        if (reg >= 8) b(0x41);
        b(uint8_t(0xB8 | (reg & 7)));
        d32(v);
    }
    void setcc_movzx_eax(Cond c) {
        b(0x0F); b(uint8_t(0x90 | c)); b(0xC0);  // setcc al
        b(0x0F); b(0xB6); b(0xC0);               // movzx eax, al
    }
    // jcc rel32 / jmp rel32 to a place patched later; returns where the
    // displacement is.
    uint8_t* jcc(Cond c) {
        b(0x0F);
        b(uint8_t(0x80 | c));
        d32(0);
        return p_ - 4;
    }
    uint8_t* jmp() {
        b(0xE9);
        d32(0);
        return p_ - 4;
    }
    static void patch(uint8_t* at, const uint8_t* to) {
        if (!at) return;  // (a jump not made)
        const int32_t rel = int32_t(to - (at + 4));
        std::memcpy(at, &rel, 4);
    }
    // call an absolute address (through rax). A call may change any guest
    // register and any caller-saved host register: the host registers that
    // hold guest registers (reloading_) take them again from the Cpu.
    void call(const void* fn) {
        b(0x48); b(0xB8); d64(reinterpret_cast<uint64_t>(fn));  // mov rax, imm64
        b(0xFF); b(0xD0);                                       // call rax
        reload();
    }
    // Where the block's code finds the batch's limit, the counts and the
    // ring's position (offsets from rbx), and the block's length.
    struct Frame {
        int32_t limit, counts, ring;
        uint32_t len;
    };
    void set_frame(const Frame& f) { frame_ = f; }
    // The counts as the room left in rbp says, through `r` (< 8): the
    // count after the block (limit - room) and before it.
    void write_counts(uint8_t r) {
        op_mem(0x8B, r, frame_.limit, true);                   // mov r, [limit_]
        b(0x48); b(0x29); b(uint8_t(0xE8 | r));                // sub r, rbp
        op_mem(0x89, r, frame_.counts + 8, true);              // mov [counts + 8], r
        b(0x48); b(0x83); b(uint8_t(0xE8 | r)); b(uint8_t(frame_.len));  // sub r, len
        op_mem(0x89, r, frame_.counts, true);                  // mov [counts], r
        op_mem(0x89, 13, frame_.ring);                         // mov [ring_pos_], r13d
    }
    // A call to a helper that reads the counts or the ring or may move the
    // batch's end: they are written out before it, and the room and the
    // ring's position taken again after it (rax, the result, kept).
    void call_out(const void* fn) {
        write_counts(RAX);
        call(fn);
        op_mem(0x8B, RBP, frame_.limit, true);                 // mov rbp, [limit_]
        op_mem(0x2B, RBP, frame_.counts + 8, true);            // sub rbp, [counts + 8]
        b(0x44); b(0x0F); b(0xB6); mem_rbx(13, frame_.ring);  // movzx r13d, byte [ring_pos_]
    }
    // lea dst, [base + disp] (32-bit result, any of the sixteen but rsp,
    // r12, rbp and r13 as the base)
    void lea32(uint8_t dst, uint8_t base, uint32_t disp) {
        if (dst >= 8 || base >= 8) b(uint8_t(0x40 | (dst >= 8 ? 4 : 0) | (base >= 8 ? 1 : 0)));
        b(0x8D);
        const bool small = int32_t(disp) == int8_t(disp);
        b(uint8_t((small ? 0x40 : 0x80) | ((dst & 7) << 3) | (base & 7)));
        if (small) b(uint8_t(disp));
        else d32(disp);
    }
    // mov dst, src (32-bit, any of the sixteen)
    void mov32(uint8_t dst, uint8_t src) {
        if (dst >= 8 || src >= 8) b(uint8_t(0x40 | (src >= 8 ? 4 : 0) | (dst >= 8 ? 1 : 0)));
        b(0x89);
        b(uint8_t(0xC0 | ((src & 7) << 3) | (dst & 7)));
    }
    // Host register `r` holds the guest register at [rbx + disp]; returns
    // its bit for reload().
    uint32_t reloading(uint8_t r, int32_t disp) {
        reloading_[nreloading_] = {r, disp};
        return 1u << nreloading_++;
    }
    // After a call, only those the code that follows reads (bits from
    // reloading()).
    void reload_after_calls(uint32_t mask) { after_calls_ = mask; }
    void reload(uint32_t mask) {
        for (int i = 0; i < nreloading_; ++i)
            if (mask >> i & 1) op_mem(0x8B, reloading_[i].first, reloading_[i].second);
    }
    void reload() { reload(after_calls_); }
    // The same after code that used `r` for itself without a call: only
    // the guest register kept there, if the code after reads it.
    void reload_scratch(uint8_t r) {
        for (int i = 0; i < nreloading_; ++i)
            if ((after_calls_ >> i & 1) && reloading_[i].first == r) op_mem(0x8B, r, reloading_[i].second);
    }

private:
    uint8_t* start_;
    uint8_t* p_;
    const uint8_t* label_ = nullptr;
    std::pair<uint8_t, int32_t> reloading_[8] = {};
    int nreloading_ = 0;
    uint32_t after_calls_ = 0;
    Frame frame_ = {};
};

// The bytes a load or store of the fast handlers moves.
constexpr int access_size(uint32_t k) {
    return k == F_LB || k == F_LBU || k == F_SB ? 1 : k == F_LW || k == F_SW ? 4 : 2;
}

// Which guest registers rax and rcx hold, known only at the place the
// straight line reached after the last get or put: the guest registers
// stay in the Cpu, but a register just stored (or loaded) is taken from
// the host register instead of reading it back, which would wait for the
// store. Any other code emitted since, or a jump that may come to the
// place, forgets it.
class GuestRegs {
public:
    // The host register (RAX or RCX) holding guest register g here, or -1.
    int holder(const Emitter& e, uint32_t g) const {
        if (at_ != e.pos() || e.label_here()) return -1;
        for (int h = 0; h < 2; ++h)
            if (g_[h] == int(g)) return h;
        return -1;
    }
    // Host register r (RAX or RCX) now holds g, whatever else it held,
    // and no other holds it; `also`: what else was known stays.
    void holds(const Emitter& e, uint8_t r, int g, bool also) {
        if (!also) g_[0] = g_[1] = -1;
        for (int h = 0; h < 2; ++h)
            if (g_[h] == g) g_[h] = -1;
        if (r < 2) g_[r] = g;
        at_ = e.pos();
    }
    bool known(const Emitter& e) const { return at_ == e.pos() && !e.label_here(); }
    // Code emitted since `from` (where it was known) changed only host
    // register r (RAX or RCX) and the flags: the other keeps what it held.
    void changed(const Emitter& e, const uint8_t* from, uint8_t r) {
        if (at_ != from || e.label_at(from)) return;
        if (r < 2) g_[r] = -1;
        at_ = e.pos();
    }
    // ... changed neither.
    void kept(const Emitter& e, const uint8_t* from) { changed(e, from, 0xFF); }

private:
    int g_[2] = {-1, -1};
    const uint8_t* at_ = nullptr;
};

// A load's guess of its host page (Cpu::jit_bases_) that the page cache
// did not confirm: where the test jumps from, the slot, the entries'
// place in the Cpu when fixed (see page_cache_entry) and where the lookup
// goes on with the entry's base.
struct BaseGuess {
    uint8_t* from;
    int32_t slot, entries;
    const uint8_t* resume;
};

// ecx = the address in eax masked to its page and the bits that must be
// clear for an access of `size` bytes: the page-cache entry's page matches
// it only for an aligned access to that page.
void page_and_alignment(Emitter& e, int size) {
    e.mov_rr(RCX, RAX);
    e.alu_imm(kAnd, RCX, 0xFFFFF000u | uint32_t(size - 1));
}
// rdx = the page's entry's field at `field` in the cache at [rbx + cache],
// rdx the entry's offset: at [rbx + rdx + entries + field] when the
// cache's entries are at a fixed place in the Cpu (`entries` not 0: a
// kernel block's caches are always the kernel mode's), else through the
// cache's pointer.
void entry_field(Emitter& e, uint8_t opc, uint8_t reg, int32_t entries, int32_t field, bool w) {
    e.rex(w, reg);
    e.b(opc);
    e.b(uint8_t(0x84 | ((reg & 7) << 3)));  // [SIB + disp32]
    e.b(0x13);                              // rbx + rdx
    e.d32(uint32_t(entries + field));
}
// The page-cache lookup of the access at eax (ecx as page_and_alignment
// leaves it) in the cache at [rbx + cache] (or with its entries at
// [rbx + entries], see entry_field): rdx its host base when the entry
// holds the page and the access is aligned (ZF set, the flags kept after
// the test); returns the jump taken when not. With a slot (`guesses`
// given), rdx comes from the slot, tested against the entry's base (rsi
// not kept): the access's data then need not wait for the entry.
uint8_t* page_cache_entry(Emitter& e, int32_t cache, int32_t entries, int32_t slot = 0,
                          std::vector<BaseGuess>* guesses = nullptr) {
    static_assert(PageCache::kSize == 4096 && sizeof(PageCache::Entry) == 16);
    static_assert(offsetof(PageCache::Entry, page) == 4 && offsetof(PageCache::Entry, base) == 8);
    e.mov_rr(RDX, RAX);
    e.shift_imm(kShr, RDX, 8);
    e.alu_imm(kAnd, RDX, (PageCache::kSize - 1) << 4);  // the page's slot * 16
    if (entries) {
        entry_field(e, 0x39, RCX, entries, 4, false);  // cmp [rbx + rdx + entries + 4], ecx
    } else {
        e.op_mem(0x03, RDX, cache, true);            // add rdx, [rbx + cache]
        e.b(0x39); e.b(0x4A); e.b(0x04);             // cmp [rdx + 4], ecx
    }
    uint8_t* const miss = e.jcc(kNE);
    if (!guesses) {
        if (entries) entry_field(e, 0x8B, RDX, entries, 8, true);  // mov rdx, [rbx + rdx + entries + 8]
        else { e.b(0x48); e.b(0x8B); e.b(0x52); e.b(0x08); }       // mov rdx, [rdx + 8]
        return miss;
    }
    e.op_mem(0x8B, RSI, slot, true);             // mov rsi, [rbx + slot]
    if (entries) entry_field(e, 0x39, RSI, entries, 8, true);  // cmp [rbx + rdx + entries + 8], rsi
    else { e.b(0x48); e.b(0x39); e.b(0x72); e.b(0x08); }       // cmp [rdx + 8], rsi
    uint8_t* const other = e.jcc(kNE);
    e.b(0x48); e.b(0x89); e.b(0xF2);             // mov rdx, rsi
    guesses->push_back({other, slot, entries, e.here()});
    return miss;
}
// The guess's way out of the straight line: the slot takes the entry's base.
void base_guessed_wrong(Emitter& e, const BaseGuess& g) {
    Emitter::patch(g.from, e.here());
    if (g.entries) entry_field(e, 0x8B, RDX, g.entries, 8, true);  // mov rdx, [rbx + rdx + entries + 8]
    else { e.b(0x48); e.b(0x8B); e.b(0x52); e.b(0x08); }          // mov rdx, [rdx + 8]
    e.op_mem(0x89, RDX, g.slot, true);           // mov [rbx + slot], rdx
    e.b(0x48); e.b(0x39); e.b(0xD2);             // cmp rdx, rdx (ZF set)
    Emitter::patch(e.jmp(), g.resume);
}

}  // namespace

// Called by translated stores when the other thread holds a link.
void Cpu::jit_break_peer_link(Cpu* c, uint8_t* h) { c->break_peer_link(h); }
// A translated LL's link at a mapped address: as the interpreter's LL
// makes it.
void Cpu::jit_link_at(Cpu* c, uint32_t va) {
    uint64_t pa = 0;
    c->debug_translate(va, pa);
    c->ll_host_ = c->env_.ram_ptr(pa);
    c->ll_pa_ = pa;
    c->c0_.lladdr = uint32_t(pa >> 4);
}
bool Cpu::jit_generic(Cpu* c, uint32_t at, uint32_t w, uint32_t idx_ds, uint32_t tgt) {
    return c->block_generic(at, w, idx_ds & 0xFF, idx_ds >> 8, tgt, c->jit_counts_[0]);
}
bool Cpu::jit_load_word(Cpu* c, uint32_t at, uint32_t w, uint32_t idx_ds, uint32_t tgt) {
    return c->block_load_word(at, w, idx_ds & 0xFF, idx_ds >> 8, tgt, c->jit_counts_[0]);
}
bool Cpu::jit_model_load(Cpu* c, const uint8_t* h, uint32_t va, uint64_t at_idx_ds, uint32_t tgt) {
    const uint32_t idx_ds = uint32_t(at_idx_ds >> 32);
    return c->model_access(false, h, va, uint32_t(at_idx_ds), idx_ds & 0xFF, idx_ds >> 8, tgt, c->jit_counts_[0]);
}
bool Cpu::jit_model_store(Cpu* c, const uint8_t* h, uint32_t va, uint64_t at_idx_ds, uint32_t tgt) {
    const uint32_t idx_ds = uint32_t(at_idx_ds >> 32);
    return c->model_access(true, h, va, uint32_t(at_idx_ds), idx_ds & 0xFF, idx_ds >> 8, tgt, c->jit_counts_[0]);
}
bool Cpu::jit_line_fetch(Cpu* c, uint32_t at, uint32_t idx_ds, uint32_t tgt) {
    // The translated code tested the fetch tags itself.
    return c->line_fetch(at, idx_ds & 0xFF, idx_ds >> 8, tgt, c->jit_counts_[0], true);
}

uint32_t Cpu::jit_read_cp0(Cpu* c, uint32_t id) { return c->read_cp0(int(id >> 3), int(id & 7)); }
void Cpu::jit_tlb_probe(Cpu* c) { c->tlb_probe(); }
bool Cpu::jit_write_compare(Cpu* c, uint32_t idx, uint32_t v) {
    const uint64_t* const counts = c->jit_counts_;
    const uint64_t count = counts[0] + idx + 1;
    c->icount_ = count;
    c->write_compare(v, c->now());
    // It lowers only this thread's timer line, which lets no interrupt in:
    // the batch goes on unless the new event falls inside it.
    if (!c->env_.due_in_batch(c->timer_when_) || c->split_batch()) return counts[1] <= c->limit_;
    c->env_.note_interrupt_change();
    return count == c->limit_;
}
bool Cpu::jit_own_interrupts(Cpu* c, uint32_t idx) {
    const uint64_t* const counts = c->jit_counts_;
    // No interrupt to take: the batch goes on (own_interrupts_changed).
    if (!c->interrupt_due()) return counts[1] <= c->limit_;
    const uint64_t count = counts[0] + idx + 1;
    c->icount_ = count;
    c->env_.note_own_interrupt_change(c->id_);
    return count == c->limit_;  // the batch's last instruction: it ends there anyway
}

const uint8_t* Cpu::jit_next(Cpu* c, uint32_t tgt) {
    // run_blocks' way on from a block's end (its END_), up to the
    // translated code it would call; under the cache model that code's
    // entry makes the fetch of a new line.
    const uint64_t n = c->jit_counts_[1];
    CodeCache::Page* pg = c->jit_page_;
    const uint32_t slot = (tgt & (CodeCache::kPageSize - 1)) >> 2;
    const bool same = (tgt & 0xFFFFF003u) == window_page(c);
    JumpEntry& j = c->jumps_[jump_slot(tgt)];
    const PageCache::Entry& xe = c->xcache_->e[(tgt >> 12) & (PageCache::kSize - 1)];
    if (j.tgt == tgt && j.epoch == c->code_->epoch() && j.gen == c->jit_->generation()) {
        // Within the fetch window the page is the window's; from another
        // page the fetch page cache must still map the target's page to the
        // same host page (whatever else it gained or lost meanwhile).
        if (same) {
            if (j.pg == pg) return n + j.len > c->limit_ ? nullptr : j.code;
        } else if (xe.tag == (tgt >> 12) && xe.base == j.base) {
            if (n + j.len > c->limit_) return nullptr;
            c->move_window(tgt, j.base);
            c->jit_page_ = j.pg;
            return j.code;
        }
    }
    uintptr_t base = c->fetch_base_;
    if (!same) {
        if ((tgt & 3) || tgt == c->cfg_.service_entry) return nullptr;
        if (xe.tag != (tgt >> 12)) return nullptr;
        const uint32_t vpage = tgt & ~(CodeCache::kPageSize - 1);
        pg = c->code_->find(reinterpret_cast<const uint8_t*>(xe.base + vpage));
        if (!pg || pg->vbase != vpage) return nullptr;
        base = xe.base;
    }
    const uint32_t e = pg->entry[slot];
    const uint32_t len = e & 0xFF;
    if (e == CodeCache::kUnknown || !len || n + len > c->limit_) return nullptr;
    const DecodedOp& nat = pg->ops[e >> 8];
    if (nat.kind != B_NATIVE || nat.w != c->jit_->generation()) return nullptr;
    const uint8_t* code = c->jit_->at(nat.imm) + JitBuffer::kChainEntry;
    j = JumpEntry{tgt, len, c->code_->epoch(), pg, base, code, c->jit_->generation()};
    if (!same) {
        c->move_window(tgt, base);
        c->jit_page_ = pg;
    }
    return code;
}

uint32_t Cpu::jit_chained_from(Cpu* c, uint32_t ring) {
    // The newest run in the ring is the block that went on into this one,
    // in the same page: its entry leads to its end op.
    const PcRun& run = c->ring_[(ring - 1) & (kRing - 1)];
    const CodeCache::Page* pg = c->jit_page_;
    const uint32_t entry = pg->entry[(run.pc & (CodeCache::kPageSize - 1)) >> 2];
    uint32_t i = entry >> 8;
    while (pg->ops[i].kind != B_END_SEQ && pg->ops[i].kind != B_END_BRANCH) ++i;
    return i;
}

const uint8_t* Cpu::jit_far_link(Cpu* c, uint32_t tgt, const uint8_t* site) {
    const bool same = (tgt & 0xFFFFF003u) == window_page(c);
    const uint8_t* code = jit_next(c, tgt);
    if (!code || same) return code;
    // jit_next went on from another page: the target's jump-cache entry
    // holds what it found, true now.
    const JumpEntry& j = c->jumps_[jump_slot(tgt)];
    c->fill_far_site(site, tgt, j, code);
    return code;
}

void Cpu::fill_far_site(const uint8_t* site, uint32_t tgt, const JumpEntry& j, const uint8_t* code) {
    const bool linear = FarSite::linear(site);
    if (linear) {
        // (it tests no host base: only the window's may be linked)
        uint8_t* ram = nullptr;
        env_.linear_ram(ram);
        if (j.base != reinterpret_cast<uintptr_t>(ram) - 0x80000000u) return;
    }
    uint8_t* w = jit_->writable(site);
    auto put32 = [w](size_t at, uint32_t v) { std::memcpy(w + at, &v, 4); };
    auto put64 = [w](size_t at, uint64_t v) { std::memcpy(w + at, &v, 8); };
    put64(FarSite::kPage, reinterpret_cast<uint64_t>(j.pg));
    put64(FarSite::kVersion, j.pg->version);
    const uint32_t entry = ((tgt >> 12) & (PageCache::kSize - 1)) * uint32_t(sizeof(PageCache::Entry));
    if (!linear) {
        put32(FarSite::kEntry, entry);
        put32(FarSite::kTag, tgt >> 12);
        put32(FarSite::kEntryBase, entry + 8);
        put64(FarSite::kBase, j.base);
    }
    put32(FarSite::kLen, j.len);
    put32(FarSite::kKey, (tgt & ~(CodeCache::kPageSize - 1)) | (cm_ ? kNoLineYet : 0));
    JitBuffer::rewritten(site, FarSite::jump(cm_ != nullptr));
    jit_->link(site + FarSite::jump(cm_ != nullptr), code);
}

const uint8_t* Cpu::jit_computed_link(Cpu* c, uint32_t tgt, const uint8_t* const* ways) {
    const CodeCache::Page* from = c->jit_page_;
    const bool same = (tgt & 0xFFFFF003u) == window_page(c);
    // (a block in the unmapped window: kernel mode, always)
    const bool kernel = (window_page(c) & 0xFFFFF000u) - 0x80000000u < 0x40000000u;
    const uint8_t* code = jit_next(c, tgt);
    if (!code) return nullptr;
    // What jit_next found is in the target's jump-cache entry, true now.
    const JumpEntry& j = c->jumps_[jump_slot(tgt)];
    if (same && j.pg != from) return code;
    const uint8_t* const site = ways[0];
    std::memcpy(c->jit_->writable(site) + ComputedSite::kTarget, &tgt, 4);
    JitBuffer::rewritten(site + ComputedSite::kTarget, 4);
    if (same) {
        // In the window: on as the stub's test of it would go on.
        c->jit_->link(ways[1] + ComputedSite::in_window_jump(c->cm_ != nullptr), code);
        c->jit_->link(site + ComputedSite::kJump, ways[1]);
    } else {
        // The far link was made for any target: from kernel code to the
        // unmapped window's RAM it becomes the window's own (FarSite::linear).
        uint8_t* ram = nullptr;
        const uint32_t ram_size = c->env_.linear_ram(ram);
        const uintptr_t window = reinterpret_cast<uintptr_t>(ram) - 0x80000000u;
        if (kernel && !c->cm_ && ram_size && tgt - 0x80000000u < ram_size && j.base == window &&
            !FarSite::linear(ways[2])) {
            uint8_t* w = c->jit_->writable(ways[2]);
            w[FarSite::kRoom] = 0x48;                                    // mov rax, window
            w[FarSite::kRoom + 1] = 0xB8;
            std::memcpy(w + FarSite::kRoom + 2, &window, 8);
            w[FarSite::kLinear] = 0xEB;                                  // jmp past the room
            w[FarSite::kLinear + 1] = FarSite::kLinearSkip;
            std::memset(w + FarSite::kLinear + 2, 0xCC, FarSite::kLinearSkip);
        }
        c->fill_far_site(ways[2], tgt, j, code);
        c->jit_->link(site + ComputedSite::kJump, ways[2]);
    }
    // Any other target: the stub.
    c->jit_->link(site + ComputedSite::kOther, ways[3]);
    return code;
}

uint64_t Cpu::window_page(const Cpu* c) {
    return c->cm_ ? c->fetch_key_ & ~uint64_t(kWindowLine) : c->fetch_key_;
}

void Cpu::move_window(uint32_t tgt, uintptr_t base) {
    fetch_key_ = (tgt & ~(CodeCache::kPageSize - 1)) | (cm_ ? kNoLineYet : 0);
    fetch_base_ = base;
    // Under the model the fetch page cache keeps cached pages only.
    if (cm_) fetch_cached_ = true;
}

void Cpu::make_jump_stub() {
    const auto self = reinterpret_cast<uintptr_t>(this);
    auto off = [self](const void* member) { return int32_t(reinterpret_cast<uintptr_t>(member) - self); };
    // Called with the target in r12d (rbx the Cpu, rbp the room left in
    // the batch), as a block's end has them; returns the code to go on into, or null. What
    // jit_next found for the target is tested first: its JumpEntry, still
    // true while the code cache's epoch stands still and the page it names
    // is still where the target's fetch goes.
    Emitter e(jit_->shared_area());
    std::vector<uint8_t*> ask;
    static_assert(sizeof(JumpEntry) == 64 && offsetof(JumpEntry, len) == 4 && offsetof(JumpEntry, epoch) == 8 &&
                  offsetof(JumpEntry, pg) == 16 && offsetof(JumpEntry, base) == 24 && offsetof(JumpEntry, code) == 32);
    static_assert(kJumpSlots == 8192);
    e.b(0x44); e.b(0x89); e.b(0xE0);                 // mov eax, r12d: jump_slot(tgt) * 64
    e.mov_rr(RCX, RAX);
    e.shift_imm(kShr, RAX, 2);
    e.shift_imm(kShr, RCX, 13);
    e.b(0x31); e.b(0xC8);                            // xor eax, ecx
    e.alu_imm(kAnd, RAX, kJumpSlots - 1);
    e.shift_imm(kShl, RAX, 6);
    e.b(0x48); e.b(0x8D); e.b(0x84); e.b(0x03);      // lea rax, [rbx + rax + jumps_]
    e.d32(uint32_t(off(&jumps_[0])));
    e.b(0x44); e.b(0x39); e.b(0x20);                 // cmp [rax], r12d
    ask.push_back(e.jcc(kNE));
    e.b(0x48); e.b(0xB9); e.d64(reinterpret_cast<uint64_t>(code_->epoch_at()));  // mov rcx, &epoch
    e.b(0x48); e.b(0x8B); e.b(0x09);                 // mov rcx, [rcx]
    e.b(0x48); e.b(0x3B); e.b(0x48); e.b(0x08);      // cmp rcx, [rax + epoch]
    ask.push_back(e.jcc(kNE));
    // Room in the batch for the target's block (rbp >= len), else null.
    auto room = [&] {
        e.b(0x8B); e.b(0x50); e.b(0x04);             // mov edx, [rax + len]
        e.b(0x48); e.b(0x39); e.b(0xD5);             // cmp rbp, rdx
        uint8_t* fits = e.jcc(kAE);
        e.b(0x31); e.b(0xC0);                        // xor eax, eax
        e.b(0xC3);                                   // ret
        Emitter::patch(fits, e.here());
    };
    auto enter = [&] {
        e.b(0x48); e.b(0x8B); e.b(0x40); e.b(0x20);  // mov rax, [rax + code]
        e.b(0xC3);                                   // ret
    };
    // In the fetch window: the entry's page must be the window's.
    e.b(0x44); e.b(0x89); e.b(0xE2);                 // mov edx, r12d
    e.alu_imm(kAnd, RDX, 0xFFFFF003u);
    if (cm_) {
        // The window is a line: its page (as window_page).
        e.op_mem(0x8B, RCX, off(&fetch_key_), true); // mov rcx, [fetch_key_]
        e.b(0x48); e.b(0x81); e.b(0xE1); e.d32(~kWindowLine);  // and rcx, ~line
        e.b(0x48); e.b(0x39); e.b(0xCA);             // cmp rdx, rcx
    } else {
        e.op_mem(0x3B, RDX, off(&fetch_key_), true); // cmp rdx, [fetch_key_]
    }
    uint8_t* other = e.jcc(kNE);
    e.op_mem(0x8B, RCX, off(&jit_page_), true);      // mov rcx, [jit_page_]
    e.b(0x48); e.b(0x3B); e.b(0x48); e.b(0x10);      // cmp rcx, [rax + pg]
    ask.push_back(e.jcc(kNE));
    room();
    enter();
    // Another page: the fetch page cache must map it to the entry's host
    // page; the window moves there.
    Emitter::patch(other, e.here());
    e.b(0x44); e.b(0x89); e.b(0xE2);                 // mov edx, r12d
    e.shift_imm(kShr, RDX, 12);
    e.mov_rr(RCX, RDX);
    e.alu_imm(kAnd, RCX, PageCache::kSize - 1);
    e.shift_imm(kShl, RCX, 4);
    e.op_mem(0x03, RCX, off(&xcache_), true);        // add rcx, [xcache_]
    e.b(0x39); e.b(0x11);                            // cmp [rcx], edx
    ask.push_back(e.jcc(kNE));
    e.b(0x48); e.b(0x8B); e.b(0x49); e.b(0x08);      // mov rcx, [rcx + 8]
    e.b(0x48); e.b(0x3B); e.b(0x48); e.b(0x18);      // cmp rcx, [rax + base]
    ask.push_back(e.jcc(kNE));
    room();
    e.op_mem(0x89, RCX, off(&fetch_base_), true);    // mov [fetch_base_], rcx
    e.b(0x44); e.b(0x89); e.b(0xE2);                 // mov edx, r12d
    e.alu_imm(kAnd, RDX, 0xFFFFF000u);
    if (cm_) {
        // As move_window: no line fetched yet (the block's entry fetches
        // its first), through the I-cache.
        e.alu_imm(kOr, RDX, kNoLineYet);
        e.b(0xC6); e.mem_rbx(0, off(&fetch_cached_)); e.b(1);  // mov byte [fetch_cached_], 1
    }
    e.op_mem(0x89, RDX, off(&fetch_key_), true);     // mov [fetch_key_], rdx
    e.b(0x48); e.b(0x8B); e.b(0x48); e.b(0x10);      // mov rcx, [rax + pg]
    e.op_mem(0x89, RCX, off(&jit_page_), true);      // mov [jit_page_], rcx
    enter();
    // jit_next(this, tgt), returning to the block for us, with the count
    // after the block (what the room left says) where it reads it.
    for (uint8_t* j : ask) Emitter::patch(j, e.here());
    e.op_mem(0x8B, RCX, off(&limit_), true);         // mov rcx, [limit_]
    e.b(0x48); e.b(0x29); e.b(0xE9);                 // sub rcx, rbp
    e.op_mem(0x89, RCX, off(&jit_counts_[1]), true); // mov [jit_counts_ + 8], rcx
    e.b(0x48); e.b(0x89); e.b(0xDF);                 // mov rdi, rbx
    e.b(0x44); e.b(0x89); e.b(0xE6);                 // mov esi, r12d
    e.b(0x48); e.b(0xB8); e.d64(reinterpret_cast<uint64_t>(&Cpu::jit_next));  // mov rax, jit_next
    e.b(0xFF); e.b(0xE0);                            // jmp rax
    size_t load_tags = 0, store_tags = 0;
    if (cm_) {
        // The shortcut tag tests of loads and stores (JitBuffer::load_tags,
        // store_tags), called by every checked access instead of held in
        // each: a checked block's code is then not much longer than an
        // unchecked one's. Both take the address in eax and the host
        // address in rsi; rcx becomes the set * 32 (a set's tags), rax the
        // line's tag.
        const CacheModel::Shortcuts sc = cm_->shortcuts();
        const int64_t to_store = reinterpret_cast<const uint8_t*>(sc.store) - reinterpret_cast<const uint8_t*>(sc.load);
        if (to_store != int32_t(to_store) || sc.dline_size != 32) std::abort();
        static_assert(CacheModel::kLineBits == 6 && CacheModel::kWays == 4);  // (va >> 1) & set mask
        auto set_and_tag = [&] {
            e.b(0x89); e.b(0xC1);                          // mov ecx, eax
            e.shift_imm(kShr, RCX, 1);
            e.alu_imm(kAnd, RCX, (CacheModel::kSets - 1) << 5);
            e.b(0x48); e.b(0x89); e.b(0xF0);               // mov rax, rsi
            e.b(0x48); e.b(0xC1); e.b(0xE8); e.b(CacheModel::kLineBits);  // shr rax, 6
        };
        // Jumps to `found` when one of the set's ways at rdx holds rax,
        // rdx left at that way's tag.
        auto find_way = [&](std::vector<uint8_t*>& found) {
            for (uint32_t w = 0; w < CacheModel::kWays; ++w) {
                if (w) { e.b(0x48); e.b(0x83); e.b(0xC2); e.b(8); }  // add rdx, 8
                e.b(0x48); e.b(0x39); e.b(0x02);                   // cmp [rdx], rax
                found.push_back(e.jcc(kE));
            }
        };
        // A load: ZF clear when its line's load tags answer (the model has
        // nothing to do). Without a branch per way: which way holds a line
        // is anyone's guess, a guess the host would miss at every other
        // access.
        while (e.size() & 15) e.b(0xCC);
        load_tags = e.size();
        set_and_tag();
        e.b(0x48); e.b(0xBA); e.d64(reinterpret_cast<uint64_t>(sc.load));  // mov rdx, load tags
        e.b(0x48); e.b(0x01); e.b(0xCA);                   // add rdx, rcx: the set's
        for (uint32_t w = 0; w < CacheModel::kWays; ++w) {
            e.b(0x48); e.b(0x39); e.b(uint8_t(w ? 0x42 : 0x02));  // cmp [rdx + 8w], rax
            if (w) e.b(uint8_t(8 * w));
            if (w) {
                e.b(0x0F); e.b(0x94); e.b(0xC1);           // sete cl
                e.b(0x41); e.b(0x08); e.b(0xC8);           // or r8b, cl
            } else {
                e.b(0x41); e.b(0x0F); e.b(0x94); e.b(0xC0);  // sete r8b
            }
        }
        e.b(0xC3);                                         // ret
        // A store (its pc in edi): CacheModel::store_hits' work when the
        // tags answer, a clean line's becoming dirty included, the store
        // named the line's last writer; ZF clear and r8 the line's d-line
        // then, else ZF set (r8 = 0): the model must see the store.
        while (e.size() & 15) e.b(0xCC);
        store_tags = e.size();
        // (rax, rcx, rdx and r8 only: the blocks keep guest registers in
        // r9 to r11 under the model.)
        set_and_tag();
        e.b(0x48); e.b(0xBA); e.d64(reinterpret_cast<uint64_t>(sc.store));  // mov rdx, store tags
        e.b(0x48); e.b(0x01); e.b(0xCA);             // add rdx, rcx: the set's
        std::vector<uint8_t*> dirty;
        find_way(dirty);
        // Not dirty yet: a clean line's store, unless it has a twin.
        e.b(0x48); e.b(0xBA); e.d64(reinterpret_cast<uint64_t>(sc.load));  // mov rdx, load tags
        e.b(0x48); e.b(0x01); e.b(0xCA);             // add rdx, rcx
        std::vector<uint8_t*> clean;
        find_way(clean);
        uint8_t* const refused = e.here();
        e.b(0x45); e.b(0x31); e.b(0xC0);             // xor r8d, r8d (ZF set)
        e.b(0xC3);                                   // ret
        // rdx: the way's tag in the tags at `tags`; its d-line at the same
        // index, in r8 (rcx not kept).
        auto dline = [&](const void* tags) {
            e.b(0x49); e.b(0x89); e.b(0xD0);         // mov r8, rdx
            e.b(0x48); e.b(0xB9); e.d64(reinterpret_cast<uint64_t>(tags));  // mov rcx, tags
            e.b(0x49); e.b(0x29); e.b(0xC8);         // sub r8, rcx: index * 8
            e.b(0x48); e.b(0xB9); e.d64(reinterpret_cast<uint64_t>(sc.dlines));  // mov rcx, d-lines
            e.b(0x4E); e.b(0x8D); e.b(0x04); e.b(0x81);  // lea r8, [rcx + r8 * 4]
        };
        for (uint8_t* f : clean) Emitter::patch(f, e.here());
        dline(sc.load);
        e.b(0x41); e.b(0x80); e.b(0x78); e.b(uint8_t(sc.alias_at)); e.b(0);  // cmp byte [r8 + alias], 0
        Emitter::patch(e.jcc(kNE), refused);         // a twin: the model's
        e.b(0x48); e.b(0x89); e.b(0x82); e.d32(uint32_t(int32_t(to_store)));  // mov [rdx + store - load], rax: dirty, usable, no twin
        // The line becomes dirty: fetches of it, under either colour, must
        // look again.
        e.b(0x89); e.b(0xC2);                        // mov edx, eax
        e.b(0x83); e.b(0xE2); e.b(63);               // and edx, 63
        e.shift_imm(kShl, RDX, 5);
        e.b(0x48); e.b(0xB9); e.d64(reinterpret_cast<uint64_t>(sc.fetch));  // mov rcx, fetch tags
        e.b(0x48); e.b(0x01); e.b(0xCA);             // add rdx, rcx
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t w = 0; w < CacheModel::kWays; ++w) {
                const uint32_t at = (c * (CacheModel::kSets / 2) * CacheModel::kWays + w) * 8;
                e.b(0x48); e.b(0x39); e.b(0x82); e.d32(at);  // cmp [rdx + at], rax
                e.b(0x75); e.b(11);                          // jne past the clear
                e.b(0x48); e.b(0xC7); e.b(0x82); e.d32(at); e.d32(0);  // mov qword [rdx + at], 0
            }
        e.b(0x41); e.b(0xC6); e.b(0x40); e.b(uint8_t(sc.dirty_at)); e.b(1);  // mov byte [r8 + dirty], 1
        uint8_t* const named = e.jmp();
        for (uint8_t* f : dirty) Emitter::patch(f, e.here());
        dline(sc.store);
        Emitter::patch(named, e.here());
        e.b(0x41); e.b(0x89); e.b(0x78); e.b(uint8_t(sc.store_pc_at));      // mov [r8 + ..], edi
        e.load(RAX, off(&id_));
        e.b(0x41); e.b(0x88); e.b(0x40); e.b(uint8_t(sc.store_thread_at));  // mov [r8 + ..], al
        e.b(0x4D); e.b(0x85); e.b(0xC0);             // test r8, r8 (ZF clear)
        e.b(0xC3);                                   // ret
    }
    if (e.size() > JitBuffer::kShared) std::abort();
    jit_->shared_made(load_tags, store_tags);
}

bool Cpu::translate_block(CodeCache::Page& pg, uint32_t native_index) {
    if (!jit_) return false;
    if (!jit_->jump_stub()) make_jump_stub();
    DecodedOp& native = pg.ops[native_index];
    const auto self = reinterpret_cast<uintptr_t>(this);
    auto off = [self](const void* member) { return int32_t(reinterpret_cast<uintptr_t>(member) - self); };
    auto reg = [&](uint32_t r) { return off(&gpr[r]); };
    const int32_t o_hi = off(&hi), o_lo = off(&lo), o_status = off(&c0_.status);
    const int32_t o_rcache = off(&rcache_), o_wcache = off(&wcache_);
    const int32_t o_peer = off(&peer_), o_llbit = off(&llbit_), o_peer_linked = off(&peer_linked_);
    const uint32_t vpage = native.pc & ~(CodeCache::kPageSize - 1);
    // A block in the unmapped window runs in kernel mode only (a change of
    // mode ends the block: the next fetch there would be refused).
    const bool kernel_block = native.pc - 0x80000000u < 0x40000000u;
    // The host page the block's code came from (the fetch window's now).
    const uintptr_t host_code = fetch_base_;

    const uint32_t gen_was = jit_->generation();
    uint8_t* const code = jit_->begin_block();
    if (jit_->generation() != gen_was) code_->translations_renewed();
    Emitter e(code);
    uint32_t len = 0;  // the block's instructions
    for (const DecodedOp* x = &native + 1;; ++x)
        if (x->kind == B_END_SEQ || x->kind == B_END_BRANCH) {
            len = x->idx;
            break;
        }
    static_assert(CodeCache::kMaxLen < 128);
    e.set_frame({off(&limit_), off(&jit_counts_[0]), off(&ring_pos_), len});
    // Ways out to the step loop: (where the jump's displacement is, op).
    // (and the cached registers to write out on the way, `deferred` there)
    struct Leave {
        uint8_t* from;
        uint32_t at, flush;
    };
    std::vector<Leave> leaves;
    // Words the code reads from after its end: (where the read's
    // displacement is, the word).
    std::vector<std::pair<uint8_t*, uint32_t>> words;
    uint32_t deferred = 0;
    auto leave_if = [&](Cond c, uint32_t at) { leaves.push_back({e.jcc(c), at, deferred}); };
    // Ways out after an instruction of the generic path ran: the step loop
    // goes on from the Cpu's members.
    std::vector<std::pair<uint8_t*, uint32_t>> afters;
    const bool check = cm_ != nullptr;
    // A block whose branch goes back to its own start: a loop.
    bool self_loop = false;
    for (const DecodedOp* x = &native + 1; x->kind != B_END_SEQ && x->kind != B_END_BRANCH; ++x)
        if (((x->kind >= F_J && x->kind <= F_BGTZ) || (x->kind >= B_BLTZ && x->kind <= B_BGEZAL)) && x->imm == native.pc)
            self_loop = true;
    // Without the cache model, r14d and r15 hold the page-cache lookup of
    // the block's last access (its virtual page and host base) while it
    // stands: an access of the same kind to the same page skips the page
    // cache. Under the model they hold the virtual line (address >> 6) and
    // page host base of the last access whose shortcut tags answered: the
    // model only changes that line's tags when it is called (a clean
    // line's store, made inline, changes only its own line), and every
    // call that may (an access or instruction run in place) drops the
    // pair, so an access of the same kind to the same line, or a load to
    // a store's line, skips the page cache and the tags (a store's line
    // also in jit_held_dline_, to name the store its writer). `held` is the page cache (rcache_ or wcache_
    // offset) the last lookup emitted in the straight line used; anything
    // that may change the page caches, or skips a lookup, drops the pair
    // (r14d = -1 matches no page or line). Only a later access of the
    // block through the same base register, unchanged meanwhile, is
    // likely to find the same page: only for such an access is a lookup
    // kept and tested (`held_rs`).
    int32_t held = 0;
    uint8_t held_rs = 0;
    auto drop_held = [&] {
        e.mov_imm(14, 0xFFFFFFFFu);  // mov r14d, -1
        held = 0;
    };
    // The op's instruction run in place as the step loop would run it
    // (Cpu::block_generic): an instruction of the generic path, or an
    // access the shortcuts below do not answer.
    auto in_place = [&](const DecodedOp& op, uint32_t at) {
        e.b(0x48); e.b(0x89); e.b(0xDF);  // mov rdi, rbx
        e.mov_imm(RSI, op.pc);
        e.mov_imm(RDX, op.w);
        e.mov_imm(RCX, op.idx | (op.ds ? 0x100u : 0u));
        e.b(0x45); e.b(0x89); e.b(0xE0);  // mov r8d, r12d
        // A word load the page cache did not answer is mostly a device
        // register's: its own way there.
        e.call_out(opcode(op.w) == LW ? reinterpret_cast<const void*>(&Cpu::jit_load_word)
                                      : reinterpret_cast<const void*>(&Cpu::jit_generic));
        e.b(0x84); e.b(0xC0);             // test al, al
        afters.emplace_back(e.jcc(kE), at);
        drop_held();
    };
    // Accesses the shortcuts do not answer, run in place out of the
    // block's straight line: the jumps there, the op, and where the block
    // goes on.
    struct Slow {
        std::vector<uint8_t*> from;
        const DecodedOp* op;
        uint32_t at;
        uint8_t* resume;
        // Under the model: the jumps of a load or store the page cache
        // answered and the shortcut tags did not (rsi its host address).
        std::vector<uint8_t*> model = {};
        // A kernel load that leaves the window's RAM in rdx (rdx_ram):
        // run in place, it takes it again.
        bool ram_in_rdx = false;
        // The cached guest registers whose Cpu copy waits for a later
        // write (`deferred` where the access is): written out before the
        // access runs in place.
        uint32_t flush = 0;
        // Those whose Cpu copy is behind after the access: the call's
        // reload must take them again too (the straight line writes them
        // out later from their host registers).
        uint32_t live = 0;
    };
    std::vector<Slow> slows;
    // The straight line reaches the op being translated with rdx the
    // unmapped window's RAM on every way there (after a kernel load, and
    // only ops that leave rdx alone since): the next such load needs not
    // make it again.
    bool rdx_ram = false;
    std::vector<BaseGuess> guesses;

    // push rbx, rbp, r12 to r15 and one more slot (calls see an aligned
    // stack); mov rbx, rdi; rbp = limit_ - jit_counts_[1]; r13d =
    // ring_pos_ (its low byte); xor r12d, r12d. rbp holds the room left in the
    // batch and r13d the ring's position as long as the code runs: a
    // chained entry takes its block's length from the room and writes its
    // run at the position, and neither waits on a store of the block
    // before. Both go to the Cpu only for the calls that need them and
    // where the code returns (Emitter::write_counts).
    e.b(0x53);
    e.b(0x55);
    e.b(0x41); e.b(0x54);
    e.b(0x41); e.b(0x55);
    e.b(0x41); e.b(0x56);
    e.b(0x41); e.b(0x57);
    e.b(0x50);
    e.b(0x48); e.b(0x89); e.b(0xFB);
    e.op_mem32(0x8B, RBP, off(&limit_), true);
    e.op_mem32(0x2B, RBP, off(&jit_counts_[1]), true);
    static_assert(kRing == 256);
    e.b(0x44); e.b(0x0F); e.b(0xB6); e.b(0xAB); e.d32(uint32_t(off(&ring_pos_)));  // movzx r13d, byte [ring_pos_]
    e.b(0x45); e.b(0x31); e.b(0xE4);
    uint8_t* const to_body = e.jmp();
    if (e.size() != JitBuffer::kChainEntry) return false;
    // Under the cache model every access asks the model first (r15: the
    // host address), as run_blocks<true> does, testing its shortcut tags
    // here and calling it only when they do not say, and a fetch entering
    // a new line goes to it.
    const CacheModel::Shortcuts sc = check ? cm_->shortcuts() : CacheModel::Shortcuts{};
    auto mov_imm64 = [&](uint8_t r, uint64_t v) {
        e.b(uint8_t(0x48 | (r >= 8 ? 1 : 0)));
        e.b(uint8_t(0xB8 | (r & 7)));
        e.d64(v);
    };
    auto call_check = [&](const void* fn, uint32_t at) {
        e.b(0x48); e.b(0x89); e.b(0xDF);  // mov rdi, rbx
        e.call_out(fn);
        e.b(0x84); e.b(0xC0);             // test al, al
        leave_if(kE, at);
    };
    // The call to the model sits after the block's code (fetch_misses):
    // most line fetches are plain hits, and the straight line stays short.
    struct FetchMiss {
        std::vector<uint8_t*> from;
        uint32_t at, idx_ds, leave_at;
        uint8_t* resume;
    };
    std::vector<FetchMiss> fetch_misses;
    // The step loop's fetch of a new line at `at` (the op `idx` of the block
    // counted from counts[0]): nothing to do when the model says a fetch
    // there would be a plain hit; else the model, leaving at op `leave_at`
    // when it stops the run here.
    auto fetch_line = [&](uint32_t at, uint32_t idx_ds, uint32_t leave_at) {
        const uintptr_t tag = (host_code + at) >> CacheModel::kLineBits;
        const uint32_t set = (at >> CacheModel::kLineBits) & (CacheModel::kSets - 1);
        FetchMiss m{{}, at, idx_ds, leave_at, nullptr};
        e.b(0x80); e.mem_rbx(7, off(&fetch_cached_)); e.b(0);  // cmp byte [fetch_cached_], 0
        m.from.push_back(e.jcc(kE));                           // uncached: the model's
        mov_imm64(RAX, tag);
        mov_imm64(RDX, reinterpret_cast<uint64_t>(sc.fetch + set * CacheModel::kWays));
        std::vector<uint8_t*> hit;
        static_assert(CacheModel::kWays == 4);
        for (uint8_t w = 0; w < 4; ++w) {
            e.b(0x48); e.b(0x39); e.b(uint8_t(w ? 0x42 : 0x02));  // cmp [rdx + 8w], rax
            if (w) e.b(uint8_t(8 * w));
            if (w < 3) hit.push_back(e.jcc(kE));
            else m.from.push_back(e.jcc(kNE));
        }
        for (uint8_t* h : hit) Emitter::patch(h, e.here());
        e.mov_imm(RAX, (at & fetch_mask_) & ~3u);
        e.op_mem(0x89, RAX, off(&fetch_key_), true);  // mov [fetch_key_], rax
        m.resume = e.here();
        fetch_misses.push_back(std::move(m));
    };
    // A line fetch's call to the model, out of the straight line.
    auto fetch_miss = [&](const FetchMiss& m) {
        for (uint8_t* j : m.from) Emitter::patch(j, e.here());
        e.mov_imm(RSI, m.at);
        e.mov_imm(RDX, m.idx_ds);
        e.b(0x44); e.b(0x89); e.b(0xE1);  // mov ecx, r12d
        call_check(reinterpret_cast<const void*>(&Cpu::jit_line_fetch), m.leave_at);
        Emitter::patch(e.jmp(), m.resume);
    };
    // The data access at rax (address) / rsi (host address): falls
    // through when the shortcut tags say the model has nothing to do (for
    // a store: after making a clean line dirty as the model would, and
    // naming the store the line's writer, whose d-line goes to
    // jit_held_dline_ when `hold`); returns the jump taken otherwise.
    auto access_shortcut = [&](bool is_store, uint32_t pc, bool hold) {
        if (is_store) e.mov_imm(RDI, pc);
        e.b(0xE8); e.d32(0);                           // call load_tags / store_tags
        Emitter::patch(e.here() - 4, jit_->writable(is_store ? jit_->store_tags() : jit_->load_tags()));
        uint8_t* const miss = e.jcc(kE);               // ZF clear: the tags answered
        if (hold) e.op_mem(0x89, R8, off(&jit_held_dline_), true);  // mov [jit_held_dline_], r8
        return miss;
    };

    // Under the model, after an access whose shortcut tags answered (rsi
    // its host address, r15 its page's host base): its line is held.
    auto hold_line = [&](int32_t o_cache, uint8_t rs) {
        e.b(0x89); e.b(0xF0);                        // mov eax, esi
        e.b(0x44); e.b(0x29); e.b(0xF8);             // sub eax, r15d: the address
        e.shift_imm(kShr, RAX, CacheModel::kLineBits);
        e.b(0x41); e.b(0x89); e.b(0xC6);             // mov r14d, eax
        held = o_cache;
        held_rs = rs;
    };

    // A CP0 read refused in user mode without CU0 runs in place (the
    // generic path raises the exception); the usable path follows with
    // Status in eax. Returns the jump past it, patched after that path.
    auto unless_cp0_usable = [&](const DecodedOp& op, uint32_t at) -> uint8_t* {
        e.load(RAX, o_status);
        if (kernel_block) return nullptr;  // (kernel mode: always usable)
        e.mov_rr(RCX, RAX);
        e.alu_imm(kAnd, RCX, st::KSU | st::EXL | st::ERL | st::CU0);
        e.alu_imm(kCmp, RCX, st::UM);
        uint8_t* usable = e.jcc(kNE);
        in_place(op, at);
        uint8_t* done = e.jmp();
        Emitter::patch(usable, e.here());
        return done;
    };

    // After a helper that wrote what this thread's interrupts or the time
    // depend on (al: the block goes on): unless it goes on, the batch ends
    // after `op`, and the step loop goes on from the next instruction.
    // rax and icount_ = the count after `op`, as block_generic sets it.
    auto count_after = [&](const DecodedOp& op) {
        e.op_mem(0x8B, RAX, off(&limit_), true);              // mov rax, [limit_]
        e.b(0x48); e.b(0x29); e.b(0xE8);                      // sub rax, rbp: the count after the block
        e.b(0x48); e.b(0x83); e.b(0xC0); e.b(uint8_t(int8_t(op.idx + 1 - int(len))));  // add rax, idx + 1 - len
        e.op_mem(0x89, RAX, off(&icount_), true);             // mov [icount_], rax
    };
    auto on_unless_batch_ends = [&](const DecodedOp& op, uint32_t at) {
        e.b(0x84); e.b(0xC0);                                 // test al, al
        uint8_t* on = e.jcc(kNE);
        count_after(op);
        e.op_mem(0x89, RAX, off(&limit_), true);              // mov [limit_], rax
        // The room as that limit leaves it (less than none), so that the
        // counts written out on the way are still the block's.
        e.b(0x48); e.b(0xC7); e.b(0xC5); e.d32(uint32_t(int32_t(op.idx + 1) - int32_t(len)));  // mov rbp, idx + 1 - len
        e.store_imm(off(&pc), op.pc + 4);
        e.store_imm(off(&npc), op.pc + 8);
        e.store_imm(off(&cur_pc_), op.pc);
        e.b(0xC6); e.mem_rbx(0, off(&in_ds)); e.b(0);         // mov byte [in_ds], 0
        e.b(0xC6); e.mem_rbx(0, off(&cur_bd_)); e.b(0);       // mov byte [cur_bd_], 0
        // The newest run of the ring ends at this instruction.
        e.b(0x41); e.b(0x8D); e.b(0x45); e.b(0xFF);           // lea eax, [r13 - 1]
        e.b(0x0F); e.b(0xB6); e.b(0xC0);                      // movzx eax, al
        e.b(0xC7); e.b(0x84); e.b(0xC3);                      // mov dword [rbx + rax*8 + ring_ + 4], idx + 1
        e.d32(uint32_t(off(&ring_[0].n)));
        e.d32(op.idx + 1u);
        afters.emplace_back(e.jmp(), at);
        Emitter::patch(on, e.here());
    };

    // ecx = the loaded value at [rdx + rax], [rsi] or [r15], extended as
    // load op kind `k` asks.
    enum ValueAt { kAtRdxRax, kAtRsi, kAtR15 };
    // The opcode of a load of op kind `k` into a 32-bit register: sign- or
    // zero-extending for bytes and halves, a plain move for words.
    auto load_opcode = [&](uint32_t k) {
        switch (k) {
        case F_LB: e.b(0x0F); e.b(0xBE); break;
        case F_LBU: e.b(0x0F); e.b(0xB6); break;
        case F_LH: e.b(0x0F); e.b(0xBF); break;
        case F_LHU: e.b(0x0F); e.b(0xB7); break;
        default: e.b(0x8B); break;
        }
    };
    auto load_value = [&](uint32_t k, ValueAt at, uint8_t dst = RCX) {
        if (at == kAtR15 || dst >= 8) e.b(uint8_t(0x40 | (dst >= 8 ? 4 : 0) | (at == kAtR15 ? 1 : 0)));
        load_opcode(k);
        const uint8_t r = uint8_t((dst & 7) << 3);
        if (at == kAtRdxRax) e.b(uint8_t(0x04 | r)), e.b(0x02);
        else e.b(uint8_t((at == kAtRsi ? 0x06 : 0x07) | r));
    };
    // dst = the value at [rdx + index + disp] (index a 32-bit value in a
    // host register other than rdx), extended as load op kind `k` asks.
    auto load_indexed = [&](uint32_t k, uint8_t dst, uint8_t index, int32_t disp) {
        if (dst >= 8 || index >= 8) e.b(uint8_t(0x40 | (dst >= 8 ? 4 : 0) | (index >= 8 ? 2 : 0)));
        load_opcode(k);
        const uint8_t mod = disp == 0 ? 0x00 : disp == int8_t(disp) ? 0x40 : 0x80;
        e.b(uint8_t(mod | ((dst & 7) << 3) | 0x04));              // [SIB (+ disp)]
        e.b(uint8_t(((index & 7) << 3) | RDX));                   // index * 1 + rdx
        if (mod == 0x40) e.b(uint8_t(disp));
        else if (mod == 0x80) e.d32(uint32_t(disp));
    };
    // LWL and LWR: the aligned word of the address whose host address is
    // in `h` (rsi or r15), merged into rt as the instruction does.
    auto is_partial = [](const DecodedOp& x) {
        return x.kind == B_GENERIC && (opcode(x.w) == LWL || opcode(x.w) == LWR);
    };
    auto partial_value = [&](const DecodedOp& x, uint8_t h) {
        e.load(RCX, reg(x.rs));
        if (x.imm) e.alu_imm(kAdd, RCX, x.imm);
        e.alu_imm(kAnd, RCX, 3);                                  // the byte in the word
        e.b(h >= 8 ? 0x4C : 0x48); e.b(0x89); e.b(uint8_t(0xC2 | ((h & 7) << 3)));  // mov rdx, h
        e.b(0x48); e.b(0x29); e.b(0xCA);                          // sub rdx, rcx
        e.b(0x8B); e.b(0x12);                                     // mov edx, [rdx]
        if (opcode(x.w) == LWL) {
            e.b(0xF7); e.b(0xD9);                                 // neg ecx
            e.alu_imm(kAdd, RCX, 3);
            e.shift_imm(kShl, RCX, 3);                            // 8 * (3 - byte)
            e.b(0xD3); e.b(0xE2);                                 // shl edx, cl
            e.mov_imm(RAX, 1);
            e.shift_cl(kShl, RAX);
            e.b(0xFF); e.b(0xC8);                                 // dec eax: rt's bytes kept
        } else {
            e.shift_imm(kShl, RCX, 3);                            // 8 * byte
            e.b(0xD3); e.b(0xEA);                                 // shr edx, cl
            e.mov_imm(RAX, 0xFFFFFFFFu);
            e.shift_cl(kShr, RAX);
            e.b(0xF7); e.b(0xD0);                                 // not eax: rt's bytes kept
        }
        e.op_mem(0x23, RAX, reg(x.rt));                           // and eax, [rt]
        e.b(0x09); e.b(0xD0);                                     // or eax, edx
    };
    // The value of a guest register in `r` (a 32-bit value: rax and rcx
    // hold no upper half when they name a guest register).
    GuestRegs in_host;
    // The guest registers the block uses most are also held in host
    // registers of their own (`cached`) for the whole block: taken from
    // the Cpu where the body starts and after every call, and written to
    // both on every change, so the Cpu's copy is always the true one and
    // every way out leaves as before. A read then never waits for the
    // store of the instruction before.
    int8_t cached[32];
    std::fill(std::begin(cached), std::end(cached), int8_t(-1));
    auto get = [&](uint8_t r, uint32_t g) {
        const int h = in_host.holder(e, g);
        const bool also = in_host.known(e);
        if (h == r) return;
        if (h >= 0) e.mov_rr(r, uint8_t(h));
        else if (cached[g] >= 0) e.mov32(r, uint8_t(cached[g]));
        else e.load(r, reg(g));  // $zero reads 0 from the Cpu too
        in_host.holds(e, r, int(g), also);
    };
    // The op being translated writes a cached register that a later op
    // surely writes again with nothing between but ops that compute from
    // registers, loads and stores: only its host register takes it. An
    // access's ways out of the straight line that call (run in place,
    // which reads the Cpu's copy and may raise an exception; a store's
    // break of the other thread's link, after which the host registers
    // are taken again from the Cpu) write such registers out first
    // (`deferred`: those whose Cpu copy is behind).
    // Without the cache model every write of a cached register by an op
    // that neither calls nor leaves the block on its straight line (ALU
    // ops, moves, loads and stores, branches) waits in its host register:
    // the ops that call or read the Cpu's registers write the deferred set
    // out first, as do the ways out of the block (`defer_op`: the op being
    // translated is such an op).
    int dead_store = 0;
    bool defer_op = false;
    auto write_out = [&](uint32_t regs) {
        for (; regs; regs &= regs - 1) e.store(reg(__builtin_ctz(regs)), uint8_t(cached[__builtin_ctz(regs)]));
    };
    // A host register holding guest register g for an op that only reads
    // it (after the op's other operand went to rax): rax or rcx as the
    // straight line left them, else g's own cached register, else rcx
    // takes it. An op then needs no move for an operand already at hand.
    auto operand = [&](uint32_t g) -> uint8_t {
        const int h = in_host.holder(e, g);
        if (h >= 0) return uint8_t(h);
        if (g && cached[g] >= 0) return uint8_t(cached[g]);
        get(RCX, g);
        return RCX;
    };
    auto op_eax = [&](uint8_t opcode, uint8_t src) { e.alu_rr(opcode, RAX, src); };
    // Where a set-on-less-than makes dst from its sources: dst's own
    // cached register when it is neither source (cleared before the
    // compare, then set from the flags), else rax.
    auto set_in = [&](uint32_t dst, uint32_t first, int second) -> uint8_t {
        if (!dst || cached[dst] < 0 || dst == first || int(dst) == second) return RAX;
        return uint8_t(cached[dst]);
    };
    // h = the condition, 0 or 1: h cleared before the flags, or rax.
    auto set_flag = [&](Cond c, uint8_t h) {
        if (h == RAX) {
            e.setcc_movzx_eax(c);
            return;
        }
        e.b(uint8_t(0x40 | (h >= 8 ? 1 : 0)));  // REX (dil, r8b to r11b)
        e.b(0x0F); e.b(uint8_t(0x90 | c)); e.b(uint8_t(0xC0 | (h & 7)));  // setcc h8
    };
    // Where an op computes guest register `dst` from `first` (and a second
    // source `second`, -1 for none): in dst's own cached register, which
    // then needs no move out (nor one in when dst is `first`), unless the
    // second source is dst and would be gone before it is read; else rax.
    auto compute_in = [&](uint32_t dst, uint32_t first, int second) -> uint8_t {
        if (!dst || cached[dst] < 0 || (second == int(dst) && first != dst)) return RAX;
        return uint8_t(cached[dst]);
    };
    // Guest register g's value to host register h (rax, or a cached
    // register that compute_in gave), leaving what rax and rcx hold known.
    auto take = [&](uint8_t h, uint32_t g) {
        if (h == RAX) {
            get(RAX, g);
            return;
        }
        if (cached[g] == h) return;
        const int from_host = in_host.holder(e, g);
        const uint8_t* const from = e.pos();
        if (from_host >= 0) e.mov32(h, uint8_t(from_host));
        else if (cached[g] >= 0) e.mov32(h, uint8_t(cached[g]));
        else e.op_mem(0x8B, h, reg(g));  // $zero reads 0 from the Cpu too
        in_host.kept(e, from);
    };
    auto put = [&](uint32_t g, uint8_t r) {
        if (!g) return;
        const bool also = in_host.known(e);
        if (int(g) != dead_store && !(defer_op && cached[g] >= 0)) {
            e.store(reg(g), r);
            deferred &= ~(1u << g);
        } else {
            deferred |= 1u << g;
        }
        if (cached[g] >= 0 && cached[g] != r) e.mov32(uint8_t(cached[g]), r);
        in_host.holds(e, r, int(g), also);
    };
    auto put_imm = [&](uint32_t g, uint32_t v) {
        if (!g) return;
        if (defer_op && cached[g] >= 0) {
            deferred |= 1u << g;
        } else {
            e.store_imm(reg(g), v);
            deferred &= ~(1u << g);
        }
        if (cached[g] >= 0) e.mov_imm(uint8_t(cached[g]), v);
    };
    // The host register already holding guest register g (not $zero), or -1.
    auto held_in_host = [&](uint32_t g) -> int {
        if (!g) return -1;
        const int h = in_host.holder(e, g);
        return h >= 0 ? h : cached[g];
    };
    // eax = an access's address, [rs] + imm: one lea when rs is at hand.
    auto address = [&](const DecodedOp& x) {
        const int at_hand = held_in_host(x.rs);
        if (x.imm && at_hand > RAX) {
            e.lea32(RAX, uint8_t(at_hand), x.imm);
            return;
        }
        get(RAX, x.rs);
        if (x.imm) e.alu_imm(kAdd, RAX, x.imm);
    };
    // The guest register an op writes, -1 for none, kStop for an op after
    // which the held lookup may be gone (or that ends the block).
    constexpr int kStop = -2;
    auto written = [](const DecodedOp& x) -> int {
        switch (x.kind) {
        case F_SLL: case F_SRL: case F_SRA: case F_SLLV: case F_SRLV: case F_SRAV: case F_JALR:
        case F_MOVZ: case F_MOVN: case F_MFHI: case F_MFLO: case F_ADDU: case F_SUBU: case F_AND:
        case F_OR: case F_XOR: case F_NOR: case F_SLT: case F_SLTU: case B_MUL: case B_CLZ: case B_CLO:
            return x.rd;
        case F_ADDIU: case F_SLTI: case F_SLTIU: case F_ANDI: case F_ORI: case F_XORI: case F_LUI:
        case F_LB: case F_LH: case F_LW: case F_LBU: case F_LHU:
            return x.rt;
        case F_JAL: case B_BLTZAL: case B_BGEZAL: return 31;
        case F_JR: case F_MULT: case F_MULTU: case F_J: case F_BEQ: case F_BNE: case F_BLEZ: case F_BGTZ:
        case F_SB: case F_SH: case F_SW: case B_NOP: case B_MTHI: case B_MTLO: case B_BLTZ: case B_BGEZ:
        case B_LINE:
            return -1;
        default: return kStop;
        }
    };
    // Whether a later load (or store, by `o_cache`) of the block goes
    // through the base register of `from` while it still holds its value.
    // Under the model a store's line serves later loads too (a line whose
    // store tags answered is in the load tags, and memory allowed the
    // store, so it allows the load).
    auto reused_later = [&](const DecodedOp& from, int32_t o_cache) {
        const bool stored = o_cache == o_wcache;
        for (const DecodedOp* x = &from + 1;; ++x) {
            if (x->kind >= F_LB && x->kind <= F_SW && ((x->kind >= F_SB) == stored || (check && stored)) &&
                x->rs == from.rs)
                return true;
            const int w = written(*x);
            if (w == kStop || w == from.rs) return false;
        }
    };
    // The page-cache entry of the access at [rs] + imm: on a hit rax holds
    // the address and rdx the host base; else it jumps to one of `slow`.
    // Under the model, when the block's held line may serve the access,
    // a jump to `same_line` with rsi the host address when it does.
    // Kernel code (a block in the unmapped window runs in kernel mode
    // only) loads mostly from the unmapped window's RAM, whose host address
    // is a fixed offset from the virtual one: such a load goes straight
    // there, and any other takes the page cache out of the straight line
    // (`far_loads`, emitted after the block). No page holds back a load
    // (stores keep the page cache, which leaves out pages holding code).
    uint8_t* ram = nullptr;
    const uint32_t ram_size = env_.linear_ram(ram);
    // A kernel block runs in kernel mode only: its loads and stores look up
    // the kernel mode's page caches, whose entries are at a fixed place.
    auto entries_of = [&](int32_t o_cache) -> int32_t {
        if (!kernel_block) return 0;
        return off(&caches_[0][o_cache == o_wcache ? 1 : 0].e[0]);
    };
    struct FarLoad {
        uint8_t* from;
        size_t slow;  // the load's Slow in `slows`
        int32_t o_cache;
        const uint8_t* resume;
        int unaligned;  // the access's size when the far path tests its alignment, else 1
        // A plain load whose straight line takes its data at [rdx + index
        // + disp] (rdx the window's RAM less the window's start): the far
        // path loads it itself (kind `load` into `dst`), makes rdx that
        // again and goes on after the straight line's load; ecx holds the
        // address plus the window's start there when `va_in_rcx`.
        uint32_t load = 0;
        uint8_t dst = 0;
        bool va_in_rcx = false;
        uint8_t index = 0;
        int32_t disp = 0;
    };
    std::vector<FarLoad> far_loads;
    // Where a plain kernel load found in the window takes its data (see
    // lookup): `far` its FarLoad's index + 1, 0 when it took none.
    struct WindowLoad {
        uint8_t index = 0;
        int32_t disp = 0;
        size_t far = 0;
    };
    auto lookup = [&](const DecodedOp& d, int size, int32_t o_cache, std::vector<uint8_t*>& slow,
                      uint8_t** same_line = nullptr, WindowLoad* window = nullptr) {
        const bool straight =
            !check && kernel_block && ram_size && o_cache == o_rcache && !slows.empty() && &slow == &slows.back().from;
        if (straight && std::has_single_bit(ram_size) && window) {
            // A plain load: its data at [rdx + rs + imm], rdx the window's
            // RAM less the window's start, so that the load waits on rs
            // alone (no address made first) when rs has a host register
            // that the test's ecx leaves alone; else at [rdx + rax], eax
            // the address. (An address in the window is the same whether
            // rs + imm is taken in 32 or in 64 bits.)
            const bool ram_known = rdx_ram;
            const int at_hand = held_in_host(d.rs);
            const bool in_reg = at_hand >= 0 && at_hand != RCX;
            if (in_reg) {
                e.lea32(RCX, uint8_t(at_hand), d.imm + 0x80000000u);
                window->index = uint8_t(at_hand);
                window->disp = int32_t(d.imm);
            } else {
                address(d);
                e.b(0x8D); e.b(0x88); e.d32(0x80000000u);        // lea ecx, [rax + 0x80000000]: kseg0's offset
                window->index = RAX;
                window->disp = 0;
            }
            e.b(0xF7); e.b(0xC1); e.d32(~(ram_size - 1) | uint32_t(size - 1));  // test ecx, outside | unaligned
            uint8_t* const far = e.jcc(kNE);
            if (!ram_known) mov_imm64(RDX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
            far_loads.push_back({far, slows.size() - 1, o_cache, nullptr, size, d.kind, 0, in_reg, window->index,
                                 window->disp});
            window->far = far_loads.size();
            return;
        }
        address(d);
        if (straight && std::has_single_bit(ram_size)) {
            // One test for both the window and the alignment (the far
            // path tells them apart): two instructions fewer on the
            // straight line of the kernel's commonest load.
            e.b(0x8D); e.b(0x88); e.d32(0x80000000u);            // lea ecx, [rax + 0x80000000]: kseg0's offset
            e.b(0xF7); e.b(0xC1); e.d32(~(ram_size - 1) | uint32_t(size - 1));  // test ecx, outside | unaligned
            uint8_t* const far = e.jcc(kNE);
            mov_imm64(RDX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
            far_loads.push_back({far, slows.size() - 1, o_cache, e.here(), size});
            return;
        }
        // (the page cache's test answers for the alignment too, but not the
        // held line's nor the window's)
        if (size > 1 && (check || straight)) {
            e.b(0xA8); e.b(uint8_t(size - 1));  // test al, size - 1
            slow.push_back(e.jcc(kNE));
        }
        if (straight) {
            e.b(0x8D); e.b(0x88); e.d32(0x80000000u);            // lea ecx, [rax + 0x80000000]: kseg0's offset
            e.alu_imm(kCmp, RCX, ram_size);
            uint8_t* const far = e.jcc(kAE);
            mov_imm64(RDX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
            far_loads.push_back({far, slows.size() - 1, o_cache, e.here(), 1});
            return;
        }
        if (same_line) {
            *same_line = nullptr;
            if ((held == o_cache || held == o_wcache) && held_rs == d.rs) {
                e.mov_rr(RCX, RAX);
                e.shift_imm(kShr, RCX, CacheModel::kLineBits);
                e.b(0x44); e.b(0x39); e.b(0xF1);            // cmp ecx, r14d
                uint8_t* other = e.jcc(kNE);
                e.b(0x49); e.b(0x8D); e.b(0x34); e.b(0x07); // lea rsi, [r15 + rax]
                if (o_cache == o_wcache) {
                    // A store names itself the held line's writer.
                    e.op_mem(0x8B, R8, off(&jit_held_dline_), true);  // mov r8, [jit_held_dline_]
                    e.b(0x41); e.b(0xC7); e.b(0x40); e.b(uint8_t(sc.store_pc_at)); e.d32(d.pc);
                    e.load(RAX, off(&id_));
                    e.b(0x41); e.b(0x88); e.b(0x40); e.b(uint8_t(sc.store_thread_at));  // mov [r8 + ..], al
                }
                *same_line = e.jmp();
                Emitter::patch(other, e.here());
            }
        }
        uint8_t* same = nullptr;
        const bool from_page = !check && held == o_cache && held_rs == d.rs;
        page_and_alignment(e, size);
        if (from_page) {
            // (r14d: an aligned access's page, so an unaligned one misses)
            e.b(0x44); e.b(0x39); e.b(0xF1);    // cmp ecx, r14d
            e.b(0x4C); e.b(0x89); e.b(0xFA);    // mov rdx, r15
            same = e.jcc(kE);
        }
        if (o_cache == o_rcache && self_loop) {
            // (in a loop only: code run once a while would mostly find
            // its slot taken by another load meanwhile)
            const int32_t slot = off(&jit_bases_[jit_next_base_++ % kBaseSlots]);
            slow.push_back(page_cache_entry(e, o_cache, entries_of(o_cache), slot, &guesses));
        } else {
            slow.push_back(page_cache_entry(e, o_cache, entries_of(o_cache)));
        }
        if (!check) {
            if (reused_later(d, o_cache)) {
                e.b(0x41); e.b(0x89); e.b(0xCE);    // mov r14d, ecx
                e.b(0x49); e.b(0x89); e.b(0xD7);    // mov r15, rdx
                held = o_cache;
                held_rs = d.rs;
            }
        }
        if (same) Emitter::patch(same, e.here());
    };

    // A store at [rdx + rax] breaks the other thread's link on its word,
    // out of the straight line (where the jumps are, and where it goes on).
    // (and the registers to write out before the call, `deferred` there)
    struct PeerLink {
        uint8_t* from;
        uint8_t* resume;
        uint32_t flush;
    };
    std::vector<PeerLink> peer_links;
    // This thread's link set or cleared (llbit_ just written): the other
    // thread's copy of it, as set_link keeps it (rcx is lost).
    auto peer_sees_link = [&](uint8_t on) {
        e.op_mem(0x8B, RCX, o_peer, true);                    // mov rcx, [peer_]
        e.b(0xC6); e.b(0x81); e.d32(uint32_t(o_peer_linked)); e.b(on);  // mov byte [rcx + peer_linked_], on
    };
    auto break_peer_link_at_rdx_rax = [&] {
        e.b(0x80); e.mem_rbx(7, o_peer_linked); e.b(0);        // cmp byte [peer_linked_], 0
        uint8_t* const linked = e.jcc(kNE);
        peer_links.push_back({linked, e.here(), deferred});
    };

    // A load or store the model must see, its page found (rsi the host
    // address): a store's data first, then the model as block_generic would
    // run the instruction, then a load's data; on to the block's next op,
    // or out when the model stopped the run or dropped the window. The
    // model may change any line: the held one goes (r15 keeps the host
    // address across the calls).
    auto model_path = [&](const Slow& sl) {
        const DecodedOp& op = *sl.op;
        const bool is_store = op.kind >= F_SB && op.kind <= F_SW;
        for (uint8_t* j : sl.model) Emitter::patch(j, e.here());
        e.b(0x49); e.b(0x89); e.b(0xF7);                  // mov r15, rsi
        if (is_store) {
            get(RCX, op.rt);
            if (op.kind == F_SH) e.b(0x66);
            e.b(op.kind == F_SB ? 0x88 : 0x89); e.b(0x0E);   // mov [rsi], cl/cx/ecx
            e.b(0x48); e.b(0x89); e.b(0xF0);              // mov rax, rsi
            e.b(0x31); e.b(0xD2);                         // xor edx, edx
            break_peer_link_at_rdx_rax();
        }
        e.b(0x48); e.b(0x89); e.b(0xDF);                  // mov rdi, rbx
        e.b(0x4C); e.b(0x89); e.b(0xFE);                  // mov rsi, r15
        get(RDX, op.rs);
        if (op.imm) e.alu_imm(kAdd, RDX, op.imm);
        mov_imm64(RCX, op.pc | (uint64_t(op.idx | (op.ds ? 0x100u : 0u)) << 32));
        e.b(0x45); e.b(0x89); e.b(0xE0);                  // mov r8d, r12d
        e.call_out(reinterpret_cast<const void*>(is_store ? &Cpu::jit_model_store : &Cpu::jit_model_load));
        drop_held();
        if (is_partial(op)) {
            e.b(0x44); e.b(0x0F); e.b(0xB6); e.b(0xC0);  // movzx r8d, al (the merge takes the flags)
            partial_value(op, 15);
            put(op.rt, RAX);
            e.b(0x45); e.b(0x84); e.b(0xC0);              // test r8b, r8b
        } else {
            e.b(0x84); e.b(0xC0);                         // test al, al
        }
        if (!is_store && !is_partial(op)) {
            load_value(op.kind, kAtR15);                  // (moves leave the flags)
            put(op.rt, RCX);
        }
        afters.emplace_back(e.jcc(kE), sl.at);
        Emitter::patch(e.jmp(), sl.resume);
    };

    // The host registers free for guest registers: none that the code
    // uses for itself between calls (under the cache model the accesses
    // take rdi and r8 too). A host register pays for itself when a read finds the guest register
    // there: a read after the block's first use of it (any read when the
    // block goes on into itself). The body loads those read before they are
    // written; a call reloads those read after it. `bit`: each cached guest
    // register's bit in the Emitter's reloads.
    uint32_t bit[32] = {}, read_first = 0, all_cached = 0;
    // The guest registers an op may read (a conditional move keeps its
    // destination's value): to err is to load one more.
    auto reads = [&](const DecodedOp& x) -> uint32_t {
        if (written(x) == kStop) return 1u << x.rs | 1u << x.rt | 1u << insn::rs(x.w) | 1u << insn::rt(x.w);
        if ((x.kind >= F_ADDIU && x.kind <= F_LUI) || (x.kind >= F_LB && x.kind <= F_LHU)) return 1u << x.rs;
        if (x.kind == F_MOVZ || x.kind == F_MOVN) return 1u << x.rs | 1u << x.rt | 1u << x.rd;
        return 1u << x.rs | 1u << x.rt;
    };
    auto mentions = [&](const DecodedOp& x) -> uint32_t {
        const int w = written(x);
        return reads(x) | (w > 0 ? 1u << w : 0) | 1u << x.rd;
    };
    // The reloads a call made at op `x` needs: the registers the block's
    // ops from `x` on mention, all of them when the block goes on into
    // itself (under the cache model line fetches are ops too).
    uint32_t from_here[2 * CodeCache::kMaxLen + 2] = {};
    auto reload_from = [&](const DecodedOp* x) {
        return self_loop || !all_cached ? all_cached : from_here[x - &native - 1];
    };
    {
        static constexpr uint8_t kFree[] = {9, 10, 11, 7, 8};  // r9 to r11, rdi, r8
        const size_t nfree = check ? 3 : std::size(kFree);
        int gain[32] = {};
        uint32_t seen = 0, first_read = 0;
        for (const DecodedOp* x = &native + 1; x->kind != B_END_SEQ && x->kind != B_END_BRANCH; ++x) {
            const uint32_t r = reads(*x) & ~1u;
            for (uint32_t left = self_loop ? r : r & seen; left; left &= left - 1) ++gain[__builtin_ctz(left)];
            first_read |= r & ~seen;
            // Only what the op surely writes: a register it may not write
            // is still read first by the next op that reads it.
            const int w = written(*x);
            seen |= r | (w > 0 ? 1u << w : 0u);
        }
        for (size_t i = 0; i < nfree; ++i) {
            int best = 0;
            for (int g = 1, most = 0; g < 32; ++g)
                if (cached[g] < 0 && gain[g] > most) best = g, most = gain[g];
            if (!best) break;
            cached[best] = int8_t(kFree[i]);
            bit[best] = e.reloading(kFree[i], reg(best));
            all_cached |= bit[best];
            if (first_read >> best & 1) read_first |= bit[best];
        }
        if (all_cached && !self_loop) {
            int n = 0;
            while ((&native)[1 + n].kind != B_END_SEQ && (&native)[1 + n].kind != B_END_BRANCH) ++n;
            if (n > int(2 * CodeCache::kMaxLen)) return false;
            for (int i = n - 1; i >= 0; --i) {
                uint32_t r = from_here[i + 1];
                for (uint32_t m = mentions((&native)[1 + i]) & ~1u; m; m &= m - 1) r |= bit[__builtin_ctz(m)];
                from_here[i] = r;
            }
        }
    }
    // Entered from a block chained to this one: what the interpreter's
    // chaining does, when the batch has room for the whole block (else the
    // other block's end returns, with this block's start its target: the
    // blocks of its page that go on into this one leave r12d as it is, and
    // jit_chained_from finds their end from the ring; only the other ways
    // here have room always). The block's
    // end going on into itself does the same and skips the reload.
    std::vector<uint8_t*> no_room, self_no_room;
    auto chained_entry = [&] {
        e.b(0x48); e.b(0x83); e.b(0xED); e.b(uint8_t(len));     // sub rbp, len
        no_room.push_back(e.jcc(kB));
        e.b(0x48); e.b(0xB9); e.d64(native.pc | (uint64_t(len) << 32));  // mov rcx, run
        static_assert(sizeof(PcRun) == 8 && offsetof(PcRun, n) == 4);
        e.b(0x4A); e.b(0x89); e.b(0x8C); e.b(0xEB); e.d32(uint32_t(off(&ring_[0])));  // mov [rbx + r13*8 + ring_], rcx
        e.b(0x41); e.b(0xFE); e.b(0xC5);                        // inc r13b (the ring's 256 runs)
        if (check) {
            // Another line than the one the last block ended in: its fetch.
            e.op_mem(0x8B, RAX, off(&fetch_key_), true);        // mov rax, [fetch_key_]
            e.mov_imm(RCX, native.pc & fetch_mask_ & ~3u);
            e.b(0x48); e.b(0x39); e.b(0xC8);                    // cmp rax, rcx
            uint8_t* same_line = e.jcc(kE);
            fetch_line(native.pc, 0, native_index + 1);
            Emitter::patch(same_line, e.here());
        }
    };
    chained_entry();
    Emitter::patch(to_body, e.here());
    // A block going on into itself through a loop branch tests the loop
    // once a run: nothing the block calls changes what the loop skip knows
    // (only the step loop's branches do). The stack slot says it passed,
    // cleared whenever the block is entered from elsewhere.
    bool loop_tested_once = false;
    for (const DecodedOp* x = &native + 1; x->kind != B_END_SEQ && x->kind != B_END_BRANCH; ++x)
        if (x->rd && (x->kind == F_BNE || x->kind == F_BLEZ || x->kind == F_BGTZ || x->kind == B_BLTZ ||
                      x->kind == B_BGEZ) && x->imm == native.pc)
            loop_tested_once = true;
    if (loop_tested_once) { e.b(0xC6); e.b(0x04); e.b(0x24); e.b(0); }  // mov byte [rsp], 0
    // A block going on into itself comes back to its body with the writes
    // of the round before still in their host registers: from its start
    // those the block writes count as waiting, and all of them are loaded
    // (a register written before it is read holds its Cpu copy until then).
    uint32_t loop_deferred = 0, loop_loads = 0;
    if (self_loop && !check) {
        for (const DecodedOp* x = &native + 1; x->kind != B_END_SEQ && x->kind != B_END_BRANCH; ++x) {
            const int w = written(*x);
            if (w > 0 && cached[w] >= 0) {
                loop_deferred |= 1u << w;
                loop_loads |= bit[w];
            }
        }
    }
    e.reload(read_first | loop_loads);
    deferred = loop_deferred;
    const uint8_t* const body = e.here();
    // A block's end whose one way out of the page is fixed goes on into
    // the target's code through its own link, which holds (in its
    // immediates, patched by jit_far_link) the target's page and its
    // version, the host page the fetch found the target in, its block's
    // length and the jump to its code: what the jump stub would find for
    // the target, as long as the page keeps its blocks and the fetch page
    // cache maps the target there. Until linked it names a page version
    // that never is. Failed tests jump to `miss`, no room in the batch to
    // `none`.
    auto far_site = [&](uint32_t t, std::vector<uint8_t*>& miss, std::vector<uint8_t*>& none) {
        uint8_t* const at = e.here();
        const int32_t entry = int32_t(((t >> 12) & (PageCache::kSize - 1)) * sizeof(PageCache::Entry));
        e.b(0x48); e.b(0xBA); e.d64(reinterpret_cast<uint64_t>(&kUnlinked));  // mov rdx, page
        e.b(0x48); e.b(0xB9); e.d64(0);                      // mov rcx, version
        static_assert(offsetof(CodeCache::Page, version) == 0);
        e.b(0x48); e.b(0x3B); e.b(0x0A);                     // cmp rcx, [rdx]
        miss.push_back(e.jcc(kNE));
        if (kernel_block && !check && ram_size && t - 0x80000000u < ram_size) {
            // Kernel code going on to the unmapped window's RAM: the
            // fetch finds it where the window's offset puts it, whatever
            // the fetch page cache holds (FarSite::linear: no entry to
            // patch).
            mov_imm64(RAX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
            e.b(0xEB); e.b(FarSite::kLinearSkip);                                // jmp past the room
            for (int i = 0; i < FarSite::kLinearSkip; ++i) e.b(0xCC);
        } else {
            e.op_mem32(0x8B, RAX, off(&xcache_), true);          // mov rax, [xcache_]
            e.b(0x81); e.b(0xB8); e.d32(uint32_t(entry)); e.d32(t >> 12);  // cmp dword [rax + entry], tag
            miss.push_back(e.jcc(kNE));
            e.b(0x48); e.b(0x8B); e.b(0x80); e.d32(uint32_t(entry + 8));  // mov rax, [rax + entry + 8]
            e.b(0x48); e.b(0xB9); e.d64(0);                      // mov rcx, host base
            e.b(0x48); e.b(0x39); e.b(0xC8);                     // cmp rax, rcx
            miss.push_back(e.jcc(kNE));
        }
        e.b(0x48); e.b(0x81); e.b(0xFD); e.d32(0);           // cmp rbp, len
        none.push_back(e.jcc(kB));
        // As the stub moves the window (move_window).
        e.op_mem(0x89, RAX, off(&fetch_base_), true);        // mov [fetch_base_], rax
        e.mov_imm(RCX, (t & ~(CodeCache::kPageSize - 1)) | (check ? kNoLineYet : 0));
        e.op_mem(0x89, RCX, off(&fetch_key_), true);         // mov [fetch_key_], rcx
        if (check) { e.b(0xC6); e.mem_rbx(0, off(&fetch_cached_)); e.b(1); }  // mov byte [fetch_cached_], 1
        e.op_mem(0x89, RDX, off(&jit_page_), true);          // mov [jit_page_], rdx
        e.jmp();
        if (at + FarSite::jump(check) + 4 != e.here() || at[FarSite::kLen - 1] != 0xFD ||
            (!FarSite::linear(at) && (at[FarSite::kEntry - 1] != 0xB8 || at[FarSite::kEntryBase - 1] != 0x80)) ||
            (!FarSite::linear(at) && at[FarSite::kBase - 1] != 0xB9) || at[FarSite::kKey - 1] != 0xB9 ||
            at[FarSite::kVersion - 1] != 0xB9)
            std::abort();
        Emitter::patch(e.here() - 4, e.here());  // a jump no test lets it reach
    };

    // The code (writable view) a chained jump to block `t` of the page
    // goes to, when translated in this generation; else null.
    auto chain_to = [&](uint32_t t) -> const uint8_t* {
        const uint32_t entry = pg.entry[(t & (CodeCache::kPageSize - 1)) >> 2];
        if (entry == CodeCache::kUnknown || !(entry & 0xFF)) return nullptr;
        const DecodedOp& b = pg.ops[entry >> 8];
        if (b.kind != B_NATIVE || b.w != jit_->generation()) return nullptr;
        return jit_->writable(jit_->at(b.imm) + JitBuffer::kChainEntry);
    };
    // The static targets of the block's end, for chaining.
    uint32_t exits[2];
    int nexits = 0;
    auto exit_to = [&](uint32_t t) {
        if (!nexits || exits[0] != t) exits[nexits++] = t;
    };

    // A call: its return most often misses the return's own link (the
    // callee returns to many callers) and the stub reads the return
    // address's jump-cache entry, by then seldom in the host's caches.
    // Its slot is known here: fetched now, it is there at the return.
    auto prefetch_return = [&](uint32_t ret) {
        e.b(0x0F); e.b(0x18); e.b(0x8B);  // prefetcht0 [rbx + jumps_[slot]]
        e.d32(uint32_t(off(&jumps_[jump_slot(ret)])));
    };

    // CP0 registers a read only loads (read_cp0): where they are, or null.
    auto plain_cp0 = [this](int id) -> const uint32_t* {
        switch (id) {
        case c0reg::Index: return &c0_.index;
        case c0reg::EntryLo0: return &c0_.entrylo0;
        case c0reg::EntryLo1: return &c0_.entrylo1;
        case c0reg::Context: return &c0_.context;
        case c0reg::PageMask: return &c0_.pagemask;
        case c0reg::BadVAddr: return &c0_.badvaddr;
        case c0reg::EntryHi: return &c0_.entryhi;
        case c0reg::Compare: return &c0_.compare;
        case c0reg::Status: return &c0_.status;
        case c0reg::EPC: return &c0_.epc;
        case c0reg::UserLocal: return &c0_.userlocal;
        case c0reg::ErrorEPC: return &c0_.errorepc;
        default: return nullptr;
        }
    };
    // CP0 registers a write only stores (write_cp0) the `mask` bits of,
    // EntryHi while its ASID stays: where they are, or null.
    struct StoredCp0 {
        const uint32_t* at;
        uint32_t mask;
        explicit operator bool() const { return at != nullptr; }
    };
    auto stored_cp0 = [this](int id) -> StoredCp0 {
        switch (id) {
        case c0reg::Index: return {&c0_.index, 0x1Fu};
        case c0reg::EntryLo0: return {&c0_.entrylo0, 0x3FFFFFFFu};
        case c0reg::EntryLo1: return {&c0_.entrylo1, 0x3FFFFFFFu};
        case c0reg::Context: return {&c0_.context, 0xFF800000u};
        case c0reg::PageMask: return {&c0_.pagemask, 0x1FFFE000u};
        case c0reg::EntryHi: return {&c0_.entryhi, 0xFFFFE0FFu};
        case c0reg::EPC: return {&c0_.epc, ~0u};
        case c0reg::UserLocal: return {&c0_.userlocal, ~0u};
        case c0reg::ErrorEPC: return {&c0_.errorepc, ~0u};
        default: return {nullptr, 0};
        }
    };

    // Without the model, a run of loads (or of stores) of one size through
    // one base register, nothing between them (a fill or a copy unrolled),
    // first tests the whole run at once: its first address aligned, all
    // its bytes in one page the page cache holds and, for stores, no link
    // of the other thread to break. Then each access is a plain move; else
    // the run's ops go their own way, each with its own tests. Nothing in
    // the run can make the other thread's link, nor change the page caches.
    // The run's last op, or null: a load writing the base register ends it
    // (the later ones would use its new value).
    // The lowest and highest offset from the base register of its
    // accesses come with it.
    struct AccessRun {
        const DecodedOp* last;
        int32_t lo, hi;
    };
    auto access_run = [&](const DecodedOp& first) -> AccessRun {
        const bool stores = first.kind >= F_SB;
        const int size = access_size(first.kind);
        int64_t lo = int32_t(first.imm), hi = lo;
        const DecodedOp* last = &first;
        for (const DecodedOp* x = &first;; ++x) {
            if (x->kind < F_LB || x->kind > F_SW || (x->kind >= F_SB) != stores || x->rs != first.rs ||
                access_size(x->kind) != size || (int32_t(x->imm) - int32_t(first.imm)) % size)
                break;
            const int64_t i = int32_t(x->imm);
            if (std::max(hi, i) - std::min(lo, i) + size > int64_t(CodeCache::kPageSize)) break;
            lo = std::min(lo, i);
            hi = std::max(hi, i);
            last = x;
            if (!stores && x->rt == first.rs) break;
        }
        return {last - &first >= 2 ? last : nullptr, int32_t(lo), int32_t(hi)};
    };
    // The run's whole test and its plain moves; returns the jump past the
    // ops' own way (the run's tests fail to the place emitted next).
    std::vector<uint8_t*> run_fails;
    auto plain_run = [&](const DecodedOp& first, const AccessRun& run) {
        const DecodedOp& last = *run.last;
        const bool stores = first.kind >= F_SB;
        const int size = access_size(first.kind);
        const int32_t o_cache = stores ? o_wcache : o_rcache;
        const int32_t lo = run.lo, hi = run.hi + size - 1;
        run_fails.clear();
        if (stores) {
            e.b(0x80); e.mem_rbx(7, o_peer_linked); e.b(0);              // cmp byte [peer_linked_], 0
            run_fails.push_back(e.jcc(kNE));
        }
        get(RAX, first.rs);
        e.b(0x8D); e.b(0x88); e.d32(uint32_t(lo));                      // lea ecx, [rax + lo]
        e.b(0x8D); e.b(0x90); e.d32(uint32_t(hi));                      // lea edx, [rax + hi]
        e.b(0x8D); e.b(0x80); e.d32(uint32_t(lo));                      // lea eax, [rax + lo]
        e.b(0x31); e.b(0xCA);                                           // xor edx, ecx
        e.alu_imm(kCmp, RDX, 0xFFF);
        run_fails.push_back(e.jcc(kA));                                 // not one page
        // (the entry's test answers for the first address's alignment)
        e.alu_imm(kAnd, RCX, 0xFFFFF000u | uint32_t(size - 1));
        uint8_t* same = nullptr;
        if (held == o_cache) {
            e.b(0x44); e.b(0x39); e.b(0xF1);                            // cmp ecx, r14d
            e.b(0x4C); e.b(0x89); e.b(0xFA);                            // mov rdx, r15
            same = e.jcc(kE);
        }
        run_fails.push_back(page_cache_entry(e, o_cache, entries_of(o_cache)));
        if (same) Emitter::patch(same, e.here());
        e.b(0x41); e.b(0x89); e.b(0xCE);                                // mov r14d, ecx
        e.b(0x49); e.b(0x89); e.b(0xD7);                                // mov r15, rdx
        for (const DecodedOp* x = &first; x <= &last; ++x) {
            const uint32_t disp = uint32_t(int32_t(x->imm) - lo);
            if (stores) {
                // (the register's own host register: its Cpu copy may wait)
                if (x->rt && cached[x->rt] >= 0) e.mov32(RCX, uint8_t(cached[x->rt]));
                else e.load(RCX, reg(x->rt));
                if (size == 2) e.b(0x66);
                e.b(size == 1 ? 0x88 : 0x89);
            } else {
                switch (x->kind) {
                case F_LB: e.b(0x0F); e.b(0xBE); break;
                case F_LBU: e.b(0x0F); e.b(0xB6); break;
                case F_LH: e.b(0x0F); e.b(0xBF); break;
                case F_LHU: e.b(0x0F); e.b(0xB7); break;
                default: e.b(0x8B); break;
                }
            }
            e.b(0x8C); e.b(0x02); e.d32(disp);                          // [rdx + rax + disp], ecx
            if (!stores) put(x->rt, RCX);
        }
        uint8_t* const past = e.jmp();
        for (uint8_t* j : run_fails) Emitter::patch(j, e.here());
        return past;
    };
    const DecodedOp* run_last = nullptr;
    bool after_run = false;
    uint8_t* run_past = nullptr;
    int32_t run_cache = 0;

    // Ops that only compute from registers through get and put: no way
    // out of the block, no call, no read of the Cpu's registers.
    auto pure = [](const DecodedOp& x) {
        return (x.kind >= F_SLL && x.kind <= F_SRAV) || (x.kind >= F_MOVZ && x.kind <= F_MFLO) ||
               (x.kind >= F_ADDU && x.kind <= F_SLTU) || (x.kind >= F_ADDIU && x.kind <= F_LUI) || x.kind == B_MUL ||
               x.kind == B_CLZ || x.kind == B_CLO || x.kind == B_NOP;
    };
    // (without the model: under it an access's other ways call it too)
    auto pure_or_access = [&](const DecodedOp& x) { return pure(x) || (!check && x.kind >= F_LB && x.kind <= F_SW); };
    auto store_dead = [&](const DecodedOp& x) {
        const int w = written(x);
        if (w <= 0 || cached[w] < 0 || !pure_or_access(x)) return 0;
        for (const DecodedOp* y = &x + 1; pure_or_access(*y); ++y)
            if (written(*y) == w && y->kind != F_MOVZ && y->kind != F_MOVN) return w;
        return 0;
    };
    // A block going on into itself from its branch's slot (see the
    // branch): the not-taken way's jump, taken to the slot's op made
    // again once the taken way went on into the block.
    uint8_t* loop_tail = nullptr;
    uint32_t tail_to = 0;
    // Its taken way's jump to a block of the page not translated yet (see
    // the block's end, whose return it takes).
    std::vector<std::pair<uint8_t*, uint32_t>> tail_unlinked;
    // What the ways on into the block itself that find no room write out.
    uint32_t self_flush = 0;
    // A way on into the block itself: the entry's bookkeeping as a block
    // chained to it would make (its no-room exits are the self-loop's own,
    // which write out `flush`), then the jump to the body.
    auto jump_into_itself = [&](uint32_t flush) {
        self_flush |= flush;
        const size_t entries = no_room.size();
        chained_entry();
        self_no_room.insert(self_no_room.end(), no_room.begin() + entries, no_room.end());
        no_room.resize(entries);
        Emitter::patch(e.jmp(), body);
        jit_->linked_at_translation();
    };
    // The block ends after a branch whose test's flags stand (see there).
    bool flags_at_end = false;
    Cond flags_taken = kE;
    const DecodedOp* d = &native + 1;
    for (uint32_t at = 1;; ++at, ++d) {
        const uint32_t k = d->kind;
        const uint32_t op_index = native_index + at;
        e.reload_after_calls(reload_from(d));
        // Ops that call or read the Cpu's registers: the waiting writes go
        // out first (the block's end writes them out on its ways out).
        defer_op = !check && (pure_or_access(*d) || is_branch(k) || k == F_MULT || k == F_MULTU || k == B_MTHI ||
                              k == B_MTLO);
        if (!check && !defer_op && k != B_END_SEQ && k != B_END_BRANCH) {
            write_out(deferred);
            deferred = 0;
        }
        // (only ops that leave the Cpu's copy alone before that write)
        if (check && deferred && !pure_or_access(*d)) return false;
        dead_store = 0;
        const size_t slows_before = slows.size();
        bool run_starts = false;
        if (!check && !run_last && k >= F_LB && k <= F_SW) {
            const AccessRun run = access_run(*d);
            if ((run_last = run.last)) {
                run_starts = true;
                run_cache = k >= F_SB ? o_wcache : o_rcache;
                // (the plain moves write out their loads' registers, the
                // ops' own way that follows may not)
                const uint32_t behind = deferred;
                run_past = plain_run(*d, run);
                deferred = behind;
            }
        }
        // (a run's plain moves made the writes of all its loads)
        if (!run_starts) dead_store = store_dead(*d);
        // (loads say for themselves; a run of accesses takes rdx for its page)
        if (run_starts || !(pure(*d) || is_branch(k) || k == F_MULT || k == F_MULTU || k == B_MTHI || k == B_MTLO ||
                            (k >= F_LB && k <= F_LHU)))
            rdx_ram = false;
        if (d == run_last) {
            // Both ways of the run meet after its last op: the plain moves
            // held the run's page, which the ops' own way holds as well.
            run_last = nullptr;
            after_run = true;
        }
        switch (k) {
        case B_NOP: break;
        case F_SLL: case F_SRL: case F_SRA: {
            const DecodedOp& n = d[1];
            if (k == F_SLL && d->sa >= 1 && d->sa <= 3 && d->rd && d->rt && n.kind == F_ADDU && n.rd == d->rd &&
                (n.rs == d->rd) != (n.rt == d->rd) && (n.rs == d->rd ? n.rt : n.rs)) {
                // An index scaled and added to a base (a table's element):
                // one lea makes the sum, the shifted index (which the add
                // overwrites) never made. The add is this op's too.
                const uint32_t base_g = n.rs == d->rd ? n.rt : n.rs;
                int index = held_in_host(d->rt), base = held_in_host(base_g);
                if (index < 0 && base < 0) {
                    get(RAX, d->rt);
                    get(RCX, base_g);
                    index = RAX;
                    base = RCX;
                } else if (index < 0) {
                    index = base == RAX ? RCX : RAX;
                    get(uint8_t(index), d->rt);
                } else if (base < 0) {
                    base = index == RAX ? RCX : RAX;
                    get(uint8_t(base), base_g);
                }
                const uint8_t h = compute_in(d->rd, 0, -1);
                const uint8_t* const from = e.pos();
                // lea h, [base + index << sa] (32-bit)
                if (h >= 8 || index >= 8 || base >= 8)
                    e.b(uint8_t(0x40 | (h >= 8 ? 4 : 0) | (index >= 8 ? 2 : 0) | (base >= 8 ? 1 : 0)));
                e.b(0x8D);
                if ((base & 7) == RBP) {
                    // (r13 as the base needs a displacement)
                    e.b(uint8_t(0x44 | ((h & 7) << 3)));
                    e.b(uint8_t(d->sa << 6 | (index & 7) << 3 | (base & 7)));
                    e.b(0);
                } else {
                    e.b(uint8_t(0x04 | ((h & 7) << 3)));
                    e.b(uint8_t(d->sa << 6 | (index & 7) << 3 | (base & 7)));
                }
                in_host.changed(e, from, h);
                // (the add's write: the shift's own would have waited for it)
                ++d;
                ++at;
                dead_store = store_dead(*d);
                put(d->rd, h);
                break;
            }
            const uint8_t r = compute_in(d->rd, d->rt, -1);
            take(r, d->rt);
            if (d->sa) {
                const uint8_t* const from = e.pos();
                if (r >= 8) e.b(0x41);  // REX.B
                e.shift_imm(k == F_SLL ? kShl : k == F_SRL ? kShr : kSar, uint8_t(r & 7), d->sa);
                in_host.changed(e, from, r);
            }
            put(d->rd, r);
            break;
        }
        case F_SLLV: case F_SRLV: case F_SRAV:
            get(RCX, d->rs);
            get(RAX, d->rt);
            e.shift_cl(k == F_SLLV ? kShl : k == F_SRLV ? kShr : kSar, RAX);
            put(d->rd, RAX);
            break;
        case F_JR: {
            const int h = in_host.holder(e, d->rs);
            const uint8_t* const from = e.pos();
            if (h >= 0) {
                e.b(0x41); e.b(uint8_t(0x89)); e.b(uint8_t(0xC4 | (h << 3)));  // mov r12d, eax / ecx
                in_host.kept(e, from);
            } else if (d->rs && cached[d->rs] >= 0) {
                e.mov32(R12, uint8_t(cached[d->rs]));
            } else {
                e.op_mem(0x8B, R12, reg(d->rs));
            }
            break;
        }
        case F_JALR:
            if (d->rs && cached[d->rs] >= 0) e.mov32(R12, uint8_t(cached[d->rs]));
            else e.op_mem(0x8B, R12, reg(d->rs));
            if (d->rd) {
                put_imm(d->rd, d->pc + 8);
                prefetch_return(d->pc + 8);
            }
            break;
        case F_MOVZ: case F_MOVN: {
            get(RAX, d->rt);
            e.b(0x85); e.b(0xC0);  // test eax, eax
            uint8_t* skip = e.jcc(k == F_MOVZ ? kNE : kE);
            get(RAX, d->rs);
            put(d->rd, RAX);
            Emitter::patch(skip, e.here());
            break;
        }
        case F_MFHI: case F_MFLO: {
            const uint8_t r = compute_in(d->rd, 0, -1);
            e.load(r, k == F_MFHI ? o_hi : o_lo);
            put(d->rd, r);
            break;
        }
        case B_MTHI: get(RAX, d->rs); e.store(o_hi, RAX); break;
        case B_CLZ: case B_CLO: {
            // ecx = 32 for no bit set, else 31 - the highest set bit's index
            get(RAX, d->rs);
            if (k == B_CLO) { e.b(0xF7); e.b(0xD0); }  // not eax
            e.mov_imm(RCX, 32);
            e.b(0x85); e.b(0xC0);                        // test eax, eax
            uint8_t* zero = e.jcc(kE);
            e.b(0x0F); e.b(0xBD); e.b(0xC8);             // bsr ecx, eax
            e.alu_imm(kXor, RCX, 31);
            Emitter::patch(zero, e.here());
            put(d->rd, RCX);
            break;
        }
        case B_MFC0_STATUS: {
            uint8_t* done = unless_cp0_usable(*d, op_index);
            put(d->rt, RAX);  // Status
            Emitter::patch(done, e.here());
            break;
        }
        case B_MTLO: get(RAX, d->rs); e.store(o_lo, RAX); break;
        case F_MULT: case F_MULTU:
            if (k == F_MULT) {
                // movsxd rax, [rs]; movsxd rcx, [rt]
                get(RAX, d->rs); e.b(0x48); e.b(0x63); e.b(0xC0);
                get(RCX, d->rt); e.b(0x48); e.b(0x63); e.b(0xC9);
            } else {
                get(RAX, d->rs);
                get(RCX, d->rt);
            }
            e.b(0x48); e.b(0x0F); e.b(0xAF); e.b(0xC1);  // imul rax, rcx
            e.store(o_lo, RAX);
            e.b(0x48); e.b(0xC1); e.b(0xE8); e.b(0x20);  // shr rax, 32
            e.store(o_hi, RAX);
            break;
        case B_MUL: {
            get(RAX, d->rs);
            const uint8_t src = operand(d->rt);
            if (src >= 8) e.b(0x41);  // REX.B
            e.b(0x0F); e.b(0xAF); e.b(uint8_t(0xC0 | (src & 7)));  // imul eax, src
            put(d->rd, RAX);
            break;
        }
        case F_ADDU: case F_SUBU: case F_AND: case F_OR: case F_XOR: case F_NOR: {
            // A move (the other source $zero): the value as it stands.
            const bool plus_zero = k == F_ADDU || k == F_OR || k == F_XOR || k == F_SUBU;
            if (plus_zero && (!d->rt || (!d->rs && k != F_SUBU))) {
                const uint32_t v = d->rt ? d->rt : d->rs;
                const uint8_t h = compute_in(d->rd, v, -1);
                take(h, v);
                put(d->rd, h);
                break;
            }
            if (k == F_SUBU && !d->rs) {
                // negu
                const uint8_t h = compute_in(d->rd, d->rt, -1);
                take(h, d->rt);
                const uint8_t* const from = e.pos();
                if (h >= 8) e.b(0x41);
                e.b(0xF7); e.b(uint8_t(0xD8 | (h & 7)));  // neg h
                in_host.changed(e, from, h);
                put(d->rd, h);
                break;
            }
            static constexpr Alu kOp[] = {kAdd, kSub, kAnd, kOr, kXor, kOr};
            const uint8_t h = compute_in(d->rd, d->rs, d->rt);
            uint8_t src;
            if (h == RAX) {
                get(RAX, d->rs);
                src = operand(d->rt);
            } else {
                // (the second source first: taking the first may need rcx)
                src = operand(d->rt);
                take(h, d->rs);
            }
            const uint8_t* const from = e.pos();
            e.alu_rr(uint8_t(kOp[k - F_ADDU] * 8 + 1), h, src);
            if (k == F_NOR) {
                if (h >= 8) e.b(0x41);
                e.b(0xF7); e.b(uint8_t(0xD0 | (h & 7)));  // not h
            }
            in_host.changed(e, from, h);
            put(d->rd, h);
            break;
        }
        case F_SLT: case F_SLTU:
            get(RAX, d->rs);
            {
                const uint8_t src = operand(d->rt);
                const uint8_t* const from = e.pos();
                const uint8_t h = set_in(d->rd, d->rs, d->rt);
                if (h != RAX) e.alu_rr(0x31, h, h);  // xor h, h (before the flags)
                op_eax(0x39, src);  // cmp eax, src
                set_flag(k == F_SLT ? kL : kB, h);
                if (h == RAX) in_host.changed(e, from, RAX);
                else in_host.kept(e, from);
                put(d->rd, h);
            }
            break;
        case F_ADDIU: case F_ANDI: case F_ORI: case F_XORI: {
            if (!d->rs) {
                // A constant (li): as LUI makes one.
                const uint8_t r = compute_in(d->rt, 0, -1);
                e.mov_imm(r, k == F_ANDI ? 0 : d->imm);
                put(d->rt, r);
                break;
            }
            const Alu a = k == F_ADDIU ? kAdd : k == F_ANDI ? kAnd : k == F_ORI ? kOr : kXor;
            const uint8_t r = compute_in(d->rt, d->rs, -1);
            const int at_hand = held_in_host(d->rs);
            if (k == F_ADDIU && at_hand >= 0 && at_hand != r) {
                // One lea for the move and the add.
                const uint8_t* const from = e.pos();
                e.lea32(r, uint8_t(at_hand), d->imm);
                in_host.changed(e, from, r);
                put(d->rt, r);
                break;
            }
            take(r, d->rs);
            const uint8_t* const from = e.pos();
            e.alu_imm_any(a, r, d->imm);
            in_host.changed(e, from, r);
            put(d->rt, r);
            break;
        }
        case F_SLTI: case F_SLTIU:
            get(RAX, d->rs);
            {
                const uint8_t* const from = e.pos();
                const uint8_t h = set_in(d->rt, d->rs, -1);
                if (h != RAX) e.alu_rr(0x31, h, h);  // xor h, h (before the flags)
                e.alu_imm(kCmp, RAX, d->imm);
                set_flag(k == F_SLTI ? kL : kB, h);
                if (h == RAX) in_host.changed(e, from, RAX);
                else in_host.kept(e, from);
                put(d->rt, h);
            }
            break;
        case F_LUI: {
            const uint8_t r = compute_in(d->rt, 0, -1);
            e.mov_imm(r, d->imm);
            put(d->rt, r);
            break;
        }
        case F_J:
            e.mov_imm(R12, d->imm);
            exit_to(d->imm);
            break;
        case F_JAL:
            e.mov_imm(R12, d->imm);
            exit_to(d->imm);
            put_imm(31, d->pc + 8);
            prefetch_return(d->pc + 8);
            break;
        case F_BEQ: case F_BNE: case F_BLEZ: case F_BGTZ: case B_BLTZ: case B_BGEZ: case B_BLTZAL:
        case B_BGEZAL: {
            Cond taken;
            // rs where it is cached, else in rax
            const uint8_t first = d->rs && cached[d->rs] >= 0 ? uint8_t(cached[d->rs]) : uint8_t(RAX);
            if (first == RAX) get(RAX, d->rs);
            const bool with_zero = (k == F_BEQ || k == F_BNE) && !d->rt;
            const uint8_t src = (k == F_BEQ || k == F_BNE) && !with_zero ? operand(d->rt) : first;
            const uint8_t* const from = e.pos();
            // With nothing to run in its delay slot and both ways on in
            // the page, the block's end takes the way from the test's
            // flags, each way setting r12d itself.
            const auto in_page = [&](uint32_t t) { return (t & ~(CodeCache::kPageSize - 1)) == vpage; };
            flags_at_end = !d->rd && k != B_BLTZAL && k != B_BGEZAL && d[1].kind == B_NOP &&
                           d[2].kind == B_END_BRANCH && d->imm != d->pc + 8 && in_page(d->imm) && in_page(d->pc + 8);
            // A conditional branch with an op that only computes in its
            // slot, taken back to the block's start or to another block of
            // the page: the slot's op is made on each way, the taken one
            // going on into its block without r12d or a test of it (see
            // loop_tail).
            const bool tail = !check && k != B_BLTZAL && k != B_BGEZAL && !flags_at_end && pure(d[1]) &&
                              d[2].kind == B_END_BRANCH &&
                              (d->imm == native.pc || (d->imm != d->pc + 8 && in_page(d->imm)));
            if (!flags_at_end && !tail) e.mov_imm(R12, d->pc + 8);
            if (with_zero) {
                e.alu_rr(0x85, first, first);  // test first, first
                taken = k == F_BEQ ? kE : kNE;
            } else if (k == F_BEQ || k == F_BNE) {
                e.alu_rr(0x39, first, src);  // cmp first, src
                taken = k == F_BEQ ? kE : kNE;
            } else {
                e.alu_rr(0x85, first, first);  // test first, first
                taken = k == F_BLEZ ? kLE : k == F_BGTZ ? kG : k == B_BLTZ || k == B_BLTZAL ? kL : kGE;
            }
            if (flags_at_end) {
                flags_taken = taken;
                in_host.kept(e, from);
                exit_to(d->imm);
                exit_to(d->pc + 8);
                break;
            }
            if (!d->rd && !tail) {
                // The target by a conditional move: no jump, and the
                // registers stay known for the delay slot.
                // (from a word after the block's code: no register taken,
                // and rdx may hold the window's RAM for the delay slot)
                e.b(0x44); e.b(0x0F); e.b(uint8_t(0x40 | taken)); e.b(0x25);  // cmovcc r12d, [rip + target]
                e.d32(0);
                words.emplace_back(e.here() - 4, d->imm);
                if (k == B_BLTZAL || k == B_BGEZAL) {
                    // The link, after the test read rs (which may be $ra):
                    // what rax or rcx held of $ra is stale now.
                    put_imm(31, d->pc + 8);
                    prefetch_return(d->pc + 8);
                } else {
                    in_host.kept(e, from);
                }
                exit_to(d->imm);
                exit_to(d->pc + 8);
                break;
            }
            uint8_t* not_taken = e.jcc(Cond(taken ^ 1));
            if (d->rd) {
                // A short backward branch: on only when the loop skip knows
                // the loop as one it cannot shorten (as run_blocks does).
                // The branch's host address is the block's own: its page
                // is the one the fetch window finds whenever it runs.
                const LoopInfo& li = loops_[(d->pc >> 2) & (kLoopSlots - 1)];
                uint8_t* tested = nullptr;
                if (loop_tested_once && d->imm == native.pc) {
                    e.b(0x80); e.b(0x3C); e.b(0x24); e.b(0);          // cmp byte [rsp], 0
                    tested = e.jcc(kNE);
                }
                mov_imm64(RAX, host_code + d->pc);
                e.op_mem(0x39, RAX, off(&li.go_on), true);  // cmp [li.go_on], rax: this branch's, not pure
                leave_if(kNE, op_index);
                e.b(0x81); e.mem_rbx(7, off(&li.word)); e.d32(d->w);  // cmp [li.word], w
                leave_if(kNE, op_index);
                if (tested) {
                    e.b(0xC6); e.b(0x04); e.b(0x24); e.b(1);          // mov byte [rsp], 1
                    Emitter::patch(tested, e.here());
                }
            }
            if (tail) {
                loop_tail = not_taken;
                tail_to = d->imm;
                exit_to(d->pc + 8);
                break;
            }
            e.mov_imm(R12, d->imm);
            Emitter::patch(not_taken, e.here());
            exit_to(d->imm);
            exit_to(d->pc + 8);
            break;
        }
        case F_LB: case F_LH: case F_LW: case F_LBU: case F_LHU: {
            const int size = access_size(k);
            Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
            uint8_t* same_line = nullptr;
            WindowLoad window;
            lookup(*d, size, o_rcache, slow.from, check ? &same_line : nullptr, check ? nullptr : &window);
            if (check) {
                const bool hold = reused_later(*d, o_rcache);
                e.b(0x48); e.b(0x8D); e.b(0x34); e.b(0x02);  // lea rsi, [rdx + rax]
                if (hold) { e.b(0x49); e.b(0x89); e.b(0xD7); }  // mov r15, rdx
                // Not a plain hit: the model must see it.
                slow.model.push_back(access_shortcut(false, d->pc, false));
                if (hold) hold_line(o_rcache, d->rs);
                if (same_line) Emitter::patch(same_line, e.here());
            }
            // straight to rt's own host register when it has one
            const uint8_t dst = d->rt && cached[d->rt] >= 0 ? uint8_t(cached[d->rt]) : uint8_t(RCX);
            if (window.far) {
                load_indexed(k, dst, window.index, window.disp);
                FarLoad& f = far_loads[window.far - 1];
                f.dst = dst;
                f.resume = e.here();
            } else {
                load_value(k, check ? kAtRsi : kAtRdxRax, dst);
            }
            put(d->rt, dst);
            slow.resume = e.here();
            slow.ram_in_rdx = window.far != 0;
            rdx_ram = window.far != 0;
            break;
        }
        case F_SB: case F_SH: case F_SW: {
            const int size = access_size(k);
            Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
            uint8_t* same_line = nullptr;
            lookup(*d, size, o_wcache, slow.from, check ? &same_line : nullptr);
            if (check) {
                const bool hold = reused_later(*d, o_wcache);
                e.b(0x48); e.b(0x8D); e.b(0x34); e.b(0x02);  // lea rsi, [rdx + rax]
                if (hold) { e.b(0x49); e.b(0x89); e.b(0xD7); }  // mov r15, rdx
                // Not a plain store: the model must see it.
                slow.model.push_back(access_shortcut(true, d->pc, hold));
                if (hold) hold_line(o_wcache, d->rs);
                if (same_line) Emitter::patch(same_line, e.here());
                get(RCX, d->rt);
                if (size == 2) e.b(0x66);
                e.b(size == 1 ? 0x88 : 0x89); e.b(0x0E);     // mov [rsi], cl/cx/ecx
                e.b(0x48); e.b(0x89); e.b(0xF0);             // mov rax, rsi
                e.b(0x31); e.b(0xD2);                        // xor edx, edx
            } else {
                if (!d->rt) {
                    // $zero: an immediate
                    if (size == 2) e.b(0x66);
                    e.b(size == 1 ? 0xC6 : 0xC7); e.b(0x04); e.b(0x02);  // mov [rdx + rax], 0
                    for (int i = 0; i < size; ++i) e.b(0);
                } else {
                    const uint8_t src = operand(d->rt);
                    if (size == 2) e.b(0x66);
                    // REX for r8 to r11, and for dil (without it, bh)
                    if (src >= 8 || (size == 1 && src >= 4)) e.b(uint8_t(0x40 | (src >= 8 ? 4 : 0)));
                    e.b(size == 1 ? 0x88 : 0x89); e.b(uint8_t(0x04 | ((src & 7) << 3))); e.b(0x02);  // mov [rdx + rax], src
                }
            }
            break_peer_link_at_rdx_rax();
            slow.resume = e.here();
            break;
        }
        case B_GENERIC:
            if (opcode(d->w) == COP0 && insn::rs(d->w) == MT && insn::rd(d->w) == 12 && !insn::cp0_sel(d->w)) {
                // Status, written around every critical section and on the
                // way out of every exception: as the generic path writes it
                // while ERL stays and the thread stays in kernel (or user)
                // mode, which alone leaves the page caches and the fetch
                // window as they are (KSU and EXL may change: the exit's
                // write of the interrupted mode with EXL set); a change of
                // mode goes the generic way.
                // Unless it takes no interrupt now, the write ends the
                // batch after it (the machine then looks at this thread's
                // interrupts), if not the batch's last instruction already.
                // Under the cache model the write drops the fetch window
                // all the same (mode_changed), so the next instruction's
                // fetch reaches the model: here, or through the window
                // dropped when the block ends or leaves.
                Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                uint8_t* done = unless_cp0_usable(*d, op_index);  // eax: Status
                get(RCX, insn::rt(d->w));
                e.mov_rr(RDX, RAX);
                e.b(0x31); e.b(0xCA);                                 // xor edx, ecx
                e.alu_imm(kAnd, RDX, st::kWritable);                  // the bits that change
                e.b(0xF7); e.b(0xC2); e.d32(st::ERL);                 // test edx, ERL
                slow.from.push_back(e.jcc(kNE));
                if (kernel_block) {
                    // From kernel mode: the new value must be kernel mode.
                    e.mov_rr(RDI, RAX);
                    e.b(0x31); e.b(0xD7);                             // xor edi, edx: the new value
                    e.alu_imm(kAnd, RDI, st::KSU | st::EXL | st::ERL);
                    e.alu_imm(kCmp, RDI, st::UM);
                    slow.from.push_back(e.jcc(kE));
                } else {
                    // esi, edi = -1 where the old, new value is user mode, else 0
                    e.mov_rr(RSI, RAX);
                    e.mov_rr(RDI, RAX);
                    e.b(0x31); e.b(0xD7);                             // xor edi, edx
                    for (const uint8_t r : {RSI, RDI}) {
                        e.alu_imm(kAnd, r, st::KSU | st::EXL | st::ERL);
                        e.alu_imm(kXor, r, st::UM);
                        e.b(0x83); e.b(uint8_t(0xF8 | r)); e.b(1);    // cmp r, 1
                        e.b(0x19); e.b(uint8_t(0xC0 | (r << 3) | r)); // sbb r, r
                    }
                    e.b(0x39); e.b(0xFE);                             // cmp esi, edi
                    slow.from.push_back(e.jcc(kNE));
                }
                e.b(0x31); e.b(0xD0);                                 // xor eax, edx
                e.store(o_status, RAX);
                if (check) {
                    mov_imm64(RCX, kNoFetch);
                    e.op_mem(0x89, RCX, off(&fetch_key_), true);      // mov [fetch_key_], rcx
                    // The machine may run devices or the other thread at the
                    // split below: the model's lines may change.
                    drop_held();
                }
                // No call unless the write lets an interrupt in (IE set,
                // EXL and ERL clear, a line pending and enabled): the
                // kernel's masking and unmasking, many a tick, go on here.
                e.mov_rr(RCX, RAX);
                e.alu_imm(kAnd, RCX, st::IE | st::EXL | st::ERL);
                e.alu_imm(kCmp, RCX, st::IE);
                uint8_t* masked = e.jcc(kNE);
                e.load(RCX, off(&lines_));                            // ip(): the lines ...
                e.b(0x0F); e.b(0xB6); e.mem_rbx(RDX, off(&c0_.timer_pending));  // movzx edx, byte [timer_pending]
                e.shift_imm(kShl, RDX, 7);                            // ... and the timer's, IP7
                e.alu_rr(0x09, RCX, RDX);                             // or ecx, edx
                e.shift_imm(kShl, RCX, 8);
                e.alu_rr(0x85, RCX, RAX);                             // test ecx, eax: pending and enabled
                uint8_t* none = e.jcc(kE);
                e.b(0x48); e.b(0x89); e.b(0xDF);                      // mov rdi, rbx
                e.mov_imm(RSI, d->idx);
                e.call_out(reinterpret_cast<const void*>(&Cpu::jit_own_interrupts));
                on_unless_batch_ends(*d, op_index);
                uint8_t* past = e.jmp();
                Emitter::patch(masked, e.here());
                Emitter::patch(none, e.here());
                e.reload_scratch(RDI);  // the mode's test above used it
                Emitter::patch(past, e.here());
                const DecodedOp& next = d[1];
                if (check && next.kind != B_LINE && next.kind != B_END_SEQ && next.kind != B_END_BRANCH)
                    fetch_line(next.pc, next.idx | (next.ds ? 0x100u : 0u), op_index + 1);
                Emitter::patch(done, e.here());
                slow.resume = e.here();
                break;
            }
            if (opcode(d->w) == COP0 && insn::rs(d->w) == MT &&
                c0reg::id(int(insn::rd(d->w)), int(insn::cp0_sel(d->w))) == c0reg::Compare) {
                // Compare, written twice a tick (the acknowledge and the
                // next event): as write_cp0 writes it, the batch going on
                // past the moved timer event where the machine lets it.
                uint8_t* done = unless_cp0_usable(*d, op_index);
                get(RDX, insn::rt(d->w));
                // The machine may run devices or the other thread at the
                // split: the model's lines may change.
                if (check) drop_held();
                e.b(0x48); e.b(0x89); e.b(0xDF);                      // mov rdi, rbx
                e.mov_imm(RSI, d->idx);
                e.call_out(reinterpret_cast<const void*>(&Cpu::jit_write_compare));
                on_unless_batch_ends(*d, op_index);
                Emitter::patch(done, e.here());
                break;
            }
            if (opcode(d->w) == COP0 && insn::rs(d->w) == MF) {
                // The kernel reads Count, Compare, Cause and EPC at every
                // tick: read here rather than through the generic path.
                uint8_t* done = unless_cp0_usable(*d, op_index);
                const int id = c0reg::id(int(insn::rd(d->w)), int(insn::cp0_sel(d->w)));
                if (const uint32_t* plain = plain_cp0(id)) {
                    e.load(RAX, off(plain));
                } else if (id == c0reg::PRId) {
                    e.mov_imm(RAX, cfg_.prid);
                } else if (id == c0reg::Cause) {
                    // Read in the exception handlers: IP as ip() makes it.
                    e.load(RAX, off(&c0_.cause));
                    e.alu_imm(kAnd, RAX, ~0xFF00u);
                    e.load(RCX, off(&lines_));
                    e.shift_imm(kShl, RCX, 8);
                    e.alu_rr(0x09, RAX, RCX);                                  // or eax, ecx
                    e.b(0x0F); e.b(0xB6); e.mem_rbx(RCX, off(&c0_.timer_pending));  // movzx ecx, byte [timer_pending]
                    e.shift_imm(kShl, RCX, 15);
                    e.alu_rr(0x09, RAX, RCX);
                } else if (id == c0reg::Count) {
                    // Count, read some seven times a tick: count_at(now())
                    // here, now() at the instruction's count.
                    count_after(*d);
                    mov_imm64(RCX, reinterpret_cast<uint64_t>(&core_.cpu_div));
                    e.b(0x8B); e.b(0x09);                                  // mov ecx, [rcx]
                    e.b(0x48); e.b(0x0F); e.b(0xAF); e.b(0xC1);            // imul rax, rcx
                    e.op_mem(0x03, RAX, off(&batch_start_), true);        // add rax, [batch_start_]
                    e.op_mem(0x2B, RAX, off(&count_epoch_), true);        // sub rax, [count_epoch_]
                    e.b(0x48); e.b(0xD1); e.b(0xE8);                       // shr rax, 1
                    e.op_mem(0x03, RAX, off(&count_base_));               // add eax, [count_base_]
                } else {
                    // Random reads the time: the instruction's count as
                    // block_generic sets it.
                    count_after(*d);
                    e.b(0x48); e.b(0x89); e.b(0xDF);                       // mov rdi, rbx
                    e.mov_imm(RSI, uint32_t(id));
                    e.call(reinterpret_cast<const void*>(&Cpu::jit_read_cp0));
                    e.mov_rr(RAX, RAX);  // no upper half (the call's is undefined)
                }
                put(insn::rt(d->w), RAX);
                Emitter::patch(done, e.here());
                break;
            }
            if (opcode(d->w) == COP0 && (insn::rs(d->w) & CO) && funct(d->w) == TLBP) {
                // Before each TLB write of a page's entry: a lookup that
                // sets Index alone.
                uint8_t* done = unless_cp0_usable(*d, op_index);
                e.b(0x48); e.b(0x89); e.b(0xDF);  // mov rdi, rbx
                e.call(reinterpret_cast<const void*>(&Cpu::jit_tlb_probe));
                Emitter::patch(done, e.here());
                break;
            }
            if (opcode(d->w) == LL) {
                // The load as LW's shortcut, then the link: the physical
                // address of the unmapped segments inline, a mapped one
                // through the helper.
                Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                lookup(*d, 4, o_rcache, slow.from);
                e.b(0x48); e.b(0x8D); e.b(0x34); e.b(0x02);      // lea rsi, [rdx + rax]
                if (check) {
                    slow.from.push_back(access_shortcut(false, d->pc, false));
                    get(RAX, d->rs);  // the address again (the tags' test took rax)
                    if (d->imm) e.alu_imm(kAdd, RAX, d->imm);
                }
                e.b(0x8B); e.b(0x0E);                            // mov ecx, [rsi]
                put(d->rt, RCX);
                e.op_mem(0x89, RSI, off(&ll_host_), true);      // mov [ll_host_], rsi
                e.b(0xC6); e.mem_rbx(0, o_llbit); e.b(1);        // mov byte [llbit_], 1
                peer_sees_link(1);
                e.mov_rr(RCX, RAX);
                e.alu_imm(kSub, RCX, 0x80000000u);
                e.alu_imm(kCmp, RCX, 0x40000000u);
                uint8_t* mapped = e.jcc(kAE);
                e.alu_imm(kAnd, RAX, 0x1FFFFFFFu);
                e.b(0x80); e.mem_rbx(7, off(&c0_.xks01)); e.b(0);  // cmp byte [xks01], 0
                uint8_t* plain = e.jcc(kE);
                e.mov_rr(RAX, RCX);                              // XKS01: the whole window is linear
                Emitter::patch(plain, e.here());
                e.op_mem(0x89, RAX, off(&ll_pa_), true);         // mov [ll_pa_], rax
                e.shift_imm(kShr, RAX, 4);
                e.store(off(&c0_.lladdr), RAX);
                uint8_t* done = e.jmp();
                Emitter::patch(mapped, e.here());
                e.mov_rr(RSI, RAX);
                e.b(0x48); e.b(0x89); e.b(0xDF);                 // mov rdi, rbx
                e.call(reinterpret_cast<const void*>(&Cpu::jit_link_at));
                Emitter::patch(done, e.here());
                slow.resume = e.here();
                break;
            }
            if (opcode(d->w) == SC) {
                // With the link, SW's shortcut; without it, 0 unless the
                // address error the generic path raises.
                Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                e.b(0x80); e.mem_rbx(7, o_llbit); e.b(0);        // cmp byte [llbit_], 0
                uint8_t* unlinked = e.jcc(kE);
                lookup(*d, 4, o_wcache, slow.from);
                if (check) {
                    e.b(0x48); e.b(0x8D); e.b(0x34); e.b(0x02);  // lea rsi, [rdx + rax]
                    slow.from.push_back(access_shortcut(true, d->pc, false));
                    e.b(0x48); e.b(0x89); e.b(0xF0);             // mov rax, rsi
                    e.b(0x31); e.b(0xD2);                        // xor edx, edx
                }
                get(RCX, d->rt);
                e.b(0x89); e.b(0x0C); e.b(0x02);                 // mov [rdx + rax], ecx
                break_peer_link_at_rdx_rax();
                put_imm(d->rt, 1);
                e.b(0xC6); e.mem_rbx(0, o_llbit); e.b(0);        // mov byte [llbit_], 0
                peer_sees_link(0);
                uint8_t* done = e.jmp();
                Emitter::patch(unlinked, e.here());
                drop_held();  // the lookup above did not run
                get(RAX, d->rs);
                if (d->imm) e.alu_imm(kAdd, RAX, d->imm);
                e.b(0xA8); e.b(3);                               // test al, 3
                slow.from.push_back(e.jcc(kNE));
                put_imm(d->rt, 0);
                Emitter::patch(done, e.here());
                slow.resume = e.here();
                break;
            }
            if (opcode(d->w) == SPECIAL2 && (funct(d->w) == MADD || funct(d->w) == MADDU ||
                                             funct(d->w) == MSUB || funct(d->w) == MSUBU)) {
                // Multiply-accumulate into hi:lo (the clock's scaling at
                // every tick): the 64-bit product, added or taken away.
                const bool sign = funct(d->w) == MADD || funct(d->w) == MSUB;
                get(RAX, d->rs);
                get(RCX, d->rt);
                if (sign) {
                    e.b(0x48); e.b(0x63); e.b(0xC0);              // movsxd rax, eax
                    e.b(0x48); e.b(0x63); e.b(0xC9);              // movsxd rcx, ecx
                }
                e.b(0x48); e.b(0x0F); e.b(0xAF); e.b(0xC1);      // imul rax, rcx
                e.load(RCX, o_lo);
                e.load(RDX, o_hi);
                e.b(0x48); e.b(0xC1); e.b(0xE2); e.b(0x20);      // shl rdx, 32
                e.b(0x48); e.b(0x09); e.b(0xD1);                 // or rcx, rdx
                if (funct(d->w) == MADD || funct(d->w) == MADDU) {
                    e.b(0x48); e.b(0x01); e.b(0xC1);             // add rcx, rax
                } else {
                    e.b(0x48); e.b(0x29); e.b(0xC1);             // sub rcx, rax
                }
                e.store(o_lo, RCX);
                e.b(0x48); e.b(0xC1); e.b(0xE9); e.b(0x20);      // shr rcx, 32
                e.store(o_hi, RCX);
                break;
            }
            if (is_partial(*d)) {
                // Unaligned words (copies and checksums of unaligned data):
                // the aligned word through the page cache as LW's shortcut,
                // merged into rt.
                Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                lookup(*d, 1, o_rcache, slow.from);
                e.b(0x48); e.b(0x8D); e.b(0x34); e.b(0x02);      // lea rsi, [rdx + rax]
                if (check) {
                    slow.model.push_back(access_shortcut(false, d->pc, false));
                }
                partial_value(*d, RSI);
                put(d->rt, RAX);
                slow.resume = e.here();
                break;
            }
            if (!check && opcode(d->w) == CACHE) {
                // Without the cache model a cache op in kernel mode only
                // translates its address, which the unmapped segments
                // always do (the kernel's cache maintenance over copied
                // pages and new code): nothing to run. Elsewhere in place.
                Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                e.load(RAX, o_status);
                e.alu_imm(kAnd, RAX, st::KSU | st::EXL | st::ERL);
                e.alu_imm(kCmp, RAX, st::UM);
                slow.from.push_back(e.jcc(kE));
                if (insn::cache_op_by_address(insn::cache_op(d->w))) {
                    get(RAX, d->rs);
                    if (d->imm) e.alu_imm(kAdd, RAX, d->imm);
                    e.alu_imm(kSub, RAX, 0x80000000u);
                    e.alu_imm(kCmp, RAX, 0x40000000u);
                    slow.from.push_back(e.jcc(kAE));
                }
                slow.resume = e.here();
                break;
            }
            if (opcode(d->w) == SPECIAL && (funct(d->w) == DIV || funct(d->w) == DIVU)) {
                // Every division the compiler emits (with its divisor's
                // trap after it): by zero HI and LO stay, and the one
                // signed quotient that overflows is the dividend.
                get(RAX, d->rs);
                get(RCX, d->rt);
                e.b(0x85); e.b(0xC9);                            // test ecx, ecx
                std::vector<uint8_t*> done{e.jcc(kE)};
                if (funct(d->w) == DIV) {
                    e.b(0x83); e.b(0xF9); e.b(0xFF);             // cmp ecx, -1
                    uint8_t* plain = e.jcc(kNE);
                    e.alu_imm(kCmp, RAX, 0x80000000u);
                    uint8_t* plain2 = e.jcc(kNE);
                    e.store(o_lo, RAX);
                    e.store_imm(o_hi, 0);
                    done.push_back(e.jmp());
                    Emitter::patch(plain, e.here());
                    Emitter::patch(plain2, e.here());
                    e.b(0x99);                                   // cdq
                    e.b(0xF7); e.b(0xF9);                        // idiv ecx
                } else {
                    e.b(0x31); e.b(0xD2);                        // xor edx, edx
                    e.b(0xF7); e.b(0xF1);                        // div ecx
                }
                e.store(o_lo, RAX);
                e.store(o_hi, RDX);
                for (uint8_t* j : done) Emitter::patch(j, e.here());
                break;
            }
            if (opcode(d->w) == SPECIAL && funct(d->w) >= TGE && funct(d->w) <= TNE && funct(d->w) != 0x35) {
                // A trap whose condition holds runs in place (the generic
                // path raises the exception); else nothing happens.
                static constexpr Cond kTraps[] = {kGE, kAE, kL, kB, kE, kE, kNE};
                Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                get(RAX, d->rs);
                get(RCX, d->rt);
                e.b(0x39); e.b(0xC8);                            // cmp eax, ecx
                slow.from.push_back(e.jcc(kTraps[funct(d->w) - TGE]));
                slow.resume = e.here();
                break;
            }
            if (opcode(d->w) == COP0 && insn::rs(d->w) == MT && stored_cp0(c0reg::id(int(insn::rd(d->w)), int(insn::cp0_sel(d->w))))) {
                // EPC before every return that resumes elsewhere, the TLB
                // registers in every refill: stores of their writable bits.
                // An ASID change goes the generic way (it forgets the
                // mapped pages' translations, and the block ends there).
                const int id = c0reg::id(int(insn::rd(d->w)), int(insn::cp0_sel(d->w)));
                uint8_t* done = unless_cp0_usable(*d, op_index);
                get(RAX, insn::rt(d->w));
                const StoredCp0 to = stored_cp0(id);
                if (to.mask != ~0u) e.alu_imm(kAnd, RAX, to.mask);
                if (id == c0reg::Context) {
                    e.load(RCX, off(to.at));
                    e.alu_imm(kAnd, RCX, ~to.mask);
                    e.b(0x09); e.b(0xC8);                        // or eax, ecx
                } else if (id == c0reg::EntryHi) {
                    Slow& slow = slows.emplace_back(Slow{{}, d, op_index, nullptr, {}, false, deferred});
                    e.load(RCX, off(to.at));
                    e.b(0x31); e.b(0xC1);                        // xor ecx, eax
                    e.b(0xF6); e.b(0xC1); e.b(0xFF);             // test cl, 0xFF: the ASID
                    slow.from.push_back(e.jcc(kNE));
                    e.store(off(to.at), RAX);
                    slow.resume = e.here();
                    Emitter::patch(done, e.here());
                    break;
                }
                e.store(off(to.at), RAX);
                Emitter::patch(done, e.here());
                break;
            }
            in_place(*d, op_index);
            break;
        case B_LINE: {
            if (!check) return false;
            const DecodedOp& next = d[1];
            fetch_line(next.pc, next.idx | (next.ds ? 0x100u : 0u), op_index + 1);
            break;
        }
        case B_END_SEQ:
            e.mov_imm(R12, d->imm);
            exit_to(d->imm);
            [[fallthrough]];
        case B_END_BRANCH: {
            const uint32_t end_index = op_index;
            // Static targets in this page chain to their block's code:
            // directly when it is already translated in this generation,
            // else through a jump the interpreter links once it is.
            std::vector<std::pair<uint8_t*, uint32_t>> unlinked;  // (the jump, its target)
            bool passed = false;  // an earlier target was left to the return
            // The waiting writes go out on every way but the one into the
            // block itself (its own target comes first when it has one).
            const uint32_t end_deferred = deferred;
            bool written_out = false;
            auto write_out_once = [&] {
                if (!written_out) write_out(end_deferred);
                written_out = true;
            };
            for (int i = 0; i < nexits; ++i) {
                const uint32_t t = exits[i];
                if (t != native.pc || i) write_out_once();
                if ((t & ~(CodeCache::kPageSize - 1)) != vpage) {
                    passed = true;
                    continue;
                }
                uint8_t* other = nullptr;
                // The test for this target, when it is not the only one
                // that can hold here: taken, on into its block (the jump
                // the chain goes through); else on to the next way.
                bool tested = false;
                Cond taken = kE;
                if (flags_at_end) {
                    // (the first target is the branch's taken one; r12d
                    // is made only where it is read: see no_room)
                    if (i == 0) tested = true, taken = flags_taken;
                } else if (i + 1 < nexits || passed) {
                    e.b(0x41); e.b(0x81); e.b(0xFC); e.d32(t);  // cmp r12d, t
                    tested = true;
                }
                if (t == native.pc && !written_out) {
                    if (tested) other = e.jcc(Cond(taken ^ 1));
                    // Itself: its host registers hold what they should.
                    // (No room: its own way to the return, which knows the
                    // index.)
                    jump_into_itself(end_deferred);
                    if (other) Emitter::patch(other, e.here());
                    continue;
                }
                // (never: a block's own start is its branch's first target)
                if (t == native.pc) return false;
                uint8_t* jump = tested ? e.jcc(taken) : e.jmp();
                if (const uint8_t* to = chain_to(t)) {
                    Emitter::patch(jump, to);
                    jit_->linked_at_translation();
                } else {
                    unlinked.emplace_back(jump, t);
                }
            }
            unlinked.insert(unlinked.end(), tail_unlinked.begin(), tail_unlinked.end());
            write_out_once();
            // The ways to the block's return of its end op (no room for
            // the next block, or no code to go on into).
            std::vector<uint8_t*> to_none;
            // On into the code in rax, or to the return when null.
            auto on_into_rax = [&](std::vector<uint8_t*>& nulls) {
                e.b(0x48); e.b(0x85); e.b(0xC0);  // test rax, rax
                nulls.push_back(e.jcc(kE));
                e.b(0xFF); e.b(0xE0);             // jmp rax
            };
            auto call_stub = [&](std::vector<uint8_t*>& nulls) {
                e.b(0xE8);                        // call jump_stub
                e.d32(0);
                Emitter::patch(e.here() - 4, jit_->writable(jit_->jump_stub()));
                on_into_rax(nulls);
            };
            // A far link's tests that failed (the jumps there) and where
            // its code starts.
            std::vector<uint8_t*> far_miss;
            uint8_t* far_at = nullptr;
            uint8_t* computed_at = nullptr;
            uint8_t* in_window = nullptr;
            std::vector<uint8_t*> to_stub;
            {
                // Any other target: on into its block's code when
                // run_blocks would call it next. With one fixed target out
                // of the page, r12d holds it here: its own link (FarSite),
                // else the shared jump stub.
                int far = 0;
                uint32_t far_to = 0;
                for (int i = 0; i < nexits; ++i) {
                    if ((exits[i] & ~(CodeCache::kPageSize - 1)) != vpage) {
                        ++far;
                        far_to = exits[i];
                    }
                }
                if (far == 1 && !(far_to & 3) && far_to != cfg_.service_entry) {
                    far_at = e.here();
                    far_site(far_to, far_miss, to_none);
                } else if (!nexits) {
                    // A computed end (r12d from a register): the first
                    // target it goes on to keeps its own way there, any
                    // other takes the stub; until linked both jumps go to
                    // jit_computed_link.
                    computed_at = e.here();
                    e.b(0x41); e.b(0x81); e.b(0xFC); e.d32(0);  // cmp r12d, target
                    e.jcc(kNE);
                    e.jmp();
                    if (computed_at + ComputedSite::kJump + 4 != e.here() ||
                        computed_at[ComputedSite::kTarget - 1] != 0xFC)
                        std::abort();
                    // Its way on within the fetch window (the stub's test
                    // of it), next.
                    in_window = e.here();
                    if (check) {
                        e.op_mem(0x8B, RCX, off(&fetch_key_), true);           // mov rcx, [fetch_key_]
                        e.b(0x48); e.b(0x81); e.b(0xE1); e.d32(~kWindowLine);  // and rcx, ~line
                        e.mov_imm(RDX, vpage);
                        e.b(0x48); e.b(0x39); e.b(0xD1);                       // cmp rcx, rdx
                    } else {
                        e.mov_imm(RCX, vpage);
                        e.op_mem(0x3B, RCX, off(&fetch_key_), true);           // cmp rcx, [fetch_key_]
                    }
                    to_stub.push_back(e.jcc(kNE));
                    e.jmp();
                    if (in_window + ComputedSite::in_window_jump(check) + 4 != e.here()) std::abort();
                } else {
                    call_stub(to_none);
                }
            }
            uint8_t* const none = e.here();
            for (uint8_t* j : to_none) Emitter::patch(j, none);
            std::vector<uint8_t*> to_none_late;  // from the ways emitted after the return
            e.mov_imm(RAX, end_index);
            // The counts and the ring's position to the Cpu; rax |= r12 <<
            // 32; pop the slot, r15 to r12, rbp, rbx; ret
            uint8_t* const out = e.here();
            e.write_counts(RCX);
            e.b(0x44); e.b(0x89); e.b(0xE2);              // mov edx, r12d
            e.b(0x48); e.b(0xC1); e.b(0xE2); e.b(0x20);   // shl rdx, 32
            e.b(0x48); e.b(0x09); e.b(0xD0);              // or rax, rdx
            e.b(0x5A);
            e.b(0x41); e.b(0x5F);
            e.b(0x41); e.b(0x5E);
            e.b(0x41); e.b(0x5D);
            e.b(0x41); e.b(0x5C);
            e.b(0x5D);
            e.b(0x5B);
            e.b(0xC3);
            // An unlinked chain: tell the interpreter where the jump is,
            // then return the block's end.
            for (auto [jump, t] : unlinked) {
                Emitter::patch(jump, e.here());
                e.b(0x48); e.b(0x8D); e.b(0x05);             // lea rax, [rip + to the jump's displacement]
                e.d32(uint32_t(int32_t(jump - (e.here() + 4))));
                e.op_mem(0x89, RAX, off(&jit_link_), true);  // mov [jit_link_], rax
                e.mov_imm(R12, t);
                e.mov_imm(RAX, end_index);
                Emitter::patch(e.jmp(), out);
            }
            // A call that finds the way on to r12d's target and links
            // `site` to it (rcx its address), returning the code or null;
            // on there or to the end's return.
            // A call that finds the way on to r12d's target and links it,
            // with rcx the site's address (or its table's): returns where
            // that address's displacement is.
            auto link_call = [&](const void* fn) {
                e.b(0x48); e.b(0x8D); e.b(0x15);             // lea rdx, [rip + to the site]
                uint8_t* const at = e.here();
                e.d32(0);
                e.b(0x48); e.b(0x89); e.b(0xDF);             // mov rdi, rbx
                e.b(0x44); e.b(0x89); e.b(0xE6);             // mov esi, r12d
                e.call_out(fn);
                on_into_rax(to_none_late);
                return at;
            };
            if (far_at) {
                // The far link does not answer: jit_far_link.
                for (uint8_t* j : far_miss) Emitter::patch(j, e.here());
                Emitter::patch(link_call(reinterpret_cast<const void*>(&Cpu::jit_far_link)), far_at);
            }
            if (computed_at) {
                // Its other ways on, as jit_computed_link links them: to
                // another page (a far link of its own) and for any other
                // target (the stub).
                uint8_t* const elsewhere = e.here();
                std::vector<uint8_t*> elsewhere_miss;
                far_site(0, elsewhere_miss, to_none_late);
                for (uint8_t* j : elsewhere_miss) Emitter::patch(j, e.here());
                Emitter::patch(link_call(reinterpret_cast<const void*>(&Cpu::jit_far_link)), elsewhere);
                uint8_t* const stub_way = e.here();
                for (uint8_t* j : to_stub) Emitter::patch(j, stub_way);
                call_stub(to_none_late);
                // Not linked yet: both jumps of the site come here (rcx
                // the table of the ways, after this code).
                Emitter::patch(computed_at + ComputedSite::kOther, e.here());
                Emitter::patch(computed_at + ComputedSite::kJump, e.here());
                uint8_t* const table_at = link_call(reinterpret_cast<const void*>(&Cpu::jit_computed_link));
                while (e.size() & 7) e.b(0xCC);
                Emitter::patch(table_at, e.here());
                for (const uint8_t* way : {computed_at, in_window, elsewhere, stub_way})
                    e.d64(reinterpret_cast<uint64_t>(jit_->runs_at(way)));
            }
            for (uint8_t* j : to_none_late) Emitter::patch(j, none);
            // No room for this block after the one chained to it: the
            // room as it was.
            // The block chained to this one stops at its end, the index of
            // which jit_chained_from finds from its run in the ring, with
            // this block's start its target.
            for (uint8_t* j : no_room) Emitter::patch(j, e.here());
            e.b(0x48); e.b(0x83); e.b(0xC5); e.b(uint8_t(len));  // add rbp, len
            e.b(0x48); e.b(0x89); e.b(0xDF);                     // mov rdi, rbx
            e.b(0x44); e.b(0x89); e.b(0xEE);                     // mov esi, r13d
            mov_imm64(RAX, reinterpret_cast<uint64_t>(&Cpu::jit_chained_from));
            e.b(0xFF); e.b(0xD0);                                // call rax
            e.mov_imm(R12, native.pc);
            Emitter::patch(e.jmp(), out);
            if (!self_no_room.empty()) {
                for (uint8_t* j : self_no_room) Emitter::patch(j, e.here());
                write_out(self_flush);
                e.b(0x48); e.b(0x83); e.b(0xC5); e.b(uint8_t(len));  // add rbp, len
                e.mov_imm(R12, native.pc);
                e.mov_imm(RAX, end_index);
                Emitter::patch(e.jmp(), out);
            }
            // Loads of kernel code outside the unmapped window's RAM: the
            // page cache, then on as that RAM's.
            // Under XKS01 the window goes on past the registers into the
            // RAM at 0x20000000 (the second thread's stack, and much of
            // what the kernel allocates): a plain load there takes its
            // data at the same [index + disp] from that RAM's host base,
            // when its host pages follow each other.
            uint32_t mid_size = 0;
            const uint8_t* const mid = env_.ram_ptr(0x20000000u);
            for (uint32_t m = 0x10000000u; mid && !check && m >= (1u << 20) && !mid_size; m >>= 1)
                if (env_.ram_ptr(0x20000000u + m - 1) == mid + m - 1) mid_size = m;
            for (const FarLoad& f : far_loads) {
                Emitter::patch(f.from, e.here());
                if (f.load && mid_size) {
                    // ecx: the address + 0x80000000
                    e.b(0x8D); e.b(0xB1); e.d32(0xE0000000u);               // lea esi, [rcx - 0x20000000]
                    e.b(0xF7); e.b(0xC6); e.d32(~(mid_size - 1) | uint32_t(f.unaligned - 1));  // test esi, outside | unaligned
                    uint8_t* const other = e.jcc(kNE);
                    e.b(0x80); e.mem_rbx(7, off(&c0_.xks01)); e.b(0);        // cmp byte [xks01], 0
                    uint8_t* const plain = e.jcc(kE);
                    mov_imm64(RDX, reinterpret_cast<uint64_t>(mid) - 0xA0000000u);
                    load_indexed(f.load, f.dst, f.index, f.disp);
                    mov_imm64(RDX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
                    Emitter::patch(e.jmp(), f.resume);
                    Emitter::patch(other, e.here());
                    Emitter::patch(plain, e.here());
                }
                if (f.va_in_rcx) { e.b(0x8D); e.b(0x81); e.d32(0x80000000u); }  // lea eax, [rcx + 0x80000000]: the address
                page_and_alignment(e, f.unaligned);
                slows[f.slow].from.push_back(page_cache_entry(e, f.o_cache, entries_of(f.o_cache)));
                if (f.load) {
                    load_value(f.load, kAtRdxRax, f.dst);
                    mov_imm64(RDX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
                }
                Emitter::patch(e.jmp(), f.resume);
            }
            for (const Slow& sl : slows) {
                uint32_t live = 0;
                for (uint32_t m = sl.live; m; m &= m - 1) live |= bit[__builtin_ctz(m)];
                e.reload_after_calls(reload_from(sl.op) | live);
                if (!sl.from.empty()) {
                    for (uint8_t* j : sl.from) Emitter::patch(j, e.here());
                    write_out(sl.flush);
                    in_place(*sl.op, sl.at);
                    if (sl.ram_in_rdx) mov_imm64(RDX, reinterpret_cast<uint64_t>(ram) - 0x80000000u);
                    Emitter::patch(e.jmp(), sl.resume);
                }
                if (!sl.model.empty()) model_path(sl);
            }
            e.reload_after_calls(all_cached);
            for (const BaseGuess& g : guesses) base_guessed_wrong(e, g);
            for (const FetchMiss& m : fetch_misses) fetch_miss(m);
            // (after the model's paths, which store too)
            for (const PeerLink& l : peer_links) {
                Emitter::patch(l.from, e.here());
                write_out(l.flush);
                e.b(0x48); e.b(0x8D); e.b(0x34); e.b(0x02);      // lea rsi, [rdx + rax]
                e.b(0x48); e.b(0x89); e.b(0xDF);                 // mov rdi, rbx
                e.call(reinterpret_cast<const void*>(&Cpu::jit_break_peer_link));
                Emitter::patch(e.jmp(), l.resume);
            }
            // The ways out to the step loop.
            for (const Leave& l : leaves) {
                Emitter::patch(l.from, e.here());
                write_out(l.flush);
                e.mov_imm(RAX, l.at | 0x80000000u);
                Emitter::patch(e.jmp(), out);
            }
            for (auto& [where, op] : afters) {
                Emitter::patch(where, e.here());
                e.mov_imm(RAX, op | 0x40000000u);
                Emitter::patch(e.jmp(), out);
            }
            for (auto [where, word] : words) {
                Emitter::patch(where, e.here());
                e.d32(word);
            }
            native.imm = jit_->end_block(e.size());
            native.w = jit_->generation();
            return true;
        }
        default:
            // Nothing else sits in a block without the cache model.
            return false;
        }
        for (size_t i = slows_before; i < slows.size(); ++i) slows[i].live = deferred;
        if (after_run) {
            after_run = false;
            rdx_ram = false;  // (the run's way comes here too)
            Emitter::patch(run_past, e.here());
            if (held != run_cache) drop_held();
        }
        if (loop_tail && is_branch(d[-1].kind)) {
            // The slot's op made on the taken way: on into the block (as
            // the block's end would); then the same op again on the other.
            if (tail_to == native.pc) {
                jump_into_itself(deferred);
            } else {
                write_out(deferred);
                uint8_t* const jump = e.jmp();
                if (const uint8_t* to = chain_to(tail_to)) {
                    Emitter::patch(jump, to);
                    jit_->linked_at_translation();
                } else {
                    tail_unlinked.emplace_back(jump, tail_to);
                }
            }
            Emitter::patch(loop_tail, e.here());
            loop_tail = nullptr;
            e.mov_imm(R12, d[-1].pc + 8);
            rdx_ram = false;
            --d;
            --at;
        }
    }
}

}  // namespace sim
