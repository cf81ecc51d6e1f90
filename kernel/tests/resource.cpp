// The resource tree: claims inside windows, clashes, releases, the free-gap
// search, insertion above existing nodes, muxed claims, and the /proc
// listings with the start-up memory map.
#include <ulvek/completion.h>
#include <ulvek/init.h>
#include <ulvek/ioport.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/mount.h>

#include "fs/tests/fixture.h"

namespace {

// A private port-sized root, so the box's own claims stay out of the way.
struct test_root {
    resource root = {0, 0xffff, IORESOURCE_IO, "root"};
};

bool has(const resource* r, resource_size_t start, resource_size_t end) {
    return r && r->start == start && r->end == end;
}

}  // namespace

KTEST_SUITE(resource_claims_and_windows) {
    test_root tr;
    resource* root = &tr.root;
    resource* a = __request_region(root, 0x1000, 0x1000, "a", 0);
    KT_ASSERT(t, has(a, 0x1000, 0x1fff));
    KT_EXPECT(t, a->flags & IORESOURCE_BUSY);
    KT_EXPECT(t, __request_region(root, 0x1800, 0x1000, "b", 0) == nullptr);  // overlaps a
    KT_EXPECT(t, __request_region(root, 0xff00, 0x200, "c", 0) == nullptr);   // sticks out of root
    KT_EXPECT_EQ(t, __check_region(root, 0x1000, 1), -EBUSY);
    // A window that is not busy is entered: the claim becomes its child.
    resource window = {0x4000, 0x4fff, IORESOURCE_IO, "window"};
    KT_ASSERT(t, request_resource(root, &window) == 0);
    resource* inner = __request_region(root, 0x4100, 0x100, "inner", 0);
    KT_ASSERT(t, inner != nullptr);
    KT_EXPECT(t, inner->parent == &window);
    KT_EXPECT_EQ(t, __check_region(root, 0x4200, 0x10), 0);
    // Releasing walks down into the window; a range never claimed is
    // reported and changes nothing.
    __release_region(root, 0x3000, 0x10);
    KT_EXPECT(t, root->child == a && a->sibling == &window);
    __release_region(root, 0x4100, 0x100);
    KT_EXPECT(t, window.child == nullptr);
    __release_region(root, 0x1000, 0x1000);
    KT_EXPECT(t, root->child == &window);
    KT_EXPECT_EQ(t, release_resource(&window), 0);
    KT_EXPECT_EQ(t, release_resource(&window), -EINVAL);
    KT_EXPECT(t, root->child == nullptr);
}

KTEST_SUITE(resource_allocate_adjust_insert) {
    test_root tr;
    resource* root = &tr.root;
    resource low = {0, 0x7f, IORESOURCE_IO, "low"};
    KT_ASSERT(t, request_resource(root, &low) == 0);
    resource n = {0, 0, IORESOURCE_IO, "new"};
    KT_ASSERT(t, allocate_resource(root, &n, 0x100, 0, 0xffff, 0x100, nullptr, nullptr) == 0);
    KT_EXPECT(t, has(&n, 0x100, 0x1ff) && n.parent == root);
    // Bounds that leave no gap large enough.
    resource m = {0, 0, IORESOURCE_IO, "m"};
    KT_EXPECT_EQ(t, allocate_resource(root, &m, 0x100, 0x150, 0x220, 1, nullptr, nullptr), -EBUSY);
    // Moving an allocated node: it may reuse its own space.
    KT_ASSERT(t, allocate_resource(root, &n, 0x80, 0x80, 0xffff, 0x80, nullptr, nullptr) == 0);
    KT_EXPECT(t, has(&n, 0x80, 0xff));
    // Adjusting may not reach the neighbours.
    KT_EXPECT_EQ(t, adjust_resource(&n, 0x70, 0x20), -EBUSY);
    KT_EXPECT_EQ(t, adjust_resource(&n, 0x80, 0x200), 0);
    KT_EXPECT(t, has(&n, 0x80, 0x27f));
    KT_EXPECT(t, lookup_resource(root, 0x80) == &n);
    KT_EXPECT_EQ(t, release_resource(&n), 0);
    KT_EXPECT_EQ(t, release_resource(&low), 0);

    // Insertion adopts the nodes that lie wholly inside the new one.
    resource c1 = {0x100, 0x1ff, IORESOURCE_IO, "c1"}, c2 = {0x200, 0x2ff, IORESOURCE_IO, "c2"};
    KT_ASSERT(t, request_resource(root, &c1) == 0 && request_resource(root, &c2) == 0);
    resource straddle = {0x180, 0x27f, IORESOURCE_IO, "straddle"};
    KT_EXPECT_EQ(t, insert_resource(root, &straddle), -EBUSY);
    resource big = {0x0, 0xffff, IORESOURCE_IO, "big"};
    KT_ASSERT(t, insert_resource(root, &big) == 0);
    KT_EXPECT(t, root->child == &big && big.child == &c1 && c1.sibling == &c2 && c2.parent == &big);
    // Inside both: goes one level down, under big.
    resource mid = {0x300, 0x3ff, IORESOURCE_IO, "mid"};
    KT_ASSERT(t, insert_resource(root, &mid) == 0);
    KT_EXPECT(t, mid.parent == &big);
    release_child_resources(root);
    KT_EXPECT(t, root->child == nullptr && big.child == nullptr && has(&c2, 0, 0xff));
}

// Reserving around existing claims fills only the gaps; a range partly
// outside the root is clipped to it, one wholly taken adds nothing.
KTEST_SUITE(resource_reserve_with_split) {
    test_root tr;
    resource* root = &tr.root;
    resource* a = __request_region(root, 0x1200, 0x100, "a", 0);
    resource* b = __request_region(root, 0x1800, 0x100, "b", 0);
    KT_ASSERT(t, a && b);
    reserve_region_with_split(root, 0x1100, 0x1bff, "kt-split");
    const resource_size_t want[][2] = {{0x1100, 0x11ff}, {0x1200, 0x12ff}, {0x1300, 0x17ff}, {0x1800, 0x18ff},
                                       {0x1900, 0x1bff}};
    resource* r = root->child;
    for (const auto& w : want) {
        KT_EXPECT(t, has(r, w[0], w[1]));
        if (r) r = r->sibling;
    }
    KT_EXPECT(t, r == nullptr);
    KT_EXPECT_STREQ(t, root->child->name, "kt-split");
    KT_EXPECT(t, root->child->flags & IORESOURCE_BUSY);

    reserve_region_with_split(root, 0x1200, 0x12ff, "kt-none");
    reserve_region_with_split(root, 0xff00, 0x100ff, "kt-clip");
    resource* last = root->child;
    while (last->sibling) last = last->sibling;
    KT_EXPECT(t, has(last, 0xff00, 0xffff));
    unsigned nodes = 0;
    for (r = root->child; r; r = r->sibling) nodes++;
    KT_EXPECT_EQ(t, nodes, 6u);
    while (root->child) __release_region(root, root->child->start, resource_size(root->child));

    // A caller's list of resources, each entry with room for its own data.
    list_link head = LIST_HEAD_INIT(head);
    resource given = {0x10, 0x1f, IORESOURCE_IO, "given"};
    resource_list_entry* own = resource_list_create_entry(nullptr, 16);
    resource_list_entry* other = resource_list_create_entry(&given, 0);
    KT_ASSERT(t, own && other);
    KT_EXPECT(t, own->res == &own->__res);
    KT_EXPECT(t, other->res == &given);
    memset(own + 1, 0xa5, 16);
    list_add_tail(&own->node, &head);
    list_add_tail(&other->node, &head);
    resource_list_free(&head);
    KT_EXPECT(t, list_empty(&head));
}

namespace {

struct muxed_waiter {
    resource* root;
    resource* got;
    completion started, done;
};

int claim_muxed(void* arg) {
    auto* w = static_cast<muxed_waiter*>(arg);
    complete(&w->started);
    w->got = __request_region(w->root, 0x60, 4, "second", IORESOURCE_MUXED);
    complete(&w->done);
    return 0;
}

}  // namespace

KTEST_SUITE(resource_muxed_claims_wait) {
    test_root tr;
    resource* first = __request_region(&tr.root, 0x60, 4, "first", IORESOURCE_MUXED);
    KT_ASSERT(t, first != nullptr);
    // A plain claim fails at once; a muxed one waits for the release.
    KT_EXPECT(t, __request_region(&tr.root, 0x60, 4, "plain", 0) == nullptr);
    static muxed_waiter w;
    w.root = &tr.root;
    w.got = nullptr;
    init_completion(&w.started);
    init_completion(&w.done);
    task_struct* k = kthread_run(claim_muxed, &w, "ktest-muxed");
    KT_ASSERT(t, !IS_ERR(k));
    wait_for_completion(&w.started);
    KT_EXPECT(t, wait_for_completion_timeout(&w.done, msecs_to_jiffies(20)) == 0);
    __release_region(&tr.root, 0x60, 4);
    wait_for_completion(&w.done);
    KT_ASSERT(t, has(w.got, 0x60, 0x63));
    __release_region(&tr.root, 0x60, 4);
    KT_EXPECT(t, tr.root.child == nullptr);
}

KTEST_SUITE(resource_proc_listings_and_ram) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/procr", 0755));
    KT_ASSERT(t, sys_mount("proc", "/procr", "proc", 0, nullptr) == 0);
    static char text[4096];
    // Ports in four digits; a node without a name shows as <BAD>.
    resource* r = request_region(0xfe0, 8, nullptr);
    KT_ASSERT(t, r != nullptr);
    KT_EXPECT(t, read_file("/procr/ioports", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "0fe0-0fe7 : <BAD>\n") != nullptr);
    release_region(0xfe0, 8);
    // Memory in eight digits: RAM from the start-up memory map, with the
    // kernel's code and data indented below it.
    KT_EXPECT(t, read_file("/procr/iomem", text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "00000000-") == text);
    KT_EXPECT(t, strstr(text, " : System RAM\n  00") != nullptr);
    KT_EXPECT(t, strstr(text, " : Kernel code\n  ") != nullptr);
    KT_EXPECT(t, strstr(text, " : Kernel data\n") != nullptr);
    ignore_result(sys_umount("/procr", MNT_DETACH));
    ignore_result(sys_rmdir("/procr"));

    KT_EXPECT_EQ(t, region_is_ram(0x100000, 0x1000), 1);
    KT_EXPECT_EQ(t, region_is_ram(0xfff00000, 0x1000), -1);
    // The walk reports RAM in whole frames, clipped to the question.
    unsigned long frames = 0;
    KT_EXPECT_EQ(t, walk_system_ram_range(0x10, 0x20, &frames,
                                          [](unsigned long, unsigned long nr, void* arg) {
                                              *static_cast<unsigned long*>(arg) += nr;
                                              return 0;
                                          }),
                 0);
    KT_EXPECT_EQ(t, frames, 0x20UL);
}

// "reserve=start,count,...": each range becomes a busy node "reserved",
// under the ports below 0x10000 and under memory above, so no driver can
// claim it. Its own run passes the option (tests/kernel.cmake).
KTEST_SUITE(resource_reserve_option) {
    resource* port = lookup_resource(&ioport_resource, 0x3f0);
    resource* mem = lookup_resource(&iomem_resource, 0x10000000);
    auto reserved = [](const resource* r) { return r && r->name && !strcmp(r->name, "reserved"); };
    if (!strstr(boot_command_line, "reserve=0x3f0,8,0x10000000,0x1000")) {
        KT_EXPECT(t, !reserved(port) && !reserved(mem));
        return;
    }
    KT_EXPECT(t, has(port, 0x3f0, 0x3f7) && reserved(port));
    KT_EXPECT(t, has(mem, 0x10000000, 0x10000fff) && reserved(mem));
    KT_EXPECT(t, port && (port->flags & (IORESOURCE_BUSY | IORESOURCE_IO)) == (IORESOURCE_BUSY | IORESOURCE_IO));
    KT_EXPECT(t, !__request_region(&ioport_resource, 0x3f4, 1, "claim", 0));
    KT_EXPECT(t, !__request_region(&iomem_resource, 0x10000800, 4, "claim", 0));
}
