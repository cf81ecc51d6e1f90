// A SCSI command in flight: the command block, its data as a scatter
// table, the result word and sense buffer the host driver fills, and the
// callback that hands it back to the mid-layer.
#pragma once

#include <ulvek/list.h>
#include <ulvek/scatterlist.h>
#include <ulvek/workqueue.h>

#include <scsi/scsi.h>
#include <scsi/scsi_device.h>

struct request;

struct scsi_data_buffer {
    scatterlist_table table;
    u32 length;
    int resid;
};

// Recovery flag bits (eh_flags).
constexpr int SCSI_EH_CANCEL_CMD = 0x0001;
constexpr int SCSI_EH_ABORT_SCHEDULED = 0x0002;

// Command flags.
constexpr u32 SCMD_TAGGED = 1u << 0;

struct scsi_command {
    scsi_device* device;
    list_link list;        // in the unit's cmd_list
    list_link eh_entry;    // in the host's eh_cmd_q or a recovery list
    delayed_work abort_work;
    int eh_flags;
    u32 serial_number;
    unsigned long jiffies_at_alloc;
    int retries;
    int allowed;
    u8 prot_op;
    u16 cmd_len;
    dma_data_direction sc_data_direction;
    u8* cmnd;
    scsi_data_buffer sdb;
    scsi_data_buffer* prot_sdb;
    u32 underflow;
    u32 transfersize;
    struct request* request;
    u8* sense_buffer;
    void (*scsi_done)(scsi_command*);
    // Free for the low-level driver.
    struct {
        void* ptr;
        int this_residual;
        int phase;
    } SCp;
    void* host_scribble;
    u32 result;
    u32 flags;
    u8 tag;
    unsigned long driver_data[] __attribute__((aligned(8)));  // template cmd_size bytes
};

// A command block as log text: the opcode's name and its bytes.
int __scsi_format_command(char* buf, size_t size, const u8* cdb, size_t len);

static inline unsigned scsi_sg_count(const scsi_command* c) { return c->sdb.table.used; }
static inline scatterlist* scsi_sglist(scsi_command* c) { return c->sdb.table.first; }
static inline u32 scsi_bufflen(const scsi_command* c) { return c->sdb.length; }
static inline void scsi_set_resid(scsi_command* c, int resid) { c->sdb.resid = resid; }
static inline int scsi_get_resid(const scsi_command* c) { return c->sdb.resid; }
static inline void set_host_byte(scsi_command* c, u8 status) {
    c->result = (c->result & 0xff00ffff) | (static_cast<u32>(status) << 16);
}
static inline void set_driver_byte(scsi_command* c, u8 status) {
    c->result = (c->result & 0x00ffffff) | (static_cast<u32>(status) << 24);
}
static inline void set_msg_byte(scsi_command* c, u8 status) {
    c->result = (c->result & 0xffff00ff) | (static_cast<u32>(status) << 8);
}

// Copies between the command's data and a flat buffer (host drivers that
// move data with the CPU).
static inline size_t scsi_sg_copy_from_buffer(scsi_command* c, const void* buf, size_t len) {
    return sg_copy_from_buffer(scsi_sglist(c), scsi_sg_count(c), buf, len);
}
static inline size_t scsi_sg_copy_to_buffer(scsi_command* c, void* buf, size_t len) {
    return sg_copy_to_buffer(scsi_sglist(c), scsi_sg_count(c), buf, len);
}

extern "C" {
scsi_command* scsi_get_command(scsi_device* s, gfp_t gfp);
void scsi_put_command(scsi_command* c);
void scsi_finish_command(scsi_command* c);
void scsi_cmd_get_serial(scsi_host* h, scsi_command* c);
int scsi_init_io(scsi_command* c);
void scsi_io_completion(scsi_command* c, unsigned good_bytes);
int scsi_dma_map(scsi_command* c);
void scsi_dma_unmap(scsi_command* c);
void* scsi_kmap_atomic_sg(scatterlist* sg, int sg_count, size_t* offset, size_t* len);
void scsi_kunmap_atomic_sg(void* virt);
__printf(3, 4) void scmd_printk(const char* level, const scsi_command* c, const char* fmt, ...);
}
