// PCM buffers: preallocation halving down to what the page allocator can
// give (its largest block is 4 MiB), the runtime buffer that reuses the
// preallocated one, and the fallback allocation's sizes.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "sound/core/core.h"

KTEST_SUITE(pcm_preallocation_and_runtime_buffers) {
    snd_card* card = nullptr;
    snd_pcm* pcm = nullptr;
    KT_ASSERT(t, snd_card_new(nullptr, -1, "ktmem", nullptr, 0, &card) == 0);
    KT_ASSERT(t, snd_pcm_new(card, "ktmem", 0, 1, 0, &pcm) == 0);
    snd_pcm_substream* s = pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream;
    // Quiet: the failing orders are expected.
    void* flags = snd_dma_pages_flags(GFP_KERNEL | __GFP_NOWARN);
    // 32 MiB, 16 and 8 cannot be had in one block: 4 MiB after three halvings.
    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_pages(s, DMA_KIND_PAGES, flags, 32u << 20, 32u << 20), 0);
    KT_EXPECT_EQ(t, s->dma_buffer.bytes, 4u << 20);
    KT_EXPECT_EQ(t, s->max_buffer_bytes, 4u << 20);
    KT_EXPECT_EQ(t, s->dma_limit, 32u << 20);
    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_free(s), 0);
    KT_EXPECT(t, !s->dma_buffer.area);

    KT_EXPECT_EQ(t, snd_pcm_lib_preallocate_pages(s, DMA_KIND_PAGES, flags, 65536, 65536), 0);
    u8* pre = s->dma_buffer.area;
    KT_ASSERT(t, pre);
    pcm_runtime r = {};
    s->runtime = &r;
    // Within the preallocated buffer: that one, installed (1), then kept (0).
    KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 8192), 1);
    KT_EXPECT(t, r.dma_area == pre && r.dma_bytes == 8192);
    KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 4096), 0);
    KT_EXPECT(t, r.dma_area == pre && r.dma_bytes == 4096);
    // Larger: a buffer of its own; freeing it leaves the preallocated one.
    KT_EXPECT_EQ(t, snd_pcm_lib_malloc_pages(s, 131072), 1);
    KT_EXPECT(t, r.dma_area && r.dma_area != pre && r.dma_bytes == 131072);
    KT_EXPECT_EQ(t, snd_pcm_lib_free_pages(s), 0);
    KT_EXPECT(t, !r.dma_area && s->dma_buffer.area == pre);
    s->runtime = nullptr;

    // An unknown kind is refused; the fallback goes down to a block the
    // allocator has (12 MiB: 16, 8, then 4 MiB).
    dma_buffer_desc d = {};
    KT_EXPECT_EQ(t, snd_dma_alloc_pages(7, nullptr, 4096, &d), -ENXIO);
    KT_EXPECT_EQ(t, snd_dma_alloc_pages_fallback(DMA_KIND_PAGES, flags, 12u << 20, &d), 0);
    KT_EXPECT_EQ(t, d.bytes, 4u << 20);
    snd_dma_free_pages(&d);
    KT_EXPECT_EQ(t, snd_card_free(card), 0);
}
