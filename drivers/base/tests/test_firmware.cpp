// The firmware loader against files it finds along its search list: the
// path parameter first, sharing by name, skipped empty files.
#include <ulvek/dcache.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/firmware.h>
#include <ulvek/fs.h>
#include <ulvek/kmod.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/namei.h>
#include <ulvek/completion.h>
#include <ulvek/jiffies.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/suspend.h>
#include <ulvek/platform_device.h>
#include <uapi/ulvek/fcntl.h>

#include "tests/kernel/log-count.h"

namespace {

void mkdirs(const char* dir) {
    char buf[96];
    strlcpy(buf, dir, sizeof buf);
    for (char* s = buf + 1;; ++s) {
        bool last = !*s;
        if (*s == '/' || last) {
            *s = '\0';
            path p;
            dentry* d = kern_path_create(AT_FDCWD, buf, &p, WALK_DIRECTORY);
            if (!IS_ERR(d)) {
                ignore_result(vfs_mkdir(p.dentry->d_inode, d, 0755));
                done_path_create(&p, d);
            }
            if (last) break;
            *s = '/';
        }
    }
}

void put_file(const char* name, const char* text) {
    file* f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f)) return;
    ignore_result(kernel_write(f, text, strlen(text), 0));
    ignore_result(filp_close(f, nullptr));
}

bool same(const firmware* fw, const char* text) {
    return fw && fw->size == strlen(text) && !memcmp(fw->data, text, fw->size);
}

}  // namespace

KTEST_SUITE(firmware_search_and_sharing) {
    mkdirs("/lib/firmware/updates");
    mkdirs("/kt-fwpath");
    put_file("/lib/firmware/kt-a.bin", "plain");
    put_file("/kt-fwpath/kt-a.bin", "from-param");
    put_file("/lib/firmware/updates/kt-empty.bin", "");
    put_file("/lib/firmware/kt-empty.bin", "second");
    const firmware* fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-a.bin", nullptr), 0);
    KT_EXPECT(t, same(fw, "plain"));
    release_firmware(fw);
    // The parameter's directory comes first.
    KT_ASSERT(t, firmware_class_set_path("/kt-fwpath\n") == 0);
    const firmware* a1 = nullptr;
    const firmware* a2 = nullptr;
    KT_EXPECT_EQ(t, request_firmware(&a1, "kt-a.bin", nullptr), 0);
    KT_EXPECT(t, same(a1, "from-param"));
    // Held by a driver: a second request shares the image without reading.
    put_file("/kt-fwpath/kt-a.bin", "changed!!");
    KT_EXPECT_EQ(t, request_firmware(&a2, "kt-a.bin", nullptr), 0);
    KT_EXPECT(t, a1 && a2 && a1->data == a2->data && same(a2, "from-param"));
    release_firmware(a1);
    release_firmware(a2);
    // An empty file is skipped for the next directory.
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-empty.bin", nullptr), 0);
    KT_EXPECT(t, same(fw, "second"));
    release_firmware(fw);
    ignore_result(firmware_class_set_path(""));

    const char* mark = "firmware_search_and_sharing: missing";
    pr_info("%s\n", mark);
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-none.bin", nullptr), -ENOENT);
    KT_EXPECT(t, fw == nullptr);
    KT_EXPECT_EQ(t, log_count("kt-none.bin", mark), 0);
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-none.bin", nullptr), -ENOENT);
    KT_EXPECT_EQ(t, log_count("<4>Direct firmware load for kt-none.bin failed with error -2\n", mark), 1);
    // While suspend has program starts switched off a direct request is
    // refused (with a warning) instead of reading a file.
    put_file("/lib/firmware/kt-b.bin", "b");
    __usermodehelper_set_disable_depth(UMH_DISABLED);
    fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware(&fw, "kt-b.bin", nullptr), -EAGAIN);
    KT_EXPECT(t, fw == nullptr);
    KT_EXPECT_EQ(t, log_count("<3>firmware: kt-b.bin will not be loaded\n", mark), 1);
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    KT_EXPECT_EQ(t, request_firmware(&fw, "", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, request_firmware(nullptr, "kt-a.bin", nullptr), -EINVAL);
    release_firmware(nullptr);
}

namespace {

struct missing_waiters {
    completion done;
    atomic_t answers, with_image;
};
void count_answer(const firmware* fw, void* context) {
    auto* w = static_cast<missing_waiters*>(context);
    if (fw) atomic_inc(&w->with_image);
    release_firmware(fw);
    if (atomic_inc_return(&w->answers) == 3) complete(&w->done);
}


struct root_waiter {
    completion done;
    bool with_image;
};
void note_answer(const firmware* fw, void* context) {
    auto* w = static_cast<root_waiter*>(context);
    w->with_image = fw && fw->size == 4 && !memcmp(fw->data, "late", 4);
    release_firmware(fw);
    complete(&w->done);
}

}  // namespace

// Before the root is mounted an asynchronous request that finds no image
// waits for it rather than failing (and a probe may defer); once the root
// is there the request searches again and finds the file it holds. The
// suites run before the box's root is declared mounted, so this one
// declares it (the test image's root is in RAM from the start). After
// that, requests for one missing name that wait on each other all learn
// that it is missing: a failed load still ends every wait.
KTEST_SUITE(firmware_missing_images) {
    KT_ASSERT(t, firmware_root_pending());
    static root_waiter late;
    init_completion(&late.done);
    late.with_image = false;
    KT_ASSERT(t, request_firmware_nowait(nullptr, false, "kt-late.bin", nullptr, gfp_kernel, &late, note_answer) == 0);
    KT_EXPECT_EQ(t, wait_for_completion_timeout(&late.done, msecs_to_jiffies(300)), 0ul);
    mkdirs("/lib/firmware");
    put_file("/lib/firmware/kt-late.bin", "late");
    firmware_root_ready();
    KT_EXPECT(t, !firmware_root_pending());
    KT_EXPECT(t, wait_for_completion_timeout(&late.done, msecs_to_jiffies(5000)) != 0);
    KT_EXPECT(t, late.with_image);

    static missing_waiters w;
    init_completion(&w.done);
    atomic_set(&w.answers, 0);
    atomic_set(&w.with_image, 0);
    for (int i = 0; i < 3; i++)
        KT_ASSERT(t, request_firmware_nowait(nullptr, false, "kt-missing-shared.bin", nullptr, gfp_kernel, &w,
                                             count_answer) == 0);
    const firmware* fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-missing-shared.bin", nullptr), -ENOENT);
    KT_EXPECT(t, wait_for_completion_timeout(&w.done, msecs_to_jiffies(5000)) != 0);
    KT_EXPECT_EQ(t, atomic_read(&w.with_image), 0);
}

namespace {

module fw_user_module;
int fw_refs_in_callback = -1;
completion fw_answered;

void note_module_refs(const firmware* fw, void*) {
    fw_refs_in_callback = static_cast<int>(module_refcount(&fw_user_module));
    release_firmware(fw);
    complete(&fw_answered);
}

}  // namespace

// A queued request holds its module until the callback has run; a module
// on its way out cannot queue one.
KTEST_SUITE(firmware_nowait_module) {
    strlcpy(fw_user_module.name, "kt_fw_user", sizeof fw_user_module.name);
    fw_user_module.load_state = MODULE_STATE_GOING;
    atomic_set(&fw_user_module.ref_count, 1);
    KT_EXPECT_EQ(t, request_firmware_nowait(&fw_user_module, false, "kt-any.bin", nullptr, gfp_kernel, nullptr,
                                            note_module_refs),
                 -EFAULT);
    fw_user_module.load_state = MODULE_STATE_LIVE;
    init_completion(&fw_answered);
    // An image that is there: the answer never waits for the root.
    mkdirs("/lib/firmware");
    put_file("/lib/firmware/kt-mod.bin", "m");
    KT_ASSERT(t, request_firmware_nowait(&fw_user_module, false, "kt-mod.bin", nullptr, gfp_kernel, nullptr,
                                         note_module_refs) == 0);
    KT_EXPECT(t, wait_for_completion_timeout(&fw_answered, msecs_to_jiffies(5000)) != 0);
    KT_EXPECT_EQ(t, fw_refs_in_callback, 1);
    for (int i = 0; i < 100 && module_refcount(&fw_user_module); i++) msleep(1);
    KT_EXPECT_EQ(t, module_refcount(&fw_user_module), 0ul);
}

// The images a device loaded are cached when a sleep is prepared: asked
// for again before the sleep ends they come from memory, even with the
// file gone; ten seconds after the sleep the cache lets them go.
KTEST_SUITE(firmware_cache_over_sleep) {
    mkdirs("/lib/firmware");
    put_file("/lib/firmware/kt-cache.bin", "cached");
    platform_device* pdev = platform_device_alloc("kt-fw-cache", PDEV_ID_NONE);
    KT_ASSERT(t, pdev && platform_device_add(pdev) == 0);
    const firmware* fw = nullptr;
    KT_ASSERT(t, request_firmware(&fw, "kt-cache.bin", &pdev->dev) == 0);
    release_firmware(fw);

    KT_EXPECT_EQ(t, pm_notifier_call_chain(PM_SUSPEND_PREPARE), 0);
    KT_EXPECT_EQ(t, sys_unlink("/lib/firmware/kt-cache.bin"), 0L);
    fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-cache.bin", nullptr), 0);
    KT_EXPECT(t, same(fw, "cached"));
    release_firmware(fw);
    KT_EXPECT_EQ(t, pm_notifier_call_chain(PM_POST_SUSPEND), 0);

    fw = nullptr;
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-cache.bin", nullptr), 0);  // still kept
    release_firmware(fw);
    msleep(10500);
    KT_EXPECT_EQ(t, request_firmware_direct(&fw, "kt-cache.bin", nullptr), -ENOENT);
    platform_device_unregister(pdev);
}
