#!/usr/bin/python3
"""Writes the crypto suites' expected results, computed on the host by
Python's zlib, hashlib and hmac and by pycryptodome, as a C++ header.

Inputs are the standard vectors plus pseudo-random buffers of odd lengths
from a fixed seed, so the header is the same on every build."""
import hashlib
import hmac
import random
import sys
import zlib

from Cryptodome.Cipher import AES, ARC4, DES, DES3
from Cryptodome.Hash import CMAC, HMAC, MD4

rng = random.Random(0x5eed)


def rand_bytes(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


out = []


def arr(name, data):
    body = ",".join(str(b) for b in data)
    # A trailing 0 keeps empty inputs legal arrays; lengths are separate.
    out.append(f"constexpr u8 {name}[] = {{{body}{',' if data else ''}0}};")
    return name


def table(kind, fields, rows):
    out.append(f"constexpr {kind} {kind}s[] = {{")
    for r in rows:
        out.append("    {" + ", ".join(r) + "},")
    out.append("};")


def blob(prefix, i, data):
    name = arr(f"{prefix}_{i}", data)
    return [name, str(len(data))]


# Raw deflate as the kernel configures it: default level, 2 KiB window,
# memory level 8, no header.
def raw_deflate(data):
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -11, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def compress_vectors():
    inputs = [
        b"",
        b"a",
        bytes(4096),
        b"The quick brown fox jumps over the lazy dog. " * 40,
        rand_bytes(1),
        rand_bytes(333),
        rand_bytes(4095),
        bytes(rng.choice(b"abcd") for _ in range(5001)),
    ]
    rows = []
    for i, d in enumerate(inputs):
        rows.append(blob("deflate_in", i, d) + blob("deflate_out", i, raw_deflate(d)))
    out.append("struct deflate_vec { const u8* in; u32 in_len; const u8* out; u32 out_len; };")
    table("deflate_vec", None, rows)


def crc32c(data, crc=0xFFFFFFFF):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def digest(alg, key, msg):
    if alg == "crc32c":
        seed = int.from_bytes(key, "little") if key else 0xFFFFFFFF
        return (crc32c(msg, seed)).to_bytes(4, "little")
    if alg == "md4":
        return MD4.new(msg).digest()
    if alg == "hmac(md4)":
        return HMAC.new(key, msg, digestmod=MD4).digest()
    if alg.startswith("hmac("):
        return hmac.new(key, msg, alg[5:-1]).digest()
    if alg.startswith("cmac("):
        cipher = {"cmac(aes)": AES, "cmac(des3_ede)": DES3}[alg]
        return CMAC.new(key, msg, ciphermod=cipher).digest()
    return hashlib.new(alg, msg).digest()


# The standard messages, the padding boundaries and odd random lengths.
STD_MESSAGES = [b"", b"abc", b"abcdbcdecdefdefgefghfghighijhijkijkljklmjklmnklmnolmnopmnopqnopq",
                b"a" * 55, b"a" * 56, b"a" * 64, b"123456789"]
RANDOM_LENGTHS = [1, 3, 63, 65, 127, 333, 1001, 4099]


def hash_vectors():
    rows = []
    n = 0

    def add(alg, key, msg):
        nonlocal n
        rows.append([f'"{alg}"'] + blob("hkey", n, key) + blob("hmsg", n, msg) + blob("hout", n, digest(alg, key, msg)))
        n += 1

    randoms = [rand_bytes(k) for k in RANDOM_LENGTHS]
    for alg in ["md4", "md5", "sha1", "sha224", "sha256", "crc32c"]:
        for m in STD_MESSAGES + randoms:
            add(alg, b"", m)
    add("crc32c", bytes(4), b"")
    add("crc32c", rand_bytes(4), rand_bytes(77))
    # RFC 2202 and RFC 4231 cases, keys longer than a block among them.
    hmac_cases = [
        (b"\x0b" * 16, b"Hi There"), (b"Jefe", b"what do ya want for nothing?"),
        (b"\xaa" * 16, b"\xdd" * 50), (bytes(range(1, 26)), b"\xcd" * 50),
        (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First"),
        (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First"),
        (b"\x0b" * 20, b"Hi There"),
    ]
    for alg in ["hmac(md5)", "hmac(sha1)", "hmac(sha256)", "hmac(sha224)", "hmac(md4)"]:
        for key, msg in hmac_cases:
            add(alg, key, msg)
        for k in (1, 333):
            add(alg, rand_bytes(rng.choice([5, 64, 70])), rand_bytes(k))
    # RFC 4493 examples, then odd lengths.
    rfc4493_key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    rfc4493_msg = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
    for k in (0, 16, 40, 64):
        add("cmac(aes)", rfc4493_key, rfc4493_msg[:k])
    for k in (1, 15, 17, 333):
        add("cmac(aes)", rand_bytes(rng.choice([16, 24, 32])), rand_bytes(k))
    for k in (0, 8, 13, 100):
        add("cmac(des3_ede)", rand_bytes(24), rand_bytes(k))
    out.append("struct hash_vec { const char* alg; const u8* key; u32 klen; const u8* msg; u32 mlen; "
               "const u8* out; u32 olen; };")
    table("hash_vec", None, rows)
    # One million repetitions of "a".
    million = b"a" * 1000000
    rows = [[f'"{a}"'] + blob("million", i, hashlib.new(a, million).digest()) for i, a in
            enumerate(["md5", "sha1", "sha256"])]
    out.append("struct million_vec { const char* alg; const u8* out; u32 olen; };")
    table("million_vec", None, rows)


def ctr_encrypt(cipher_new, key, iv, data, bs):
    ctr = int.from_bytes(iv, "big")
    out = bytearray()
    for i in range(0, len(data), bs):
        ks = cipher_new(key).encrypt(ctr.to_bytes(bs, "big"))
        out += bytes(a ^ b for a, b in zip(data[i:i + bs], ks))
        ctr = (ctr + 1) % (1 << (8 * bs))
    return bytes(out), ctr.to_bytes(bs, "big")


def cipher_vectors():
    rows = []
    n = 0

    def add(alg, key, iv, pt, ct, iv_out):
        nonlocal n
        rows.append([f'"{alg}"'] + blob("ckey", n, key) + blob("civ", n, iv) + blob("cpt", n, pt) +
                    blob("cct", n, ct) + blob("civout", n, iv_out))
        n += 1

    aes_ecb = lambda k: AES.new(k, AES.MODE_ECB)
    des_ecb = lambda k: DES.new(k, DES.MODE_ECB)
    des3_ecb = lambda k: DES3.new(k, DES3.MODE_ECB)
    # FIPS 197 appendix C.
    pt = bytes.fromhex("00112233445566778899aabbccddeeff")
    for klen in (16, 24, 32):
        key = bytes(range(klen))
        add("ecb(aes)", key, b"", pt, aes_ecb(key).encrypt(pt), b"")
    for klen in (16, 24, 32):
        key = rand_bytes(klen)
        data = rand_bytes(16 * rng.choice([1, 3, 17, 260]))
        add("ecb(aes)", key, b"", data, aes_ecb(key).encrypt(data), b"")
    # FIPS 46-3 / SP 800-67 style known answers and random data.
    key = bytes.fromhex("133457799bbcdff1")
    add("ecb(des)", key, b"", bytes.fromhex("0123456789abcdef"), des_ecb(key).encrypt(bytes.fromhex("0123456789abcdef")), b"")
    for count in (1, 9, 513):
        key = rand_bytes(8)
        data = rand_bytes(8 * count)
        add("ecb(des)", key, b"", data, des_ecb(key).encrypt(data), b"")
    for count in (1, 7, 200):
        while True:
            key = rand_bytes(24)
            try:
                des3_ecb(key)
                break
            except ValueError:
                pass
        data = rand_bytes(8 * count)
        add("ecb(des3_ede)", key, b"", data, des3_ecb(key).encrypt(data), b"")
    for klen, length, iv in [(16, 20, bytes(14) + b"\xff\xff"), (16, 16, b"\xff" * 16), (24, 333, None),
                              (32, 4099, None), (16, 1, None), (16, 4096, None)]:
        key = rand_bytes(klen)
        iv = iv if iv is not None else rand_bytes(16)
        data = rand_bytes(length)
        ct, iv_out = ctr_encrypt(aes_ecb, key, iv, data, 16)
        add("ctr(aes)", key, iv, data, ct, iv_out)
    key = rand_bytes(24)
    iv = rand_bytes(8)
    data = rand_bytes(101)
    ct, iv_out = ctr_encrypt(des3_ecb, key, iv, data, 8)
    add("ctr(des3_ede)", key, iv, data, ct, iv_out)
    # RC4: a published vector and random streams.
    add("ecb(arc4)", b"Key", b"", b"Plaintext", bytes.fromhex("bbf316e8d940af0ad3"), b"")
    add("ecb(arc4)", b"Secret", b"", b"Attack at dawn", bytes.fromhex("45a01f645fc35b383552544b9bf5"), b"")
    for key, data in [(rand_bytes(16), rand_bytes(1000)), (rand_bytes(256), rand_bytes(4097))]:
        add("ecb(arc4)", key, b"", data, ARC4.new(key).encrypt(data), b"")
    out.append("struct cipher_vec { const char* alg; const u8* key; u32 klen; const u8* iv; u32 ivlen; "
               "const u8* pt; u32 len; const u8* ct; u32 ctlen; const u8* iv_out; u32 iv_outlen; };")
    table("cipher_vec", None, rows)


def ccm_vectors():
    rows = []
    n = 0
    # RFC 3610 packet vector 1, then random shapes: nonce lengths 7 to 13
    # (L = 8 to 2), every tag length, odd associated data and payloads.
    cases = [(bytes(range(0xc0, 0xd0)), bytes.fromhex("00000003020100a0a1a2a3a4a5"), bytes(range(8)),
              bytes(range(8, 31)), 8)]
    for nonce_len, alen, plen, tag in [(13, 0, 0, 16), (7, 13, 333, 4), (11, 1, 1, 10), (12, 40, 4099, 12),
                                       (8, 300, 16, 14), (13, 17, 31, 6)]:
        cases.append((rand_bytes(16), rand_bytes(nonce_len), rand_bytes(alen), rand_bytes(plen), tag))
    for key, nonce, assoc, pt, tag in cases:
        c = AES.new(key, AES.MODE_CCM, nonce=nonce, mac_len=tag)
        c.update(assoc)
        ct, t = c.encrypt_and_digest(pt)
        iv = bytes([15 - len(nonce) - 1]) + nonce + bytes(15 - len(nonce))
        rows.append(blob("ccmkey", n, key) + blob("ccmiv", n, iv) + blob("ccma", n, assoc) + blob("ccmpt", n, pt) +
                    blob("ccmct", n, ct + t) + [str(tag)])
        n += 1
    out.append("struct ccm_vec { const u8* key; u32 klen; const u8* iv; u32 ivlen; const u8* assoc; u32 alen; "
               "const u8* pt; u32 len; const u8* ct; u32 ctlen; u32 tag; };")
    table("ccm_vec", None, rows)


def rfc4309_vectors():
    # rfc4309 under seqiv with a salt of 0x5a bytes: the packet IV is the
    # big-endian sequence number XOR the salt; the CCM nonce is the key's
    # last 3 bytes and that IV.
    rows = []
    for i, (klen, seq, alen, plen, tag) in enumerate([(16, 1, 8, 64, 8), (24, 0x0102030405060708, 12, 37, 12),
                                                      (32, 0, 8, 1, 16), (16, 7, 12, 0, 16)]):
        key = rand_bytes(klen + 3)
        giv = bytes(a ^ 0x5a for a in seq.to_bytes(8, "big"))
        assoc = rand_bytes(alen)
        pt = rand_bytes(plen)
        c = AES.new(key[:klen], AES.MODE_CCM, nonce=key[klen:] + giv, mac_len=tag)
        c.update(assoc)
        ct, t = c.encrypt_and_digest(pt)
        rows.append([*blob("r4309_key", i, key), str(seq) + "ull", *blob("r4309_giv", i, giv),
                     *blob("r4309_a", i, assoc), *blob("r4309_pt", i, pt), *blob("r4309_ct", i, ct + t), str(tag)])
    out.append("struct rfc4309_vec { const u8* key; u32 klen; u64 seq; const u8* giv; u32 ivlen; const u8* assoc; "
               "u32 alen; const u8* pt; u32 len; const u8* ct; u32 ctlen; u32 tag; };")
    table("rfc4309_vec", None, rows)


def eseqiv_vectors():
    # eseqiv over a CBC cipher with a salt of 0x5a bytes: the sequence block
    # (zeros, then the big-endian number) encrypted in front of the payload.
    rows = []
    for i, (seq, n) in enumerate([(0, 16), (1, 48), (0x0102030405060708, 32)]):
        key = rand_bytes(16)
        salt = b"\x5a" * 16
        pt = rand_bytes(n)
        block = bytes(8) + seq.to_bytes(8, "big")
        ct = AES.new(key, AES.MODE_CBC, iv=salt).encrypt(block + pt)
        rows.append([*blob("esq_key", i, key), str(seq) + "ull", *blob("esq_pt", i, pt), *blob("esq_ct", i, ct)])
    out.append("struct eseqiv_vec { const u8* key; u32 klen; u64 seq; const u8* pt; u32 len; const u8* ct; "
               "u32 ctlen; };")
    table("eseqiv_vec", None, rows)


def main():
    out.append("// Generated by crypto/tests/gen_vectors.py: do not edit.")
    out.append("#pragma once")
    out.append("#include <ulvek/types.h>")
    out.append("namespace vectors {")
    compress_vectors()
    hash_vectors()
    cipher_vectors()
    ccm_vectors()
    eseqiv_vectors()
    rfc4309_vectors()
    out.append("}  // namespace vectors")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


main()
