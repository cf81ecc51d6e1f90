// Messages about units and commands: the unit's device prefix, the disk
// name and tag, and command blocks, results and sense data as numbers.
// Lines are assembled on the stack, so printing never allocates.
#include <ulvek/blkdev.h>
#include <ulvek/genhd.h>
#include <ulvek/kernel.h>
#include <ulvek/string.h>

#include "scsi_priv.h"

namespace {

// Counts the terminator, so a line holds at most 127 characters of text.
constexpr size_t LOG_BUF = 128;

// Appends formatted text; the line is cut at the buffer's end.
struct line {
    // Not initialised: it becomes a valid string with the first write, so something must be
    // appended before it is printed.
    char buf[LOG_BUF];
    size_t len = 0;
    // The format is argument 2 because the implicit object pointer of a member function counts as
    // argument 1.
    __printf(2, 3) void add(const char* fmt, ...) {
        if (len >= LOG_BUF - 1) return;
        va_list ap;
        va_start(ap, fmt);
        // vscnprintf returns the characters actually stored, without the terminator, so len stays
        // on the terminator and the next add overwrites it.
        int n = vscnprintf(buf + len, LOG_BUF - len, fmt, ap);
        va_end(ap);
        len += static_cast<size_t>(n);
    }
};

// Each part is optional: without a request neither appears, and a negative tag is left out.
void cmd_prefix(line* l, const scsi_command* c) {
    if (const char* name = scsi_cmd_disk_name(c)) l->add("[%s] ", name);
    if (c->request && c->request->tag >= 0) l->add("tag#%d ", c->request->tag);
}

bool has_service_action(u8 op) {
    switch (op) {
    case 0x5e: case 0x5f: case 0x83: case 0x84: case 0x9d: case 0x9e: case 0x9f: case 0xa3: case 0xa4: case 0xa9:
    case 0xab:
        return true;
    default:
        return false;
    }
}

// For a variable length command byte 7 is read before the length is known, so at least eight bytes
// must be readable.
void opcode_text(line* l, const u8* cdb) {
    u8 op = cdb[0];
    if (op == VARIABLE_LENGTH_CMD) {
        // Byte 7 counts what follows the first eight bytes: 0x18 gives 24 + 8 = 32. The service
        // action sits in bytes 8 and 9, so a total under 10 has none to print.
        int len = cdb[7] + 8;
        if (len < 10)
            l->add("short variable length command, len=%d", len);
        else
            l->add("opcode=0x%x, sa=0x%x", op, get_be16(&cdb[8]));
    } else if (has_service_action(op)) {
        // The service action is the low five bits of byte 1; 0xf0 there prints as sa=0x10.
        l->add("opcode=0x%x, sa=0x%x", op, cdb[1] & 0x1f);
    } else {
        l->add("opcode=0x%x%s", op, op >= 0xc0 ? " (vendor)" : (op >= 0x60 && op <= 0x7d) ? " (reserved)" : "");
    }
}

void print_sense_lines(const scsi_device* s, const char* name, const scsi_sense_hdr* h, const scsi_command* c) {
    line a;
    if (c) cmd_prefix(&a, c);
    // An odd response code means deferred, and 0x72 or above means descriptor format: 0x71 prints
    // "[deferred] ", 0x73 prints both marks.
    a.add("Sense Key : 0x%x %s%s", h->sense_key, (h->response_code >= 0x70 && (h->response_code & 1)) ? "[deferred] " : "[current] ",
          h->response_code >= 0x72 ? "[descriptor] " : "");
    // With a command, cmd_prefix has already written the disk name, so null is passed to keep it
    // from appearing twice.
    sdev_prefix_printk(KERN_INFO, s, c ? nullptr : name, "%s\n", a.buf);
    line b;
    if (c) cmd_prefix(&b, c);
    b.add("%sASC=0x%x %sASCQ=0x%x ", h->asc >= 0x80 ? "<<vendor>>" : "", h->asc, h->ascq >= 0x80 ? "<<vendor>>" : "",
          h->ascq);
    sdev_prefix_printk(KERN_INFO, s, c ? nullptr : name, "%s\n", b.buf);
}

// Fallback for sense data that could not be decoded: sixteen bytes a row, and no output when len
// is 0.
void dump_sense(const scsi_device* s, const char* name, const u8* sense, int len, const scsi_command* c) {
    for (int i = 0; i < len; i += 16) {
        line l;
        if (c) cmd_prefix(&l, c);
        for (int k = i; k < len && k < i + 16; k++) l.add("%02x ", sense[k]);
        sdev_prefix_printk(KERN_INFO, s, c ? nullptr : name, "%s\n", l.buf);
    }
}

}  // namespace

const char* scsi_cmd_disk_name(const scsi_command* c) {
    return c->request && c->request->disk ? c->request->disk->name : nullptr;
}

// A null device drops the message silently.
void sdev_prefix_printk(const char* level, const scsi_device* s, const char* name, const char* fmt, ...) {
    if (!s) return;
    line l;
    if (name) l.add("[%s] ", name);
    va_list ap;
    va_start(ap, fmt);
    if (l.len < LOG_BUF - 1) l.len += static_cast<size_t>(vscnprintf(l.buf + l.len, LOG_BUF - l.len, fmt, ap));
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
    dev_printk(level, &s->sdev_gendev, "%s", l.buf);
}

void scmd_printk(const char* level, const scsi_command* c, const char* fmt, ...) {
    if (!c || !c->cmnd) return;
    line l;
    cmd_prefix(&l, c);
    va_list ap;
    va_start(ap, fmt);
    if (l.len < LOG_BUF - 1) l.len += static_cast<size_t>(vscnprintf(l.buf + l.len, LOG_BUF - l.len, fmt, ap));
    va_end(ap);
    dev_printk(level, &c->device->sdev_gendev, "%s", l.buf);
}

// Whole bytes only: one more goes in while the caller's buffer has room for
// its three characters and the terminator.
int __scsi_format_command(char* buf, size_t size, const u8* cdb, size_t len) {
    line l;
    opcode_text(&l, cdb);
    size_t off = static_cast<size_t>(scnprintf(buf, size, "%s", l.buf));
    size_t n = scsi_command_size(cdb);
    if (n > len) n = len;
    for (size_t i = 0; i < n && size > off + 3; i++)
        off += static_cast<size_t>(scnprintf(buf + off, size - off, " %02x", cdb[i]));
    return static_cast<int>(off);
}

void scsi_print_command(const scsi_command* c) {
    if (!c->cmnd) return;
    line l;
    cmd_prefix(&l, c);
    l.add("CDB: ");
    opcode_text(&l, c->cmnd);
    unsigned n = scsi_command_size(c->cmnd);
    if (n <= 16) {
        l.add(" ");
        for (unsigned i = 0; i < n; i++) l.add(i ? " %02x" : "%02x", c->cmnd[i]);
        dev_printk(KERN_INFO, &c->device->sdev_gendev, "%s\n", l.buf);
        return;
    }
    dev_printk(KERN_INFO, &c->device->sdev_gendev, "%s\n", l.buf);
    // Longer commands get rows after the opcode line, each with its own prefix so it can be
    // matched to its command. The offset is hex: 32 bytes give CDB[00] and CDB[10].
    for (unsigned k = 0; k < n; k += 16) {
        line r;
        cmd_prefix(&r, c);
        r.add("CDB[%02x]: ", k);
        for (unsigned i = k; i < n && i < k + 16; i++) r.add(i == k ? "%02x" : " %02x", c->cmnd[i]);
        dev_printk(KERN_INFO, &c->device->sdev_gendev, "%s\n", r.buf);
    }
}

void scsi_print_result(const scsi_command* c, const char* msg, int disposition) {
    line l;
    cmd_prefix(&l, c);
    if (msg) l.add("%s: ", msg);
    // The disposition is not turned into a name; any value prints as a number after UNKNOWN.
    l.add("UNKNOWN(0x%02x) Result: hostbyte=0x%02x driverbyte=0x%02x", disposition, host_byte(c->result),
          driver_byte(c->result));
    dev_printk(KERN_INFO, &c->device->sdev_gendev, "%s\n", l.buf);
}

void scsi_print_sense_hdr(const scsi_device* s, const char* name, const scsi_sense_hdr* h) {
    print_sense_lines(s, name, h, nullptr);
}

void __scsi_print_sense(const scsi_device* s, const char* name, const u8* sense, int len) {
    scsi_sense_hdr h;
    // If no header can be decoded, the raw bytes are printed instead so the data still reaches the
    // log.
    if (scsi_normalize_sense(sense, len, &h))
        print_sense_lines(s, name, &h, nullptr);
    else
        dump_sense(s, name, sense, len, nullptr);
}

void scsi_print_sense(const scsi_command* c) {
    scsi_sense_hdr h;
    // The command does not supply a sense length here, so the whole buffer is examined and, on
    // failure, dumped in full.
    if (scsi_normalize_sense(c->sense_buffer, SCSI_SENSE_BUFFERSIZE, &h))
        print_sense_lines(c->device, nullptr, &h, c);
    else
        dump_sense(c->device, nullptr, c->sense_buffer, SCSI_SENSE_BUFFERSIZE, c);
}
