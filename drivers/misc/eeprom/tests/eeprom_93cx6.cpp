// The 93Cx6 helpers against a model of the chip behind the four lines:
// it decodes start bit, opcode, address and data on rising clock edges
// while selected, answers reads on its data-out line, programs words only
// after a write enable, and raises data-out when a write is done.
#include <ulvek/eeprom_93cx6.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"

namespace {

struct chip_model {
    int width = PCI_EEPROM_WIDTH_93C46;
    bool byte_org = false;   // 8-bit organisation: one more address bit
    bool never_ready = false;
    u16 mem[256] = {};
    bool write_enabled = false;
    // Line state seen last, and the decoder.
    u8 clk = 0, cs = 0, dout = 0;
    bool started = false;
    u32 shift = 0;
    int nbits = 0;     // bits after the start bit
    int out_left = 0;  // data bits still to send
    u16 out = 0;
    bool taking_data = false;
    u32 addr = 0;
    int busy_reads = 0;  // register reads until a write completes
    // Every bit a command carried, start bit first (for checking the framing).
    u8 bits[64] = {};
    int nlogged = 0;

    int addr_bits() const { return width + (byte_org ? 1 : 0); }

    void reset() {
        started = taking_data = false;
        shift = 0;
        nbits = out_left = 0;
    }

    void rising(u8 di) {
        if (out_left) {
            out_left--;
            dout = (out >> out_left) & 1;
            return;
        }
        if (!started) {
            if (!di) return;  // leading zeros before the start bit
            started = true;
            nlogged = 0;
        }
        if (nlogged < 64) bits[nlogged++] = di;
        if (nlogged == 1) return;  // the start bit
        shift = (shift << 1) | di;
        nbits++;
        if (taking_data) {
            if (nbits < 16) return;
            // A disabled chip ignores the data but still reports ready.
            if (write_enabled) mem[addr & ((1u << width) - 1)] = static_cast<u16>(shift);
            busy_reads = 3;
            dout = 0;
            reset();
            return;
        }
        if (nbits < 2 + addr_bits()) return;
        u32 op = shift >> addr_bits();
        addr = shift & ((1u << addr_bits()) - 1);
        switch (op) {
        case 2:  // read
            if (byte_org) {
                u16 w = mem[(addr >> 1) & ((1u << width) - 1)];
                out = (addr & 1) ? (w >> 8) : (w & 0xff);
                out_left = 8;
            } else {
                out = mem[addr];
                out_left = 16;
            }
            dout = 0;  // the dummy bit
            started = false;
            nbits = 0;
            shift = 0;
            return;
        case 1:  // write: 16 data bits follow
            taking_data = true;
            shift = 0;
            nbits = 0;
            return;
        case 0: {
            u32 sub = addr >> (addr_bits() - 2);
            if (sub == 3) write_enabled = true;
            if (sub == 0) write_enabled = false;
            reset();
            return;
        }
        default: reset(); return;
        }
    }
};

void model_write(eeprom_93cx6_bus* e) {
    auto* m = static_cast<chip_model*>(e->data);
    if (!e->reg_chip_select) {
        m->reset();
        m->out_left = 0;
    } else if (e->reg_data_clock && !m->clk && m->cs) {
        m->rising(e->drive_data ? e->reg_data_in : 0);
    }
    m->clk = e->reg_data_clock;
    m->cs = e->reg_chip_select;
}

void model_read(eeprom_93cx6_bus* e) {
    auto* m = static_cast<chip_model*>(e->data);
    if (m->busy_reads > 0 && !m->never_ready) {
        // Programming ends after a few looks at the line.
        if (--m->busy_reads == 0) m->dout = 1;
    }
    e->reg_data_out = m->dout;
}

eeprom_93cx6_bus bus_for(chip_model* m) {
    eeprom_93cx6_bus e = {};
    e.data = m;
    e.register_read = model_read;
    e.register_write = model_write;
    e.width = m->width;
    return e;
}

// One chip per suite (the model is too large for the runner's stack).
constinit chip_model chip_a, chip_b;

bool bits_are(const chip_model* m, const char* want) {
    int n = static_cast<int>(strlen(want));
    if (m->nlogged < n) return false;
    for (int i = 0; i < n; i++)
        if (m->bits[i] != want[i] - '0') return false;
    return true;
}

}  // namespace

KTEST_SUITE(read_write_and_framing) {
    chip_model* m = &chip_a;
    for (unsigned i = 0; i < 64; i++) m->mem[i] = static_cast<u16>(0x1000 + i * 0x0101);
    eeprom_93cx6_bus e = bus_for(m);

    // A read of word 0x12 on a 6-bit chip: start, opcode 10, address 010010.
    u16 v = 0;
    eeprom_93cx6_read(&e, 0x12, &v);
    KT_EXPECT(t, bits_are(m, "110010010"));
    KT_EXPECT_EQ(t, v, static_cast<u16>(0x1000 + 0x12 * 0x0101));

    // Several words, and the data lines released between them.
    u16 words[4] = {};
    eeprom_93cx6_multiread(&e, 3, words, 4);
    for (unsigned i = 0; i < 4; i++) KT_EXPECT_EQ(t, words[i], static_cast<u16>(0x1000 + (3 + i) * 0x0101));
    KT_EXPECT_EQ(t, e.reg_chip_select, 0);

    // A write without the enable leaves the cell; with it, the cell changes.
    m->never_ready = false;
    eeprom_93cx6_write(&e, 5, 0xbeef);
    eeprom_93cx6_read(&e, 5, &v);
    KT_EXPECT_EQ(t, v, static_cast<u16>(0x1000 + 5 * 0x0101));
    eeprom_93cx6_wren(&e, true);
    KT_EXPECT(t, bits_are(m, "100110000"));
    KT_EXPECT(t, m->write_enabled);
    eeprom_93cx6_write(&e, 5, 0xbeef);
    KT_EXPECT(t, bits_are(m, "1010001011011111011101111"));
    eeprom_93cx6_read(&e, 5, &v);
    KT_EXPECT_EQ(t, v, 0xbeef);
    eeprom_93cx6_wren(&e, false);
    KT_EXPECT(t, bits_are(m, "100000000"));
    KT_EXPECT(t, !m->write_enabled);

    // Bytes of an 8-bit organised chip: one more address bit, 8 data bits.
    m->byte_org = true;
    u8 b[3] = {};
    eeprom_93cx6_multireadb(&e, 10, b, 3);
    KT_EXPECT(t, bits_are(m, "1100001100"));  // the last one: byte 12
    KT_EXPECT_EQ(t, b[0], 0xef);               // word 5 is 0xbeef: low byte first
    KT_EXPECT_EQ(t, b[1], 0xbe);
    KT_EXPECT_EQ(t, b[2], 0x06);
}

KTEST_SUITE(wrap_and_write_timeout) {
    chip_model* m = &chip_b;
    m->width = PCI_EEPROM_WIDTH_93C66;
    for (unsigned i = 0; i < 256; i++) m->mem[i] = static_cast<u16>(i);
    eeprom_93cx6_bus e = bus_for(m);
    // Addresses are 8 bits: a run from 0xff goes on at 0.
    u16 w[3] = {};
    eeprom_93cx6_multiread(&e, 0xff, w, 3);
    KT_EXPECT_EQ(t, w[0], 0xff);
    KT_EXPECT_EQ(t, w[1], 0);
    KT_EXPECT_EQ(t, w[2], 1);

    // A chip that never reports ready: one message, and the call returns.
    m->never_ready = true;
    eeprom_93cx6_wren(&e, true);
    pr_info("eeprom test: mark\n");
    eeprom_93cx6_write(&e, 7, 0x1234);
    KT_EXPECT_EQ(t, log_count("eeprom_93cx6_write: timeout", "eeprom test: mark"), 1);
    KT_EXPECT_EQ(t, e.reg_chip_select, 0);
}
