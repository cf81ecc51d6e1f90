// Digital-TV adapters and their device nodes (major 212): the registry that
// bridge drivers fill, the shared open/release/ioctl helpers of the nodes.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct device;
struct module;
struct dvb_device;

constexpr int DVB_MAJOR = 212;
constexpr int DVB_MAX_ADAPTERS = 8;
constexpr int DVB_MAX_MINORS = 256;

enum : int {
    DVB_DEVICE_VIDEO = 0,
    DVB_DEVICE_AUDIO = 1,
    DVB_DEVICE_SEC = 2,
    DVB_DEVICE_FRONTEND = 3,
    DVB_DEVICE_DEMUX = 4,
    DVB_DEVICE_DVR = 5,
    DVB_DEVICE_CA = 6,
    DVB_DEVICE_NET = 7,
    DVB_DEVICE_OSD = 8,
};

struct dvb_adapter {
    int num;
    list_link list_head;    // on dvb_adapter_list
    list_link device_list;  // its dvb_device records, in registration order
    const char* name;
    u8 proposed_mac[6];
    void* priv;
    ::device* device;
    ::module* module;
    int mfe_shared;
    dvb_device* mfe_dvbdev;
    ::mutex mfe_lock;
};

struct dvb_device {
    list_link list_head;  // on the adapter's device_list
    const file_operations* fops;
    dvb_adapter* adapter;
    int type;
    int minor;
    u32 id;
    int readers;
    int writers;
    int users;
    waitqueue_head wait_queue;
    int (*kernel_ioctl)(file* f, unsigned cmd, void* arg);
    void* priv;
};

// Ioctl number fields as this processor encodes them.
constexpr unsigned dvb_ioc_dir(unsigned cmd) { return cmd >> 29; }
constexpr unsigned dvb_ioc_size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }
constexpr unsigned DVB_IOC_NONE = 1, DVB_IOC_READ = 2, DVB_IOC_WRITE = 4, DVB_IOC_RW = 6;

extern "C" {
int dvb_register_adapter(dvb_adapter* adap, const char* name, ::module* module, ::device* device,
                         const s16* adapter_nums);
int dvb_unregister_adapter(dvb_adapter* adap);
int dvb_register_device(dvb_adapter* adap, dvb_device** pdvbdev, const dvb_device* tmpl, void* priv, int type);
void dvb_unregister_device(dvb_device* dvbdev);
int dvb_generic_open(inode* i, file* f);
int dvb_generic_release(inode* i, file* f);
long dvb_generic_ioctl(file* f, unsigned cmd, unsigned long arg);
int dvb_usercopy(file* f, unsigned cmd, unsigned long arg, int (*func)(file* f, unsigned cmd, void* arg));
}

// The open-file access mode (0 read-only, 1 write-only, 2 read-write).
static inline unsigned dvb_accmode(const file* f) { return f->f_flags & 3; }
