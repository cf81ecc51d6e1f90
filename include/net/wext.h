// The wireless-extensions entry of the device ioctls.
#pragma once

#include <ulvek/types.h>

struct net;
struct net_device;
struct wext_statistics;

extern "C" {
// `ifr` is the caller's kernel copy of the 32-byte request at `arg`.
int wext_handle_ioctl(net* ns, void* ifr, unsigned cmd, void* arg);
// Makes /proc/net/wireless; 0 or -ENOMEM.
int wext_proc_init(net* ns);
}
wext_statistics* get_wireless_stats(net_device* dev);
