// The Security Manager's cryptographic functions (smp_crypto.cpp), on
// values least significant byte first; each returns 0 or an error.
#pragma once

#include <net/bluetooth/bluetooth.h>

int smp_e(const u8 k[16], u8 r[16]);
int smp_c1(const u8 k[16], const u8 r[16], const u8 preq[7], const u8 pres[7], u8 iat, const bdaddr_t* ia, u8 rat,
           const bdaddr_t* ra, u8 res[16]);
int smp_s1(const u8 k[16], const u8 r1[16], const u8 r2[16], u8 out[16]);
int smp_f4(const u8 u[32], const u8 v[32], const u8 x[16], u8 z, u8 res[16]);
int smp_f5(const u8 w[32], const u8 n1[16], const u8 n2[16], const u8 a1[7], const u8 a2[7], u8 mackey[16],
           u8 ltk[16]);
int smp_f6(const u8 w[16], const u8 n1[16], const u8 n2[16], const u8 r[16], const u8 io_cap[3], const u8 a1[7],
           const u8 a2[7], u8 res[16]);
// ah: the hash of a resolvable private address; `irk_matches` checks an
// address against a key, `generate_rpa` makes one.
int smp_ah(const u8 irk[16], const u8 r[3], u8 res[3]);
bool smp_irk_matches(const u8 irk[16], const bdaddr_t* rpa);
int smp_generate_rpa(const u8 irk[16], bdaddr_t* rpa);
// h6: a long-term key or link key derived for the other transport.
int smp_h6(const u8 w[16], const u8 key_id[4], u8 res[16]);
int smp_g2(const u8 u[32], const u8 v[32], const u8 x[16], const u8 y[16], u32* val);
// The P-256 debug key pair the Bluetooth Core specification publishes (in
// the pairing protocol's byte order): used with debug keys switched on, and
// recognised when a peer uses it.
extern const u8 smp_debug_pk[64];
extern const u8 smp_debug_sk[32];
