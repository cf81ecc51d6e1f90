// XDR pieces both protocol versions use: file names, the vectors over
// write data in the call and over read data in the reply's pages.
#include <ulvek/mm.h>
#include <ulvek/string.h>

#include "nfsd.h"

namespace nfsd {

xdr_word* decode_filename(xdr_word* p, xdr_word* end, const char** namp, u32* lenp) {
    if (p >= end) return nullptr;
    u32 len = be32_to_cpu(*p);
    if (len > NAME_MAX || XDR_QUADLEN(len) > static_cast<u32>(end - p - 1)) return nullptr;
    auto* name = reinterpret_cast<const char*>(p + 1);
    for (u32 i = 0; i < len; i++)
        if (name[i] == '\0' || name[i] == '/') return nullptr;
    *namp = name;
    *lenp = len;
    return p + 1 + XDR_QUADLEN(len);
}

u32 write_data_available(svc_rqst* rqstp, xdr_word* p) {
    auto* head = static_cast<u8*>(rqstp->arg.head_seg.iov_base);
    u32 used = static_cast<u32>(reinterpret_cast<u8*>(p) - head);
    u32 total = static_cast<u32>(rqstp->arg.head_seg.iov_len) + rqstp->arg.page_bytes;
    return used > total ? 0 : total - used;
}

int write_vectors(svc_rqst* rqstp, xdr_word* p, u32 len) {
    auto* head = static_cast<u8*>(rqstp->arg.head_seg.iov_base);
    u32 used = static_cast<u32>(reinterpret_cast<u8*>(p) - head);
    u32 in_head = used >= rqstp->arg.head_seg.iov_len ? 0 : static_cast<u32>(rqstp->arg.head_seg.iov_len) - used;
    if (in_head > len) in_head = len;
    int v = 0;
    rqstp->vec[v].iov_base = p;
    rqstp->vec[v].iov_len = in_head;
    v++;
    len -= in_head;
    page** pp = rqstp->arg.page_list;
    while (len && v < static_cast<int>(RPCSVC_MAXPAGES)) {
        u32 n = len < PAGE_SIZE ? len : PAGE_SIZE;
        rqstp->vec[v].iov_base = page_address(*pp++);
        rqstp->vec[v].iov_len = n;
        len -= n;
        v++;
    }
    return v;
}

page* next_reply_page(svc_rqst* rqstp) {
    if (!rqstp->next_page || rqstp->next_page >= rqstp->page_end || !*rqstp->next_page) return nullptr;
    return *rqstp->next_page++;
}

int read_vectors(svc_rqst* rqstp, u32 len) {
    int v = 0;
    while (len > 0 && v < static_cast<int>(RPCSVC_MAXPAGES)) {
        page* pg = next_reply_page(rqstp);
        if (!pg) break;
        u32 n = len < PAGE_SIZE ? len : PAGE_SIZE;
        rqstp->vec[v].iov_base = page_address(pg);
        rqstp->vec[v].iov_len = n;
        len -= n;
        v++;
    }
    return v;
}

}  // namespace nfsd
