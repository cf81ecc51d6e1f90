// The user page pair the fault tests copy through: a present page at
// USER_PAIR backed by user_page, and an invalid one right after it. While a
// user_pair_scope lives, the test exception vectors are installed and the
// pair is mapped, so every access past the page faults through the
// exception table.
#pragma once

#include <ulvek/types.h>

#include "fault-vector.h"

namespace user_pair {

constexpr u32 USER_PAIR = 0x10000000;  // present page; USER_PAIR + 4096 is invalid
constexpr u32 PAGE = 4096;
constexpr u32 UNMAPPED_USER = 0x20000000;  // no TLB entry: refill exceptions

// Aligned to the data cache's whole colour span, so that its kernel address
// and USER_PAIR share the lines (the tests read what the copies wrote
// through either).
alignas(32768) inline constinit u8 user_page[PAGE] = {};

inline u8* user(u32 off) { return reinterpret_cast<u8*>(USER_PAIR + off); }

struct user_pair_scope {
    fault_vector_state vectors;
    tlb_slot_state slot;
    user_pair_scope() {
        fault_vectors_install(&vectors);
        tlb_map_test_pair(&slot, USER_PAIR, user_page);
    }
    ~user_pair_scope() {
        tlb_unmap_test_pair(&slot);
        fault_vectors_remove(&vectors);
    }
};

}  // namespace user_pair
