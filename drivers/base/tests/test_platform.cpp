// The platform bus with test drivers: naming, resources, matching, binding
// controls, deferred probe and managed resources.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

namespace {

// A driver that records its probes; `verdict` decides the result.
struct recorder {
    platform_driver drv;
    int probes, removes;
    int verdict;
};

recorder* rec_of(platform_device* pdev) {
    return container_of(to_platform_driver(pdev->dev.driver), recorder, drv);
}
int rec_probe(platform_device* pdev) {
    recorder* r = rec_of(pdev);
    r->probes++;
    return r->verdict;
}
int rec_remove(platform_device* pdev) {
    rec_of(pdev)->removes++;
    return 0;
}

recorder make_recorder(const char* name, const platform_device_id* ids = nullptr) {
    recorder r{};
    r.drv.probe = rec_probe;
    r.drv.remove = rec_remove;
    r.drv.driver.name = name;
    r.drv.id_table = ids;
    return r;
}

platform_device* add_dev(const char* name, int id, const resource* res = nullptr, unsigned n = 0) {
    platform_device* p = platform_device_alloc(name, id);
    if (!p) return nullptr;
    if (platform_device_add_resources(p, res, n) || platform_device_add(p)) {
        platform_device_put(p);
        return nullptr;
    }
    return p;
}

}  // namespace

KTEST_SUITE(platform_naming_and_auto_ids) {
    platform_device* a = add_dev("kt-serial", PDEV_ID_AUTO);
    platform_device* b = add_dev("kt-serial", PDEV_ID_AUTO);
    platform_device* c = add_dev("kt-single", PDEV_ID_NONE);
    platform_device* d = add_dev("kt-inst", 3);
    KT_ASSERT(t, a && b && c && d);
    KT_EXPECT_STREQ(t, dev_name(&a->dev), "kt-serial.0.auto");
    KT_EXPECT_STREQ(t, dev_name(&b->dev), "kt-serial.1.auto");
    KT_EXPECT_STREQ(t, dev_name(&c->dev), "kt-single");
    KT_EXPECT_STREQ(t, dev_name(&d->dev), "kt-inst.3");
    KT_EXPECT(t, a->dev.parent == &platform_bus);
    // A second device of one name and id clashes; a freed automatic number is reused.
    KT_EXPECT(t, add_dev("kt-single", PDEV_ID_NONE) == nullptr);
    platform_device_unregister(a);
    platform_device* e = add_dev("kt-serial", PDEV_ID_AUTO);
    KT_ASSERT(t, e);
    KT_EXPECT_STREQ(t, dev_name(&e->dev), "kt-serial.0.auto");
    KT_EXPECT(t, bus_find_device_by_name(&platform_bus_type, nullptr, "kt-inst.3\n") == &d->dev);
    put_device(&d->dev);
    platform_device* all[] = {b, c, d, e};
    for (platform_device* p : all) platform_device_unregister(p);
}

KTEST_SUITE(platform_resources) {
    const resource first[] = {{0x1f000000, 0x1f0000ff, IORESOURCE_MEM}, {7, 7, IORESOURCE_IRQ}};
    const resource overlapping[] = {{0x1f000200, 0x1f0002ff, IORESOURCE_MEM}, {0x1f0000f0, 0x1f00010f, IORESOURCE_MEM}};
    platform_device* a = add_dev("kt-res", 0, first, 2);
    KT_ASSERT(t, a);
    KT_EXPECT_EQ(t, platform_get_irq(a, 0), 7);
    KT_EXPECT_EQ(t, platform_get_irq(a, 1), -ENXIO);
    KT_EXPECT(t, platform_get_resource(a, IORESOURCE_MEM, 0)->parent == &iomem_resource);
    KT_EXPECT(t, platform_get_resource(a, IORESOURCE_IRQ, 0)->parent == nullptr);
    // A mapping claims its registers: a second one of the same range is
    // refused until the first is released with the device's resources.
    resource* regs = platform_get_resource(a, IORESOURCE_MEM, 0);
    KT_EXPECT(t, !IS_ERR(devm_ioremap_resource(&a->dev, regs)));
    KT_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(&a->dev, regs)), -EBUSY);
    KT_EXPECT_EQ(t, devres_release_all(&a->dev), 2);
    KT_EXPECT(t, !IS_ERR(devm_ioremap_resource(&a->dev, regs)));
    KT_EXPECT_EQ(t, devres_release_all(&a->dev), 2);
    // The second range of b straddles a's end: refused, and b's first range is given back.
    KT_EXPECT(t, add_dev("kt-res", 1, overlapping, 2) == nullptr);
    platform_device* c = add_dev("kt-res", 2, overlapping, 1);
    KT_EXPECT(t, c != nullptr);
    platform_device_unregister(c);
    platform_device_unregister(a);
    // Everything released: the overlapping pair now fits.
    platform_device* b = add_dev("kt-res", 1, overlapping, 2);
    KT_EXPECT(t, b != nullptr);
    platform_device_unregister(b);

    // A resource with a tree of its own is claimed there whatever its type,
    // and given back with the device.
    resource irq_root = {0, 31, IORESOURCE_IRQ};
    irq_root.name = "kt-irqs";
    resource own[] = {{5, 5, IORESOURCE_IRQ}};
    own[0].parent = &irq_root;
    platform_device* o = add_dev("kt-res", 3, own, 1);
    KT_ASSERT(t, o);
    KT_EXPECT(t, irq_root.child == platform_get_resource(o, IORESOURCE_IRQ, 0));
    platform_device_unregister(o);
    KT_EXPECT(t, irq_root.child == nullptr);
}

namespace {

int rpm_get_in_remove = 1;
bool still_listed_in_remove;

int rpm_probe(platform_device* pdev) {
    pm_runtime_enable(&pdev->dev);
    return 0;
}
int rpm_remove(platform_device* pdev) {
    // Drivers wake their hardware to shut it down: runtime PM still works
    // here, and the device is still on the sleep list.
    rpm_get_in_remove = pm_runtime_get_sync(&pdev->dev);
    still_listed_in_remove = !list_empty(&pdev->dev.power.entry);
    pm_runtime_put_noidle(&pdev->dev);
    pm_runtime_disable(&pdev->dev);
    return 0;
}

}  // namespace

// Deleting a device releases its driver before the device leaves the
// power-management lists.
KTEST_SUITE(platform_remove_before_pm_removal) {
    recorder r = make_recorder("kt-rpm");
    r.drv.probe = rpm_probe;
    r.drv.remove = rpm_remove;
    KT_ASSERT(t, platform_driver_register(&r.drv) == 0);
    platform_device* p = add_dev("kt-rpm", PDEV_ID_NONE);
    KT_ASSERT(t, p && p->dev.driver == &r.drv.driver);
    platform_device_unregister(p);
    KT_EXPECT(t, rpm_get_in_remove >= 0);
    KT_EXPECT(t, still_listed_in_remove);
    platform_driver_unregister(&r.drv);
}

KTEST_SUITE(platform_matching) {
    static const platform_device_id ids[] = {{"kt-chip-a", 1}, {"kt-chip-b", 2}, {""}};
    recorder by_table = make_recorder("kt-chip-b", ids);  // own name is not compared
    recorder by_name = make_recorder("kt-plain");
    KT_ASSERT(t, platform_driver_register(&by_table.drv) == 0);
    KT_ASSERT(t, platform_driver_register(&by_name.drv) == 0);
    recorder dup = make_recorder("kt-plain");
    KT_EXPECT_EQ(t, platform_driver_register(&dup.drv), -EBUSY);

    platform_device* a = add_dev("kt-chip-a", PDEV_ID_NONE);
    platform_device* p = add_dev("kt-plain", PDEV_ID_NONE);
    platform_device* other = add_dev("kt-chip-c", PDEV_ID_NONE);
    KT_ASSERT(t, a && p && other);
    KT_EXPECT(t, a->dev.driver == &by_table.drv.driver);
    KT_EXPECT_EQ(t, a->id_entry->driver_data, 1u);
    KT_EXPECT(t, p->dev.driver == &by_name.drv.driver);
    KT_EXPECT(t, other->dev.driver == nullptr);

    // An override binds only the named driver, even against the id table.
    KT_EXPECT_EQ(t, platform_driver_override_store(&other->dev, "kt-plain\n", 9), 9);
    KT_EXPECT_STREQ(t, other->driver_override, "kt-plain");
    KT_EXPECT_EQ(t, bus_drivers_probe_store(&platform_bus_type, "kt-chip-c", 9), 9);
    KT_EXPECT(t, other->dev.driver == &by_name.drv.driver);
    KT_EXPECT_EQ(t, platform_driver_override_store(&a->dev, "kt-plain", 8), 8);
    KT_EXPECT_EQ(t, driver_unbind_store(&by_table.drv.driver, "kt-chip-a", 9), 9);
    KT_EXPECT_EQ(t, by_table.removes, 1);
    KT_EXPECT_EQ(t, driver_bind_store(&by_table.drv.driver, "kt-chip-a", 9), -ENODEV);
    KT_EXPECT_EQ(t, driver_bind_store(&by_name.drv.driver, "kt-chip-a", 9), 9);
    // Unbinding through the wrong driver, or binding a bound device, is refused.
    KT_EXPECT_EQ(t, driver_unbind_store(&by_table.drv.driver, "kt-chip-a", 9), -ENODEV);
    KT_EXPECT_EQ(t, driver_bind_store(&by_name.drv.driver, "kt-chip-a", 9), -ENODEV);
    KT_EXPECT_EQ(t, platform_driver_override_store(&a->dev, "\n", 1), 1);
    KT_EXPECT(t, a->driver_override == nullptr);

    // With automatic probing off neither new devices nor new drivers bind.
    bus_drivers_autoprobe_store(&platform_bus_type, "0", 1);
    platform_device* late = add_dev("kt-plain", 7);
    KT_EXPECT(t, late && late->dev.driver == nullptr);
    bus_drivers_autoprobe_store(&platform_bus_type, "1", 1);
    KT_EXPECT_EQ(t, bus_drivers_probe_store(&platform_bus_type, "kt-plain.7", 10), 10);
    KT_EXPECT(t, late->dev.driver == &by_name.drv.driver);

    platform_driver_unregister(&by_name.drv);
    KT_EXPECT(t, p->dev.driver == nullptr && late->dev.driver == nullptr && a->dev.driver == nullptr);
    KT_EXPECT_EQ(t, by_name.removes, 4);
    platform_driver_unregister(&by_table.drv);
    platform_device* all[] = {a, p, other, late};
    for (platform_device* d : all) platform_device_unregister(d);
}

namespace {
// A consumer whose probe waits for the provider to be bound.
platform_device* provider;
int consumer_probe(platform_device*) {
    return provider && provider->dev.driver ? 0 : -EPROBE_DEFER;
}
int released;
void count_release(void*) { released++; }
int failing_probe(platform_device* pdev) {
    if (devm_add_action(&pdev->dev, count_release, nullptr)) return -ENOMEM;
    return -EIO;
}
}  // namespace

KTEST_SUITE(platform_deferred_probe) {
    platform_driver consumer{};
    consumer.probe = consumer_probe;
    consumer.driver.name = "kt-consumer";
    recorder prov = make_recorder("kt-provider");
    provider = nullptr;
    KT_ASSERT(t, platform_driver_register(&consumer) == 0);
    KT_ASSERT(t, platform_driver_register(&prov.drv) == 0);
    platform_device* c = add_dev("kt-consumer", PDEV_ID_NONE);
    KT_ASSERT(t, c);
    KT_EXPECT(t, c->dev.driver == nullptr);
    // Binding anything else retries the deferred device; it binds once the provider is there.
    provider = add_dev("kt-provider", PDEV_ID_NONE);
    KT_ASSERT(t, provider && provider->dev.driver == &prov.drv.driver);
    flush_workqueue(system_wq);
    KT_EXPECT(t, c->dev.driver == &consumer.driver);
    KT_EXPECT_EQ(t, driver_probe_done(), 0);

    // A failed probe gives back what it took through the device.
    platform_driver failing{};
    failing.probe = failing_probe;
    failing.driver.name = "kt-failing";
    released = 0;
    KT_ASSERT(t, platform_driver_register(&failing) == 0);
    platform_device* f = add_dev("kt-failing", PDEV_ID_NONE);
    KT_EXPECT(t, f && f->dev.driver == nullptr);
    KT_EXPECT_EQ(t, released, 1);

    platform_device* all[] = {c, provider, f};
    for (platform_device* d : all) platform_device_unregister(d);
    provider = nullptr;
    platform_driver_unregister(&consumer);
    platform_driver_unregister(&prov.drv);
    platform_driver_unregister(&failing);
}

namespace {
char order[8];
int norder;
void note(void* tag) { order[norder++] = *static_cast<const char*>(tag); }
}  // namespace

KTEST_SUITE(devres_release_order_and_groups) {
    platform_device* p = platform_device_alloc("kt-devres", PDEV_ID_NONE);
    KT_ASSERT(t, p);
    device* dev = &p->dev;
    static const char A = 'A', B = 'B', C = 'C', D = 'D';
    auto add = [&](const char& tag) { KT_EXPECT_EQ(t, devm_add_action(dev, note, const_cast<char*>(&tag)), 0); };
    // A, group{B}, C: the group holds only B; all goes newest first.
    norder = 0;
    add(A);
    void* g = devres_open_group(dev, nullptr, gfp_kernel);
    add(B);
    devres_close_group(dev, g);
    add(C);
    KT_EXPECT_EQ(t, devres_release_group(dev, g), 1);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "B");
    norder = 0;
    KT_EXPECT_EQ(t, devres_release_all(dev), 2);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "CA");

    // An open group released by id takes everything after it, nested closed groups included.
    norder = 0;
    add(A);
    void* outer = devres_open_group(dev, nullptr, gfp_kernel);
    add(B);
    void* inner = devres_open_group(dev, nullptr, gfp_kernel);
    add(C);
    devres_close_group(dev, inner);
    add(D);
    KT_EXPECT_EQ(t, devres_release_group(dev, outer), 3);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "DCB");
    // Removing a group keeps its resources for the next enclosing release.
    norder = 0;
    void* kept = devres_open_group(dev, nullptr, gfp_kernel);
    add(B);
    devres_remove_group(dev, kept);
    KT_EXPECT_EQ(t, devres_release_all(dev), 2);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "BA");

    void* mem = devm_kmalloc(dev, 32, gfp_kernel);
    KT_EXPECT(t, mem != nullptr);
    devm_kfree(dev, mem);

    // Pages, formatted strings and port mappings are managed too; the
    // walk sees each kind by its release.
    unsigned long pg = devm_get_free_pages(dev, gfp_kernel, 1);
    KT_EXPECT(t, pg != 0);
    char* name = devm_kasprintf(dev, gfp_kernel, "%s-%d", "port", 5);
    KT_EXPECT(t, name && strcmp(name, "port-5") == 0);
    KT_EXPECT(t, devm_ioport_map(dev, 0x10000, 4) == nullptr);  // past the port space
    void* port = devm_ioport_map(dev, 0x100, 4);
    KT_EXPECT(t, port != nullptr);
    // The walk visits the records of one release, newest first.
    auto tagged_release = [](device*, void*) {};
    for (char c : "xy") {
        if (!c) break;
        auto* r = static_cast<char*>(devres_alloc(tagged_release, 1, gfp_kernel));
        KT_ASSERT(t, r);
        *r = c;
        devres_add(dev, r);
    }
    char walked[4] = {};
    auto collect = [](device*, void* res, void* out) {
        char* o = static_cast<char*>(out);
        o[strlen(o)] = *static_cast<char*>(res);
    };
    devres_for_each_res(dev, tagged_release, nullptr, nullptr, collect, walked);
    KT_EXPECT_STREQ(t, walked, "yx");
    devm_free_pages(dev, pg);
    devm_ioport_unmap(dev, port);
    KT_EXPECT_EQ(t, devres_release_all(dev), 3);  // the string and the two tagged records
    KT_EXPECT(t, devres_find(dev, [](device*, void*) {}, nullptr, nullptr) == nullptr);
    platform_device_put(p);
}
