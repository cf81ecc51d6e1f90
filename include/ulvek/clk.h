// Clock handles: drivers gate their blocks' clocks through these calls; the
// platform provides the clocks themselves.
#pragma once

#include <ulvek/compiler.h>

struct clk;
struct device;

extern "C" {
// A clock by its connection name (a prefix of the clock's name), or
// ERR_PTR(-ENOENT).
clk* clk_get(device* dev, const char* id);
void clk_put(clk* c);
__must_check int clk_enable(clk* c);
void clk_disable(clk* c);
unsigned long clk_get_rate(clk* c);
__must_check int clk_set_rate(clk* c, unsigned long rate);
__must_check int clk_set_parent(clk* c, clk* parent);
clk* clk_get_parent(clk* c);

// Handles dropped when the driver detaches from dev.
clk* devm_clk_get(device* dev, const char* id);
void devm_clk_put(device* dev, clk* c);
void devm_clk_release(device* dev, void* res);
int devm_clk_match(device* dev, void* res, void* data);
}
