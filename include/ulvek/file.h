// Descriptor helpers for callers outside the file layer.
#pragma once

#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
