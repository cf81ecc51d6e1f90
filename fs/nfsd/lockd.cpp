// The NFS server's binding for the lock manager: open the file an NFS
// handle names with the server's own checks (export, port, user mapping,
// the lock permission rule), and close it.
#include <ulvek/lockd.h>
#include <ulvek/string.h>

#include "nfsd.h"

namespace nfsd {

namespace {

constexpr u32 NLM_STALE_FH = 7, NLM_FAILED = 9;

u32 nlm_fopen(svc_rqst* rqstp, svc_fh_bytes* f, file** filp) {
    svc_fh fh;
    fh_init_record(&fh, 0);
    fh.fh_size = f->size > NFSD_FH_MAX ? NFSD_FH_MAX : f->size;
    memcpy(fh.fh.bytes, f->data, fh.fh_size);
    u32 nfserr = nfsd_open(rqstp, &fh, S_IFREG, NFSD_ACC_LOCK, filp);
    fh_put(&fh);
    nfsd_revert_user();
    switch (be32_to_cpu(nfserr)) {
    case NFS_OK: return 0;
    case NFSERR_DROPIT: return nfserr;
    case NFSERR_STALE: return cpu_to_be32(NLM_STALE_FH);
    default: return cpu_to_be32(NLM_FAILED);
    }
}

void nlm_fclose(file* filp) { nfsd_close(filp); }

constinit const nlmsvc_binding nfsd_nlm_ops = {nlm_fopen, nlm_fclose};

}  // namespace

void nfsd_lockd_init() { nlmsvc_ops = &nfsd_nlm_ops; }
void nfsd_lockd_shutdown() { nlmsvc_ops = nullptr; }

}  // namespace nfsd
