// Requests to the boot firmware.
//
// Each request builds its control block on the caller's stack and calls the
// firmware entry directly; requests are made only at start-up on the boot
// CPU with interrupts off, so nothing here needs a lock.
#include <asm/fw/cfe.h>
#include <ulvek/init.h>
#include <ulvek/string.h>

// Saved by the boot entry before the uninitialised data is cleared, so they
// must not live there.
__initdata u32 cfe_handle = 0;
__initdata u32 cfe_entry = 0;
__initdata u32 cfe_seal = 0;

namespace {

using cfe_dispfunc_t = int (*)(long handle, long iocb);

// Kept at the full 64 bits given to cfe_init; only the low word reaches the firmware, since long
// is 32 bits wide here.
constinit u64 cfe_fw_handle = 0;
// Null means no firmware is registered. Both senders test it before calling, and cfe_init with an
// entry of 0 brings that state back.
constinit cfe_dispfunc_t cfe_dispfunc = nullptr;

// Pointers and signed values are sign-extended into the 64-bit fields.
inline s64 ptr64(const void* p) { return static_cast<s64>(reinterpret_cast<long>(p)); }

// Clearing the whole block first is what gives status and the result fields a defined 0 when no
// call is made. psize must be the size of the one plist layout the request uses, or 0 if it has
// none.
inline void iocb_init(cfe_iocb& b, u64 fcode, s64 handle, u64 flags, u64 psize) {
    memset(&b, 0, sizeof(b));
    b.fcode = fcode;
    b.handle = handle;
    b.flags = flags;
    b.psize = psize;
}

// When no entry is registered nothing is sent and the status stays 0.
inline void call(cfe_iocb& b) {
    // The entry's own return value is dropped: requests judge the outcome by the status the
    // firmware writes into the block.
    if (cfe_dispfunc)
        cfe_dispfunc(static_cast<long>(cfe_fw_handle), reinterpret_cast<long>(&b));
}

// Fills the buffer layout and makes the call; the answer stays in b.
void buffer_call(cfe_iocb& b, u64 fcode, int handle, s64 offset, const void* buf, u32 length,
                 u64 ioctlcmd = 0) {
    iocb_init(b, fcode, handle, 0, sizeof(b.plist.buffer));
    b.plist.buffer.offset = offset;
    // A kseg0 address such as 0x80001000 becomes 0xffffffff80001000, the form a 64-bit register
    // holds it in.
    b.plist.buffer.ptr = ptr64(buf);
    b.plist.buffer.length = length;
    b.plist.buffer.ioctlcmd = ioctlcmd;
    call(b);
}

// Gives the negative status on failure, otherwise the transferred count from retlen. Without a
// registered entry both are still 0, so the result is 0.
int buffer_request(u64 fcode, int handle, s64 offset, const void* buf, int length) {
    cfe_iocb b;
    // The cast makes the length zero-extend into its 64-bit field, so it must not be negative: -1
    // would arrive as 4294967295.
    buffer_call(b, fcode, handle, offset, buf, static_cast<u32>(length));
    if (b.status < 0) return static_cast<int>(b.status);
    return static_cast<int>(b.plist.buffer.retlen);
}

int handle_request(u64 fcode, int handle, u64 flags) {
    cfe_iocb b;
    iocb_init(b, fcode, handle, flags, 0);
    call(b);
    return static_cast<int>(b.status);
}

// Only the status comes back here; a value that is read lands directly in the caller's memory
// through the pointers in the block. The index matters to enumeration alone, and the other
// requests pass 0.
int env_request(u64 fcode, int index, const char* name, u64 namelen, const char* val,
                u64 vallen) {
    cfe_iocb b;
    iocb_init(b, fcode, 0, 0, sizeof(b.plist.envbuf));
    b.plist.envbuf.index = index;
    b.plist.envbuf.name = ptr64(name);
    b.plist.envbuf.namelen = namelen;
    b.plist.envbuf.val = ptr64(val);
    b.plist.envbuf.vallen = vallen;
    call(b);
    return static_cast<int>(b.status);
}

int cpu_request(int cpu, u64 cmd, long start, long gp, long sp, long a1) {
    cfe_iocb b;
    iocb_init(b, CFE_CMD_FW_CPUCTL, 0, 0, sizeof(b.plist.cpuctl));
    b.plist.cpuctl.number = cpu;
    b.plist.cpuctl.cmd = cmd;
    b.plist.cpuctl.start = start;
    b.plist.cpuctl.gp = gp;
    b.plist.cpuctl.sp = sp;
    b.plist.cpuctl.a1 = a1;
    call(b);
    return static_cast<int>(b.status);
}

}  // namespace

// Only records the pair and makes no call, so it can be repeated to switch to another entry and
// back. It does not check the entry.
int cfe_init(u64 handle, u32 entry) {
    cfe_fw_handle = handle;
    cfe_dispfunc = reinterpret_cast<cfe_dispfunc_t>(entry);
    return 0;
}

// Sends a block the caller has filled in completely. Unlike the requests built here, it reports a
// missing entry as -1 and otherwise hands back the entry's return value, leaving the block's
// status for the caller to read.
int cfe_iocb_dispatch(cfe_iocb* iocb) {
    if (!cfe_dispfunc) return -1;
    return cfe_dispfunc(static_cast<long>(cfe_fw_handle), reinterpret_cast<long>(iocb));
}

// On a negative status info is left untouched, so its fields are valid only after a result of 0.
int cfe_getfwinfo(cfe_fwinfo* info) {
    cfe_iocb b;
    iocb_init(b, CFE_CMD_FW_GETINFO, 0, 0, sizeof(b.plist.fwinfo));
    call(b);
    if (b.status < 0) return static_cast<int>(b.status);
    info->version = b.plist.fwinfo.version;
    info->totalmem = b.plist.fwinfo.totalmem;
    info->flags = b.plist.fwinfo.flags;
    info->boardid = b.plist.fwinfo.boardid;
    info->bootarea_va = b.plist.fwinfo.bootarea_va;
    info->bootarea_pa = b.plist.fwinfo.bootarea_pa;
    info->bootarea_size = b.plist.fwinfo.bootarea_size;
    return 0;
}

int cfe_exit(int warm, int status) {
    cfe_iocb b;
    // Any nonzero warm is reduced to flag 1: cfe_exit(5, -3) sends flags 1 and status -3.
    iocb_init(b, CFE_CMD_FW_RESTART, 0, warm ? 1 : 0, sizeof(b.plist.exitstat));
    b.plist.exitstat.status = status;
    call(b);
    return static_cast<int>(b.status);
}

// Takes sp before gp, while cpu_request takes gp before sp; the arguments are swapped here on
// purpose. Command 1 starts the CPU, 0 stops it.
int cfe_cpu_start(int cpu, void (*fn)(), long sp, long gp, long a1) {
    return cpu_request(cpu, 1, reinterpret_cast<long>(fn), gp, sp, a1);
}

int cfe_cpu_stop(int cpu) { return cpu_request(cpu, 0, 0, 0, 0, 0); }

// The status is not looked at; without a registered entry the result is 0.
s64 cfe_getticks() {
    cfe_iocb b;
    iocb_init(b, CFE_CMD_FW_GETTIME, 0, 0, sizeof(b.plist.time));
    call(b);
    return b.plist.time.ticks;
}

// The three outputs are written only on success. With no entry registered the result is 0 and all
// three are set to 0.
int cfe_enummem(int index, int flags, u64* start, u64* length, u64* type) {
    cfe_iocb b;
    iocb_init(b, CFE_CMD_FW_MEMENUM, 0, flags, sizeof(b.plist.meminfo));
    b.plist.meminfo.index = index;
    call(b);
    if (b.status < 0) return static_cast<int>(b.status);
    *start = b.plist.meminfo.start;
    *length = b.plist.meminfo.length;
    *type = b.plist.meminfo.type;
    return 0;
}

int cfe_flushcache(int flags) { return handle_request(CFE_CMD_FW_FLUSHCACHE, 0, flags); }

int cfe_getstdhandle(int which) {
    cfe_iocb b;
    // The wanted console handle is selected through the flags field, and the answer replaces the
    // block's handle field, so no parameters are sent.
    iocb_init(b, CFE_CMD_DEV_GETHANDLE, 0, which, 0);
    call(b);
    if (b.status < 0) return static_cast<int>(b.status);
    return static_cast<int>(b.handle);
}

int cfe_open(const char* name) {
    cfe_iocb b;
    // The device name travels as the buffer, its length without the terminator: "uart0" is sent as
    // 5. The new handle comes back in the block's handle field, not in retlen.
    buffer_call(b, CFE_CMD_DEV_OPEN, 0, 0, name, strlen(name));
    if (b.status < 0) return static_cast<int>(b.status);
    return static_cast<int>(b.handle);
}

int cfe_inpstat(int handle) {
    cfe_iocb b;
    // Borrows the exitstat layout for its single field. That inner status is the input state,
    // separate from b.status, which tells whether the request worked.
    iocb_init(b, CFE_CMD_DEV_INPSTAT, handle, 0, sizeof(b.plist.exitstat));
    call(b);
    if (b.status < 0) return static_cast<int>(b.status);
    return static_cast<int>(b.plist.exitstat.status);
}

int cfe_readblk(int handle, s64 offset, unsigned char* buffer, int length) {
    return buffer_request(CFE_CMD_DEV_READ, handle, offset, buffer, length);
}

int cfe_read(int handle, unsigned char* buffer, int length) {
    return cfe_readblk(handle, 0, buffer, length);
}

int cfe_writeblk(int handle, s64 offset, const unsigned char* buffer, int length) {
    return buffer_request(CFE_CMD_DEV_WRITE, handle, offset, buffer, length);
}

int cfe_write(int handle, const unsigned char* buffer, int length) {
    return cfe_writeblk(handle, 0, buffer, length);
}

int cfe_ioctl(int handle, unsigned int command, unsigned char* buffer, int length, int* retlen,
              u64 offset) {
    cfe_iocb b;
    buffer_call(b, CFE_CMD_DEV_IOCTL, handle, offset, buffer, static_cast<u32>(length), command);
    // Stored even when the status is negative, so check the result before using it. A null retlen
    // is allowed.
    if (retlen) *retlen = static_cast<int>(b.plist.buffer.retlen);
    return static_cast<int>(b.status);
}

int cfe_close(int handle) { return handle_request(CFE_CMD_DEV_CLOSE, handle, 0); }

int cfe_getdevinfo(const char* name) {
    cfe_iocb b;
    buffer_call(b, CFE_CMD_DEV_GETINFO, 0, 0, name, strlen(name));
    if (b.status < 0) return static_cast<int>(b.status);
    // The firmware answers in the ioctlcmd field, which was sent as 0.
    return static_cast<int>(b.plist.buffer.ioctlcmd);
}

int cfe_getenv(const char* name, char* dest, int destlen) {
    *dest = '\0';
    // destlen is the full capacity of dest, which must hold at least one byte for the clearing
    // above. With no entry registered this returns 0 and an empty string, so a result of 0 alone
    // does not prove the variable exists.
    return env_request(CFE_CMD_ENV_GET, 0, name, strlen(name), dest, static_cast<u32>(destlen));
}

int cfe_setenv(const char* name, const char* value) {
    return env_request(CFE_CMD_ENV_SET, 0, name, strlen(name), value, strlen(value));
}

// Sends the enumerate code (the setenv code would store into the firmware's
// environment instead of listing it).
int cfe_enumenv(int index, char* name, int namelen, char* value, int valuelen) {
    // Here name is an output too: namelen and valuelen are buffer capacities, not string lengths
    // as in cfe_setenv.
    return env_request(CFE_CMD_ENV_ENUM, index, name, static_cast<u32>(namelen), value,
                       static_cast<u32>(valuelen));
}
