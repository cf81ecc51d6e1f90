// The USB Bluetooth dongle against a scripted controller on a Unix
// socket: commands from the default pipe arrive as H:4 packets, events and
// ACL data come back on their endpoints ending with a short packet, SCO
// waits for an alternate setting, and a peer that breaks the framing
// leaves a dead radio.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/host_waits.h"
#include "media/usb_bt.h"
#include "soc/monitor_bt.h"

namespace sim {
namespace {

struct BtRig : ::testing::Test {
    HostWaits waits;
    UsbBt dongle{waits, 0};
    std::string dir, path;
    int listener = -1, peer = -1;

    void SetUp() override {
        char tmpl[] = "/tmp/usb-bt-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/ctl";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::string error;
        ASSERT_TRUE(dongle.connect(path, error)) << error;
        peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // Address 5, configuration 1.
        ASSERT_EQ(control(0x00, 5, 5, 0, {}), UsbReply::Ack);
        ASSERT_EQ(control(0x00, 9, 1, 0, {}, 5), UsbReply::Ack);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // A control transfer with an OUT data stage (or none) to the device
    // at `addr`: setup, data, status.
    UsbReply control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::vector<uint8_t> data,
                     uint8_t addr = 0) {
        (void)addr;
        const uint8_t pkt[8] = {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
                                uint8_t(data.size()), uint8_t(data.size() >> 8)};
        UsbReply r = dongle.setup(0, pkt);
        if (r != UsbReply::Ack) return r;
        if (!data.empty() && (r = dongle.out(0, data.data(), data.size())) != UsbReply::Ack) return r;
        uint8_t none[1];
        size_t n = 0;
        return dongle.in(0, none, 0, n);
    }
    void from_peer(std::vector<uint8_t> bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        waits.wait(100'000'000);
    }
    std::vector<uint8_t> in(uint8_t ep, size_t max, UsbReply* reply = nullptr) {
        std::vector<uint8_t> buf(max);
        size_t n = 0;
        UsbReply r = dongle.in(ep, buf.data(), max, n);
        if (reply) *reply = r;
        buf.resize(r == UsbReply::Ack ? n : 0);
        return buf;
    }
};

TEST_F(BtRig, CommandGoesOutAsH4AndEventsAndAclComeBackInUsbPackets) {
    ASSERT_EQ(control(0x20, 0, 0, 0, {0x03, 0x0c, 0x00}), UsbReply::Ack);
    uint8_t got[8] = {};
    ASSERT_EQ(read(peer, got, sizeof got), 4);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), (std::vector<uint8_t>{1, 0x03, 0x0c, 0x00}));
    // A command whose length byte disagrees with the data stage stalls.
    EXPECT_EQ(control(0x20, 0, 0, 0, {0x03, 0x0c, 0x05}), UsbReply::Stall);

    // A 70-byte event: a full 64-byte packet, then a short one.
    std::vector<uint8_t> ev = {4, 0x0e, 68};
    ev.resize(3 + 68, 0xab);
    // A 512-byte ACL packet fills its bulk packet: a zero-length one ends it.
    std::vector<uint8_t> acl = {2, 0x01, 0x20, 0xfc, 0x01};
    acl.resize(5 + 508, 0x5a);
    std::vector<uint8_t> both = ev;
    both.insert(both.end(), acl.begin(), acl.end());
    from_peer(both);
    EXPECT_EQ(in(0x81 & 0x0f, 64).size(), 64u);
    EXPECT_EQ(in(1, 64).size(), 6u);
    UsbReply r;
    EXPECT_TRUE(in(1, 64, &r).empty());
    EXPECT_EQ(r, UsbReply::Nak);
    EXPECT_EQ(in(2, 512).size(), 512u);
    EXPECT_TRUE(in(2, 512, &r).empty());
    EXPECT_EQ(r, UsbReply::Ack);  // the zero-length packet
    in(2, 512, &r);
    EXPECT_EQ(r, UsbReply::Nak);

    // ACL data from the host goes out whole once its announced length came.
    const uint8_t part1[] = {0x01, 0x20, 0x05, 0x00, 'h', 'e'};
    const uint8_t part2[] = {'l', 'l', 'o'};
    EXPECT_EQ(dongle.out(2, part1, sizeof part1), UsbReply::Ack);
    EXPECT_EQ(dongle.out(2, part2, sizeof part2), UsbReply::Ack);
    uint8_t data[16] = {};
    ASSERT_EQ(read(peer, data, sizeof data), 10);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 5, 5), "hello");
}

TEST_F(BtRig, ScoWaitsForAnAlternateSettingAndGoesInItsPacketSize) {
    const std::vector<uint8_t> sco = {3, 0x01, 0x00, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    from_peer(sco);
    EXPECT_TRUE(in(3, 64).empty());  // setting 0: no SCO at all, the packet was not kept
    ASSERT_EQ(control(0x01, 11, 1, 1, {}), UsbReply::Ack);  // interface 1, setting 1 (9 bytes)
    EXPECT_EQ(control(0x01, 11, 6, 1, {}), UsbReply::Stall);
    from_peer(sco);
    EXPECT_EQ(in(3, 64).size(), 9u);
    EXPECT_EQ(in(3, 64).size(), 6u);
    EXPECT_TRUE(in(3, 64).empty());
}

// With a settle time, the dongle holds the box at wall speed while the
// controller owes an answer (a command's completion, an ACL packet's count)
// however long it takes, and lets it go once all came and the socket has
// been quiet for the settle time; a link that goes owes nothing more.
TEST_F(BtRig, SettleWaitsForEveryAnswerOwed) {
    dongle.set_settle_ms(5);
    from_peer({4, 0x0e, 4, 1, 0x00, 0x00, 0x00});  // a watch of the new kind
    auto paced_after_quiet = [&] {
        usleep(20000);
        return waits.paced();
    };
    EXPECT_FALSE(paced_after_quiet());
    ASSERT_EQ(control(0x20, 0, 0, 0, {0x03, 0x0c, 0x00}), UsbReply::Ack);
    uint8_t got[16];
    ASSERT_EQ(read(peer, got, sizeof got), 4);
    EXPECT_TRUE(paced_after_quiet()) << "a command still owed its completion";
    from_peer({4, 0x0e, 4, 1, 0x03, 0x0c, 0x00});
    EXPECT_FALSE(paced_after_quiet());
    const uint8_t acl[] = {0x2a, 0x20, 0x01, 0x00, 'x'};
    ASSERT_EQ(dongle.out(2, acl, sizeof acl), UsbReply::Ack);
    ASSERT_EQ(dongle.out(2, acl, sizeof acl), UsbReply::Ack);
    ASSERT_EQ(read(peer, got, sizeof got), 12);
    from_peer({4, 0x13, 5, 1, 0x2a, 0x00, 0x01, 0x00});  // one of the two
    EXPECT_TRUE(paced_after_quiet()) << "an ACL packet still owed its count";
    from_peer({4, 0x05, 4, 0x00, 0x2a, 0x00, 0x13});  // the link went
    EXPECT_FALSE(paced_after_quiet());
}

// An AMP controller counts packets back in its blocks event, and a logical
// link's end drops what was owed on it.
TEST_F(BtRig, SettleCountsAnAmpControllersAnswers) {
    dongle.set_settle_ms(5);
    auto paced_after_quiet = [&] {
        usleep(20000);
        return waits.paced();
    };
    const uint8_t acl[] = {0x2a, 0x30, 0x01, 0x00, 'x'}, other[] = {0x2b, 0x30, 0x01, 0x00, 'y'};
    uint8_t got[16];
    ASSERT_EQ(dongle.out(2, acl, sizeof acl), UsbReply::Ack);
    ASSERT_EQ(read(peer, got, sizeof got), 6);
    EXPECT_TRUE(paced_after_quiet());
    // total blocks 8; one handle: 0x02a, one packet, one block
    from_peer({4, 0x48, 9, 8, 0, 1, 0x2a, 0x00, 0x01, 0x00, 0x01, 0x00});
    EXPECT_FALSE(paced_after_quiet()) << "the blocks event's packet count not taken";
    ASSERT_EQ(dongle.out(2, other, sizeof other), UsbReply::Ack);
    ASSERT_EQ(read(peer, got, sizeof got), 6);
    EXPECT_TRUE(paced_after_quiet());
    from_peer({4, 0x46, 4, 0x00, 0x2b, 0x00, 0x16});
    EXPECT_FALSE(paced_after_quiet()) << "the logical link's end not taken";
}

TEST_F(BtRig, APeerThatBreaksTheFramingLeavesADeadRadio) {
    from_peer({0x07, 1, 2, 3});
    EXPECT_FALSE(dongle.linked());
    UsbReply r;
    in(1, 64, &r);
    EXPECT_EQ(r, UsbReply::Nak);
    // Commands go nowhere, and nothing breaks.
    EXPECT_EQ(control(0x20, 0, 0, 0, {0x03, 0x0c, 0x00}), UsbReply::Ack);
}

// The loss stage takes whole data frames (a start fragment and its
// continuations) and never signalling.
TEST_F(BtRig, LossDropsWholeDataFramesAndSparesSignalling) {
    dongle.set_loss(1.0, 3);
    // handle 1: a data frame on CID 0x40 in two fragments, then a signalling frame.
    const std::vector<uint8_t> start = {2, 0x01, 0x20, 0x06, 0x00, 0x04, 0x00, 0x40, 0x00, 'a', 'b'};
    const std::vector<uint8_t> cont = {2, 0x01, 0x10, 0x02, 0x00, 'c', 'd'};
    const std::vector<uint8_t> sig = {2, 0x01, 0x20, 0x08, 0x00, 0x04, 0x00, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00};
    std::vector<uint8_t> all = start;
    all.insert(all.end(), cont.begin(), cont.end());
    all.insert(all.end(), sig.begin(), sig.end());
    from_peer(all);
    std::vector<uint8_t> got = in(2, 512);
    ASSERT_EQ(got.size(), sig.size() - 1);
    EXPECT_EQ(got[6], 0x01);  // the signalling frame's CID
    UsbReply r;
    in(2, 512, &r);
    EXPECT_EQ(r, UsbReply::Nak);
    EXPECT_EQ(dongle.dropped(), 2u);
    // Without loss the data frame arrives, fragment by fragment.
    dongle.set_loss(0, 3);
    from_peer(std::vector<uint8_t>(start.begin(), start.end()));
    EXPECT_EQ(in(2, 512).size(), start.size() - 1);
}

// The monitor's Bluetooth commands: info lists the dongle with its socket
// and what crossed; bt-pull and bt-plug take it out of its connector and
// put it back, refusing what cannot be done; a peer gone shows.
struct OneConnector : UsbSocket {
    UsbDevice* dev = nullptr;
    void plug(UsbDevice* d) override {
        dev = d;
        if (d) d->set_home(this);
    }
    UsbDevice* device() const override { return dev; }
};

TEST_F(BtRig, MonitorListsPullsAndPlugsTheDongle) {
    std::vector<std::unique_ptr<UsbBt>> none;
    EXPECT_EQ(bt_info(none), "bt: no Bluetooth dongle\n");
    Monitor empty;
    add_bt_commands(empty, none);
    EXPECT_EQ(empty.execute("bt-pull").text, "bt-pull: no Bluetooth dongle (start with --usb-bt unix=PATH)\n");

    std::vector<std::unique_ptr<UsbBt>> dongles;
    dongles.push_back(std::make_unique<UsbBt>(waits, 0));
    std::string error;
    ASSERT_TRUE(dongles[0]->connect(path, error)) << error;
    int far = accept(listener, nullptr, nullptr);
    ASSERT_GE(far, 0);
    OneConnector connector;
    connector.plug(dongles[0].get());
    Monitor m;
    add_bt_commands(m, dongles);
    const std::string line = "bt 1: unix=" + path + ", plugged in, controller answering; ";
    EXPECT_EQ(bt_info(dongles), line + "0 commands, 0 events, 0 ACL and 0 SCO packets\n");
    struct { const char* cmd; const char* says; bool in; } steps[] = {
        {"bt-plug", "bt-plug: every dongle is in\n", true},
        {"bt-pull 2", "bt-pull: no dongle 2 (info lists them)\n", true},
        {"bt-pull", "bt 1: pulled\n", false},
        {"bt-pull 1", "bt-pull: dongle 1 is out already\n", false},
        {"bt-plug 1", "bt 1: plugged in\n", true},
        {"bt-pull x", "bt-pull: no dongle x (info lists them)\n", true},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(m.execute(s.cmd).text, s.says) << s.cmd;
        EXPECT_EQ(connector.device() != nullptr, s.in) << s.cmd;
    }
    // The controller's end closes: the radio is dead, and info says so.
    close(far);
    waits.wait(100'000'000);
    EXPECT_NE(bt_info(dongles).find("controller gone (its radio is dead)"), std::string::npos) << bt_info(dongles);
}

}  // namespace
}  // namespace sim
