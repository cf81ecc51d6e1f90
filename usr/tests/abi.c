/* The kernel interface headers of the sysroot against the kernel's record
 * layouts and command numbers. Everything is checked when this compiles;
 * running it only reports so. The build puts the directory of the kernel
 * interface headers on the include path. */
#include <stddef.h>
#include <filter.h>
#include <if_packet.h>
#include <loop.h>
#include <rtnetlink.h>
#include <vt.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include "check.h"

/* Both sides must be constant expressions. The # operator takes the arguments unexpanded, so a
   failure names the macro, such as MEMERASE, and not the expression behind it. */
#define SAME(a, b) _Static_assert((a) == (b), #a " is not " #b)

/* Raw flash. */
SAME(sizeof(struct mtd_info_user), 32);
SAME(sizeof(struct erase_info_user), 8);
SAME(sizeof(struct erase_info_user64), 16);
SAME(sizeof(struct mtd_oob_buf), 12);
SAME(sizeof(struct mtd_oob_buf64), 24);
SAME(sizeof(struct region_info_user), 16);
SAME(sizeof(struct nand_oobinfo), 200);
SAME(sizeof(struct nand_ecclayout_user), 328);
SAME(sizeof(struct mtd_write_req), 48);
SAME(sizeof(struct mtd_ecc_stats), 16);
SAME(offsetof(struct mtd_info_user, flags), 4);
/* A request packs direction in the top 3 bits, record size in the next 13, then a type letter and
   a number. 0x40204D01 is a read (0x40) of 0x20 = 32 bytes, type 'M' (0x4D), number 1. A record of
   the wrong size therefore changes its request as well. */
SAME(MEMGETINFO, 0x40204D01);
SAME(MEMERASE, 0x80084D02);
SAME(MEMWRITEOOB, 0xC00C4D03);
SAME(MEMREADOOB, 0xC00C4D04);
SAME(MEMLOCK, 0x80084D05);
SAME(MEMUNLOCK, 0x80084D06);
SAME(MEMGETREGIONCOUNT, 0x40044D07);
SAME(MEMGETREGIONINFO, 0xC0104D08);
SAME(MEMGETOOBSEL, 0x40C84D0A);
SAME(MEMGETBADBLOCK, 0x80084D0B);
SAME(MEMSETBADBLOCK, 0x80084D0C);
SAME(OTPSELECT, 0x40044D0D);
/* The direction bits say data goes in, though the call reports a count. The value is fixed by the
   interface, so the name is no guide to it. */
SAME(OTPGETREGIONCOUNT, 0x80044D0E);
SAME(OTPGETREGIONINFO, 0x800C4D0F);
SAME(OTPLOCK, 0x400C4D10);
SAME(ECCGETLAYOUT, 0x41484D11);
SAME(ECCGETSTATS, 0x40104D12);
SAME(MTDFILEMODE, 0x20004D13);
SAME(MEMERASE64, 0x80104D14);
SAME(MEMWRITEOOB64, 0xC0184D15);
SAME(MEMREADOOB64, 0xC0184D16);
SAME(MEMISLOCKED, 0x40084D17);
SAME(MEMWRITE, 0xC0304D18);

/* UBI. */
SAME(sizeof(struct ubi_attach_req), 24);
SAME(sizeof(struct ubi_mkvol_req), 152);
SAME(offsetof(struct ubi_mkvol_req, vol_type), 16);
SAME(offsetof(struct ubi_mkvol_req, name_len), 18);
SAME(offsetof(struct ubi_mkvol_req, name), 24);
/* An 8-byte size and a 4-byte volume ID: the record is packed, as alignment would otherwise round
   it up to 16. */
SAME(sizeof(struct ubi_rsvol_req), 12);
/* A 16-byte head and 32 entries of 136 bytes: 16 + 4352 = 4368, or 0x1110. That size needs more
   than 8 bits, so in UBI_IOCRNVOL it runs into the top byte: 0x80 with 0x11 gives 0x91. */
SAME(sizeof(struct ubi_rnvol_req), 4368);
SAME(offsetof(struct ubi_rnvol_req, ents[1].name), 16 + 136 + 8);
SAME(sizeof(struct ubi_leb_change_req), 16);
SAME(sizeof(struct ubi_map_req), 8);
SAME(sizeof(struct ubi_set_vol_prop_req), 16);
SAME(UBI_IOCATT, 0x80186F40);
SAME(UBI_IOCDET, 0x80046F41);
SAME(UBI_IOCMKVOL, 0x80986F00);
SAME(UBI_IOCRMVOL, 0x80046F01);
SAME(UBI_IOCRSVOL, 0x800C6F02);
SAME(UBI_IOCRNVOL, 0x91106F03);
SAME(UBI_IOCVOLUP, 0x80084F00);
SAME(UBI_IOCEBER, 0x80044F01);
SAME(UBI_IOCEBCH, 0x80044F02);
SAME(UBI_IOCEBMAP, 0x80084F03);
SAME(UBI_IOCEBUNMAP, 0x80044F04);
SAME(UBI_IOCEBISMAP, 0x40044F05);
SAME(UBI_IOCSETVOLPROP, 0x80104F06);
SAME(UBI_IOCVOLCRBLK, 0x80804F07);
SAME(UBI_IOCVOLRMBLK, 0x20004F08);

/* Loop devices. */
SAME(sizeof(struct loop_info64), 232);
/* Five 64-bit fields come first, hence 40. */
SAME(offsetof(struct loop_info64, lo_number), 40);
SAME(offsetof(struct loop_info64, lo_file_name), 56);
SAME(offsetof(struct loop_info64, lo_init), 216);

/* Netlink and packet sockets, socket filters, terminals. */
SAME(sizeof(struct nlmsghdr), 16);
SAME(sizeof(struct sockaddr_nl), 12);
SAME(sizeof(struct nlmsgerr), 20);
SAME(sizeof(struct rtattr), 4);
SAME(sizeof(struct rtmsg), 12);
SAME(sizeof(struct ifinfomsg), 16);
SAME(sizeof(struct ifaddrmsg), 8);
SAME(sizeof(struct ndmsg), 12);
SAME(sizeof(struct rtnl_link_stats), 92);
/* Message types run in fours from 16: new, delete, get, set. The low two bits give the action, so
   22 & 3 = 2 is a get and 67 & 3 = 3 a set. */
SAME(RTM_NEWLINK, 16);
SAME(RTM_GETADDR, 22);
SAME(RTM_GETROUTE, 26);
SAME(RTM_NEWNEIGH, 28);
SAME(RTM_NEWRULE, 32);
SAME(RTM_GETNEIGHTBL, 66);
SAME(RTM_SETNEIGHTBL, 67);
SAME(RTM_NEWNSID, 88);
SAME(RTM_GETNSID, 90);
SAME(IFLA_IFNAME, 3);
SAME(IFLA_WIRELESS, 11);
SAME(sizeof(struct tpacket_auxdata), 20);
SAME(sizeof(struct sock_filter), 8);
/* A 2-byte count, two bytes of padding and a 4-byte pointer; this holds for 32-bit programs only. */
SAME(sizeof(struct sock_fprog), 8);
SAME(offsetof(struct sock_fprog, filter), 4);
/* Filter loads at offsets from here up fetch ancillary data instead of packet bytes: -4096 + 56 =
   -4040 loads a random number. */
SAME(SKF_AD_OFF, -4096);
SAME(SKF_AD_RANDOM, 56);
SAME(VT_OPENQRY, 0x5600);
SAME(VT_ACTIVATE, 0x5606);

int main(void)
{
	/* The condition is constant because a mismatch would have left no program to run. */
	CHECK(1, "layouts and numbers are checked at compile time");
	return finish("abi");
}
