// Flash translation layers: a layer registers once and gets one disk per
// flash device, whose requests reach it sector by sector from the disk's
// own worker; a flash device may go while its disk is open.
#pragma once

#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct attribute_group;
struct blkdev_queue;
struct gendisk;
struct hd_geometry;
struct module;
struct mtd_device;
struct mtd_blktrans_dev;

struct mtd_blktrans_ops {
    const char* name;
    int major;
    int partition_bits;  // minors per disk: 1 << partition_bits
    int block_size;
    int block_shift;     // set at registration
    int (*readsect)(mtd_blktrans_dev* dev, unsigned long block, char* buffer);
    int (*writesect)(mtd_blktrans_dev* dev, unsigned long block, char* buffer);  // null: read-only layer
    int (*discard)(mtd_blktrans_dev* dev, unsigned long block, unsigned nr_blocks);
    void (*background)(mtd_blktrans_dev* dev);
    int (*getgeo)(mtd_blktrans_dev* dev, hd_geometry* geo);
    int (*flush)(mtd_blktrans_dev* dev);
    int (*open)(mtd_blktrans_dev* dev);
    void (*release)(mtd_blktrans_dev* dev);
    void (*add_mtd)(mtd_blktrans_ops* tr, mtd_device* mtd);
    void (*remove_dev)(mtd_blktrans_dev* dev);
    list_link disks;  // guards: blktrans_ref_mutex
    list_link list;
    module* owner_module;
};

struct mtd_blktrans_dev {
    mtd_blktrans_ops* layer;
    list_link list;
    mtd_device* device;  // null once the flash device is gone
    mutex lock;       // serialises every operation on the disk
    int number;       // -1: the first free number
    bool stop_background;
    u64 size;         // in block_size units
    int read_only;
    int open_count;
    kref references;  // guards: blktrans_ref_mutex
    gendisk* disk;
    const attribute_group* disk_attributes;
    ::workqueue* workqueue;
    work_item work;
    blkdev_queue* queue;
    spinlock queue_lock;
    void* layer_data;  // for the layer
    u32 open_mode;     // of the first open
};

extern "C" {
__must_check int register_mtd_blktrans(mtd_blktrans_ops* tr);
int deregister_mtd_blktrans(mtd_blktrans_ops* tr);
__must_check int add_mtd_blktrans_dev(mtd_blktrans_dev* dev);
int del_mtd_blktrans_dev(mtd_blktrans_dev* dev);
bool mtd_blktrans_cease_background(mtd_blktrans_dev* dev);
}

constexpr int MTD_BLOCK_MAJOR = 31;
