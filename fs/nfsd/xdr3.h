// Version 3 argument and result records, and their coders.
#pragma once

#include "nfsd.h"

namespace nfsd {

struct v3_fhandle_args {
    svc_fh fh;
};
struct v3_sattr_args {
    svc_fh fh;
    iattr attrs;
    int check_guard;
    time64_t guardtime;
};
struct v3_dirop_args {
    svc_fh fh;
    const char* name;
    u32 len;
};
struct v3_access_args {
    svc_fh fh;
    u32 access;
};
struct v3_read_args {
    svc_fh fh;
    u64 offset;
    u32 count;
    int vlen;
};
struct v3_write_args {
    svc_fh fh;
    u64 offset;
    u32 count;
    int stable;
    u32 len;
    int vlen;
};
struct v3_create_args {
    svc_fh fh;
    const char* name;
    u32 len;
    int createmode;
    iattr attrs;
    const u32* verf;
};
struct v3_mknod_args {
    svc_fh fh;
    const char* name;
    u32 len;
    u32 ftype;
    u32 major, minor;
    iattr attrs;
};
struct v3_rename_args {
    svc_fh ffh;
    const char* fname;
    u32 flen;
    svc_fh tfh;
    const char* tname;
    u32 tlen;
};
struct v3_readlink_args {
    svc_fh fh;
    char* buffer;
};
struct v3_link_args {
    svc_fh ffh;
    svc_fh tfh;
    const char* tname;
    u32 tlen;
};
struct v3_symlink_args {
    svc_fh ffh;
    const char* fname;
    u32 flen;
    char* tname;
    u32 tlen;
    iattr attrs;
};
struct v3_readdir_args {
    svc_fh fh;
    u64 cookie;
    u32 dircount;
    u32 count;
    const u32* verf;
    page** pages;
    u32 npages;
};
struct v3_commit_args {
    svc_fh fh;
    u64 offset;
    u32 count;
};

struct v3_attrstat_res {
    xdr_word status;
    svc_fh fh;
    stat_info stat;
};
struct v3_dirop_res {
    xdr_word status;
    svc_fh dirfh;
    svc_fh fh;
};
struct v3_access_res {
    xdr_word status;
    svc_fh fh;
    u32 access;
};
struct v3_readlink_res {
    xdr_word status;
    svc_fh fh;
    u32 len;
};
struct v3_read_res {
    xdr_word status;
    svc_fh fh;
    unsigned long count;
    int eof;
};
struct v3_write_res {
    xdr_word status;
    svc_fh fh;
    unsigned long count;
    int committed;
};
struct v3_rename_res {
    xdr_word status;
    svc_fh ffh;
    svc_fh tfh;
};
struct v3_link_res {
    xdr_word status;
    svc_fh tfh;
    svc_fh fh;
};
struct v3_readdir_res {
    xdr_word status;
    svc_fh fh;
    svc_fh scratch;
    int count;
    u32 verf[2];
    readdir_status common;
    page** pages;   // the entry pages, the first one from the decoder
    u32 npages;
    u32 bytes;      // written into them
    int buflen;     // words left
    s32 cookie_at;  // byte offset of the last entry's cookie slot, or -1
    svc_rqst* rqstp;
};
struct v3_fsstat_res {
    xdr_word status;
    kstatfs stats;
    u32 invarsec;
};
struct v3_fsinfo_res {
    xdr_word status;
    u32 f_rtmax, f_rtpref, f_rtmult;
    u32 f_wtmax, f_wtpref, f_wtmult;
    u32 f_dtpref;
    u64 f_maxfilesize;
    u32 f_properties;
};
struct v3_pathconf_res {
    xdr_word status;
    u32 p_link_max, p_name_max, p_no_trunc, p_chown_restricted, p_case_insensitive, p_case_preserving;
};
struct v3_commit_res {
    xdr_word status;
    svc_fh fh;
};

int nfs3svc_decode_fhandle(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_sattrargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_diropargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_accessargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_readargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_writeargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_createargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_mkdirargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_symlinkargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_mknodargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_renameargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_readlinkargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_linkargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_readdirargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_readdirplusargs(svc_rqst*, xdr_word*, void*);
int nfs3svc_decode_commitargs(svc_rqst*, xdr_word*, void*);

int nfs3svc_encode_voidres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_attrstat(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_wccstat(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_diropres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_accessres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_readlinkres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_readres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_writeres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_createres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_renameres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_linkres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_readdirres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_fsstatres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_fsinfores(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_pathconfres(svc_rqst*, xdr_word*, void*);
int nfs3svc_encode_commitres(svc_rqst*, xdr_word*, void*);
void nfs3svc_release_fhandle(svc_rqst*, xdr_word*, void*);
void nfs3svc_release_fhandle2(svc_rqst*, xdr_word*, void*);

int nfs3svc_encode_entry(void* cd, const char* name, int namlen, loff_t offset, u64 ino, unsigned d_type);
int nfs3svc_encode_entry_plus(void* cd, const char* name, int namlen, loff_t offset, u64 ino, unsigned d_type);

}  // namespace nfsd
