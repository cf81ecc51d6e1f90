// The translator's code buffer: x86-64 code made from the fast loop's
// decoded blocks (cpu/code_cache.h), one host function per block. A block's
// code is reached only through the op in front of the block, which records
// where the code is and in which generation of the buffer; when the buffer
// fills it starts a new generation and every block is translated again at
// its next run. Dropping decoded code drops those ops, and with them the
// only way to the old translation. The buffer is mapped twice, writable for
// the translator and executable for the CPU, never both in one view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Under valgrind the code is run from its translations of the executable
// view, which never sees the writes made through the other: each rewrite
// must tell it, or it goes on running unlinked sites and, once the buffer
// starts a new generation, the old generation's code.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define SIM_JIT_REWRITTEN(p, n) VALGRIND_DISCARD_TRANSLATIONS(p, n)
#else
#define SIM_JIT_REWRITTEN(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

class JitBuffer {
public:
    static constexpr size_t kSize = size_t(32) << 20;
    // The most one block's code may take (its ops are at most
    // CodeCache::kMaxLen instructions, each well under 200 bytes).
    static constexpr size_t kMaxBlock = 16 << 10;

    JitBuffer();
    ~JitBuffer();
    JitBuffer(const JitBuffer&) = delete;
    JitBuffer& operator=(const JitBuffer&) = delete;

    // False when the host refused executable memory: nothing is translated.
    bool ok() const { return base_ != nullptr; }
    // Room for one block at the end of the buffer, starting a new
    // generation first when it is full. The code chained blocks enter
    // starts a cache line (the entry from the step loop ends the line
    // before): chained runs fetch no line for the bytes they never run.
    uint8_t* begin_block() {
        if (used_ + kMaxBlock + kLine > kSize) {
            used_ = kShared;
            ++gen_;
        }
        used_ = ((used_ + kChainEntry + kLine - 1) & ~(kLine - 1)) - kChainEntry;
        return write_ + used_;
    }
    // Where code written at `p` (from begin_block) runs.
    const uint8_t* runs_at(const uint8_t* p) const { return base_ + (p - write_); }
    // The block's code, `len` bytes from begin_block(), is complete.
    uint32_t end_block(size_t len) {
        const uint32_t off = uint32_t(used_);
        rewritten(base_ + off, len);
        used_ = (used_ + len + 15) & ~size_t(15);
        ++translated_;
        return off;
    }
    uint64_t translated() const { return translated_; }  // blocks, since the start
    const uint8_t* at(uint32_t off) const { return base_ + off; }
    // The writable view of executable code at `p`.
    uint8_t* writable(const uint8_t* p) const { return write_ + (p - base_); }
    // The jump whose displacement is at `site` (executable view) now goes
    // to `to`.
    void link(const uint8_t* site, const uint8_t* to) {
        const int32_t rel = int32_t(to - (site + 4));
        std::memcpy(writable(site), &rel, 4);
        rewritten(site, 4);
        ++chained_;
    }
    // Code at `p` (executable view) was changed in place.
    static void rewritten(const uint8_t* p, size_t len) { SIM_JIT_REWRITTEN(p, len); }
    // A block's code was made with a jump to another's (or its own).
    void linked_at_translation() { ++chained_; }
    uint64_t chained() const { return chained_; }  // jumps between blocks' code, since the start
    // A block's code entered from another block's code (the chaining
    // between translated blocks): this far from its start.
    static constexpr uint32_t kChainEntry = 44;
    static constexpr size_t kLine = 64;
    uint32_t generation() const { return gen_; }
    // The buffer's first bytes hold code that every block's code calls,
    // made once and kept across generations: the jump-cache test (and
    // under the cache model the accesses' tag tests).
    static constexpr size_t kShared = 1024;
    const uint8_t* jump_stub() const { return jump_stub_; }
    // Under the cache model, a load's and a store's test of the model's
    // shortcut tags (CacheModel::Shortcuts), called with the address in
    // eax and its host address in rsi (rax, rcx, rdx and r8 not kept): ZF clear when the model has nothing to do, for a store (its
    // pc in edi) once it did CacheModel::store_hits' work (r8 the line's
    // d-line), else ZF set.
    // Null without the model.
    const uint8_t* load_tags() const { return load_tags_; }
    const uint8_t* store_tags() const { return store_tags_; }
    uint8_t* shared_area() const { return write_; }
    void shared_made(size_t load_tags, size_t store_tags) {
        jump_stub_ = base_;
        rewritten(base_, kShared);
        load_tags_ = load_tags ? base_ + load_tags : nullptr;
        store_tags_ = store_tags ? base_ + store_tags : nullptr;
    }

private:
    uint8_t* base_ = nullptr;   // the executable view
    uint8_t* write_ = nullptr;  // the writable view
    size_t used_ = kShared;
    const uint8_t* jump_stub_ = nullptr;
    const uint8_t* load_tags_ = nullptr;
    const uint8_t* store_tags_ = nullptr;
    uint32_t gen_ = 1;  // 0 marks a block never translated
    uint64_t translated_ = 0;
    uint64_t chained_ = 0;
};

}  // namespace sim
