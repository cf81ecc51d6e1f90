// A page that data are copied into piece by piece.
#pragma once

#include <ulvek/types.h>

struct page;

// The bytes before `offset` are taken; `size` is the page's length (a
// compound page's whole block).
struct page_frag {
    page* frag_page;
    u16 offset;
    u16 size;
};
