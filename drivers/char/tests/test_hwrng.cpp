// The hardware RNG core with test generators: the choice of the current one,
// /dev/hwrng reads served from the end of the buffer, the attributes, and the
// feeding thread that runs only while the quality is non-zero.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/hw_random.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>
#include <uapi/ulvek/fcntl.h>

#include "tests/kernel/sysfs-files.h"

namespace {

// Serves bytes 0, 1, 2, ... counting across calls.
struct counting_rng {
    hwrng rng;
    unsigned next, reads, inits, cleanups;
    int init_result;
};
counting_rng* of(hwrng* r) { return container_of(r, counting_rng, rng); }
int counting_read(hwrng* r, void* data, size_t max, bool) {
    counting_rng* c = of(r);
    c->reads++;
    for (size_t i = 0; i < max; i++) static_cast<u8*>(data)[i] = static_cast<u8>(c->next++);
    return static_cast<int>(max);
}
int counting_init(hwrng* r) {
    of(r)->inits++;
    return of(r)->init_result;
}
void counting_cleanup(hwrng* r) { of(r)->cleanups++; }

counting_rng make(const char* name, u16 quality = 0) {
    counting_rng c{};
    c.rng.name = name;
    c.rng.read = counting_read;
    c.rng.init = counting_init;
    c.rng.cleanup = counting_cleanup;
    c.rng.quality = quality;
    return c;
}

constexpr const char* ATTR_CURRENT = "devices/virtual/misc/hw_random/rng_current";
constexpr const char* ATTR_AVAILABLE = "devices/virtual/misc/hw_random/rng_available";

long read_node(const char* path, u8* buf, size_t n, int flags = 0) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY | flags, 0);
    if (fd < 0) return fd;
    long r = sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), n);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

// Whether a "hwrng" feeding thread exists.
bool feeder_runs() {
    bool found = false;
    rcu_read_lock();
    task_struct* p;
    for_each_process(p) found |= !strcmp(p->comm, "hwrng");
    rcu_read_unlock();
    return found;
}

}  // namespace

KTEST_SUITE(hwrng_choice_and_reads) {
    sysfs_files sys("/kt-hwrng-sys");
    sysfs_files dev("/kt-hwrng-dev", "devtmpfs");
    KT_ASSERT(t, sys.mounted() && dev.mounted());
    char text[64];
    u8 bytes[128];
    KT_EXPECT(t, sys.read(ATTR_CURRENT, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "none\n");
    KT_EXPECT_EQ(t, read_node("/kt-hwrng-dev/hwrng", bytes, 4), -ENODEV);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/kt-hwrng-dev/hwrng", O_RDWR, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/kt-hwrng-dev/hwrng", O_WRONLY, 0), -EINVAL);

    counting_rng a = make("kt-a"), b = make("kt-b"), dup = make("kt-a"), broken = make("kt-broken");
    broken.init_result = -EIO;
    hwrng no_read = {};
    no_read.name = "kt-none";
    KT_EXPECT_EQ(t, hwrng_register(&no_read), -EINVAL);
    KT_ASSERT(t, hwrng_register(&a.rng) == 0);
    KT_EXPECT_EQ(t, a.inits, 1u);
    KT_EXPECT_EQ(t, hwrng_register(&dup.rng), -EEXIST);
    KT_ASSERT(t, hwrng_register(&b.rng) == 0);
    KT_EXPECT_EQ(t, b.inits, 0u);  // not current: only used once it is chosen
    KT_EXPECT(t, sys.read(ATTR_AVAILABLE, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "kt-a kt-b \n");
    KT_EXPECT(t, sys.read(ATTR_CURRENT, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "kt-a\n");

    // Becoming current took 16 bytes of early randomness (0-15); the next
    // fill is 16-79, served from its end.
    KT_EXPECT_EQ(t, read_node("/kt-hwrng-dev/hwrng", bytes, 10), 10);
    KT_EXPECT_EQ(t, bytes[0], 16 + 54);
    KT_EXPECT_EQ(t, bytes[9], 16 + 63);
    KT_EXPECT_EQ(t, read_node("/kt-hwrng-dev/hwrng", bytes, 10), 10);
    KT_EXPECT_EQ(t, bytes[0], 16 + 44);
    // 44 bytes left, then a fresh fill of 64 for the rest.
    unsigned reads = a.reads;
    KT_EXPECT_EQ(t, read_node("/kt-hwrng-dev/hwrng", bytes, 100), 100);
    KT_EXPECT_EQ(t, a.reads, reads + 1);
    KT_EXPECT_EQ(t, bytes[0], 16 + 0);
    KT_EXPECT_EQ(t, bytes[43], 16 + 43);
    KT_EXPECT_EQ(t, bytes[44], 80 + 8);

    // The name is matched exactly; a failing init keeps the old choice.
    KT_EXPECT_EQ(t, sys.write(ATTR_CURRENT, "kt-b\n"), -ENODEV);
    KT_ASSERT(t, hwrng_register(&broken.rng) == 0);
    KT_EXPECT_EQ(t, sys.write(ATTR_CURRENT, "kt-broken"), -EIO);
    KT_EXPECT(t, sys.read(ATTR_CURRENT, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "kt-a\n");
    hwrng_unregister(&broken.rng);
    KT_EXPECT_EQ(t, sys.write(ATTR_CURRENT, "kt-b"), 4);
    KT_EXPECT_EQ(t, b.inits, 1u);
    KT_EXPECT_EQ(t, a.cleanups, 1u);  // its last user let go

    // Dropping the current one hands over to the newest remaining one.
    hwrng_unregister(&b.rng);
    KT_EXPECT_EQ(t, b.cleanups, 1u);
    KT_EXPECT(t, sys.read(ATTR_CURRENT, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "kt-a\n");
    hwrng_unregister(&a.rng);
    KT_EXPECT(t, sys.read(ATTR_CURRENT, text, sizeof text) > 0);
    KT_EXPECT_STREQ(t, text, "none\n");
    KT_EXPECT_EQ(t, a.cleanups, 2u);
}

// With a quality the "hwrng" thread feeds the pool from the current
// generator; without one no thread runs. Unregistering the last generator
// stops the thread before it returns.
KTEST_SUITE(hwrng_feeding_thread) {
    counting_rng plain = make("kt-plain");
    KT_ASSERT(t, hwrng_register(&plain.rng) == 0);
    KT_EXPECT_EQ(t, current_quality, 0u);
    unsigned reads = plain.reads;
    msleep(50);
    KT_EXPECT_EQ(t, plain.reads, reads);  // nobody reads it
    hwrng_unregister(&plain.rng);

    u16 saved = default_quality;
    default_quality = 700;
    counting_rng fed = make("kt-fed");
    KT_ASSERT(t, hwrng_register(&fed.rng) == 0);
    KT_EXPECT_EQ(t, current_quality, 700u);
    for (int i = 0; i < 100 && fed.reads < 2; i++) msleep(5);
    KT_EXPECT(t, fed.reads >= 2);  // early randomness, then the thread
    KT_EXPECT(t, feeder_runs());
    hwrng_unregister(&fed.rng);
    KT_EXPECT_EQ(t, fed.cleanups, 1u);
    KT_EXPECT(t, !feeder_runs());
    reads = fed.reads;
    msleep(50);
    KT_EXPECT_EQ(t, fed.reads, reads);

    // The current one goes and the one left cannot start: with no current
    // generator the thread ends too.
    counting_rng first = make("kt-first"), failing = make("kt-failing");
    failing.init_result = -EIO;
    KT_ASSERT(t, hwrng_register(&first.rng) == 0);
    KT_ASSERT(t, hwrng_register(&failing.rng) == 0);
    KT_EXPECT(t, feeder_runs());
    hwrng_unregister(&first.rng);
    KT_EXPECT_EQ(t, failing.inits, 1u);
    KT_EXPECT(t, !feeder_runs());
    hwrng_unregister(&failing.rng);
    default_quality = saved;
}
