/*
 * Models a serial EEPROM as a byte array with an address pointer that survives from one
 * transaction to the next. Written data bytes are only collected until the stop, which checks the
 * optional trailing check code and then stores them; reads take effect at once. A running CRC
 * covers every byte of the transaction, including the address bytes of repeated starts.
 */
#include "media/i2c_eeprom.h"

namespace sim {

namespace {

uint8_t crc8_step(uint8_t crc, uint8_t byte) {
    crc ^= byte;
    // Polynomial 0x07, highest bit first: from crc 0, byte 0x01 gives 0x07.
    for (int i = 0; i < 8; ++i) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    return crc;
}

}  // namespace

I2cEeprom::I2cEeprom(const Config& c) : cfg_(c) {
    mem_.assign(cfg_.size, uint8_t(cfg_.fill < 0 ? 0 : cfg_.fill));
    if (cfg_.fill < 0)
        for (uint32_t i = 0; i < cfg_.size; ++i) mem_[i] = uint8_t(i);
}

// The array keeps what was written (it is not volatile); only the pointer
// and a transaction in progress are lost.
void I2cEeprom::reset() {
    pointer_ = 0;
    in_transaction_ = false;
    pending_.clear();
}

void I2cEeprom::crc(uint8_t byte) {
    // Only the stop shows which byte was the last, so the value before it is kept for comparing
    // with a received code.
    crc_before_last_ = crc_;
    crc_ = crc8_step(crc_, byte);
}

bool I2cEeprom::start(bool read) {
    // A repeated start skips this, so the CRC runs on across it.
    if (!in_transaction_) {
        crc_ = 0;
        pending_.clear();
    }
    in_transaction_ = true;
    crc(uint8_t(cfg_.address << 1 | (read ? 1 : 0)));
    // A read sends no pointer bytes and goes on from the current pointer, which is why a random
    // read first writes the address.
    addr_left_ = read ? 0 : cfg_.addr_bytes;
    sent_data_ = false;
    return true;
}

bool I2cEeprom::write(uint8_t byte) {
    crc(byte);
    // With two address bytes, 0x01 then 0x23 give 0x123, cut to the array by the size mask.
    if (addr_left_) {
        // The pointer's bytes, most significant first.
        if (cfg_.addr_bytes == 2 && addr_left_ == 2) pointer_ = uint32_t(byte) << 8;
        else if (cfg_.addr_bytes == 2) pointer_ = (pointer_ | byte) & (cfg_.size - 1);
        else pointer_ = byte & (cfg_.size - 1);
        --addr_left_;
        pending_at_ = pointer_;
        return true;
    }
    pending_.push_back(byte);
    return true;
}

uint8_t I2cEeprom::read(bool) {
    uint8_t b;
    // With pec set, data bytes and codes alternate, and a code does not move the pointer.
    if (cfg_.pec && sent_data_) {
        b = crc_;
        sent_data_ = false;
    } else {
        b = mem_[pointer_];
        pointer_ = (pointer_ + 1) & (cfg_.size - 1);
        sent_data_ = cfg_.pec;
    }
    crc(b);
    return b;
}

void I2cEeprom::commit() {
    uint32_t page_start = pending_at_ & ~(cfg_.page - 1);
    uint32_t at = pending_at_;
    for (uint8_t b : pending_) {
        mem_[at] = b;
        // Writing wraps inside the page, unlike reading, which wraps at the end of the array. With
        // 8-byte pages, four bytes from address 6 land at 6, 7, 0 and 1, and the pointer ends at
        // 2.
        at = page_start + ((at + 1 - page_start) & (cfg_.page - 1));
    }
    pointer_ = at;
}

void I2cEeprom::stop() {
    if (!in_transaction_) return;
    in_transaction_ = false;
    // Sending just an address moves the pointer and stores nothing.
    if (pending_.empty()) return;
    if (cfg_.pec) {
        // The last byte is the code over everything before it.
        uint8_t code = pending_.back();
        if (code != crc_before_last_) {
            pending_.clear();
            return;
        }
        pending_.pop_back();
    }
    commit();
    pending_.clear();
}

std::unique_ptr<I2cChip> I2cEeprom::make(I2cChipContext& ctx, std::string& error) {
    Config c;
    int64_t v;
    if (ctx.keys.count("size")) {
        if (!i2c_key_number(ctx, "size", 128, 65536, v, error)) return nullptr;
        // The masks with size - 1 and page - 1 work for powers of two only: 256 & 255 is 0, while
        // 384 & 383 is 256 and is refused.
        if (v & (v - 1)) {
            error = "size=" + ctx.keys["size"] + ": not a power of two";
            return nullptr;
        }
        c.size = uint32_t(v);
    }
    c.addr_bytes = c.size > 256 ? 2 : 1;
    if (ctx.keys.count("addr-bytes")) {
        if (!i2c_key_number(ctx, "addr-bytes", 1, 2, v, error)) return nullptr;
        c.addr_bytes = int(v);
    }
    if (c.addr_bytes == 1 && c.size > 256) {
        error = "one address byte reaches 256 bytes only";
        return nullptr;
    }
    c.page = c.addr_bytes == 2 ? 32 : 8;
    if (ctx.keys.count("page")) {
        if (!i2c_key_number(ctx, "page", 1, c.size, v, error)) return nullptr;
        if (v & (v - 1)) {
            error = "page=" + ctx.keys["page"] + ": not a power of two";
            return nullptr;
        }
        c.page = uint32_t(v);
    }
    if (ctx.keys.count("fill")) {
        if (ctx.keys["fill"] == "ramp") c.fill = -1;
        else if (!i2c_key_number(ctx, "fill", 0, 255, v, error)) return nullptr;
        else c.fill = int(v);
    }
    if (ctx.keys.count("pec")) {
        if (!i2c_key_number(ctx, "pec", 0, 1, v, error)) return nullptr;
        c.pec = v;
    }
    c.address = uint8_t(ctx.address);
    return std::make_unique<I2cEeprom>(c);
}

}  // namespace sim
