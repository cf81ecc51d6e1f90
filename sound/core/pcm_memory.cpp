// PCM buffer memory: a coherent DMA area per configured substream, sized
// at hw_params and released at hw_free or close.
#include <asm/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>

#include "core.h"

namespace {

size_t area_bytes(const pcm_runtime* r) { return (r->dma_bytes + 4095) & ~size_t(4095); }

}  // namespace

int snd_pcm_lib_malloc_pages(snd_pcm_substream* s, size_t size) {
    pcm_runtime* r = s->runtime;
    if (!r) return -EINVAL;
    if (size > s->max_buffer_bytes) return -ENOMEM;
    if (r->dma_area && area_bytes(r) >= size) {
        r->dma_bytes = size;
        return 0;
    }
    snd_pcm_lib_free_pages(s);
    dma_addr_t addr;
    void* area = dma_alloc_coherent(nullptr, (size + 4095) & ~size_t(4095), &addr, GFP_KERNEL);
    if (!area) return -ENOMEM;
    r->dma_area = static_cast<u8*>(area);
    r->dma_addr = addr;
    r->dma_bytes = size;
    return 1;
}
EXPORT_SYMBOL(snd_pcm_lib_malloc_pages);

int snd_pcm_lib_free_pages(snd_pcm_substream* s) {
    pcm_runtime* r = s->runtime;
    if (!r) return -EINVAL;
    if (r->dma_area) dma_free_coherent(nullptr, area_bytes(r), r->dma_area, r->dma_addr);
    r->dma_area = nullptr;
    r->dma_addr = 0;
    r->dma_bytes = 0;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_lib_free_pages);
