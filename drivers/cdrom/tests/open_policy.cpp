// The CD-ROM layer's policy for every drive, on a drive of the suite's own:
// what registration takes from a driver that leaves slots empty, the data
// open (closing the tray, no disc, the disc's kind, locking the door), the
// no-delay open, medium changes seen on the ioctl path reaching the block
// layer, and the settings and info file under /proc/sys/dev/cdrom.
#include <ulvek/cdrom.h>

#include <ulvek/blkdev.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/sysfs-files.h"

namespace {

enum class toc { data, audio, fails, no_disc, audio_and_xa };

struct policy_drive {
    cdrom_drive cdi;
    cdrom_drive_ops ops;
    bool tray_open, disc, closes_fail;
    toc disc_kind;
    int tray_moves[2];  // closes, opens
    int locks, unlocks, status_asks, opens, releases;
    unsigned pending_events;
    int audio_calls;
    u8 asked_format;  // of the last TOC entry or sub-channel request
};

policy_drive* of(cdrom_drive* d) { return static_cast<policy_drive*>(d->driver_data); }

int p_open(cdrom_drive* d, int) {
    of(d)->opens++;
    return 0;
}
void p_release(cdrom_drive* d) { of(d)->releases++; }
int p_status(cdrom_drive* d, int) {
    policy_drive* p = of(d);
    p->status_asks++;
    return p->tray_open ? CDS_TRAY_OPEN : p->disc ? CDS_DISC_OK : CDS_NO_DISC;
}
int p_tray(cdrom_drive* d, int open) {
    policy_drive* p = of(d);
    p->tray_moves[open ? 1 : 0]++;
    if (!open && p->closes_fail) return -EIO;
    p->tray_open = open;
    return 0;
}
int p_lock(cdrom_drive* d, int lock) {
    (lock ? of(d)->locks : of(d)->unlocks)++;
    return 0;
}
unsigned p_events(cdrom_drive* d, unsigned, int) {
    unsigned e = of(d)->pending_events;
    of(d)->pending_events = 0;
    return e;
}
int p_audio(cdrom_drive* d, unsigned cmd, void* arg) {
    policy_drive* p = of(d);
    p->audio_calls++;
    if (cmd == CDROMSUBCHNL) {
        // Answered in LBA whatever was asked.
        auto* q = static_cast<cdrom_subchnl*>(arg);
        p->asked_format = q->cdsc_format;
        q->cdsc_format = CDROM_LBA;
        q->cdsc_absaddr.lba = 75 * 60;  // 01:02:00
        q->cdsc_reladdr.lba = 0;        // 00:02:00
        return 0;
    }
    if (cmd == CDROMPLAYTRKIND || cmd == CDROMSTART) return 0;
    if (cmd == CDROMREADTOCHDR) {
        if (p->disc_kind == toc::fails) return -EIO;
        if (p->disc_kind == toc::no_disc) return -ENOMEDIUM;
        auto* h = static_cast<cdrom_tochdr*>(arg);
        h->cdth_trk0 = 1;
        h->cdth_trk1 = 2;
        return 0;
    }
    if (cmd == CDROMREADTOCENTRY) {
        auto* e = static_cast<cdrom_tocentry*>(arg);
        p->asked_format = e->cdte_format;
        bool data = p->disc_kind == toc::data || (p->disc_kind == toc::audio_and_xa && e->cdte_track == 2);
        e->cdte_adr_ctrl = data ? 0x41 : 0x01;
        if (p->disc_kind == toc::audio_and_xa && data) e->cdte_format = 0x20;
        e->cdte_addr.msf = {0, 4, 0};  // block 150
        return 0;
    }
    return -EINVAL;
}
int p_packet(cdrom_drive*, cdrom_packet* p) { return p->stat = -EIO; }

constexpr u32 FULL_CAPS = CDC_CLOSE_TRAY | CDC_OPEN_TRAY | CDC_LOCK | CDC_MEDIA_CHANGED | CDC_DRIVE_STATUS |
                          CDC_PLAY_AUDIO | CDC_GENERIC_PACKET | CDC_DVD;

policy_drive* make(const char* name, u32 caps = FULL_CAPS) {
    auto* p = static_cast<policy_drive*>(kzalloc(sizeof(policy_drive), GFP_KERNEL));
    if (!p) return nullptr;
    p->disc = true;
    p->ops = {.open = p_open, .release = p_release, .drive_status = p_status, .check_events = p_events,
              .tray_move = p_tray, .lock_door = p_lock, .audio_ioctl = p_audio, .capability = caps,
              .generic_packet = p_packet};
    p->cdi.ops = &p->ops;
    p->cdi.driver_data = p;
    strlcpy(p->cdi.name, name, sizeof p->cdi.name);
    return p;
}

bool add(policy_drive* p) { return p && register_cdrom(&p->cdi) == 0; }

void drop(policy_drive* p) {
    unregister_cdrom(&p->cdi);
    kfree(p);
}

}  // namespace

// Registration: what empty slots take away, the stand-in packet sender, the
// options the settings give.
KTEST_SUITE(cdrom_register) {
    policy_drive* p = make("reg0", FULL_CAPS | CDC_SELECT_DISC | CDC_MCN);
    KT_ASSERT(t, p);
    p->ops.release = nullptr;
    KT_EXPECT_EQ(t, register_cdrom(&p->cdi), -EINVAL);
    KT_EXPECT_EQ(t, p->ops.capability, FULL_CAPS | CDC_SELECT_DISC | CDC_MCN);
    p->ops.release = p_release;
    p->ops.check_events = nullptr;
    p->ops.generic_packet = nullptr;
    p->ops.lock_door = nullptr;
    KT_ASSERT(t, add(p));
    // get_mcn was empty from the start: its bit goes too.
    KT_EXPECT_EQ(t, p->ops.capability,
                 u32(CDC_CLOSE_TRAY | CDC_OPEN_TRAY | CDC_DRIVE_STATUS | CDC_PLAY_AUDIO | CDC_DVD));
    // Lockdoor (on by default) gives the option whatever the drive can do.
    KT_EXPECT_EQ(t, p->cdi.options, u32(CDO_USE_FFLAGS | CDO_AUTO_CLOSE | CDO_LOCK));
    KT_EXPECT_EQ(t, p->cdi.audio_read_method, 0);
    u8 sense[18] = {};
    cdrom_packet pk;
    init_cdrom_command(&pk, nullptr, 0, CD_DATA_NONE);
    pk.sense = sense;
    KT_EXPECT_EQ(t, p->ops.generic_packet(&p->cdi, &pk), -EIO);
    KT_EXPECT_EQ(t, pk.stat, -EIO);
    KT_EXPECT(t, (sense[2] & 0xf) == 5 && sense[12] == 0x20 && sense[13] == 0);
    drop(p);
}

// The data open and its failures, the no-delay open, and the door.
KTEST_SUITE(cdrom_open_policy) {
    auto* b = static_cast<bdev*>(kzalloc(sizeof(bdev), GFP_KERNEL));
    policy_drive* p = make("pol0");
    KT_ASSERT(t, b && add(p));
    cdrom_drive* d = &p->cdi;
    // An empty drive with its tray open: closed, asked again, no medium.
    p->tray_open = true;
    p->disc = false;
    KT_EXPECT_EQ(t, cdrom_open(d, b, FMODE_READ), -ENOMEDIUM);
    KT_EXPECT_EQ(t, p->tray_moves[0], 1);
    KT_EXPECT(t, !p->tray_open && p->status_asks == 2);
    KT_EXPECT_EQ(t, d->use_count, 0);
    // Without auto-close: refused at once, the tray left alone.
    p->tray_open = true;
    p->status_asks = 0;
    d->options &= ~CDO_AUTO_CLOSE;
    KT_EXPECT_EQ(t, cdrom_open(d, b, FMODE_READ), -ENOMEDIUM);
    KT_EXPECT_EQ(t, p->tray_moves[0], 1);
    KT_EXPECT_EQ(t, p->status_asks, 1);
    d->options |= CDO_AUTO_CLOSE;
    p->closes_fail = true;
    KT_EXPECT_EQ(t, cdrom_open(d, b, FMODE_READ), -ENOMEDIUM);
    p->closes_fail = false;
    // No-delay: the driver's open alone; its last close ejects nothing.
    d->options |= CDO_AUTO_EJECT;
    KT_EXPECT_EQ(t, cdrom_open(d, b, FMODE_READ | FMODE_NDELAY), 0);
    KT_EXPECT_EQ(t, d->use_count, 1);
    KT_EXPECT_EQ(t, p->locks, 0);
    cdrom_release(d, FMODE_READ | FMODE_NDELAY);
    KT_EXPECT_EQ(t, p->tray_moves[1], 0);
    KT_EXPECT_EQ(t, d->use_count, 0);
    // The disc's kind against the type check; a TOC that cannot be read
    // counts as no tracks, unless the drive says there is no disc.
    p->tray_open = false;
    p->disc = true;
    struct {
        toc kind;
        bool check;
        int want;
    } const kinds[] = {
        {toc::audio, false, 0},      {toc::audio, true, -EMEDIUMTYPE}, {toc::data, true, 0},
        {toc::fails, false, 0},      {toc::fails, true, -EMEDIUMTYPE}, {toc::no_disc, false, -ENOMEDIUM},
    };
    for (const auto& k : kinds) {
        p->disc_kind = k.kind;
        d->options = k.check ? d->options | CDO_CHECK_TYPE : d->options & ~CDO_CHECK_TYPE;
        int locks = p->locks, unlocks = p->unlocks;
        int ret = cdrom_open(d, b, FMODE_READ);
        KT_EXPECT_EQ(t, ret, k.want);
        if (ret) {
            KT_EXPECT_EQ(t, d->use_count, 0);
            KT_EXPECT_EQ(t, p->unlocks, unlocks + 1);
            continue;
        }
        // Open for data: the door locked; the last close unlocks it and
        // (auto-eject on) opens the tray.
        KT_EXPECT_EQ(t, p->locks, locks + 1);
        KT_EXPECT_EQ(t, d->profile, 0xffff);
        cdrom_release(d, FMODE_READ);
        KT_EXPECT_EQ(t, p->unlocks, unlocks + 1);
        KT_EXPECT(t, p->tray_open);
        p->tray_open = false;
    }
    d->options &= ~(CDO_CHECK_TYPE | CDO_AUTO_EJECT);
    // A user's lock holds the door at the last close.
    p->disc_kind = toc::data;
    KT_ASSERT(t, cdrom_open(d, b, FMODE_READ) == 0);
    d->keep_locked = 1;
    int unlocks = p->unlocks;
    cdrom_release(d, FMODE_READ);
    KT_EXPECT_EQ(t, p->unlocks, unlocks);
    d->keep_locked = 0;
    // A change the ioctl path saw still reaches the block layer.
    p->pending_events = DISK_EVENT_MEDIA_CHANGE;
    KT_EXPECT_EQ(t, cdrom_ioctl(d, nullptr, FMODE_READ, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 1);
    KT_EXPECT_EQ(t, cdrom_check_events(d, DISK_EVENT_MEDIA_CHANGE), unsigned(DISK_EVENT_MEDIA_CHANGE));
    KT_EXPECT_EQ(t, cdrom_check_events(d, DISK_EVENT_MEDIA_CHANGE), 0u);
    KT_EXPECT_EQ(t, cdrom_ioctl(d, nullptr, FMODE_READ, CDROM_MEDIA_CHANGED, CDSL_CURRENT), 0);
    drop(p);
    kfree(b);
}

// The settings files follow every drive as far as it can go, and the info
// file lists the drive registered last first.
KTEST_SUITE(cdrom_settings) {
    policy_drive* a = make("set0");
    policy_drive* c = make("set1", CDC_DRIVE_STATUS | CDC_GENERIC_PACKET);  // no tray, no lock
    KT_ASSERT(t, add(a) && add(c));
    sysfs_files proc("/tmp/cdproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static char buf[1000];
    KT_EXPECT(t, proc.read("sys/dev/cdrom/info", buf, sizeof buf) > 0);
    static constexpr char head[] = "CD-ROM information, Id: cdrom 3.20 2003/12/17\n\ndrive name:\t";
    KT_EXPECT(t, !strncmp(buf, head, sizeof head - 1));
    KT_EXPECT(t, strstr(buf, "\tset1\tset0") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nCan close tray:\t\t0\t1") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nCan read DVD:\t\t0\t1\n") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nCan write RAM:\t\t0\t0\n\n") != nullptr);
    KT_EXPECT_EQ(t, proc.read("sys/dev/cdrom/info", buf, sizeof buf, 5), 0);
    // Any non-zero value turns auto-close on, and the file keeps it.
    a->cdi.options &= ~CDO_AUTO_CLOSE;
    KT_EXPECT_EQ(t, proc.write("sys/dev/cdrom/autoclose", "5\n"), 2);
    KT_EXPECT(t, proc.read("sys/dev/cdrom/autoclose", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "5\n");
    KT_EXPECT(t, a->cdi.options & CDO_AUTO_CLOSE);
    KT_EXPECT(t, !(c->cdi.options & CDO_AUTO_CLOSE));
    // The lock option: given at registration without a test, taken by 0,
    // not given back by 1 to a drive that cannot lock.
    KT_EXPECT(t, c->cdi.options & CDO_LOCK);
    KT_EXPECT_EQ(t, proc.write("sys/dev/cdrom/lock", "0\n"), 2);
    KT_EXPECT(t, !(a->cdi.options & CDO_LOCK) && !(c->cdi.options & CDO_LOCK));
    KT_EXPECT_EQ(t, proc.write("sys/dev/cdrom/lock", "1\n"), 2);
    KT_EXPECT(t, (a->cdi.options & CDO_LOCK) && !(c->cdi.options & CDO_LOCK));
    KT_EXPECT_EQ(t, proc.write("sys/dev/cdrom/check_media", "1\n"), 2);
    KT_EXPECT(t, (a->cdi.options & CDO_CHECK_TYPE) && (c->cdi.options & CDO_CHECK_TYPE));
    KT_EXPECT_EQ(t, proc.write("sys/dev/cdrom/check_media", "0\n"), 2);
    KT_EXPECT_EQ(t, proc.write("sys/dev/cdrom/autoclose", "1\n"), 2);
    drop(c);
    drop(a);
}

// The requests of a drive that takes no packet commands: the MMC ones are
// not there, the audio and TOC ones go to the driver with their formats
// checked and converted, and the option and status requests.
KTEST_SUITE(cdrom_requests_without_packets) {
    policy_drive* p = make("req0", FULL_CAPS & ~(CDC_GENERIC_PACKET | CDC_LOCK));
    KT_ASSERT(t, p);
    p->ops.generic_packet = nullptr;
    p->ops.lock_door = nullptr;
    KT_ASSERT(t, add(p));
    cdrom_drive* d = &p->cdi;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    auto req = [d](unsigned cmd, const void* rec) {
        return cdrom_ioctl(d, nullptr, FMODE_READ, cmd, reinterpret_cast<unsigned long>(rec));
    };
    cdrom_msf range = {0, 2, 0, 0, 3, 0};
    KT_EXPECT_EQ(t, req(CDROMREADMODE1, &range), -ENOSYS);
    KT_EXPECT_EQ(t, req(CDROM_LAST_WRITTEN, &range), -ENOSYS);
    // Sub-channel: asked in MSF, the driver's LBA given back in MSF.
    cdrom_subchnl q = {};
    q.cdsc_format = CDROM_MSF;
    KT_EXPECT_EQ(t, req(CDROMSUBCHNL, &q), 0);
    KT_EXPECT_EQ(t, p->asked_format, CDROM_MSF);
    KT_EXPECT(t, q.cdsc_format == CDROM_MSF && q.cdsc_absaddr.msf.minute == 1 && q.cdsc_absaddr.msf.second == 2 &&
                     q.cdsc_reladdr.msf.minute == 0 && q.cdsc_reladdr.msf.second == 2);
    // TOC entries: format 3 refused before the driver hears of it; LBA
    // asked as MSF and converted.
    cdrom_tocentry e = {};
    e.cdte_track = 1;
    e.cdte_format = 3;
    int calls = p->audio_calls;
    KT_EXPECT_EQ(t, req(CDROMREADTOCENTRY, &e), -EINVAL);
    KT_EXPECT_EQ(t, p->audio_calls, calls);
    e.cdte_format = CDROM_LBA;
    KT_EXPECT_EQ(t, req(CDROMREADTOCENTRY, &e), 0);
    KT_EXPECT_EQ(t, p->asked_format, CDROM_MSF);
    KT_EXPECT(t, e.cdte_format == CDROM_LBA && e.cdte_addr.lba == 150);
    // The disc's kind.
    struct {
        toc kind;
        int status;
    } const kinds[] = {{toc::audio_and_xa, CDS_MIXED}, {toc::audio, CDS_AUDIO}, {toc::data, CDS_DATA_1},
                       {toc::no_disc, 1}, {toc::fails, CDS_NO_INFO}};
    for (const auto& k : kinds) {
        p->disc_kind = k.kind;
        KT_EXPECT_EQ(t, req(CDROM_DISC_STATUS, nullptr), k.status);
    }
    // Playing needs an audio track when the type is checked.
    p->disc_kind = toc::data;
    cdrom_ti ti = {1, 1, 1, 1};
    KT_EXPECT_EQ(t, req(CDROMPLAYTRKIND, &ti), 0);
    int opts = req(CDROM_SET_OPTIONS, reinterpret_cast<void*>(CDO_CHECK_TYPE));
    KT_EXPECT(t, opts == int(d->options) && d->options & CDO_CHECK_TYPE);
    KT_EXPECT_EQ(t, req(CDROMPLAYTRKIND, &ti), -EMEDIUMTYPE);
    KT_EXPECT_EQ(t, req(CDROMSTART, nullptr), -EMEDIUMTYPE);
    p->disc_kind = toc::audio_and_xa;
    KT_EXPECT_EQ(t, req(CDROMSTART, nullptr), 0);
    // Options: 0 asks, the lock needs a lock, others a matching ability.
    unsigned before = d->options;
    KT_EXPECT_EQ(t, req(CDROM_SET_OPTIONS, nullptr), int(before));
    KT_EXPECT_EQ(t, req(CDROM_SET_OPTIONS, reinterpret_cast<void*>(CDO_LOCK)), -ENOSYS);
    KT_EXPECT_EQ(t, req(CDROM_SET_OPTIONS, reinterpret_cast<void*>(CDC_MCN)), -ENOSYS);
    // A value the drive can do is taken as it stands.
    KT_EXPECT_EQ(t, req(CDROM_SET_OPTIONS, reinterpret_cast<void*>(CDC_PLAY_AUDIO)), int(before | CDC_PLAY_AUDIO));
    KT_EXPECT_EQ(t, req(CDROM_CLEAR_OPTIONS, reinterpret_cast<void*>(CDC_PLAY_AUDIO)), int(before));
    KT_EXPECT_EQ(t, req(CDROM_CLEAR_OPTIONS, reinterpret_cast<void*>(CDO_CHECK_TYPE)), int(before & ~CDO_CHECK_TYPE));
    KT_EXPECT_EQ(t, req(CDROM_LOCKDOOR, reinterpret_cast<void*>(1)), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, req(CDROM_GET_CAPABILITY, nullptr), int(d->ops->capability));
    set_fs(fs);
    drop(p);
}
