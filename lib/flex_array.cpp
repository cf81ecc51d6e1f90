// Flexible arrays: elements in the base block when they fit, else in
// 4096-byte parts allocated on first store.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/flex_array.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

// Stores fixed-size elements in slots whose place is computed from the index alone. Small arrays
// use the pointer table in the base block as raw element storage; larger ones use it as pointers
// to parts. Size and capacity stay fixed after allocation, so elements_fit_in_base picks the same
// branch on each access. A put or prealloc creates missing parts, while get and clear just report
// them absent. Nothing here locks, so callers serialise stores, clears and shrinks.
struct flex_array_part {
    char elements[FLEX_ARRAY_PART_SIZE];
};

namespace {

// The answer decides whether parts[] holds pointers or element bytes, so it must be asked before
// parts[] is touched.
inline bool elements_fit_in_base(const flex_array* fa) {
    return static_cast<unsigned long>(fa->element_size) * fa->capacity <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

// Divides by per_part through the precomputed reciprocal. With 100-byte elements a 4096-byte part
// holds 40, so element 85 lies in part 2.
inline unsigned fa_element_to_part_nr(const flex_array* fa, unsigned element_nr) {
    return reciprocal_divide(element_nr, fa->part_divisor);
}

// A byte offset, not an element count: element 85 of that example is 5 elements into part 2, at
// byte 500.
inline unsigned index_inside_part(const flex_array* fa, unsigned element_nr, unsigned part_nr) {
    return (element_nr - part_nr * fa->per_part) * fa->element_size;
}

flex_array_part* __fa_get_part(flex_array* fa, unsigned part_nr, gfp_t flags) {
    flex_array_part* part = fa->parts[part_nr];
    if (!part) {
        part = static_cast<flex_array_part*>(kmalloc(sizeof(flex_array_part), flags));
        if (!part) return nullptr;
        // A fresh part must read as wholly free for shrink to recognise it; with __GFP_ZERO the
        // caller gets zeros instead.
        if (!(flags & __GFP_ZERO)) memset(part, FLEX_ARRAY_FREE, sizeof(*part));
        fa->parts[part_nr] = part;
    }
    return part;
}

// Tests bytes, not elements, so stored data made up of FLEX_ARRAY_FREE bytes also counts as free.
// The unused tail of a part is tested too.
bool part_is_free(const flex_array_part* part) {
    for (unsigned i = 0; i < sizeof(part->elements); i++)
        if (static_cast<unsigned char>(part->elements[i]) != FLEX_ARRAY_FREE) return false;
    return true;
}

}  // namespace

flex_array* flex_array_alloc(int element_size, unsigned int total, gfp_t flags) {
    int per_part = 0;
    struct reciprocal_value divisor = {};
    if (element_size > 0 && static_cast<unsigned long>(element_size) <= FLEX_ARRAY_PART_SIZE) {
        per_part = FLEX_ARRAY_PART_SIZE / element_size;
        divisor = reciprocal_value(per_part);
    }
    // Only arrays without room per part may have no capacity at all.
    unsigned long max_size = static_cast<unsigned long>(per_part) * FLEX_ARRAY_NR_BASE_PTRS;
    // An element larger than a part, or of size 0, leaves per_part at 0, so a nonzero total is
    // refused.
    if (total > max_size) return nullptr;
    auto* ret = static_cast<flex_array*>(kzalloc(sizeof(flex_array), flags));
    if (!ret) return nullptr;
    ret->element_size = element_size;
    ret->capacity = total;
    ret->per_part = per_part;
    ret->part_divisor = divisor;
    if (elements_fit_in_base(ret) && !(flags & __GFP_ZERO))
        memset(&ret->parts[0], FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
    return ret;
}
EXPORT_SYMBOL(flex_array_alloc);

void flex_array_free_parts(flex_array* fa) {
    // In base storage parts[] holds element bytes, which must not reach kfree as pointers.
    if (elements_fit_in_base(fa)) return;
    for (unsigned i = 0; i < FLEX_ARRAY_NR_BASE_PTRS; i++) kfree(fa->parts[i]);
}
EXPORT_SYMBOL(flex_array_free_parts);

void flex_array_free(flex_array* fa) {
    flex_array_free_parts(fa);
    kfree(fa);
}
EXPORT_SYMBOL(flex_array_free);

int flex_array_put(flex_array* fa, unsigned int element_nr, void* src, gfp_t flags) {
    if (element_nr >= static_cast<unsigned>(fa->capacity)) return -ENOSPC;
    if (!fa->element_size) return 0;
    char* dst;
    if (elements_fit_in_base(fa)) {
        dst = reinterpret_cast<char*>(&fa->parts[0]) + element_nr * fa->element_size;
    } else {
        unsigned part_nr = fa_element_to_part_nr(fa, element_nr);
        flex_array_part* part = __fa_get_part(fa, part_nr, flags);
        if (!part) return -ENOMEM;
        dst = &part->elements[index_inside_part(fa, element_nr, part_nr)];
    }
    memcpy(dst, src, fa->element_size);
    return 0;
}
EXPORT_SYMBOL(flex_array_put);

int flex_array_clear(flex_array* fa, unsigned int element_nr) {
    if (element_nr >= static_cast<unsigned>(fa->capacity)) return -ENOSPC;
    char* dst;
    if (elements_fit_in_base(fa)) {
        dst = reinterpret_cast<char*>(&fa->parts[0]) + element_nr * fa->element_size;
    } else {
        unsigned part_nr = fa_element_to_part_nr(fa, element_nr);
        flex_array_part* part = fa->parts[part_nr];
        if (!part) return -EINVAL;
        dst = &part->elements[index_inside_part(fa, element_nr, part_nr)];
    }
    memset(dst, FLEX_ARRAY_FREE, fa->element_size);
    return 0;
}
EXPORT_SYMBOL(flex_array_clear);

// Allocates the parts for a range so that later puts there cannot fail with -ENOMEM, unless shrink
// drops a part that is still free. On failure, parts already added stay.
int flex_array_prealloc(flex_array* fa, unsigned int start, unsigned int nr_elements, gfp_t flags) {
    if (!start && !nr_elements) return 0;
    if (start >= static_cast<unsigned>(fa->capacity)) return -ENOSPC;
    if (!nr_elements) return 0;
    // Compared as a count: start + nr_elements may wrap past 2^32.
    if (nr_elements > static_cast<unsigned>(fa->capacity) - start) return -ENOSPC;
    unsigned end = start + nr_elements - 1;
    if (!fa->element_size || elements_fit_in_base(fa)) return 0;
    unsigned start_part = fa_element_to_part_nr(fa, start);
    unsigned end_part = fa_element_to_part_nr(fa, end);
    for (unsigned part_nr = start_part; part_nr <= end_part; part_nr++)
        if (!__fa_get_part(fa, part_nr, flags)) return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(flex_array_prealloc);

void* flex_array_get(flex_array* fa, unsigned int element_nr) {
    if (!fa->element_size || element_nr >= static_cast<unsigned>(fa->capacity)) return nullptr;
    if (elements_fit_in_base(fa)) return reinterpret_cast<char*>(&fa->parts[0]) + element_nr * fa->element_size;
    unsigned part_nr = fa_element_to_part_nr(fa, element_nr);
    flex_array_part* part = fa->parts[part_nr];
    if (!part) return nullptr;
    return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}
EXPORT_SYMBOL(flex_array_get);
EXPORT_SYMBOL(flex_array_get_ptr);

// For arrays whose elements are themselves pointers, so element_size must be that of a pointer. A
// null result means either no slot or a stored null.
void* flex_array_get_ptr(flex_array* fa, unsigned int element_nr) {
    void** tmp = static_cast<void**>(flex_array_get(fa, element_nr));
    return tmp ? *tmp : nullptr;
}

int flex_array_shrink(flex_array* fa) {
    if (!fa->capacity || !fa->element_size || elements_fit_in_base(fa)) return 0;
    int ret = 0;
    for (unsigned part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
        flex_array_part* part = fa->parts[part_nr];
        if (part && part_is_free(part)) {
            // Cleared so that a later put allocates the part anew.
            fa->parts[part_nr] = nullptr;
            kfree(part);
            ret++;
        }
    }
    return ret;
}
EXPORT_SYMBOL(flex_array_shrink);
