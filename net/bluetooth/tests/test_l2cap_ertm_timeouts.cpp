// The retransmission and monitor time-outs a channel offers: the fixed
// defaults on BR/EDR, and on an AMP controller three of its best-effort
// flush times (rounded up to milliseconds) plus half a second, at most
// what the option holds.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <ulvek/ktest.h>

KTEST_SUITE(l2cap_ertm_timeouts) {
    hci_dev* amp = hci_alloc_dev();
    KT_ASSERT(t, amp);
    static hci_conn link;
    static l2cap_chan chan;
    link.hdev = amp;
    static constexpr struct {
        u8 controller;
        bool on_amp;
        u32 flush_us;
        u16 retrans, monitor;
    } rows[] = {
        {0, false, 0, 2000, 12000},
        {0, true, 10000, 2000, 12000},   // still on BR/EDR
        {1, false, 10000, 2000, 12000},  // no AMP link yet
        {1, true, 10000, 530, 530},
        {1, true, 10001, 533, 533},
        {1, true, 0, 500, 500},
        {1, true, 30000000, 65535, 65535},
        {1, true, 0xffffffff, 65535, 65535},
    };
    for (const auto& r : rows) {
        chan.local_controller_id = r.controller;
        chan.amp_link = r.on_amp ? &link : nullptr;
        amp->amp_be_flush_to = r.flush_us;
        rfc_opt rfc = {};
        __l2cap_set_ertm_timeouts(&chan, &rfc);
        KT_EXPECT_EQ(t, rfc.retrans_timeout, r.retrans);
        KT_EXPECT_EQ(t, rfc.monitor_timeout, r.monitor);
    }
    chan.amp_link = nullptr;
    hci_free_dev(amp);
}
