// The interpreter's inline memory accesses (page-cache hits) and its
// count-down loop hook; the slow paths are in mmu.cpp and loop_skip.cpp.
#pragma once

#include <algorithm>
#include <cstring>

#include "cpu/cpu.h"

namespace sim {

template <typename T>
inline bool Cpu::load(uint32_t va, T& out) {
    if (sizeof(T) > 1 && (va & (sizeof(T) - 1))) {
        address_error(va, kLoad);
        return false;
    }
    const PageCache::Entry& e = rcache_->e[(va >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (va >> 12)) {
        std::memcpy(&out, reinterpret_cast<const void*>(e.base + va), sizeof(T));
        if (cm_) cm_->load(id_, cur_pc_, va, reinterpret_cast<const uint8_t*>(e.base + va));
        return true;
    }
    uint32_t v;
    if (!load_slow(va, sizeof(T), v)) return false;
    out = static_cast<T>(v);
    return true;
}

template <typename T>
inline bool Cpu::store(uint32_t va, T v) {
    if (sizeof(T) > 1 && (va & (sizeof(T) - 1))) {
        address_error(va, kStore);
        return false;
    }
    const PageCache::Entry& e = wcache_->e[(va >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (va >> 12)) {
        auto h = reinterpret_cast<uint8_t*>(e.base + va);
        std::memcpy(h, &v, sizeof(T));
        if (peer_linked_) break_peer_link(h);
        if (cm_) cm_->store(id_, cur_pc_, va, h);
        return true;
    }
    return store_slow(va, sizeof(T), v);
}

// Called after a taken short backward branch, with its delay slot next:
// each further iteration runs the slot, the body and the branch again.
inline void Cpu::loop_back(uint32_t w) {
    const uintptr_t host = fetch_base_ + cur_pc_;
    LoopInfo& e = loops_[(cur_pc_ >> 2) & (kLoopSlots - 1)];
    if (e.host == host && e.word == w && !e.pure) return;
    loop_skip(e, host, w);
}

}  // namespace sim
