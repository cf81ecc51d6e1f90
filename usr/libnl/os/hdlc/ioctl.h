/* Stand-in for the serial-line interface header that the netlink library's
 * copy of the interface-request header includes: the box has no such
 * lines, so only the record names its union points at are declared. */
#ifndef ULVEK_LIBNL_HDLC_IOCTL_H
#define ULVEK_LIBNL_HDLC_IOCTL_H
typedef struct raw_hdlc_proto raw_hdlc_proto;
typedef struct cisco_proto cisco_proto;
typedef struct fr_proto fr_proto;
typedef struct fr_proto_pvc fr_proto_pvc;
typedef struct fr_proto_pvc_info fr_proto_pvc_info;
typedef struct sync_serial_settings sync_serial_settings;
typedef struct te1_settings te1_settings;
#endif
