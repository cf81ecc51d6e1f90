// References on the module that owns code or data. Every module of this
// kernel is built into the image (there is no loader), so an owner never
// goes away: a reference always succeeds and costs nothing.
#pragma once

struct module;

inline bool try_module_get(module*) { return true; }
inline void module_put(module*) {}
