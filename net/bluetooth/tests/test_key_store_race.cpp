// The key stores' lookups without the controller lock (SMP and L2CAP look
// keys up so), on one CPU while the other unpairs under the lock: a reader
// inside a read-side section must never stand on a freed record. CPU 0
// adds and removes a device's link key, long-term key and identity key
// and at once takes objects of their sizes from the allocator and fills
// them, so that a record freed too early is overwritten under the reader.
// CPU 1 finds the churned device's keys, and a device's behind them that
// stays, and checks what it found while it holds it.
#include <net/bluetooth/hci_core.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/second-thread.h"

namespace {

constexpr u32 ROUNDS = 600;
constexpr unsigned SCRIBBLES = 4;  // objects of each size taken after a removal
constexpr bdaddr_t stays = {{0x10, 0x20, 0x30, 0x40, 0x50, 0xc6}};
constexpr bdaddr_t churned = {{0x11, 0x21, 0x31, 0x41, 0x51, 0xc7}};
constexpr bdaddr_t no_rpa = {};

constinit hci_dev* dev;
constinit volatile u32 go, writer_done;
constinit u32 lookups, held, bad;
alignas(8) constinit u8 tp1_stack[8192] = {};

void key_val(u8 val[16], u8 seed) {
    for (unsigned i = 0; i < 16; ++i) val[i] = static_cast<u8>(seed + i);
}

bool val_is(const u8* val, u8 seed) {
    for (unsigned i = 0; i < 16; ++i)
        if (read_once(val[i]) != static_cast<u8>(seed + i)) return false;
    return true;
}

// Checks a record found in the section over and over, as a caller that
// keeps it would use it.
template <typename Key>
void check_held(const Key* k, u8 seed) {
    if (!k) return;
    held++;
    for (unsigned n = 0; n < 64; ++n)
        if (!val_is(k->val, seed)) {
            bad++;
            return;
        }
}

void tp1_reader(void*) {
    while (!go) second_thread_pause();
    while (!writer_done) {
        rcu_read_lock();
        // The kept device's keys sit behind the churned ones: the walks
        // pass over records being removed.
        if (!val_is(hci_find_ltk(dev, &stays, 1, 1)->val, 0x40)) bad++;
        if (!val_is(hci_find_link_key(dev, &stays)->val, 0x20)) bad++;
        if (!val_is(hci_find_irk_by_addr(dev, &stays, 1)->val, 0x60)) bad++;
        check_held(hci_find_ltk(dev, &churned, 1, 1), 0x50);
        check_held(hci_find_link_key(dev, &churned), 0x30);
        check_held(hci_find_irk_by_addr(dev, &churned, 1), 0x70);
        rcu_read_unlock();
        lookups++;
        if (lookups % 32 == 0) second_thread_pause();
    }
}

void spin(unsigned n) {
    for (unsigned i = 0; i < n; ++i) asm volatile("" ::: "memory");
}

void scribble_over_frees() {
    void* taken[3 * SCRIBBLES];
    const unsigned sizes[3] = {sizeof(smp_ltk), sizeof(link_key), sizeof(smp_irk)};
    for (unsigned i = 0; i < 3 * SCRIBBLES; ++i) {
        taken[i] = kmalloc(sizes[i % 3], GFP_KERNEL);
        if (taken[i]) memset(taken[i], 0x6b, sizes[i % 3]);
    }
    spin(400);
    for (void* p : taken) kfree(p);
}

}  // namespace

KTEST_SUITE(key_store_unlocked_lookups) {
    dev = hci_alloc_dev();
    KT_ASSERT(t, dev);
    go = 0;
    writer_done = 0;
    lookups = held = bad = 0;
    u8 v[16];
    mutex_lock(&dev->lock);
    key_val(v, 0x40);
    KT_ASSERT(t, hci_add_ltk(dev, &stays, 1, SMP_LTK_SLAVE, 1, v, 16, 0, 0));
    key_val(v, 0x20);
    KT_ASSERT(t, hci_add_link_key(dev, nullptr, &stays, v, HCI_LK_COMBINATION, 4, nullptr));
    key_val(v, 0x60);
    KT_ASSERT(t, hci_add_irk(dev, &stays, 1, v, &no_rpa));
    mutex_unlock(&dev->lock);

    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_reader, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(10000000));
    go = 1;
    u32 add_failures = 0;
    for (u32 r = 0; r < ROUNDS; ++r) {
        mutex_lock(&dev->lock);
        key_val(v, 0x50);
        add_failures += !hci_add_ltk(dev, &churned, 1, SMP_LTK_SLAVE, 0, v, 16, 0, 0);
        key_val(v, 0x30);
        add_failures += !hci_add_link_key(dev, nullptr, &churned, v, HCI_LK_COMBINATION, 4, nullptr);
        key_val(v, 0x70);
        add_failures += !hci_add_irk(dev, &churned, 1, v, &no_rpa);
        mutex_unlock(&dev->lock);
        spin(200);
        mutex_lock(&dev->lock);
        hci_remove_ltk(dev, &churned, 1);
        hci_remove_link_key(dev, &churned);
        hci_remove_le_identity(dev, &churned, 1);
        mutex_unlock(&dev->lock);
        scribble_over_frees();
        if (r % 16 == 0) second_thread_pause();
    }
    writer_done = 1;
    const u32 state = tp1.wait(200000000);
    if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
        pr_err("key_store_unlocked_lookups: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause,
               tp1.job().epc, tp1.job().badvaddr);
    KT_EXPECT_EQ(t, add_failures, 0u);
    KT_EXPECT_EQ(t, bad, 0u);
    KT_EXPECT(t, lookups > ROUNDS / 4 && held > 0);  // the two sides overlapped
    rcu_barrier();
    mutex_lock(&dev->lock);
    hci_link_keys_clear(dev);
    hci_smp_ltks_clear(dev);
    hci_smp_irks_clear(dev);
    mutex_unlock(&dev->lock);
    hci_free_dev(dev);
}
