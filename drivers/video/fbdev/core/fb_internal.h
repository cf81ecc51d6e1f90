// What the frame-buffer core's files share among themselves (and with its
// in-image tests).
#pragma once

#include <ulvek/console.h>
#include <ulvek/fb.h>

struct class_;

extern fb_info* registered_fb[FB_MAX];
extern int num_registered_fb;
extern mutex registration_lock;
extern class_* fb_class;
// The global mode option ("video=" without a driver name).
extern const char* fb_mode_option;

constexpr u32 FBPIXMAPSIZE = 8192;

// The class device's attribute files.
int fb_init_device(fb_info* info);
void fb_cleanup_device(fb_info* info);

// Holds the console lock for a scope (the order: registration_lock, then
// this, then a frame buffer's lock).
class console_guard {
  public:
    console_guard() { console_lock(); }
    ~console_guard() { console_unlock(); }
    console_guard(const console_guard&) = delete;
    console_guard& operator=(const console_guard&) = delete;
};

// Tests: set the "video=" options aside (restore false) and back (true),
// and parse one value as the boot option would.
void fb_reset_options_for_test(char** saved, bool* saved_ofonly, const char** saved_mode, bool restore);
int fb_video_setup_for_test(char* options);
