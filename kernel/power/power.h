// What the hibernation files share: the frame sets, the image stream and
// its swap store.
#pragma once
#include <ulvek/gfp.h>
#include <ulvek/kdev_t.h>
#include <ulvek/types.h>

// A bit per page frame of the memory map, in page-sized leaves taken
// through get_image_page (so they are never part of an image themselves).
struct memory_bitmap {
    unsigned long start_pfn, end_pfn;
    unsigned long* leaves[32];
    unsigned nr_leaves;
    unsigned long cursor;  // next pfn the walk looks at
};
constexpr unsigned long BM_END_OF_MAP = ~0UL;

// The copy of a page loaded away from its home frame; the architecture's
// resume code moves it home at the last moment.
struct pbe {
    void* address;
    void* orig_address;
    pbe* next;
};
static_assert(sizeof(pbe) == 12);

struct snapshot_handle {
    unsigned cur;
    void* buffer;
    int sync_read;
};

constexpr unsigned SF_PLATFORM_MODE = 1, SF_NOCOMPRESS_MODE = 2, SF_CRC32_MODE = 4;

extern "C" {
extern int in_suspend;
extern int nocompress;
extern unsigned long image_size, reserved_size;
extern dev_t swsusp_resume_device;
extern u64 swsusp_resume_block;
// Boot options of the resume at start-up ("noresume", "resumewait", "resume=").
extern int noresume, resume_wait;
extern char resume_file[256];
extern pbe* restore_pblist;

__must_check int memory_bm_create(memory_bitmap* bm, gfp_t gfp, bool safe_needed);
void memory_bm_free(memory_bitmap* bm, bool clear_free);
void memory_bm_set_bit(memory_bitmap* bm, unsigned long pfn);
void memory_bm_clear_bit(memory_bitmap* bm, unsigned long pfn);
bool memory_bm_test_bit(const memory_bitmap* bm, unsigned long pfn);
bool memory_bm_pfn_present(const memory_bitmap* bm, unsigned long pfn);
void memory_bm_position_reset(memory_bitmap* bm);
unsigned long memory_bm_next_pfn(memory_bitmap* bm);
void* get_image_page(gfp_t gfp, bool safe_needed);
__must_check int create_basic_memory_bitmaps();
void free_basic_memory_bitmaps();

__must_check int hibernate_preallocate_memory();
__must_check int swsusp_save();
void swsusp_free();
unsigned long snapshot_get_image_size();
__must_check int snapshot_read_next(snapshot_handle* handle);
__must_check int snapshot_write_next(snapshot_handle* handle);
void snapshot_write_finalize(snapshot_handle* handle);
bool snapshot_image_loaded(snapshot_handle* handle);

__must_check int swsusp_write(unsigned flags);
__must_check int swsusp_check();
__must_check int swsusp_read(unsigned* flags);
void swsusp_close(u32 mode);
__must_check int swsusp_unmark();
void swsusp_show_speed(u64 start_ns, u64 stop_ns, unsigned nr_pages, const char* label);

// The architecture's side: registers saved around the atomic copy, and
// the copy-home-and-jump of the restore (which returns only on failure).
int swsusp_arch_suspend();
int swsusp_arch_resume();
void save_processor_state();
void restore_processor_state();
bool pfn_is_nosave(unsigned long pfn);
}

// The snapshot device and the kernel's own hibernation share these: one
// user at a time, the image made with the devices quiesced, and the jump
// into a loaded image (which returns only on failure).
bool take_snapshot_device();
void release_snapshot_device();
__must_check int hibernation_snapshot(bool platform_mode);
__must_check int hibernation_restore(bool platform_mode);
