// Character devices: number ranges and the objects that serve them.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/kobject.h>
#include <ulvek/kdev_t.h>
#include <ulvek/list.h>

struct file_operations;
struct inode;
struct file;
struct seq_file;

struct cdev {
    kobject kobj;       // the object lives while referenced; named after the driver
    void* owner;        // the module of the operations
    const file_operations* ops;
    list_link list;     // bound inodes, through i_devices; guards: cdev_lock
    dev_t dev;
    unsigned int count;
};

constexpr unsigned CHRDEV_MAJOR_HASH_SIZE = 255;

extern "C" {
__must_check int register_chrdev_region(dev_t from, unsigned count, const char* name);
__must_check int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);
__must_check int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
                                   const file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name);
void cdev_init(cdev* p, const file_operations* fops);
__must_check cdev* cdev_alloc();
__must_check int cdev_add(cdev* p, dev_t dev, unsigned count);
void cdev_del(cdev* p);
void cdev_put(cdev* p);
void cd_forget(inode* i);
int chrdev_open(inode* i, file* f);
void chrdev_show(seq_file* f, long offset);
}

static inline int register_chrdev(unsigned int major, const char* name, const file_operations* fops) {
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char* name) { __unregister_chrdev(major, 0, 256, name); }
