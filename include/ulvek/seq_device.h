// The sequencer device bus: sound-card drivers offer devices of their card
// under a driver id; sequencer drivers (often loadable, found as "snd-ID")
// register for an id and are bound to its devices.
#pragma once

#include <ulvek/list.h>
#include <ulvek/sound.h>

extern "C" {

// The card component kind of a sequencer device (after the timers).
constexpr unsigned SNDRV_DEV_SEQUENCER = 9;

struct snd_seq_device {
    snd_card* card;
    int device;
    char id[32];
    char name[80];  // filled by the creator
    int arg_size;
    void* drv_data;  // the bound driver's
    int status;      // SNDRV_SEQ_DEVICE_FREE or _REGISTERED
    void* creator_data;
    void (*creator_free)(snd_seq_device* dev);
    list_link link;  // in the driver entry's devices
    // followed by arg_size bytes that the creator fills for the driver
};
enum : int { SNDRV_SEQ_DEVICE_FREE = 0, SNDRV_SEQ_DEVICE_REGISTERED = 1 };

static inline void* snd_seq_device_argptr(snd_seq_device* dev) { return dev + 1; }

struct snd_seq_dev_ops {
    int (*bind)(snd_seq_device* dev);
    // -ENXIO counts as unbound too (the device went away first).
    int (*unbind)(snd_seq_device* dev);
};

int snd_seq_device_new(snd_card* card, int device, const char* id, int arg_size, snd_seq_device** result);
int snd_seq_device_register_driver(const char* id, const snd_seq_dev_ops* ops, int arg_size);
int snd_seq_device_unregister_driver(const char* id);
// Asks for the modules of every id without a driver and waits for it.
void snd_seq_device_load_drivers();
void snd_seq_autoload_init();
void snd_seq_autoload_lock();
void snd_seq_autoload_unlock();

}
