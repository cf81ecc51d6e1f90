// The "%p" extensions: kernel objects printed by the formatter.
#include <asm/thread_info.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>
#include <ulvek/ioport.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

namespace {

// One buffer shared by fmt and the nested lambda below. Each call overwrites the previous result,
// which is why several conversions are packed into one format, separated by "|".
char out[160];

// Drops the length vsnprintf returns; checks on length or truncation call snprintf directly with a
// small buffer.
const char* fmt(const char* f, ...) {
    va_list args;
    va_start(args, f);
    vsnprintf(out, sizeof(out), f, args);
    va_end(args);
    return out;
}

// Builds a pointer from a bare number, for conversions that print the address without reading
// through it.
void* addr(unsigned long v) { return reinterpret_cast<void*>(v); }

}  // namespace

KTEST_SUITE(printf_pointer_plain) {
    // Null is padded to the eight columns a plain pointer takes.
    KT_EXPECT_STREQ(t, fmt("%p", nullptr), "  (null)");
    // Without a width the address is zero-filled to eight digits. An explicit width replaces that
    // default and pads with spaces, so "%10p" gives six spaces and "1234".
    KT_EXPECT_STREQ(t, fmt("%p|%#p|%10p|%-6p|", addr(0x1234), addr(0x1234), addr(0x1234), addr(0xab)),
                    "00001234|0x00001234|      1234|ab    |");
    // Letters and digits after the "p" belong to the extension.
    KT_EXPECT_STREQ(t, fmt("%p5|%pZq|", addr(0x10), addr(0x10)), "00000010|00000010|");
    // Symbol forms: the image's first 1 KiB is _stext; an address no symbol
    // covers (the byte before the image, for "B") prints as a number.
    KT_EXPECT_STREQ(t, fmt("%pS|%ps123|%pSR|%pB", addr(0x80001234), addr(0x80001234), addr(0x80001235),
                           addr(0x80001000)),
                    "_stext+0x234/0x400|_stext|_stext+0x234/0x400|0x80001000");
    KT_EXPECT_STREQ(t, fmt("%pS", addr(0x1234)), "0x1234");
    // "%pNF" and "%pa" take the address of a value and print it at the full width of its type: 16
    // digits for the u64, 8 for the u32. An unknown letter after "%pN" falls back to the plain
    // pointer form.
    u64 features = 0x1234;
    u32 phys = 0x1000;
    KT_EXPECT_STREQ(t, fmt("%pNF|%pa|%pad|%pNx", &features, &phys, &phys, addr(0x20)),
                    "0x0000000000001234|0x00001000|0x00001000|00000020");
}

KTEST_SUITE(printf_pointer_resources) {
    // Each resource is printed with "%pR", which names the flags, and with "%pr", which prints
    // them as a number. Equal start and end print once. An unset resource shows its size instead
    // of its range: 0xffff - 0 + 1 = 0x10000.
    static constexpr struct {
        resource r;
        const char* decoded;
        const char* raw;
    } cases[] = {
        {{0x10000000, 0x1000ffff, IORESOURCE_MEM}, "[mem 0x10000000-0x1000ffff]",
         "[mem 0x10000000-0x1000ffff flags 0x200]"},
        {{0x3f8, 0x3ff, IORESOURCE_IO}, "[io  0x03f8-0x03ff]", "[io  0x03f8-0x03ff flags 0x100]"},
        {{5, 5, IORESOURCE_IRQ | IORESOURCE_DISABLED}, "[irq 5 disabled]", "[irq 5 flags 0x10000400]"},
        {{0, 0xff, IORESOURCE_BUS}, "[bus 00-ff]", "[bus 00-ff flags 0x1000]"},
        {{0, 0xffff, IORESOURCE_MEM | IORESOURCE_UNSET}, "[mem size 0x00010000]",
         "[mem 0x00000000-0x0000ffff flags 0x20000200]"},
        {{0x1000, 0x1fff, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW},
         "[mem 0x00001000-0x00001fff 64bit pref window]", "[mem 0x00001000-0x00001fff flags 0x302200]"},
        {{0, 1, 0}, "[??? 0x00000000-0x00000001 flags 0x0]", "[??? 0x00000000-0x00000001 flags 0x0]"},
        // Two type bits: the first in the order io, mem, irq, dma, bus wins.
        {{0x3f8, 0x3ff, IORESOURCE_IO | IORESOURCE_MEM}, "[io  0x03f8-0x03ff]", "[io  0x03f8-0x03ff flags 0x300]"},
        {{0x10, 0x10, IORESOURCE_MEM | IORESOURCE_IRQ}, "[mem 0x00000010]", "[mem 0x00000010 flags 0x600]"},
    };
    for (const auto& c : cases) {
        KT_EXPECT_STREQ(t, fmt("%pR", &c.r), c.decoded);
        KT_EXPECT_STREQ(t, fmt("%pr", &c.r), c.raw);
    }
    // The text is 16 characters, so a width of 14 neither pads nor cuts it.
    KT_EXPECT_STREQ(t, fmt("%14pR|", &cases[2].r), "[irq 5 disabled]|");
    // The precision cuts first, leaving the six characters "[io  0", and the width then pads on
    // the right to ten.
    KT_EXPECT_STREQ(t, fmt("%-10.6pR|", &cases[1].r), "[io  0    |");
}

KTEST_SUITE(printf_pointer_buffers) {
    static const u8 bytes[] = {1, 2, 255, 0x41};
    // The field width is the byte count, not padding. With no width one byte is printed, and with
    // width 0 none. The array's fourth byte must not show up.
    KT_EXPECT_STREQ(t, fmt("%*ph|%*phC|%*phD|%*phN|%ph|%*ph|", 3, bytes, 3, bytes, 3, bytes, 3, bytes, bytes,
                           0, bytes),
                    "01 02 ff|01:02:ff|01-02-ff|0102ff|01||");
    // A pointer this low is treated as null and not read through.
    KT_EXPECT_STREQ(t, fmt("%*ph", 2, addr(16)), "(null)");
    // Cut to the buffer, but counted whole like every other conversion.
    char small[5];
    // Three bytes need eight characters, and that full count is returned although just four and
    // the NUL fit.
    KT_EXPECT_EQ(t, snprintf(small, sizeof(small), "%*ph", 3, bytes), 8);
    KT_EXPECT_STREQ(t, small, "01 0");

    // The width counts bits, and the highest word comes first. For 40 bits the top word supplies 8
    // bits, hence the two digits "08"; for 32 bits the second word is not printed at all.
    unsigned long map[2] = {0x00000001, 0x00000008};  // bits 0 and 35
    KT_EXPECT_STREQ(t, fmt("%*pb|%*pb|%*pb|", 40, map, 32, map, 0, map), "08,00000001|00000001||");
    // With 63 bits the last one falls outside the map, so the range 62-63 shrinks to 62.
    unsigned long list[2] = {0x8f, 0xc0000001};  // 0-3, 7, 32, 62, 63
    KT_EXPECT_STREQ(t, fmt("%*pbl|%*pbl|%*pbl|", 64, list, 63, list, 0, list), "0-3,7,32,62-63|0-3,7,32,62||");

    // R reverses the byte order, F uses dashes, and a small m drops the separators. Here the width
    // is ordinary padding: 17 characters to 20.
    static const u8 mac[6] = {1, 2, 3, 4, 5, 0xab};
    KT_EXPECT_STREQ(t, fmt("%pM|%pMR|%pMF|%pm|%pmR|%20pM|", mac, mac, mac, mac, mac, mac),
                    "01:02:03:04:05:ab|ab:05:04:03:02:01|01-02-03-04-05-ab|0102030405ab|ab0504030201|"
                    "   01:02:03:04:05:ab|");

    static const u8 uuid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    KT_EXPECT_STREQ(t, fmt("%pU", uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    KT_EXPECT_STREQ(t, fmt("%pUb", uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    // The l and L forms byte-swap the first three fields and leave the last eight bytes in order;
    // L also prints upper case.
    KT_EXPECT_STREQ(t, fmt("%pUL", uuid), "03020100-0504-0706-0809-0A0B0C0D0E0F");
    KT_EXPECT_STREQ(t, fmt("%pUl", uuid), "03020100-0504-0706-0809-0a0b0c0d0e0f");

    // Escaped buffers: the length is the field width.
    static const char raw[] = "a\n\001b\\ \0";
    // The length of 7 takes in the embedded zero byte, so the buffer is not handled as a C string.
    // By default the newline and the unprintable bytes are escaped, while the backslash and the
    // space pass through.
    KT_EXPECT_STREQ(t, fmt("%*pE|", 7, raw), "a\\n\\001b\\ \\0|");
    KT_EXPECT_STREQ(t, fmt("%*pEh|", 2, raw), "\\x61\\x0a|");
    // With s, the newline is escaped but byte 1 passes raw; with o, even the printable "a" becomes
    // octal. No width means one byte, and width 0 prints nothing.
    KT_EXPECT_STREQ(t, fmt("%*pEs|%*pEo|%pE|%*pE|", 3, raw, 2, raw, raw, 0, raw), "a\\n\001|\\141\\012|a||");
    KT_EXPECT_STREQ(t, fmt("%*pEp|", 3, raw), "a\n\001|");  // no class enabled that takes them
    KT_EXPECT_EQ(t, snprintf(small, sizeof(small), "%*pEo", 2, raw), 8);
    KT_EXPECT_STREQ(t, small, "\\141");
}

KTEST_SUITE(printf_pointer_addresses) {
    static const u8 v4[4] = {1, 2, 3, 40};
    // The small i form pads each number to three digits. The h and l forms print the bytes
    // reversed, while n matches the default network order.
    KT_EXPECT_STREQ(t, fmt("%pI4|%pi4|%pI4h|%pI4n|%pi4l", v4, v4, v4, v4, v4),
                    "1.2.3.40|001.002.003.040|40.3.2.1|1.2.3.40|040.003.002.001");

    // The longest run of zero groups becomes "::", so 1:0:0:1:0:0:0:1 shortens its second run. A
    // single zero group is never shortened, as the last row shows. Rows with an embedded IPv4
    // address end in dotted form.
    static constexpr struct {
        u8 a[16];
        const char* compressed;
    } v6[] = {
        {{}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, "1::8"},
        {{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "1:0:0:1::1"},
        {{0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4}, "1:0:2::3:0:4"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:1.2.3.4"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0x5e, 0xfe, 10, 0, 0, 1}, "fe80::200:5efe:10.0.0.1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1:0:1:0:1"},
    };
    for (const auto& c : v6) KT_EXPECT_STREQ(t, fmt("%pI6c", c.a), c.compressed);
    KT_EXPECT_STREQ(t, fmt("%pI6", v6[7].a), "2001:0db8:0000:0000:0000:0000:0000:0001");
    KT_EXPECT_STREQ(t, fmt("%pi6", v6[7].a), "20010db8000000000000000000000001");

    sockaddr_in6 sa6 = {};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = __builtin_bswap16(80);
    // Only the low part of the flow information is printed: the top four bits set here vanish and
    // "/5" remains.
    sa6.sin6_flowinfo = __builtin_bswap32(0xf0000005);
    sa6.sin6_scope_id = 3;
    memcpy(sa6.sin6_addr.s6_addr, v6[7].a, 16);
    // The p flag adds the port and, for IPv6, the brackets that separate it from the address.
    // Without p there are no brackets.
    KT_EXPECT_STREQ(t, fmt("%pISpc", &sa6), "[2001:db8::1]:80");
    KT_EXPECT_STREQ(t, fmt("%pISc|%pISpfsc", &sa6, &sa6), "2001:db8::1|[2001:db8::1]:80/5%3");
    KT_EXPECT_STREQ(t, fmt("%piSp", &sa6), "[20010db8000000000000000000000001]:80");

    sockaddr_in sa4 = {};
    sa4.sin_family = AF_INET;
    sa4.sin_port = __builtin_bswap16(8080);
    memcpy(&sa4.sin_addr, v4, 4);
    KT_EXPECT_STREQ(t, fmt("%pIS|%pISp|%piSp|%pISph", &sa4, &sa4, &sa4, &sa4),
                    "1.2.3.40|1.2.3.40:8080|001.002.003.040:8080|40.3.2.1:8080");
    // Just two bytes exist behind this pointer, so the formatter must reject the family before
    // reading an address.
    u16 local_family = 1;
    KT_EXPECT_STREQ(t, fmt("%pIS", &local_family), "(invalid address)");
    KT_EXPECT_STREQ(t, fmt("%pIx", addr(0x44)), "00000044");
}

KTEST_SUITE(printf_pointer_nested_and_restricted) {
    auto nested = [](const char* f, ...) {
        va_list args;
        va_start(args, f);
        // "%pV" receives a format and a pointer to its argument list. The list is read inside
        // snprintf, so va_end must come after that call.
        format_args fa{f, &args};
        snprintf(out, sizeof(out), "<%pV>", &fa);
        va_end(args);
        return out;
    };
    KT_EXPECT_STREQ(t, nested("%s=%d", "x", 42), "<x=42>");
    char small[6];
    // The format below has no conversions, so this empty list is never read.
    va_list none{};
    format_args fa{"abcdefgh", &none};
    KT_EXPECT_EQ(t, snprintf(small, sizeof(small), "<%pV>", &fa), 10);
    KT_EXPECT_STREQ(t, small, "<abcd");

    // The policy is global, so the old value is kept and put back at the end for whatever runs
    // later.
    int saved = kptr_restrict;
    void* p = addr(0x80012340);
    kptr_restrict = 0;
    KT_EXPECT_STREQ(t, fmt("%pK", p), "80012340");
    kptr_restrict = 2;
    // Policy 2 hides the address from everyone, and null also prints as zeros instead of "(null)".
    KT_EXPECT_STREQ(t, fmt("%pK|%pK", p, nullptr), "00000000|00000000");
    // Policy 1 shows the address only to a privileged task acting under its own IDs.
    kptr_restrict = 1;
    KT_EXPECT_STREQ(t, fmt("%pK", p), "80012340");
    cred* other = prepare_creds();
    KT_ASSERT(t, other != nullptr);
    // Only the effective user ID differs from the real one here. The next step makes them equal
    // again and changes the group alone, so each comparison is tested by itself.
    other->euid = 1000;
    const cred* was = override_creds(other);
    KT_EXPECT_STREQ(t, fmt("%pK", p), "00000000");
    other->euid = other->uid;
    other->egid = other->gid + 1;
    KT_EXPECT_STREQ(t, fmt("%pK", p), "00000000");
    // The task goes back to its old credentials before the reference on the modified ones is
    // dropped.
    revert_creds(was);
    put_cred(other);
    kptr_restrict = 2;
    // From a hard interrupt the restricted form refuses.
    thread_info* ti = current_thread_info();
    u32 saved_count = ti->preempt_count;
    // Raises the count by one hard-interrupt level, just around the formatting call, and then
    // restores the saved value.
    ti->preempt_count += 0x10000;
    KT_EXPECT_STREQ(t, fmt("%pK|", p), "pK-error|");
    ti->preempt_count = saved_count;
    kptr_restrict = 0;
    // With policy 0 the interrupt context makes no difference, and the address prints.
    ti->preempt_count += 0x10000;
    KT_EXPECT_STREQ(t, fmt("%pK", p), "80012340");
    ti->preempt_count = saved_count;
    kptr_restrict = saved;
}

KTEST_SUITE(printf_pointer_paths) {
    static dentry root, a, b, x;
    // The root is its own parent, which marks the end of the walk towards the top. The other
    // entries form the path /a/bb/x.
    root = {&root, {reinterpret_cast<const unsigned char*>("/")}};
    a = {&root, {reinterpret_cast<const unsigned char*>("a")}};
    b = {&a, {reinterpret_cast<const unsigned char*>("bb")}};
    x = {&b, {reinterpret_cast<const unsigned char*>("x")}};
    // The digit limits how many trailing components are printed. Asking for more than exist stops
    // at the root, which adds just the leading slash.
    KT_EXPECT_STREQ(t, fmt("%pd|%pd2|%pd3|%pd4|%pd4", &x, &x, &x, &x, &a), "x|bb/x|a/bb/x|/a/bb/x|/a");
    KT_EXPECT_STREQ(t, fmt("%pd|%pd2", &root, &root), "/|/");
    // Precision keeps the start of the assembled text, so "a/bb/x" becomes "a/b"; the width pads
    // "bb/x" to six on either side.
    KT_EXPECT_STREQ(t, fmt("%.3pd3|%6pd2|%-6pd2|", &x, &x, &x), "a/b|  bb/x|bb/x  |");
    file f = {};
    // "%pD" starts from a file and prints the dentry in its path, so no other field needs to be
    // set.
    f.f_path.dentry = &b;
    KT_EXPECT_STREQ(t, fmt("%pD2", &f), "a/bb");
    // Padding moves the text right within the buffer, as far as it goes.
    char small[6];
    // The padded text is four spaces and "bb/x"; five characters fit, but all eight are counted.
    KT_EXPECT_EQ(t, snprintf(small, sizeof(small), "%8pd2", &x), 8);
    KT_EXPECT_STREQ(t, small, "    b");
}
