// Version 2 argument and result records, and their coders.
#pragma once

#include "nfsd.h"

namespace nfsd {

struct v2_fhandle_args {
    svc_fh fh;
};
struct v2_sattr_args {
    svc_fh fh;
    iattr attrs;
};
struct v2_dirop_args {
    svc_fh fh;
    const char* name;
    u32 len;
};
struct v2_read_args {
    svc_fh fh;
    u32 offset;
    u32 count;
    int vlen;
};
struct v2_write_args {
    svc_fh fh;
    u32 offset;
    u32 len;
    int vlen;
};
struct v2_create_args {
    svc_fh fh;
    const char* name;
    u32 len;
    iattr attrs;
};
struct v2_rename_args {
    svc_fh ffh;
    const char* fname;
    u32 flen;
    svc_fh tfh;
    const char* tname;
    u32 tlen;
};
struct v2_readlink_args {
    svc_fh fh;
    char* buffer;
};
struct v2_link_args {
    svc_fh ffh;
    svc_fh tfh;
    const char* tname;
    u32 tlen;
};
struct v2_symlink_args {
    svc_fh ffh;
    const char* fname;
    u32 flen;
    char* tname;
    u32 tlen;
    iattr attrs;
};
struct v2_readdir_args {
    svc_fh fh;
    u32 cookie;
    u32 count;
    xdr_word* buffer;
};

struct v2_attrstat_res {
    svc_fh fh;
    stat_info stat;
};
struct v2_dirop_res {
    svc_fh fh;
    stat_info stat;
};
struct v2_readlink_res {
    u32 len;
};
struct v2_read_res {
    svc_fh fh;
    unsigned long count;
    stat_info stat;
};
struct v2_readdir_res {
    int count;
    readdir_status common;
    xdr_word* buffer;
    int buflen;
    xdr_word* offset;
};
struct v2_statfs_res {
    kstatfs stats;
};

int nfssvc_decode_void(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_fhandle(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_sattrargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_diropargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_readargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_writeargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_createargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_renameargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_readlinkargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_linkargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_symlinkargs(svc_rqst*, xdr_word*, void*);
int nfssvc_decode_readdirargs(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_void(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_attrstat(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_diropres(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_readlinkres(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_readres(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_readdirres(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_statfsres(svc_rqst*, xdr_word*, void*);
void nfssvc_release_fhandle(svc_rqst*, xdr_word*, void*);
int nfssvc_encode_entry(void* cd, const char* name, int namlen, loff_t offset, u64 ino, unsigned d_type);

}  // namespace nfsd
