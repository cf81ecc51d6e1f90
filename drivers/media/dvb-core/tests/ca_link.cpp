// A module in a slot that reports its changes and data by interrupt: link
// size negotiation (a module's 4096 bytes are cut to the host's 512), a
// buffer larger than negotiated sending the slot back to link set-up and
// its prompt renegotiation, an interface version the core does not speak,
// a module that never gets ready; and the CA node's reads of interleaved
// connections and writes to a module that stays busy.
#include <ulvek/compiler.h>
#include <ulvek/delay.h>
#include <ulvek/dvb/ca_en50221.h>
#include <ulvek/err.h>
#include <ulvek/fcntl.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/stat.h>

#include "../dvb_ca_priv.h"
#include "tests/kernel/log-count.h"
#include "tests/modules/dvb_test_bridge.h"

namespace {

// The module: its card information, the configuration register, and one
// buffer at a time for the host to read.
struct cam_model {
    dvb_ca_en50221 pub;
    u8 cis[sizeof dvb_test_cam_cis];
    u8 config;
    int offer;
    u8 out[700];
    int out_len, out_pos;
    bool busy;  // never free for a host buffer
};

constinit cam_model m{};

void queue(const u8* data, int len) {
    memcpy(m.out, data, size_t(len));
    m.out_len = len;
    m.out_pos = 0;
}

int read_attr(dvb_ca_en50221*, int, int address) {
    if (address == int(DVB_TEST_CAM_CONFIG_BASE)) return m.config;
    if (address & 1) return 0xff;
    return address / 2 < int(sizeof m.cis) ? m.cis[address / 2] : 0xff;
}

int write_attr(dvb_ca_en50221*, int, int address, u8 value) {
    if (address == int(DVB_TEST_CAM_CONFIG_BASE)) m.config = value;
    return 0;
}

int read_ctrl(dvb_ca_en50221*, int, u8 reg) {
    const bool data = m.out_pos < m.out_len;
    switch (reg) {
    case CTRLIF_STATUS: return (m.busy ? 0 : STATUSREG_FR) | (data ? STATUSREG_DA : 0);
    case CTRLIF_SIZE_LOW: return data ? m.out_len & 0xff : 0;
    case CTRLIF_SIZE_HIGH: return data ? m.out_len >> 8 : 0;
    case CTRLIF_DATA: return data ? m.out[m.out_pos++] : 0;
    default: return -EINVAL;
    }
}

// A size read starts a new negotiation: what the module had queued goes,
// its offer comes, and it raises its data interrupt.
int write_ctrl(dvb_ca_en50221* pub, int slot, u8 reg, u8 value) {
    if (reg == CTRLIF_COMMAND && (value & CMDREG_SR)) {
        const u8 size[2] = {u8(m.offer >> 8), u8(m.offer)};
        queue(size, 2);
        dvb_ca_en50221_frda_irq(pub, slot);
    }
    return 0;
}

int no_op(dvb_ca_en50221*, int) { return 0; }

constexpr s16 any_adapter[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

dvb_ca_slot& slot0() { return static_cast<dvb_ca_private*>(m.pub.private_)->slot_info[0]; }

bool await_state(int state, int ms) {
    for (int i = 0; i < ms / 10 && read_once(slot0().slot_state) != state; i++) msleep(10);
    return read_once(slot0().slot_state) == state;
}

// A fresh module offering `offer` bytes of link buffer, inserted into an
// interrupt-driven slot.
bool start(dvb_adapter* a, int offer) {
    memset(&m, 0, sizeof m);
    memcpy(m.cis, dvb_test_cam_cis, sizeof m.cis);
    m.offer = offer;
    m.pub.read_attribute_mem = read_attr;
    m.pub.write_attribute_mem = write_attr;
    m.pub.read_cam_control = read_ctrl;
    m.pub.write_cam_control = write_ctrl;
    m.pub.slot_reset = m.pub.slot_shutdown = m.pub.slot_ts_enable = no_op;
    if (dvb_ca_en50221_init(a, &m.pub, int(CAF_IRQ_CAMCHANGE | CAF_IRQ_DA), 1)) return false;
    dvb_ca_en50221_camchange_irq(&m.pub, 0, CAMCHANGE_INSERTED);
    return true;
}

// Inserted and reported ready: the slot runs within a second.
bool insert_and_ready() {
    if (!await_state(DVB_CA_SLOTSTATE_WAITREADY, 1000)) return false;
    dvb_ca_en50221_camready_irq(&m.pub, 0);
    return await_state(DVB_CA_SLOTSTATE_RUNNING, 1000);
}

constexpr const char* NODE = "/ktest-ca-link";

// The CA node of the module's device, opened for reading and writing.
file* open_node() {
    const int minor = static_cast<dvb_ca_private*>(m.pub.private_)->dvbdev->minor;
    if (sys_mknod(NODE, S_IFCHR | 0600, new_encode_dev(MKDEV(DVB_MAJOR, unsigned(minor))))) return nullptr;
    file* f = filp_open(NODE, O_RDWR, 0);
    return IS_ERR(f) ? nullptr : f;
}

void close_node(file* f) {
    ignore_result(filp_close(f, nullptr));
    ignore_result(sys_unlink(NODE));
}

}  // namespace

KTEST_SUITE(ca_link_size_and_faults) {
    static constinit dvb_adapter a{};
    const int num = dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter);
    KT_ASSERT(t, num >= 0);
    pr_info("ca_link_size_and_faults: insert\n");
    KT_ASSERT(t, start(&a, 4096));
    KT_ASSERT(t, insert_and_ready());
    KT_EXPECT_EQ(t, slot0().link_buf_size, 512);
    KT_EXPECT(t, slot0().da_irq_supported);

    // With the node open, data interrupts drive the reads.
    file* f = open_node();
    KT_ASSERT(t, f);
    // A 600-byte buffer after 512 were agreed: back to link set-up, and
    // renegotiated at once rather than at the running state's next poll.
    static constinit u8 big[600];
    queue(big, sizeof big);
    dvb_ca_en50221_frda_irq(&m.pub, 0);
    char text[120];
    snprintf(text, sizeof text,
             "<4>dvb_ca adapter %d: CAM tried to send a buffer larger than the link buffer size (600 > 512)!\n", num);
    const char* mark = "ca_link_size_and_faults: insert";
    for (int i = 0; i < 100 && log_count(text, mark) < 1; i++) msleep(10);
    KT_EXPECT_EQ(t, log_count(text, mark), 1);
    KT_EXPECT(t, await_state(DVB_CA_SLOTSTATE_RUNNING, 2000));
    KT_EXPECT_EQ(t, slot0().link_buf_size, 512);
    close_node(f);
    dvb_ca_en50221_release(&m.pub);

    // A module that offers 128 bytes runs with 128; with cam_debug the
    // steps are traced.
    pr_info("ca_link_size_and_faults: 128\n");
    dvb_ca_cam_debug = 1;
    KT_ASSERT(t, start(&a, 128));
    KT_EXPECT(t, insert_and_ready());
    dvb_ca_cam_debug = 0;
    KT_EXPECT_EQ(t, slot0().link_buf_size, 128);
    KT_EXPECT_EQ(t, log_count("<4>Chosen link buffer size of 128\n", "ca_link_size_and_faults: 128"), 1);
    KT_EXPECT_EQ(t, log_count("<4>dvb_ca_en50221_link_init\n", "ca_link_size_and_faults: 128"), 1);
    dvb_ca_en50221_release(&m.pub);
    dvb_unregister_adapter(&a);
}

KTEST_SUITE(ca_refused_modules) {
    static constinit dvb_adapter a{};
    const int num = dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter);
    KT_ASSERT(t, num >= 0);
    char text[100];
    // Interface version 1.01 (the card information is read once the
    // module is ready).
    pr_info("ca_refused_modules: version\n");
    KT_ASSERT(t, start(&a, 512));
    size_t at = 0;
    while (at + 12 <= sizeof m.cis && memcmp(m.cis + at, "DVB_CI_V1.00", 12)) at++;
    KT_ASSERT(t, at + 12 <= sizeof m.cis);
    m.cis[at + 11] = '1';
    KT_EXPECT(t, await_state(DVB_CA_SLOTSTATE_WAITREADY, 1000));
    dvb_ca_en50221_camready_irq(&m.pub, 0);
    KT_EXPECT(t, await_state(DVB_CA_SLOTSTATE_INVALID, 1000));
    snprintf(text, sizeof text, "<4>dvb_ca adapter %d: Unsupported DVB CAM module version 1.01\n", num);
    KT_EXPECT_EQ(t, log_count(text, "ca_refused_modules: version"), 1);
    dvb_ca_en50221_release(&m.pub);

    // A module that never reports ready is given up after 10 s; taken out
    // and put back, it starts again.
    pr_info("ca_refused_modules: never ready\n");
    KT_ASSERT(t, start(&a, 512));
    KT_EXPECT(t, await_state(DVB_CA_SLOTSTATE_WAITREADY, 1000));
    msleep(9500);
    KT_EXPECT_EQ(t, read_once(slot0().slot_state), DVB_CA_SLOTSTATE_WAITREADY);
    KT_EXPECT(t, await_state(DVB_CA_SLOTSTATE_INVALID, 1000));
    snprintf(text, sizeof text, "<4>dvb_ca adaptor %d: PC card did not respond :(\n", num);
    KT_EXPECT_EQ(t, log_count(text, "ca_refused_modules: never ready"), 1);
    dvb_ca_en50221_camchange_irq(&m.pub, 0, CAMCHANGE_REMOVED);
    dvb_ca_en50221_camchange_irq(&m.pub, 0, CAMCHANGE_INSERTED);
    KT_EXPECT(t, insert_and_ready());
    dvb_ca_en50221_release(&m.pub);
    dvb_unregister_adapter(&a);
}

KTEST_SUITE(ca_node_connections_and_busy) {
    static constinit dvb_adapter a{};
    KT_ASSERT(t, dvb_register_adapter(&a, "ktest", nullptr, nullptr, any_adapter) >= 0);
    KT_ASSERT(t, start(&a, 512));
    KT_ASSERT(t, insert_and_ready());
    file* f = open_node();
    KT_ASSERT(t, f);
    // Fragments of connections 1 and 2 interleaved, as the slot thread
    // collects them: the oldest fragment's connection is read first, the
    // other stays for the next read.
    dvb_ringbuffer* rx = &slot0().rx_buffer;
    const u8 a1[] = {1, 0x80, 'a', 'b'}, b1[] = {2, 0x00, 'x'}, a2[] = {1, 0x00, 'c'};
    dvb_ringbuffer_pkt_write(rx, a1, sizeof a1);
    dvb_ringbuffer_pkt_write(rx, b1, sizeof b1);
    dvb_ringbuffer_pkt_write(rx, a2, sizeof a2);
    char buf[16];
    KT_EXPECT_EQ(t, kernel_read(f, 0, buf, sizeof buf), 5);
    KT_EXPECT(t, memcmp(buf, "\0\1abc", 5) == 0);
    KT_EXPECT_EQ(t, kernel_read(f, 0, buf, sizeof buf), 3);
    KT_EXPECT(t, memcmp(buf, "\0\2x", 3) == 0);
    KT_EXPECT(t, dvb_ringbuffer_empty(rx));
    // A module that is never free for a host buffer: the write gives up
    // after half a second.
    m.busy = true;
    const unsigned long t0 = jiffies;
    KT_EXPECT_EQ(t, kernel_write(f, "\0\1tpdu", 6, 0), -EIO);
    const unsigned long waited = jiffies - t0;
    KT_EXPECT(t, waited >= 500 && waited < 700);
    m.busy = false;
    KT_EXPECT_EQ(t, kernel_write(f, "\0\1tpdu", 6, 0), 6);
    close_node(f);
    dvb_ca_en50221_release(&m.pub);
    dvb_unregister_adapter(&a);
}
