// What the ATA core's files share among themselves.
#pragma once

#include <ulvek/libata.h>

void __ata_qc_complete(ata_qc* qc);
// Fills a table's empty slots from its parents once (at host start).
void ata_finalize_port_ops(const ata_port_ops* ops);
void ata_port_wait_eh(ata_port* ap);
void ata_port_detach(ata_port* ap);
void ata_eh_qc_complete(ata_qc* qc);
void ata_eh_qc_retry(ata_qc* qc);
// The fast-drain timer's work (its data: the port).
void ata_eh_fastdrain_timerfn(unsigned long data);
// Records an error against a device and decides whether it is slowed
// down; returns the recovery action that asks for.
u32 ata_eh_speed_down(ata_device* dev, u32 eflags, u32 err_mask);
// Adds a record (now) to a device's error ring.
void ata_ering_record(ata_ering* ering, u32 eflags, u32 err_mask);
// Internal commands' time-outs: the current one for a device's command
// (ms), and the next, longer one after it timed out. "libata.ata_probe_timeout"
// (seconds), when not 0, replaces them all.
unsigned long ata_internal_cmd_timeout(const ata_device* dev, u8 cmd);
void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd);
extern int ata_probe_timeout;
// "libata.atapi_passthru16": ATA PASS-THROUGH(16) to a packet device is
// translated, not relayed as a packet.
extern int atapi_passthru16;
// "libata.allow_tpm": trusted-computing commands may be passed through.
extern int libata_allow_tpm;
// The printable name of an ATA command, or none.
const char* ata_get_cmd_descript(u8 command);
// libata.force lookups.
void ata_force_link_limits(ata_link* link);
// The cable the last "libata.force" entry for the port names, if any.
void ata_force_cbl(ata_port* ap);
void ata_force_horkage(ata_device* dev);
unsigned long ata_force_xfermask(ata_device* dev);
// The port behind a SCSI host, and the enabled device behind a SCSI device.
ata_port* ata_shost_port(scsi_host* h);
// The port behind a SCSI host's class device (its sysfs attributes).
ata_port* ata_shost_dev_port(device* dev);
ata_device* ata_scsi_find_dev(ata_port* ap, const scsi_device* sdev);
int ata_scsi_user_scan(scsi_host* shost, u32 channel, u32 id, u64 lun);
int ata_link_nr_enabled(ata_link* link);
// "1.5 Gbps", "3.0 Gbps", "6.0 Gbps" for speeds 1 to 3, else "<unknown>".
const char* sata_spd_string(unsigned spd);
// The type of a port's transport node: its power operations.
extern const device_type ata_port_type;
// Commands to the hardware hold the port's node awake (caller holds the
// port lock). False when it sleeps: it is being woken and the command is
// to be tried again.
bool ata_port_rpm_get(ata_port* ap);
void ata_port_rpm_put(ata_port* ap);
// The taskfile library's pieces its bus-master side shares: selecting a
// device for a command, and the port interrupt and host interrupt with the
// DMA side's per-port routine (`dma_stopped`: the engine was stopped, so a
// busy device broke the protocol).
void ata_sff_select_for_command(ata_port* ap, unsigned device);
unsigned __ata_sff_port_intr(ata_port* ap, ata_qc* qc, bool dma_stopped);
irqreturn_t __ata_sff_interrupt(ata_host* host, unsigned (*port_intr)(ata_port*, ata_qc*));
