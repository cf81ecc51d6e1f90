// Range arrays: adding, merging, subtracting and compacting ranges in a
// caller's fixed-size array.
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/range.h>
#include <ulvek/sort.h>
#include <ulvek/string.h>

namespace {

// A slot is free when its end is 0, whatever its start holds. Ranges are half-open, and add_range
// stores only start < end, so a range in use has an end of at least 1.
inline bool slot_empty(const range& r) { return r.end == 0; }

}  // namespace

int add_range(range* array, int az, int nr_range, u64 start, u64 end) {
    if (start >= end || nr_range >= az) return nr_range;
    array[nr_range].start = start;
    array[nr_range].end = end;
    return nr_range + 1;
}

// Folds every stored range that overlaps or touches the new one into start and end, then appends
// the result, so order is not kept: adding [5, 10) to {[0, 5), [20, 30)} gives {[20, 30), [0,
// 10)}.
int add_range_with_merge(range* array, int az, int nr_range, u64 start, u64 end) {
    if (start >= end) return nr_range;
    for (int i = 0; i < nr_range;) {
        range& r = array[i];
        if (slot_empty(r)) {
            i++;
            continue;
        }
        u64 common_start = r.start > start ? r.start : start;
        u64 common_end = r.end < end ? r.end : end;
        if (common_start > common_end) {
            i++;
            continue;
        }
        if (r.start < start) start = r.start;
        if (r.end > end) end = r.end;
        // The next entry moves into slot i, so i must not advance here.
        memmove(&array[i], &array[i + 1], static_cast<size_t>(nr_range - i - 1) * sizeof(range));
        array[nr_range - 1] = {0, 0};
        nr_range--;
    }
    return add_range(array, az, nr_range, start, end);
}

int subtract_range(range* array, int az, u64 start, u64 end) {
    if (start >= end) return 0;
    int ret = 0;
    for (int j = 0; j < az; j++) {
        range& r = array[j];
        if (slot_empty(r)) continue;
        if (start <= r.start && end >= r.end) {
            r = {0, 0};
        } else if (start <= r.start && end < r.end) {
            // A range wholly above the subtracted one also lands here and must stay as it is.
            if (r.start < end) r.start = end;
        } else if (start > r.start && end >= r.end) {
            if (r.end > start) r.end = start;
        } else {
            // The middle is cut out, which takes a second slot: [0, 10) less [4, 6) keeps [0, 4)
            // here and puts [6, 10) in the first free one.
            int i;
            for (i = 0; i < az; i++)
                if (slot_empty(array[i])) break;
            // Without a free slot the upper part is lost: the subtracted
            // range must go whatever is left.
            u64 upper_end = r.end;
            r.end = start;
            if (i == az) {
                pr_err("%s: run out of slot in ranges\n", "subtract_range");
                ret = -ENOSPC;
                continue;
            }
            array[i] = {end, upper_end};
        }
    }
    return ret;
}

// Compares rather than subtracts, since a u64 difference may not fit an int.
int cmp_range(const void* x, const void* y) {
    const auto* a = static_cast<const range*>(x);
    const auto* b = static_cast<const range*>(y);
    if (a->start < b->start) return -1;
    if (a->start > b->start) return 1;
    return 0;
}

void sort_range(range* array, int nr_range) {
    sort(array, static_cast<size_t>(nr_range), sizeof(range), cmp_range, nullptr);
}

// Moves the last used entry into each hole, so {A, free, B, free, C} becomes {A, C, B, free,
// free}, then sorts that prefix by start and returns its length.
int clean_sort_range(range* array, int az) {
    int k = az - 1;
    for (int i = 0; i < k; i++) {
        if (!slot_empty(array[i])) continue;
        int j;
        for (j = k; j > i; j--)
            if (!slot_empty(array[j])) break;
        if (j == i) break;
        array[i] = array[j];
        array[j] = {0, 0};
        k = j - 1;
    }
    int nr_range;
    for (nr_range = 0; nr_range < az; nr_range++)
        if (slot_empty(array[nr_range])) break;
    sort_range(array, nr_range);
    return nr_range;
}
