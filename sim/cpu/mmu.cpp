#include "cpu/cpu.h"

#include "cpu/access.h"

namespace sim {

bool Cpu::translate(uint32_t va, Access acc, uint64_t& pa, PageAttr& attr) {
    attr = PageAttr{};
    if (user_mode()) {
        if (va >= 0x80000000u) {
            address_error(va, acc);
            return false;
        }
    } else if (va >= 0x80000000u && va < 0xC0000000u) {
        pa = unmapped_pa(va, acc == kFetch);
        // Under XKS01 the whole window is kseg0-like.
        attr.cached = kseg0_cached() && (va < 0xA0000000u || (c0_.xks01 && !(acc == kFetch && va >= kBootRomVa)));
        return true;
    } else if (va < 0x80000000u && (c0_.status & st::ERL)) {
        pa = va;
        attr.cached = false;
        return true;
    }
    const Tlb& tlb = env_.tlb();
    int i = tlb.find(va, c0_.entryhi & 0xFF);
    if (i < 0) {
        tlb_exception(va, acc, true, false);
        return false;
    }
    const TlbEntry& e = tlb.entry(i);
    uint32_t ob = e.odd_bit();
    uint32_t lo = e.lo[(va & ob) ? 1 : 0];
    if (!(lo & 2)) {
        tlb_exception(va, acc, false, false);
        return false;
    }
    if (!(lo & 4)) {
        if (acc == kStore) {
            tlb_exception(va, acc, false, true);
            return false;
        }
        attr.writable = false;
    }
    attr.cached = ((lo >> 3) & 7) != kUncachedCca;
    uint64_t base = uint64_t((lo >> 6) & 0xFFFFFF) << 12;
    pa = (base & ~uint64_t(ob - 1)) | (va & (ob - 1));
    return true;
}

uint64_t Cpu::unmapped_pa(uint32_t va, bool fetch) const {
    // Code at the top of kseg1 is the boot ROM's, wherever XKS01 sends
    // data: the boot-time vectors must never run out of RAM.
    if (fetch && va >= kBootRomVa) return va & 0x1FFFFFFFu;
    return unmapped_data_pa(va);
}

bool Cpu::debug_translate(uint32_t va, uint64_t& pa, bool fetch) const {
    if (va >= 0x80000000u && va < 0xC0000000u) {
        pa = unmapped_pa(va, fetch);
        return true;
    }
    if (va < 0x80000000u && (c0_.status & st::ERL)) {
        pa = va;
        return true;
    }
    int i = env_.tlb().find(va, c0_.entryhi & 0xFF);
    if (i < 0) return false;
    const TlbEntry& e = env_.tlb().entry(i);
    uint32_t ob = e.odd_bit();
    uint32_t lo = e.lo[(va & ob) ? 1 : 0];
    if (!(lo & 2)) return false;
    uint64_t base = uint64_t((lo >> 6) & 0xFFFFFF) << 12;
    pa = (base & ~uint64_t(ob - 1)) | (va & (ob - 1));
    return true;
}

void Cpu::break_peer_link(const uint8_t* host) {
    auto word = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(host) & ~uintptr_t(3));
    if (peer_->ll_host_ == word) peer_->set_link(false);
}

inline Cpu::IoSlot* Cpu::io_slot(uint32_t pa) {
    if (IoSlot* s = io_slot_hit(pa)) return s;
    return io_slot_fill(io_slots_[(pa >> 12) & (kIoSlots - 1)], pa);
}

__attribute__((noinline)) Cpu::IoSlot* Cpu::io_slot_fill(IoSlot& s, uint32_t pa) {
    CpuEnv::IoWindow w;
    if (!env_.io_window(pa, w)) return nullptr;
    s = IoSlot{pa >> 12, w.lo, w.hi, uint32_t(w.base), w.dev, w.read, w.write, w.read_at};
    return &s;
}

bool Cpu::device_load(uint32_t va, int size, uint32_t& out) {
    uint32_t pa;
    if (!io_direct(va, pa)) return false;
    const IoSlot* s = io_slot(pa);
    if (!s) return false;
    // As load_slow's device read.
    if (s->read_at && s->read_at(s->dev, pa - s->base, size, insn_start(), out)) return true;
    out = s->read(s->dev, pa - s->base, size);
    if (!split_batch()) end_batch();
    return true;
}

bool Cpu::device_store(uint32_t va, int size, uint32_t v) {
    uint32_t pa;
    if (!io_direct(va, pa)) return false;
    const IoSlot* s = io_slot(pa);
    if (!s) return false;
    end_batch();
    s->write(s->dev, pa - s->base, v, size);
    return true;
}

bool Cpu::watch_stop(uint32_t va, int size, bool store) {
    if (watch_skip_ || !env_.watch_hit(id_, va, size, store)) return false;
    // As an exception would leave it: on the instruction, or in a delay
    // slot on its branch, which runs again (the debugger steps from there).
    if (cur_bd_) {
        pc = cur_pc_ - 4;
        npc = cur_pc_;
    } else {
        pc = cur_pc_;
        npc = cur_pc_ + 4;
    }
    in_ds = false;
    --icount_;
    limit_ = icount_;
    env_.stop_for_debugger(id_);
    return true;
}

__attribute__((noinline)) bool Cpu::load_slow(uint32_t va, int size, uint32_t& out) {
    const bool watched = env_.has_watchpoints();
    if (watched && watch_stop(va, size, false)) return false;
    if (device_load(va, size, out)) return true;
    uint64_t pa;
    PageAttr attr;
    if (!translate(va, kLoad, pa, attr)) return false;
    if (uint8_t* h = env_.ram_ptr(pa)) {
        // Under the cache model only cached pages take the shortcut, which
        // reports to the model itself.
        if (watched) {
            if (cm_) attr.cached ? cm_->load(id_, cur_pc_, va, h) : cm_->uncached_load(id_, cur_pc_, va, h);
        } else if (!cm_) rcache_->fill(va >> 12, env_.ram_ptr(pa & ~0xFFFull));
        else if (attr.cached) rcache_->fill(va >> 12, env_.ram_ptr(pa & ~0xFFFull)), cm_->load(id_, cur_pc_, va, h);
        else cm_->uncached_load(id_, cur_pc_, va, h);
        out = 0;
        std::memcpy(&out, h, size);
        return true;
    }
    // A read that needs only the time is answered at this instruction's
    // and ends no batch.
    // (The CPU's slot for the device, as device_load takes it.)
    if (const IoSlot* s = pa >> 32 ? nullptr : io_slot(uint32_t(pa)))
        if (s->read_at && s->read_at(s->dev, uint32_t(pa) - s->base, size, insn_start(), out)) return true;
    // A device access can change interrupt lines, and the devices see the
    // time of the batch's start: a read that changed nothing needs only
    // the time moved on.
    const bool answered = env_.io_read(pa, size, out);
    if (!answered || !split_batch()) end_batch();
    if (!answered) {
        bus_error(va, kLoad);
        return false;
    }
    return true;
}

__attribute__((noinline)) bool Cpu::store_slow(uint32_t va, int size, uint32_t v) {
    const bool watched = env_.has_watchpoints();
    if (watched && watch_stop(va, size, true)) return false;
    if (device_store(va, size, v)) return true;
    uint64_t pa;
    PageAttr attr;
    if (!translate(va, kStore, pa, attr)) return false;
    if (uint8_t* h = env_.ram_ptr(pa)) {
        // Decoded code of the page goes when the store reaches it; the page
        // may then take the shortcut. Data beside the code leaves it, and
        // its stores keep coming here.
        bool shortcut = !watched;
        if (code_ && code_->holds_code(h)) {
            CodeCache::Page& p = code_->page(h);
            if (p.touches(uint32_t(pa & 0xFFF), uint32_t(size))) code_->drop(p);
            else shortcut = false;
        }
        if (!cm_) {
            if (shortcut) wcache_->fill(va >> 12, env_.ram_ptr(pa & ~0xFFFull));
        } else if (attr.cached) {
            if (shortcut) wcache_->fill(va >> 12, env_.ram_ptr(pa & ~0xFFFull));
            cm_->store(id_, cur_pc_, va, h);
        } else {
            cm_->uncached_store(id_, cur_pc_, va, h);
        }
        std::memcpy(h, &v, size);
        if (peer_linked_) break_peer_link(h);
        return true;
    }
    end_batch();
    if (!env_.io_write(pa, size, v)) {
        bus_error(va, kStore);
        return false;
    }
    return true;
}

__attribute__((noinline)) bool Cpu::fetch_slow(uint32_t& insn) {
    if (pc & 3) {
        address_error(pc, kFetch);
        return false;
    }
    if (pc == cfg_.service_entry && cfg_.service_entry && !user_mode() && env_.service_call(*this)) {
        end_batch();
        return false;
    }
    if (cm_ && (fetch_key_ >> 12) == (pc >> 12)) {
        // Under the cache model: a new line of the page already translated.
        fetch_key_ = pc & fetch_mask_ & ~3u;
        const uint8_t* h = reinterpret_cast<const uint8_t*>(fetch_base_ + pc);
        if (fetch_cached_) cm_->fetch(id_, pc, h);
        else cm_->uncached_fetch(id_, pc, h);
        std::memcpy(&insn, h, 4);
        return true;
    }
    const PageCache::Entry& e = xcache_->e[(pc >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (pc >> 12)) {
        // A page fetched from before; under the cache model only cached
        // pages are kept here.
        fetch_key_ = pc & fetch_mask_ & ~3u;
        fetch_base_ = e.base;
        const uint8_t* h = reinterpret_cast<const uint8_t*>(e.base + pc);
        if (cm_) {
            fetch_cached_ = true;
            cm_->fetch(id_, pc, h);
        }
        std::memcpy(&insn, h, 4);
        return true;
    }
    uint64_t pa;
    PageAttr attr;
    if (!translate(pc, kFetch, pa, attr)) return false;
    uint8_t* h = env_.ram_ptr(pa);
    if (!h) {
        bus_error(pc, kFetch);
        return false;
    }
    fetch_key_ = pc & fetch_mask_ & ~3u;
    uint8_t* page = env_.ram_ptr(pa & ~0xFFFull);
    fetch_base_ = reinterpret_cast<uintptr_t>(page) - (pc & 0xFFFFF000u);
    if (!cm_ || attr.cached) xcache_->fill(pc >> 12, page);
    if (cm_) {
        // The model may end the run or drop the window: it sees the fetch
        // after the window is set, so a drop sticks.
        fetch_cached_ = attr.cached;
        if (attr.cached) cm_->fetch(id_, pc, h);
        else cm_->uncached_fetch(id_, pc, h);
    }
    std::memcpy(&insn, h, 4);
    return true;
}

// SWL/SWR read-modify-write the aligned word. The read must not fault on a
// page that allows stores but that we have not touched, so translate as a
// store first: a store exception reports the instruction's own address.
bool Cpu::load_for_partial_store(uint32_t va, uint32_t& word) {
    const PageCache::Entry& e = wcache_->e[(va >> 12) & (PageCache::kSize - 1)];
    if (e.tag == (va >> 12)) {
        std::memcpy(&word, reinterpret_cast<const void*>(e.base + (va & ~3u)), 4);
        return true;
    }
    uint64_t pa;
    PageAttr attr;
    if (!translate(va, kStore, pa, attr)) return false;
    if (uint8_t* h = env_.ram_ptr(pa & ~3ull)) {
        std::memcpy(&word, h, 4);
        return true;
    }
    end_batch();
    if (!env_.io_read(pa & ~3ull, 4, word)) {
        bus_error(va, kStore);
        return false;
    }
    return true;
}

}  // namespace sim
