// Execution personality: the base in the low byte, behaviour flags above it.
#pragma once

constexpr unsigned PER_MASK = 0x00ff;
constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000;
constexpr unsigned MMAP_PAGE_ZERO = 0x0100000;
constexpr unsigned ADDR_COMPAT_LAYOUT = 0x0200000;
constexpr unsigned READ_IMPLIES_EXEC = 0x0400000;
// select and its kin leave the caller's time-out as given.
constexpr unsigned STICKY_TIMEOUTS = 0x4000000;
// Flags a set-user-ID or set-group-ID exec drops.
constexpr unsigned PER_CLEAR_ON_SETID = READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE | ADDR_COMPAT_LAYOUT | MMAP_PAGE_ZERO;
