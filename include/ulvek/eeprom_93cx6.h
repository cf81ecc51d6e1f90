// Microwire serial EEPROMs of the 93C46/56/66 family, bit-banged through a
// driver's register: the driver moves the four line states between this
// record and its hardware; the helpers sequence them.
#pragma once

#include <ulvek/types.h>

struct eeprom_93cx6_bus {
    void* data;                                   // the driver's
    void (*register_read)(eeprom_93cx6_bus* e);   // hardware -> the line fields
    void (*register_write)(eeprom_93cx6_bus* e);  // the line fields -> hardware
    int width;                                    // address bits of a word: 6 (93C46) or 8 (93C56/66)
    u8 drive_data;                                // the host drives data-in
    u8 reg_data_in;
    u8 reg_data_out;
    u8 reg_data_clock;
    u8 reg_chip_select;
};

constexpr int PCI_EEPROM_WIDTH_93C46 = 6;
constexpr int PCI_EEPROM_WIDTH_93C56 = 8;
constexpr int PCI_EEPROM_WIDTH_93C66 = 8;

extern "C" {
void eeprom_93cx6_read(eeprom_93cx6_bus* e, u8 word, u16* data);
void eeprom_93cx6_multiread(eeprom_93cx6_bus* e, u8 word, u16* data, u16 words);
void eeprom_93cx6_readb(eeprom_93cx6_bus* e, u8 byte, u8* data);
void eeprom_93cx6_multireadb(eeprom_93cx6_bus* e, u8 byte, u8* data, u16 bytes);
void eeprom_93cx6_wren(eeprom_93cx6_bus* e, bool enable);
void eeprom_93cx6_write(eeprom_93cx6_bus* e, u8 addr, u16 data);
}
