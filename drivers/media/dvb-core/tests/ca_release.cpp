// Releasing a CA device while a file of its node is open waits for that
// file's release: the file never reaches freed records.
#include <ulvek/compiler.h>
#include <ulvek/delay.h>
#include <ulvek/dvb/ca_en50221.h>
#include <ulvek/err.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/stat.h>

#include "../dvb_ca_priv.h"
#include "tests/kernel/log-count.h"

namespace {

int no_slot(dvb_ca_en50221*, int, int) { return 0; }
int no_reg(dvb_ca_en50221*, int, int) { return -ENODEV; }
int no_ctrl(dvb_ca_en50221*, int, u8) { return -ENODEV; }
int no_write(dvb_ca_en50221*, int, int, u8) { return -ENODEV; }
int no_ctrl_write(dvb_ca_en50221*, int, u8, u8) { return -ENODEV; }
int no_op(dvb_ca_en50221*, int) { return 0; }

struct releaser {
    dvb_ca_en50221* ca;
    volatile bool done;
};

int release_thread(void* arg) {
    auto* r = static_cast<releaser*>(arg);
    dvb_ca_en50221_release(r->ca);
    r->done = true;
    return 0;
}

constexpr s16 any_adapter[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

// A slot whose hardware answers nothing; the caller adds the poll.
void no_hardware(dvb_ca_en50221& ca) {
    ca.read_attribute_mem = no_reg;
    ca.write_attribute_mem = no_write;
    ca.read_cam_control = no_ctrl;
    ca.write_cam_control = no_ctrl_write;
    ca.slot_reset = ca.slot_shutdown = ca.slot_ts_enable = no_op;
}

}  // namespace

KTEST_SUITE(ca_release_waits_for_open_files) {
    static constinit dvb_adapter a{};
    static constinit dvb_ca_en50221 ca{};
    no_hardware(ca);
    ca.poll_slot_status = no_slot;
    KT_ASSERT(t, dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter) >= 0);
    KT_ASSERT(t, dvb_ca_en50221_init(&a, &ca, 0, 1) == 0);
    const int minor = static_cast<dvb_ca_private*>(ca.private_)->dvbdev->minor;
    KT_ASSERT(t, sys_mknod("/ktest-ca0", S_IFCHR | 0600, new_encode_dev(MKDEV(DVB_MAJOR, unsigned(minor)))) == 0);
    file* f = filp_open("/ktest-ca0", O_RDWR, 0);
    KT_ASSERT(t, !IS_ERR(f));
    static constinit releaser r{};
    r.ca = &ca;
    r.done = false;
    task_struct* th = kthread_run(release_thread, &r, "ktest-ca-release");
    KT_ASSERT(t, !IS_ERR(th));
    msleep(200);
    KT_EXPECT(t, !r.done);
    ignore_result(filp_close(f, nullptr));
    for (int i = 0; i < 100 && !r.done; i++) msleep(10);
    KT_EXPECT(t, r.done);
    KT_EXPECT(t, ca.private_ == nullptr);
    ignore_result(sys_unlink("/ktest-ca0"));
    dvb_unregister_adapter(&a);
}

// A module that is reported ready but whose card information cannot be
// read is refused, and the refusal is logged at the default level.
KTEST_SUITE(ca_invalid_module_message) {
    static constinit dvb_adapter a{};
    static constinit dvb_ca_en50221 ca{};
    no_hardware(ca);
    const int num = dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter);
    KT_ASSERT(t, num >= 0);
    KT_ASSERT(t, dvb_ca_en50221_init(&a, &ca, CAF_IRQ_CAMCHANGE, 1) == 0);
    auto* priv = static_cast<dvb_ca_private*>(ca.private_);
    pr_info("ca_invalid_module_message: insert\n");
    dvb_ca_en50221_camchange_irq(&ca, 0, CAMCHANGE_INSERTED);
    for (int i = 0; i < 100 && read_once(priv->slot_info[0].slot_state) != DVB_CA_SLOTSTATE_WAITREADY; i++) msleep(10);
    KT_EXPECT_EQ(t, read_once(priv->slot_info[0].slot_state), DVB_CA_SLOTSTATE_WAITREADY);
    dvb_ca_en50221_camready_irq(&ca, 0);
    for (int i = 0; i < 100 && read_once(priv->slot_info[0].slot_state) != DVB_CA_SLOTSTATE_INVALID; i++) msleep(10);
    KT_EXPECT_EQ(t, read_once(priv->slot_info[0].slot_state), DVB_CA_SLOTSTATE_INVALID);
    char text[80];
    snprintf(text, sizeof text, "<4>dvb_ca adapter %d: Invalid PC card inserted :(\n", num);
    KT_EXPECT_EQ(t, log_count(text, "ca_invalid_module_message: insert"), 1);
    dvb_ca_en50221_release(&ca);
    dvb_unregister_adapter(&a);
}
