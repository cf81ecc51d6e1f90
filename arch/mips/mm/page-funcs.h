// The page clear and copy generators, for the cache set-up and the tests.
#pragma once

#include <ulvek/types.h>

struct page_func_params {
    u32 clear_word_size, copy_word_size, cache_line_size;
    u32 half_clear_loop_size, half_copy_loop_size;
    u32 pref_bias_clear_store, pref_bias_copy_load, pref_bias_copy_store;
    u32 pref_src_mode, pref_dst_mode;
};
extern page_func_params page_params;

extern "C" {
extern u32 __clear_page_start[], __clear_page_end[], __copy_page_start[], __copy_page_end[];
void set_prefetch_parameters();
void build_clear_page();
void build_copy_page();
}

// Emit into [buf, end) and return the end of the code.
u32* page_funcs_emit_clear(u32* buf, u32* end);
u32* page_funcs_emit_copy(u32* buf, u32* end);
