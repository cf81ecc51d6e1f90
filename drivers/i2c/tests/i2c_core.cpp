// The I2C core against a scripted adapter: bus numbers, client addresses
// and the busy rule over a mux tree, the retry loop and the atomic try,
// the SMBus emulation's segments with and without packet error codes, and
// the mux channels' select and deselect.
#include <asm/irqflags.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

namespace {

// What the scripted master saw and answers: the segments of its last call
// (flags, length, bytes), its call count, and the bytes it reads back.
struct script {
    int calls;
    int result;  // > 0: the count of segments done; else this error
    int count;
    i2c_segment segs[2];
    u8 written[2][40];
    u8 reply[40];  // what reads return, in order
    bool native_unsupported;
    int native_calls;
};
constinit script sc;

int fake_xfer(i2c_adapter*, i2c_segment* segs, int count) {
    ++sc.calls;
    sc.count = count;
    unsigned at = 0;
    for (int i = 0; i < count && i < 2; ++i) {
        sc.segs[i] = segs[i];
        if (segs[i].flags & SEG_READ) {
            // A careless adapter: it takes whatever count the chip sends,
            // though it fills no more than a block's buffer (34 bytes).
            if (segs[i].flags & SEG_RECV_LEN) segs[i].length = u16(segs[i].length + sc.reply[at]);
            memcpy(segs[i].buffer, sc.reply + at, min(unsigned(segs[i].length), 34u));
            at += segs[i].length;
        } else {
            memcpy(sc.written[i], segs[i].buffer, segs[i].length);
        }
    }
    return sc.result > 0 ? count : sc.result;
}

int fake_smbus(i2c_adapter*, u16, u16, char, u8, int, i2c_smbus_payload*) {
    ++sc.native_calls;
    return sc.native_unsupported ? -EOPNOTSUPP : 0;
}

u32 fake_funcs(i2c_adapter*) { return FUNC_I2C | FUNC_SMBUS_EMUL; }

const i2c_xfer_ops fake_ops = {fake_xfer, nullptr, fake_funcs};
const i2c_xfer_ops fake_native_ops = {fake_xfer, fake_smbus, fake_funcs};

void reset_script() {
    memset(&sc, 0, sizeof sc);
    sc.result = 1;
}

void init_adapter(i2c_adapter* a, int number, const i2c_xfer_ops* ops = &fake_ops) {
    memset(a, 0, sizeof *a);
    strlcpy(a->name, "scripted", sizeof a->name);
    a->ops = ops;
    a->number = number;
}

i2c_client* add_client(i2c_adapter* a, u16 address, u16 flags = 0) {
    i2c_board_info info = {};
    strlcpy(info.type, "probe", sizeof info.type);
    info.addr = address;
    info.flags = flags;
    return i2c_new_device(a, &info);
}

}  // namespace

KTEST_SUITE(numbers_and_addresses) {
    static i2c_adapter a, b, c;
    init_adapter(&a, 7);
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&a), 0);
    init_adapter(&b, 7);
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&b), -EBUSY);
    init_adapter(&c, -1);
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&c), 0);
    KT_EXPECT(t, c.number >= __i2c_first_dynamic_bus_num && c.number != 7);
    KT_EXPECT(t, i2c_get_adapter(7) == &a);
    i2c_put_adapter(&a);

    static const struct {
        u16 flags, address;
        bool ok;
    } cases[] = {{0, 0x00, false}, {0, 0x80, false}, {0, 0x7f, true},
                 {CLIENT_TEN, 0x3ff, true}, {CLIENT_TEN, 0x400, false}, {CLIENT_TEN, 0x7f, false}};
    for (const auto& k : cases) {
        i2c_client* cl = add_client(&a, k.address, k.flags);
        KT_EXPECT_EQ(t, cl != nullptr, k.ok);
        if (k.flags & CLIENT_TEN && cl) KT_EXPECT_STREQ(t, dev_name(&cl->dev), "7-a3ff");
    }
    i2c_del_adapter(&c);
    i2c_del_adapter(&a);
    KT_EXPECT(t, i2c_get_adapter(7) == nullptr);
    // A removed adapter can be registered again under its number.
    init_adapter(&a, 7);
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&a), 0);
    i2c_del_adapter(&a);
}

KTEST_SUITE(retries_and_atomic_try) {
    static i2c_adapter a;
    init_adapter(&a, 8);
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&a), 0);
    u8 byte = 0;
    i2c_segment seg = {0x50, 0, 1, &byte};
    static const struct {
        int retries, result, calls, want;
    } cases[] = {
        {3, -EAGAIN, 4, -EAGAIN},  // lost arbitration: every retry
        {3, -EIO, 1, -EIO},        // other errors end at once
        {0, 1, 1, 1},
        {-5, 1, 1, 1},  // a negative count still makes the one attempt
    };
    for (const auto& k : cases) {
        reset_script();
        a.retries = k.retries;
        a.timeout = 1000;
        sc.result = k.result;
        KT_EXPECT_EQ(t, i2c_transfer(&a, &seg, 1), k.want);
        KT_EXPECT_EQ(t, sc.calls, k.calls);
    }
    // With interrupts off a busy bus is not waited for.
    reset_script();
    i2c_lock_adapter(&a);
    unsigned long flags = arch_local_irq_save();
    int r = i2c_transfer(&a, &seg, 1);
    arch_local_irq_restore(flags);
    i2c_unlock_adapter(&a);
    KT_EXPECT_EQ(t, r, -EAGAIN);
    KT_EXPECT_EQ(t, sc.calls, 0);
    i2c_del_adapter(&a);
}

KTEST_SUITE(smbus_emulation) {
    static i2c_adapter a;
    init_adapter(&a, 9, &fake_native_ops);
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&a), 0);
    i2c_smbus_payload p;

    // The native path is used unless it refuses the kind.
    reset_script();
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, 0, SMBUS_READ, 1, SMBUS_BYTE_DATA, &p), 0);
    KT_EXPECT_EQ(t, sc.native_calls, 1);
    KT_EXPECT_EQ(t, sc.calls, 0);
    sc.native_unsupported = true;
    sc.reply[0] = 0x11;
    sc.reply[1] = 0x22;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, 0, SMBUS_READ, 1, SMBUS_WORD_DATA, &p), 0);
    KT_EXPECT_EQ(t, sc.calls, 1);
    KT_EXPECT_EQ(t, p.word, 0x2211);

    // A block write of 32: command, count and 32 bytes, and the code.
    static const u16 pec_flags[] = {0, CLIENT_PEC};
    for (u16 pec : pec_flags) {
        reset_script();
        sc.native_unsupported = true;
        p.block[0] = 32;
        for (int i = 1; i <= 32; ++i) p.block[i] = u8(i);
        KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, pec, SMBUS_WRITE, 7, SMBUS_BLOCK_DATA, &p), 0);
        KT_EXPECT_EQ(t, sc.segs[0].length, pec ? 35 : 34);
        KT_EXPECT_EQ(t, sc.written[0][1], 32);
    }
    p.block[0] = 33;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, 0, SMBUS_WRITE, 7, SMBUS_BLOCK_DATA, &p), -EINVAL);

    // Block reads take the chip's count, but never more than a block holds.
    static const struct {
        u8 count;
        int result;
    } counts[] = {{3, 0}, {32, 0}, {33, -EPROTO}, {200, -EPROTO}};
    for (const auto& c : counts) {
        reset_script();
        sc.native_unsupported = true;
        sc.reply[0] = c.count;
        for (int i = 1; i < int(sizeof sc.reply); ++i) sc.reply[i] = u8(i);
        if (!KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, 0, SMBUS_READ, 7, SMBUS_BLOCK_DATA, &p), c.result))
            pr_info("i2c: block count %u\n", c.count);
        if (!c.result) KT_EXPECT(t, p.block[0] == c.count && p.block[c.count] == c.count);
    }

    // A byte-data read with a code: the command, then two bytes read; a
    // wrong code leaves the payload alone. The chip's code covers both
    // address bytes, the command and the data.
    auto crc = [](const u8* b, int n) {
        u8 c = 0;
        for (int i = 0; i < n; ++i) {
            c ^= b[i];
            for (int k = 0; k < 8; ++k) c = u8(c & 0x80 ? (c << 1) ^ 7 : c << 1);
        }
        return c;
    };
    const u8 wire[] = {0xa0, 0x05, 0xa1, 0x42};
    reset_script();
    sc.native_unsupported = true;
    sc.reply[0] = 0x42;
    sc.reply[1] = u8(crc(wire, 4) ^ 1);
    p.byte = 0x99;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, CLIENT_PEC, SMBUS_READ, 5, SMBUS_BYTE_DATA, &p), -EBADMSG);
    KT_EXPECT_EQ(t, sc.segs[0].length, 1);
    KT_EXPECT_EQ(t, sc.segs[1].length, 2);
    KT_EXPECT_EQ(t, p.byte, 0x99);
    sc.reply[1] = crc(wire, 4);
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, CLIENT_PEC, SMBUS_READ, 5, SMBUS_BYTE_DATA, &p), 0);
    KT_EXPECT_EQ(t, p.byte, 0x42);

    // Quick and I2C block transactions never carry a code; an I2C block
    // read of more than 32 is refused.
    reset_script();
    sc.native_unsupported = true;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, CLIENT_PEC, SMBUS_WRITE, 0, SMBUS_QUICK, nullptr), 0);
    KT_EXPECT_EQ(t, sc.segs[0].length, 0);
    p.block[0] = 4;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, CLIENT_PEC, SMBUS_READ, 0, SMBUS_I2C_BLOCK_DATA, &p), 0);
    KT_EXPECT_EQ(t, sc.segs[1].length, 4);
    p.block[0] = 33;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, 0, SMBUS_READ, 0, SMBUS_I2C_BLOCK_DATA, &p), -EINVAL);
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&a, 0x50, 0, SMBUS_READ, 0, SMBUS_I2C_BLOCK_OLD, &p), -EOPNOTSUPP);
    i2c_del_adapter(&a);
}

namespace {

constinit int selected[3], deselected[3];
int select_chan(i2c_adapter*, void*, u32 chan) {
    ++selected[chan];
    return chan == 2 ? -EIO : 0;
}
int deselect_chan(i2c_adapter*, void*, u32 chan) {
    ++deselected[chan];
    return 0;
}

}  // namespace

KTEST_SUITE(mux_tree) {
    static i2c_adapter parent;
    init_adapter(&parent, 10);
    parent.class_ = I2C_CLASS_HWMON;
    KT_EXPECT_EQ(t, i2c_add_numbered_adapter(&parent), 0);
    i2c_adapter* ch[3];
    for (u32 i = 0; i < 3; ++i)
        ch[i] = i2c_add_mux_adapter(&parent, nullptr, nullptr, 0, i, i == 0 ? u32(I2C_CLASS_HWMON) : 0u, select_chan,
                                    deselect_chan);
    KT_EXPECT(t, ch[0] && ch[1] && ch[2]);
    if (!ch[0] || !ch[1] || !ch[2]) return;
    KT_EXPECT(t, ch[0]->number != ch[1]->number);
    KT_EXPECT_EQ(t, ch[0]->class_, 0u);  // shares a class with its parent
    KT_EXPECT_STREQ(t, ch[1]->name, "i2c-10-mux (chan_id 1)");

    // One address space over the tree.
    i2c_client* c = add_client(ch[0], 0x60);
    KT_EXPECT(t, c != nullptr);
    KT_EXPECT(t, add_client(&parent, 0x60) == nullptr);
    KT_EXPECT(t, add_client(ch[1], 0x60) == nullptr);
    i2c_client* c2 = add_client(ch[1], 0x61);
    KT_EXPECT(t, c2 != nullptr);
    KT_EXPECT_EQ(t, i2c_check_addr_busy(&parent, 0x60, false), -EBUSY);
    KT_EXPECT_EQ(t, i2c_check_addr_busy(&parent, 0x60, true), 0);  // no driver bound to it

    // Traffic on a channel: select, the parent's master, deselect.
    reset_script();
    u8 b = 0;
    i2c_segment seg = {0x61, 0, 1, &b};
    KT_EXPECT_EQ(t, i2c_transfer(ch[1], &seg, 1), 1);
    KT_EXPECT_EQ(t, sc.calls, 1);
    KT_EXPECT_EQ(t, selected[1], 1);
    KT_EXPECT_EQ(t, deselected[1], 1);
    // A failing select: its error, no traffic, and still a deselect.
    KT_EXPECT_EQ(t, i2c_transfer(ch[2], &seg, 1), -EIO);
    KT_EXPECT_EQ(t, sc.calls, 1);
    KT_EXPECT_EQ(t, deselected[2], 1);

    i2c_unregister_device(c);
    i2c_unregister_device(c2);
    for (i2c_adapter* a : ch) i2c_del_mux_adapter(a);
    i2c_del_adapter(&parent);
}
