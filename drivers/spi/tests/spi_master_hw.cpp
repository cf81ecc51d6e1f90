// The SPI core driving the chip's SPI master through its driver module
// (spitest_master.ko), with the board's chips on its lines (a serial NOR
// flash on chip select 1, an active-high loopback on 2) and the master's
// wire log: chip-select levels and bytes as the messages asked, cs_change
// inside and at the end of a message, where synchronous and asynchronous
// messages run, and a controller that cannot be powered or prepared.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/fcntl.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/platform_device.h>
#include <ulvek/sched.h>
#include <ulvek/spi.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "spi_test.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"
#include "tests/modules/spitest_master.h"

extern "C" {
long sys_finit_module(int fdnum, const char* uargs, int flags);
long sys_delete_module(const char* name_user, unsigned int flags);
}

namespace {

// The simulator's wire log beside the master's registers.
constexpr unsigned long kLog = 0x90413200UL + 0x100;
u32 log_reg(unsigned off) { return *reinterpret_cast<volatile u32*>(kLog + off); }
void log_clear() { *reinterpret_cast<volatile u32*>(kLog + 8) = 1; }

// The log as text: "cN=L" for a chip-select change, "xx/yy" for a byte
// out and in, in order.
void read_log(char* out, size_t size) {
    size_t at = 0;
    out[0] = 0;
    for (u32 n = log_reg(0) & 0xffff; n; n--) {
        u32 e = log_reg(4);
        if (e >> 30 == 1) at += snprintf(out + at, size - at, "c%u=%u ", e & 7, (e >> 8) & 1);
        else at += snprintf(out + at, size - at, "%02x/%02x ", e & 0xff, (e >> 8) & 0xff);
        if (at >= size) break;
    }
    if (at && at < size) out[at - 1] = 0;
}

struct rig {
    platform_device* pdev = nullptr;
    bool loaded = false;
    spitest_master_ctl_block* ctl = nullptr;
    spi_master* master = nullptr;
    spi_device* flash = nullptr;
    spi_device* loop = nullptr;

    bool up() {
        const resource res[] = {
            {0x10413200, 0x10413387, IORESOURCE_MEM},
            {32, 32, IORESOURCE_IRQ},
        };
        platform_device_info info = {nullptr, "spi_brcmstb", 0, res, 2, nullptr, 0, 0};
        pdev = platform_device_register_full(&info);
        if (IS_ERR(pdev)) return false;
        kernel_ds_scope ds;
        long fd = sys_openat(AT_FDCWD, "/lib/modules/4.0.1/spitest_master.ko", O_RDONLY, 0);
        if (fd < 0) return false;
        long err = sys_finit_module(static_cast<int>(fd), "", 0);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        loaded = err == 0;
        if (!loaded) return false;
        ctl = static_cast<spitest_master_ctl_block*>(__symbol_get("spitest_master_ctl"));
        master = spi_busnum_to_master(0);
        if (!ctl || !master) return false;
        spi_board_info f = {};
        strlcpy(f.modalias, "flash", sizeof f.modalias);
        f.chip_select = 1;
        f.mode = SPI_MODE_3;
        f.max_speed_hz = 13500000;
        flash = spi_new_device(master, &f);
        spi_board_info l = f;
        strlcpy(l.modalias, "loop", sizeof l.modalias);
        l.chip_select = 2;
        l.mode = SPI_CS_HIGH;
        loop = spi_new_device(master, &l);
        return flash && loop;
    }
    // Waits until the pump has turned idle (the hardware unprepared).
    void settle() {
        flush_kthread_worker(&master->kworker);
        for (int i = 0; i < 200 && master->busy; i++) msleep(1);
    }
    ~rig() {
        spi_unregister_device(flash);
        spi_unregister_device(loop);
        spi_master_put(master);
        if (ctl) __symbol_put("spitest_master_ctl");
        if (loaded) ignore_result(sys_delete_module("spitest_master", O_NONBLOCK));
        if (!IS_ERR_OR_NULL(pdev)) platform_device_unregister(pdev);
    }
};


}  // namespace

// Chip select and bytes on the wires follow the messages: one select
// around a message, a pulse between transfers with cs_change, the select
// held after a message whose last transfer sets it, active-high lines
// inverted. Synchronous messages on the idle master run on the caller's
// thread; asynchronous ones on the pump thread "spi0".
KTEST_SUITE(wires_follow_messages) {
    rig r;
    KT_ASSERT(t, r.up());
    KT_EXPECT_STREQ(t, dev_name(&r.flash->dev), "spi0.1");
    {
        sysfs_files sys("/spitest-sys");
        char text[64];
        KT_EXPECT(t, sys.read("bus/spi/devices/spi0.1/modalias", text, sizeof text) > 0);
        KT_EXPECT_STREQ(t, text, "spi:flash\n");
        KT_EXPECT(t, sys.read("class/spi_master/spi0/uevent", text, sizeof text) >= 0);
        // The module's driver and the module link to each other.
        KT_EXPECT(t, sys.read("bus/platform/drivers/spi_brcmstb/module/initstate", text, sizeof text) > 0);
        KT_EXPECT_STREQ(t, text, "live\n");
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64("/spitest-sys/module/spitest_master/drivers/platform:spi_brcmstb", &st), 0);
    }
    r.settle();
    char got[512];

    log_clear();
    u8 cmd = 0x9f, id[3] = {};
    KT_EXPECT_EQ(t, spi_write_then_read(r.flash, &cmd, 1, id, 3), 0);
    KT_EXPECT(t, id[0] == 0xc2 && id[1] == 0x20 && id[2] == 0x10);
    KT_EXPECT(t, r.ctl->last_task == current);
    read_log(got, sizeof got);
    KT_EXPECT_STREQ(t, got, "c1=0 9f/ff 00/c2 00/20 00/10 c1=1");
    // The caller ran the message; the pump thread turned the hardware off
    // once the queue was empty.
    r.settle();
    KT_EXPECT(t, r.ctl->prepares >= 1 && r.ctl->unprepares == r.ctl->prepares);
    KT_EXPECT_EQ(t, r.ctl->resumes, r.ctl->prepares);

    // Three transfers: cs_change on the first pulses the select, on the
    // last leaves it asserted after the message.
    u8 a[2] = {0x01, 0x02}, b[1] = {0x03}, c[1] = {0x04}, in[2];
    spi_transfer x[3] = {};
    x[0].tx_buf = a;
    x[0].rx_buf = in;
    x[0].len = 2;
    x[0].cs_change = 1;
    x[1].tx_buf = b;
    x[1].len = 1;
    x[2].tx_buf = c;
    x[2].len = 1;
    x[2].cs_change = 1;
    spi_message m;
    spi_message_init(&m);
    for (auto& e : x) spi_message_add_tail(&e, &m);
    spi_async_wait w;
    w.arm(&m);
    log_clear();
    KT_EXPECT_EQ(t, spi_async(r.loop, &m), 0);
    KT_EXPECT(t, w.wait());
    KT_EXPECT_EQ(t, m.status, 0);
    KT_EXPECT_EQ(t, m.actual_length, 4u);
    KT_EXPECT(t, r.ctl->last_task == r.master->kworker_task);
    KT_EXPECT_STREQ(t, r.master->kworker_task->comm, "spi0");
    // The loopback hands back the byte before within one selection.
    KT_EXPECT(t, in[0] == 0x00 && in[1] == 0x01);
    read_log(got, sizeof got);
    KT_EXPECT_STREQ(t, got, "c2=1 01/00 02/01 c2=0 c2=1 03/00 04/03");
    // The next message ends it: the select is released at its end.
    spi_transfer y = {};
    y.tx_buf = c;
    y.len = 1;
    spi_message m2;
    spi_message_init(&m2);
    spi_message_add_tail(&y, &m2);
    log_clear();
    KT_EXPECT_EQ(t, spi_sync(r.loop, &m2), 0);
    read_log(got, sizeof got);
    KT_EXPECT_STREQ(t, got, "04/04 c2=0");
}

// A controller that cannot be powered up, or whose hardware cannot be
// prepared, fails the message it was taken for with that error, and the
// queue goes on with the next message once the fault is gone.
KTEST_SUITE(unpowered_controller_fails_message) {
    rig r;
    KT_ASSERT(t, r.up());
    struct fault_case {
        int spitest_master_ctl_block::*knob;
        const char* message;
    } cases[] = {
        {&spitest_master_ctl_block::fail_power, "Failed to power device: -5"},
        {&spitest_master_ctl_block::fail_prepare, "failed to prepare transfer hardware"},
    };
    for (const fault_case& c : cases) {
        r.settle();
        r.ctl->*c.knob = -EIO;
        u8 cmd[2] = {0x05, 0};
        spi_transfer x = {};
        x.tx_buf = cmd;
        x.len = 2;
        spi_message m;
        spi_message_init(&m);
        spi_message_add_tail(&x, &m);
        spi_async_wait w;
        w.arm(&m);
        log_clear();
        KT_EXPECT_EQ(t, spi_async(r.flash, &m), 0);
        bool ended = w.wait();
        KT_EXPECT(t, ended);
        KT_EXPECT_EQ(t, m.status, -EIO);
        KT_EXPECT(t, log_count(c.message) > 0);
        KT_EXPECT_EQ(t, log_reg(0), 0u);  // nothing reached the wires
        r.ctl->*c.knob = 0;
        r.ctl->recover();
        if (!ended) break;  // the queue is stuck: a synchronous call would never return
        KT_EXPECT(t, r.master->cur_msg == nullptr);
        u8 status[2];
        KT_EXPECT_EQ(t, spi_write_then_read(r.flash, cmd, 1, status, 1), 0);
        KT_EXPECT_EQ(t, status[0], 0x00);
    }
}
