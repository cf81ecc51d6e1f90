// The SPI core on a master of the test's own that moves no bits: it
// records what it was asked to do. Bus numbering, board rows before and
// after their master, chip-select clashes, device set-up against the
// master's modes, message validation, where synchronous and asynchronous
// messages run, the transfer time-out, the bus lock, a stopped queue, and
// spi_write_then_read's two buffers.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spi.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <asm/page.h>

#include "spi_test.h"
#include "tests/kernel/log-count.h"

namespace {

// What the recording master saw of its last transfer.
struct recorder {
    task_struct* task;
    const void* tx_buf;  // of the last transfer that had one
    unsigned len;
    u32 speed_hz;
    bool hang;  // report the transfer as running and never finish it
    unsigned transfers;
    bool cs_enabled;
    unsigned tx_ents, rx_ents;  // DMA segments of the last transfer
    bool tx_zeroed;             // its transmit buffer held only zeros
};
constinit recorder rec;

int rec_transfer_one(spi_master*, spi_device*, spi_transfer* x) {
    rec.task = current;
    if (x->tx_buf) rec.tx_buf = x->tx_buf;
    rec.len = x->len;
    rec.speed_hz = x->speed_hz;
    rec.transfers++;
    rec.tx_ents = x->tx_sg.used;
    rec.rx_ents = x->rx_sg.used;
    rec.tx_zeroed = x->tx_buf != nullptr;
    for (unsigned i = 0; x->tx_buf && i < x->len; i++)
        if (static_cast<const u8*>(x->tx_buf)[i]) rec.tx_zeroed = false;
    // A buffer mapped for the device is the device's until it is unmapped.
    if (x->rx_buf && !x->rx_sg.allocated) memset(x->rx_buf, 0x5a, x->len);
    return rec.hang ? 1 : 0;
}

void rec_set_cs(spi_device*, bool level) { rec.cs_enabled = !level; }

struct test_master {
    device* parent = nullptr;
    spi_master* master = nullptr;

    // Allocates a queued master; `bus` -1 asks for a dynamic number.
    bool make(const char* name, int bus, u16 mode_bits = SPI_CPHA | SPI_CPOL | SPI_TX_DUAL | SPI_RX_DUAL) {
        parent = __root_device_register(name, nullptr);
        if (IS_ERR(parent)) return false;
        master = spi_alloc_master(parent, 0);
        if (!master) return false;
        master->bus_num = static_cast<s16>(bus);
        master->num_chipselect = 4;
        master->mode_bits = mode_bits;
        master->max_speed_hz = 10000000;
        master->min_speed_hz = 100000;
        master->transfer_one = rec_transfer_one;
        master->set_cs = rec_set_cs;
        return true;
    }
    bool registered = false;
    int enroll() {
        int ret = spi_register_master(master);
        registered = ret == 0;
        return ret;
    }
    ~test_master() {
        if (master) {
            if (registered) spi_unregister_master(master);
            else spi_master_put(master);
        }
        if (!IS_ERR_OR_NULL(parent)) root_device_unregister(parent);
    }
};

spi_board_info row(const char* alias, u16 bus, u16 cs, u16 mode = 0) {
    spi_board_info b = {};
    strlcpy(b.modalias, alias, sizeof b.modalias);
    b.bus_num = bus;
    b.chip_select = cs;
    b.mode = mode;
    b.max_speed_hz = 1000000;
    return b;
}

spi_device* find_device(const char* name) {
    device* d = bus_find_device_by_name(&spi_bus_type, nullptr, name);
    return d ? to_spi_device(d) : nullptr;
}

// One transfer of `len` bytes out of `tx` in a message of its own.
struct one_xfer {
    spi_message m;
    spi_transfer x = {};
    u8 tx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    explicit one_xfer(unsigned len = 4) {
        spi_message_init(&m);
        x.tx_buf = tx;
        x.len = len;
        spi_message_add_tail(&x, &m);
    }
};


}  // namespace

// Dynamic numbers count down from 32766; board rows create their devices
// whichever of row and master comes first, and a second device on a
// chip select is refused.
KTEST_SUITE(masters_and_board_rows) {
    test_master a, b;
    KT_ASSERT(t, a.make("spitest-a", -1) && b.make("spitest-b", -1));
    KT_ASSERT(t, a.enroll() == 0);
    KT_ASSERT(t, b.enroll() == 0);
    int first = a.master->bus_num;
    KT_EXPECT_EQ(t, first, 32766);
    KT_EXPECT_EQ(t, b.master->bus_num, first - 1);
    char name[32];
    snprintf(name, sizeof name, "spi%d", first);
    KT_EXPECT_STREQ(t, dev_name(&a.master->dev), name);
    spi_master* found = spi_busnum_to_master(static_cast<u16>(b.master->bus_num));
    KT_EXPECT(t, found == b.master);
    spi_master_put(found);
    KT_EXPECT(t, spi_busnum_to_master(1234) == nullptr);

    // A row for a bus still to come, and one for a master already there.
    test_master late;
    KT_ASSERT(t, late.make("spitest-late", 77));
    const spi_board_info rows[] = {row("early-chip", 77, 1), row("now-chip", static_cast<u16>(first), 2)};
    KT_EXPECT_EQ(t, spi_register_board_info(rows, 2), 0);
    KT_EXPECT_EQ(t, spi_register_board_info(rows, 0), -EINVAL);
    snprintf(name, sizeof name, "spi%d.2", first);
    spi_device* now = find_device(name);
    KT_EXPECT(t, now && strcmp(now->modalias, "now-chip") == 0);
    if (now) put_device(&now->dev);
    KT_EXPECT(t, find_device("spi77.1") == nullptr);
    KT_ASSERT(t, late.enroll() == 0);
    spi_device* early = find_device("spi77.1");
    KT_EXPECT(t, early != nullptr);
    if (early) {
        KT_EXPECT_EQ(t, early->max_speed_hz, 1000000u);
        KT_EXPECT_EQ(t, early->bits_per_word, 8);
        put_device(&early->dev);
    }

    // Same chip select twice; a chip select past the master's count.
    spi_board_info again = row("other", 77, 1);
    KT_EXPECT(t, spi_new_device(late.master, &again) == nullptr);
    KT_EXPECT(t, log_count("chipselect 1 already in use") > 0);
    spi_board_info past = row("other", 77, 4);
    KT_EXPECT(t, spi_new_device(late.master, &past) == nullptr);
    KT_EXPECT(t, log_count("cs4 >= max 4") > 0);
}

// Device modes against the master's: what setup refuses, drops or keeps.
KTEST_SUITE(device_setup_modes) {
    test_master m;
    KT_ASSERT(t, m.make("spitest-modes", 90) && m.enroll() == 0);
    struct mode_case {
        u16 mode;
        bool created;
        u16 kept;  // the mode the device ends with
    } cases[] = {
        {SPI_MODE_3, true, SPI_MODE_3},
        {SPI_TX_DUAL | SPI_TX_QUAD, false, 0},
        {SPI_RX_DUAL | SPI_RX_QUAD, false, 0},
        {SPI_TX_QUAD, true, 0},  // unsupported quad: dropped with a warning
        {SPI_3WIRE | SPI_RX_DUAL, false, 0},
        {SPI_LSB_FIRST, false, 0},  // not in the master's bits
    };
    for (const mode_case& c : cases) {
        spi_board_info b = row("modes", 90, 0, c.mode);
        spi_device* spi = spi_new_device(m.master, &b);
        KT_EXPECT_EQ(t, spi != nullptr, c.created);
        if (spi) {
            KT_EXPECT_EQ(t, spi->mode, c.kept);
            spi_unregister_device(spi);
        }
    }
    KT_EXPECT(t, log_count("setup: ignoring unsupported mode bits 200") > 0);
    KT_EXPECT(t, log_count("setup: can not select dual and quad at the same time") > 0);
    KT_EXPECT(t, log_count("setup: unsupported mode bits 8") > 0);
}

// Messages the core refuses before they reach the queue, and the speed it
// lowers to the master's maximum.
KTEST_SUITE(message_validation) {
    test_master m;
    KT_ASSERT(t, m.make("spitest-valid", 91) && m.enroll() == 0);
    spi_board_info b = row("valid", 91, 0, SPI_TX_DUAL);
    spi_device* spi = spi_new_device(m.master, &b);
    KT_ASSERT(t, spi);
    struct xfer_case {
        unsigned len;
        u8 bits;
        u32 speed;
        u8 tx_nbits;
        int result;
    } cases[] = {
        {4, 0, 0, 0, 0},
        {3, 16, 0, 0, -EINVAL},  // 16-bit words need an even length
        {6, 32, 0, 0, -EINVAL},  // 32-bit words need a multiple of 4
        {8, 32, 0, 0, 0},
        {4, 0, 50000, 0, -EINVAL},  // below the master's minimum
        {4, 0, 0, 2, 0},            // dual transmit: the device has it
        {4, 0, 0, 4, -EINVAL},      // quad transmit: it does not
        {4, 0, 0, 3, -EINVAL},
    };
    for (const xfer_case& c : cases) {
        one_xfer o(c.len);
        o.x.bits_per_word = c.bits;
        o.x.speed_hz = c.speed;
        o.x.tx_nbits = c.tx_nbits & 7;
        KT_EXPECT_EQ(t, spi_sync(spi, &o.m), c.result);
    }
    spi_message empty;
    spi_message_init(&empty);
    KT_EXPECT_EQ(t, spi_sync(spi, &empty), -EINVAL);
    one_xfer fast;
    fast.x.speed_hz = 50000000;
    KT_EXPECT_EQ(t, spi_sync(spi, &fast.m), 0);
    KT_EXPECT_EQ(t, rec.speed_hz, 10000000u);
    KT_EXPECT_EQ(t, fast.m.frame_length, 4u);
    KT_EXPECT_EQ(t, fast.m.actual_length, 4u);
    spi_unregister_device(spi);
}

// A synchronous message on an idle master runs in the caller; an
// asynchronous one runs on the pump thread named after the master. A
// locked bus refuses asynchronous messages; a stopped queue refuses all.
KTEST_SUITE(where_messages_run) {
    test_master m;
    KT_ASSERT(t, m.make("spitest-pump", 92) && m.enroll() == 0);
    KT_EXPECT_STREQ(t, m.master->kworker_task->comm, "spi92");
    spi_board_info b = row("pump", 92, 1);
    spi_device* spi = spi_new_device(m.master, &b);
    KT_ASSERT(t, spi);
    // The queue's start kicked the pump: let that run first.
    flush_kthread_worker(&m.master->kworker);

    one_xfer s;
    KT_EXPECT_EQ(t, spi_sync(spi, &s.m), 0);
    KT_EXPECT(t, rec.task == current);
    KT_EXPECT(t, !rec.cs_enabled);

    one_xfer a;
    spi_async_wait w;
    w.arm(&a.m);
    KT_EXPECT_EQ(t, spi_async(spi, &a.m), 0);
    KT_EXPECT(t, w.wait());
    KT_EXPECT_EQ(t, a.m.status, 0);
    KT_EXPECT(t, rec.task == m.master->kworker_task);

    KT_EXPECT_EQ(t, spi_bus_lock(m.master), 0);
    one_xfer locked;
    KT_EXPECT_EQ(t, spi_async(spi, &locked.m), -EBUSY);
    KT_EXPECT_EQ(t, spi_sync_locked(spi, &locked.m), 0);
    KT_EXPECT_EQ(t, spi_bus_unlock(m.master), 0);

    KT_EXPECT_EQ(t, spi_master_suspend(m.master), 0);
    one_xfer stopped;
    KT_EXPECT_EQ(t, spi_sync(spi, &stopped.m), -ESHUTDOWN);
    KT_EXPECT_EQ(t, spi_async(spi, &stopped.m), -ESHUTDOWN);
    KT_EXPECT_EQ(t, spi_master_resume(m.master), 0);
    KT_EXPECT_EQ(t, spi_master_resume(m.master), -EBUSY);
    KT_EXPECT_EQ(t, spi_sync(spi, &stopped.m), 0);
    spi_unregister_device(spi);
}

// A transfer reported as running and never finished ends after
// (len x 8000 / speed + 50) x 2 ms with ETIMEDOUT, and the queue goes on.
KTEST_SUITE(transfer_time_out) {
    test_master m;
    KT_ASSERT(t, m.make("spitest-hang", 93) && m.enroll() == 0);
    spi_board_info b = row("hang", 93, 0);
    b.max_speed_hz = 200000;
    spi_device* spi = spi_new_device(m.master, &b);
    KT_ASSERT(t, spi);
    rec.hang = true;
    one_xfer o(5);  // 5 x 8000 / 200000 = 0 (in whole ms), so 100 ms
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, spi_sync(spi, &o.m), -ETIMEDOUT);
    long waited = static_cast<long>(jiffies - start);
    KT_EXPECT(t, waited >= 100 && waited < 150);
    KT_EXPECT(t, log_count("SPI transfer timed out") > 0);
    KT_EXPECT(t, !rec.cs_enabled);
    rec.hang = false;
    one_xfer next;
    KT_EXPECT_EQ(t, spi_sync(spi, &next.m), 0);
    spi_unregister_device(spi);
}

// Up to 64 bytes in all go through the shared buffer; 40 + 30 get a
// buffer of their own.
KTEST_SUITE(write_then_read_buffers) {
    test_master m;
    KT_ASSERT(t, m.make("spitest-wtr", 94) && m.enroll() == 0);
    spi_board_info b = row("wtr", 94, 0);
    spi_device* spi = spi_new_device(m.master, &b);
    KT_ASSERT(t, spi);
    u8 out[40], in[30];
    memset(out, 0x11, sizeof out);
    KT_EXPECT_EQ(t, spi_write_then_read(spi, out, 10, in, 10), 0);
    const void* shared = rec.tx_buf;
    KT_EXPECT_EQ(t, in[9], 0x5a);
    KT_EXPECT_EQ(t, spi_write_then_read(spi, out, 20, in, 10), 0);
    KT_EXPECT(t, rec.tx_buf == shared);
    memset(in, 0, sizeof in);
    KT_EXPECT_EQ(t, spi_write_then_read(spi, out, 40, in, 30), 0);
    KT_EXPECT(t, rec.tx_buf != shared);
    KT_EXPECT_EQ(t, rec.len, 30u);  // the last transfer was the read
    KT_EXPECT_EQ(t, in[29], 0x5a);
    spi_unregister_device(spi);
}

namespace {
bool dma_always(spi_master*, spi_device*, spi_transfer*) { return true; }
}  // namespace

// A master that maps for DMA gets each buffer in segments of at most
// max_dma_len bytes (a page for vmalloc memory), unmapped when the message
// ends; a must-transmit master gets zeros to send for a read.
KTEST_SUITE(message_mapping) {
    test_master m;
    KT_ASSERT(t, m.make("spitest-dma", 95));
    m.master->can_dma = dma_always;
    m.master->max_dma_len = 16;
    m.master->flags = SPI_MASTER_MUST_TX;
    KT_ASSERT(t, m.enroll() == 0);
    spi_board_info b = row("dma", 95, 0);
    spi_device* spi = spi_new_device(m.master, &b);
    KT_ASSERT(t, spi);
    u8* rx = static_cast<u8*>(kmalloc(40, gfp_kernel));
    u8* vbuf = static_cast<u8*>(vmalloc(3 * PAGE_SIZE));
    KT_ASSERT(t, rx && vbuf);
    spi_transfer x = {};
    x.rx_buf = rx;
    x.len = 40;
    spi_message msg;
    spi_message_init(&msg);
    spi_message_add_tail(&x, &msg);
    KT_EXPECT_EQ(t, spi_sync(spi, &msg), 0);
    KT_EXPECT_EQ(t, rec.rx_ents, 3u);
    KT_EXPECT_EQ(t, rec.tx_ents, 3u);  // the scratch buffer, mapped too
    KT_EXPECT(t, rec.tx_zeroed);
    KT_EXPECT(t, x.rx_sg.allocated == 0 && x.tx_sg.allocated == 0);
    // The scratch buffer stays the core's: the caller's transfer is as it
    // was given, so sending it again after the queue went idle (and freed
    // the scratch buffer) gets a fresh one.
    KT_EXPECT(t, x.tx_buf == nullptr);
    msleep(20);
    KT_EXPECT_EQ(t, spi_sync(spi, &msg), 0);
    KT_EXPECT(t, rec.tx_zeroed);
    KT_EXPECT(t, x.tx_buf == nullptr);
    m.master->max_dma_len = 0x7fffffff;
    spi_transfer v = {};
    v.tx_buf = vbuf + 100;
    v.len = 2 * PAGE_SIZE;
    spi_message vmsg;
    spi_message_init(&vmsg);
    spi_message_add_tail(&v, &vmsg);
    KT_EXPECT_EQ(t, spi_sync(spi, &vmsg), 0);
    KT_EXPECT_EQ(t, rec.tx_ents, 2u);
    vfree(vbuf);
    kfree(rx);
    spi_unregister_device(spi);
}
