// Sound cards: creation with their number and identifier, the sorted
// list of components, registration, disconnection (open files are
// switched to operations that refuse everything) and release.
#include <asm/uaccess.h>
#include <ulvek/completion.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

#include "core.h"

// Runs a sound card's life from creation to release. snd_card_new takes a number and fills the
// card; snd_device_new adds components, kept sorted by kind; snd_card_register registers them,
// settles the id and publishes the card in snd_cards. snd_card_disconnect withdraws it and swaps
// the operations of its open files. The card's memory goes when its last device reference does, so
// the creator's reference and one for each open file, taken by snd_card_file_add, decide when
// release_card_device runs.
constinit snd_card* snd_cards[SNDRV_CARDS];
constinit unsigned snd_cards_lock;
constinit int snd_ecards_limit;
DEFINE_MUTEX(snd_card_mutex);  // guards: snd_cards, snd_cards_lock, snd_ecards_limit, every card's id
EXPORT_SYMBOL(snd_cards);
EXPORT_SYMBOL(snd_ecards_limit);

namespace {

// What a file of a disconnected card gets.
loff_t snd_disconnect_llseek(file*, loff_t, int) { return -ENODEV; }
ssize_t snd_disconnect_read(file*, char*, size_t, loff_t*) { return -ENODEV; }
ssize_t snd_disconnect_write(file*, const char*, size_t, loff_t*) { return -ENODEV; }
unsigned snd_disconnect_poll(file*, poll_wait_table*) { return POLLERR | POLLNVAL; }
long snd_disconnect_ioctl(file*, unsigned, unsigned long) { return -ENODEV; }
int snd_disconnect_mmap(file*, void*) { return -ENODEV; }
int snd_disconnect_fasync(int, file*, int) { return -ENODEV; }

// Linked to itself, the list is empty. It gathers the files of all disconnected cards, because a
// release is given only the file, not the card.
list_link shutdown_files = {&shutdown_files, &shutdown_files};
// Taken inside a card's open_files_lock by snd_card_disconnect, so that lock must not be requested
// while holding this one.
DEFINE_SPINLOCK(shutdown_lock);  // guards: shutdown_files

// The component's own release still runs, with the operations it had;
// the file layer's switching off of asynchronous notice reached only the
// refusing operations, so it is done here with the saved ones.
int snd_disconnect_release(inode* ino, file* f) {
    snd_card_file* found = nullptr;
    spin_lock(&shutdown_lock);
    for (list_link* l = shutdown_files.next; l != &shutdown_files; l = l->next) {
        snd_card_file* cf = container_of(l, snd_card_file, shutdown_link);
        if (cf->f == f) {
            list_del_init(&cf->shutdown_link);
            found = cf;
            break;
        }
    }
    spin_unlock(&shutdown_lock);
    // Only snd_card_disconnect installs these operations, and it queues the file on the list as
    // well, so a file that is missing means broken state.
    if (!found) panic("%s(%p, %p) failed!", __func__, static_cast<void*>(ino), static_cast<void*>(f));
    // The component's release may forget the file through snd_card_file_remove, which frees the
    // record, so the operations are taken out of it first.
    const file_operations* fops = found->saved_fops;
    if ((f->f_flags & FASYNC) && fops->fasync) ignore_result(fops->fasync(-1, f, 0));
    return fops->release ? fops->release(ino, f) : 0;
}

const file_operations snd_shutdown_f_ops = {
    .llseek = snd_disconnect_llseek,
    .read = snd_disconnect_read,
    .write = snd_disconnect_write,
    .poll = snd_disconnect_poll,
    .unlocked_ioctl = snd_disconnect_ioctl,
    .mmap = snd_disconnect_mmap,
    .open = nullptr,
    .release = snd_disconnect_release,
    .fasync = snd_disconnect_fasync,
};

void free_components(snd_card* card);

// The card device's release: the card and all its components go.
void release_card_device(device* dev) {
    // The order matters: the components and free_private still use the card, free_private may also
    // need the /proc directory, and release_done has to be read before the card's memory goes. The
    // waiter in snd_card_free is woken once everything but that memory is released.
    snd_card* card = container_of(dev, snd_card, card_device);
    if (snd_mixer_oss_notify_callback) ignore_result(snd_mixer_oss_notify_callback(card, 2));
    free_components(card);
    // The driver's release may still drop entries it hung in the card's
    // /proc directory.
    if (card->free_private) card->free_private(card);
    snd_info_card_free(card);
    if (card->release_done) complete(card->release_done);
    kfree(card);
}

// Caller holds snd_card_mutex. A card does not clash with its own id; passing null for card makes
// every registered id count. Only registered cards are in the table.
bool card_id_ok(const snd_card* card, const char* id) {
    if (!snd_info_check_reserved_words(id)) return false;
    for (int i = 0; i < snd_ecards_limit && i < SNDRV_CARDS; ++i)
        if (snd_cards[i] && snd_cards[i] != card && !strcmp(snd_cards[i]->id, id)) return false;
    return true;
}

bool is_alnum(char c) { return isalnum(static_cast<unsigned char>(c)); }

// Under snd_card_mutex: an identifier from the letters and digits of text
// (one that would begin with a digit gets source's first letter, or "D",
// in front), made unique by a "_N" suffix, else "Default" and its
// suffixes, else the card's directory name.
void snd_card_set_id_no_lock(snd_card* card, const char* source, const char* text) {
    constexpr size_t kMax = sizeof card->id - 1;
    char* id = card->id;
    const char* p = text;
    while (*p && !is_alnum(*p)) p++;
    size_t n = 0;
    // For example, text "24Bit" with source "Foo 24Bit" gives "F24Bit", and with a source that
    // does not begin with a letter it gives "D24Bit".
    if (isdigit(static_cast<unsigned char>(*p))) id[n++] = isalpha(static_cast<unsigned char>(source[0])) ? source[0] : 'D';
    for (; *p && n < kMax; ++p)
        if (is_alnum(*p)) id[n++] = *p;
    id[n] = '\0';
    bool is_default = false;
    for (;;) {
        if (!id[0] || !strncmp(id, "card", 4)) {
            strlcpy(id, "Default", sizeof card->id);
            is_default = true;
        }
        // base stays fixed, so each suffix replaces the last: "Foo", "Foo_1" and so on up to
        // "Foo_7".
        size_t base = strlen(id);
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (attempt) {
                char sfx[8];
                size_t len = size_t(snprintf(sfx, sizeof sfx, "_%X", attempt));
                // A long id gives up its tail to the suffix: with kMax 15, a 15 character id gets
                // "_1" at index 13.
                strlcpy(id + (base + len > kMax ? kMax - len : base), sfx, len + 1);
            }
            if (card_id_ok(card, id)) return;
        }
        if (is_default) break;
        // An empty id sends the next round to "Default"; is_default then ends the loop after those
        // eight tries, so it runs twice at most.
        id[0] = '\0';
    }
    dev_err(card->parent, "unable to set card id (%s)\n", id);
    // card_id_ok would refuse this name, but the number is the card's own, and
    // snd_info_card_id_change makes no link for it.
    snprintf(id, sizeof card->id, "card%i", card->number);
}

long card_id_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 4096, "%s\n", container_of(dev, snd_card, card_device)->id);
}
// A new id: letters, digits, "_" and "-" only (15 at most), used by no
// card (this one included).
long card_id_store(device* dev, device_attr*, const char* buf, size_t count) {
    snd_card* card = container_of(dev, snd_card, card_device);
    char id[16];
    // Anything beyond 15 characters is dropped before the check, yet the whole count is reported
    // as written, so the writer does not send the rest again.
    size_t n = min(count, sizeof id - 1);
    for (size_t i = 0; i < n; ++i)
        if (!is_alnum(buf[i]) && buf[i] != '_' && buf[i] != '-') return -EINVAL;
    memcpy(id, buf, n);
    id[n] = '\0';
    mutex_lock(&snd_card_mutex);
    if (!card_id_ok(nullptr, id)) {
        mutex_unlock(&snd_card_mutex);
        return -EEXIST;
    }
    strlcpy(card->id, id, sizeof card->id);
    // Called with snd_card_mutex held, and takes info_mutex inside it; other paths must keep that
    // order.
    snd_info_card_id_change(card);
    mutex_unlock(&snd_card_mutex);
    return long(count);
}
long card_number_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, 4096, "%i\n", container_of(dev, snd_card, card_device)->number);
}
device_attr card_id_attr = {{"id", 0644}, card_id_show, card_id_store};
device_attr card_number_attr = {{"number", 0444}, card_number_show, nullptr};
attribute* card_dev_attrs[] = {&card_id_attr.attr, &card_number_attr.attr, nullptr};
const attribute_group card_dev_attr_group = {.name = nullptr, .attrs = card_dev_attrs};

}  // namespace

namespace {

// Component device records live inside their component, freed with it.
void release_component_device(device*) {}

}  // namespace

void snd_device_initialize(device* dev, snd_card* card) {
    device_initialize(dev);
    dev->release = release_component_device;
    if (card) dev->parent = &card->card_device;
    dev->class_ = sound_class;
}
EXPORT_SYMBOL(snd_device_initialize);

int snd_card_new(device* parent, int idx, const char* xid, module* owner, int extra_size, snd_card** card_ret) {
    if (!card_ret) return -EINVAL;
    *card_ret = nullptr;
    if (extra_size < 0) extra_size = 0;
    auto* card = static_cast<snd_card*>(kzalloc(sizeof(snd_card) + size_t(extra_size), GFP_KERNEL));
    if (!card) return -ENOMEM;
    // The driver's extra space sits right behind the card in the same allocation, so it is zeroed
    // and freed with it and must not be freed alone.
    if (extra_size > 0) card->private_data = reinterpret_cast<u8*>(card) + sizeof(snd_card);
    if (xid) strlcpy(card->id, xid, sizeof card->id);
    mutex_lock(&snd_card_mutex);
    int err = 0, want = idx;
    // A negative idx is a mask with one bit for each allowed number: -1 allows all, and -4 (binary
    // ...11100) allows 2 and up, so with 0 to 2 taken it yields 3.
    if (idx < 0) {
        // A mask of the numbers the driver accepts.
        idx = -1;
        for (int i = 0; i < SNDRV_CARDS; ++i)
            if ((unsigned(want) & (1u << i)) && !(snd_cards_lock & (1u << i))) {
                idx = i;
                break;
            }
        if (idx < 0) err = -ENODEV;
    } else if (idx < snd_ecards_limit && (snd_cards_lock & (1u << idx))) {
        err = -EBUSY;
    } else if (idx >= SNDRV_CARDS) {
        err = -ENODEV;
    }
    if (err) {
        dev_err(parent, "cannot find the slot for index %d (range 0-%i), error: %d\n", want, snd_ecards_limit - 1, err);
        mutex_unlock(&snd_card_mutex);
        // The device is not initialised yet, so a plain kfree is right here; from
        // device_initialize on, failures go through snd_card_free.
        kfree(card);
        return err;
    }
    snd_cards_lock |= 1u << idx;
    // One past the highest number taken so far. It is not lowered when a card goes, so loops up to
    // it reach every slot that can be in use.
    if (idx >= snd_ecards_limit) snd_ecards_limit = idx + 1;
    mutex_unlock(&snd_card_mutex);
    card->number = idx;
    card->owner = owner;
    card->parent = parent;
    INIT_LIST_HEAD(&card->devices);
    init_rwsem(&card->controls_rwsem);
    spin_lock_init(&card->control_files_lock);
    INIT_LIST_HEAD(&card->controls);
    INIT_LIST_HEAD(&card->control_files);
    INIT_LIST_HEAD(&card->open_files);
    spin_lock_init(&card->open_files_lock);
    init_waitqueue_head(&card->remove_sleep);
    mutex_init(&card->power_lock);
    mutex_init(&card->user_ctl_lock);
    init_waitqueue_head(&card->power_sleep);
    device_initialize(&card->card_device);
    card->card_device.parent = parent;
    card->card_device.class_ = sound_class;
    card->card_device.release = release_card_device;
    card->attribute_groups[0] = &card_dev_attr_group;
    card->card_device.groups = card->attribute_groups;
    err = dev_set_name(&card->card_device, "card%d", idx);
    if (err < 0) goto fail;
    err = snd_ctl_create(card);
    if (err < 0) {
        dev_err(parent, "unable to register control minors\n");
        goto fail;
    }
    err = snd_info_card_create(card);
    if (err < 0) {
        dev_err(parent, "unable to create card info\n");
        goto fail;
    }
    *card_ret = card;
    return 0;
fail:
    snd_card_free(card);
    return err;
}
EXPORT_SYMBOL(snd_card_new);

int snd_device_new(snd_card* card, unsigned kind, void* device_data, const snd_device_ops* ops) {
    if (!card || !device_data || !ops) return -ENXIO;
    auto* dev = static_cast<snd_device*>(kzalloc(sizeof(snd_device), GFP_KERNEL));
    if (!dev) {
        dev_err(card->parent, "Cannot allocate device, type=%d\n", kind);
        return -ENOMEM;
    }
    dev->card = card;
    dev->state = SNDRV_DEV_BUILD;
    dev->kind = kind;
    dev->device_data = device_data;
    dev->ops = ops;
    // Sorted by kind: insert after the last component of a lower or equal kind.
    list_link* at = &card->devices;
    // Scanning from the tail keeps creation order among equals: with kinds 1, 3, 3, 5, a new 3
    // goes after the second 3. If no kind is low enough, at stays the list head and the component
    // goes first.
    for (list_link* l = card->devices.prev; l != &card->devices; l = l->prev) {
        if (container_of(l, snd_device, link)->kind <= kind) {
            at = l;
            break;
        }
    }
    list_add(&dev->link, at);
    return 0;
}
EXPORT_SYMBOL(snd_device_new);

namespace {

void device_disconnect_one(snd_device* dev) {
    // Only a registered component is told, and the state then changes, so the later free does not
    // disconnect it a second time.
    if (dev->state == SNDRV_DEV_REGISTERED && dev->ops->dev_disconnect && dev->ops->dev_disconnect(dev))
        dev_err(dev->card->parent, "device disconnect failure\n");
    dev->state = SNDRV_DEV_DISCONNECTED;
}

void device_free_one(snd_device* dev) {
    list_del(&dev->link);
    device_disconnect_one(dev);
    if (dev->ops->dev_free && dev->ops->dev_free(dev)) dev_err(dev->card->parent, "device free failure\n");
    kfree(dev);
}

void free_components(snd_card* card) {
    // Highest kinds first: the PCMs go before the control interface.
    while (!list_empty(&card->devices)) device_free_one(container_of(card->devices.prev, snd_device, link));
}

}  // namespace

// A component added after its card registered registers at once.
int snd_device_register(snd_card* card, void* device_data) {
    if (!card || !device_data) return -ENXIO;
    for (list_link* l = card->devices.next; l != &card->devices; l = l->next) {
        snd_device* dev = container_of(l, snd_device, link);
        if (dev->device_data != device_data) continue;
        if (dev->state != SNDRV_DEV_BUILD) return 0;
        if (dev->ops->dev_register) {
            int err = dev->ops->dev_register(dev);
            if (err < 0) return err;
        }
        dev->state = SNDRV_DEV_REGISTERED;
        return 0;
    }
    return -ENXIO;
}
EXPORT_SYMBOL(snd_device_register);

void snd_device_free(snd_card* card, void* device_data) {
    if (!card || !device_data) return;
    for (list_link* l = card->devices.next; l != &card->devices; l = l->next) {
        snd_device* dev = container_of(l, snd_device, link);
        if (dev->device_data == device_data) {
            device_free_one(dev);
            return;
        }
    }
}
EXPORT_SYMBOL(snd_device_free);

int snd_card_register(snd_card* card) {
    if (!card) return -EINVAL;
    // The call may be repeated: the device is added once, and components that are not in the build
    // state are skipped, so only new or previously failed ones are registered.
    if (!card->device_added) {
        int err = device_add(&card->card_device);
        if (err < 0) return err;
        card->device_added = true;
    }
    for (list_link* l = card->devices.next; l != &card->devices; l = l->next) {
        snd_device* dev = container_of(l, snd_device, link);
        if (dev->state != SNDRV_DEV_BUILD) continue;
        if (dev->ops->dev_register) {
            int err = dev->ops->dev_register(dev);
            if (err < 0) return err;
        }
        dev->state = SNDRV_DEV_REGISTERED;
    }
    mutex_lock(&snd_card_mutex);
    if (snd_cards[card->number]) {
        mutex_unlock(&snd_card_mutex);
        return 0;
    }
    if (card->id[0]) {
        // The id is rebuilt in place, so the text to read from has to be a copy.
        char given[sizeof card->id];
        strlcpy(given, card->id, sizeof given);
        snd_card_set_id_no_lock(card, given, given);
    } else {
        // The last word of the name that begins with a letter or digit.
        const char* src = card->short_name[0] ? card->short_name : card->long_name;
        // For example, "Foo Audio PCH" gives "PCH", while "Foo (Audio)" has no later word that
        // qualifies and becomes "FooAudio".
        const char* text = src;
        for (const char* p = src; *p; ++p)
            if (isspace(static_cast<unsigned char>(*p)) && is_alnum(p[1])) text = p + 1;
        snd_card_set_id_no_lock(card, src, text);
    }
    snd_cards[card->number] = card;
    card->registered = true;
    mutex_unlock(&snd_card_mutex);
    // A card without its /proc id file or link is still a working card.
    ignore_result(snd_info_card_register(card));
    if (snd_mixer_oss_notify_callback) ignore_result(snd_mixer_oss_notify_callback(card, 0));
    return 0;
}
EXPORT_SYMBOL(snd_card_register);

// The OSS mixer emulation's hook: 0 registered, 1 disconnected, 2 freed.
constinit snd_card_event_fn snd_mixer_oss_notify_callback = nullptr;
EXPORT_SYMBOL(snd_mixer_oss_notify_callback);

int snd_card_disconnect(snd_card* card) {
    if (!card) return -EINVAL;
    spin_lock(&card->open_files_lock);
    if (card->shutting_down) {
        spin_unlock(&card->open_files_lock);
        return 0;
    }
    // Set under the lock that snd_card_file_add tests it under: a file is either on the list
    // walked below or refused with -ENODEV. It also makes a second disconnection return at once.
    card->shutting_down = 1;
    // Every open file now refuses everything but its release.
    for (list_link* l = card->open_files.next; l != &card->open_files; l = l->next) {
        snd_card_file* cf = container_of(l, snd_card_file, card_link);
        // The saved operations keep their owner's reference until the
        // file is forgotten.
        cf->saved_fops = cf->f->f_op;
        cf->f->f_op = fops_get(&snd_shutdown_f_ops);
        spin_lock(&shutdown_lock);
        list_add_tail(&cf->shutdown_link, &shutdown_files);
        spin_unlock(&shutdown_lock);
    }
    spin_unlock(&card->open_files_lock);
    mutex_lock(&snd_card_mutex);
    snd_cards[card->number] = nullptr;
    // The number can be given out again from now on, even while open files keep this card's memory
    // alive.
    snd_cards_lock &= ~(1u << card->number);
    mutex_unlock(&snd_card_mutex);
    if (snd_mixer_oss_notify_callback) ignore_result(snd_mixer_oss_notify_callback(card, 1));
    // Highest kinds first, as they are freed.
    for (list_link* l = card->devices.prev; l != &card->devices; l = l->prev)
        device_disconnect_one(container_of(l, snd_device, link));
    snd_info_card_disconnect(card);
    if (card->device_added) {
        device_del(&card->card_device);
        card->device_added = false;
    }
    // Sleepers in snd_power_wait check shutting_down and give up, instead of sleeping out their
    // timeout.
    wake_up_all(&card->power_sleep);
    return 0;
}
EXPORT_SYMBOL(snd_card_disconnect);

// The card goes when its last reference does: the creator's, dropped
// here, or the last open file's.
int snd_card_free_when_closed(snd_card* card) {
    // A card disconnected earlier returns 0 here, so the reference is still dropped; calling this
    // twice would drop one that is not the creator's.
    int err = snd_card_disconnect(card);
    if (err) return err;
    put_device(&card->card_device);
    return 0;
}
EXPORT_SYMBOL(snd_card_free_when_closed);

int snd_card_free(snd_card* card) {
    if (!card) return -EINVAL;
    completion released;
    init_completion(&released);
    // Set before the reference is dropped, because the release may run within that call. The
    // completion can live on the stack since this function waits for it, which lasts as long as
    // files of the card stay open.
    card->release_done = &released;
    int err = snd_card_free_when_closed(card);
    if (err) return err;
    wait_for_completion(&released);
    return 0;
}
EXPORT_SYMBOL(snd_card_free);

int snd_component_add(snd_card* card, const char* component) {
    size_t len = strlen(component);
    const char* at = strstr(card->components, component);
    while (at) {
        // A match counts only when the entry ends there: adding "AB1" to a list with "AB12" goes
        // on searching. The result is 1 when already present and 0 when added.
        if (at[len] == '\0' || at[len] == ' ') return 1;
        at = strstr(at + 1, component);
    }
    if (strlen(card->components) + 1 + len + 1 > sizeof card->components) return -ENOMEM;
    if (card->components[0]) strlcat(card->components, " ", sizeof card->components);
    strlcat(card->components, component, sizeof card->components);
    return 0;
}
EXPORT_SYMBOL(snd_component_add);

int snd_card_file_add(snd_card* card, file* f) {
    auto* cf = static_cast<snd_card_file*>(kzalloc(sizeof(snd_card_file), GFP_KERNEL));
    if (!cf) return -ENOMEM;
    cf->f = f;
    INIT_LIST_HEAD(&cf->shutdown_link);
    spin_lock(&card->open_files_lock);
    if (card->shutting_down) {
        spin_unlock(&card->open_files_lock);
        kfree(cf);
        return -ENODEV;
    }
    list_add(&cf->card_link, &card->open_files);
    // This reference keeps the card's memory until snd_card_file_remove, even after the driver has
    // let go.
    get_device(&card->card_device);
    spin_unlock(&card->open_files_lock);
    return 0;
}
EXPORT_SYMBOL(snd_card_file_add);

int snd_card_file_remove(snd_card* card, file* f) {
    snd_card_file* found = nullptr;
    spin_lock(&card->open_files_lock);
    for (list_link* l = card->open_files.next; l != &card->open_files; l = l->next) {
        snd_card_file* cf = container_of(l, snd_card_file, card_link);
        if (cf->f == f) {
            list_del(&cf->card_link);
            found = cf;
            break;
        }
    }
    spin_unlock(&card->open_files_lock);
    if (!found) {
        dev_err(card->parent, "card file remove problem (%p)\n", static_cast<void*>(f));
        return -ENOENT;
    }
    spin_lock(&shutdown_lock);
    // The file of a card that is still connected was never queued, and snd_disconnect_release may
    // have unlinked it already; the link then points to itself, so unlinking again is harmless.
    list_del_init(&found->shutdown_link);
    spin_unlock(&shutdown_lock);
    if (found->saved_fops) fops_put(found->saved_fops);
    kfree(found);
    wake_up_all(&card->remove_sleep);
    // Dropping the reference may free the card, so it comes last, after the wake-up that still
    // uses it.
    put_device(&card->card_device);
    return 0;
}
EXPORT_SYMBOL(snd_card_file_remove);

// A driver's change of its card's power state, seen by the waiters.
void snd_power_change_state(snd_card* card, unsigned power_state) {
    card->power_state = power_state;
    wake_up(&card->power_sleep);
}
EXPORT_SYMBOL(snd_power_change_state);

// The caller holds power_lock; it is let go while sleeping, so that the
// driver can take it to change the state.
// A card that went away during the sleep fails the wait even when its
// state reached the one asked for.
int snd_power_wait(snd_card* card, unsigned power_state) {
    // Every return leaves power_lock held, as the caller expects.
    if (card->power_state == power_state) return 0;
    if (card->shutting_down) return -ENODEV;
    while (card->power_state != power_state) {
        mutex_unlock(&card->power_lock);
        // The 30 second timeout is no limit on the wait: the loop tests again and sleeps on until
        // the state is reached or the card goes.
        wait_event_timeout(card->power_sleep, card->shutting_down || card->power_state == power_state,
                           msecs_to_jiffies(30000));
        mutex_lock(&card->power_lock);
        if (card->shutting_down) return -ENODEV;
    }
    return 0;
}
EXPORT_SYMBOL(snd_power_wait);

void snd_card_set_id(snd_card* card, const char* nid) {
    // An id set earlier wins; this only names a card that has none. nid is both text and source,
    // so "24Bit" becomes "D24Bit".
    if (card->id[0]) return;
    mutex_lock(&snd_card_mutex);
    snd_card_set_id_no_lock(card, nid, nid);
    mutex_unlock(&snd_card_mutex);
}
EXPORT_SYMBOL(snd_card_set_id);

// Entry 0 is the card's own group and the last one ends the list.
int snd_card_add_dev_attr(snd_card* card, const attribute_group* group) {
    // The bound i + 1 keeps the last slot null as the terminator. Groups have to be added before
    // snd_card_register, since device_add creates the files from this array.
    for (unsigned i = 0; i + 1 < ARRAY_SIZE(card->attribute_groups); ++i) {
        if (!card->attribute_groups[i]) {
            card->attribute_groups[i] = group;
            return 0;
        }
    }
    dev_err(card->parent, "Too many groups assigned\n");
    return -ENOSPC;
}
EXPORT_SYMBOL(snd_card_add_dev_attr);

// Device memory is reached through a bounce buffer in chunks.
int copy_to_user_fromio(void* dst, const volatile void* src, size_t count) {
    char buf[256];
    auto* from = static_cast<const volatile char*>(src);
    auto* to = static_cast<char*>(dst);
    // copy_to_user can fault and stop partway, so device memory is first read byte by byte into
    // buf: 600 bytes go as 256, 256 and 88. On -EFAULT, earlier chunks have already been
    // delivered.
    while (count) {
        size_t c = min(count, sizeof buf);
        for (size_t i = 0; i < c; ++i) buf[i] = from[i];
        if (copy_to_user(to, buf, c)) return -EFAULT;
        count -= c;
        from += c;
        to += c;
    }
    return 0;
}
EXPORT_SYMBOL(copy_to_user_fromio);

int copy_from_user_toio(volatile void* dst, const void* src, size_t count) {
    char buf[256];
    auto* from = static_cast<const char*>(src);
    auto* to = static_cast<volatile char*>(dst);
    while (count) {
        size_t c = min(count, sizeof buf);
        // A chunk reaches the device only after it was copied in full, but chunks before a fault
        // have been written already.
        if (copy_from_user(buf, from, c)) return -EFAULT;
        for (size_t i = 0; i < c; ++i) to[i] = buf[i];
        count -= c;
        from += c;
        to += c;
    }
    return 0;
}
EXPORT_SYMBOL(copy_from_user_toio);

void release_and_free_resource(resource* res) {
    if (!res) return;
    // The region has to leave the resource tree before its record is freed, or the tree would keep
    // a dangling pointer.
    release_resource(res);
    kfree(res);
}
EXPORT_SYMBOL(release_and_free_resource);
