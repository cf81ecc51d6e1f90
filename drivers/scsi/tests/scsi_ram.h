// A SCSI host of the test image whose targets are RAM: disks of any block
// size and capacity (only the first megabytes are backed), whose answers
// a suite can change and into which it can inject sense data, busy
// answers, lost commands (time-outs) and failing recovery steps.
#pragma once

#include <ulvek/list.h>
#include <ulvek/spinlock.h>

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_host.h>

struct scsi_ram_lun {
    u32 channel = 0, id = 0;
    u64 lun = 0;
    u8 type = TYPE_DISK;
    u8 version = 6;           // SPC-4: READ CAPACITY(16) first
    bool removable = false;
    bool write_protect = false;
    bool wce = true;
    bool rcd = false;
    bool medium = true;
    bool report_no_caching_page = false;
    bool ato = false;  // the control page's application-tag-owner bit
    u16 mode_bd_claim = 0;  // a block-descriptor length MODE SENSE claims without sending one
    u32 block_size = 512;
    u64 blocks = 2048;
    // Logical block provisioning: LBPME (and LBPRZ) in READ CAPACITY(16),
    // the provisioning page with its byte 5 (LBPU 0x80, LBPWS 0x40, LBPWS10
    // 0x20) when lbp_page, the UNMAP limit in the block-limits page.
    // Unmapped blocks read back as zeros.
    bool lbpme = false, lbprz = false, lbp_page = false;
    u8 lbp_flags = 0;
    u32 max_unmap_blocks = 0;
    bool write_same = true;  // WRITE SAME answered (else invalid opcode)
    u64 unmap_lba = 0;       // the last range unmapped or written same
    u32 unmap_blocks = 0;
    u8 unmap_list[24] = {};  // the last UNMAP parameter list
    u16 vpd83_len = 0;       // a long identification page of this many bytes (0: 16 bytes)
    u32 vpd83_reads = 0;
    const char* vendor = "ULVEK";
    const char* model = "RAM DISK";
    // Backing store: the first backed_bytes of the medium; reads past it
    // see zeroes, writes past it are dropped.
    u8* data = nullptr;
    u32 backed_bytes = 0;
    // Injections, consumed one command at a time by the commands they match
    // (opcode 0xff: any command).
    u8 inject_opcode = 0xff;
    int inject_sense_count = 0;
    u8 inject_key = 0, inject_asc = 0, inject_ascq = 0;
    u64 inject_info = 0;       // the failing block (medium errors)
    int inject_timeout_count = 0;  // commands that never complete
    int inject_busy_count = 0;     // commands answered with inject_busy_status
    u8 inject_busy_status = SAM_STAT_BUSY;  // or SAM_STAT_TASK_SET_FULL
    int inject_host_count = 0;     // commands answered with inject_host_byte as their host byte
    u8 inject_host_byte = 0;
    int inject_refuse_count = 0;   // commands refused by queuecommand with inject_refuse_code
    int inject_refuse_code = 0;    // a busy code, or any other non-zero return
    // What the target saw.
    u32 commands = 0;
    u32 reads = 0, writes = 0, flushes = 0, turs = 0, unmaps = 0, write_sames = 0;
    u8 last_opcode = 0;
    u8 last_cdb[16] = {};
    u32 opcode_seen[256] = {};  // commands by opcode
    u8 prevent = 0;             // the last ALLOW_MEDIUM_REMOVAL's prevent byte
};

struct scsi_ram_host {
    scsi_host* shost = nullptr;
    spinlock lock = SPINLOCK_UNLOCKED;  // guards: the luns' injections and counters, held
    scsi_ram_lun* luns[16] = {};
    unsigned nluns = 0;
    list_link held;            // commands lost on purpose, until aborted or reset
    // Recovery: which steps work, and how often each was asked.
    bool abort_ok = true, device_reset_ok = true, target_reset_ok = true, bus_reset_ok = true, host_reset_ok = true;
    u32 aborts = 0, device_resets = 0, target_resets = 0, bus_resets = 0, host_resets = 0;
    int pm_usage_at_reset = -1;  // the host's runtime-power usage count at the last reset
    u32 commands = 0, commands_while_suspended = 0;  // all, and those that came while runtime-suspended
    // A unit reset makes the unit answer UNIT ATTENTION 29/00 once, as real ones do.
    bool ua_after_reset = true;
};

// A host with the given units (copied by pointer: they must outlive it),
// registered and scanned; null on failure. max_id and max_lun bound the scan.
// With track_queue_depth, the host lets the mid-layer follow queue-full answers.
scsi_ram_host* scsi_ram_create(scsi_ram_lun* const* luns, unsigned n, u32 max_id = 4, u64 max_lun = 8,
                               int can_queue = 8, s16 cmd_per_lun = 4, bool track_queue_depth = false);
void scsi_ram_destroy(scsi_ram_host* rh);
// Backs the first bytes of a unit with zeroed memory.
bool scsi_ram_back(scsi_ram_lun* l, u32 bytes);
void scsi_ram_free(scsi_ram_lun* l);
// Completes every held command as the driver finally would (or not).
unsigned scsi_ram_held(scsi_ram_host* rh);
