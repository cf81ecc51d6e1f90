// Clock lists of devices: the clocks a bus or domain switches off around
// runtime suspend and on again at resume.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/notifier.h>
#include <ulvek/spinlock.h>

struct bus_type;
struct clk;
struct device;
struct dev_pm_domain;

// The record behind a device's subsystem-data pointer.
struct subsys_pm_data {
    spinlock lock;  // guards: clock_list
    unsigned refcount;
    list_link clock_list;
};

struct pm_clk_bus_notifier {
    notifier nb;
    dev_pm_domain* pm_domain;
    const char* con_ids[];  // null-terminated; empty: the device's default clock
};

extern "C" {
void pm_clk_init(device* dev);
__must_check int pm_clk_create(device* dev);
void pm_clk_destroy(device* dev);
__must_check int pm_clk_add(device* dev, const char* con_id);
__must_check int pm_clk_add_clk(device* dev, clk* c);
void pm_clk_remove(device* dev, const char* con_id);
int pm_clk_suspend(device* dev);
int pm_clk_resume(device* dev);
void pm_clk_add_notifier(bus_type* bus, pm_clk_bus_notifier* clknb);
}
