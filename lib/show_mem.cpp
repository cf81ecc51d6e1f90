// The memory summary that allocation-failure and out-of-memory reports end
// with: the page allocator's free areas, then the page totals.
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/printk.h>

void show_mem(unsigned filter) {
    printk("Mem-Info:\n");
    show_free_areas(filter);
    unsigned long total = 0, reserved = 0;
    // One memory node on this board.
    for_each_populated_zone(z) {
        total += z->present_frames;
        reserved += z->present_frames - z->managed_frames;
    }
    printk("%lu pages RAM\n", total);
    // No high memory on this system.
    printk("%lu pages HighMem/MovableOnly\n", 0ul);
    printk("%lu pages reserved\n", reserved);
}
