// SMBus transactions: natively through the adapter's smbus_xfer, or built
// from one or two segments of a combined transfer, with the packet error
// code added and checked; and the client wrappers.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/i2c.h>
#include <ulvek/jiffies.h>
#include <ulvek/string.h>

namespace {

constexpr u16 kFlagsKept = CLIENT_PEC | CLIENT_TEN | CLIENT_SCCB;

// CRC-8 with x^8 + x^2 + x + 1, most significant bit first.
u8 crc8(u8 crc, const u8* p, unsigned n) {
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i) crc = static_cast<u8>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The code over a segment: its address byte, then its bytes.
u8 segment_pec(u8 crc, const i2c_segment& seg, unsigned length) {
    u8 addr = static_cast<u8>((seg.address << 1) | ((seg.flags & SEG_READ) ? 1 : 0));
    return crc8(crc8(crc, &addr, 1), seg.buffer, length);
}

int smbus_native(i2c_adapter* adapter, u16 address, u16 flags, char read_write, u8 command, int kind,
                 i2c_smbus_payload* payload) {
    i2c_lock_adapter(adapter);
    unsigned long start = jiffies;
    int attempts = adapter->retries > 0 ? adapter->retries + 1 : 1;
    int ret = -EAGAIN;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ret = adapter->ops->smbus_xfer(adapter, address, flags, read_write, command, kind, payload);
        if (ret != -EAGAIN) break;
        if (time_after(jiffies, start + static_cast<unsigned long>(adapter->timeout))) break;
    }
    i2c_unlock_adapter(adapter);
    return ret;
}

int smbus_emulated(i2c_adapter* adapter, u16 address, u16 flags, char read_write, u8 command, int kind,
                   i2c_smbus_payload* payload) {
    u8 buf0[SMBUS_BLOCK_MAX + 3];
    u8 buf1[SMBUS_BLOCK_MAX + 2];
    int count = read_write == SMBUS_READ ? 2 : 1;
    i2c_segment seg[2] = {{address, flags, 1, buf0}, {address, static_cast<u16>(flags | SEG_READ), 0, buf1}};
    buf0[0] = command;
    switch (kind) {
    case SMBUS_QUICK:
        seg[0].length = 0;
        seg[0].flags = static_cast<u16>(flags | (read_write == SMBUS_READ ? SEG_READ : 0));
        count = 1;
        break;
    case SMBUS_BYTE:
        if (read_write == SMBUS_READ) {
            seg[0].flags = static_cast<u16>(flags | SEG_READ);
            count = 1;
        }
        break;
    case SMBUS_BYTE_DATA:
        if (read_write == SMBUS_READ) {
            seg[1].length = 1;
        } else {
            seg[0].length = 2;
            buf0[1] = payload->byte;
        }
        break;
    case SMBUS_WORD_DATA:
        if (read_write == SMBUS_READ) {
            seg[1].length = 2;
        } else {
            seg[0].length = 3;
            buf0[1] = static_cast<u8>(payload->word);
            buf0[2] = static_cast<u8>(payload->word >> 8);
        }
        break;
    case SMBUS_PROC_CALL:
        count = 2;
        read_write = SMBUS_READ;
        seg[0].length = 3;
        seg[1].length = 2;
        buf0[1] = static_cast<u8>(payload->word);
        buf0[2] = static_cast<u8>(payload->word >> 8);
        break;
    case SMBUS_BLOCK_DATA:
        if (read_write == SMBUS_READ) {
            seg[1].flags |= SEG_RECV_LEN;
            seg[1].length = 1;
        } else {
            if (payload->block[0] > SMBUS_BLOCK_MAX) {
                dev_err(&adapter->dev, "Invalid block write size %d\n", payload->block[0]);
                return -EINVAL;
            }
            seg[0].length = static_cast<u16>(payload->block[0] + 2);
            memcpy(buf0 + 1, payload->block, payload->block[0] + 1);
        }
        break;
    case SMBUS_BLOCK_PROC_CALL:
        count = 2;
        read_write = SMBUS_READ;
        if (payload->block[0] > SMBUS_BLOCK_MAX) {
            dev_err(&adapter->dev, "Invalid block write size %d\n", payload->block[0]);
            return -EINVAL;
        }
        seg[0].length = static_cast<u16>(payload->block[0] + 2);
        memcpy(buf0 + 1, payload->block, payload->block[0] + 1);
        seg[1].flags |= SEG_RECV_LEN;
        seg[1].length = 1;
        break;
    case SMBUS_I2C_BLOCK_DATA:
        if (payload->block[0] > SMBUS_BLOCK_MAX) {
            // The read buffer holds 32 bytes and the code: more is refused.
            dev_err(&adapter->dev, "Invalid block %s size %d\n", read_write == SMBUS_READ ? "read" : "write",
                    payload->block[0]);
            return -EINVAL;
        }
        if (read_write == SMBUS_READ) {
            seg[1].length = payload->block[0];
        } else {
            seg[0].length = static_cast<u16>(payload->block[0] + 1);
            memcpy(buf0 + 1, payload->block + 1, payload->block[0]);
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", kind);
        return -EOPNOTSUPP;
    }

    bool pec = (flags & CLIENT_PEC) && kind != SMBUS_QUICK && kind != SMBUS_I2C_BLOCK_DATA;
    u8 partial = 0;
    if (pec) {
        if (!(seg[0].flags & SEG_READ)) {
            if (count == 1) buf0[seg[0].length] = segment_pec(0, seg[0], seg[0].length), seg[0].length++;
            else partial = segment_pec(0, seg[0], seg[0].length);
        }
        if (seg[count - 1].flags & SEG_READ) seg[count - 1].length++;
    }

    int ret = i2c_transfer(adapter, seg, count);
    if (ret < 0) return ret;

    if (pec && (seg[count - 1].flags & SEG_READ)) {
        i2c_segment& last = seg[count - 1];
        unsigned n = last.length - 1u;
        if (segment_pec(partial, last, n) != last.buffer[n]) {
            dev_dbg(&adapter->dev, "Bad PEC 0x%02x vs. 0x%02x\n", last.buffer[n], segment_pec(partial, last, n));
            return -EBADMSG;
        }
    }

    if (read_write == SMBUS_READ) {
        switch (kind) {
        case SMBUS_BYTE: payload->byte = buf0[0]; break;
        case SMBUS_BYTE_DATA: payload->byte = buf1[0]; break;
        case SMBUS_WORD_DATA:
        case SMBUS_PROC_CALL: payload->word = static_cast<u16>(buf1[0] | buf1[1] << 8); break;
        case SMBUS_I2C_BLOCK_DATA: memcpy(payload->block + 1, buf1, payload->block[0]); break;
        case SMBUS_BLOCK_DATA:
        case SMBUS_BLOCK_PROC_CALL:
            // The adapter never hands over more than the count it was
            // allowed to read.
            memcpy(payload->block, buf1, buf1[0] <= SMBUS_BLOCK_MAX ? buf1[0] + 1u : SMBUS_BLOCK_MAX + 1u);
            break;
        }
    }
    return 0;
}

}  // namespace

int i2c_smbus_xfer(i2c_adapter* adapter, u16 address, u16 flags, char read_write, u8 command, int kind,
                   i2c_smbus_payload* payload) {
    flags &= kFlagsKept;
    int ret = -EOPNOTSUPP;
    if (adapter->ops->smbus_xfer) ret = smbus_native(adapter, address, flags, read_write, command, kind, payload);
    if (ret == -EOPNOTSUPP && adapter->ops->master_xfer)
        ret = smbus_emulated(adapter, address, flags, read_write, command, kind, payload);
    // A block holds at most 32 bytes: a longer count from the chip (or an
    // adapter that let it through) would overrun the callers' buffers.
    if (!ret && ((kind == SMBUS_BLOCK_DATA && read_write == SMBUS_READ) || kind == SMBUS_BLOCK_PROC_CALL) &&
        payload->block[0] > SMBUS_BLOCK_MAX)
        return -EPROTO;
    return ret;
}
EXPORT_SYMBOL(i2c_smbus_xfer);

namespace {

int client_xfer(const i2c_client* client, char read_write, u8 command, int kind, i2c_smbus_payload* payload) {
    return i2c_smbus_xfer(client->adapter, client->address, client->flags, read_write, command, kind, payload);
}

// A byte or word read: the value, or the error.
int read_value(const i2c_client* client, u8 command, int kind) {
    i2c_smbus_payload p;
    int ret = client_xfer(client, SMBUS_READ, command, kind, &p);
    if (ret < 0) return ret;
    return kind == SMBUS_WORD_DATA ? p.word : p.byte;
}

// A block of at most 32 bytes in the payload, with its count.
int block_xfer(const i2c_client* client, char read_write, u8 command, int kind, u8 length, const u8* values,
               i2c_smbus_payload* p) {
    if (length > SMBUS_BLOCK_MAX) length = SMBUS_BLOCK_MAX;
    p->block[0] = length;
    if (values) memcpy(p->block + 1, values, length);
    return client_xfer(client, read_write, command, kind, p);
}

}  // namespace

int i2c_smbus_read_byte(const i2c_client* client) { return read_value(client, 0, SMBUS_BYTE); }
EXPORT_SYMBOL(i2c_smbus_read_byte);

int i2c_smbus_write_byte(const i2c_client* client, u8 value) {
    return client_xfer(client, SMBUS_WRITE, value, SMBUS_BYTE, nullptr);
}
EXPORT_SYMBOL(i2c_smbus_write_byte);

int i2c_smbus_read_byte_data(const i2c_client* client, u8 command) {
    return read_value(client, command, SMBUS_BYTE_DATA);
}
EXPORT_SYMBOL(i2c_smbus_read_byte_data);

int i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value) {
    i2c_smbus_payload p;
    p.byte = value;
    return client_xfer(client, SMBUS_WRITE, command, SMBUS_BYTE_DATA, &p);
}
EXPORT_SYMBOL(i2c_smbus_write_byte_data);

int i2c_smbus_read_word_data(const i2c_client* client, u8 command) {
    return read_value(client, command, SMBUS_WORD_DATA);
}
EXPORT_SYMBOL(i2c_smbus_read_word_data);

int i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value) {
    i2c_smbus_payload p;
    p.word = value;
    return client_xfer(client, SMBUS_WRITE, command, SMBUS_WORD_DATA, &p);
}
EXPORT_SYMBOL(i2c_smbus_write_word_data);

int i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values) {
    i2c_smbus_payload p;
    int ret = client_xfer(client, SMBUS_READ, command, SMBUS_BLOCK_DATA, &p);
    if (ret) return ret;
    memcpy(values, p.block + 1, p.block[0]);
    return p.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_block_data);

int i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values) {
    i2c_smbus_payload p;
    return block_xfer(client, SMBUS_WRITE, command, SMBUS_BLOCK_DATA, length, values, &p);
}
EXPORT_SYMBOL(i2c_smbus_write_block_data);

int i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values) {
    i2c_smbus_payload p;
    int ret = block_xfer(client, SMBUS_READ, command, SMBUS_I2C_BLOCK_DATA, length, nullptr, &p);
    if (ret < 0) return ret;
    memcpy(values, p.block + 1, p.block[0]);
    return p.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data);

int i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values) {
    i2c_smbus_payload p;
    return block_xfer(client, SMBUS_WRITE, command, SMBUS_I2C_BLOCK_DATA, length, values, &p);
}
EXPORT_SYMBOL(i2c_smbus_write_i2c_block_data);
