// Text for files any reader may open shows no kernel pointers through a
// plain "%p".
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>

KTEST_SUITE(reader_text_hides_kernel_pointers) {
    char buf[64];
    void* kernel = reinterpret_cast<void*>(0x8ff01230);  // past the image: no symbol
    void* user = reinterpret_cast<void*>(0x00400010);
    snprintf(buf, sizeof(buf), "%p %p", kernel, user);
    KT_EXPECT_STREQ(t, buf, "8ff01230 00400010");
    {
        reader_text_scope scope;
        snprintf(buf, sizeof(buf), "%p %p %pS", kernel, user, kernel);
        KT_EXPECT_STREQ(t, buf, "00000000 00400010 0x8ff01230");
        {
            reader_text_scope nested;
        }
        snprintf(buf, sizeof(buf), "%p", kernel);
        KT_EXPECT_STREQ(t, buf, "00000000");
    }
    snprintf(buf, sizeof(buf), "%p", kernel);
    KT_EXPECT_STREQ(t, buf, "8ff01230");
}
