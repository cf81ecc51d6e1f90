/*
 * Runs the slow paths of the cache model: accesses that the header's inline shortcut tests cannot
 * answer, plus CACHE operations, uncached accesses and device transfers. A data miss ends in
 * dfill(), which evicts through write_back() and drop(). Changes to what memory holds go on to
 * memory_changed(), which marks instruction lines stale. A changed data line must pass through
 * sync() before the next access, or the shortcut tags would answer for a state that is gone.
 * Hazards are counted, digested and reported through raise().
 */
#include "cpu/cache_model.h"

#include <cstddef>
#include <cstring>

#include "cpu/insn.h"

namespace sim {

const char* cache_hazard_text(CacheHazard h) {
    switch (h) {
    case CacheHazard::StaleFetch:
        return "instruction fetch from an I-cache line whose memory changed since it was cached "
               "(no I-cache invalidate)";
    case CacheHazard::FetchUnderDirty:
        return "instruction fetch from memory older than a dirty D-cache line (no D-cache write-back)";
    case CacheHazard::DeviceReadDirty:
        return "device read of data that a dirty D-cache line holds newer than memory (no write-back before DMA)";
    case CacheHazard::DeviceWriteDirty:
        return "device write under a dirty D-cache line (its write-back will overwrite the device's data)";
    case CacheHazard::CachedAfterDevice:
        return "cached access to a line written around the cache (DMA or uncached store) while it was cached "
               "(no invalidate)";
    case CacheHazard::UncachedDirty:
        return "uncached access to memory under a dirty D-cache line (no write-back)";
    case CacheHazard::DiscardDirty:
        return "cache invalidate without write-back discarded a dirty D-cache line";
    case CacheHazard::AliasDirty:
        return "cached fill of a line whose copy under the other page colour is dirty "
               "(a virtual alias without write-back)";
    case CacheHazard::AliasStale:
        return "cached access to a line whose copy under the other page colour was written since "
               "(a virtual alias without write-back and invalidate)";
    }
    // Reached only for a value outside the enum, since each enumerator has its own case.
    return "?";
}

// Callers raise before they overwrite a line's store_thread and store_pc, so the report names the
// write that caused the hazard.
void CacheModel::raise(CacheHazard k, int t, uint32_t pc, uint32_t va, uintptr_t tag, int ct, uint32_t cpc) {
    ++hazards_;
    // The host tag stays out of the digest, because host addresses can differ between runs that
    // should compare equal. The mixing depends on order, so the same hazards found in another
    // order give another digest.
    for (uint64_t v : {uint64_t(k), uint64_t(t), uint64_t(pc), uint64_t(va), uint64_t(ct), uint64_t(cpc)})
        digest_ = (digest_ ^ v) * 0x100000001B3ull;
    report_(CacheReport{k, t, pc, va, reinterpret_cast<const uint8_t*>(tag << kLineBits), ct, cpc});
}

// The caller has already searched set `s` for `tag`; filling a line that is present would leave
// two copies in one set. An invalid way is taken first, then the round-robin victim.
CacheModel::DLine& CacheModel::dfill(int t, uint32_t pc, uint32_t s, uintptr_t tag) {
    DLine* set = d_[s];
    uint32_t w = 0;
    while (w < kWays && set[w].tag) ++w;
    // The uint8_t counter wraps at 256, a multiple of kWays, so the rotation goes on unbroken.
    if (w == kWays) w = d_next_[s]++ & (kWays - 1);
    DLine& l = set[w];
    // The write-back needs the victim's old tag, so it comes before drop(), which clears the line
    // and releases its twin.
    if (l.tag) write_back(l, t, pc);
    drop(s, l);
    l.tag = tag;
    // Copies from the host address in l.tag, so the tag must be set first.
    take_memory(l);
    if (DLine* o = aliases_ ? twin(s, tag) : nullptr) {
        // The fill knows the set and tag but not the full virtual address, hence va 0.
        if (o->dirty) raise(CacheHazard::AliasDirty, t, pc, 0, tag, o->store_thread, o->store_pc);
        l.alias = o->alias = true;
        // The twin loses its store shortcut here: from now on a store to either copy must take the
        // slow path, which marks the other one stale.
        sync(*o);
    }
    sync(l);
    return l;
}

void CacheModel::alias_hazard(DLine& l, int t, uint32_t pc, uint32_t va) {
    // Leaves the shortcut tags out of date; load() and store() call sync() after this.
    l.alias_stale = false;  // one report per divergence
    raise(CacheHazard::AliasStale, t, pc, va, l.tag, l.stale_thread, l.stale_pc);
}

void CacheModel::write_back(DLine& l, int, uint32_t) {
    if (!l.dirty) return;
    l.dirty = false;
    // Refreshes the whole snapshot and clears the line's unknown words, so a later device read
    // compares against what was just written back.
    take_memory(l);
    sync(l);
    // Memory now holds the stores: I-cache copies of the line are stale.
    // The stores are the cause worth naming, not the write-back.
    memory_changed(l.tag, l.store_thread, l.store_pc);
}

// The fetch address is not known here, so both colours are searched: a tag whose low six bits are
// 5 can sit in set 5 or set 69. Lines already stale keep their first cause, and the callback runs
// only if some line newly went stale.
void CacheModel::memory_changed(uintptr_t tag, int t, uint32_t pc) {
    bool any = false;
    for (uint32_t c = 0; c < 2; ++c)
        for (ILine& l : i_[colour_set(tag, c)])
            if (l.tag == tag && !l.stale) {
                l.stale = true;
                fetch_tag(l) = 0;
                l.cause_thread = int8_t(t);
                l.cause_pc = pc;
                any = true;
            }
    if (any) icache_changed_();
}

// If both colours hold a dirty copy, the one in the lower set is returned.
const CacheModel::DLine* CacheModel::dirty_copy(uintptr_t tag) const {
    for (uint32_t c = 0; c < 2; ++c)
        for (const DLine& l : d_[colour_set(tag, c)])
            if (l.tag == tag && l.dirty) return &l;
    return nullptr;
}

void CacheModel::device_hazard(DLine& l, int t, uint32_t pc, uint32_t va) {
    l.device_wrote = false;  // one report per write around the cache
    raise(CacheHazard::CachedAfterDevice, t, pc, va, l.tag, l.store_thread, l.store_pc);
}

void CacheModel::uncached_load(int t, uint32_t pc, uint32_t va, const uint8_t* h) {
    const uintptr_t tag = tag_of(h);
    if (DLine* d = dirty_copy(tag)) raise(CacheHazard::UncachedDirty, t, pc, va, tag, d->store_thread, d->store_pc);
}

void CacheModel::uncached_store(int t, uint32_t pc, uint32_t va, const uint8_t* h) {
    const uintptr_t tag = tag_of(h);
    for (uint32_t c = 0; c < 2; ++c)
        for (DLine& l : d_[colour_set(tag, c)])
            if (l.tag == tag) {
                // Must precede the writer update below, which replaces the store that dirtied the
                // line. The line itself stays dirty.
                if (l.dirty) raise(CacheHazard::UncachedDirty, t, pc, va, tag, l.store_thread, l.store_pc);
                // Memory's copy of the word is not known yet (the store may
                // not have reached it).
                unknown_word(index(l), h);
                l.device_wrote = true;
                l.store_thread = int8_t(t);
                l.store_pc = pc;
                sync(l);
            }
    memory_changed(tag, t, pc);
}

void CacheModel::fetch_missed(int t, uint32_t va, const uint8_t* h) {
    const uint32_t s = set_of(va);
    const uintptr_t tag = tag_of(h);
    ILine* set = i_[s];
    // Newer stores still in the D-cache: whether the line hits or fills,
    // the fetch sees memory's older words.
    const DLine* dirty = dirty_copy(tag);
    // For a fetch the instruction address is also the accessed address, so va is passed twice.
    if (dirty) raise(CacheHazard::FetchUnderDirty, t, va, va, tag, dirty->store_thread, dirty->store_pc);
    uint32_t w = 0;
    while (w < kWays && set[w].tag != tag) ++w;
    if (w < kWays) {
        if (set[w].stale) {
            set[w].stale = false;  // one report per change
            raise(CacheHazard::StaleFetch, t, va, va, tag, set[w].cause_thread, set[w].cause_pc);
        }
    } else {
        w = 0;
        while (w < kWays && set[w].tag) ++w;
        if (w == kWays) w = i_next_[s]++ & (kWays - 1);
        // Starting from a fresh ILine clears the stale mark and cause of the line replaced.
        set[w] = ILine{};
        set[w].tag = tag;
    }
    // Until a data copy becomes dirty or the line changes, fetching it
    // again is a plain hit.
    fetch_tag(set[w]) = dirty ? 0 : tag;
}

void CacheModel::uncached_fetch(int t, uint32_t va, const uint8_t* h) {
    const uintptr_t tag = tag_of(h);
    if (DLine* d = dirty_copy(tag)) raise(CacheHazard::FetchUnderDirty, t, va, va, tag, d->store_thread, d->store_pc);
}

void CacheModel::cache_op(int t, uint32_t pc, uint32_t op, uint32_t va, const uint8_t* h) {
    using namespace insn;
    const uint32_t s = set_of(va);
    // The low two bits of `op` select the cache and the upper three the operation: 0x15 splits
    // into cache 1 and operation 5.
    const uint32_t kind = op >> 2;
    if (cache_op_by_address(op) && !h) return;  // nothing of RAM to hit
    const uintptr_t tag = h ? tag_of(h) : 0;
    switch (op & 3) {
    case kCacheI: {
        ILine* l = nullptr;
        if (kind == kIndexInvalidate || kind == kIndexStoreTag) {
            // Index operations take the way from the address and ignore the tag: va 0x6040 names
            // set 1, way 3.
            l = &i_[s][(va >> kWayBit) & (kWays - 1)];
        } else if (kind == kHitInvalidate) {
            for (ILine& c : i_[s])
                if (c.tag == tag) l = &c;
        } else if (kind == kHitWritebackInvFill) {
            // The fill is an ordinary fetch, so it can report the same hazards.
            fetch(t, va, h);
            return;
        }
        if (l && l->tag) {
            *l = ILine{};
            // Without this fetch_hits() would go on answering for the dropped line.
            fetch_tag(*l) = 0;
            icache_changed_();
        }
        return;
    }
    case kCacheD: {
        DLine* l = nullptr;
        if (kind == kIndexInvalidate || kind == kIndexStoreTag) {
            l = &d_[s][(va >> kWayBit) & (kWays - 1)];
        } else if (kind == kHitInvalidate || kind == kHitWritebackInvFill || kind == kHitWriteback) {
            // Only the set of `va` is searched; a copy under the other page colour is left alone.
            for (DLine& c : d_[s])
                if (c.tag == tag) l = &c;
        } else {
            return;
        }
        if (!l || !l->tag) return;
        if (kind == kIndexStoreTag || kind == kHitInvalidate) {
            // These two operations lose the stores. Memory does not change, so no instruction line
            // goes stale.
            if (l->dirty) raise(CacheHazard::DiscardDirty, t, pc, va, l->tag, l->store_thread, l->store_pc);
        } else {
            // The index invalidate also comes here, so it writes a dirty line back before dropping
            // it. A clean line passes through unchanged.
            write_back(*l, t, pc);
        }
        if (kind != kHitWriteback) drop(s, *l);
        return;
    }
    default:
        return;  // no secondary or tertiary cache
    }
}

CacheModel::Shortcuts CacheModel::shortcuts() {
    static_assert(sizeof(DLine) == 32);
    // The pointers lead into this object's own arrays, so they hold only while the model stays at
    // its address.
    return Shortcuts{&dload_[0][0], &dstore_[0][0], &ifetch_[0][0], reinterpret_cast<uint8_t*>(&d_[0][0]),
                     uint32_t(sizeof(DLine)), uint32_t(offsetof(DLine, store_pc)),
                     uint32_t(offsetof(DLine, store_thread)), uint32_t(offsetof(DLine, dirty)),
                     uint32_t(offsetof(DLine, alias))};
}

bool CacheModel::shortcuts_consistent() const {
    for (uint32_t s = 0; s < kSets; ++s)
        for (uint32_t w = 0; w < kWays; ++w) {
            const DLine& l = d_[s][w];
            const bool usable = l.tag && !l.device_wrote && !l.alias_stale;
            if (dload_[s][w] != (usable ? l.tag : 0)) return false;
            if (dstore_[s][w] != (usable && l.dirty && !l.alias ? l.tag : 0)) return false;
            const ILine& i = i_[s][w];
            const uintptr_t f = ifetch_[s][w];
            // Load and store tags must match exactly, but a fetch tag of 0 is accepted even for a
            // usable line: forget_fetch() clears tags and only the next fetch restores them.
            if (f && (f != i.tag || i.stale || dirty_copy(f))) return false;
        }
    return true;
}

bool CacheModel::newer_than_memory(const DLine& l, uint32_t a, uint32_t b) const {
    // One bit for each 4-byte word that [a, b) touches: a = 6, b = 13 gives 15 & ~1 = 14, words 1
    // to 3. Needs a < b <= kLine, as b = 0 would wrap.
    const uint32_t words = ((2u << ((b - 1) >> 2)) - 1) & ~((1u << (a >> 2)) - 1);
    const size_t i = index(l);
    if ((&unknown_[0][0])[i] & words) return true;
    // The host bytes are the newest data, so a store that wrote the value already in memory does
    // not count as newer.
    return std::memcmp(memory_of(i) + a, host_of(l.tag) + a, b - a) != 0;
}

// The bytes [a, b) of each line the transfer covers.
template <typename F>
static void each_line(const uint8_t* h, size_t len, F f) {
    constexpr uint32_t line = CacheModel::kLine;
    if (!len) return;
    const uintptr_t first = reinterpret_cast<uintptr_t>(h), end = first + len;
    for (uintptr_t at = first & ~uintptr_t(line - 1); at < end; at += line) {
        const uint32_t a = at < first ? uint32_t(first - at) : 0;
        const uint32_t b = end - at < line ? uint32_t(end - at) : line;
        f(at >> CacheModel::kLineBits, a, b);
    }
}

void CacheModel::device_read(const uint8_t* h, size_t len) {
    each_line(h, len, [this](uintptr_t tag, uint32_t a, uint32_t b) {
        for (uint32_t c = 0; c < 2; ++c)
            for (const DLine& l : d_[colour_set(tag, c)])
                if (l.tag == tag && l.dirty && newer_than_memory(l, a, b)) {
                    raise(CacheHazard::DeviceReadDirty, -1, 0, 0, tag, l.store_thread, l.store_pc);
                    // Leaves the lambda only; each_line() goes on with the next line.
                    return;  // one report per line
                }
    });
}

void CacheModel::device_write(const uint8_t* h, size_t len) {
    each_line(h, len, [this](uintptr_t tag, uint32_t a, uint32_t b) {
        for (uint32_t c = 0; c < 2; ++c)
            for (DLine& l : d_[colour_set(tag, c)])
                if (l.tag == tag) {
                    if (l.dirty) raise(CacheHazard::DeviceWriteDirty, -1, 0, 0, tag, l.store_thread, l.store_pc);
                    // Memory holds the device's bytes now (already written).
                    const size_t i = index(l);
                    // Only the bytes written are refreshed, and the line stays dirty, so its other
                    // bytes can still be newer than memory.
                    std::memcpy(memory_of(i) + a, host_of(tag) + a, b - a);
                    l.device_wrote = true;
                    l.store_thread = -1;
                    l.store_pc = 0;
                    sync(l);
                }
        // Runs whether or not a data line was found, since the instruction cache may hold the line
        // on its own.
        memory_changed(tag, -1, 0);
    });
}

}  // namespace sim
