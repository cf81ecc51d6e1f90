// Start-up routines of the algorithms and templates built into the image.
#pragma once

int md4_mod_init();
int md5_mod_init();
int sha1_generic_mod_init();
int sha256_generic_mod_init();
int des_generic_mod_init();
int aes_init();
int arc4_init();
int deflate_mod_init();
int crc32c_mod_init();
int lzo_mod_init();
int krng_mod_init();
int crypto_ecb_module_init();
int crypto_ctr_module_init();
int hmac_module_init();
int crypto_cmac_module_init();
int chainiv_module_init();
int eseqiv_module_init();
int seqiv_module_init();
int crypto_ccm_module_init();
