// Test module: the driver of the chip's three BSC I2C masters, as adapters
// i2c-0 to i2c-2. A message goes out in chunks of up to 32 bytes (the
// master's data window), the first with a start and the address, the
// others going on with it; the last chunk of a segment ends with a stop,
// or without one when another segment follows (a repeated start). Each
// chunk's end comes as an interrupt.
//
// Parameters: speed (0 100 kHz, 1 400 kHz, 2 1 MHz, 3 50 kHz), and clients:
// chips to create at load, "BUS:NAME@ADDR[:IRQ],..." (a board's
// description; addresses in hexadecimal).
#include <asm/addrspace.h>
#include <asm/io.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/i2c.h>
#include <ulvek/interrupt.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr int kBuses = 3;
constexpr u32 kBase[kBuses] = {0x10406200, 0x10406240, 0x10406280};
constexpr unsigned kIrq[kBuses] = {36, 37, 38};
constexpr unsigned kWindow = 32;

constexpr u32 REG_ADDR = 0x00, REG_COUNT = 0x04, REG_CTL = 0x08, REG_CMD = 0x0c, REG_STATUS = 0x10, REG_DATA = 0x20;
constexpr u32 ADDR_TEN = 1u << 15;
constexpr u32 CTL_READ = 1u << 0, CTL_NO_START = 1u << 1, CTL_NO_STOP = 1u << 2, CTL_INT_EN = 1u << 3,
              CTL_MORE = 1u << 4;
constexpr u32 CMD_GO = 1, CMD_ABORT = 2;
constexpr u32 ST_DONE = 1u << 1, ST_NACK = 1u << 2, ST_ARB_LOST = 1u << 3;

constinit int speed;
module_param(speed, int, 0444);
MODULE_PARM_DESC(speed, "bus clock: 0 100 kHz, 1 400 kHz, 2 1 MHz, 3 50 kHz");
constinit char* clients;
module_param(clients, charp, 0444);
MODULE_PARM_DESC(clients, "chips to create at load: BUS:NAME@ADDR[:IRQ],... (hexadecimal addresses)");

struct bsc_bus {
    i2c_adapter adapter;
    volatile u8* regs;
    unsigned irq;
    completion done;
    u32 status;  // what the interrupt found
};

constinit bsc_bus* buses[kBuses];

u32 rd(bsc_bus* b, u32 off) { return readl(b->regs + off); }
void wr(bsc_bus* b, u32 off, u32 v) { writel(v, b->regs + off); }

irqreturn_t bsc_interrupt(int, void* cookie) {
    auto* b = static_cast<bsc_bus*>(cookie);
    u32 st = rd(b, REG_STATUS);
    if (!(st & ST_DONE)) return IRQ_RET_NONE;
    b->status = st;
    wr(b, REG_STATUS, ST_DONE | ST_NACK | ST_ARB_LOST);
    complete(&b->done);
    return IRQ_RET_HANDLED;
}

// One chunk; 0, or the error its status means. `addressed`: whether the
// chunk carried the address (a NACK there means nobody answered).
int run_chunk(bsc_bus* b, u32 ctl, u8* data, unsigned n, bool addressed) {
    if (!(ctl & CTL_READ))
        for (unsigned i = 0; i < n; i += 4) {
            u32 w = 0;
            for (unsigned j = 0; j < 4 && i + j < n; ++j) w |= u32(data[i + j]) << (8 * j);
            wr(b, REG_DATA + i, w);
        }
    reinit_completion(&b->done);
    wr(b, REG_COUNT, n);
    wr(b, REG_CTL, ctl | CTL_INT_EN | u32(speed & 3) << 8);
    wr(b, REG_CMD, CMD_GO);
    int timeout = b->adapter.timeout > 0 ? b->adapter.timeout : 1;
    if (!wait_for_completion_timeout(&b->done, static_cast<unsigned long>(timeout))) {
        // A chip holds the clock: let go of the bus and give up.
        wr(b, REG_CMD, CMD_ABORT);
        return -ETIMEDOUT;
    }
    if (b->status & ST_ARB_LOST) return -EAGAIN;
    if (b->status & ST_NACK) return addressed ? -ENXIO : -EIO;
    if (ctl & CTL_READ)
        for (unsigned i = 0; i < n; i += 4) {
            u32 w = rd(b, REG_DATA + i);
            for (unsigned j = 0; j < 4 && i + j < n; ++j) data[i + j] = u8(w >> (8 * j));
        }
    return 0;
}

int run_segment(bsc_bus* b, i2c_segment* seg, bool last) {
    const bool read = seg->flags & SEG_READ;
    wr(b, REG_ADDR, seg->address | ((seg->flags & SEG_TEN) ? ADDR_TEN : 0));
    const u32 dir = read ? CTL_READ : 0;
    unsigned done = 0;
    if (read && (seg->flags & SEG_RECV_LEN)) {
        // The count first, acknowledged: then the bytes it announces
        // (and whatever the caller asked beyond, e.g. a check byte).
        int err = run_chunk(b, dir | CTL_MORE, seg->buffer, 1, true);
        if (err) return err;
        u8 n = seg->buffer[0];
        if (n == 0 || n > SMBUS_BLOCK_MAX) {
            wr(b, REG_CMD, CMD_ABORT);
            return -EPROTO;
        }
        seg->length = static_cast<u16>(seg->length + n);
        done = 1;
    }
    do {
        unsigned n = seg->length - done > kWindow ? kWindow : seg->length - done;
        bool more = done + n < seg->length;
        u32 ctl = dir | (done ? CTL_NO_START : 0) | (more ? CTL_MORE : last ? 0 : CTL_NO_STOP);
        int err = run_chunk(b, ctl, seg->buffer + done, n, done == 0);
        if (err) return err;
        done += n;
    } while (done < seg->length);
    return 0;
}

int bsc_xfer(i2c_adapter* adapter, i2c_segment* segs, int count) {
    auto* b = static_cast<bsc_bus*>(adapter->ops_data);
    for (int i = 0; i < count; ++i) {
        int err = run_segment(b, &segs[i], i == count - 1);
        if (err) return err;
    }
    return count;
}

u32 bsc_functionality(i2c_adapter*) {
    return FUNC_I2C | FUNC_TEN_BIT_ADDR | FUNC_SMBUS_EMUL | FUNC_SMBUS_READ_BLOCK_DATA | FUNC_SMBUS_BLOCK_PROC_CALL;
}

const i2c_xfer_ops bsc_ops = {.master_xfer = bsc_xfer, .smbus_xfer = nullptr, .functionality = bsc_functionality};

// Hexadecimal digits at *p (no prefix needed; "0x" allowed).
bool parse_hex(const char*& p, unsigned& out) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    const char* start = p;
    out = 0;
    for (;; ++p) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        out = out * 16 + unsigned(d);
    }
    return p != start;
}

bool parse_dec(const char*& p, unsigned& out) {
    const char* start = p;
    out = 0;
    for (; *p >= '0' && *p <= '9'; ++p) out = out * 10 + unsigned(*p - '0');
    return p != start;
}

// BUS:NAME@ADDR[:IRQ],...
void create_clients(const char* p) {
    while (p && *p) {
        i2c_board_info info = {};
        unsigned bus, addr, irq = 0;
        bool ok = parse_dec(p, bus) && bus < kBuses && buses[bus] && *p++ == ':';
        unsigned n = 0;
        while (ok && *p && *p != '@' && n + 1 < sizeof(info.type)) info.type[n++] = *p++;
        ok = ok && n && *p++ == '@' && parse_hex(p, addr);
        if (ok && *p == ':') ok = parse_dec(++p, irq);
        ok = ok && (*p == ',' || !*p);
        if (!ok) {
            pr_err("i2c-bsc: bad clients entry at \"%s\"\n", p);
            return;
        }
        info.addr = static_cast<u16>(addr);
        info.irq = static_cast<int>(irq);
        if (addr > 0x7f) info.flags = CLIENT_TEN;
        if (!i2c_new_device(&buses[bus]->adapter, &info)) pr_err("i2c-bsc: no %s at 0x%x on bus %u\n", info.type, addr, bus);
        if (*p == ',') ++p;
    }
}

void remove_bus(int i) {
    bsc_bus* b = buses[i];
    if (!b) return;
    i2c_del_adapter(&b->adapter);
    free_irq(b->irq, b);
    kfree(b);
    buses[i] = nullptr;
}

int bsc_init() {
    for (int i = 0; i < kBuses; ++i) {
        auto* b = static_cast<bsc_bus*>(kzalloc(sizeof(bsc_bus), GFP_KERNEL));
        if (!b) return -ENOMEM;
        // The register space is never cached: the kernel's linear window
        // reaches it.
        b->regs = static_cast<volatile u8*>(phys_to_virt(kBase[i]));
        b->irq = kIrq[i];
        init_completion(&b->done);
        wr(b, REG_CMD, CMD_ABORT);
        int err = request_threaded_irq(b->irq, bsc_interrupt, nullptr, 0, "i2c-bsc", b);
        if (err) {
            kfree(b);
            for (int j = i - 1; j >= 0; --j) remove_bus(j);
            return err;
        }
        i2c_adapter* a = &b->adapter;
        a->owner = THIS_MODULE;
        a->class_ = I2C_CLASS_HWMON;
        a->ops = &bsc_ops;
        a->ops_data = b;
        a->retries = 3;
        a->number = i;
        snprintf(a->name, sizeof(a->name), "BSC I2C master %c", 'A' + i);
        buses[i] = b;
        err = i2c_add_numbered_adapter(a);
        if (err) {
            free_irq(b->irq, b);
            kfree(b);
            buses[i] = nullptr;
            for (int j = i - 1; j >= 0; --j) remove_bus(j);
            return err;
        }
    }
    create_clients(clients);
    return 0;
}

void bsc_exit() {
    for (int i = kBuses - 1; i >= 0; --i) remove_bus(i);
}

}  // namespace

module_init(bsc_init);
module_exit(bsc_exit);
