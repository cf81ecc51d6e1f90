// What the "ecb" and "ctr" templates share: an instance over one
// single-block cipher whose transforms hold a child cipher transform.
#pragma once

#include "internal.h"

namespace template_cipher {

crypto_cipher* child(crypto_tfm* tfm);
// A blkcipher instance named "<name>(cipher)" with the cipher's priority,
// block size, alignment and key sizes; the caller fills encrypt, decrypt
// and anything that differs.
crypto_tmpl_instance* alloc(tmpl_attr** tb, const char* name);
void free(crypto_tmpl_instance* inst);

}  // namespace template_cipher
