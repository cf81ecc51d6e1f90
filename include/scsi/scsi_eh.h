// Sense data, dispositions and the recovery thread's interface.
#pragma once

#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>

struct scsi_host;

// What a command was before it was borrowed for a recovery command.
struct scsi_eh_save {
    int result;
    u16 cmd_len;
    dma_data_direction data_direction;
    u32 underflow;
    u8 prot_op;
    u8* cmnd;
    scsi_data_buffer sdb;
    request* next_rq;
    u8 eh_cmnd[16];
    scatterlist sense_sgl;
};

// Turns a command into REQUEST SENSE for `sense_bytes` (or into `cmnd`
// without data when 0) and back.
void scsi_eh_prep_cmnd(scsi_command* c, scsi_eh_save* ses, const u8* cmnd, int cmnd_size, unsigned sense_bytes);
void scsi_eh_restore_cmnd(scsi_command* c, scsi_eh_save* ses);
// A reset happened that the host's devices did not see coming: their next
// command expects a unit attention. The caller holds the host lock.
void scsi_report_bus_reset(scsi_host* h, u32 channel);
void scsi_report_device_reset(scsi_host* h, u32 channel, u32 target);

extern "C" {
int scsi_normalize_sense(const u8* sense, int len, scsi_sense_hdr* sshdr);
int scsi_command_normalize_sense(const scsi_command* c, scsi_sense_hdr* sshdr);
const u8* scsi_sense_desc_find(const u8* sense, int len, int desc_type);
int scsi_get_sense_info_fld(const u8* sense, int len, u64* info);
void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq);
int scsi_decide_disposition(scsi_command* c);
int scsi_check_sense(scsi_command* c);
int scsi_noretry_cmd(scsi_command* c);
int scsi_eh_scmd_add(scsi_command* c, int eh_flag);
void scsi_eh_wakeup(scsi_host* h);
void scsi_schedule_eh(scsi_host* h);
int scsi_error_handler(void* data);
int scsi_times_out(request* rq);
int scsi_block_when_processing_errors(scsi_device* s);
void scmd_eh_abort_handler(work_item* w);
void scsi_eh_ready_devs(scsi_host* h, list_link* work_q, list_link* done_q);
void scsi_eh_flush_done_q(list_link* done_q);
void scsi_eh_finish_cmd(scsi_command* c, list_link* done_q);
}
