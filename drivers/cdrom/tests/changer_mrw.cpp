// The CD-ROM layer's changer requests and its write opens, on a drive of
// the suite's own that answers the MMC commands involved: a changer with a
// mechanism status (slots with and without discs, change bits), LOAD/UNLOAD
// MEDIUM, a changer that switches through TEST UNIT READY, and media of
// several kinds (MRW with its mode page and background format, CD-RW,
// DVD+RW). The slot requests run as a table as root and as user 1000.
#include <ulvek/cdrom.h>

#include <ulvek/blkdev.h>
#include <ulvek/cred.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "kernel/sched/tests/kthread_fixture.h"
#include "tests/kernel/log-count.h"

namespace {

// Zeroed by its allocation; make_drive sets the rest.
struct test_drive {
    cdrom_drive cdi;
    cdrom_drive_ops ops;
    // The changer.
    u8 nslots;
    u8 loaded;
    bool present[8];
    bool changed[8];
    bool mech_fails;
    u32 mech_alloc;  // the allocation length last asked for
    int loads, unloads, turs;
    u8 tur_byte7;
    // The medium.
    u16 profile;
    bool mrw, mrw_writable, old_mrw_page, random_writable;
    u8 mrw_status;
    bool erasable;
    u16 bdlen;
    bool format_fails;
    u8 selected[64];
    u32 selected_len;
    u8 format_cdb1, format_params[12];
    int formats, closes, syncs;
    u8 close_b2;
};

test_drive* of(cdrom_drive* d) { return static_cast<test_drive*>(d->driver_data); }

void put_answer(cdrom_packet* p, const u8* a, u32 n) { memcpy(p->buffer, a, min(n, p->buflen)); }

int refuse(cdrom_packet* p) {
    if (p->sense) {
        p->sense[2] = 5;
        p->sense[12] = 0x20;
    }
    return p->stat = -EIO;
}

void mode_sense(test_drive* t, cdrom_packet* p) {
    int page = p->cmd[2] & 0x3f;
    if (!t->mrw || page != (t->old_mrw_page ? 0x2c : 0x03)) {
        refuse(p);
        return;
    }
    u8 a[128] = {};
    u32 at = 8 + t->bdlen;
    u32 total = min(at + 8, u32(sizeof a));
    a[0] = u8((at + 6) >> 8), a[1] = u8(at + 6);
    a[6] = u8(t->bdlen >> 8), a[7] = u8(t->bdlen);
    if (at + 8 <= sizeof a) {
        a[at] = u8(page), a[at + 1] = 6, a[at + 3] = 1;  // LBA space
    }
    put_answer(p, a, total);
}

int packet(cdrom_drive* d, cdrom_packet* p) {
    test_drive* t = of(d);
    u8 a[64] = {};
    switch (p->cmd[0]) {
    case 0xbd: {  // MECHANISM STATUS
        if (t->mech_fails) return refuse(p);
        t->mech_alloc = u32(p->cmd[8] << 8 | p->cmd[9]);
        u8 m[8 + 4 * 8] = {};
        m[0] = t->loaded;
        m[5] = t->nslots;
        for (unsigned i = 0; i < 8; i++) m[8 + 4 * i] = u8((t->present[i] ? 0x80 : 0) | (t->changed[i] ? 1 : 0));
        put_answer(p, m, min(t->mech_alloc, u32(8 + 4 * t->nslots)));
        return 0;
    }
    case 0xa6:  // LOAD/UNLOAD MEDIUM
        if (p->cmd[4] == 2) {
            t->unloads++;
            return 0;
        }
        if (p->cmd[4] != 3 || p->cmd[8] >= t->nslots) return refuse(p);
        t->loads++;
        t->loaded = p->cmd[8];
        return 0;
    case 0x00:
        t->turs++;
        t->tur_byte7 = p->cmd[7];
        return 0;
    case 0x46: {  // GET CONFIGURATION
        u16 f = u16(p->cmd[2] << 8 | p->cmd[3]);
        a[6] = u8(t->profile >> 8), a[7] = u8(t->profile);
        if (f == 0x28 && t->mrw) {
            a[8] = 0, a[9] = 0x28, a[10] = 1, a[12] = t->mrw_writable;
        } else if (f == 0x20 && t->random_writable) {
            a[8] = 0, a[9] = 0x20, a[10] = 1;
        }
        put_answer(p, a, 24);
        return 0;
    }
    case 0x5a:
        mode_sense(t, p);
        return p->stat;
    case 0x55:
        t->selected_len = min(p->buflen, u32(sizeof t->selected));
        memcpy(t->selected, p->buffer, t->selected_len);
        return 0;
    case 0x51:  // READ DISC INFORMATION
        a[1] = 32;
        a[2] = t->erasable ? 0x10 : 0;
        a[7] = t->mrw ? t->mrw_status : 0;
        put_answer(p, a, 34);
        return 0;
    case 0x04:
        t->formats++;
        t->format_cdb1 = p->cmd[1];
        memcpy(t->format_params, p->buffer, min(p->buflen, 12u));
        return t->format_fails ? refuse(p) : 0;
    case 0x5b:
        t->closes++;
        t->close_b2 = p->cmd[2];
        return 0;
    case 0x35:
        t->syncs++;
        return 0;
    default:
        return refuse(p);
    }
}

int dopen(cdrom_drive*, int) { return 0; }
void drelease(cdrom_drive*) {}
int dstatus(cdrom_drive*, int slot) { return slot == CDSL_CURRENT ? CDS_DISC_OK : -EINVAL; }
unsigned devents(cdrom_drive*, unsigned, int) { return 0; }
int dok(cdrom_drive*, int) { return 0; }
// One data track.
int daudio(cdrom_drive*, unsigned cmd, void* arg) {
    if (cmd == CDROMREADTOCHDR) {
        auto* h = static_cast<cdrom_tochdr*>(arg);
        h->cdth_trk0 = h->cdth_trk1 = 1;
        return 0;
    }
    if (cmd == CDROMREADTOCENTRY) {
        static_cast<cdrom_tocentry*>(arg)->cdte_adr_ctrl = 0x41;
        return 0;
    }
    return -EINVAL;
}

constexpr u32 CHANGER_CAPS = CDC_SELECT_DISC | CDC_MEDIA_CHANGED | CDC_DRIVE_STATUS | CDC_GENERIC_PACKET | CDC_LOCK |
                             CDC_OPEN_TRAY | CDC_CLOSE_TRAY;
constexpr u32 WRITER_CAPS = CDC_GENERIC_PACKET | CDC_LOCK | CDC_DRIVE_STATUS | CDC_CD_R | CDC_CD_RW | CDC_MRW |
                            CDC_MRW_W | CDC_RAM;

test_drive* make_drive(u32 caps, const char* name) {
    auto* t = static_cast<test_drive*>(kzalloc(sizeof(test_drive), GFP_KERNEL));
    if (!t) return nullptr;
    // Four slots, discs in 0 and 1, a change seen in 3; a CD-RW in the
    // drive, or MRW media with its format stopped.
    t->nslots = 4;
    t->present[0] = t->present[1] = true;
    t->changed[3] = true;
    t->profile = 0x0a;
    t->mrw_writable = t->erasable = true;
    t->mrw_status = 1;
    t->ops = {.open = dopen, .release = drelease, .drive_status = dstatus, .check_events = devents,
              .tray_move = dok, .lock_door = dok, .audio_ioctl = daudio, .capability = caps, .generic_packet = packet};
    t->cdi.ops = &t->ops;
    t->cdi.driver_data = t;
    strlcpy(t->cdi.name, name, sizeof t->cdi.name);
    if (register_cdrom(&t->cdi)) {
        kfree(t);
        return nullptr;
    }
    return t;
}

void drop_drive(test_drive* t) {
    unregister_cdrom(&t->cdi);
    kfree(t);
}

int ioctl(test_drive* t, unsigned cmd, long arg) { return cdrom_ioctl(&t->cdi, nullptr, FMODE_READ, cmd, u32(arg)); }

// The slot requests of a 4-slot changer opened once (slots 0 and 1 hold
// discs, slot 3 saw a change), the same for every user; `admin` the
// caller's rights for the two rows that need them.
int slot_table(test_drive* t, bool admin) {
    t->loaded = 0;
    t->cdi.use_count = 1;
    struct {
        unsigned cmd;
        long arg;
        int want;
        int want_user;  // when it differs for user 1000
    } const rows[] = {
        {CDROM_CHANGER_NSLOTS, 0, 4, 4},
        {CDROM_SELECT_DISC, 2, 2, 2},
        {CDROM_SELECT_DISC, 4, -EINVAL, -EINVAL},
        {CDROM_SELECT_DISC, -5, -EINVAL, -EINVAL},  // no unload in disguise
        {CDROM_SELECT_DISC, 0x7ffffffd, -EINVAL, -EINVAL},
        {CDROM_SELECT_DISC, CDSL_CURRENT, 2, 2},
        {CDROM_MEDIA_CHANGED, CDSL_CURRENT, 1, 1},  // the loads above
        {CDROM_MEDIA_CHANGED, CDSL_CURRENT, 0, 0},
        {CDROM_MEDIA_CHANGED, 3, 1, 1},
        {CDROM_MEDIA_CHANGED, 1, 0, 0},
        {CDROM_MEDIA_CHANGED, 4, -EINVAL, -EINVAL},
        {CDROM_MEDIA_CHANGED, CDSL_NONE, -EINVAL, -EINVAL},
        {CDROM_MEDIA_CHANGED, -1, -EINVAL, -EINVAL},
        {CDROM_DRIVE_STATUS, 1, CDS_DISC_OK, CDS_DISC_OK},
        {CDROM_DRIVE_STATUS, 3, CDS_NO_DISC, CDS_NO_DISC},
        {CDROM_DRIVE_STATUS, 4, -EINVAL, -EINVAL},
        {CDROM_DRIVE_STATUS, 255, -EINVAL, -EINVAL},
        {CDROM_DRIVE_STATUS, -2, -EINVAL, -EINVAL},
        {CDROM_DRIVE_STATUS, CDSL_CURRENT, CDS_DISC_OK, CDS_DISC_OK},
        {CDROM_DRIVE_STATUS, CDSL_NONE, CDS_DISC_OK, CDS_DISC_OK},
        {CDROM_SELECT_DISC, CDSL_NONE, 0, 0},
        {CDROM_DEBUG, 0, 0, -EACCES},
    };
    int bad = 0;
    for (const auto& r : rows) {
        int want = admin ? r.want : r.want_user;
        int got = ioctl(t, r.cmd, r.arg);
        if (got != want) {
            printk(KERN_ERR "cdrom request %#x(%ld) = %d, want %d\n", r.cmd, r.arg, got, want);
            bad++;
        }
    }
    // Unlocking while another opener holds the disc: only for the administrator.
    t->cdi.use_count = 2;
    int got = ioctl(t, CDROM_LOCKDOOR, 0);
    if (got != (admin ? 0 : -EBUSY)) {
        printk(KERN_ERR "cdrom unlock with two openers = %d\n", got);
        bad++;
    }
    t->cdi.use_count = 1;
    return bad;
}

test_drive* the_changer;

int table_as_user_1000(void*) {
    cred* c = prepare_creds();
    if (!c) return -100;
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->cap_effective = c->cap_permitted = kernel_cap_t{};
    commit_creds(c);
    return slot_table(the_changer, false);
}

}  // namespace

KTEST_SUITE(cdrom_changer) {
    test_drive* dr = make_drive(CHANGER_CAPS, "chg0");
    KT_ASSERT(t, dr);
    // The slot count from a header-only mechanism status; 1 when the
    // drive will not tell.
    KT_EXPECT_EQ(t, cdrom_number_of_slots(&dr->cdi), 4);
    KT_EXPECT_EQ(t, dr->mech_alloc, 8u);
    dr->mech_fails = true;
    KT_EXPECT_EQ(t, cdrom_number_of_slots(&dr->cdi), 1);
    dr->mech_fails = false;
    dr->cdi.slot_count = cdrom_number_of_slots(&dr->cdi);

    KT_EXPECT_EQ(t, slot_table(dr, true), 0);
    KT_EXPECT_EQ(t, dr->mech_alloc, 8u + 4 * 4);  // every slot's entry asked for
    KT_EXPECT_EQ(t, dr->loads, 2);                 // slot 2, then the current one again
    KT_EXPECT_EQ(t, dr->unloads, 1);
    the_changer = dr;
    auto* k = ktest_threads::start(table_as_user_1000, nullptr, "cdrom-user");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);

    // Others have the disc open, or a user locked it in: the current slot
    // is answered without a load, any other slot is refused.
    int loads = dr->loads;
    dr->cdi.use_count = 2;
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, CDSL_CURRENT), 2);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, 1), -EBUSY);
    dr->cdi.use_count = 1;
    dr->cdi.keep_locked = 1;
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, 0), -EBUSY);
    dr->cdi.keep_locked = 0;
    KT_EXPECT_EQ(t, dr->loads, loads);
    // A failing load is the request's answer.
    dr->nslots = 2;
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, 3), -EIO);
    drop_drive(dr);

    // A changer that switches through TEST UNIT READY: three slots answered
    // by the layer, byte 7 carries the slot, an unload sends nothing.
    dr = make_drive(CHANGER_CAPS, "tur0");
    KT_ASSERT(t, dr);
    dr->cdi.tur_slot = 3;
    KT_EXPECT_EQ(t, cdrom_number_of_slots(&dr->cdi), 3);
    KT_EXPECT_EQ(t, dr->mech_alloc, 0u);
    dr->cdi.slot_count = 3;
    dr->cdi.use_count = 1;
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, 2), 2);
    KT_EXPECT_EQ(t, dr->turs, 1);
    KT_EXPECT_EQ(t, dr->tur_byte7, 2);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, CDSL_CURRENT), 2);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, 0), 0);
    KT_EXPECT_EQ(t, dr->cdi.tur_slot, 3u);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, CDSL_NONE), 0);
    KT_EXPECT_EQ(t, dr->turs, 3);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_DRIVE_STATUS, 1), CDS_NO_INFO);
    drop_drive(dr);

    // A drive without a changer: no selection; slot arguments mean its disc.
    dr = make_drive(CHANGER_CAPS & ~CDC_SELECT_DISC, "one0");
    KT_ASSERT(t, dr);
    dr->cdi.slot_count = 1;
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_SELECT_DISC, 0), -ENOSYS);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_DRIVE_STATUS, 7), CDS_DISC_OK);
    KT_EXPECT_EQ(t, dr->mech_alloc, 0u);
    drop_drive(dr);
}

namespace {

int open_for_write(test_drive* dr) {
    bdev* b = static_cast<bdev*>(kzalloc(sizeof(bdev), GFP_KERNEL));
    if (!b) return -ENOMEM;
    int ret = cdrom_open(&dr->cdi, b, FMODE_READ | FMODE_WRITE);
    if (!ret) cdrom_release(&dr->cdi, FMODE_READ | FMODE_WRITE);
    kfree(b);
    return ret;
}

}  // namespace

KTEST_SUITE(cdrom_write_open) {
    // MRW media with an unfinished background format: the DMA address space
    // is selected in the MRW page (after a block descriptor), the format
    // restarts, and the open succeeds.
    test_drive* dr = make_drive(WRITER_CAPS, "mrw0");
    KT_ASSERT(t, dr);
    KT_EXPECT(t, dr->cdi.on_unregister == cdrom_mrw_exit);
    dr->mrw = dr->random_writable = true;
    dr->bdlen = 8;
    int restarts = log_count("cdrom: Restarting format");
    KT_EXPECT_EQ(t, open_for_write(dr), 0);
    KT_EXPECT_EQ(t, dr->cdi.mrw_page, 0x03);
    KT_EXPECT_EQ(t, dr->selected_len, 8u + 8 + 8);
    KT_EXPECT_EQ(t, dr->selected[8 + 8], 0x03);      // the page itself went back
    KT_EXPECT_EQ(t, dr->selected[8 + 8 + 3], 0);     // with the LBA-space bit clear
    KT_EXPECT_EQ(t, dr->formats, 1);
    KT_EXPECT_EQ(t, dr->format_cdb1, 0x11);
    static constexpr u8 params[12] = {0, 2, 0, 8, 0xff, 0xff, 0xff, 0xff, 0x90, 0, 0, 1};
    KT_EXPECT(t, !memcmp(dr->format_params, params, sizeof params));
    KT_EXPECT_EQ(t, log_count("cdrom: Restarting format") - restarts, 1);
    KT_EXPECT_EQ(t, int(ioctl(dr, CDROM_GET_CAPABILITY, 0) & (CDC_MRW | CDC_MRW_W | CDC_RAM)),
                 int(CDC_MRW | CDC_MRW_W | CDC_RAM));

    // Media the check refuses, each with EROFS and the drive released:
    // format failing, not erasable, not MRW after all, a mode page past
    // any buffer, no MRW page at all on a CD-RW that is not random-writable.
    struct {
        const char* what;
        u8 mrw_status;
        bool erasable, format_fails;
        u16 bdlen;
        bool mrw;
        int want;
        int selects;  // MODE SELECTs sent
    } const cases[] = {
        {"format fails", 1, true, true, 0, true, -EROFS, 1},
        {"not erasable", 1, false, false, 0, true, -EROFS, 1},
        {"status not mrw", 0, true, false, 0, true, -EROFS, 1},
        {"block descriptors past the buffer", 2, true, false, 0x7ff0, true, -EROFS, 0},
        {"format running", 2, true, false, 0, true, 0, 1},
        {"complete", 3, true, false, 0, true, 0, 1},
        {"plain CD-RW", 0, true, false, 0, false, -EROFS, 0},
    };
    for (const auto& c : cases) {
        dr->mrw_status = c.mrw_status;
        dr->erasable = c.erasable;
        dr->format_fails = c.format_fails;
        dr->bdlen = c.bdlen;
        dr->mrw = dr->random_writable = c.mrw;
        dr->selected_len = 0;
        int formats = dr->formats;
        int got = open_for_write(dr);
        if (got != c.want || (dr->selected_len != 0) != (c.selects != 0)) {
            printk(KERN_ERR "write open, %s: %d (select %u), want %d\n", c.what, got, dr->selected_len, c.want);
            KT_EXPECT(t, false);
        }
        KT_EXPECT_EQ(t, dr->formats - formats, c.format_fails ? 1 : 0);
        KT_EXPECT_EQ(t, dr->cdi.use_count, 0);
    }
    KT_EXPECT(t, !(ioctl(dr, CDROM_GET_CAPABILITY, 0) & (CDC_MRW | CDC_RAM)));

    // An early drive's page 0x2c.
    dr->mrw = dr->random_writable = dr->old_mrw_page = true;
    dr->mrw_status = 3;
    KT_EXPECT_EQ(t, open_for_write(dr), 0);
    KT_EXPECT_EQ(t, dr->cdi.mrw_page, 0x2c);

    // Going away with the format running and the disc written: the format
    // is suspended, then the cache flushed.
    dr->mrw_status = 2;
    dr->cdi.media_dirty = 1;
    int suspends = log_count("cdrom: issuing MRW background format suspend");
    unregister_cdrom(&dr->cdi);
    KT_EXPECT_EQ(t, log_count("cdrom: issuing MRW background format suspend") - suspends, 1);
    KT_EXPECT_EQ(t, dr->closes, 1);
    KT_EXPECT_EQ(t, dr->close_b2, 0x02);
    KT_EXPECT_EQ(t, dr->syncs, 1);
    kfree(dr);

    // A DVD+RW (random-writable) on a writer without MRW opens; without
    // the random-writable feature it does not.
    dr = make_drive((WRITER_CAPS & ~(CDC_MRW | CDC_MRW_W)) | CDC_DVD | CDC_DVD_R, "dvd0");
    KT_ASSERT(t, dr);
    KT_EXPECT(t, !dr->cdi.on_unregister);
    dr->profile = 0x1a;
    dr->random_writable = true;
    KT_EXPECT_EQ(t, open_for_write(dr), 0);
    dr->random_writable = false;
    KT_EXPECT_EQ(t, open_for_write(dr), -EROFS);
    drop_drive(dr);
}

namespace {
int medium_swapped;
int report_change(cdrom_drive*, int) { return medium_swapped; }
}  // namespace

// A driver that answers only whether the medium changed: the block layer's
// question, with the ioctl path's own latch left set for it.
KTEST_SUITE(cdrom_media_changed_without_events) {
    KT_EXPECT_EQ(t, cdrom_media_changed(nullptr), 0);
    test_drive* dr = make_drive(CHANGER_CAPS, "mch0");
    KT_ASSERT(t, dr);
    dr->ops.check_events = nullptr;
    dr->ops.media_changed = report_change;
    medium_swapped = 1;
    KT_EXPECT_EQ(t, cdrom_media_changed(&dr->cdi), 1);
    medium_swapped = 0;
    KT_EXPECT_EQ(t, cdrom_media_changed(&dr->cdi), 0);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 1);
    KT_EXPECT_EQ(t, ioctl(dr, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 0);
    dr->ops.media_changed = nullptr;
    KT_EXPECT_EQ(t, cdrom_media_changed(&dr->cdi), 0);
    // A driver with both operations: a change latched for both paths (as
    // a slot load does) is told once on this one.
    dr->ops.check_events = devents;
    dr->ops.media_changed = report_change;
    dr->cdi.changed_latch = 3;
    KT_EXPECT_EQ(t, cdrom_media_changed(&dr->cdi), 1);
    KT_EXPECT_EQ(t, cdrom_media_changed(&dr->cdi), 0);
    drop_drive(dr);
}
