// Early consoles: a polled UART set up from "earlycon=" (or a "console="
// naming the UART by its address) before any driver exists, registered as
// a boot console that gives way to the real console.
#include <asm/ioremap.h>
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/serial_core.h>
#include <ulvek/string.h>

namespace {

// The clock option-given UARTs are assumed to run from (115200 base rate).
constexpr unsigned EARLY_UARTCLK = 1843200;

constinit console early_con = {
    .name = "uart",
    .flags = CONSOLE_F_REPLAY | CONSOLE_F_BOOT,
    .index = -1,
};

constinit early_uart_device early_console_dev = {.con = &early_con};

// One access form: "mmio," "mmio32," "io," or a bare "0x" address.
bool parse_address(early_uart_device* device, const char* s, const char** rest) {
    uart_port* port = &device->port;
    char* end;
    if (!strncmp(s, "mmio,", 5)) {
        port->iotype = SERIAL_IO_MEM;
        port->mapbase = static_cast<resource_size_t>(simple_strtoull(s + 5, &end, 0));
    } else if (!strncmp(s, "mmio32,", 7)) {
        port->iotype = SERIAL_IO_MEM32;
        port->mapbase = static_cast<resource_size_t>(simple_strtoull(s + 7, &end, 0));
        port->regshift = 2;
    } else if (!strncmp(s, "io,", 3)) {
        port->iotype = SERIAL_IO_PORT;
        port->iobase = simple_strtoul(s + 3, &end, 0);
    } else if (!strncmp(s, "0x", 2)) {
        port->iotype = SERIAL_IO_MEM;
        port->mapbase = static_cast<resource_size_t>(simple_strtoull(s, &end, 0));
    } else {
        return false;
    }
    *rest = end;
    return true;
}

}  // namespace

void* __init earlycon_map(resource_size_t paddr, unsigned long size) {
    void* base = ioremap_nocache(paddr, size);
    if (!base) pr_err("%s: Couldn't map 0x%llx\n", __func__, static_cast<unsigned long long>(paddr));
    return base;
}

int __init setup_earlycon(char* buf, const char* match, int (*setup)(early_uart_device*, const char*)) {
    if (!buf || !match || !setup) return 0;
    size_t len = strlen(match);
    if (strncmp(buf, match, len) != 0) return 0;
    if (buf[len] && buf[len] != ',') return 0;  // another handler's name
    early_uart_device* device = &early_console_dev;
    const char* options = buf[len] == ',' ? buf + len + 1 : buf + len;
    const char* rest;
    if (parse_address(device, options, &rest)) {
        uart_port* port = &device->port;
        port->uartclk = EARLY_UARTCLK;
        if (*rest == ',') {
            ++rest;
            device->baud = static_cast<unsigned>(simple_strtoul(rest, nullptr, 0));
            size_t n = strcspn(rest, " ");
            if (n >= sizeof(device->options)) n = sizeof(device->options) - 1;
            memcpy(device->options, rest, n);
            device->options[n] = '\0';
        }
        if (port->iotype == SERIAL_IO_MEM || port->iotype == SERIAL_IO_MEM32)
            pr_info("Early serial console at MMIO%s 0x%llx (options '%s')\n",
                    port->iotype == SERIAL_IO_MEM32 ? "32" : "", static_cast<unsigned long long>(port->mapbase),
                    device->options);
        else
            pr_info("Early serial console at I/O port 0x%lx (options '%s')\n", port->iobase, device->options);
        options = nullptr;
        if (port->mapbase) port->membase = static_cast<u8*>(earlycon_map(port->mapbase, 64));
    }
    // An unknown form reaches the set-up with no address: it installs no
    // write routine and nothing is registered.
    early_con.data = device;
    int err = setup(device, options);
    if (err < 0) return err;
    if (!early_con.write) return -ENODEV;
    register_console(&early_con);
    return 0;
}
