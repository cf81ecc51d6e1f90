/* The clean marker that flash_eraseall writes for JFFS2 file systems. */
#ifndef ULVEK_ABI_JFFS2_H
#define ULVEK_ABI_JFFS2_H

#include <@OS@/types.h>

#define JFFS2_MAGIC_BITMASK          0x1985
#define JFFS2_NODE_ACCURATE          0x2000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000
#define JFFS2_NODETYPE_CLEANMARKER   (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 3)

/* On-flash words are wrapped so that they are never mixed up with host
 * integers by accident. */
typedef struct { __u16 v16; } __attribute__((packed)) jint16_t;
typedef struct { __u32 v32; } __attribute__((packed)) jint32_t;

struct jffs2_unknown_node {
	jint16_t magic;
	jint16_t nodetype;
	jint32_t totlen;
	jint32_t hdr_crc;
};

#endif
