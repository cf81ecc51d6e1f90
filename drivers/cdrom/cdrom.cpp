// The uniform CD-ROM layer: drive registration, the open and release
// policy (closing the tray, refusing opens without a disc, locking the door
// while open, ejecting on the last close), two views of medium changes, the
// MMC mode-page helpers, and the settings and info file under
// /proc/sys/dev/cdrom.
#include <ulvek/cdrom.h>

#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysctl.h>

namespace {

DEFINE_MUTEX(cdrom_mutex);  // guards: cdrom_list, the info buffer while it is built
LIST_HEAD(cdrom_list);

constinit bool debug = false;
constinit bool autoclose = true;
constinit bool autoeject = false;
constinit bool lockdoor = true;
constinit bool check_media_type = false;
constinit bool banner_printed = false;

struct cdrom_sysctl_settings {
    char info[1000];
    int autoclose, autoeject, debug, lock, check;
};
constinit cdrom_sysctl_settings settings = {};

int dummy_generic_packet(cdrom_drive*, cdrom_packet* p) {
    if (p->sense) {
        p->sense[0] = 0x70;
        p->sense[2] = 0x05;  // illegal request
        p->sense[7] = 10;
        p->sense[12] = 0x20;
        p->sense[13] = 0x00;
    }
    p->stat = -EIO;
    return -EIO;
}

void sysctl_register();

}  // namespace

void init_cdrom_command(cdrom_packet* p, void* buf, u32 len, u8 direction) {
    memset(p, 0, sizeof(*p));
    if (buf) memset(buf, 0, len);
    p->buffer = static_cast<u8*>(buf);
    p->buflen = len;
    p->data_direction = direction;
    p->timeout = 7000;
}
EXPORT_SYMBOL(init_cdrom_command);

int cdrom_mode_sense(cdrom_drive* d, cdrom_packet* p, int page, int page_control) {
    memset(p->cmd, 0, sizeof(p->cmd));
    p->cmd[0] = 0x5a;
    p->cmd[2] = u8(page | page_control << 6);
    p->cmd[7] = u8(p->buflen >> 8);
    p->cmd[8] = u8(p->buflen);
    p->data_direction = CD_DATA_READ;
    return d->ops->generic_packet(d, p);
}
EXPORT_SYMBOL(cdrom_mode_sense);

int cdrom_mode_select(cdrom_drive* d, cdrom_packet* p) {
    memset(p->cmd, 0, sizeof(p->cmd));
    memset(p->buffer, 0, 2);
    p->cmd[0] = 0x55;
    p->cmd[1] = 0x10;
    p->cmd[7] = u8(p->buflen >> 8);
    p->cmd[8] = u8(p->buflen);
    p->data_direction = CD_DATA_WRITE;
    return d->ops->generic_packet(d, p);
}
EXPORT_SYMBOL(cdrom_mode_select);

int register_cdrom(cdrom_drive* d) {
    cdrom_drive_ops* ops = d->ops;
    if (!ops->open || !ops->release) return -EINVAL;
    if (!banner_printed) {
        printk(KERN_INFO "cdrom: Uniform CD-ROM driver Revision: 3.20\n");
        banner_printed = true;
        sysctl_register();
    }
    // What an empty slot cannot do is not offered.
    struct {
        bool empty;
        u32 bits;
    } const missing[] = {
        {!ops->drive_status, CDC_DRIVE_STATUS},
        {!ops->check_events && !ops->media_changed, CDC_MEDIA_CHANGED | CDC_SELECT_DISC},
        {!ops->tray_move, CDC_CLOSE_TRAY | CDC_OPEN_TRAY},
        {!ops->lock_door, CDC_LOCK},
        {!ops->select_speed, CDC_SELECT_SPEED},
        {!ops->get_last_session, CDC_MULTI_SESSION},
        {!ops->get_mcn, CDC_MCN},
        {!ops->reset, CDC_RESET},
        {!ops->generic_packet, CDC_GENERIC_PACKET},
    };
    for (const auto& m : missing)
        if (m.empty) ops->capability &= ~m.bits;
    d->changed_latch = 0;
    u32 options = CDO_USE_FFLAGS;
    if (autoclose && cdrom_can(d, CDC_CLOSE_TRAY)) options |= CDO_AUTO_CLOSE;
    if (autoeject && cdrom_can(d, CDC_OPEN_TRAY)) options |= CDO_AUTO_EJECT;
    if (lockdoor) options |= CDO_LOCK;
    if (check_media_type) options |= CDO_CHECK_TYPE;
    d->options = options;
    if (cdrom_can(d, CDC_MRW_W)) d->on_unregister = cdrom_mrw_exit;
    d->audio_read_method = d->disk ? 2 : 0;
    if (!ops->generic_packet) ops->generic_packet = dummy_generic_packet;
    mutex_guard g(&cdrom_mutex);
    list_add(&d->list, &cdrom_list);
    return 0;
}
EXPORT_SYMBOL(register_cdrom);

void unregister_cdrom(cdrom_drive* d) {
    {
        mutex_guard g(&cdrom_mutex);
        list_del(&d->list);
    }
    if (d->on_unregister) ignore_result(d->on_unregister(d));
}
EXPORT_SYMBOL(unregister_cdrom);

// Counts the disc's tracks by kind through the driver's TOC requests.
void cdrom_count_tracks(cdrom_drive* d, cdrom_tracks* t) {
    *t = {};
    cdrom_tochdr hdr;
    int ret = d->ops->audio_ioctl(d, CDROMREADTOCHDR, &hdr);
    if (ret) {
        t->error = ret == -ENOMEDIUM ? 1 : 0;
        return;
    }
    for (int i = hdr.cdth_trk0; i <= hdr.cdth_trk1; i++) {
        cdrom_tocentry e = {};
        e.cdte_track = u8(i);
        e.cdte_format = CDROM_MSF;
        if (d->ops->audio_ioctl(d, CDROMREADTOCENTRY, &e)) return;
        if (e.cdte_adr_ctrl >> 4 & CDROM_DATA_TRACK) {
            if (e.cdte_format == 0x10) t->cdi++;
            else if (e.cdte_format == 0x20) t->xa++;
            else t->data++;
        } else {
            t->audio++;
        }
    }
}

namespace {

void unlock_if_locked(cdrom_drive* d) {
    if (cdrom_can(d, CDC_LOCK) && d->options & CDO_LOCK) ignore_result(d->ops->lock_door(d, 0));
}

// The tray closed and a disc in it, or ENOMEDIUM.
int check_disc_ready(cdrom_drive* d) {
    if (!d->ops->drive_status) return 0;
    int status = d->ops->drive_status(d, CDSL_CURRENT);
    if (status == CDS_TRAY_OPEN) {
        if (!cdrom_can(d, CDC_CLOSE_TRAY) || !(d->options & CDO_AUTO_CLOSE)) return -ENOMEDIUM;
        if (d->ops->tray_move(d, 0)) return -ENOMEDIUM;
        status = d->ops->drive_status(d, CDSL_CURRENT);
        if (status == CDS_NO_DISC || status == CDS_TRAY_OPEN) return -ENOMEDIUM;
    }
    return d->ops->drive_status(d, CDSL_CURRENT) == CDS_DISC_OK ? 0 : -ENOMEDIUM;
}

// The profile the drive reports for the medium (0xffff: none given).
void read_profile(cdrom_drive* d) {
    u8* buf = static_cast<u8*>(kmalloc(32, GFP_KERNEL));
    d->profile = 0xffff;
    if (!buf) return;
    cdrom_packet p;
    init_cdrom_command(&p, buf, 32, CD_DATA_READ);
    p.cmd[0] = 0x46;
    p.cmd[8] = 32;
    p.quiet = 1;
    if (!d->ops->generic_packet(d, &p)) d->profile = u16(buf[6] << 8 | buf[7]);
    kfree(buf);
}

int open_for_data(cdrom_drive* d, u32 mode) {
    int ret = check_disc_ready(d);
    if (ret) goto unlock;
    {
        cdrom_tracks t;
        cdrom_count_tracks(d, &t);
        if (t.error == 1) {
            ret = -ENOMEDIUM;
            goto unlock;
        }
        if (!t.data && !t.cdi && !t.xa && d->options & CDO_CHECK_TYPE) {
            ret = -EMEDIUMTYPE;
            goto unlock;
        }
    }
    ret = d->ops->open(d, 0);
    if (ret) goto unlock;
    if (cdrom_can(d, CDC_LOCK) && d->options & CDO_LOCK) ignore_result(d->ops->lock_door(d, 1));
    read_profile(d);
    if (mode & FMODE_WRITE) {
        if (!cdrom_write_open_check(d) || !cdrom_can(d, CDC_RAM)) {
            unlock_if_locked(d);
            d->ops->release(d);
            return -EROFS;
        }
        d->media_dirty = 0;
    }
    return 0;
unlock:
    unlock_if_locked(d);
    return ret;
}

}  // namespace

int cdrom_open(cdrom_drive* d, bdev* b, u32 mode) {
    check_disk_change(b);
    d->use_count++;
    int ret;
    if (mode & FMODE_NDELAY && d->options & CDO_USE_FFLAGS) ret = d->ops->open(d, 1);
    else ret = open_for_data(d, mode);
    if (ret) d->use_count--;
    return ret;
}
EXPORT_SYMBOL(cdrom_open);

void cdrom_release(cdrom_drive* d, u32 mode) {
    if (d->use_count > 0) d->use_count--;
    if (d->use_count == 0) {
        if (d->profile == 0x1a && d->media_dirty) {
            // A written DVD+RW is closed so that other drives read it.
            printk(KERN_INFO "cdrom: %s: dirty DVD+RW media, \"finalizing\"\n", d->name);
            static constexpr u8 cmds[3][3] = {{0x35, 0, 0}, {0x5b, 0, 0}, {0x5b, 0, 0x02}};
            for (const auto& c : cmds) {
                cdrom_packet p;
                init_cdrom_command(&p, nullptr, 0, CD_DATA_NONE);
                memcpy(p.cmd, c, 3);
                p.quiet = c[0] == 0x5b;
                p.timeout = c[0] == 0x35 ? 30000 : 3000000;
                ignore_result(d->ops->generic_packet(d, &p));
            }
            d->media_dirty = 0;
        }
        if (d->ops->capability & CDC_LOCK && !d->keep_locked) ignore_result(d->ops->lock_door(d, 0));
    }
    d->ops->release(d);
    bool data_open = !(mode & FMODE_NDELAY) || !(d->options & CDO_USE_FFLAGS);
    if (d->use_count == 0 && data_open && d->options & CDO_AUTO_EJECT && cdrom_can(d, CDC_OPEN_TRAY))
        ignore_result(d->ops->tray_move(d, 1));
}
EXPORT_SYMBOL(cdrom_release);

unsigned cdrom_check_events(cdrom_drive* d, unsigned clearing) {
    unsigned events = d->ops->check_events(d, clearing, CDSL_CURRENT);
    d->block_events |= events;
    d->ioctl_events |= events;
    events = d->block_events;
    d->block_events = 0;
    return events;
}
EXPORT_SYMBOL(cdrom_check_events);

// Whether the medium changed since the last question on this path (0: the
// block layer's, 1: the ioctl interface's).
int cdrom_media_changed_path(cdrom_drive* d, int path) {
    unsigned bit = 1u << path;
    int ret = d->changed_latch & bit ? 1 : 0;
    if (!cdrom_can(d, CDC_MEDIA_CHANGED)) return ret;
    bool changed;
    if (d->ops->check_events) {
        // Its changes reach the block layer through the events: this path
        // only hands on what was latched.
        if (path != 1) {
            d->changed_latch &= ~bit;
            return ret;
        }
        unsigned events = d->ops->check_events(d, DISK_EVENT_MEDIA_CHANGE, CDSL_CURRENT);
        d->block_events |= events;
        d->ioctl_events |= events;
        changed = d->ioctl_events & DISK_EVENT_MEDIA_CHANGE;
        d->ioctl_events = 0;
    } else {
        changed = d->ops->media_changed(d, CDSL_CURRENT);
    }
    if (changed) {
        d->changed_latch = 3;
        ret = 1;
        d->media_dirty = 0;
    }
    d->changed_latch &= ~bit;
    return ret;
}

// For drivers that report changes through media_changed alone.
int cdrom_media_changed(cdrom_drive* d) {
    if (!d || !d->ops->media_changed || !cdrom_can(d, CDC_MEDIA_CHANGED)) return 0;
    return cdrom_media_changed_path(d, 0);
}
EXPORT_SYMBOL(cdrom_media_changed);

// ---- settings and the info file ----

namespace {

void update_drive_options() {
    mutex_guard g(&cdrom_mutex);
    for (cdrom_drive* d : list_entries<&cdrom_drive::list>(&cdrom_list)) {
        auto follow = [d](bool want, u32 opt, bool can) {
            if (want && can) d->options |= opt;
            else if (!want) d->options &= ~opt;
        };
        follow(autoclose, CDO_AUTO_CLOSE, cdrom_can(d, CDC_CLOSE_TRAY));
        follow(autoeject, CDO_AUTO_EJECT, cdrom_can(d, CDC_OPEN_TRAY));
        follow(lockdoor, CDO_LOCK, cdrom_can(d, CDC_LOCK));
        follow(check_media_type, CDO_CHECK_TYPE, true);
    }
}

int cdrom_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (write) {
        autoclose = settings.autoclose;
        autoeject = settings.autoeject;
        debug = settings.debug;
        lockdoor = settings.lock;
        check_media_type = settings.check;
        update_drive_options();
    }
    return ret;
}

// Appends to the info text; false once a piece no longer fits.
__attribute__((format(printf, 2, 3))) bool info_add(size_t* pos, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t room = sizeof(settings.info) - *pos;
    int n = vsnprintf(settings.info + *pos, room, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= room) {
        settings.info[*pos] = 0;
        return false;
    }
    *pos += size_t(n);
    return true;
}

bool build_info() {
    size_t pos = 0;
    if (!info_add(&pos, "CD-ROM information, Id: cdrom 3.20 2003/12/17\n")) return false;
    if (!info_add(&pos, "\ndrive name:\t")) return false;
    for (cdrom_drive* d : list_entries<&cdrom_drive::list>(&cdrom_list))
        if (!info_add(&pos, "\t%s", d->name)) return false;
    if (!info_add(&pos, "\ndrive speed:\t")) return false;
    for (cdrom_drive* d : list_entries<&cdrom_drive::list>(&cdrom_list))
        if (!info_add(&pos, "\t%d", d->speed)) return false;
    if (!info_add(&pos, "\ndrive # of slots:")) return false;
    for (cdrom_drive* d : list_entries<&cdrom_drive::list>(&cdrom_list))
        if (!info_add(&pos, "\t%d", d->slot_count)) return false;
    static constexpr struct {
        const char* header;
        u32 bit;
    } lines[] = {
        {"\nCan close tray:\t", CDC_CLOSE_TRAY},    {"\nCan open tray:\t", CDC_OPEN_TRAY},
        {"\nCan lock tray:\t", CDC_LOCK},           {"\nCan change speed:", CDC_SELECT_SPEED},
        {"\nCan select disk:", CDC_SELECT_DISC},    {"\nCan read multisession:", CDC_MULTI_SESSION},
        {"\nCan read MCN:\t", CDC_MCN},             {"\nReports media changed:", CDC_MEDIA_CHANGED},
        {"\nCan play audio:\t", CDC_PLAY_AUDIO},    {"\nCan write CD-R:\t", CDC_CD_R},
        {"\nCan write CD-RW:", CDC_CD_RW},          {"\nCan read DVD:\t", CDC_DVD},
        {"\nCan write DVD-R:", CDC_DVD_R},          {"\nCan write DVD-RAM:", CDC_DVD_RAM},
        {"\nCan read MRW:\t", CDC_MRW},             {"\nCan write MRW:\t", CDC_MRW_W},
        {"\nCan write RAM:\t", CDC_RAM},
    };
    for (const auto& l : lines) {
        if (!info_add(&pos, "%s", l.header)) return false;
        for (cdrom_drive* d : list_entries<&cdrom_drive::list>(&cdrom_list))
            if (!info_add(&pos, "\t%d", cdrom_can(d, l.bit) ? 1 : 0)) return false;
    }
    return info_add(&pos, "\n\n");
}

int cdrom_sysctl_info(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    if (write) return -EPERM;
    if (!*lenp || *ppos) {
        *lenp = 0;
        return 0;
    }
    // The text is built and copied under the mutex: one buffer serves
    // every reader.
    mutex_guard g(&cdrom_mutex);
    if (!build_info()) printk(KERN_INFO "cdrom: info buffer too small\n");
    return proc_dostring(table, write, buffer, lenp, ppos);
}

ctl_table cdrom_table[] = {
    {.procname = "info", .data = settings.info, .maxlen = sizeof(settings.info), .mode = 0444,
     .proc_handler = cdrom_sysctl_info},
    {.procname = "autoclose", .data = &settings.autoclose, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "autoeject", .data = &settings.autoeject, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "debug", .data = &settings.debug, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "lock", .data = &settings.lock, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {.procname = "check_media", .data = &settings.check, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = cdrom_sysctl_handler},
    {},
};
constinit sysctl_header* cdrom_sysctl_header = nullptr;

void sysctl_register() {
    if (cdrom_sysctl_header) return;
    settings.autoclose = autoclose;
    settings.autoeject = autoeject;
    settings.debug = debug;
    settings.lock = lockdoor;
    settings.check = check_media_type;
    cdrom_sysctl_header = register_sysctl("dev/cdrom", cdrom_table);
}

int cdrom_init() {
    sysctl_register();
    return 0;
}
device_initcall(cdrom_init);

}  // namespace

module_param_prefixed(cdrom, debug, debug, bool, 0);
module_param_prefixed(cdrom, autoclose, autoclose, bool, 0);
module_param_prefixed(cdrom, autoeject, autoeject, bool, 0);
module_param_prefixed(cdrom, lockdoor, lockdoor, bool, 0);
module_param_prefixed(cdrom, check_media_type, check_media_type, bool, 0);
