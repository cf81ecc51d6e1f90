// Readahead: per-file windows sized on demand for sequential, interleaved
// and small random reads, and the batch submission of a window's pages.
#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/swap.h>

namespace {

constexpr gfp_t READAHEAD_GFP = gfp_cold | gfp_no_warn | gfp_no_retry;

unsigned long roundup_pow_of_two_ul(unsigned long n) {
    unsigned long r = 1;
    while (r < n) r <<= 1;
    return r;
}

unsigned long init_ra_size(unsigned long req, unsigned long max) {
    unsigned long n = roundup_pow_of_two_ul(req);
    if (n <= max / 32) return 4 * n;
    if (n <= max / 4) return 2 * n;
    return max;
}

unsigned long next_ra_size(unsigned long cur, unsigned long max) {
    unsigned long n = cur < max / 16 ? 4 * cur : 2 * cur;
    return n < max ? n : max;
}

// Reads a list of new pages (not in the cache yet) through readpages or
// readpage; pages left over are released.
void read_pages(address_space* mapping, file* f, list_link* pages, unsigned nr) {
    blk_plug plug;
    blk_start_plug(&plug);
    if (mapping->a_ops->readpages) {
        (void)mapping->a_ops->readpages(f, mapping, pages, nr);
        while (!list_empty(pages)) {
            page* p = list_entry(pages->prev, page, lru);
            list_del(&p->lru);
            put_page(p);
        }
    } else {
        // The list is in descending index order; read in ascending order.
        while (!list_empty(pages)) {
            page* p = list_entry(pages->prev, page, lru);
            list_del(&p->lru);
            if (!add_to_page_cache_lru(p, mapping, p->index, GFP_KERNEL)) (void)mapping->a_ops->readpage(f, p);
            put_page(p);
        }
    }
    blk_finish_plug(&plug);
}

unsigned long ondemand_readahead(address_space* mapping, file_ra_state* ra, file* f, bool hit_marker,
                                 unsigned long index, unsigned long req) {
    unsigned long max = max_sane_readahead(ra->max_pages);
    if (!index) goto initial;
    if (index == ra->win_start + ra->win_size - ra->win_async || index == ra->win_start + ra->win_size) {
        ra->win_start += ra->win_size;
        ra->win_size = next_ra_size(ra->win_size, max);
        ra->win_async = ra->win_size;
        goto readit;
    }
    if (hit_marker) {
        // Interleaved streams: continue from the first hole after this one.
        unsigned long start = page_cache_next_hole(mapping, index + 1, max);
        if (!start || start - index > max) return 0;
        ra->win_start = start;
        ra->win_size = next_ra_size(start - index + req, max);
        ra->win_async = ra->win_size;
        goto readit;
    }
    if (req > max) goto initial;
    if (index - static_cast<unsigned long>(ra->last_pos >> PAGE_CACHE_SHIFT) <= 1) goto initial;
    {
        // Context readahead: how many pages before this one are cached.
        unsigned long history = index - 1 - page_cache_prev_hole(mapping, index - 1, max);
        if (history <= req) return __do_page_cache_readahead(mapping, f, index, req, 0);
        if (history >= index) history *= 2;
        ra->win_start = index;
        ra->win_size = history + req < max ? history + req : max;
        ra->win_async = 1;
        goto readit;
    }
initial:
    ra->win_start = index;
    ra->win_size = init_ra_size(req, max);
    ra->win_async = ra->win_size > req ? ra->win_size - req : ra->win_size;
readit:
    if (index == ra->win_start && ra->win_size == ra->win_async) {
        ra->win_async = next_ra_size(ra->win_size, max);
        ra->win_size += ra->win_async;
    }
    return __do_page_cache_readahead(mapping, f, ra->win_start, ra->win_size, ra->win_async);
}

}  // namespace

void file_ra_state_init(file_ra_state* ra, address_space* mapping) {
    ra->max_pages = inode_to_bdi(mapping->host)->read_ahead_pages;
    ra->last_pos = -1;
}

int __do_page_cache_readahead(address_space* mapping, file* f, unsigned long index, unsigned long nr_pages,
                              unsigned long lookahead) {
    loff_t isize = i_size_read(mapping->host);
    if (!isize) return 0;
    unsigned long end_index = (isize - 1) >> PAGE_CACHE_SHIFT;
    LIST_HEAD(pages);
    unsigned nr = 0;
    for (unsigned long k = 0; k < nr_pages; k++) {
        unsigned long offset = index + k;
        if (offset > end_index) break;
        {
            rcu_read_guard rcu;
            void* e = radix_tree_lookup(&mapping->page_tree, offset);
            if (e && !radix_tree_exceptional_entry(e)) continue;
        }
        page* p = alloc_page(mapping_alloc_mask(mapping) | READAHEAD_GFP);
        if (!p) break;
        p->index = offset;
        list_add(&p->lru, &pages);
        if (k == nr_pages - lookahead) SetPageFlag(p, PG_reclaim);
        nr++;
    }
    if (nr) read_pages(mapping, f, &pages, nr);
    BUG_ON(!list_empty(&pages));
    return nr;
}

void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, file* f, unsigned long index,
                               unsigned long req_pages) {
    if (!ra->max_pages) return;
    if (f && (f->f_mode & FMODE_RANDOM)) {
        ignore_result(force_page_cache_readahead(mapping, f, index, req_pages));
        return;
    }
    ondemand_readahead(mapping, ra, f, false, index, req_pages);
}

void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, file* f, page* p,
                                unsigned long index, unsigned long req_pages) {
    if (!ra->max_pages) return;
    if (PageFlag(p, PG_writeback)) return;
    ClearPageFlag(p, PG_reclaim);
    if (bdi_read_congested(inode_to_bdi(mapping->host))) return;
    ondemand_readahead(mapping, ra, f, true, index, req_pages);
}

int force_page_cache_readahead(address_space* mapping, file* f, unsigned long index, unsigned long nr_pages) {
    if (!mapping->a_ops->readpage && !mapping->a_ops->readpages) return -EINVAL;
    if (!nr_pages) return 0;
    int ret = __do_page_cache_readahead(mapping, f, index, max_sane_readahead(nr_pages), 0);
    return ret < 0 ? ret : 0;
}

namespace {

// Drops a page of a readpages list that never made it into the cache,
// letting the owner drop private data it attached first (a cache's mark).
void read_cache_pages_invalidate_page(address_space* mapping, page* p) {
    if (page_has_private(p)) {
        BUG_ON(!trylock_page(p));
        p->mapping = mapping;
        do_invalidatepage(p, 0, PAGE_CACHE_SIZE);
        p->mapping = nullptr;
        unlock_page(p);
    }
    put_page(p);
}

}  // namespace

int read_cache_pages(address_space* mapping, list_link* pages, int (*filler)(void*, page*), void* data) {
    int ret = 0;
    while (!list_empty(pages)) {
        page* p = list_entry(pages->prev, page, lru);
        list_del(&p->lru);
        if (add_to_page_cache_lru(p, mapping, p->index, GFP_KERNEL)) {
            // Someone cached it first.
            read_cache_pages_invalidate_page(mapping, p);
            continue;
        }
        put_page(p);
        ret = filler(data, p);
        if (ret) {
            while (!list_empty(pages)) {
                page* q = list_entry(pages->prev, page, lru);
                list_del(&q->lru);
                read_cache_pages_invalidate_page(mapping, q);
            }
            break;
        }
    }
    return ret;
}

extern "C" long sys_readahead(int fdn, loff_t offset, size_t count) {
    fd f = fdget(fdn);
    if (!f.f || !(f.f->f_mode & FMODE_READ)) {
        if (f.f) fdput(f);
        return -EBADF;
    }
    long ret = -EINVAL;
    address_space* mapping = f.f->f_mapping;
    if (mapping && mapping->a_ops && (mapping->a_ops->readpage || mapping->a_ops->readpages)) {
        unsigned long start = offset >> PAGE_CACHE_SHIFT;
        unsigned long end = count ? static_cast<unsigned long>((offset + count - 1) >> PAGE_CACHE_SHIFT) : start;
        ret = count ? force_page_cache_readahead(mapping, f.f, start, end - start + 1) : 0;
    }
    fdput(f);
    return ret;
}
