// Host records: defaults from a bare template, the refused registration of
// a host that queues nothing, the host state table, lookups by number.
#include <ulvek/ktest.h>

#include "drivers/scsi/scsi_priv.h"
#include "tests/kernel/log-count.h"

namespace {
int refuse_all(scsi_host*, scsi_command* c) {
    c->result = host_result(DID_NO_CONNECT);
    c->scsi_done(c);
    return 0;
}
int host_reset_ok(scsi_command*) { return SUCCESS; }
constinit scsi_driver_template bare = {.name = "bare", .queuecommand = refuse_all, .can_queue = 0, .this_id = -1};
constinit scsi_driver_template with_reset = {
    .name = "with_reset", .queuecommand = refuse_all, .eh_host_reset = host_reset_ok, .can_queue = 1, .this_id = -1};
}  // namespace

KTEST_SUITE(host_records) {
    scsi_host* h = scsi_host_alloc(&bare, 16);
    KT_ASSERT(t, h);
    KT_EXPECT_EQ(t, h->max_sectors, 1024u);
    KT_EXPECT_EQ(t, h->dma_boundary, 0xffffffffu);
    KT_EXPECT_EQ(t, h->max_host_blocked, 7u);
    KT_EXPECT_EQ(t, h->eh_deadline, -1);
    KT_EXPECT_EQ(t, h->shost_state, SHOST_CREATED);
    char name[24];
    snprintf(name, sizeof(name), "scsi_eh_%u", h->host_no);
    KT_EXPECT(t, h->ehandler && !strcmp(h->ehandler->comm, name));
    int refusals = log_count("can_queue = 0 no longer supported");
    KT_EXPECT_EQ(t, scsi_add_host(h, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, log_count("can_queue = 0 no longer supported") - refusals, 1);
    scsi_host_put(h);  // the caller frees a host that was refused

    // The state table; removal twice is harmless; a removed number is not found.
    h = scsi_host_alloc(&with_reset, 0);
    KT_ASSERT(t, h);
    KT_EXPECT_EQ(t, h->eh_deadline, -1);  // the parameter is off
    KT_EXPECT_EQ(t, scsi_add_host(h, nullptr), 0);
    u32 no = h->host_no;
    scsi_host* found = scsi_host_lookup(static_cast<u16>(no));
    KT_EXPECT(t, found == h);
    if (found) scsi_host_put(found);
    {
        spin_irqsave_guard g(h->host_lock);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_CREATED), -EINVAL);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_DEL), -EINVAL);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_RECOVERY), 0);
        KT_EXPECT_EQ(t, scsi_host_set_state(h, SHOST_RUNNING), 0);
    }
    scsi_remove_host(h);
    KT_EXPECT_EQ(t, h->shost_state, SHOST_DEL);
    scsi_remove_host(h);
    KT_EXPECT(t, scsi_host_lookup(static_cast<u16>(no)) == nullptr);
    scsi_host_put(h);

    // A registration that fails after the class device was added leaves
    // the caller's reference the only one: its put frees the host (and
    // stops its error-handler thread).
    static constinit transport_template greedy = {.host_size = 0x7fffffff};
    h = scsi_host_alloc(&with_reset, 0);
    KT_ASSERT(t, h);
    h->transportt = &greedy;
    KT_EXPECT_EQ(t, scsi_add_host(h, nullptr), -ENOMEM);
    KT_EXPECT_EQ(t, atomic_read(&h->shost_gendev.kobj.kref.refcount), 1);
    scsi_host_put(h);
}
