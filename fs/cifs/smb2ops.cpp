// The dialect tables: what differs between SMB 2.0, 2.1, 3.0 and 3.02.
#include "cifsglob.h"

namespace cifs {

#define SMB2_COMMON_OPS(signature, keygen, validate, falloc, mtu, oplock_level, qfs)                                                    \
    .smb1 = false, .sign_rqst = smb2_sign_rqst, .verify_signature = smb2_verify_signature,              \
    .calc_signature = signature, .status_to_errno = map_smb2_to_ulvek_error,                             \
    .check_message = smb2_check_message, .is_valid_oplock_break = smb2_is_valid_oplock_break,           \
    .negotiate = SMB2_negotiate, .sess_setup = SMB2_sess_setup, .logoff = SMB2_logoff, .tcon = SMB2_tcon, \
    .tdis = SMB2_tdis, .generate_smb3signingkey = keygen, .validate_negotiate = validate, .open = SMB2_open, \
    .close = SMB2_close, .flush = SMB2_flush, .query_info = SMB2_query_info, .queryfs = SMB2_QFS_info,   \
    .set_info = SMB2_set_info_raw, .read = SMB2_read, .write = SMB2_write,                               \
    .mand_lock = SMB2_lock, .mand_lockv = SMB2_lockv, .rename_path = smb2_rename_path, .rename_noreplace = smb2_rename_noreplace, .create_hardlink = smb2_create_hardlink, .query_symlink = smb2_query_symlink, .query_dir_first = smb2_query_dir_first, .query_dir_next = smb2_query_dir_next,                    \
    .close_dir = smb2_close_dir, .oplock_response = SMB2_oplock_response, .echo = SMB2_echo,     \
    .fallocate = falloc, .async_readv = smb2_async_readv, .async_writev = smb2_async_writev,                  \
    .read_rsp_valid = smb2_read_rsp_valid, .read_data_offset = smb2_read_data_offset,                     \
    .read_data_length = smb2_read_data_length, .write_rsp_count = smb2_write_rsp_count,                   \
    .send_cancel = smb2_send_cancel, .set_compression = SMB2_set_compression, .clone_range = smb2_clone_range, .query_path_info = smb2_query_path_info, \
    .wait_mtu_credits = mtu, .print_stats = smb2_print_stats, .clear_stats = smb2_clear_stats,                 \
    .set_oplock_level = oplock_level, .qfs_tcon = qfs

constinit const smb_version_operations smb20_operations = {
    SMB2_COMMON_OPS(smb2_calc_signature, nullptr, nullptr, nullptr, nullptr, smb21_set_oplock_level, smb2_qfs_tcon)};
constinit const smb_version_operations smb21_operations = {SMB2_COMMON_OPS(
    smb2_calc_signature, nullptr, nullptr, nullptr, smb2_wait_mtu_credits, smb21_set_oplock_level, smb2_qfs_tcon)};
constinit const smb_version_operations smb30_operations = {
    SMB2_COMMON_OPS(smb3_calc_signature, generate_smb3signingkey, smb3_validate_negotiate, smb3_fallocate,
                    smb2_wait_mtu_credits, smb3_set_oplock_level, smb3_qfs_tcon),
    .dump_share_caps = smb2_dump_share_caps};

// The open has already turned an oplock level or a lease state into
// cache_* bits, so 2.0's levels and 2.1's leases set the inode alike.
void smb21_set_oplock_level(cifsInodeInfo* ci, u32 oplock, u32, bool*) {
    if (oplock == SMB2_OPLOCK_NOCHANGE) return;
    write_once(ci->cache_level, oplock & (CIFS_CACHE_READ | CIFS_CACHE_HANDLE | CIFS_CACHE_WRITE));
}

// SMB 3 leases carry an epoch that the server raises with each change of
// the lease's state. A second open of the inode that finds it raised by
// more than the change it sees means a change (a break) passed unseen,
// and the pages cached under the old state may be stale.
void smb3_set_oplock_level(cifsInodeInfo* ci, u32 oplock, u32 epoch, bool* purge) {
    constexpr u32 r = CIFS_CACHE_READ, rh = CIFS_CACHE_READ | CIFS_CACHE_HANDLE,
                  rhw = CIFS_CACHE_READ | CIFS_CACHE_HANDLE | CIFS_CACHE_WRITE;
    const u32 old = read_once(ci->cache_level);
    smb21_set_oplock_level(ci, oplock, epoch, purge);
    if (!purge) return;
    *purge = false;
    const u32 now = read_once(ci->cache_level);
    const u32 d = epoch - ci->lease_epoch;
    if (old == r) {
        if (now == r && d) *purge = true;
        else if ((now == rh || now == rhw) && d >= 2) *purge = true;
        else if (now == 0 && d) *purge = true;
    } else if (old == rh) {
        if (now == rh && d) *purge = true;
        else if (now == rhw && d >= 2) *purge = true;
    }
    ci->lease_epoch = epoch;
}

namespace {
constexpr smb_version_values smb2_values(const char* label, u16 code, u32 caps, u32 lease_len) {
    return {label, code, caps, 0, 2, 1, 4, 68, 120, 84, 0x000A, 0, 0x00100000, 0x00200000, 3, 2, lease_len};
}
}  // namespace

constinit const smb_version_values smb1_values = {"1.0", 0, 0, 0x10, 0, 1, 0, 37, 88, 63, 0x24, 0x00800000,
                                                  0x210, 0x8, 4, 8, 0};
constinit const smb_version_values smb20_values = smb2_values("2.0", 0x0202, 0, 56);
constinit const smb_version_values smb21_values = smb2_values("2.1", 0x0210, 0, 56);
constinit const smb_version_values smb30_values = smb2_values("3.0", 0x0300, 7, 80);
constinit const smb_version_values smb302_values = smb2_values("3.02", 0x0302, 7, 80);

}  // namespace cifs
