// PCM buffer memory: sound buffers of kernel pages or of a device's coherent
// DMA memory; each substream's preallocated buffer with its /proc files
// ("prealloc", "prealloc_max"); the runtime buffer that drivers take at
// hw_params (the preallocated one when large enough) and give back at
// hw_free; and a vmalloc buffer for drivers that copy samples themselves.
#include <asm/dma-mapping.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "core.h"

namespace {

constinit int preallocate_dma = 1;
constinit int maximum_substreams = 4;
module_param_prefixed(snd_pcm, preallocate_dma, preallocate_dma, int, 0444);
module_param_prefixed(snd_pcm, maximum_substreams, maximum_substreams, int, 0444);

constexpr size_t kSmallestPrealloc = 16384;

size_t rounded(size_t size) { return size_t(PAGE_SIZE) << get_order(size); }

gfp_t flags_of(const void* dev) { return gfp_t(reinterpret_cast<uintptr_t>(dev)); }

void* malloc_dev_pages(void* dev, size_t size, dma_addr_t* addr) {
    if (!addr) {
        WARN_ON(true);
        return nullptr;
    }
    return dma_alloc_coherent(static_cast<device*>(dev), rounded(size), addr,
                              GFP_KERNEL | __GFP_COMP | __GFP_NORETRY | __GFP_NOWARN);
}

}  // namespace

void* snd_malloc_pages(size_t size, gfp_t gfp) {
    if (WARN_ON(!size) || WARN_ON(!gfp)) return nullptr;
    return reinterpret_cast<void*>(__get_free_pages(gfp | __GFP_COMP, get_order(size)));
}
EXPORT_SYMBOL(snd_malloc_pages);

void snd_free_pages(void* ptr, size_t size) {
    if (ptr) free_pages(reinterpret_cast<unsigned long>(ptr), get_order(size));
}
EXPORT_SYMBOL(snd_free_pages);

int snd_dma_alloc_pages(int type, void* dev, size_t size, dma_buffer_desc* dmab) {
    if (WARN_ON(!size) || WARN_ON(!dmab)) return -ENXIO;
    dmab->dev_type = type;
    dmab->dev = dev;
    dmab->bytes = 0;
    switch (type) {
    case DMA_KIND_PAGES:
        dmab->area = static_cast<u8*>(snd_malloc_pages(size, flags_of(dev)));
        dmab->addr = 0;
        break;
    case DMA_KIND_DEVICE: dmab->area = static_cast<u8*>(malloc_dev_pages(dev, size, &dmab->addr)); break;
    default:
        pr_err("snd-malloc: invalid device type %d\n", type);
        dmab->area = nullptr;
        dmab->addr = 0;
        return -ENXIO;
    }
    if (!dmab->area) return -ENOMEM;
    dmab->bytes = size;
    return 0;
}
EXPORT_SYMBOL(snd_dma_alloc_pages);

int snd_dma_alloc_pages_fallback(int type, void* dev, size_t size, dma_buffer_desc* dmab) {
    for (;;) {
        int err = snd_dma_alloc_pages(type, dev, size, dmab);
        if (err != -ENOMEM) return err;
        if (size <= PAGE_SIZE) return -ENOMEM;
        size = size == rounded(size) ? size / 2 : rounded(size);
    }
}
EXPORT_SYMBOL(snd_dma_alloc_pages_fallback);

void snd_dma_free_pages(dma_buffer_desc* dmab) {
    switch (dmab->dev_type) {
    case DMA_KIND_PAGES: snd_free_pages(dmab->area, dmab->bytes); break;
    case DMA_KIND_DEVICE:
        if (dmab->area)
            dma_free_coherent(static_cast<device*>(dmab->dev), rounded(dmab->bytes), dmab->area, dmab->addr);
        break;
    default: pr_err("snd-malloc: invalid device type %d\n", dmab->dev_type); break;
    }
}
EXPORT_SYMBOL(snd_dma_free_pages);

// ---- preallocation and its /proc files ----

namespace {

int prealloc_show(seq_file* m, void*) {
    seq_printf(m, "%zu\n", static_cast<snd_pcm_substream*>(m->private_data)->dma_buffer.bytes / 1024);
    return 0;
}
int prealloc_max_show(seq_file* m, void*) {
    seq_printf(m, "%zu\n", static_cast<snd_pcm_substream*>(m->private_data)->dma_limit / 1024);
    return 0;
}

// A new size in KiB (0: no buffer and no limit); refused while the
// substream is open.
ssize_t prealloc_write(file* f, const char* ubuf, size_t count, loff_t*) {
    auto* s = static_cast<snd_pcm_substream*>(static_cast<seq_file*>(f->private_data)->private_data);
    char line[32];
    size_t n = min(count, sizeof line - 1);
    if (copy_from_user(line, ubuf, n)) return -EFAULT;
    line[n] = '\0';
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return -EINVAL;
    unsigned long kib = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) kib = kib * 10 + unsigned(*p - '0');
    size_t size = kib * 1024;
    mutex_lock(&s->pcm->open_mutex);
    ssize_t ret = ssize_t(count);
    if (s->runtime) {
        ret = -EBUSY;
    } else if ((size && size < 8192) || size > s->dma_limit || kib > s->dma_limit / 1024) {
        ret = -EINVAL;
    } else if (size != s->dma_buffer.bytes) {
        dma_buffer_desc fresh = {};
        if (size && snd_dma_alloc_pages(s->dma_buffer.dev_type, s->dma_buffer.dev, size, &fresh) < 0) {
            ret = -ENOMEM;
        } else {
            s->max_buffer_bytes = size ? size : 0xFFFFFFFFu;
            if (s->dma_buffer.area) snd_dma_free_pages(&s->dma_buffer);
            if (!size) {
                fresh.dev_type = s->dma_buffer.dev_type;
                fresh.dev = s->dma_buffer.dev;
            }
            s->dma_buffer = fresh;
        }
    }
    mutex_unlock(&s->pcm->open_mutex);
    return ret;
}

int prealloc_open(inode* ino, file* f) { return single_open(f, prealloc_show, PDE_DATA(ino)); }

constexpr file_operations prealloc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = prealloc_write,
    .open = prealloc_open,
    .release = single_release,
};

void preallocate_one(snd_pcm_substream* s, size_t size, size_t max) {
    size_t asked = size;
    if (size > 0 && preallocate_dma && s->number < maximum_substreams) {
        for (;;) {
            int err = snd_dma_alloc_pages(s->dma_buffer.dev_type, s->dma_buffer.dev, size, &s->dma_buffer);
            if (err != -ENOMEM) break;
            size /= 2;
            if (size < kSmallestPrealloc) {
                s->dma_buffer.bytes = 0;
                pr_warn("MAVO pcmC%dD%d%c,%d:%s: cannot preallocate for size %zu\n", s->pcm->card->number,
                        s->pcm->device, s->stream == SNDRV_PCM_STREAM_PLAYBACK ? 'p' : 'c', s->number,
                        s->pcm->name, asked);
                break;
            }
        }
    }
    if (s->dma_buffer.bytes) s->max_buffer_bytes = s->dma_buffer.bytes;
    s->dma_limit = max;
    s->preallocated = true;
    snd_pcm_prealloc_proc(s);
}

}  // namespace

// The files live in the substream's /proc directory, made when the PCM
// registers (preallocation usually comes before).
void snd_pcm_prealloc_proc(snd_pcm_substream* s) {
    if (!s->preallocated || !s->proc_dir || s->proc_prealloc) return;
    s->proc_prealloc = proc_create_data("prealloc", 0644, s->proc_dir, &prealloc_fops, s);
    s->proc_prealloc_max = proc_create_data("prealloc_max", 0444, s->proc_dir, &data_fops<prealloc_max_show>, s);
}

int snd_pcm_lib_preallocate_pages(snd_pcm_substream* s, int type, void* dev, size_t size, size_t max) {
    s->dma_buffer.dev_type = type;
    s->dma_buffer.dev = dev;
    preallocate_one(s, size, max);
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_preallocate_pages);

int snd_pcm_lib_preallocate_pages_for_all(snd_pcm* pcm, int type, void* dev, size_t size, size_t max) {
    for (pcm_stream& pstr : pcm->streams)
        for (snd_pcm_substream* s = pstr.substream; s; s = s->next)
            ignore_result(snd_pcm_lib_preallocate_pages(s, type, dev, size, max));
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_preallocate_pages_for_all);

int snd_pcm_lib_preallocate_free(snd_pcm_substream* s) {
    if (s->dma_buffer.area) snd_dma_free_pages(&s->dma_buffer);
    s->dma_buffer.area = nullptr;
    if (s->proc_prealloc) proc_remove(s->proc_prealloc);
    if (s->proc_prealloc_max) proc_remove(s->proc_prealloc_max);
    s->proc_prealloc = s->proc_prealloc_max = nullptr;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_preallocate_free);

int snd_pcm_lib_preallocate_free_for_all(snd_pcm* pcm) {
    for (pcm_stream& pstr : pcm->streams)
        for (snd_pcm_substream* s = pstr.substream; s; s = s->next) ignore_result(snd_pcm_lib_preallocate_free(s));
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_preallocate_free_for_all);

// ---- the runtime buffer ----

int snd_pcm_lib_malloc_pages(snd_pcm_substream* s, size_t size) {
    if (!s || !s->runtime || s->dma_buffer.dev_type == DMA_KIND_UNKNOWN) return -EINVAL;
    pcm_runtime* r = s->runtime;
    if (r->dma_buffer_ref) {
        if (r->dma_buffer_ref->bytes >= size) {
            r->dma_bytes = size;
            return 0;
        }
        // A mapped ring cannot move: user space would keep the old pages.
        if (int err = snd_pcm_lib_free_pages(s)) return err;
    }
    dma_buffer_desc* dmab;
    if (s->dma_buffer.area && s->dma_buffer.bytes >= size) {
        dmab = &s->dma_buffer;
    } else {
        dmab = static_cast<dma_buffer_desc*>(kzalloc(sizeof(dma_buffer_desc), GFP_KERNEL));
        if (!dmab) return -ENOMEM;
        if (snd_dma_alloc_pages(s->dma_buffer.dev_type, s->dma_buffer.dev, size, dmab) < 0) {
            kfree(dmab);
            return -ENOMEM;
        }
    }
    r->dma_buffer_ref = dmab;
    r->dma_area = dmab->area;
    r->dma_addr = dmab->addr;
    r->dma_bytes = size;
    return 1;
}
EXPORT_SYMBOL(snd_pcm_lib_malloc_pages);

int snd_pcm_lib_free_pages(snd_pcm_substream* s) {
    if (!s || !s->runtime) return -EINVAL;
    pcm_runtime* r = s->runtime;
    if (!r->dma_area) return 0;
    // Device memory is mapped to user space directly, and the mapping
    // would outlive the buffer: it stays until the last mapping goes and
    // the stream is set up again or released (the OSS emulation sets up
    // a mapped ring again, and a failed set-up lands here).
    if (atomic_read(&s->mapping_count)) return -EBUSY;
    if (r->dma_buffer_ref && r->dma_buffer_ref != &s->dma_buffer) {
        snd_dma_free_pages(r->dma_buffer_ref);
        kfree(r->dma_buffer_ref);
    }
    r->dma_buffer_ref = nullptr;
    r->dma_area = nullptr;
    r->dma_addr = 0;
    r->dma_bytes = 0;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_free_pages);

// ---- vmalloc buffers ----

int _snd_pcm_lib_alloc_vmalloc_buffer(snd_pcm_substream* s, size_t size, gfp_t gfp) {
    if (!s || !s->runtime) return -EINVAL;
    pcm_runtime* r = s->runtime;
    if (r->dma_area) {
        if (r->dma_bytes >= size) return 0;
        vfree(r->dma_area);
    }
    r->dma_area = static_cast<u8*>(__vmalloc(size, gfp, PAGE_KERNEL()));
    if (!r->dma_area) return -ENOMEM;
    r->dma_bytes = size;
    return 1;
}
EXPORT_SYMBOL(_snd_pcm_lib_alloc_vmalloc_buffer);

int snd_pcm_lib_free_vmalloc_buffer(snd_pcm_substream* s) {
    if (!s || !s->runtime) return -EINVAL;
    vfree(s->runtime->dma_area);
    s->runtime->dma_area = nullptr;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_free_vmalloc_buffer);

page* snd_pcm_lib_get_vmalloc_page(snd_pcm_substream* s, unsigned long offset) {
    return vmalloc_to_page(s->runtime->dma_area + offset);
}
EXPORT_SYMBOL(snd_pcm_lib_get_vmalloc_page);
