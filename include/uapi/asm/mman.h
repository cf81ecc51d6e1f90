// mmap, mprotect, mremap, msync and madvise numbers (MIPS o32 values).
#pragma once

constexpr unsigned long PROT_NONE = 0x0;
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long PROT_SEMAPHORE = 0x10;  // accepted by mprotect, no effect here
constexpr unsigned long PROT_DOWN_TO_START = 0x01000000;
constexpr unsigned long PROT_UP_TO_END = 0x02000000;

constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long MAP_TYPE = 0xf;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_NO_COMMIT = 0x400;
constexpr unsigned long MAP_ANONYMOUS = 0x800;
constexpr unsigned long MAP_STACK_DOWN = 0x1000;
constexpr unsigned long MAP_WRITE_DENIED = 0x2000;
constexpr unsigned long MAP_EXEC_IMAGE = 0x4000;
constexpr unsigned long MAP_LOCK_PAGES = 0x8000;
constexpr unsigned long MAP_PREFAULT = 0x10000;
constexpr unsigned long MAP_NO_WAIT_IO = 0x20000;
constexpr unsigned long MAP_HUGE_PAGES = 0x80000;

constexpr unsigned long MS_ASYNC = 0x1;
constexpr unsigned long MS_INVALIDATE = 0x2;
constexpr unsigned long MS_SYNC = 0x4;

constexpr unsigned long REMAP_MAY_MOVE = 0x1;
constexpr unsigned long REMAP_AT_ADDRESS = 0x2;
