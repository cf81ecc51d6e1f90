// "libata.force": per-port, per-link and per-device overrides of the cable,
// the link speed, the transfer mode, a few quirks and the link's reset
// flags, parsed once at start-up into a table the configuration consults.
#include <ulvek/libata.h>

#include <ulvek/ctype.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "libata.h"

namespace {

// One override. Zero in a field means that the entry leaves that setting alone, so the functions
// that apply overrides test their own field and skip the rest. The name stays usable after
// start-up because it points at the literal in force_tbl, not into the boot-time buffer.
struct ata_force_param {
    const char* name;
    u32 cbl;
    int spd_limit;
    unsigned long xfer_mask;
    u32 horkage_on;
    u32 horkage_off;
    u32 lflags;
};

// An accepted override and its target. -1 in port or device matches any; parse_decimal accepts
// digits only, so user input can never spell -1.
struct ata_force_entry {
    int port;
    int device;
    ata_force_param param;
};

// Sets a single mode bit, so "udma5", "udma100" and "udma/100" all give bit ATA_SHIFT_UDMA + 5 and
// no slower mode along with it.
#define FORCE_XFER(name, shift, n) {name, 0, 0, 1ul << ((shift) + (n)), 0, 0, 0}
constexpr ata_force_param force_tbl[] = {
    {"40c", 1, 0, 0, 0, 0, 0},
    {"80c", 2, 0, 0, 0, 0, 0},
    {"short40c", 3, 0, 0, 0, 0, 0},
    {"unk", 4, 0, 0, 0, 0, 0},
    {"ign", 5, 0, 0, 0, 0, 0},
    {"sata", ATA_CBL_SATA, 0, 0, 0, 0, 0},
    {"1.5Gbps", 0, 1, 0, 0, 0, 0},
    {"3.0Gbps", 0, 2, 0, 0, 0, 0},
    {"noncq", 0, 0, 0, quirk_noncq, 0, 0},
    {"ncq", 0, 0, 0, 0, quirk_noncq, 0},
    {"dump_id", 0, 0, 0, quirk_dump_id, 0, 0},
    FORCE_XFER("pio0", ATA_SHIFT_PIO, 0), FORCE_XFER("pio1", ATA_SHIFT_PIO, 1),
    FORCE_XFER("pio2", ATA_SHIFT_PIO, 2), FORCE_XFER("pio3", ATA_SHIFT_PIO, 3),
    FORCE_XFER("pio4", ATA_SHIFT_PIO, 4), FORCE_XFER("pio5", ATA_SHIFT_PIO, 5),
    FORCE_XFER("pio6", ATA_SHIFT_PIO, 6),
    FORCE_XFER("mwdma0", ATA_SHIFT_MWDMA, 0), FORCE_XFER("mwdma1", ATA_SHIFT_MWDMA, 1),
    FORCE_XFER("mwdma2", ATA_SHIFT_MWDMA, 2), FORCE_XFER("mwdma3", ATA_SHIFT_MWDMA, 3),
    FORCE_XFER("mwdma4", ATA_SHIFT_MWDMA, 4),
    FORCE_XFER("udma0", ATA_SHIFT_UDMA, 0), FORCE_XFER("udma16", ATA_SHIFT_UDMA, 0),
    FORCE_XFER("udma/16", ATA_SHIFT_UDMA, 0),
    FORCE_XFER("udma1", ATA_SHIFT_UDMA, 1), FORCE_XFER("udma25", ATA_SHIFT_UDMA, 1),
    FORCE_XFER("udma/25", ATA_SHIFT_UDMA, 1),
    FORCE_XFER("udma2", ATA_SHIFT_UDMA, 2), FORCE_XFER("udma33", ATA_SHIFT_UDMA, 2),
    FORCE_XFER("udma/33", ATA_SHIFT_UDMA, 2),
    FORCE_XFER("udma3", ATA_SHIFT_UDMA, 3), FORCE_XFER("udma44", ATA_SHIFT_UDMA, 3),
    FORCE_XFER("udma/44", ATA_SHIFT_UDMA, 3),
    FORCE_XFER("udma4", ATA_SHIFT_UDMA, 4), FORCE_XFER("udma66", ATA_SHIFT_UDMA, 4),
    FORCE_XFER("udma/66", ATA_SHIFT_UDMA, 4),
    FORCE_XFER("udma5", ATA_SHIFT_UDMA, 5), FORCE_XFER("udma100", ATA_SHIFT_UDMA, 5),
    FORCE_XFER("udma/100", ATA_SHIFT_UDMA, 5),
    FORCE_XFER("udma6", ATA_SHIFT_UDMA, 6), FORCE_XFER("udma133", ATA_SHIFT_UDMA, 6),
    FORCE_XFER("udma/133", ATA_SHIFT_UDMA, 6),
    FORCE_XFER("udma7", ATA_SHIFT_UDMA, 7),
    {"nohrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST},
    {"nosrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_SRST},
    {"norst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST},
    {"rstonce", 0, 0, 0, 0, 0, ATA_LFLAG_RST_ONCE},
    {"atapi_dmadir", 0, 0, 0, quirk_atapi_dmadir, 0, 0},
    {"disable", 0, 0, 0, quirk_disable, 0, 0},
};
#undef FORCE_XFER
// Adding or removing a name means changing this count too, or the build stops.
static_assert(ARRAY_SIZE(force_tbl) == 51);

// The parameter as given at boot (at most 4095 characters).
char ata_force_param_buf[4096] __initdata;
ata_force_entry* ata_force_tbl;
// Counts accepted entries, not allocated slots. It stays 0 when there is no parameter or the
// allocation fails, so the loops below never touch a null table.
int ata_force_tbl_size;

// Only keeps the text for ata_force_init to split later. Another call replaces the earlier text
// instead of adding to it.
int ata_force_setup(char* str) {
    strlcpy(ata_force_param_buf, str, sizeof(ata_force_param_buf));
    return 1;
}

// Works in place: the result points into s, and trailing blanks are overwritten with terminators.
// A blank string comes back empty.
char* trim(char* s) {
    while (isspace(*s)) s++;
    char* end = s + strlen(s);
    while (end > s && isspace(end[-1])) *--end = 0;
    return s;
}

// Accepts 0 to 2147483647, leading zeros included ("00" gives 0). An empty string, a sign or any
// other character fails and leaves *out untouched.
bool parse_decimal(const char* s, int* out) {
    if (!*s) return false;
    long v = 0;
    for (; *s; s++) {
        if (!isdigit(*s)) return false;
        v = v * 10 + (*s - '0');
        if (v > 0x7fffffff) return false;
    }
    *out = int(v);
    return true;
}

// Parses one entry; `*reason` names the fault on failure.
bool ata_parse_force_one(char* entry, ata_force_entry* force_ent, const char** reason) {
    // Stays null without a colon, which leaves the caller's port and device alone. An empty id, as
    // in ":noncq", is not null and fails as an invalid port.
    char* id = nullptr;
    char* val = entry;
    char* colon = strchr(entry, ':');
    if (colon) {
        *colon = 0;
        id = trim(entry);
        val = colon + 1;
    }
    val = trim(val);
    if (id) {
        // The dot is looked for in the id only, so the one in "1.5Gbps" does no harm. "2.01" is
        // cut into port 2 and device 1.
        char* dot = strchr(id, '.');
        if (dot) {
            *dot = 0;
            if (!parse_decimal(trim(dot + 1), &force_ent->device)) {
                *reason = "invalid device";
                return false;
            }
        }
        if (!parse_decimal(trim(id), &force_ent->port)) {
            *reason = "invalid port/link";
            return false;
        }
    }
    const ata_force_param* match = nullptr;
    int nr_matches = 0;
    for (const ata_force_param& fp : force_tbl) {
        // An exact name wins over prefixes counted so far. "udma3" first meets "udma33" as a
        // prefix match, then its own row resets the count to 1 and ends the search.
        if (!strcasecmp(val, fp.name)) {
            match = &fp;
            nr_matches = 1;
            break;
        }
        // A unique prefix is enough: "1.5" finds "1.5Gbps", while "pio" fits seven names and is
        // refused. An empty value must not get here, as it would be a prefix of every name.
        if (*val && !strncasecmp(val, fp.name, strlen(val))) {
            match = &fp;
            nr_matches++;
        }
    }
    if (!nr_matches) {
        *reason = "unknown value";
        return false;
    }
    if (nr_matches > 1) {
        *reason = "ambigious value";
        return false;
    }
    force_ent->param = *match;
    return true;
}

int ata_force_init() {
    char* p = ata_force_param_buf;
    if (!*p) return 0;
    // One more than the commas is an upper bound: rejected entries use no slot.
    int size = 1;
    for (const char* c = p; *c; c++)
        if (*c == ',') size++;
    ata_force_tbl = static_cast<ata_force_entry*>(kcalloc(size_t(size), sizeof(ata_force_entry), GFP_KERNEL));
    if (!ata_force_tbl) {
        pr_warn("ata: failed to extend force table, libata.force ignored\n");
        return 0;
    }
    // An entry without an id takes the target of the last accepted one: in "1:noncq,udma4" both
    // apply to port 1. Before any id has been accepted, the target is every port and device.
    int last_port = -1, last_device = -1;
    while (p) {
        char* next = strchr(p, ',');
        if (next) *next++ = 0;
        ata_force_entry te = {-1, -1, {}};
        const char* reason = "";
        // Has to be read before parsing, which overwrites the colon with a terminator.
        bool has_id = strchr(p, ':');
        if (!ata_parse_force_one(p, &te, &reason)) {
            pr_warn("ata: failed to parse force parameter \"%s\" (%s)\n", p, reason);
        } else {
            if (!has_id) {
                te.port = last_port;
                te.device = last_device;
            }
            ata_force_tbl[ata_force_tbl_size++] = te;
            last_port = te.port;
            last_device = te.device;
        }
        p = next;
    }
    return 0;
}

bool force_port_matches(const ata_force_entry& fe, const ata_port* ap) {
    return fe.port == -1 || fe.port == int(ap->print_id);
}

}  // namespace

__setup("libata.force=", ata_force_setup);
subsys_initcall(ata_force_init);

// Searches from the end, so the last matching cable entry wins.
void ata_force_cbl(ata_port* ap) {
    for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
        const ata_force_entry& fe = ata_force_tbl[i];
        if (!force_port_matches(fe, ap) || !fe.param.cbl) continue;
        ap->cbl = fe.param.cbl;
        ata_port_printk(ap, KERN_NOTICE, "FORCE: cable set to %s\n", fe.param.name);
        return;
    }
}

void ata_force_link_limits(ata_link* link) {
    bool did_spd = false;
    int linkno = link->pmp;
    // The host link is numbered 15 above its pmp value, which keeps it apart from a fan-out link:
    // with pmp 0 it answers to device 15, not to device 0.
    if (link == &link->ap->link) linkno += 15;
    for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
        const ata_force_entry& fe = ata_force_tbl[i];
        if (!force_port_matches(fe, link->ap) || (fe.device != -1 && fe.device != linkno)) continue;
        // Walking backwards, the first speed met is the last one given and later finds are
        // ignored. Link flags instead add up over all matching entries.
        if (!did_spd && fe.param.spd_limit) {
            // Turns the limit into a mask of all speeds up to it: 1 gives 0x1, 2 gives 0x3.
            link->hw_sata_spd_limit = (1u << fe.param.spd_limit) - 1;
            ata_link_printk(link, KERN_NOTICE, "FORCE: PHY spd limit set to %s\n", fe.param.name);
            did_spd = true;
        }
        if (fe.param.lflags) {
            link->flags |= fe.param.lflags;
            ata_link_printk(link, KERN_NOTICE, "FORCE: link flag 0x%x forced -> 0x%x\n", fe.param.lflags, link->flags);
        }
    }
}

// Unlike the link check above, a device on the host link answers to both numberings: with pmp 0,
// device 1 matches 1 and 16.
static bool force_dev_matches(const ata_force_entry& fe, const ata_device* dev) {
    int devno = dev->link->pmp + int(dev->devno);
    bool host_link = dev->link == &dev->link->ap->link;
    return force_port_matches(fe, dev->link->ap) &&
           (fe.device == -1 || fe.device == devno || (host_link && fe.device == devno + 15));
}

// Walks forwards, since each entry edits the result of those before it: "noncq,ncq" sets the quirk
// and then clears it, so the later entry has the last word.
void ata_force_horkage(ata_device* dev) {
    for (int i = 0; i < ata_force_tbl_size; i++) {
        const ata_force_entry& fe = ata_force_tbl[i];
        if (!force_dev_matches(fe, dev)) continue;
        // Skips entries that would change nothing, including those that carry no quirk at all, so
        // the message appears only for a real change.
        if ((dev->quirks & fe.param.horkage_on) == fe.param.horkage_on && !(dev->quirks & fe.param.horkage_off))
            continue;
        dev->quirks |= fe.param.horkage_on;
        dev->quirks &= ~fe.param.horkage_off;
        ata_dev_printk(dev, KERN_NOTICE, "FORCE: horkage modified (%s)\n", fe.param.name);
    }
}

// The last matching entry with a transfer mode wins, and its mask is returned without touching the
// device. 0 means that no mode is forced.
unsigned long ata_force_xfermask(ata_device* dev) {
    for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
        const ata_force_entry& fe = ata_force_tbl[i];
        if (force_dev_matches(fe, dev) && fe.param.xfer_mask) {
            ata_dev_printk(dev, KERN_NOTICE, "FORCE: xfer_mask set to %s\n", fe.param.name);
            return fe.param.xfer_mask;
        }
    }
    return 0;
}
