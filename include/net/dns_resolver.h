// Host names turned into addresses through the key service: kernel
// clients ask for a "dns_resolver" key; the user-space request-key program
// instantiates it with the answer, cached in a keyring only this code fills.
#pragma once

#include <ulvek/types.h>

extern "C" {
// The answer's length with *result a new zero-terminated copy (the caller
// frees it), or a negative error: the DNS error the answer carried, the key
// service's, EINVAL for bad arguments or ENOMEM. type may be null; options
// (call-out data for the program) may be null.
int dns_query(const char* type, const char* name, size_t namelen, const char* options, char** result,
              s32* expiry);
}
