// Mount flags that user space passes to mount(2).
#pragma once

#define MS_RDONLY 1       // mount read-only
#define MS_SILENT 32768   // do not log a failed probe
