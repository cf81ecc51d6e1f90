// Decoded code: straight-line blocks of already decoded instructions, kept
// per physical page of RAM and shared by both thread processors. The fast
// interpreter runs a block without fetching, decoding or checking the batch
// end per instruction. Any write to a page holding blocks drops them all:
// the interpreter keeps such pages out of its store shortcut, so every CPU
// store to them takes the slow path, and the machine reports device,
// firmware, loader and debugger writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu/jit.h"

namespace sim {

// One decoded instruction of a block. `h` is the interpreter's handler.
struct DecodedOp {
    const void* h = nullptr;
    uint32_t pc = 0;    // its address (the page's, see Page::vbase)
    uint32_t imm = 0;   // its immediate, extended; a branch's or jump's target
    uint32_t w = 0;     // the instruction word
    uint8_t rs = 0, rt = 0, rd = 0, sa = 0;
    uint8_t idx = 0;    // position in the block
    bool ds = false;    // a branch's delay slot
    uint8_t kind = 0;   // the handler's number (cpu/fast_ops.h)
};

class CodeCache {
public:
    static constexpr uint32_t kPageBits = 12, kPageSize = 1u << kPageBits;
    static constexpr uint32_t kSlots = kPageSize / 4;
    // A block's entry: (index of its first op << 8) | length; length 0
    // when no block starts there (its first instruction is not one a block
    // holds). kUnknown: not looked at yet.
    static constexpr uint32_t kUnknown = 0xFFFFFFFFu;
    static constexpr uint32_t kMaxLen = 32;  // instructions of one block
    // A page written this often while holding blocks is run without them:
    // code and data that share a page would otherwise be decoded again at
    // every store.
    static constexpr uint32_t kMaxDrops = 16;
    // Blocks overlap when entered at different instructions; past this many
    // ops a page starts afresh.
    static constexpr size_t kMaxOps = 8192;

    struct Page {
        // Moves whenever the page's blocks go: translated code that went
        // on into one of them from another page tests it (first, so that
        // the test needs no offset).
        uint64_t version = 0;
        uint32_t entry[kSlots];
        std::vector<DecodedOp> ops;
        // The virtual page the blocks were decoded for: their PCs and
        // targets are absolute.
        uint32_t vbase = 0;
        bool live = false;      // holds decoded instructions (writes must drop them)
        bool disabled = false;  // written too often: no blocks
        uint32_t drops = 0;
        // The 64-byte lines of the page that decoded instructions came
        // from: a write elsewhere (data beside the code) leaves them.
        uint64_t lines = 0;

        Page() { std::memset(entry, 0xFF, sizeof entry); }
        void drop() {
            if (!live) return;
            ++version;
            std::memset(entry, 0xFF, sizeof entry);
            ops.clear();
            live = false;
            lines = 0;
        }
        // Bytes [from, to] of the page (offsets) were decoded.
        void decoded(uint32_t from, uint32_t to) {
            for (uint32_t l = from >> kLineBits; l <= (to >> kLineBits); ++l) lines |= uint64_t(1) << l;
        }
        // A write of `len` bytes at offset `off` changes decoded code.
        bool touches(uint32_t off, uint32_t len) const {
            const uint32_t last = std::min(off + len - 1, kPageSize - 1);
            for (uint32_t l = off >> kLineBits; l <= (last >> kLineBits); ++l)
                if (lines & (uint64_t(1) << l)) return true;
            return false;
        }
    };
    static constexpr uint32_t kLineBits = 6;

    CodeCache(const uint8_t* ram, size_t size) : ram_(ram), size_(size), pages_(size >> kPageBits) {}

    // The page holding host address `h` of RAM (created on first use).
    Page& page(const uint8_t* h) {
        auto& p = pages_[size_t(h - ram_) >> kPageBits];
        if (!p) p = std::make_unique<Page>();
        return *p;
    }
    // The same, or null when never created.
    Page* find(const uint8_t* h) const { return pages_[size_t(h - ram_) >> kPageBits].get(); }
    bool holds_code(const uint8_t* h) const {
        const size_t i = size_t(h - ram_) >> kPageBits;
        return i < pages_.size() && pages_[i] && pages_[i]->live;
    }
    // [h, h + len) of RAM was written.
    void written(const uint8_t* h, size_t len) {
        if (!len) return;
        const size_t start = size_t(h - ram_), end = start + len;
        for (size_t i = start >> kPageBits; i <= (end - 1) >> kPageBits && i < pages_.size(); ++i) {
            Page* p = pages_[i].get();
            if (!p || !p->live) continue;
            const size_t page = i << kPageBits;
            const size_t from = std::max(start, page), to = std::min(end, page + kPageSize);
            if (p->touches(uint32_t(from - page), uint32_t(to - from))) drop(*p);
        }
    }
    void drop(Page& p) {
        ++epoch_;
        p.drop();
        if (++p.drops >= kMaxDrops) p.disabled = true;
    }
    // The page's decoded code goes to make room for other code (or code for
    // another virtual address), not because it was written.
    void reuse(Page& p) {
        ++epoch_;
        p.drop();
    }
    // Everything in RAM may have changed (an image was loaded). The pages
    // stay where they are (translated code may still name them), as new.
    void clear() {
        ++epoch_;
        for (auto& p : pages_) {
            if (!p) continue;
            p->drop();
            p->vbase = 0;
            p->disabled = false;
            p->drops = 0;
        }
    }
    // The translator's buffer started a new generation: code found through
    // the old one is gone as well.
    void translations_renewed() { ++epoch_; }
    // Counts the drops of decoded code by writes (and the buffer's new
    // generations): a caller running decoded code compares it around
    // anything that may write; translated code reads it in place.
    uint64_t epoch() const { return epoch_; }
    const uint64_t* epoch_at() const { return &epoch_; }
    // The translator's code, shared by both thread processors like the
    // blocks it is made from; null when the host gives no executable memory.
    JitBuffer* jit() {
        if (!jit_) jit_ = std::make_unique<JitBuffer>();
        return jit_->ok() ? jit_.get() : nullptr;
    }

private:
    const uint8_t* ram_;
    size_t size_;
    std::vector<std::unique_ptr<Page>> pages_;
    std::unique_ptr<JitBuffer> jit_;
    uint64_t epoch_ = 0;
};

}  // namespace sim
