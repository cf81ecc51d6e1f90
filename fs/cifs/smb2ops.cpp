// The dialect tables: what differs between SMB 2.0, 2.1, 3.0 and 3.02.
#include "cifsglob.h"

namespace cifs {

constinit const smb_version_operations smb20_operations = {
    .calc_signature = smb2_calc_signature,
    .generate_smb3signingkey = nullptr,
    .validate_negotiate = nullptr,
    .smb1 = false,
};
constinit const smb_version_operations smb21_operations = {
    .calc_signature = smb2_calc_signature,
    .generate_smb3signingkey = nullptr,
    .validate_negotiate = nullptr,
    .smb1 = false,
};
constinit const smb_version_operations smb30_operations = {
    .calc_signature = smb3_calc_signature,
    .generate_smb3signingkey = generate_smb3signingkey,
    .validate_negotiate = smb3_validate_negotiate,
    .smb1 = false,
};

namespace {
constexpr smb_version_values smb2_values(const char* label, u16 code, u32 caps, u32 lease_len) {
    return {label, code, caps, 0, 2, 1, 4, 68, 120, 84, 0x000A, 0, 0x00100000, 0x00200000, 3, 2, lease_len};
}
}  // namespace

constinit const smb_version_values smb20_values = smb2_values("2.0", 0x0202, 0, 56);
constinit const smb_version_values smb21_values = smb2_values("2.1", 0x0210, 0, 56);
constinit const smb_version_values smb30_values = smb2_values("3.0", 0x0300, 7, 80);
constinit const smb_version_values smb302_values = smb2_values("3.02", 0x0302, 7, 80);

}  // namespace cifs
