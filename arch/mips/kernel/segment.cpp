// The debugfs file "segments": the six segment configurations of processors
// with segmentation control, one line each.
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/mipsregs.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/seq_file.h>
#include <ulvek/kernel.h>

namespace {
// Decodes three coprocessor 0 registers into a six-line table each time the debugfs file is shown.
// At device init segments_info creates the file if the processor has segmentation control, and
// opening it binds show_segments through single_open. That function splits each register into two
// 16-bit configurations, has build_segment_config turn each into text, and puts the text into the
// segment's fixed line.
constexpr const char* access_mode_names[8] = {"UK", "MK", "MSK", "MUSK", "MUSUK", "USK", "RSRVD", "UUSK"};

// The segment headings and, per segment, the start of its line.
constexpr const char* segment_lines[6] = {
    "   0      e0000000   512M      %s", "   1      c0000000   512M      %s", "   2      a0000000   512M      %s",
    "   3      80000000   512M      %s", "   4      40000000    1G       %s", "   5      00000000    1G       %s\n",
};
}  // namespace

// Writes one newline-terminated string into buf, which the caller must size for it. For example,
// 0x0403 gives mode UK, physical 002, caching 3 and EU 0.
void build_segment_config(char* buf, unsigned int cfg) {
    unsigned int mode = (cfg >> 4) & 7;
    char* p = buf;
    p += sprintf(p, "%-5s", access_mode_names[mode]);
    // The mapped modes translate through the TLB: no fixed physical base or
    // cache attribute.
    if (mode >= 1 && mode <= 3) {
        p += sprintf(p, "         UND");
        p += sprintf(p, "         U");
    } else {
        p += sprintf(p, "         %03lx", static_cast<unsigned long>((cfg >> 9) & 0x7f));
        p += sprintf(p, "         %01ld", static_cast<long>(cfg & 7));
    }
    sprintf(p, "       %01ld\n", static_cast<long>((cfg >> 3) & 1));
}

namespace {
int show_segments(seq_file* m, void*) {
    u32 ctl[3] = {__read_c0(5, 2), __read_c0(5, 3), __read_c0(5, 4)};
    char buf[SEGMENT_CONFIG_BUF];
    seq_puts(m, "Segment   Virtual    Size   Access Mode   Physical   Caching   EU\n");
    seq_puts(m, "-------   -------    ----   -----------   --------   -------   --\n");
    for (unsigned i = 0; i < 6; ++i) {
        // Even segments sit in the low half and odd ones in the high half: segment 3 is ctl[1] >>
        // 16.
        build_segment_config(buf, (i & 1) ? ctl[i / 2] >> 16 : ctl[i / 2] & 0xffff);
        seq_printf(m, segment_lines[i], buf);
    }
    return 0;
}

int segments_open(inode* i, file* f) { return single_open(f, show_segments, i->i_private); }

constexpr file_operations segments_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = segments_open,
    .release = single_release,
};

int segments_info() {
    // A processor without the feature is no error, so init succeeds and no file appears.
    if (!(boot_cpu_data().options & CPU_OPT_SEGMENTS)) return 0;
    if (!mips_debugfs_dir) return -ENODEV;
    if (!debugfs_create_file("segments", 0444, mips_debugfs_dir, nullptr, &segments_fops)) return -ENOMEM;
    return 0;
}
device_initcall(segments_info);
}  // namespace
