// The core's primary caches as far as coherence goes (--cache-check): which
// lines the instruction and data caches hold, which data lines are dirty,
// and which cached copies memory has moved away from. The simulator keeps
// one copy of memory and never serves stale data; this model only reports
// where the box would have: an instruction fetch from a line whose memory
// changed since it was cached, an instruction fill or uncached access under
// a dirty data line, a device reading bytes that a dirty line holds newer
// than memory, a device writing under a dirty line, a cached access to a
// line a device wrote while it was cached, and a virtual alias gone wrong
// (one physical line cached under both page colours, one copy written and
// the other then used).
//
// A device read is judged by the bytes it reads, not by whole lines: a
// buffer written back for the device stays right in memory when the CPU
// then dirties other bytes of its last line (the next fragment of the same
// page, say), since the line's later write-back brings the same old bytes
// with the new. So each cached line keeps what memory holds of it (taken
// at the fill and at each write-back, and where a device writes) and the
// words whose copy there is not known (stored to by the store that filled
// the line, or written around the cache); a read of a byte that differs
// from memory's or lies in such a word is the hazard. Stores to a line
// already cached are found by their bytes alone, as every way of running
// them (the translator's too) leaves the same copy. A device write is
// still judged by the line: the write-back of any dirty byte overwrites
// the whole line.
//
// Geometry as the box's: 32 KiB, 4 ways, 64-byte lines, so 128 sets indexed
// by virtual address bits 12:6 (an 8 KiB way: a physical line can sit in
// two sets, one per page colour) and ways selected by bits 14:13 for the
// index operations. Lines are tagged by their host address, one per
// physical line. Both thread processors share the caches.
#pragma once

#include <cstring>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim {

enum class CacheHazard : uint8_t {
    StaleFetch,       // fetch hit an I-cache line whose memory changed since it was filled
    FetchUnderDirty,  // instruction fill or uncached fetch while a D-cache line holds newer data
    DeviceReadDirty,  // a device read bytes a dirty D-cache line holds newer than memory
    DeviceWriteDirty, // a device wrote memory under a dirty D-cache line (its write-back undoes it)
    CachedAfterDevice,// cached access to a line a device wrote while the line was cached
    UncachedDirty,    // uncached access to memory under a dirty D-cache line
    DiscardDirty,     // an invalidate without write-back dropped a dirty line
    AliasDirty,       // a fill while the line's copy under the other page colour is dirty
    AliasStale,       // an access to a copy whose twin under the other page colour was written since
};
const char* cache_hazard_text(CacheHazard h);

struct CacheReport {
    CacheHazard kind;
    int thread;            // -1: a device
    uint32_t pc;           // the access's instruction (0 for a device)
    uint32_t va;           // its address (0 for a device)
    const uint8_t* line;   // host address of the line
    int cause_thread;      // who left the line so: -1 a device, -2 unknown
    uint32_t cause_pc;     // the store that dirtied it, or the write that changed memory
};

class CacheModel {
public:
    static constexpr uint32_t kLineBits = 6, kLine = 1u << kLineBits;
    static constexpr uint32_t kSets = 128, kWays = 4;
    static constexpr uint32_t kWayBit = 13;  // index operations: way in bits 14:13

    // `report`: a hazard; `icache_changed`: I-cache lines were dropped or
    // went stale, so fetch shortcuts must look again.
    // `aliases`: also follow lines cached under both page colours.
    CacheModel(bool aliases, std::function<void(const CacheReport&)> report, std::function<void()> icache_changed)
        : aliases_(aliases), report_(std::move(report)), icache_changed_(std::move(icache_changed)) {}

    // Cached data accesses by a thread (one line: accesses are aligned).
    // Most find their line cached and unmoved, with nothing to change but
    // a store's writer: the shortcut tags answer those first.
    void load(int t, uint32_t pc, uint32_t va, const uint8_t* h) {
        if (load_hits(va, h)) return;
        DLine& l = dline(t, pc, va, h);
        if (l.device_wrote) device_hazard(l, t, pc, va);
        if (l.alias_stale) alias_hazard(l, t, pc, va);
        sync(l);
    }
    void store(int t, uint32_t pc, uint32_t va, const uint8_t* h) {
        if (store_hits(t, pc, va, h)) return;
        const uint32_t s = set_of(va);
        bool filled = false;
        DLine& l = dline(t, pc, va, h, &filled);
        if (l.device_wrote) device_hazard(l, t, pc, va);
        if (l.alias_stale) alias_hazard(l, t, pc, va);
        if (l.alias) {
            DLine* o = twin(s, l.tag);
            o->alias_stale = true;
            o->stale_thread = int8_t(t);
            o->stale_pc = pc;
            sync(*o);
        }
        if (!l.dirty) forget_fetch(l.tag);
        l.dirty = true;
        l.store_thread = int8_t(t);
        l.store_pc = pc;
        // Memory's copy, taken at the fill, may hold this store already
        // (callers store before or after telling the model).
        if (filled) unknown_word(index(l), h);
        sync(l);
    }
    // The common case of the two above, with nothing to do but mark a store:
    // the line is cached and memory has not moved under it. False: call
    // load() or store(), which may fill, write back or report.
    bool load_hits(uint32_t va, const uint8_t* h) const { return way_of(dload_[set_of(va)], tag_of(h)) >= 0; }
    bool store_hits(int t, uint32_t pc, uint32_t va, const uint8_t* h) {
        const uint32_t s = set_of(va);
        const uintptr_t tag = tag_of(h);
        int w = way_of(dstore_[s], tag);
        if (w >= 0) {
            // Already dirty: only the last writer changes (no shortcut tag).
            d_[s][w].store_thread = int8_t(t);
            d_[s][w].store_pc = pc;
            return true;
        }
        w = way_of(dload_[s], tag);
        if (w < 0 || d_[s][w].alias) return false;
        // A clean line becoming dirty: fetches of it must look again.
        forget_fetch(tag);
        DLine& l = d_[s][w];
        l.dirty = true;
        l.store_thread = int8_t(t);
        l.store_pc = pc;
        sync(l);
        return true;
    }
    // The instruction fetch of the line at `va` would change nothing and
    // report nothing: it is cached, unchanged, and no D-cache line holds
    // newer data for it. False: call fetch().
    bool fetch_hits(uint32_t va, const uint8_t* h) const { return way_of(ifetch_[set_of(va)], tag_of(h)) >= 0; }

    // The shortcut tags behind the three above, for code that tests them
    // itself (the translator): [kSets][kWays] host line tags (host address
    // >> kLineBits), 0 where the shortcut does not apply. A store that hits
    // `store` way w of set s only names itself the line's last writer in
    // d-line s * kWays + w. A store that hits `load` way w only, of a
    // d-line without a twin (its alias byte 0), is store_hits' clean line:
    // the fetch tags of its line in both page colours' sets go, its dirty
    // byte becomes 1 and `store` way w its tag, then as above.
    struct Shortcuts {
        const uintptr_t* load;
        uintptr_t* store;
        uintptr_t* fetch;
        uint8_t* dlines;
        uint32_t dline_size, store_pc_at, store_thread_at, dirty_at, alias_at;
    };
    Shortcuts shortcuts();
    // The shortcut tags agree with the lines (for tests).
    bool shortcuts_consistent() const;

    // Uncached accesses go to memory.
    void uncached_load(int t, uint32_t pc, uint32_t va, const uint8_t* h);
    void uncached_store(int t, uint32_t pc, uint32_t va, const uint8_t* h);
    // Instruction fetch of the line at `va` (cached: through the I-cache).
    void fetch(int t, uint32_t va, const uint8_t* h) {
        if (!fetch_hits(va, h)) fetch_missed(t, va, h);
    }
    // fetch() once fetch_hits() said false (callers that tested it first).
    void fetch_missed(int t, uint32_t va, const uint8_t* h);
    void uncached_fetch(int t, uint32_t va, const uint8_t* h);
    // CACHE instruction `op` (its 5-bit field) at `va`; `h` the translated
    // line for hit operations (null when the address is not RAM).
    void cache_op(int t, uint32_t pc, uint32_t op, uint32_t va, const uint8_t* h);

    // Device (DMA) accesses of [h, h + len), one host-contiguous page piece.
    void device_read(const uint8_t* h, size_t len);
    void device_write(const uint8_t* h, size_t len);

    uint64_t hazards() const { return hazards_; }
    // A digest of every hazard found (kind, who, where, and the cause), for
    // comparing runs that must find the same.
    uint64_t digest() const { return digest_; }

    // Power lost (deep sleep): every line goes, dirty ones unwritten.
    void power_off() {
        for (auto& set : d_)
            for (DLine& l : set) l = DLine{};
        for (auto& set : i_)
            for (ILine& l : set) l = ILine{};
        std::memset(dload_, 0, sizeof dload_);
        std::memset(dstore_, 0, sizeof dstore_);
        std::memset(ifetch_, 0, sizeof ifetch_);
        std::memset(unknown_, 0, sizeof unknown_);
        icache_changed_();
    }

private:
    struct alignas(32) DLine {
        uintptr_t tag = 0;       // host address >> kLineBits; 0: invalid
        uint32_t store_pc = 0;
        int8_t store_thread = -2;
        bool dirty = false;
        bool device_wrote = false;  // memory changed by a device while cached
        bool alias = false;         // a twin copy sits under the other page colour
        bool alias_stale = false;   // the twin was written after this copy was filled
        int8_t stale_thread = -2;   // the twin's store that left this copy stale
        uint32_t stale_pc = 0;
    };
    struct ILine {
        uintptr_t tag = 0;
        bool stale = false;      // memory changed since the fill
        int8_t cause_thread = -2;
        uint32_t cause_pc = 0;
    };

    size_t index(const DLine& l) const { return size_t(&l - &d_[0][0]); }
    static const uint8_t* host_of(uintptr_t tag) { return reinterpret_cast<const uint8_t*>(tag << kLineBits); }
    // Memory's copy of line `i` is not known in the word at `h`.
    void unknown_word(size_t i, const uint8_t* h) {
        (&unknown_[0][0])[i] |= uint16_t(1u << ((reinterpret_cast<uintptr_t>(h) >> 2) & (kLine / 4 - 1)));
    }
    uint8_t* memory_of(size_t i) { return (&mem_[0][0])[i]; }
    const uint8_t* memory_of(size_t i) const { return (&mem_[0][0])[i]; }
    // Memory now holds line `l` as the simulator does: no stores pending.
    void take_memory(const DLine& l) {
        std::memcpy(memory_of(index(l)), host_of(l.tag), kLine);
        (&unknown_[0][0])[index(l)] = 0;
    }
    // Bytes [a, b) of dirty line `l` may differ from memory's.
    bool newer_than_memory(const DLine& l, uint32_t a, uint32_t b) const;
    static uint32_t set_of(uint32_t va) { return (va >> kLineBits) & (kSets - 1); }
    static uintptr_t tag_of(const uint8_t* h) { return reinterpret_cast<uintptr_t>(h) >> kLineBits; }
    // The two sets a physical line can sit in (its page colour unknown).
    static uint32_t colour_set(uintptr_t tag, uint32_t colour) {
        return uint32_t(tag & 63) | (colour << 6);
    }

    static int way_of(const uintptr_t* set, uintptr_t tag) {
        for (uint32_t w = 0; w < kWays; ++w)
            if (set[w] == tag) return int(w);
        return -1;
    }
    // The shortcut tags of a data line, from its state: after every change.
    void sync(const DLine& l) {
        const size_t i = size_t(&l - &d_[0][0]);
        const bool usable = l.tag && !l.device_wrote && !l.alias_stale;
        (&dload_[0][0])[i] = usable ? l.tag : 0;
        (&dstore_[0][0])[i] = usable && l.dirty && !l.alias ? l.tag : 0;
    }
    // Fetches of `tag` must reach fetch() again (a data copy became dirty).
    void forget_fetch(uintptr_t tag) {
        for (uint32_t c = 0; c < 2; ++c)
            for (uintptr_t& f : ifetch_[colour_set(tag, c)])
                if (f == tag) f = 0;
    }
    DLine& dline(int t, uint32_t pc, uint32_t va, const uint8_t* h, bool* filled = nullptr) {
        const uint32_t s = set_of(va);
        const uintptr_t tag = tag_of(h);
        DLine* set = d_[s];
        for (uint32_t w = 0; w < kWays; ++w)
            if (set[w].tag == tag) return set[w];
        if (filled) *filled = true;
        return dfill(t, pc, s, tag);
    }
    DLine& dfill(int t, uint32_t pc, uint32_t s, uintptr_t tag);
    // The copy of `tag` under the other colour than set `s`'s, if cached.
    DLine* twin(uint32_t s, uintptr_t tag) {
        for (DLine& l : d_[s ^ (kSets / 2)])
            if (l.tag == tag) return &l;
        return nullptr;
    }
    // Drops line `l` of set `s`: its twin, if any, is alone from now on.
    void drop(uint32_t s, DLine& l) {
        if (l.alias)
            if (DLine* o = twin(s, l.tag)) {
                o->alias = false;
                sync(*o);
            }
        l = DLine{};
        sync(l);
    }
    void alias_hazard(DLine& l, int t, uint32_t pc, uint32_t va);
    void write_back(DLine& l, int t, uint32_t pc);
    void memory_changed(uintptr_t tag, int t, uint32_t pc);
    DLine* dirty_copy(uintptr_t tag) {
        return const_cast<DLine*>(static_cast<const CacheModel*>(this)->dirty_copy(tag));
    }
    const DLine* dirty_copy(uintptr_t tag) const;
    uintptr_t& fetch_tag(const ILine& l) { return (&ifetch_[0][0])[&l - &i_[0][0]]; }
    void device_hazard(DLine& l, int t, uint32_t pc, uint32_t va);
    void raise(CacheHazard k, int t, uint32_t pc, uint32_t va, uintptr_t tag, int ct, uint32_t cpc);

    DLine d_[kSets][kWays];
    ILine i_[kSets][kWays];
    uintptr_t dload_[kSets][kWays] = {};   // usable: not moved under by a device or the twin
    uintptr_t dstore_[kSets][kWays] = {};  // usable, already dirty, no twin
    uintptr_t ifetch_[kSets][kWays] = {};  // cached, not stale, no dirty data copy when last fetched
    // What memory holds of each cached data line, and the words (bit per
    // 4 bytes) whose copy there is not known.
    uint8_t mem_[kSets][kWays][kLine] = {};
    uint16_t unknown_[kSets][kWays] = {};
    uint8_t d_next_[kSets] = {};  // round-robin replacement
    uint8_t i_next_[kSets] = {};
    uint64_t hazards_ = 0;
    uint64_t digest_ = 0;
    bool aliases_;
    std::function<void(const CacheReport&)> report_;
    std::function<void()> icache_changed_;
};

}  // namespace sim
