// The callback program: its procedures are in the message file, its
// service and threads in the service file.
#pragma once

#include <ulvek/sunrpc/svc.h>

namespace nfs {

extern svc_program nfs4_callback_program;

}  // namespace nfs
