#!/usr/bin/env python3
"""Emits a C++ header of formatter and number-scanner cases whose expected
results come from the host C library itself (snprintf, strtoull, strtoll),
called through ctypes on the same formats and arguments.

Only forms where the kernel's rules and C's agree are generated: no zero
flag together with a precision, no "#" with zero, no precision of 0 on a
zero value, no bare "." precision; the kernel's "l", "z" and "t" (32-bit
here) are given to the host without the qualifier."""
import ctypes
import random
import sys

libc = ctypes.CDLL(None)
libc.snprintf.restype = ctypes.c_int
libc.strtoull.restype = ctypes.c_ulonglong
libc.strtoull.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
libc.strtoll.restype = ctypes.c_longlong
libc.strtoll.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]

rng = random.Random(20240601)

KIND_INT, KIND_LL, KIND_STR, KIND_CHAR = 0, 1, 2, 3


def c_literal(b):
    out = '"'
    for ch in b:
        if ch in (0x22, 0x5C):
            out += '\\' + chr(ch)
        elif 0x20 <= ch < 0x7F and ch != 0x3F:
            out += chr(ch)
        else:
            out += '\\%03o' % ch
    return out + '"'


def host_format(fmt, args, size=512):
    buf = ctypes.create_string_buffer(size)
    n = libc.snprintf(buf, size, fmt.encode(), *args)
    return n, buf.value


INT_VALUES = [0, 1, -1, 7, -7, 42, 100, 255, 256, -128, 0x1FF, 32767, -32768, 65535, 65536,
              99999999, 100000000, 2147483647, -2147483648, 0x7fffffff, 0x80000000, 0xdeadbeef]
LL_VALUES = [0, 1, -1, 10**8 - 1, 10**8, 10**9, 2**32, 2**32 - 1, 10**12 + 7, 2**48 + 12345,
             9999999999999999, 10**16, 2**53 + 1, 10**18, 9223372036854775807,
             -9223372036854775808, 18446744073709551615, 12345678901234567890]
STRINGS = [b"", b"a", b"hello", b"kernel text", b"0123456789abcdef"]


def rand_flags(conv):
    flags = ''
    for f in '-+ #0':
        if rng.random() < 0.25:
            flags += f
    if conv in 'sc':
        flags = flags.replace('0', '').replace('#', '').replace('+', '').replace(' ', '')
    if conv in 'diu':
        flags = flags.replace('#', '')
    return flags


def int_cases(count):
    cases = []
    while len(cases) < count:
        conv = rng.choice('diuxXo')
        qual = rng.choice(['', '', 'h', 'hh', 'l', 'z', 't', 'll', 'll'])
        flags = rand_flags(conv)
        width = rng.choice(['', '', str(rng.randint(1, 25))])
        prec = rng.choice(['', '', '', '.' + str(rng.randint(0, 22))])
        if qual == 'll':
            value = rng.choice(LL_VALUES + [rng.getrandbits(64), rng.getrandbits(40)])
            value &= (1 << 64) - 1
            kind = KIND_LL
        else:
            value = rng.choice(INT_VALUES + [rng.getrandbits(32), rng.randint(-1000, 1000)])
            value &= (1 << 32) - 1
            kind = KIND_INT
        if prec and '0' in flags:
            continue
        if '#' in flags and (value == 0 or (prec and conv == 'o')):
            continue
        if prec == '.0':
            continue
        fmt = '%' + flags + width + prec + qual + conv
        host_fmt = '%' + flags + width + prec + (qual if qual in ('h', 'hh', 'll') else '') + conv
        arg = ctypes.c_ulonglong(value) if kind == KIND_LL else ctypes.c_uint(value)
        n, text = host_format('<' + host_fmt + '>', [arg])
        cases.append(('<' + fmt + '>', kind, value, None, n, text))
    return cases


def other_cases(count):
    cases = []
    while len(cases) < count:
        conv = rng.choice('sc')
        flags = rand_flags(conv)
        width = rng.choice(['', str(rng.randint(1, 20))])
        if conv == 's':
            prec = rng.choice(['', '', '.' + str(rng.randint(0, 12))])
            s = rng.choice(STRINGS)
            fmt = '%' + flags + width + prec + 's'
            n, text = host_format('[' + fmt + ']', [ctypes.c_char_p(s)])
            cases.append(('[' + fmt + ']', KIND_STR, 0, s, n, text))
        else:
            ch = rng.choice([ord('x'), ord('A'), ord('%'), 0x7e])
            fmt = '%' + flags + width + 'c'
            n, text = host_format('[' + fmt + ']', [ctypes.c_int(ch)])
            cases.append(('[' + fmt + ']', KIND_CHAR, ch, None, n, text))
    return cases


def strtox_cases(count):
    """simple_strtoull/strtoll against the host's strtoull/strtoll, on
    texts without blanks or "+", in range, and never "0x" without a digit."""
    cases = []
    digits = '0123456789abcdefABCDEF'
    while len(cases) < count:
        base = rng.choice([0, 0, 8, 10, 10, 16, 16, 2, 12])
        signed = rng.random() < 0.4
        body = ''
        prefix = rng.choice(['', '', '0', '0x', '0X'])
        if base not in (0, 16) and prefix in ('0x', '0X'):
            prefix = ''
        n = rng.randint(1, 15)
        for _ in range(n):
            body += rng.choice(digits)
        tail = rng.choice(['', '', 'z', ' 1', ',', 'g7', '\n'])
        text = ('-' if signed else '') + prefix + body + tail
        buf = ctypes.create_string_buffer(text.encode())
        endp = ctypes.c_char_p()
        fn = libc.strtoll if signed else libc.strtoull
        value = fn(ctypes.cast(buf, ctypes.c_char_p), ctypes.byref(endp), base) & (2**64 - 1)
        used = ctypes.cast(endp, ctypes.c_void_p).value - ctypes.addressof(buf)
        # Stay where both agree: no overflow (the host clamps, the kernel wraps).
        digits_text = text[(1 if signed else 0):used]
        if digits_text.lower().startswith('0x') and base in (0, 16):
            digits_text = digits_text[2:]
        eff_base = base or (16 if prefix.lower() == '0x' else 8 if prefix == '0' or body[0] == '0' else 10)
        try:
            exact = int(digits_text, eff_base) if digits_text else 0
        except ValueError:
            continue
        if exact >= (2**63 if signed else 2**64):
            continue
        # No digit: the kernel's end pointer stays past a "-", the host's
        # goes back to the start; and "0x" without a hexadecimal digit.
        if used <= (1 if signed else 0):
            continue
        if prefix.lower() == '0x' and used <= (1 if signed else 0) + 1:
            continue
        cases.append((text, base, 1 if signed else 0, value, used))
    return cases


def main():
    out = sys.argv[1]
    printf = int_cases(360) + other_cases(60)
    # A few truncated outputs: the result still counts everything.
    trunc = []
    for fmt, kind, value, s, n, text in printf[:40]:
        size = rng.randint(0, max(1, n))
        trunc.append((fmt, kind, value, s, size, n, text[:max(size - 1, 0)]))
    with open(out, 'w') as f:
        f.write('// Generated by gen-format-cases.py from the host C library. Do not edit.\n')
        f.write('#pragma once\n\n')
        f.write('struct host_printf_case {\n    const char* fmt;\n    unsigned char kind;\n'
                '    unsigned long long value;\n    const char* str;\n    unsigned int size;\n'
                '    int ret;\n    const char* expect;\n};\n\n')
        f.write('enum { HOST_INT, HOST_LL, HOST_STR, HOST_CHAR };\n\n')
        f.write('static constexpr host_printf_case host_printf_cases[] = {\n')
        for fmt, kind, value, s, n, text in printf:
            f.write('    {%s, %d, %dULL, %s, 256, %d, %s},\n' % (
                c_literal(fmt.encode()), kind, value, c_literal(s) if s is not None else 'nullptr', n,
                c_literal(text)))
        for fmt, kind, value, s, size, n, text in trunc:
            f.write('    {%s, %d, %dULL, %s, %d, %d, %s},\n' % (
                c_literal(fmt.encode()), kind, value, c_literal(s) if s is not None else 'nullptr', size,
                n, c_literal(text)))
        f.write('};\n\n')
        f.write('struct host_strtox_case {\n    const char* text;\n    unsigned char base;\n'
                '    unsigned char is_signed;\n    unsigned long long value;\n    unsigned char used;\n};\n\n')
        f.write('static constexpr host_strtox_case host_strtox_cases[] = {\n')
        for text, base, signed, value, used in strtox_cases(200):
            f.write('    {%s, %d, %d, %dULL, %d},\n' % (c_literal(text.encode()), base, signed, value, used))
        f.write('};\n')


main()
