// NLM messages: the ranges both directions share, and the server's coders.
#pragma once

#include "lockd.h"

namespace lockd {

xdr_word* encode_range(xdr_word* p, const file_lock* fl, bool v4);
bool xdr_argsize_check_lockd(svc_rqst* rqstp, xdr_word* p);
// Fill a lock's range from the wire; false when no lock can hold it.
bool nlm_set_range(file_lock* fl, u64 start, u64 len);
bool nlm_set_range32(file_lock* fl, u32 start, u32 len);

template <bool V4>
int decode_testargs(svc_rqst*, xdr_word*, void*);
template <bool V4>
int decode_lockargs(svc_rqst*, xdr_word*, void*);
template <bool V4>
int decode_cancargs(svc_rqst*, xdr_word*, void*);
template <bool V4>
int decode_unlockargs(svc_rqst*, xdr_word*, void*);
template <bool V4>
int decode_shareargs(svc_rqst*, xdr_word*, void*);
int decode_notify(svc_rqst*, xdr_word*, void*);
int decode_reboot(svc_rqst*, xdr_word*, void*);
int decode_res(svc_rqst*, xdr_word*, void*);
int decode_void(svc_rqst*, xdr_word*, void*);
template <bool V4>
int encode_testres(svc_rqst*, xdr_word*, void*);
int encode_res(svc_rqst*, xdr_word*, void*);
int encode_shareres(svc_rqst*, xdr_word*, void*);
int encode_void(svc_rqst*, xdr_word*, void*);

}  // namespace lockd
