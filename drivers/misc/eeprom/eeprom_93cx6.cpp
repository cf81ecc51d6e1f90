// Reading and writing 93C46/56/66 serial EEPROMs by bit-banging their
// Microwire lines: a start bit and two-bit opcode, the address, then 16
// data bits, most significant bit first, each on one clock period.
#include <ulvek/delay.h>
#include <ulvek/eeprom_93cx6.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>

namespace {

// Opcodes with their start bit.
constexpr u32 OP_READ = 0x6, OP_WRITE = 0x5;
// The write enable and disable commands, with two address bits of their own.
constexpr u32 OP_EWEN = 0x13, OP_EWDS = 0x10;
// The chip's clock half-period.
constexpr unsigned long HALF_PERIOD_NS = 450;
constexpr int WRITE_POLLS = 100;

void pulse_high(eeprom_93cx6_bus* e) {
    e->reg_data_clock = 1;
    e->register_write(e);
    ndelay(HALF_PERIOD_NS);
}

void pulse_low(eeprom_93cx6_bus* e) {
    e->reg_data_clock = 0;
    e->register_write(e);
    ndelay(HALF_PERIOD_NS);
}

void clock_pulse(eeprom_93cx6_bus* e) {
    pulse_high(e);
    pulse_low(e);
}

void startup(eeprom_93cx6_bus* e) {
    e->register_read(e);
    e->drive_data = 1;
    e->reg_data_in = 0;
    e->reg_data_out = 0;
    e->reg_data_clock = 0;
    e->reg_chip_select = 1;
    e->register_write(e);
    clock_pulse(e);
}

void cleanup(eeprom_93cx6_bus* e) {
    e->register_read(e);
    e->reg_data_in = 0;
    e->reg_chip_select = 0;
    e->register_write(e);
    clock_pulse(e);
}

void write_bits(eeprom_93cx6_bus* e, u32 value, int count) {
    e->register_read(e);
    e->reg_data_out = 0;
    e->drive_data = 1;
    for (int i = count - 1; i >= 0; i--) {
        e->reg_data_in = (value >> i) & 1;
        e->register_write(e);
        clock_pulse(e);
    }
    e->reg_data_in = 0;
    e->register_write(e);
}

u16 read_bits(eeprom_93cx6_bus* e, int count) {
    u16 value = 0;
    e->register_read(e);
    e->reg_data_in = 0;
    e->reg_data_out = 0;
    e->drive_data = 0;
    for (int i = count - 1; i >= 0; i--) {
        pulse_high(e);
        e->register_read(e);
        e->reg_data_in = 0;
        if (e->reg_data_out) value |= static_cast<u16>(1u << i);
        pulse_low(e);
    }
    return value;
}

}  // namespace

void eeprom_93cx6_read(eeprom_93cx6_bus* e, u8 word, u16* data) {
    startup(e);
    write_bits(e, (OP_READ << e->width) | word, e->width + 3);
    *data = read_bits(e, 16);
    cleanup(e);
}
EXPORT_SYMBOL(eeprom_93cx6_read);

void eeprom_93cx6_multiread(eeprom_93cx6_bus* e, u8 word, u16* data, u16 words) {
    for (u16 i = 0; i < words; i++) eeprom_93cx6_read(e, static_cast<u8>(word + i), &data[i]);
}
EXPORT_SYMBOL(eeprom_93cx6_multiread);

void eeprom_93cx6_readb(eeprom_93cx6_bus* e, u8 byte, u8* data) {
    startup(e);
    write_bits(e, (OP_READ << (e->width + 1)) | byte, e->width + 4);
    *data = static_cast<u8>(read_bits(e, 8));
    cleanup(e);
}
EXPORT_SYMBOL(eeprom_93cx6_readb);

void eeprom_93cx6_multireadb(eeprom_93cx6_bus* e, u8 byte, u8* data, u16 bytes) {
    for (u16 i = 0; i < bytes; i++) eeprom_93cx6_readb(e, static_cast<u8>(byte + i), &data[i]);
}
EXPORT_SYMBOL(eeprom_93cx6_multireadb);

void eeprom_93cx6_wren(eeprom_93cx6_bus* e, bool enable) {
    startup(e);
    write_bits(e, (enable ? OP_EWEN : OP_EWDS) << (e->width - 2), e->width + 3);
    cleanup(e);
}
EXPORT_SYMBOL(eeprom_93cx6_wren);

void eeprom_93cx6_write(eeprom_93cx6_bus* e, u8 addr, u16 data) {
    startup(e);
    write_bits(e, (OP_WRITE << e->width) | addr, e->width + 3);
    write_bits(e, data, 16);
    // The chip programs the cell with chip select held, then raises its
    // data-out line when it is ready.
    e->drive_data = 0;
    e->reg_chip_select = 1;
    e->register_write(e);
    usleep_range(1000, 2000);
    int polls = 0;
    for (; polls < WRITE_POLLS; polls++) {
        e->register_read(e);
        if (e->reg_data_out) break;
        usleep_range(1000, 2000);
    }
    if (polls == WRITE_POLLS) pr_err("%s: timeout\n", "eeprom_93cx6_write");
    cleanup(e);
}
EXPORT_SYMBOL(eeprom_93cx6_write);
