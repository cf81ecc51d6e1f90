// Allocation flags.
#pragma once

#include <ulvek/types.h>

#define __GFP_WAIT 0x10u      // may sleep
#define __GFP_HIGH 0x20u      // may use emergency pools
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_NORETRY 0x1000u
#define __GFP_ZERO 0x8000u

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
