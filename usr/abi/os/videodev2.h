/* Video capture and output nodes (/dev/videoN, /dev/vqx-subdevN): the
 * records and request numbers of the video-capture core, with the o32
 * layouts the kernel copies. Times in these records are the kernel's 32-bit
 * seconds, whatever width the C library gives time_t. */
#ifndef ULVEK_ABI_VIDEODEV2_H
#define ULVEK_ABI_VIDEODEV2_H

#include <sys/ioctl.h>
#include <@OS@/types.h>

/* These bound two arrays' worth of indexes: buffers in a queue are numbered from 0 to 31, and a
   multi-planar frame has at most eight planes. The second value also sizes plane_fmt in
   v4l2_pix_format_mplane, so changing it would change the layout of that record. */
#define VIDEO_MAX_FRAME 32
#define VIDEO_MAX_PLANES 8

/* The first character lands in the lowest byte: 'Y','U','Y','V' gives 0x56595559, so the code
   reads in order in memory only on a little-endian machine. Each character is widened to __u32
   before its shift, which keeps the shift by 24 out of the sign bit of an int. */
#define v4l2_fourcc(a, b, c, d) \
	((__u32)(a) | ((__u32)(b) << 8) | ((__u32)(c) << 16) | ((__u32)(d) << 24))
/* ASCII characters leave the top bit of the fourth byte clear, so bit 31 is free to mark the
   big-endian variant of a format. 'Y','1','6',' ' is 0x20363159 and becomes 0xa0363159. The mark
   is part of the code, so the two values compare as different formats. */
#define v4l2_fourcc_be(a, b, c, d) (v4l2_fourcc(a, b, c, d) | (1U << 31))

/* How the lines of the two fields of an interlaced picture lie in a buffer. ANY is a request that
   leaves the choice to the driver, which answers with one of the other values. With TOP, BOTTOM or
   ALTERNATE a buffer holds a single field, so its height is that of a field, not of the whole
   frame. */
enum v4l2_field {
	V4L2_FIELD_ANY = 0,
	V4L2_FIELD_NONE = 1,
	V4L2_FIELD_TOP = 2,
	V4L2_FIELD_BOTTOM = 3,
	V4L2_FIELD_INTERLACED = 4,
	/* TB and BT give the order of the fields: top first or bottom first. The SEQ pair stores one
	   whole field after the other, while the INTERLACED pair at 8 and 9 weaves their lines
	   together. */
	V4L2_FIELD_SEQ_TB = 5,
	V4L2_FIELD_SEQ_BT = 6,
	V4L2_FIELD_ALTERNATE = 7,
	V4L2_FIELD_INTERLACED_TB = 8,
	V4L2_FIELD_INTERLACED_BT = 9,
};

/* The buffer type selects the queue and also the union member in use elsewhere: VIDEO_CAPTURE goes
   with fmt.pix and parm.capture, VIDEO_CAPTURE_MPLANE with fmt.pix_mp and the planes pointer in
   v4l2_buffer. A record filled through one member but labelled with another type is read with the
   wrong layout. */
enum v4l2_buf_type {
	V4L2_BUF_TYPE_VIDEO_CAPTURE = 1,
	V4L2_BUF_TYPE_VIDEO_OUTPUT = 2,
	V4L2_BUF_TYPE_VIDEO_OVERLAY = 3,
	V4L2_BUF_TYPE_VBI_CAPTURE = 4,
	V4L2_BUF_TYPE_VBI_OUTPUT = 5,
	V4L2_BUF_TYPE_SLICED_VBI_CAPTURE = 6,
	V4L2_BUF_TYPE_SLICED_VBI_OUTPUT = 7,
	V4L2_BUF_TYPE_VIDEO_OUTPUT_OVERLAY = 8,
	V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE = 9,
	V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE = 10,
	V4L2_BUF_TYPE_SDR_CAPTURE = 11,
};

/* Says who provides the memory, and with it which member of the unions in v4l2_buffer and
   v4l2_plane counts: an offset for MMAP, userptr for USERPTR, fd for DMABUF. The same value has to
   be used when buffers are requested and when they are queued. */
enum v4l2_memory {
	V4L2_MEMORY_MMAP = 1,
	V4L2_MEMORY_USERPTR = 2,
	V4L2_MEMORY_OVERLAY = 3,
	V4L2_MEMORY_DMABUF = 4,
};

enum v4l2_colorspace {
	V4L2_COLORSPACE_DEFAULT = 0,
	V4L2_COLORSPACE_SMPTE170M = 1,
	V4L2_COLORSPACE_SMPTE240M = 2,
	V4L2_COLORSPACE_REC709 = 3,
	V4L2_COLORSPACE_BT878 = 4,
	V4L2_COLORSPACE_470_SYSTEM_M = 5,
	V4L2_COLORSPACE_470_SYSTEM_BG = 6,
	V4L2_COLORSPACE_JPEG = 7,
	V4L2_COLORSPACE_SRGB = 8,
};

/* Arbitrates between several open handles on one device: a handle with a lower priority than the
   highest one in force is refused changes. DEFAULT is an alias of INTERACTIVE, so both are 2 and
   cannot be separate cases of one switch. */
enum v4l2_priority {
	V4L2_PRIORITY_UNSET = 0,
	V4L2_PRIORITY_BACKGROUND = 1,
	V4L2_PRIORITY_INTERACTIVE = 2,
	V4L2_PRIORITY_RECORD = 3,
	V4L2_PRIORITY_DEFAULT = V4L2_PRIORITY_INTERACTIVE,
};

enum v4l2_tuner_type {
	V4L2_TUNER_RADIO = 1,
	V4L2_TUNER_ANALOG_TV = 2,
	V4L2_TUNER_DIGITAL_TV = 3,
	V4L2_TUNER_ADC = 4,
	V4L2_TUNER_RF = 5,
};

/* The corner is signed and the size is not, so a rectangle may begin left of or above the origin.
   Cast width or height before mixing them with left or top: in C, -8 plus an unsigned 4 wraps to
   4294967292 instead of giving -4. */
struct v4l2_rect {
	__s32 left;
	__s32 top;
	__u32 width;
	__u32 height;
};

/* Where this holds a frame period it is in seconds per frame, not frames per second: 30 frames a
   second is 1/30, and 29.97 is 1001/30000. Check the denominator before dividing, since a record
   that was merely cleared holds 0/0. */
struct v4l2_fract {
	__u32 numerator;
	__u32 denominator;
};

/* The kernel's time stamps: 32-bit seconds and their fraction. */
struct v4l2_timeval32 {
	/* long is 32 bits wide under o32. Using the C library's struct timeval here instead would,
	   with a 64-bit time_t, change the size of v4l2_buffer and thereby the request numbers built
	   from it. */
	long tv_sec;
	long tv_usec;
};
struct v4l2_timespec32 {
	long tv_sec;
	long tv_nsec;
};

/* ---- capabilities ---- */

struct v4l2_capability {
	/* These arrays hold text in fields of fixed size; bound any print or copy by the array size. */
	__u8 driver[16];
	__u8 card[32];
	__u8 bus_info[32];
	/* Packed like KERNEL_VERSION, with 16, 8 and 8 bits: 4.0.1 reads as 0x00040001. Numeric
	   comparison therefore orders releases correctly. */
	__u32 version;
	/* Covers the physical device as a whole, across its nodes, while device_caps covers just the
	   node that was opened. device_caps has a meaning only if V4L2_CAP_DEVICE_CAPS is set in
	   capabilities; without that bit, use capabilities itself. */
	__u32 capabilities;
	__u32 device_caps;
	__u32 reserved[3];
};

/* Bits for v4l2_capability. Test them one by one, because a node can combine several, for instance
   VIDEO_CAPTURE, READWRITE and STREAMING as 0x05000001. STREAMING is the one that announces the
   buffer requests; READWRITE announces plain read and write. */
#define V4L2_CAP_VIDEO_CAPTURE 0x00000001
#define V4L2_CAP_VIDEO_OUTPUT 0x00000002
#define V4L2_CAP_VIDEO_OVERLAY 0x00000004
#define V4L2_CAP_VBI_CAPTURE 0x00000010
#define V4L2_CAP_VBI_OUTPUT 0x00000020
#define V4L2_CAP_SLICED_VBI_CAPTURE 0x00000040
#define V4L2_CAP_SLICED_VBI_OUTPUT 0x00000080
#define V4L2_CAP_RDS_CAPTURE 0x00000100
#define V4L2_CAP_VIDEO_OUTPUT_OVERLAY 0x00000200
#define V4L2_CAP_HW_FREQ_SEEK 0x00000400
#define V4L2_CAP_RDS_OUTPUT 0x00000800
#define V4L2_CAP_VIDEO_CAPTURE_MPLANE 0x00001000
#define V4L2_CAP_VIDEO_OUTPUT_MPLANE 0x00002000
#define V4L2_CAP_VIDEO_M2M_MPLANE 0x00004000
#define V4L2_CAP_VIDEO_M2M 0x00008000
#define V4L2_CAP_TUNER 0x00010000
#define V4L2_CAP_AUDIO 0x00020000
#define V4L2_CAP_RADIO 0x00040000
#define V4L2_CAP_MODULATOR 0x00080000
#define V4L2_CAP_SDR_CAPTURE 0x00100000
#define V4L2_CAP_EXT_PIX_FORMAT 0x00200000
#define V4L2_CAP_READWRITE 0x01000000
#define V4L2_CAP_ASYNCIO 0x02000000
#define V4L2_CAP_STREAMING 0x04000000
/* This constant does not fit a 32-bit int, so C gives it an unsigned type, unlike the smaller ones
   above. Keep the words it is tested against unsigned as well. */
#define V4L2_CAP_DEVICE_CAPS 0x80000000

/* ---- formats ---- */

struct v4l2_pix_format {
	__u32 width;
	__u32 height;
	__u32 pixelformat;
	__u32 field;
	/* Distance in bytes from the start of one line to the next, which may include padding. Step
	   through a picture with this value and not with width times the pixel size. For planar
	   formats it describes the first plane. */
	__u32 bytesperline;
	__u32 sizeimage;
	__u32 colorspace;
	/* Tells whether the four fields after it are valid. They are extensions to an older, shorter
	   record, and V4L2_CAP_EXT_PIX_FORMAT reports that the driver knows them. The older record
	   ended here at 32 bytes; this one has 48. */
	__u32 priv;
	__u32 flags;
	__u32 ycbcr_enc;
	__u32 quantization;
	__u32 xfer_func;
};

#define V4L2_PIX_FMT_GREY v4l2_fourcc('G', 'R', 'E', 'Y')
#define V4L2_PIX_FMT_Y16 v4l2_fourcc('Y', '1', '6', ' ')
#define V4L2_PIX_FMT_RGB565 v4l2_fourcc('R', 'G', 'B', 'P')
#define V4L2_PIX_FMT_BGR24 v4l2_fourcc('B', 'G', 'R', '3')
#define V4L2_PIX_FMT_RGB24 v4l2_fourcc('R', 'G', 'B', '3')
#define V4L2_PIX_FMT_BGR32 v4l2_fourcc('B', 'G', 'R', '4')
#define V4L2_PIX_FMT_RGB32 v4l2_fourcc('R', 'G', 'B', '4')
#define V4L2_PIX_FMT_YUYV v4l2_fourcc('Y', 'U', 'Y', 'V')
#define V4L2_PIX_FMT_UYVY v4l2_fourcc('U', 'Y', 'V', 'Y')
/* YU12 and YV12 have the same sizes and differ only in which chroma plane comes first; NV12 and
   NV21 differ likewise in the order of the bytes in their interleaved chroma. Mixing up a pair
   raises no error but swaps the blue and red differences. */
#define V4L2_PIX_FMT_YUV420 v4l2_fourcc('Y', 'U', '1', '2')
#define V4L2_PIX_FMT_YVU420 v4l2_fourcc('Y', 'V', '1', '2')
#define V4L2_PIX_FMT_NV12 v4l2_fourcc('N', 'V', '1', '2')
#define V4L2_PIX_FMT_NV21 v4l2_fourcc('N', 'V', '2', '1')
#define V4L2_PIX_FMT_MJPEG v4l2_fourcc('M', 'J', 'P', 'G')
#define V4L2_PIX_FMT_JPEG v4l2_fourcc('J', 'P', 'E', 'G')
#define V4L2_PIX_FMT_MPEG v4l2_fourcc('M', 'P', 'E', 'G')
#define V4L2_PIX_FMT_H264 v4l2_fourcc('H', '2', '6', '4')

/* One entry per plane, 20 bytes each. The order of the first two fields is the reverse of that in
   v4l2_pix_format, where bytesperline precedes sizeimage, so do not copy them as a block. */
struct v4l2_plane_pix_format {
	__u32 sizeimage;
	__u32 bytesperline;
	__u16 reserved[6];
} __attribute__((packed));

/* The multi-planar counterpart of v4l2_pix_format. Only the first num_planes entries of plane_fmt
   are in use, though all eight take up space: 20 bytes of leading fields, 160 of planes and 12 of
   trailing bytes make 192, which fits the 200 of raw_data. The last four settings are single bytes
   here but full words in v4l2_pix_format. */
struct v4l2_pix_format_mplane {
	__u32 width;
	__u32 height;
	__u32 pixelformat;
	__u32 field;
	__u32 colorspace;
	struct v4l2_plane_pix_format plane_fmt[VIDEO_MAX_PLANES];
	__u8 num_planes;
	__u8 flags;
	__u8 ycbcr_enc;
	__u8 quantization;
	__u8 xfer_func;
	__u8 reserved[7];
} __attribute__((packed));

/* A list linked through the caller's own pointers, with clipcount in v4l2_window giving its
   length. The nodes must stay valid for the duration of the request, as the record itself carries
   only the address of the first. */
struct v4l2_clip {
	struct v4l2_rect c;
	struct v4l2_clip *next;
};

struct v4l2_window {
	struct v4l2_rect w;
	__u32 field;
	__u32 chromakey;
	struct v4l2_clip *clips;
	__u32 clipcount;
	void *bitmap;
	__u8 global_alpha;
};

struct v4l2_vbi_format {
	__u32 sampling_rate;
	__u32 offset;
	__u32 samples_per_line;
	__u32 sample_format;
	/* Index 0 is the first field and index 1 the second, here and in count: first line number and
	   number of lines. The start is signed, whereas the counts are not. */
	__s32 start[2];
	__u32 count[2];
	__u32 flags;
	__u32 reserved[2];
};

struct v4l2_sliced_vbi_format {
	__u16 service_set;
	/* The first index is the field, the second a line number within it. With the preceding
	   service_set these take 98 bytes, so the compiler adds two bytes of padding before io_size. */
	__u16 service_lines[2][24];
	__u32 io_size;
	__u32 reserved[2];
};

struct v4l2_sdr_format {
	__u32 pixelformat;
	__u32 buffersize;
	__u8 reserved[24];
} __attribute__((packed));

/* The type says which union member is valid, so set it before a get request as well. raw_data
   fixes the union at 200 bytes whatever the other members need, which makes the record 204 bytes
   under o32 and leaves room for new formats without changing the request numbers. The pointers in
   win would raise its alignment, and so its size, on a 64-bit ABI. */
struct v4l2_format {
	__u32 type;
	union {
		struct v4l2_pix_format pix;
		struct v4l2_pix_format_mplane pix_mp;
		struct v4l2_window win;
		struct v4l2_vbi_format vbi;
		struct v4l2_sliced_vbi_format sliced;
		struct v4l2_sdr_format sdr;
		__u8 raw_data[200];
	} fmt;
};

/* One step of an enumeration: the caller sets index and type, counts index up from 0 and stops
   when the request fails with EINVAL. The kernel fills in the rest. */
struct v4l2_fmtdesc {
	__u32 index;
	__u32 type;
	__u32 flags;
	__u8 description[32];
	__u32 pixelformat;
	__u32 reserved[4];
};
#define V4L2_FMT_FLAG_COMPRESSED 0x0001
#define V4L2_FMT_FLAG_EMULATED 0x0002

/* Decides how the union in v4l2_frmsizeenum is read. With DISCRETE there is one size for each
   index and the enumeration goes on; with the other two a single answer describes the whole range,
   so the loop ends after index 0. */
enum v4l2_frmsizetypes {
	V4L2_FRMSIZE_TYPE_DISCRETE = 1,
	V4L2_FRMSIZE_TYPE_CONTINUOUS = 2,
	V4L2_FRMSIZE_TYPE_STEPWISE = 3,
};

struct v4l2_frmsize_discrete {
	__u32 width;
	__u32 height;
};

/* Valid sizes are the minimum plus whole steps up to the maximum. With min_width 160, max_width
   640 and step_width 16, a width of 176 is allowed and 170 is not. */
struct v4l2_frmsize_stepwise {
	__u32 min_width;
	__u32 max_width;
	__u32 step_width;
	__u32 min_height;
	__u32 max_height;
	__u32 step_height;
};

struct v4l2_frmsizeenum {
	__u32 index;
	__u32 pixel_format;
	__u32 type;
	union {
		struct v4l2_frmsize_discrete discrete;
		struct v4l2_frmsize_stepwise stepwise;
	};
	__u32 reserved[2];
};

enum v4l2_frmivaltypes {
	V4L2_FRMIVAL_TYPE_DISCRETE = 1,
	V4L2_FRMIVAL_TYPE_CONTINUOUS = 2,
	V4L2_FRMIVAL_TYPE_STEPWISE = 3,
};

/* These are periods, so the order is the reverse of that of frame rates: min is the shortest
   interval and hence the fastest rate. A range from 1/60 to 1/5 means 60 down to 5 frames a
   second. */
struct v4l2_frmival_stepwise {
	struct v4l2_fract min;
	struct v4l2_fract max;
	struct v4l2_fract step;
};

/* Intervals depend on the format and size, so the caller fills in pixel_format, width and height
   besides index. They are usually taken from an earlier v4l2_frmsizeenum answer. */
struct v4l2_frmivalenum {
	__u32 index;
	__u32 pixel_format;
	__u32 width;
	__u32 height;
	__u32 type;
	union {
		struct v4l2_fract discrete;
		struct v4l2_frmival_stepwise stepwise;
	};
	__u32 reserved[2];
};

/* ---- buffers and streaming ---- */

struct v4l2_requestbuffers {
	/* Goes both ways: the caller asks for a number and the driver writes back what it granted,
	   which can be lower or higher. Use the returned value for the loop that queries and maps
	   buffers. Asking for 0 releases the buffers. */
	__u32 count;
	__u32 type;
	__u32 memory;
	__u32 reserved[2];
};

struct v4l2_timecode {
	__u32 type;
	__u32 flags;
	__u8 frames;
	__u8 seconds;
	__u8 minutes;
	__u8 hours;
	__u8 userbits[4];
};

/* Describes one plane of a multi-planar buffer. bytesused includes the data_offset bytes that
   precede the picture, so with bytesused 4096 and data_offset 128 the picture data is 3968 bytes.
   Eleven reserved words bring the record to 60 bytes under o32. */
struct v4l2_plane {
	__u32 bytesused;
	__u32 length;
	union {
		__u32 mem_offset;
		unsigned long userptr;
		__s32 fd;
	} m;
	__u32 data_offset;
	__u32 reserved[11];
};

/* Passed to query, queue and dequeue a buffer. For single-planar types bytesused, length and the
   union describe the memory directly. For the multi-planar types the union holds a pointer to an
   array of v4l2_plane owned by the caller, and it must be set before dequeuing too. The record is
   68 bytes under o32, with the eight-byte time stamp in the middle. */
struct v4l2_buffer {
	__u32 index;
	__u32 type;
	__u32 bytesused;
	__u32 flags;
	__u32 field;
	struct v4l2_timeval32 timestamp;
	struct v4l2_timecode timecode;
	__u32 sequence;
	__u32 memory;
	union {
		/* For memory-mapped buffers this is a token to hand to mmap as its offset, not a position
		   in the picture data. */
		__u32 offset;
		unsigned long userptr;
		struct v4l2_plane *planes;
		__s32 fd;
	} m;
	/* Has two meanings: the size of the buffer in bytes for single-planar types, but the number of
	   elements in the planes array for multi-planar ones. */
	__u32 length;
	__u32 reserved2;
	__u32 reserved;
};

#define V4L2_BUF_FLAG_MAPPED 0x00000001
#define V4L2_BUF_FLAG_QUEUED 0x00000002
#define V4L2_BUF_FLAG_DONE 0x00000004
#define V4L2_BUF_FLAG_KEYFRAME 0x00000008
#define V4L2_BUF_FLAG_PFRAME 0x00000010
#define V4L2_BUF_FLAG_BFRAME 0x00000020
/* The buffer was dequeued normally but its data may be damaged. It still belongs to the caller and
   has to be queued again like any other. */
#define V4L2_BUF_FLAG_ERROR 0x00000040
#define V4L2_BUF_FLAG_TIMECODE 0x00000100
#define V4L2_BUF_FLAG_PREPARED 0x00000400
/* A three-bit field and not a set of flags. Mask first and then compare: flags of 0x2005 masked
   give 0x2000, which equals TIMESTAMP_MONOTONIC. Testing the single bit would also accept other
   values of the field that contain it. */
#define V4L2_BUF_FLAG_TIMESTAMP_MASK 0x0000e000
#define V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC 0x00002000
#define V4L2_BUF_FLAG_LAST 0x00100000

/* Turns one plane of a memory-mapped buffer into a file descriptor. The caller names the plane and
   passes open flags such as O_CLOEXEC; the kernel fills in fd, which the caller owns and must
   close. */
struct v4l2_exportbuffer {
	__u32 type;
	__u32 index;
	__u32 plane;
	__u32 flags;
	__s32 fd;
	__u32 reserved[11];
};

/* Adds buffers to a queue that may already have some. On return, index is the number of the first
   new buffer and count is how many were made: index 4 with count 2 means buffers 4 and 5. It
   embeds a whole v4l2_format, so a change in that record also changes this one. */
struct v4l2_create_buffers {
	__u32 index;
	__u32 count;
	__u32 memory;
	struct v4l2_format format;
	__u32 reserved[8];
};

struct v4l2_framebuffer {
	__u32 capability;
	__u32 flags;
	void *base;
	/* Spelled out here as eight words instead of using v4l2_pix_format, which has four more at its
	   end. Substituting that type would enlarge the record from 44 to 60 bytes under o32 and so
	   change the numbers of VIDIOC_G_FBUF and VIDIOC_S_FBUF. */
	struct {
		__u32 width;
		__u32 height;
		__u32 pixelformat;
		__u32 field;
		__u32 bytesperline;
		__u32 sizeimage;
		__u32 colorspace;
		__u32 priv;
	} fmt;
};

/* ---- stream parameters ---- */

struct v4l2_captureparm {
	__u32 capability;
	__u32 capturemode;
	struct v4l2_fract timeperframe;
	__u32 extendedmode;
	__u32 readbuffers;
	__u32 reserved[4];
};

struct v4l2_outputparm {
	__u32 capability;
	__u32 outputmode;
	struct v4l2_fract timeperframe;
	__u32 extendedmode;
	__u32 writebuffers;
	__u32 reserved[4];
};
/* The two constants belong to different fields: HIGHQUALITY is a value for capturemode or
   outputmode, while TIMEPERFRAME is a bit in capability that says timeperframe can be set. */
#define V4L2_MODE_HIGHQUALITY 0x0001
#define V4L2_CAP_TIMEPERFRAME 0x1000

/* Works like v4l2_format: type picks capture or output, and raw_data holds the union at 200 bytes,
   although each of the two real members needs only 40. */
struct v4l2_streamparm {
	__u32 type;
	union {
		struct v4l2_captureparm capture;
		struct v4l2_outputparm output;
		__u8 raw_data[200];
	} parm;
};

/* ---- TV standards, inputs and outputs ---- */

typedef __u64 v4l2_std_id;

/* One bit per standard in a 64-bit set. The casts matter for the complement: ~V4L2_STD_PAL_B keeps
   the upper 32 bits set, which a 32-bit constant could lose. */
#define V4L2_STD_PAL_B ((v4l2_std_id)0x00000001)
#define V4L2_STD_PAL_B1 ((v4l2_std_id)0x00000002)
#define V4L2_STD_PAL_G ((v4l2_std_id)0x00000004)
#define V4L2_STD_PAL_H ((v4l2_std_id)0x00000008)
#define V4L2_STD_PAL_I ((v4l2_std_id)0x00000010)
#define V4L2_STD_PAL_D ((v4l2_std_id)0x00000020)
#define V4L2_STD_PAL_D1 ((v4l2_std_id)0x00000040)
#define V4L2_STD_PAL_K ((v4l2_std_id)0x00000080)
#define V4L2_STD_PAL_M ((v4l2_std_id)0x00000100)
#define V4L2_STD_PAL_N ((v4l2_std_id)0x00000200)
#define V4L2_STD_PAL_Nc ((v4l2_std_id)0x00000400)
#define V4L2_STD_PAL_60 ((v4l2_std_id)0x00000800)
#define V4L2_STD_NTSC_M ((v4l2_std_id)0x00001000)
#define V4L2_STD_NTSC_M_JP ((v4l2_std_id)0x00002000)
#define V4L2_STD_NTSC_443 ((v4l2_std_id)0x00004000)
#define V4L2_STD_NTSC_M_KR ((v4l2_std_id)0x00008000)
#define V4L2_STD_SECAM_B ((v4l2_std_id)0x00010000)
#define V4L2_STD_SECAM_D ((v4l2_std_id)0x00020000)
#define V4L2_STD_SECAM_G ((v4l2_std_id)0x00040000)
#define V4L2_STD_SECAM_H ((v4l2_std_id)0x00080000)
#define V4L2_STD_SECAM_K ((v4l2_std_id)0x00100000)
#define V4L2_STD_SECAM_K1 ((v4l2_std_id)0x00200000)
#define V4L2_STD_SECAM_L ((v4l2_std_id)0x00400000)
#define V4L2_STD_SECAM_LC ((v4l2_std_id)0x00800000)
#define V4L2_STD_ATSC_8_VSB ((v4l2_std_id)0x01000000)
#define V4L2_STD_ATSC_16_VSB ((v4l2_std_id)0x02000000)
/* NTSC_443 is not part of this set; the set is 0x0000b000. Likewise V4L2_STD_PAL is 0x000000ff and
   leaves out PAL_M, PAL_N, PAL_Nc and PAL_60. Choose the sets by line count below when those have
   to be covered. */
#define V4L2_STD_NTSC (V4L2_STD_NTSC_M | V4L2_STD_NTSC_M_JP | V4L2_STD_NTSC_M_KR)
#define V4L2_STD_PAL_BG (V4L2_STD_PAL_B | V4L2_STD_PAL_B1 | V4L2_STD_PAL_G)
#define V4L2_STD_PAL_DK (V4L2_STD_PAL_D | V4L2_STD_PAL_D1 | V4L2_STD_PAL_K)
#define V4L2_STD_PAL (V4L2_STD_PAL_BG | V4L2_STD_PAL_DK | V4L2_STD_PAL_H | V4L2_STD_PAL_I)
#define V4L2_STD_SECAM_DK (V4L2_STD_SECAM_D | V4L2_STD_SECAM_K | V4L2_STD_SECAM_K1)
#define V4L2_STD_SECAM (V4L2_STD_SECAM_B | V4L2_STD_SECAM_G | V4L2_STD_SECAM_H | V4L2_STD_SECAM_DK | \
			V4L2_STD_SECAM_L | V4L2_STD_SECAM_LC)
/* Groups the standards by lines per frame and fields per second, which is what decides the picture
   size. The set is 0x0000f900, and V4L2_STD_625_50 is 0x00ff06ff; they share no bit. */
#define V4L2_STD_525_60 (V4L2_STD_PAL_M | V4L2_STD_PAL_60 | V4L2_STD_NTSC | V4L2_STD_NTSC_443)
#define V4L2_STD_625_50 (V4L2_STD_PAL | V4L2_STD_PAL_N | V4L2_STD_PAL_Nc | V4L2_STD_SECAM)
#define V4L2_STD_UNKNOWN 0
/* The union of the two line-count sets, 0x00ffffff. The ATSC bits at 0x01000000 and 0x02000000 lie
   outside it, in spite of the name. */
#define V4L2_STD_ALL (V4L2_STD_525_60 | V4L2_STD_625_50)

/* The 64-bit id needs eight-byte alignment under o32, so four bytes of padding follow index and
   four more end the record, for 72 bytes in all. Clear the whole record before use so that the
   padding holds no stale data. */
struct v4l2_standard {
	__u32 index;
	v4l2_std_id id;
	__u8 name[24];
	struct v4l2_fract frameperiod;
	__u32 framelines;
	__u32 reserved[4];
};

/* audioset is a bit mask of the audio inputs that go with this one, whereas tuner is an index and
   means something only for the TUNER type. std lists the standards supported, not the one
   currently set. */
struct v4l2_input {
	__u32 index;
	__u8 name[32];
	__u32 type;
	__u32 audioset;
	__u32 tuner;
	v4l2_std_id std;
	__u32 status;
	__u32 capabilities;
	__u32 reserved[3];
};
#define V4L2_INPUT_TYPE_TUNER 1
#define V4L2_INPUT_TYPE_CAMERA 2
/* Bits of the status field. They report trouble, so 0 means that none was detected or that the
   driver does not report it. */
#define V4L2_IN_ST_NO_POWER 0x00000001
#define V4L2_IN_ST_NO_SIGNAL 0x00000002
#define V4L2_IN_ST_NO_COLOR 0x00000004
#define V4L2_IN_ST_NO_H_LOCK 0x00000100
#define V4L2_IN_CAP_DV_TIMINGS 0x00000002
#define V4L2_IN_CAP_STD 0x00000004
#define V4L2_IN_CAP_NATIVE_SIZE 0x00000008

struct v4l2_output {
	__u32 index;
	__u8 name[32];
	__u32 type;
	__u32 audioset;
	__u32 modulator;
	v4l2_std_id std;
	__u32 capabilities;
	__u32 reserved[3];
};
#define V4L2_OUTPUT_TYPE_MODULATOR 1
#define V4L2_OUTPUT_TYPE_ANALOG 2

/* ---- tuners, modulators, audio ---- */

struct v4l2_tuner {
	__u32 index;
	__u8 name[32];
	__u32 type;
	__u32 capability;
	/* The unit of these limits, and of v4l2_frequency, depends on capability: 62.5 kHz by default,
	   62.5 Hz with CAP_LOW and 1 Hz with CAP_1HZ. A station at 100 MHz is thus 1600, 1600000 or
	   100000000. Read the capability before converting. */
	__u32 rangelow;
	__u32 rangehigh;
	__u32 rxsubchans;
	__u32 audmode;
	__s32 signal;
	__s32 afc;
	__u32 reserved[4];
};

struct v4l2_modulator {
	__u32 index;
	__u8 name[32];
	__u32 capability;
	__u32 rangelow;
	__u32 rangehigh;
	__u32 txsubchans;
	__u32 type;
	__u32 reserved[3];
};
#define V4L2_TUNER_CAP_LOW 0x0001
#define V4L2_TUNER_CAP_NORM 0x0002
#define V4L2_TUNER_CAP_STEREO 0x0010
#define V4L2_TUNER_CAP_1HZ 0x1000
/* SUB values are bits for rxsubchans and txsubchans, which can hold several at once. MODE values
   are plain numbers for audmode. Stereo is 2 in the first group and 1 in the second, so the two
   must not be interchanged. */
#define V4L2_TUNER_SUB_MONO 0x0001
#define V4L2_TUNER_SUB_STEREO 0x0002
#define V4L2_TUNER_MODE_MONO 0x0000
#define V4L2_TUNER_MODE_STEREO 0x0001

struct v4l2_frequency {
	__u32 tuner;
	__u32 type;
	__u32 frequency;
	__u32 reserved[8];
};

/* One entry of an enumeration by index for a given tuner and type. It is for hardware whose range
   has gaps, where the single rangelow and rangehigh of v4l2_tuner give just the outer limits. */
struct v4l2_frequency_band {
	__u32 tuner;
	__u32 type;
	__u32 index;
	__u32 capability;
	__u32 rangelow;
	__u32 rangehigh;
	__u32 modulation;
	__u32 reserved[9];
};

/* seek_upward and wrap_around act as booleans. The limits use the same unit as the tuner's, and
   zero in both asks for the default range. */
struct v4l2_hw_freq_seek {
	__u32 tuner;
	__u32 type;
	__u32 seek_upward;
	__u32 wrap_around;
	__u32 spacing;
	__u32 rangelow;
	__u32 rangehigh;
	__u32 reserved[5];
};

struct v4l2_audio {
	__u32 index;
	__u8 name[32];
	__u32 capability;
	__u32 mode;
	__u32 reserved[2];
};

struct v4l2_audioout {
	__u32 index;
	__u8 name[32];
	__u32 capability;
	__u32 mode;
	__u32 reserved[2];
};

/* ---- cropping and selection ---- */

struct v4l2_cropcap {
	/* bounds is the largest area that can be cropped, and defrect is the area a driver starts
	   with, which lies inside it. */
	__u32 type;
	struct v4l2_rect bounds;
	struct v4l2_rect defrect;
	struct v4l2_fract pixelaspect;
};

struct v4l2_crop {
	__u32 type;
	struct v4l2_rect c;
};

/* Generalises v4l2_crop: target names the rectangle that is meant, and flags constrain how the
   driver may round it. The driver writes back the rectangle it really used, so read it again after
   a set request. */
struct v4l2_selection {
	__u32 type;
	__u32 target;
	__u32 flags;
	struct v4l2_rect r;
	__u32 reserved[9];
};
#define V4L2_SEL_TGT_CROP 0x0000
#define V4L2_SEL_TGT_CROP_DEFAULT 0x0001
#define V4L2_SEL_TGT_CROP_BOUNDS 0x0002
#define V4L2_SEL_TGT_NATIVE_SIZE 0x0003
/* Crop targets refer to the source side and compose targets to the destination side. Adding 0x0100
   moves from a crop target to the matching compose one: CROP_BOUNDS 0x0002 becomes COMPOSE_BOUNDS
   0x0102. The fourth entries do not correspond, as NATIVE_SIZE and COMPOSE_PADDED mean different
   things. */
#define V4L2_SEL_TGT_COMPOSE 0x0100
#define V4L2_SEL_TGT_COMPOSE_DEFAULT 0x0101
#define V4L2_SEL_TGT_COMPOSE_BOUNDS 0x0102
#define V4L2_SEL_TGT_COMPOSE_PADDED 0x0103
/* GE forbids a result smaller than asked and LE one that is larger. Setting both demands the exact
   size, and the request fails if the hardware cannot give it. */
#define V4L2_SEL_FLAG_GE 0x00000001
#define V4L2_SEL_FLAG_LE 0x00000002

/* ---- compression and codec commands ---- */

struct v4l2_jpegcompression {
	int quality;
	int APPn;
	/* Number of valid bytes in the array that follows, at most 60; COM_len does the same for
	   COM_data. The arrays are not strings, so do not rely on a terminating zero. */
	int APP_len;
	char APP_data[60];
	int COM_len;
	char COM_data[60];
	__u32 jpeg_markers;
};

struct v4l2_enc_idx_entry {
	__u64 offset;
	__u64 pts;
	__u32 length;
	__u32 flags;
	__u32 reserved[2];
};
#define V4L2_ENC_IDX_ENTRIES 64
/* entries says how many elements of the array are filled, while entries_cap is how many the driver
   can hold. With 64 elements of 32 bytes after a 24-byte head the record is 2072 bytes, which is
   large for a small stack. */
struct v4l2_enc_idx {
	__u32 entries;
	__u32 entries_cap;
	__u32 reserved[4];
	struct v4l2_enc_idx_entry entry[V4L2_ENC_IDX_ENTRIES];
};

struct v4l2_encoder_cmd {
	__u32 cmd;
	__u32 flags;
	/* raw reserves 32 bytes for arguments. The decoder's record reserves 64, so the two are not
	   interchangeable although their command numbers agree. */
	union {
		struct {
			__u32 data[8];
		} raw;
	};
};
#define V4L2_ENC_CMD_START 0
#define V4L2_ENC_CMD_STOP 1
#define V4L2_ENC_CMD_PAUSE 2
#define V4L2_ENC_CMD_RESUME 3

/* cmd selects the member: stop for STOP and start for START. The 64-bit pts sits at offset 8,
   right after the two leading words, so no padding arises. */
struct v4l2_decoder_cmd {
	__u32 cmd;
	__u32 flags;
	union {
		struct {
			__u64 pts;
		} stop;
		struct {
			__s32 speed;
			__u32 format;
		} start;
		struct {
			__u32 data[16];
		} raw;
	};
};
#define V4L2_DEC_CMD_START 0
#define V4L2_DEC_CMD_STOP 1
#define V4L2_DEC_CMD_PAUSE 2
#define V4L2_DEC_CMD_RESUME 3

struct v4l2_sliced_vbi_cap {
	__u16 service_set;
	__u16 service_lines[2][24];
	__u32 type;
	__u32 reserved[3];
};

/* ---- digital-video timings and EDID ---- */

struct v4l2_bt_timings {
	/* Active size, to which the porches and sync widths are added for the total. With width 1920
	   and 88, 44 and 148 the line is 2200 pixels; with height 1080 and 4, 5 and 36 the frame is
	   1125 lines. A pixelclock of 148500000 divided by 2200 times 1125 gives 60 frames a second. */
	__u32 width;
	__u32 height;
	__u32 interlaced;
	__u32 polarities;
	__u64 pixelclock;
	__u32 hfrontporch;
	__u32 hsync;
	__u32 hbackporch;
	__u32 vfrontporch;
	__u32 vsync;
	__u32 vbackporch;
	/* The il_ values are the vertical blanking of the second field and count only for interlaced
	   timings. They are separate because the two fields can differ by a line. */
	__u32 il_vfrontporch;
	__u32 il_vsync;
	__u32 il_vbackporch;
	__u32 standards;
	__u32 flags;
	struct v4l2_fract picture_aspect;
	__u8 cea861_vic;
	__u8 hdmi_vic;
	__u8 reserved[46];
} __attribute__((packed));

#define V4L2_DV_PROGRESSIVE 0
#define V4L2_DV_INTERLACED 1
/* A set bit means a positive sync pulse and a clear bit a negative one, so 0 in polarities is a
   valid setting and not a missing value. */
#define V4L2_DV_VSYNC_POS_POL 0x00000001
#define V4L2_DV_HSYNC_POS_POL 0x00000002
#define V4L2_DV_BT_STD_CEA861 (1 << 0)
#define V4L2_DV_BT_STD_DMT (1 << 1)
#define V4L2_DV_BT_STD_CVT (1 << 2)
#define V4L2_DV_BT_STD_GTF (1 << 3)
#define V4L2_DV_FL_REDUCED_BLANKING (1 << 0)
#define V4L2_DV_FL_CAN_REDUCE_FPS (1 << 1)
#define V4L2_DV_FL_REDUCED_FPS (1 << 2)
#define V4L2_DV_FL_HALF_LINE (1 << 3)
#define V4L2_DV_BT_656_1120 0

/* The packing is needed: the 64-bit pixelclock falls at offset 20 here, and natural alignment
   would insert four bytes after type. The reserved words hold the union at 128 bytes, for 132 in
   total. */
struct v4l2_dv_timings {
	__u32 type;
	union {
		struct v4l2_bt_timings bt;
		__u32 reserved[32];
	};
} __attribute__((packed));

struct v4l2_enum_dv_timings {
	__u32 index;
	__u32 pad;
	__u32 reserved[2];
	struct v4l2_dv_timings timings;
};

/* Limits within which timings are accepted. The standards and capabilities fields are bit sets;
   V4L2_DV_BT_CAP_CUSTOM says that timings outside the listed standards are accepted as well. */
struct v4l2_bt_timings_cap {
	__u32 min_width;
	__u32 max_width;
	__u32 min_height;
	__u32 max_height;
	__u64 min_pixelclock;
	__u64 max_pixelclock;
	__u32 standards;
	__u32 capabilities;
	__u32 reserved[16];
} __attribute__((packed));
#define V4L2_DV_BT_CAP_INTERLACED (1 << 0)
#define V4L2_DV_BT_CAP_PROGRESSIVE (1 << 1)
#define V4L2_DV_BT_CAP_REDUCED_BLANKING (1 << 2)
#define V4L2_DV_BT_CAP_CUSTOM (1 << 3)

struct v4l2_dv_timings_cap {
	__u32 type;
	__u32 pad;
	__u32 reserved[2];
	union {
		struct v4l2_bt_timings_cap bt;
		__u32 raw_data[32];
	};
};

/* Addresses the EDID in blocks of 128 bytes, so the caller's buffer at edid must have room for
   blocks times 128: two blocks need 256 bytes. start_block is where reading begins. */
struct v4l2_edid {
	__u32 pad;
	__u32 start_block;
	__u32 blocks;
	__u32 reserved[5];
	__u8 *edid;
};

/* ---- controls ---- */

struct v4l2_control {
	__u32 id;
	__s32 value;
};

/* Packed so that the eight-byte union follows the three leading words directly at offset 12. The
   element is 20 bytes instead of 24, and that matters because these records are passed as an
   array. size is the number of bytes behind the pointer members and is needed for strings and
   compound values. */
struct v4l2_ext_control {
	__u32 id;
	__u32 size;
	__u32 reserved2[1];
	union {
		__s32 value;
		__s64 value64;
		char *string;
		__u8 *p_u8;
		__u16 *p_u16;
		__u32 *p_u32;
		void *ptr;
	};
} __attribute__((packed));

/* ctrl_class and which are two names for one word, holding a control class or one of the
   V4L2_CTRL_WHICH_ values. The controls array belongs to the caller and has count elements. After
   a failure error_idx gives the index of the offending control, or equals count when the error is
   not tied to one. */
struct v4l2_ext_controls {
	union {
		__u32 ctrl_class;
		__u32 which;
	};
	__u32 count;
	__u32 error_idx;
	__u32 reserved[2];
	struct v4l2_ext_control *controls;
};

enum v4l2_ctrl_type {
	V4L2_CTRL_TYPE_INTEGER = 1,
	V4L2_CTRL_TYPE_BOOLEAN = 2,
	V4L2_CTRL_TYPE_MENU = 3,
	V4L2_CTRL_TYPE_BUTTON = 4,
	V4L2_CTRL_TYPE_INTEGER64 = 5,
	V4L2_CTRL_TYPE_CTRL_CLASS = 6,
	V4L2_CTRL_TYPE_STRING = 7,
	V4L2_CTRL_TYPE_BITMASK = 8,
	V4L2_CTRL_TYPE_INTEGER_MENU = 9,
	/* The threshold and not a type of its own: it equals V4L2_CTRL_TYPE_U8. Types from here on
	   carry their values through a pointer in v4l2_ext_control. */
	V4L2_CTRL_COMPOUND_TYPES = 0x0100,
	V4L2_CTRL_TYPE_U8 = 0x0100,
	V4L2_CTRL_TYPE_U16 = 0x0101,
	V4L2_CTRL_TYPE_U32 = 0x0102,
};

/* Limits are 32 bits wide, so INTEGER64 controls and compound types need v4l2_query_ext_ctrl. For
   menus minimum and maximum are the first and last index, and some indexes between may be unused. */
struct v4l2_queryctrl {
	__u32 id;
	__u32 type;
	__u8 name[32];
	__s32 minimum;
	__s32 maximum;
	__s32 step;
	__s32 default_value;
	__u32 flags;
	__u32 reserved[2];
};

#define V4L2_CTRL_MAX_DIMS 4
struct v4l2_query_ext_ctrl {
	__u32 id;
	__u32 type;
	char name[32];
	__s64 minimum;
	__s64 maximum;
	__u64 step;
	__s64 default_value;
	__u32 flags;
	/* For an array control the payload is elem_size times elems: 2 bytes times 64 elements is 128.
	   Only the first nr_of_dims entries of dims are meaningful. */
	__u32 elem_size;
	__u32 elems;
	__u32 nr_of_dims;
	__u32 dims[V4L2_CTRL_MAX_DIMS];
	__u32 reserved[32];
};

/* The caller loops index from minimum to maximum and skips those for which the request fails. name
   is for MENU controls and value for INTEGER_MENU. Packing keeps the record at 44 bytes, as the
   64-bit member would otherwise round it to 48. */
struct v4l2_querymenu {
	__u32 id;
	__u32 index;
	union {
		__u8 name[32];
		__s64 value;
	};
	__u32 reserved;
} __attribute__((packed));

#define V4L2_CTRL_FLAG_DISABLED 0x0001
#define V4L2_CTRL_FLAG_GRABBED 0x0002
#define V4L2_CTRL_FLAG_READ_ONLY 0x0004
#define V4L2_CTRL_FLAG_UPDATE 0x0008
#define V4L2_CTRL_FLAG_INACTIVE 0x0010
#define V4L2_CTRL_FLAG_SLIDER 0x0020
#define V4L2_CTRL_FLAG_WRITE_ONLY 0x0040
#define V4L2_CTRL_FLAG_VOLATILE 0x0080
#define V4L2_CTRL_FLAG_HAS_PAYLOAD 0x0100
#define V4L2_CTRL_FLAG_EXECUTE_ON_WRITE 0x0200
/* The two NEXT bits are put into the id of a query, not read from its flags. Querying NEXT_CTRL |
   0x00980900 returns the first control with an id above 0x00980900, and repeating this with the
   returned id walks the whole list. */
#define V4L2_CTRL_FLAG_NEXT_CTRL 0x80000000
#define V4L2_CTRL_FLAG_NEXT_COMPOUND 0x40000000

/* Strips the upper four bits, where the NEXT bits sit, to leave the plain control id. */
#define V4L2_CTRL_ID_MASK 0x0fffffff
/* Keeps the class part: 0x00980913, the id of V4L2_CID_GAIN, gives 0x00980000. In the next macro
   the low 16 bits tell whether a control is specific to a driver: 0x0913 is below 0x1000, so it is
   not. */
#define V4L2_CTRL_ID2CLASS(id) ((id) & 0x0fff0000UL)
#define V4L2_CTRL_DRIVER_PRIV(id) (((id) & 0xffff) >= 0x1000)

#define V4L2_CTRL_CLASS_USER 0x00980000
#define V4L2_CTRL_CLASS_MPEG 0x00990000
#define V4L2_CTRL_CLASS_CAMERA 0x009a0000
#define V4L2_CTRL_CLASS_FM_TX 0x009b0000
#define V4L2_CTRL_CLASS_FLASH 0x009c0000
#define V4L2_CTRL_CLASS_JPEG 0x009d0000
#define V4L2_CTRL_CLASS_IMAGE_SOURCE 0x009e0000
#define V4L2_CTRL_CLASS_IMAGE_PROC 0x009f0000
#define V4L2_CTRL_CLASS_DV 0x00a00000
#define V4L2_CTRL_CLASS_FM_RX 0x00a10000
#define V4L2_CTRL_CLASS_RF_TUNER 0x00a20000
#define V4L2_CTRL_CLASS_DETECT 0x00a30000

#define V4L2_CID_BASE (V4L2_CTRL_CLASS_USER | 0x900)
#define V4L2_CID_USER_BASE V4L2_CID_BASE
/* The id of the class itself, used as a heading of type CTRL_CLASS in a list of controls. At
   offset 1 it sorts before the controls, which begin at 0x900. */
#define V4L2_CID_USER_CLASS (V4L2_CTRL_CLASS_USER | 1)
#define V4L2_CID_BRIGHTNESS (V4L2_CID_BASE + 0)
#define V4L2_CID_CONTRAST (V4L2_CID_BASE + 1)
#define V4L2_CID_SATURATION (V4L2_CID_BASE + 2)
#define V4L2_CID_HUE (V4L2_CID_BASE + 3)
#define V4L2_CID_AUDIO_VOLUME (V4L2_CID_BASE + 5)
#define V4L2_CID_AUDIO_BALANCE (V4L2_CID_BASE + 6)
#define V4L2_CID_AUDIO_BASS (V4L2_CID_BASE + 7)
#define V4L2_CID_AUDIO_TREBLE (V4L2_CID_BASE + 8)
#define V4L2_CID_AUDIO_MUTE (V4L2_CID_BASE + 9)
#define V4L2_CID_AUDIO_LOUDNESS (V4L2_CID_BASE + 10)
#define V4L2_CID_AUTO_WHITE_BALANCE (V4L2_CID_BASE + 12)
#define V4L2_CID_DO_WHITE_BALANCE (V4L2_CID_BASE + 13)
#define V4L2_CID_RED_BALANCE (V4L2_CID_BASE + 14)
#define V4L2_CID_BLUE_BALANCE (V4L2_CID_BASE + 15)
#define V4L2_CID_GAMMA (V4L2_CID_BASE + 16)
#define V4L2_CID_EXPOSURE (V4L2_CID_BASE + 17)
#define V4L2_CID_AUTOGAIN (V4L2_CID_BASE + 18)
#define V4L2_CID_GAIN (V4L2_CID_BASE + 19)
#define V4L2_CID_HFLIP (V4L2_CID_BASE + 20)
#define V4L2_CID_VFLIP (V4L2_CID_BASE + 21)
#define V4L2_CID_POWER_LINE_FREQUENCY (V4L2_CID_BASE + 24)
#define V4L2_CID_HUE_AUTO (V4L2_CID_BASE + 25)
#define V4L2_CID_WHITE_BALANCE_TEMPERATURE (V4L2_CID_BASE + 26)
#define V4L2_CID_SHARPNESS (V4L2_CID_BASE + 27)
#define V4L2_CID_BACKLIGHT_COMPENSATION (V4L2_CID_BASE + 28)
#define V4L2_CID_CHROMA_AGC (V4L2_CID_BASE + 29)
#define V4L2_CID_COLOR_KILLER (V4L2_CID_BASE + 30)
#define V4L2_CID_COLORFX (V4L2_CID_BASE + 31)
#define V4L2_CID_AUTOBRIGHTNESS (V4L2_CID_BASE + 32)
#define V4L2_CID_ROTATE (V4L2_CID_BASE + 34)
#define V4L2_CID_BG_COLOR (V4L2_CID_BASE + 35)
#define V4L2_CID_CHROMA_GAIN (V4L2_CID_BASE + 36)
#define V4L2_CID_MIN_BUFFERS_FOR_CAPTURE (V4L2_CID_BASE + 39)
#define V4L2_CID_MIN_BUFFERS_FOR_OUTPUT (V4L2_CID_BASE + 40)
#define V4L2_CID_ALPHA_COMPONENT (V4L2_CID_BASE + 41)
/* One past the last user control, at 0x0098092b. It moves up when a control is added, so it is an
   end marker for loops and not an id to store. */
#define V4L2_CID_LASTP1 (V4L2_CID_BASE + 43)
#define V4L2_CID_PRIVATE_BASE 0x08000000

/* Values for which in v4l2_ext_controls: the current values or the defaults. The defaults can be
   read but not set. */
#define V4L2_CTRL_WHICH_CUR_VAL 0
#define V4L2_CTRL_WHICH_DEF_VAL 0x0f000000

/* ---- events ---- */

#define V4L2_EVENT_ALL 0
/* Types for a subscription and for the type field of v4l2_event. Zero is left for V4L2_EVENT_ALL,
   which serves to cancel all subscriptions at once. */
#define V4L2_EVENT_VSYNC 1
#define V4L2_EVENT_EOS 2
#define V4L2_EVENT_CTRL 3
#define V4L2_EVENT_FRAME_SYNC 4
#define V4L2_EVENT_SOURCE_CHANGE 5
#define V4L2_EVENT_MOTION_DET 6
#define V4L2_EVENT_PRIVATE_START 0x08000000

/* Each event type has its own set of change bits. VALUE for controls and RESOLUTION for sources
   are both bit 0, so look at the event's type before reading changes. */
#define V4L2_EVENT_CTRL_CH_VALUE (1 << 0)
#define V4L2_EVENT_CTRL_CH_FLAGS (1 << 1)
#define V4L2_EVENT_CTRL_CH_RANGE (1 << 2)
#define V4L2_EVENT_SRC_CH_RESOLUTION (1 << 0)

struct v4l2_event_vsync {
	__u8 field;
} __attribute__((packed));

/* Sent with the new state of a control, so that the reader need not query it again. Which of value
   and value64 is valid depends on type. The record is 40 bytes, including four of padding at the
   end. */
struct v4l2_event_ctrl {
	__u32 changes;
	__u32 type;
	union {
		__s32 value;
		__s64 value64;
	};
	__u32 flags;
	__s32 minimum;
	__s32 maximum;
	__s32 step;
	__s32 default_value;
};

struct v4l2_event_frame_sync {
	__u32 frame_sequence;
};

struct v4l2_event_src_change {
	__u32 changes;
};

/* The 64-bit value inside the union forces it to offset 8, leaving four bytes unused after type.
   With the 32-bit time stamp the record comes to 128 bytes under o32; a 64-bit one would enlarge
   it and change VIDIOC_DQEVENT. */
struct v4l2_event {
	__u32 type;
	union {
		struct v4l2_event_vsync vsync;
		struct v4l2_event_ctrl ctrl;
		struct v4l2_event_frame_sync frame_sync;
		struct v4l2_event_src_change src_change;
		__u8 data[64];
	} u;
	/* Number of events still waiting after this one, so a reader can go on dequeuing until it is
	   0. A gap in sequence shows that events were lost. */
	__u32 pending;
	__u32 sequence;
	struct v4l2_timespec32 timestamp;
	__u32 id;
	__u32 reserved[8];
};

/* SEND_INITIAL asks for an event with the present state at once, which closes the gap between
   reading a control and subscribing to it. ALLOW_FEEDBACK also delivers changes made through the
   same file handle, which are otherwise left out. */
#define V4L2_EVENT_SUB_FL_SEND_INITIAL (1 << 0)
#define V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK (1 << 1)

struct v4l2_event_subscription {
	__u32 type;
	__u32 id;
	__u32 flags;
	__u32 reserved[5];
};

/* ---- debugging ---- */

#define V4L2_CHIP_MATCH_BRIDGE 0
#define V4L2_CHIP_MATCH_SUBDEV 4

/* type decides whether the union is an address or a name. The name fixes the size at 36 bytes. */
struct v4l2_dbg_match {
	__u32 type;
	union {
		__u32 addr;
		char name[32];
	};
} __attribute__((packed));

struct v4l2_dbg_register {
	struct v4l2_dbg_match match;
	__u32 size;
	__u64 reg;
	__u64 val;
} __attribute__((packed));

struct v4l2_dbg_chip_info {
	struct v4l2_dbg_match match;
	char name[32];
	__u32 flags;
	__u32 reserved[32];
} __attribute__((packed));

/* ---- request numbers ---- */

#define VIDIOC_QUERYCAP _IOR('V', 0, struct v4l2_capability)
/* Each number packs direction, the letter 'V', a serial number and the size of the argument. A
   change in the size of a record therefore yields another request, which a kernel built with the
   old layout rejects. The directions are seen from the caller: R is filled by the kernel, W is
   read by it. */
#define VIDIOC_ENUM_FMT _IOWR('V', 2, struct v4l2_fmtdesc)
#define VIDIOC_G_FMT _IOWR('V', 4, struct v4l2_format)
#define VIDIOC_S_FMT _IOWR('V', 5, struct v4l2_format)
/* The usual order for streaming is format, REQBUFS, QUERYBUF and mmap for each buffer, QBUF, then
   STREAMON. After that the caller alternates DQBUF and QBUF. The format has to come first, since
   the buffers are sized from it. */
#define VIDIOC_REQBUFS _IOWR('V', 8, struct v4l2_requestbuffers)
#define VIDIOC_QUERYBUF _IOWR('V', 9, struct v4l2_buffer)
#define VIDIOC_G_FBUF _IOR('V', 10, struct v4l2_framebuffer)
#define VIDIOC_S_FBUF _IOW('V', 11, struct v4l2_framebuffer)
#define VIDIOC_OVERLAY _IOW('V', 14, int)
#define VIDIOC_QBUF _IOWR('V', 15, struct v4l2_buffer)
#define VIDIOC_EXPBUF _IOWR('V', 16, struct v4l2_exportbuffer)
#define VIDIOC_DQBUF _IOWR('V', 17, struct v4l2_buffer)
/* The argument is a pointer to an int holding the buffer type, not the type itself. STREAMOFF also
   takes all buffers out of the queues, so they have to be queued again before the next start. */
#define VIDIOC_STREAMON _IOW('V', 18, int)
#define VIDIOC_STREAMOFF _IOW('V', 19, int)
#define VIDIOC_G_PARM _IOWR('V', 21, struct v4l2_streamparm)
#define VIDIOC_S_PARM _IOWR('V', 22, struct v4l2_streamparm)
#define VIDIOC_G_STD _IOR('V', 23, v4l2_std_id)
#define VIDIOC_S_STD _IOW('V', 24, v4l2_std_id)
#define VIDIOC_ENUMSTD _IOWR('V', 25, struct v4l2_standard)
#define VIDIOC_ENUMINPUT _IOWR('V', 26, struct v4l2_input)
/* G_CTRL is both read and write because the id goes in and the value comes out. S_CTRL is so too,
   which lets the driver return the value it really set. */
#define VIDIOC_G_CTRL _IOWR('V', 27, struct v4l2_control)
#define VIDIOC_S_CTRL _IOWR('V', 28, struct v4l2_control)
#define VIDIOC_G_TUNER _IOWR('V', 29, struct v4l2_tuner)
#define VIDIOC_S_TUNER _IOW('V', 30, struct v4l2_tuner)
#define VIDIOC_G_AUDIO _IOR('V', 33, struct v4l2_audio)
#define VIDIOC_S_AUDIO _IOW('V', 34, struct v4l2_audio)
#define VIDIOC_QUERYCTRL _IOWR('V', 36, struct v4l2_queryctrl)
#define VIDIOC_QUERYMENU _IOWR('V', 37, struct v4l2_querymenu)
#define VIDIOC_G_INPUT _IOR('V', 38, int)
#define VIDIOC_S_INPUT _IOWR('V', 39, int)
#define VIDIOC_G_EDID _IOWR('V', 40, struct v4l2_edid)
#define VIDIOC_S_EDID _IOWR('V', 41, struct v4l2_edid)
#define VIDIOC_G_OUTPUT _IOR('V', 46, int)
#define VIDIOC_S_OUTPUT _IOWR('V', 47, int)
#define VIDIOC_ENUMOUTPUT _IOWR('V', 48, struct v4l2_output)
#define VIDIOC_G_AUDOUT _IOR('V', 49, struct v4l2_audioout)
#define VIDIOC_S_AUDOUT _IOW('V', 50, struct v4l2_audioout)
#define VIDIOC_G_MODULATOR _IOWR('V', 54, struct v4l2_modulator)
#define VIDIOC_S_MODULATOR _IOW('V', 55, struct v4l2_modulator)
#define VIDIOC_G_FREQUENCY _IOWR('V', 56, struct v4l2_frequency)
#define VIDIOC_S_FREQUENCY _IOW('V', 57, struct v4l2_frequency)
#define VIDIOC_CROPCAP _IOWR('V', 58, struct v4l2_cropcap)
#define VIDIOC_G_CROP _IOWR('V', 59, struct v4l2_crop)
#define VIDIOC_S_CROP _IOW('V', 60, struct v4l2_crop)
#define VIDIOC_G_JPEGCOMP _IOR('V', 61, struct v4l2_jpegcompression)
#define VIDIOC_S_JPEGCOMP _IOW('V', 62, struct v4l2_jpegcompression)
#define VIDIOC_QUERYSTD _IOR('V', 63, v4l2_std_id)
/* Takes the same record as S_FMT and adjusts it in the same way, but leaves the device unchanged. */
#define VIDIOC_TRY_FMT _IOWR('V', 64, struct v4l2_format)
#define VIDIOC_ENUMAUDIO _IOWR('V', 65, struct v4l2_audio)
#define VIDIOC_ENUMAUDOUT _IOWR('V', 66, struct v4l2_audioout)
#define VIDIOC_G_PRIORITY _IOR('V', 67, __u32)
#define VIDIOC_S_PRIORITY _IOW('V', 68, __u32)
#define VIDIOC_G_SLICED_VBI_CAP _IOWR('V', 69, struct v4l2_sliced_vbi_cap)
#define VIDIOC_LOG_STATUS _IO('V', 70)
#define VIDIOC_G_EXT_CTRLS _IOWR('V', 71, struct v4l2_ext_controls)
#define VIDIOC_S_EXT_CTRLS _IOWR('V', 72, struct v4l2_ext_controls)
#define VIDIOC_TRY_EXT_CTRLS _IOWR('V', 73, struct v4l2_ext_controls)
#define VIDIOC_ENUM_FRAMESIZES _IOWR('V', 74, struct v4l2_frmsizeenum)
#define VIDIOC_ENUM_FRAMEINTERVALS _IOWR('V', 75, struct v4l2_frmivalenum)
#define VIDIOC_G_ENC_INDEX _IOR('V', 76, struct v4l2_enc_idx)
#define VIDIOC_ENCODER_CMD _IOWR('V', 77, struct v4l2_encoder_cmd)
#define VIDIOC_TRY_ENCODER_CMD _IOWR('V', 78, struct v4l2_encoder_cmd)
#define VIDIOC_DBG_S_REGISTER _IOW('V', 79, struct v4l2_dbg_register)
#define VIDIOC_DBG_G_REGISTER _IOWR('V', 80, struct v4l2_dbg_register)
#define VIDIOC_S_HW_FREQ_SEEK _IOW('V', 82, struct v4l2_hw_freq_seek)
#define VIDIOC_S_DV_TIMINGS _IOWR('V', 87, struct v4l2_dv_timings)
#define VIDIOC_G_DV_TIMINGS _IOWR('V', 88, struct v4l2_dv_timings)
/* Events are announced by poll as an exceptional condition, POLLPRI, separate from the readiness
   of buffers. */
#define VIDIOC_DQEVENT _IOR('V', 89, struct v4l2_event)
#define VIDIOC_SUBSCRIBE_EVENT _IOW('V', 90, struct v4l2_event_subscription)
#define VIDIOC_UNSUBSCRIBE_EVENT _IOW('V', 91, struct v4l2_event_subscription)
#define VIDIOC_CREATE_BUFS _IOWR('V', 92, struct v4l2_create_buffers)
#define VIDIOC_PREPARE_BUF _IOWR('V', 93, struct v4l2_buffer)
#define VIDIOC_G_SELECTION _IOWR('V', 94, struct v4l2_selection)
#define VIDIOC_S_SELECTION _IOWR('V', 95, struct v4l2_selection)
#define VIDIOC_DECODER_CMD _IOWR('V', 96, struct v4l2_decoder_cmd)
#define VIDIOC_TRY_DECODER_CMD _IOWR('V', 97, struct v4l2_decoder_cmd)
#define VIDIOC_ENUM_DV_TIMINGS _IOWR('V', 98, struct v4l2_enum_dv_timings)
#define VIDIOC_QUERY_DV_TIMINGS _IOR('V', 99, struct v4l2_dv_timings)
#define VIDIOC_DV_TIMINGS_CAP _IOWR('V', 100, struct v4l2_dv_timings_cap)
#define VIDIOC_ENUM_FREQ_BANDS _IOWR('V', 101, struct v4l2_frequency_band)
#define VIDIOC_DBG_G_CHIP_INFO _IOWR('V', 102, struct v4l2_dbg_chip_info)
#define VIDIOC_QUERY_EXT_CTRL _IOWR('V', 103, struct v4l2_query_ext_ctrl)

/* Numbers from 192 up belong to the individual drivers, clear of the common ones, which here end
   at 103. The same private number can mean different things on two drivers. */
#define BASE_VIDIOC_PRIVATE 192

#endif
