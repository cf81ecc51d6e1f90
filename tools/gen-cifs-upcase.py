#!/usr/bin/env python3
"""Print the SMB client's upper-case runs (fs/cifs/cifs_unicode.cpp) from the Unicode character
database's simple upper-case mappings: the code units of the pages that Windows servers fold
(high bytes 0x00-0x05, 0x1D-0x1F, 0x21, 0x24, 0x2C, 0x2D, 0xA6, 0xA7, 0xFF), where the upper
case is one code unit of the Basic Multilingual Plane, and no letter outside ASCII folds into it
(dotless i and long s keep their case, as on those servers)."""
import unicodedata

PAGES = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1D, 0x1E, 0x1F, 0x21, 0x24, 0x2C, 0x2D, 0xA6, 0xA7, 0xFF}
m = {}
for c in range(0x10000):
    if c >> 8 not in PAGES or 0xD800 <= c < 0xE000:
        continue
    u = chr(c).upper()
    if len(u) == 1 and u != chr(c) and ord(u) < 0x10000 and not (c >= 0x80 and ord(u) < 0x80):
        m[c] = (ord(u) - c) & 0xFFFF
runs, cs, i = [], sorted(m), 0
while i < len(cs):
    best = (1, 1)
    for step in (1, 2):
        j = i
        while j + 1 < len(cs) and cs[j + 1] == cs[j] + step and m[cs[j + 1]] == m[cs[i]] and j - i < 254:
            j += 1
        if j - i + 1 > best[0]:
            best = (j - i + 1, step)
    runs.append((cs[i], best[0], best[1], m[cs[i]]))
    i += best[0]
print(f'// {len(m)} mappings in {len(runs)} runs (Unicode {unicodedata.unidata_version}).')
row = []
for r in runs:
    row.append('{0x%04X, %d, %d, 0x%04X}' % r)
    if len(row) == 4:
        print('    ' + ', '.join(row) + ',')
        row = []
if row:
    print('    ' + ', '.join(row) + ',')
