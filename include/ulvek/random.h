// Fast non-cryptographic pseudo-random numbers (combined Tausworthe, LFSR113).
#pragma once

#include <ulvek/types.h>

struct prandom_state {
    u32 z1, z2, z3, z4;
};

struct gendisk;

extern "C" {
// Entropy from a disk's request timing; the state is freed with the disk.
void rand_initialize_disk(gendisk* disk);
void add_disk_randomness(gendisk* disk);
u32 prandom_u32_state(prandom_state* state);
void prandom_bytes_state(prandom_state* state, void* buf, size_t nbytes);
u32 prandom_u32();
void prandom_bytes(void* buf, size_t nbytes);
void prandom_seed(u32 entropy);
// Reseeds every CPU's generator from the entropy pool (the random device
// calls it when its non-blocking pool is first initialised).
void prandom_reseed_late();
void random_int_secret_init();

// The entropy pools: inputs (any context, before the pools are set up too).
void add_device_randomness(const void* buf, unsigned size);
void add_input_randomness(unsigned type, unsigned code, unsigned value);
void add_interrupt_randomness(int irq, int irq_flags);
// Blocks while the input pool is above its write threshold.
void add_hwgenerator_randomness(const char* buffer, size_t count, size_t entropy);
// Outputs: never block, never fail.
void get_random_bytes(void* buf, int nbytes);
void get_random_bytes_arch(void* buf, int nbytes);
void generate_random_uuid(unsigned char uuid[16]);
unsigned int get_random_int();
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
int rand_initialize();
long sys_getrandom(char* buf, size_t count, unsigned int flags);
}

// The per-CPU states, and the reseed itself (late: even after the early one).
extern prandom_state net_rand_state[];
void __prandom_reseed(bool late);

struct file_operations;
extern const file_operations random_fops;
extern const file_operations urandom_fops;
// Whether /dev/urandom has been seeded with enough entropy; the input pool's estimate in bits.
bool random_nonblocking_ready();
int random_entropy_bits();

// Each word is kept at or above the minimum LFSR113 needs.
static inline u32 __seed(u32 x, u32 m) { return x < m ? x + m : x; }

static inline void prandom_seed_state(prandom_state* state, u32 w0, u32 w1, u32 w2, u32 w3) {
    state->z1 = __seed(w0, 2U);
    state->z2 = __seed(w1, 8U);
    state->z3 = __seed(w2, 16U);
    state->z4 = __seed(w3, 128U);
}
