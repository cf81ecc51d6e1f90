// Information entries under /proc/asound, for the sound core's components
// and card drivers: a text entry makes its whole text at open and may parse
// what was written to it at close; a data entry hands every file operation
// to handlers of its own, bounded by its size.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fcntl.h>

#include "core.h"

// Ties snd_info_entry records to nodes under /proc/asound and serves the file operations on them.
// An entry is created, adjusted by its creator, registered under its parent or the root, and later
// disconnected and freed; info_mutex covers the tree and the card links. Each open file has a
// snd_info_open_data, with text buffers for a text entry or the handler's private pointer for a
// data entry. Text handlers run under the entry's access mutex and work on those buffers, for
// which snd_iprintf and snd_info_get_line are provided. Disconnecting a card's directory also
// removes the nodes below it.
constinit snd_info_entry* snd_seq_root;
EXPORT_SYMBOL(snd_seq_root);
constinit snd_info_entry* snd_oss_root;

namespace {

constinit DEFINE_MUTEX(info_mutex);  // guards: registration, removal and the entries' children lists
constexpr unsigned TEXT_CHUNK = 4096;

struct snd_info_open_data {
    snd_info_entry* entry;
    unsigned short mode;  // O_RDONLY, O_WRONLY or O_RDWR
    snd_info_text_buffer* rbuffer;
    snd_info_text_buffer* wbuffer;
    void* file_private;
};

snd_info_entry* create_entry(const char* name, snd_info_entry* parent) {
    auto* entry = static_cast<snd_info_entry*>(kzalloc(sizeof(snd_info_entry), GFP_KERNEL));
    if (!entry) return nullptr;
    entry->name = kstrdup(name, GFP_KERNEL);
    if (!entry->name) {
        kfree(entry);
        return nullptr;
    }
    // Defaults for the creator to change before registering: a regular text file readable by all.
    // Only the parent pointer is recorded here; the entry joins the parent's list in
    // snd_info_register.
    entry->mode = S_IFREG | 0444;
    entry->content = SNDRV_INFO_CONTENT_TEXT;
    __mutex_init(&entry->access, "&entry->access", nullptr);
    INIT_LIST_HEAD(&entry->children);
    INIT_LIST_HEAD(&entry->sibling_link);
    entry->parent = parent;
    return entry;
}

// Removes the nodes of the entry and its registered descendants. Caller
// holds info_mutex. Open files are closed by the removal; the records stay.
void disconnect_entry(snd_info_entry* entry) {
    // Children go first, so no node is removed while registered ones remain below it. The next
    // link is saved because the recursion unlinks the child.
    list_link* l = entry->children.next;
    while (l != &entry->children) {
        list_link* next = l->next;
        disconnect_entry(container_of(l, snd_info_entry, sibling_link));
        l = next;
    }
    // An entry without a node is unregistered or already disconnected, which makes a second call,
    // as when a disconnected card is freed, do nothing.
    if (!entry->proc_entry) return;
    list_del_init(&entry->sibling_link);
    proc_remove(entry->proc_entry);
    entry->proc_entry = nullptr;
}

snd_info_text_buffer* alloc_text_buffer() {
    auto* b = static_cast<snd_info_text_buffer*>(kzalloc(sizeof(snd_info_text_buffer), GFP_KERNEL));
    if (!b) return nullptr;
    b->data = static_cast<char*>(kzalloc(TEXT_CHUNK, GFP_KERNEL));
    if (!b->data) {
        kfree(b);
        return nullptr;
    }
    b->capacity = TEXT_CHUNK;
    return b;
}

void free_text_buffer(snd_info_text_buffer* b) {
    if (!b) return;
    kfree(b->data);
    kfree(b);
}

// Grows the buffer to `capacity` bytes, the new ones zeroed.
int resize_text_buffer(snd_info_text_buffer* b, size_t capacity) {
    if (capacity <= b->capacity) return 0;
    if (capacity > 0x7fffffff) return -ENOMEM;
    // krealloc leaves the old block intact when it fails, so b->data changes only after the test
    // and the text so far survives.
    auto* data = static_cast<char*>(krealloc(b->data, capacity, GFP_KERNEL));
    if (!data) return -ENOMEM;
    memset(data + b->capacity, 0, capacity - b->capacity);
    b->data = data;
    b->capacity = static_cast<unsigned>(capacity);
    return 0;
}

// Access modes are the values 0, 1 and 2, not single bits, hence the comparisons; 3, which
// O_ACCMODE lets through, counts as neither.
bool reads(unsigned short mode) { return mode == O_RDONLY || mode == O_RDWR; }
bool writes(unsigned short mode) { return mode == O_WRONLY || mode == O_RDWR; }

void free_open_data(snd_info_open_data* data) {
    free_text_buffer(data->rbuffer);
    free_text_buffer(data->wbuffer);
    kfree(data);
}

int snd_info_entry_open(inode* i, file* f) {
    auto* entry = static_cast<snd_info_entry*>(PDE_DATA(i));
    // The node is in use while this runs, so its removal waits for us and
    // then closes the file: the entry cannot go away under an open file.
    if (!entry || !read_once(entry->proc_entry)) return -ENODEV;
    // The owner's reference keeps the handlers' code loaded while the file is open;
    // snd_info_entry_release or the failure path below gives it back.
    if (!try_module_get(entry->owner)) return -EFAULT;
    const auto mode = static_cast<unsigned short>(f->f_flags & O_ACCMODE);
    int err = 0;
    auto* data = static_cast<snd_info_open_data*>(kzalloc(sizeof(snd_info_open_data), GFP_KERNEL));
    // A data entry must have ops, and a handler for each direction asked for: opening one without
    // write as O_RDWR fails with -ENODEV.
    if (entry->content == SNDRV_INFO_CONTENT_DATA &&
        ((reads(mode) && !entry->ops->read) || (writes(mode) && !entry->ops->write)))
        err = -ENODEV;
    else if (!data)
        err = -ENOMEM;
    if (!err) {
        data->entry = entry;
        data->mode = mode;
        if (entry->content == SNDRV_INFO_CONTENT_TEXT) {
            if (reads(mode) && !(data->rbuffer = alloc_text_buffer())) err = -ENOMEM;
            if (!err && writes(mode) && !(data->wbuffer = alloc_text_buffer())) err = -ENOMEM;
        } else if (entry->ops->open) {
            // When this handler fails, its release is not called, so it has to undo its own work.
            err = entry->ops->open(entry, mode, &data->file_private);
        }
    }
    if (err) {
        if (data) free_open_data(data);
        module_put(entry->owner);
        return err;
    }
    f->private_data = data;
    // The text is made once, here, so later reads at any offset see one consistent snapshot. The
    // access mutex keeps the text handlers of other open files of this entry from running at the
    // same time.
    if (data->rbuffer && entry->text.read) {
        mutex_guard g(&entry->access);
        entry->text.read(entry, data->rbuffer);
    }
    return 0;
}

// A read or write needs an open record and a position and count that fit
// 31 bits.
int io_check(const snd_info_open_data* data, loff_t pos, size_t count) {
    if (!data) return -ENXIO;
    // The sum is taken in 64 bits, so it cannot wrap: position 0x7ffffff0 with count 0x20 gives
    // 0x80000010 and is refused, though each value fits alone.
    const bool bad = pos < 0 || pos > 0x7fffffff || static_cast<ssize_t>(count) < 0 ||
                     static_cast<unsigned long long>(pos) + count > 0x7fffffffULL;
    return bad ? -EIO : 0;
}

ssize_t snd_info_entry_read(file* f, char* buf, size_t count, loff_t* offset) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    const loff_t pos = *offset;
    if (int err = io_check(data, pos, count)) return err;
    snd_info_entry* entry = data->entry;
    ssize_t size = 0;
    if (entry->content == SNDRV_INFO_CONTENT_TEXT) {
        const snd_info_text_buffer* b = data->rbuffer;
        if (!b) return -EIO;
        if (pos >= b->size) return 0;
        // Reads stop at the end of the text: with 100 bytes, position 80 and count 50, 20 bytes
        // are copied and the next read returns 0.
        size = static_cast<ssize_t>(min<size_t>(count, b->size - static_cast<size_t>(pos)));
        if (copy_to_user(buf, b->data + pos, static_cast<unsigned long>(size))) return -EFAULT;
    } else {
        if (pos >= entry->size) return 0;
        if (entry->ops->read) {
            const size_t room = static_cast<size_t>(entry->size - pos);
            size = entry->ops->read(entry, data->file_private, f, buf, min(count, room), pos);
        }
    }
    if (size > 0) *offset = pos + size;
    return size;
}

ssize_t snd_info_entry_write(file* f, const char* buf, size_t count, loff_t* offset) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    const loff_t pos = *offset;
    if (int err = io_check(data, pos, count)) return err;
    snd_info_entry* entry = data->entry;
    ssize_t size = 0;
    if (entry->content == SNDRV_INFO_CONTENT_TEXT) {
        snd_info_text_buffer* b = data->wbuffer;
        if (!b) return -EIO;
        mutex_guard g(&entry->access);
        // The buffer grows by whole pages: an end of 5000 takes it from 4096 to 8192 bytes where
        // pages have 4096. Bytes skipped by a seek read as zero, as the buffer is zeroed when it
        // is allocated and when it grows.
        const size_t end = static_cast<size_t>(pos) + count;
        if (end >= b->capacity && resize_text_buffer(b, PAGE_ALIGN(end))) return -ENOMEM;
        if (copy_from_user(b->data + pos, buf, static_cast<unsigned long>(count))) return -EFAULT;
        b->size = static_cast<unsigned>(end);
        size = static_cast<ssize_t>(count);
    } else if (entry->ops->write && count > 0) {
        // Room is 0 at or past the size, and the handler is still called, with a count of 0, to
        // choose the result.
        const size_t room = pos < entry->size ? static_cast<size_t>(entry->size - pos) : 0;
        size = entry->ops->write(entry, data->file_private, f, buf, min(count, room), pos);
    }
    if (size > 0) *offset = pos + size;
    return size;
}

loff_t snd_info_entry_llseek(file* f, loff_t offset, int origin) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    snd_info_entry* entry = data->entry;
    mutex_guard g(&entry->access);
    if (entry->content == SNDRV_INFO_CONTENT_DATA && entry->ops->llseek)
        return entry->ops->llseek(entry, data->file_private, f, offset, origin);
    // Without a limit, which is the case for text, a seek from the end is refused and no clipping
    // is done. With limit 100, moving 20 on from 90 gives 110 and is clipped to 100.
    const loff_t limit = entry->content == SNDRV_INFO_CONTENT_DATA ? entry->size : 0;
    loff_t ret;
    switch (origin) {
    case 0: ret = offset; break;
    case 1: ret = f->f_pos + offset; break;
    case 2:
        if (!limit) return -EINVAL;
        ret = limit + offset;
        break;
    default: return -EINVAL;
    }
    if (ret < 0) return -EINVAL;
    if (limit && ret > limit) ret = limit;
    f->f_pos = ret;
    return ret;
}

unsigned snd_info_entry_poll(file* f, poll_wait_table* wait) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    if (!data || data->entry->content != SNDRV_INFO_CONTENT_DATA) return 0;
    snd_info_entry* entry = data->entry;
    if (entry->ops->poll) return entry->ops->poll(entry, data->file_private, f, wait);
    unsigned mask = 0;
    if (entry->ops->read) mask |= POLLIN | POLLRDNORM;
    if (entry->ops->write) mask |= POLLOUT | POLLWRNORM;
    return mask;
}

long snd_info_entry_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    if (!data) return 0;
    snd_info_entry* entry = data->entry;
    if (entry->content != SNDRV_INFO_CONTENT_DATA || !entry->ops->ioctl) return -ENOTTY;
    return entry->ops->ioctl(entry, data->file_private, f, cmd, arg);
}

int snd_info_entry_mmap(file* f, void* vma) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    if (!data) return 0;
    snd_info_entry* entry = data->entry;
    if (entry->content != SNDRV_INFO_CONTENT_DATA || !entry->ops->mmap) return -ENXIO;
    return entry->ops->mmap(entry, data->file_private, file_inode(f), f, vma);
}

int snd_info_entry_release(inode*, file* f) {
    auto* data = static_cast<snd_info_open_data*>(f->private_data);
    snd_info_entry* entry = data->entry;
    if (entry->content == SNDRV_INFO_CONTENT_TEXT) {
        snd_info_text_buffer* b = data->wbuffer;
        if (b && entry->text.write) {
            mutex_guard g(&entry->access);
            // The whole text written is parsed in one go, so the handler does not have to deal
            // with partial writes. An error it leaves in the buffer is logged; the close still
            // returns 0.
            entry->text.write(entry, b);
            if (b->error) {
                if (entry->card)
                    dev_warn(&entry->card->card_device, "info: data write error to %s (%i)\n", entry->name, b->error);
                else
                    pr_warn("MAVO: info: data write error to %s (%i)\n", entry->name, b->error);
            }
        }
    } else if (entry->ops->release) {
        entry->ops->release(entry, data->mode, data->file_private);
    }
    module_put(entry->owner);
    free_open_data(data);
    return 0;
}

const file_operations snd_info_entry_operations = {
    .llseek = snd_info_entry_llseek,
    .read = snd_info_entry_read,
    .write = snd_info_entry_write,
    .poll = snd_info_entry_poll,
    .unlocked_ioctl = snd_info_entry_ioctl,
    .mmap = snd_info_entry_mmap,
    .open = snd_info_entry_open,
    .release = snd_info_entry_release,
};

// A card component of its own kind: the entry is registered with the card
// and freed with it.
int info_dev_register(snd_device* dev) {
    auto* entry = static_cast<snd_info_entry*>(dev->device_data);
    // A driver may have registered the entry itself before the card registers; without this test a
    // second node would then be requested.
    return entry->proc_entry ? 0 : snd_info_register(entry);
}
int info_dev_disconnect(snd_device* dev) {
    mutex_guard g(&info_mutex);
    disconnect_entry(static_cast<snd_info_entry*>(dev->device_data));
    return 0;
}
int info_dev_free(snd_device* dev) {
    snd_info_free_entry(static_cast<snd_info_entry*>(dev->device_data));
    return 0;
}
constexpr snd_device_ops info_dev_ops = {info_dev_free, info_dev_register, info_dev_disconnect};

}  // namespace

snd_info_entry* snd_info_create_module_entry(module* owner, const char* name, snd_info_entry* parent) {
    snd_info_entry* entry = create_entry(name, parent);
    if (entry) entry->owner = owner;
    return entry;
}
EXPORT_SYMBOL(snd_info_create_module_entry);

snd_info_entry* snd_info_create_card_entry(snd_card* card, const char* name, snd_info_entry* parent) {
    snd_info_entry* entry = create_entry(name, parent);
    if (entry) {
        entry->owner = card->owner;
        entry->card = card;
    }
    return entry;
}
EXPORT_SYMBOL(snd_info_create_card_entry);

int snd_info_register(snd_info_entry* entry) {
    if (!entry) return -ENXIO;
    mutex_guard g(&info_mutex);
    // The parent must be registered before its children: one without a node gives -ENOMEM, and
    // nothing is created.
    proc_dir_entry* root = entry->parent ? entry->parent->proc_entry : snd_proc_root;
    if (!root) return -ENOMEM;
    proc_dir_entry* p;
    if (S_ISDIR(entry->mode)) {
        p = proc_mkdir_mode(entry->name, entry->mode & 07777, root);
    } else {
        p = proc_create_data(entry->name, entry->mode & 07777, root, &snd_info_entry_operations, entry);
        if (p) proc_set_size(p, entry->size);
    }
    if (!p) return -ENOMEM;
    entry->proc_entry = p;
    // Only now can disconnect_entry reach this entry through its parent. An entry without a parent
    // stays off any list and must be freed or disconnected by itself.
    if (entry->parent) list_add_tail(&entry->sibling_link, &entry->parent->children);
    return 0;
}
EXPORT_SYMBOL(snd_info_register);

void snd_info_free_entry(snd_info_entry* entry) {
    if (!entry) return;
    {
        mutex_guard g(&info_mutex);
        disconnect_entry(entry);
        // Children left behind are no longer on the entry's list.
        while (!list_empty(&entry->children)) list_del_init(entry->children.next);
        list_del_init(&entry->sibling_link);
    }
    // The mutex is released before private_free, so that handler may free other entries, which
    // takes it again. The name is already gone by then, but the entry itself is still valid.
    kfree(entry->name);
    if (entry->private_free) entry->private_free(entry);
    kfree(entry);
}
EXPORT_SYMBOL(snd_info_free_entry);

int snd_card_proc_new(snd_card* card, const char* name, snd_info_entry** entryp) {
    snd_info_entry* entry = snd_info_create_card_entry(card, name, card->proc_root);
    if (!entry) return -ENOMEM;
    // Until snd_device_new succeeds the entry belongs to this function; afterwards the card frees
    // it through info_dev_free. It gets its node when the card registers, so the caller can still
    // set it up through entryp.
    int err = snd_device_new(card, SNDRV_DEV_INFO, entry, &info_dev_ops);
    if (err < 0) {
        snd_info_free_entry(entry);
        return err;
    }
    if (entryp) *entryp = entry;
    return 0;
}
EXPORT_SYMBOL(snd_card_proc_new);

int snd_iprintf(snd_info_text_buffer* buffer, const char* fmt, ...) {
    if (buffer->stop || buffer->error) return 0;
    for (;;) {
        const unsigned room = buffer->capacity - buffer->size;
        va_list args;
        va_start(args, fmt);
        const int len = vsnprintf(buffer->data + buffer->size, room, fmt, args);
        va_end(args);
        if (len < 0) return 0;
        // The result must be below room because the terminating null takes a byte: 10 characters
        // do not fit in room 10. The try is then repeated from the same size after one more chunk,
        // until the text fits.
        if (static_cast<unsigned>(len) < room) {
            buffer->position += static_cast<unsigned>(len);
            buffer->size += static_cast<unsigned>(len);
            return len;
        }
        if (resize_text_buffer(buffer, PAGE_ALIGN(static_cast<size_t>(buffer->capacity) + TEXT_CHUNK)))
            return -ENOMEM;
    }
}
EXPORT_SYMBOL(snd_iprintf);

int snd_info_get_line(snd_info_text_buffer* buffer, char* line, int len) {
    if (len <= 0 || buffer->stop || buffer->error) return 1;
    // Returns 0 for a line and 1 at the end. A last line with no newline is still delivered, and
    // stop makes the next call return 1.
    if (buffer->position >= buffer->size) {
        buffer->stop = 1;
        return 1;
    }
    int n = 0;
    while (true) {
        if (buffer->position >= buffer->size) {
            buffer->stop = 1;
            break;
        }
        const char c = buffer->data[buffer->position++];
        if (c == '\n') break;
        // Characters beyond the room are consumed and dropped, so the next call starts at the next
        // line: with len 4, "abcdef" gives "abc".
        if (n < len - 1) line[n++] = c;
    }
    line[n] = '\0';
    return 0;
}
EXPORT_SYMBOL(snd_info_get_line);

const char* snd_info_get_str(char* dest, const char* src, int len) {
    while (*src == ' ' || *src == '\t') src++;
    int n = 0;
    // A word in single or double quotes may hold blanks and ends at the same kind of quote, or at
    // the end of the string. For 'a b' c, dest gets a b and the result points at c.
    if (*src == '"' || *src == '\'') {
        const char quote = *src++;
        while (*src && *src != quote) {
            if (n < len - 1) dest[n++] = *src;
            src++;
        }
        if (*src == quote) src++;
    } else {
        while (*src && *src != ' ' && *src != '\t') {
            if (n < len - 1) dest[n++] = *src;
            src++;
        }
    }
    if (len > 0) dest[n] = '\0';
    while (*src == ' ' || *src == '\t') src++;
    return src;
}
EXPORT_SYMBOL(snd_info_get_str);

// The card's directory "card<N>", registered at once.
int snd_info_card_create(snd_card* card) {
    if (!card) return -ENXIO;
    char name[16];
    snprintf(name, sizeof name, "card%i", card->number);
    snd_info_entry* entry = snd_info_create_card_entry(card, name, nullptr);
    if (!entry) return -ENOMEM;
    entry->mode = S_IFDIR | 0555;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return -ENOMEM;
    }
    card->proc_root = entry;
    card->info_dir = entry->proc_entry;
    return 0;
}

namespace {

// /proc/asound/<id> -> card<N>, unless the id is that name. Caller holds
// info_mutex, which also serialises a rename through sysfs with the
// card's disconnection.
void remove_id_link(snd_card* card) {
    if (card->id_link) proc_remove(card->id_link);
    card->id_link = nullptr;
}

}  // namespace

void snd_info_card_id_change(snd_card* card) {
    mutex_guard g(&info_mutex);
    remove_id_link(card);
    // After disconnection no new link is made, even when the id is still written through sysfs.
    if (!card->info_dir) return;
    char target[16];
    snprintf(target, sizeof target, "card%i", card->number);
    if (strcmp(card->id, target)) card->id_link = proc_symlink(card->id, snd_proc_root, target);
}

void snd_info_card_disconnect(snd_card* card) {
    mutex_guard g(&info_mutex);
    remove_id_link(card);
    if (!card->proc_root) return;
    // Only nodes go here; the records stay for snd_info_card_free, since drivers may still hold
    // pointers to them.
    disconnect_entry(card->proc_root);
    card->info_dir = nullptr;
}

void snd_info_card_free(snd_card* card) {
    // A card whose creation failed before its directory has proc_root null, which
    // snd_info_free_entry accepts.
    snd_info_free_entry(card->proc_root);
    card->proc_root = nullptr;
    card->info_dir = nullptr;
}

// A directory at the top of /proc/asound, as an entry.
snd_info_entry* snd_info_top_dir(const char* name) {
    snd_info_entry* entry = snd_info_create_module_entry(nullptr, name, nullptr);
    if (!entry) return nullptr;
    entry->mode = S_IFDIR | 0555;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return nullptr;
    }
    return entry;
}
