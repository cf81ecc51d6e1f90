// SCSI command nodes for request queues (/dev/bsg/NAME): what a driver
// calls when it adds and removes a queue that takes packet commands.
#pragma once

#include <ulvek/blkqueue.h>

struct device;

// 0 also when the queue runs no requests (no node is made then).
int bsg_register_queue(blkdev_queue* q, device* parent, const char* name, void (*release)(device*));
void bsg_unregister_queue(blkdev_queue* q);
