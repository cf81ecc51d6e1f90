// The random-number generator: an input pool fed by event timing and device
// data, with a conservative entropy estimate, and two output pools behind
// /dev/random (never more than the estimate) and /dev/urandom (always answers).
//
// Entropy is counted in eighths of a bit ("fractional bits").
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <asm/entry_regs.h>
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/cryptohash.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/percpu.h>
#include <ulvek/poll.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>
#include <ulvek/printk.h>
#include <ulvek/timekeeping.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <uapi/ulvek/random.h>
#include <ulvek/mm.h>
#include <ulvek/genhd.h>
#include <ulvek/slab.h>

// init_std_data calls this system call from inside the kernel to mix the system's names into the
// pools.
extern "C" long sys_newuname(char* name);

namespace {

constexpr int ENTROPY_SHIFT = 3;
// Half of a 20-byte SHA-1 result; extract_buf folds the two halves together.
constexpr int EXTRACT_SIZE = 10;
constexpr int OUTPUT_POOL_SHIFT = 10;
constexpr int SEC_XFER_SIZE = 512;  // most bytes of one /dev/random read
// The largest count whose value in fractional bits fits an int: 0x1FFFFFF << 6 is 0x7FFFFFC0.
// account does that shift.
constexpr int MAX_URANDOM_READ = 0x1FFFFFF;
// Shifted left by ENTROPY_SHIFT this gives 0x7FFFFFF8, which still fits an int.
constexpr int MAX_CREDIT = 0x0FFFFFFF;
constexpr int INPUT_POOL_WORDS = 128;
constexpr int OUTPUT_POOL_WORDS = 32;
constexpr int MIX_PIECE = 64;
constexpr int UTS_RECORD_SIZE = 390;

// Size of a pool in several units, and its mixing taps. poolwords must be a power of two, since
// indexes are wrapped with poolwords - 1, and poolbitshift is the base-2 logarithm of poolbits.
// For the input pool, 128 words are 512 bytes, 4096 bits or 32768 fractional bits.
struct pool_geometry {
    int poolbitshift, poolwords, poolbytes, poolbits, poolfracbits;
    int tap1, tap2, tap3, tap4, tap5;
};

constexpr pool_geometry poolinfo_table[2] = {
    {12, 128, 512, 4096, 4096 << ENTROPY_SHIFT, 104, 76, 51, 25, 1},
    {10, 32, 128, 1024, 1024 << ENTROPY_SHIFT, 26, 19, 14, 7, 1},
};

// Entries of the reflected CRC-32 table for byte values 0, 32, ..., 224.
constexpr u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
                                0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

// Event data goes into the input pool and, through pull, from there into an output pool on demand
// or by push_work. limit makes account refuse more than the estimate. entropy_count is in
// fractional bits and changes by compare-and-exchange, while entropy_total sums whole bits
// credited, first towards initialized and later, in the input pool, towards the next push.
struct entropy_pool {
    const pool_geometry* poolinfo;
    u32* pool;
    const char* name;
    entropy_pool* pull;
    work_item push_work;
    unsigned long last_pulled;
    spinlock lock;  // guards: pool words, add_ptr, input_rotate
    u16 add_ptr;
    u16 input_rotate;
    int entropy_count;
    int entropy_total;
    unsigned initialized : 1;
    unsigned limit : 1;
};

// Per-CPU collector that takes interrupt samples without a lock. count is the number of mixes
// since the last spill, last the time of that spill, and reg_idx the next word to take from an
// interrupted frame.
struct irq_fast_pool {
    u32 pool[4];
    unsigned long last;
    u16 reg_idx;
    u8 count;
};

// Time of the last event with its first and second differences, from which add_timer_randomness
// judges how irregular the events are.
struct timer_randomness_state {
    long last_time;
    long last_delta, last_delta2;
};

constexpr long INITIAL_JIFFIES_VALUE = static_cast<long>(0xFFFB6C20u);

constinit u32 input_pool_data[INPUT_POOL_WORDS];
constinit u32 blocking_pool_data[OUTPUT_POOL_WORDS];
constinit u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

void push_to_pool(work_item* work);

constinit entropy_pool input_pool = {.poolinfo = &poolinfo_table[0], .pool = input_pool_data, .name = "input",
                                     .lock = SPINLOCK_UNLOCKED, .limit = 1};
constinit entropy_pool blocking_pool = {.poolinfo = &poolinfo_table[1], .pool = blocking_pool_data,
                                        .name = "blocking", .pull = &input_pool, .lock = SPINLOCK_UNLOCKED,
                                        .limit = 1};
// Has no limit, so account grants requests in full even when the estimate is 0.
constinit entropy_pool nonblocking_pool = {.poolinfo = &poolinfo_table[1], .pool = nonblocking_pool_data,
                                           .name = "nonblocking", .pull = &input_pool, .lock = SPINLOCK_UNLOCKED};

constinit DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
constinit DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
// Files of /dev/random and /dev/urandom that asked for SIGIO: told when
// the input pool becomes readable and when it wants input.
fasync_struct* fasync;
constinit DECLARE_WAIT_QUEUE_HEAD(urandom_init_wait);

// In bits. Input estimate at which waiting readers wake; it also sizes the smallest transfer, 64 /
// 8 = 8 bytes by default.
constinit int random_read_wakeup_bits = 64;
// In bits, 896 by default. Below it writers are woken; above it credit_entropy_bits passes surplus
// on to the output pools.
constinit int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;
// Seconds between two pulls into the nonblocking pool on demand; 0 removes the pause.
constinit int random_min_urandom_seed = 60;

DEFINE_PER_CPU(irq_fast_pool, irq_randomness);
DEFINE_PER_CPU(u32[MD5_DIGEST_WORDS], get_random_int_hash);
constinit u32 random_int_secret[MD5_MESSAGE_BYTES / 4];
constinit timer_randomness_state input_timer_state = {INITIAL_JIFFIES_VALUE, 0, 0};
// The output pool that got the last push. credit_entropy_bits tries the other one first, so that
// the two take turns.
constinit entropy_pool* last_pushed = &blocking_pool;
constinit bool urandom_warned;

u32 cycle_counter() { return static_cast<u32>(get_cycles()); }

// Mixes each byte, rotated, with six words of the pool and stores the result over one of them.
// Caller holds r->lock or is otherwise alone with the pool. It changes contents, not the estimate;
// crediting is a separate step.
void _mix_pool_bytes(entropy_pool* r, const void* in, int nbytes) {
    const int wordmask = r->poolinfo->poolwords - 1;
    const pool_geometry* g = r->poolinfo;
    const auto* bytes = static_cast<const signed char*>(in);
    unsigned input_rotate = r->input_rotate;
    unsigned i = r->add_ptr;
    while (nbytes--) {
        u32 w = rol32(static_cast<u32>(static_cast<s32>(*bytes++)), input_rotate);
        // The position moves downwards and wraps: from 0 in a pool of 128 words it goes to 127.
        i = (i - 1) & wordmask;
        w ^= r->pool[i];
        w ^= r->pool[(i + g->tap1) & wordmask];
        w ^= r->pool[(i + g->tap2) & wordmask];
        w ^= r->pool[(i + g->tap3) & wordmask];
        w ^= r->pool[(i + g->tap4) & wordmask];
        w ^= r->pool[(i + g->tap5) & wordmask];
        // Shifts out three bits and folds them back through the table, so that they are not lost.
        r->pool[i] = (w >> 3) ^ twist_table[w & 7];
        // A larger step at the pool's end keeps successive rotations apart.
        input_rotate = (input_rotate + (i ? 7 : 14)) & 31;
    }
    r->input_rotate = input_rotate;
    r->add_ptr = i;
}

void mix_pool_bytes(entropy_pool* r, const void* in, int nbytes) {
    unsigned long flags;
    spin_lock_irqsave(&r->lock, flags);
    _mix_pool_bytes(r, in, nbytes);
    spin_unlock_irqrestore(&r->lock, flags);
}

// Stirs the four words with additions, rotations and exclusive-ors. A word that received no sample
// of its own, such as pool[3], still comes to depend on the others.
void fast_mix(irq_fast_pool* f) {
    u32 a = f->pool[0], b = f->pool[1], c = f->pool[2], d = f->pool[3];
    constexpr unsigned k[4][2] = {{6, 27}, {16, 14}, {6, 27}, {16, 14}};
    // Unrolled, the rotations are by constants: every interrupt mixes here.
#pragma GCC unroll 4
    for (const auto& s : k) {
        a += b;
        c += d;
        b = rol32(b, s[0]) ^ c;
        d = rol32(d, s[1]) ^ a;
    }
    f->pool[0] = a;
    f->pool[1] = b;
    f->pool[2] = c;
    f->pool[3] = d;
    f->count++;
}

// Counts change without the pool lock: compare-and-exchange loops.
int read_count(entropy_pool* r) { return __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED); }
// Stores n only if the estimate still equals old. False means another CPU changed it, or the count
// was read too early, and the caller has to start from a fresh value.
bool swap_count(entropy_pool* r, int old, int n) {
    return __atomic_compare_exchange_n(&r->entropy_count, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

void extract_buf(entropy_pool* r, u8* out);

// Position of the highest set bit, counted from 1: 5 gives 3 and 0 gives 0. Zero is handled apart
// because __builtin_clz is undefined for it.
int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }

// Raises or, for negative nbits, lowers the estimate, then acts on the new level: it may mark the
// pool initialised, wake readers, or schedule a push to an output pool. Callers mix the data in
// first, so that the estimate does not run ahead of the contents. nbits << ENTROPY_SHIFT must fit
// an int; credit_entropy_bits_safe sees to that for values from user space.
void credit_entropy_bits(entropy_pool* r, int nbits) {
    if (!nbits) return;
    const int pool_size = r->poolinfo->poolfracbits;
    int nfrac = nbits << ENTROPY_SHIFT;
    int orig, entropy_count;
retry:
    orig = entropy_count = read_count(r);
    if (nfrac < 0) {
        entropy_count += nfrac;
    } else {
        // Each step closes 3/4 of the gap in proportion to the credit.
        const int s = r->poolinfo->poolbitshift + ENTROPY_SHIFT + 2;
        do {
            // Limiting a step to half the pool keeps the product below in 32 bits: at most 32768 *
            // 16384 * 3 = 1610612736 for the input pool.
            unsigned anfrac = nfrac < pool_size / 2 ? nfrac : pool_size / 2;
            // The fuller the pool, the less a credit adds, as new data partly overwrites old. 64
            // bits are 512 fractional bits; with the input pool empty, 32768 * 512 * 3 >> 17 =
            // 384, or 48 bits. With the pool half full the same credit adds 24.
            unsigned add = ((static_cast<u32>(pool_size - entropy_count) * anfrac) * 3) >> s;
            entropy_count += add;
            nfrac -= anfrac;
        } while (entropy_count < pool_size - 2 && nfrac);
    }
    if (entropy_count < 0) {
        printk(KERN_WARNING "random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
        WARN_ON(1);
        entropy_count = 0;
    } else if (entropy_count > pool_size) {
        entropy_count = pool_size;
    }
    if (!swap_count(r, orig, entropy_count)) goto retry;

    r->entropy_total += nbits;
    // Counts the bits credited, not the damped estimate, so withdrawals do not delay
    // initialisation.
    if (!r->initialized && r->entropy_total > 128) {
        r->initialized = 1;
        r->entropy_total = 0;
        if (r == &nonblocking_pool) {
            prandom_reseed_late();
            // Releases callers of sys_getrandom that wait for this pool.
            wake_up_all(&urandom_init_wait);
            printk(KERN_NOTICE "random: %s pool is initialized\n", r->name);
        }
    }
    // Waking readers and pushing surplus depend on the input pool's level alone.
    if (r != &input_pool) return;
    int bits = entropy_count >> ENTROPY_SHIFT;
    if (bits >= random_read_wakeup_bits) {
        wake_up_interruptible(&random_read_wait);
        kill_fasync(&fasync, SIGIO, POLL_IN);
    }
    // A push needs a level above the write threshold and, since the last push, new credits of
    // twice the read threshold: 128 bits by default.
    if (bits > random_write_wakeup_bits && r->initialized && r->entropy_total >= 2 * random_read_wakeup_bits) {
        entropy_pool* other = last_pushed == &blocking_pool ? &nonblocking_pool : &blocking_pool;
        auto fits = [](entropy_pool* p) {
            // Room is left if the pool is at most three quarters full: 6144 of 8192 fractional
            // bits, or 768 bits.
            return read_count(p) <= 3 * p->poolinfo->poolfracbits / 4;
        };
        entropy_pool* target = nullptr;
        if (fits(other))
            target = other;
        else if (fits(last_pushed))
            target = last_pushed;
        if (target) {
            // Only the input pool's total restarts: the target's own total
            // still counts towards its initialisation.
            last_pushed = target;
            schedule_work(&target->push_work);
            r->entropy_total = 0;
        }
    }
}

// For counts that come from user space. Clamping keeps the shift in credit_entropy_bits from
// overflowing.
void credit_entropy_bits_safe(entropy_pool* r, int nbits) {
    if (nbits > MAX_CREDIT) nbits = MAX_CREDIT;
    if (nbits < -MAX_CREDIT) nbits = -MAX_CREDIT;
    credit_entropy_bits(r, nbits);
}

// Mixes in the time of an event and credits bits by how badly it could be foretold from earlier
// ones. Until the nonblocking pool is initialised it receives the samples itself, which shortens
// the wait for it. The cycle count and num are mixed in too but earn no credit.
void add_timer_randomness(timer_randomness_state* state, unsigned num) {
    struct {
        long jiffies;
        u32 cycles;
        u32 num;
    } sample = {static_cast<long>(jiffies), cycle_counter(), num};
    entropy_pool* r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    mix_pool_bytes(r, &sample, sizeof(sample));

    // First, second and third differences; the smallest in magnitude counts. Events at a steady
    // pace have a second difference of 0 and earn nothing. If the last gap was 100 and this one is
    // 105, the second difference is 5.
    long delta = sample.jiffies - state->last_time;
    state->last_time = sample.jiffies;
    long delta2 = delta - state->last_delta;
    state->last_delta = delta;
    long delta3 = delta2 - state->last_delta2;
    state->last_delta2 = delta2;
    if (delta < 0) delta = -delta;
    if (delta2 < 0) delta2 = -delta2;
    if (delta3 < 0) delta3 = -delta3;
    if (delta > delta2) delta = delta2;
    if (delta > delta3) delta = delta3;
    // The lowest bit is dropped before counting and 11 is the most one event can earn. A smallest
    // difference of 5 becomes 2 and gives 2 bits; 1 gives none.
    int bits = fls32(static_cast<u32>(delta) >> 1);
    credit_entropy_bits(r, bits < 11 ? bits : 11);
}

// How many of nbytes the pool may produce; debits the estimate.
size_t account(entropy_pool* r, size_t nbytes, int min, int reserved) {
    int entropy_count, orig;
    size_t ibytes;
retry:
    entropy_count = orig = read_count(r);
    ibytes = nbytes;
    if (r->limit) {
        // Whole bytes covered by the estimate, less those the caller must leave. An estimate of
        // 4096 is 512 bits or 64 bytes; with 16 reserved, 48 may be taken.
        int have = (entropy_count >> (ENTROPY_SHIFT + 3)) - reserved;
        if (have < 0) have = 0;
        if (ibytes > static_cast<size_t>(have)) ibytes = have;
    }
    // A transfer too small to be useful is refused entirely and debits nothing.
    if (ibytes < static_cast<size_t>(min)) ibytes = 0;
    if (entropy_count < 0) {
        printk(KERN_WARNING "random: negative entropy count: pool %s count %d\n", r->name, entropy_count);
        WARN_ON(1);
        entropy_count = 0;
    }
    int nfrac = static_cast<int>(ibytes) << (ENTROPY_SHIFT + 3);
    // For a pool without limit the request may exceed the estimate, which then stops at 0.
    entropy_count = entropy_count > nfrac ? entropy_count - nfrac : 0;
    // On a lost race all is worked out again from nbytes, so two readers cannot spend the same
    // bits.
    if (!swap_count(r, orig, entropy_count)) goto retry;
    // A withdrawal that leaves too little wakes those who can supply more, such as
    // add_hwgenerator_randomness.
    if (ibytes && (read_count(r) >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
        wake_up_interruptible(&random_write_wait);
        kill_fasync(&fasync, SIGIO, POLL_OUT);
    }
    return ibytes;
}

// Produces EXTRACT_SIZE bytes from a SHA-1 hash over the whole pool. It does not look at the
// estimate: callers settle that with account beforehand.
void extract_buf(entropy_pool* r, u8* out) {
    u32 hash[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    sha_init(hash);
    unsigned long flags;
    // Hashing and feeding back stay under one lock, so that two callers do not hash the same state
    // and get the same bytes.
    spin_lock_irqsave(&r->lock, flags);
    for (int i = 0; i < r->poolinfo->poolwords; i += 16)
        sha_transform(hash, reinterpret_cast<const char*>(r->pool + i), workspace);
    // Feeding the hash back keeps a later state from revealing this output.
    _mix_pool_bytes(r, hash, sizeof(hash));
    spin_unlock_irqrestore(&r->lock, flags);
    // memzero_explicit is used because the compiler may drop a plain memset of a variable that is
    // about to go out of use.
    memzero_explicit(workspace, sizeof(workspace));
    // Folds 20 bytes into 10: words 0 and 1 take in words 3 and 4, and word 2 is folded onto its
    // own other half. The output thus does not show the hash that was mixed back.
    hash[0] ^= hash[3];
    hash[1] ^= hash[4];
    hash[2] ^= rol32(hash[2], 16);
    memcpy(out, hash, EXTRACT_SIZE);
    memzero_explicit(hash, sizeof(hash));
}

ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min, int reserved);

// Moves entropy from the input pool to r and credits r with what arrived. If fewer than
// random_read_wakeup_bits / 8 bytes can be had, nothing moves, so r is refreshed in one large step
// and not in trickles that could be guessed one by one.
void _xfer_secondary_pool(entropy_pool* r, size_t nbytes) {
    u32 tmp[SEC_XFER_SIZE / sizeof(u32)];
    // The nonblocking pool must leave some of the input pool for the blocking one: 64 / 4 = 16
    // bytes by default.
    int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
    size_t want = nbytes > static_cast<size_t>(random_read_wakeup_bits / 8) ? nbytes : random_read_wakeup_bits / 8;
    // 128 bytes is the size of an output pool; more would not fit its estimate.
    if (want > 128) want = 128;
    // The recursion ends here: the input pool has no pull, so the nested transfer returns at once.
    ssize_t bytes = extract_entropy(r->pull, tmp, want, random_read_wakeup_bits / 8, rsvd_bytes);
    mix_pool_bytes(r, tmp, bytes);
    credit_entropy_bits(r, bytes * 8);
    memzero_explicit(tmp, sizeof(tmp));
}

// Refills r before an extraction if its estimate does not cover the request. It does nothing for
// the input pool, which has no source.
void xfer_secondary_pool(entropy_pool* r, size_t nbytes) {
    if (!r->pull) return;
    int count = read_count(r);
    if (count >= static_cast<int>(nbytes << (ENTROPY_SHIFT + 3)) || count > r->poolinfo->poolfracbits) return;
    // Limits how often the nonblocking pool draws, so that heavy reading of it does not drain the
    // input pool. The blocking pool is exempt.
    if (!r->limit && random_min_urandom_seed) {
        if (time_before(jiffies, r->last_pulled + random_min_urandom_seed * HZ)) return;
        // Set before the transfer, so an attempt that yields nothing also starts a new pause.
        r->last_pulled = jiffies;
    }
    _xfer_secondary_pool(r, nbytes);
}

// Work routine behind push_work. It skips the checks of xfer_secondary_pool, because
// credit_entropy_bits has already found a surplus and room in the target.
void push_to_pool(work_item* work) {
    entropy_pool* r = container_of(work, entropy_pool, push_work);
    _xfer_secondary_pool(r, random_read_wakeup_bits / 8);
}

// Extracts into a kernel buffer and returns the bytes produced, which may be fewer than asked or 0
// when the pool is limited. min and reserved are those of account.
ssize_t extract_entropy(entropy_pool* r, void* buf, size_t nbytes, int min, int reserved) {
    u8 tmp[EXTRACT_SIZE];
    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, min, reserved);
    ssize_t ret = 0;
    auto* out = static_cast<u8*>(buf);
    while (nbytes) {
        extract_buf(r, tmp);
        size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
        memcpy(out, tmp, i);
        nbytes -= i;
        out += i;
        ret += i;
    }
    memzero_explicit(tmp, sizeof(tmp));
    return ret;
}

// Like extract_entropy, but copies to user memory and can stop early. A result of 0 means that the
// pool granted nothing. A fault returns -EFAULT even after some bytes were copied.
ssize_t extract_entropy_user(entropy_pool* r, char* buf, size_t nbytes) {
    u8 tmp[EXTRACT_SIZE];
    // Short requests finish without looking at signals or giving up the CPU.
    bool large = nbytes > 256;
    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, 0, 0);
    ssize_t ret = 0;
    while (nbytes) {
        if (large && need_resched()) {
            if (signal_pending(current)) {
                if (!ret) ret = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        extract_buf(r, tmp);
        size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
        if (copy_to_user(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += i;
    }
    memzero_explicit(tmp, sizeof(tmp));
    return ret;
}

// Gives a pool its starting contents: the time, one cycle count for each pool word and the
// system's names. None of it is credited, as much of it could be guessed.
void init_std_data(entropy_pool* r) {
    r->last_pulled = jiffies;
    timespec64 now;
    getnstimeofday64(&now);
    s64 rv = now.tv_sec * 1000000000LL + now.tv_nsec;
    mix_pool_bytes(r, &rv, sizeof(rv));
    for (int i = r->poolinfo->poolbytes; i > 0; i -= 4) {
        u32 c = cycle_counter();
        mix_pool_bytes(r, &c, sizeof(c));
    }
    char uts[UTS_RECORD_SIZE];
    mm_segment_t old = get_fs();
    // The system call expects a user pointer. Widening the address limit lets it write to the
    // kernel stack, and the old limit must come back right after.
    set_fs(KERNEL_DS);
    long err = sys_newuname(uts);
    set_fs(old);
    // After a failure the buffer may be unset, so it is left out.
    if (!err) mix_pool_bytes(r, uts, sizeof(uts));
}

// Reads from the blocking pool, waiting until there is something to return. nbytes must not be 0,
// as an extraction of 0 bytes looks like an empty pool; both callers sort that case out first.
ssize_t _random_read(bool nonblock, char* buf, size_t nbytes) {
    if (nbytes > SEC_XFER_SIZE) nbytes = SEC_XFER_SIZE;
    for (;;) {
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        if (n) return n;
        if (nonblock) return -EAGAIN;
        // Waits on the input pool's estimate, not the blocking pool's, since the next extraction
        // refills from there. Another reader may be faster, hence the loop.
        int err = wait_event_interruptible(random_read_wait,
                                           (read_count(&input_pool) >> ENTROPY_SHIFT) >= random_read_wakeup_bits);
        if (err || signal_pending(current)) return -ERESTARTSYS;
    }
}

ssize_t random_read(file* f, char* buf, size_t nbytes, loff_t*) {
    if (!nbytes) return 0;
    return _random_read(f->f_flags & O_NONBLOCK, buf, nbytes);
}

ssize_t urandom_read(file*, char* buf, size_t nbytes, loff_t*) {
    if (!nonblocking_pool.initialized && !urandom_warned) {
        // The notice appears once, for the first early reader.
        urandom_warned = true;
        printk(KERN_NOTICE "random: %s urandom read with %d bits of entropy available\n", current->comm,
               nonblocking_pool.entropy_total);
    }
    if (nbytes > MAX_URANDOM_READ) nbytes = MAX_URANDOM_READ;
    return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

// Readable and writable can hold together: with the default thresholds of 64 and 896, an input
// estimate of 100 bits gives both.
unsigned random_poll(file* f, poll_wait_table* wait) {
    poll_wait(f, &random_read_wait, wait);
    poll_wait(f, &random_write_wait, wait);
    unsigned mask = 0;
    int bits = read_count(&input_pool) >> ENTROPY_SHIFT;
    if (bits >= random_read_wakeup_bits) mask |= POLLIN | POLLRDNORM;
    if (bits < random_write_wakeup_bits) mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// Mixes user data in pieces of 64 bytes without crediting it. Pieces mixed before a fault stay in
// the pool.
int write_pool(entropy_pool* r, const char* buf, size_t count) {
    u32 tmp[MIX_PIECE / sizeof(u32)];
    while (count) {
        size_t bytes = count < MIX_PIECE ? count : MIX_PIECE;
        if (copy_from_user(tmp, buf, bytes)) return -EFAULT;
        count -= bytes;
        buf += bytes;
        mix_pool_bytes(r, tmp, bytes);
        cond_resched();
    }
    return 0;
}

// Stirs both output pools, whose readers then depend on the data. Nothing is credited, so a writer
// cannot raise the estimate this way.
ssize_t random_write(file*, const char* buf, size_t count, loff_t*) {
    int ret = write_pool(&blocking_pool, buf, count);
    if (ret) return ret;
    ret = write_pool(&nonblocking_pool, buf, count);
    if (ret) return ret;
    return count;
}

// For RNDADDENTROPY arg points to two ints, the bits to credit and the size in bytes, with the
// data right behind them at p + 2. Everything that alters an estimate takes CAP_SYS_ADMIN; reading
// it does not.
long random_ioctl(file*, unsigned cmd, unsigned long arg) {
    auto* p = reinterpret_cast<int*>(arg);
    int ent_count, size;
    switch (cmd) {
    case RNDGETENTCNT:
        ent_count = read_count(&input_pool) >> ENTROPY_SHIFT;
        return put_user(ent_count, p) ? -EFAULT : 0;
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (get_user(ent_count, p)) return -EFAULT;
        credit_entropy_bits_safe(&input_pool, ent_count);
        return 0;
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (get_user(ent_count, p)) return -EFAULT;
        if (ent_count < 0) return -EINVAL;
        if (get_user(size, p + 1)) return -EFAULT;
        int ret = write_pool(&input_pool, reinterpret_cast<const char*>(p + 2), size);
        if (ret < 0) return ret;
        // Credited after the data is in the pool, and not at all if copying it failed.
        credit_entropy_bits_safe(&input_pool, ent_count);
        return 0;
    }
    case RNDZAPENTCNT:
    case RNDCLEARPOOL:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // Only the estimates go to 0; the contents of the pools stay as they are.
        input_pool.entropy_count = 0;
        nonblocking_pool.entropy_count = 0;
        blocking_pool.entropy_count = 0;
        return 0;
    default:
        return -EINVAL;
    }
}

int random_fasync(int fd, file* f, int on) { return fasync_helper(fd, f, on, &fasync); }

}  // namespace

const file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

const file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// Mixes device data and the time into two pools without credit, so even constant data such as a
// serial number does no harm to the estimate. The locks are taken one after the other, not nested.
void add_device_randomness(const void* buf, unsigned size) {
    u32 time = cycle_counter() ^ jiffies;
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(&input_pool, buf, size);
    _mix_pool_bytes(&input_pool, &time, sizeof(time));
    spin_unlock_irqrestore(&input_pool.lock, flags);
    spin_lock_irqsave(&nonblocking_pool.lock, flags);
    _mix_pool_bytes(&nonblocking_pool, buf, size);
    _mix_pool_bytes(&nonblocking_pool, &time, sizeof(time));
    spin_unlock_irqrestore(&nonblocking_pool.lock, flags);
}

// A disk's completions: the timing of its requests, per disk.
struct disk_rand_state {
    timer_randomness_state timing;
};

// If the allocation fails, random_state is left unset, and add_disk_randomness passes over a disk
// whose random_state is null.
void rand_initialize_disk(gendisk* disk) {
    auto* state = static_cast<disk_rand_state*>(kzalloc(sizeof(disk_rand_state), GFP_KERNEL));
    if (!state) return;
    state->timing.last_time = INITIAL_JIFFIES_VALUE;
    disk->random_state = state;
}

void add_disk_randomness(gendisk* disk) {
    if (!disk || !disk->random_state) return;
    add_timer_randomness(&disk->random_state->timing, 0x100 + disk_devt(disk));
}

void add_input_randomness(unsigned type, unsigned code, unsigned value) {
    static unsigned char last_value;
    // Auto-repeat repeats the last value: no news.
    if (value == last_value) return;
    last_value = static_cast<unsigned char>(value);
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

namespace {

// Once 64 interrupts were mixed, or a second passed: the fast pool goes
// into the input pool (or the nonblocking one, until it is initialised).
[[gnu::noinline]] void spill_fast_pool(irq_fast_pool* fast, unsigned long now) {
    entropy_pool* r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    // An interrupt should not spin on a busy pool. If the lock is taken, count and last stay as
    // they are, so a later interrupt tries again.
    if (!spin_trylock(&r->lock)) return;
    fast->last = now;
    _mix_pool_bytes(r, fast->pool, sizeof(fast->pool));
    spin_unlock(&r->lock);
    fast->count = 0;
    // One bit per spill: timing of interrupts is only partly unpredictable.
    credit_entropy_bits(r, 1);
}

}  // namespace

// Runs for each interrupt, so it touches only this CPU's fast pool and leaves the shared pools to
// spill_fast_pool. The sample combines the cycle count, the interrupt number, jiffies and the
// interrupted address.
__tick_hot void add_interrupt_randomness(int irq, int) {
    irq_fast_pool* fast = &this_cpu(irq_randomness);
    entry_regs* regs = current_thread_info()->irq_regs;
    unsigned long now = jiffies;
    u32 c = cycle_counter();
    if (!c && regs) {
        // No cycle counter: the next word of the interrupted frame.
        constexpr unsigned FRAME_WORDS = sizeof(entry_regs) / sizeof(u32);
        // Successive interrupts take successive words of the frame and start over at its end.
        if (fast->reg_idx >= FRAME_WORDS) fast->reg_idx = 0;
        c = reinterpret_cast<const u32*>(regs)[fast->reg_idx++];
    }
    fast->pool[0] ^= c ^ static_cast<u32>(irq);
    fast->pool[1] ^= now;
    // Without an interrupted frame the caller's address stands in.
    fast->pool[2] ^= regs ? regs->epc : reinterpret_cast<unsigned long>(__builtin_return_address(0));
    fast_mix(fast);
    if (fast->count >= 64 || time_after(now, fast->last + HZ)) spill_fast_pool(fast, now);
}

// Holds the caller back while the input estimate is above the write threshold, so a fast source
// does not run without need. The wait also ends when the thread is told to stop or gets a signal,
// and the buffer is then mixed and credited all the same. entropy is in bits.
void add_hwgenerator_randomness(const char* buffer, size_t count, size_t entropy) {
    ignore_result(wait_event_interruptible(random_write_wait,
                                           kthread_should_stop() || (read_count(&input_pool) >> ENTROPY_SHIFT) <=
                                                                        random_write_wakeup_bits));
    mix_pool_bytes(&input_pool, buffer, count);
    credit_entropy_bits(&input_pool, entropy);
}

// Does not wait for initialisation. The nonblocking pool has no limit, so the buffer is filled
// completely; a count of 0 or less does nothing.
void get_random_bytes(void* buf, int nbytes) {
    if (nbytes > 0) extract_entropy(&nonblocking_pool, buf, nbytes, 0, 0);
}

void get_random_bytes_arch(void* buf, int nbytes) {
    if (nbytes > 0) get_random_bytes(buf, nbytes);
}

void generate_random_uuid(unsigned char uuid[16]) {
    get_random_bytes(uuid, 16);
    // Sets the version to 4 and the variant to binary 10: 0xAB in byte 6 becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF. proc_do_uuid relies on byte 8 not being 0.
    uuid[6] = (uuid[6] & 0x0F) | 0x40;
    uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

// A cheap source that spends no entropy: each call stirs the process id and the time into this
// CPU's MD5 state and returns one word of it.
unsigned int get_random_int() {
    // Interrupts stay off so that the task cannot move to another CPU or be interrupted by another
    // user of the same state.
    unsigned long flags = arch_local_irq_save();
    u32* hash = this_cpu(get_random_int_hash);
    hash[0] += current->pid + jiffies + cycle_counter();
    md5_transform(hash, random_int_secret);
    unsigned int ret = hash[0];
    arch_local_irq_restore(flags);
    return ret;
}

// Picks a page-aligned start for len bytes between start and end, or 0 if there is no room. With
// start 0x10000, end 0x50000 and len 0x10000 the range is 0x30000; a remainder of 0x1234 gives
// 0x11234, rounded up to 0x12000 with 4096-byte pages.
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len) {
    if (end <= start + len) return 0;
    unsigned long range = end - len - start;
    return PAGE_ALIGN(get_random_int() % range + start);
}

void random_int_secret_init() { get_random_bytes(random_int_secret, sizeof(random_int_secret)); }

int rand_initialize() {
    // The work items must be ready before credits can schedule them.
    INIT_WORK(&blocking_pool.push_work, push_to_pool);
    INIT_WORK(&nonblocking_pool.push_work, push_to_pool);
    init_std_data(&input_pool);
    init_std_data(&blocking_pool);
    init_std_data(&nonblocking_pool);
    return 0;
}
early_initcall(rand_initialize);

namespace {

// /proc/sys/kernel/random.
constinit int sysctl_poolsize = INPUT_POOL_WORDS * 32;
// In bits. The upper bound of 1024 keeps the smallest transfer, 1024 / 8 = 128 bytes, within the
// limit in _xfer_secondary_pool.
constinit int min_read_thresh = 8, max_read_thresh = SEC_XFER_SIZE * 2;
constinit int min_write_thresh = 0, max_write_thresh = INPUT_POOL_WORDS * 32;
constinit u8 sysctl_bootid[16];
constinit DEFINE_SPINLOCK(bootid_spinlock);  // guards: the first generation of sysctl_bootid

int proc_do_entropy(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int entropy = read_count(&input_pool) >> ENTROPY_SHIFT;
    // The count is computed at each read, so a copy of the row points to a local variable.
    // Changing the shared row would let parallel readers disturb each other.
    ctl_table row = *table;
    row.data = &entropy;
    return proc_dointvec(&row, write, buffer, lenp, ppos);
}

// "boot_id" shows one UUID for the whole boot, made at its first read (a
// made UUID always has bit 7 of byte 8 set); "uuid" a fresh one each time.
int proc_do_uuid(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    u8 tmp_uuid[16];
    u8* uuid = static_cast<u8*>(table->data);
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        // Two first readers at once must not make two different ids; the second waits and finds
        // byte 8 set.
        spin_guard guard(&bootid_spinlock);
        if (!uuid[8]) generate_random_uuid(uuid);
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%pU", uuid);
    ctl_table row = *table;
    row.data = buf;
    // The row's maxlen of 16 is the size of the binary form; the text is longer and needs the size
    // of buf.
    row.maxlen = sizeof(buf);
    return proc_dostring(&row, write, buffer, lenp, ppos);
}

constinit ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_do_entropy},
    {.procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_read_thresh, .extra2 = &max_read_thresh},
    {.procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &min_write_thresh,
     .extra2 = &max_write_thresh},
    {.procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "boot_id", .data = sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {},
};

int __init random_sysctl_init() {
    if (!register_sysctl("kernel/random", random_table)) pr_err("random: the sysctl rows could not be registered\n");
    return 0;
}
device_initcall(random_sysctl_init);

}  // namespace

bool random_nonblocking_ready() { return nonblocking_pool.initialized; }
int random_entropy_bits() { return read_count(&input_pool) >> ENTROPY_SHIFT; }

constexpr size_t GETRANDOM_MAX = 0x7FFFFFFF;

// With GRND_RANDOM it behaves like a read of the blocking device. Otherwise it waits once for the
// nonblocking pool to be initialised and from then on does not block for entropy. GRND_NONBLOCK
// turns either wait into -EAGAIN.
extern "C" long sys_getrandom(char* buf, size_t count, unsigned int flags) {
    if (flags & ~(GRND_NONBLOCK | GRND_RANDOM)) return -EINVAL;
    if (count > GETRANDOM_MAX) count = GETRANDOM_MAX;
    if (flags & GRND_RANDOM) {
        if (!count) return 0;
        return _random_read(flags & GRND_NONBLOCK, buf, count);
    }
    if (!nonblocking_pool.initialized) {
        if (flags & GRND_NONBLOCK) return -EAGAIN;
        if (wait_event_interruptible(urandom_init_wait, nonblocking_pool.initialized)) return -ERESTARTSYS;
    }
    // urandom_read uses neither the file nor the position, so null will do. It also cuts count to
    // MAX_URANDOM_READ, so a large request can come back short.
    return urandom_read(nullptr, buf, count, nullptr);
}
