// HID sessions: one per remote device, owning its control and interrupt
// channels. A kernel thread reads both channels and sends what others
// queued; reports go to a HID device on the "hid" bus (with a report
// descriptor) or to a boot-protocol keyboard/mouse decoded here.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>
#include <net/sock.h>
#include <asm/atomic.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/hid.h>
#include <ulvek/input.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/mutex.h>
#include <ulvek/net.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <asm/uaccess.h>

#include "hidp.h"

namespace {

// Transaction types and parameters of the header byte.
enum : u8 {
    HIDP_TRANS_HANDSHAKE = 0x00,
    HIDP_TRANS_HID_CONTROL = 0x10,
    HIDP_TRANS_GET_REPORT = 0x40,
    HIDP_TRANS_SET_REPORT = 0x50,
    HIDP_TRANS_DATA = 0xa0,
    HIDP_DATA_RTYPE_INPUT = 0x01,
    HIDP_DATA_RTYPE_OUTPUT = 0x02,
    HIDP_CTRL_SOFT_RESET = 0x02,
    HIDP_CTRL_VIRTUAL_CABLE_UNPLUG = 0x05,
    HIDP_HSHK_SUCCESSFUL = 0x00,
    HIDP_HSHK_ERR_UNSUPPORTED_REQUEST = 0x03,
    HIDP_HSHK_ERR_INVALID_PARAMETER = 0x04,
    HIDP_HSHK_ERR_UNKNOWN = 0x0e,
    HIDP_HSHK_ERR_FATAL = 0x0f,
};

enum : int { HIDP_WAITING_FOR_RETURN = 10, HIDP_WAITING_FOR_SEND_ACK = 11 };
enum : int { HIDP_SESSION_IDLING = 0, HIDP_SESSION_PREPARING = 1, HIDP_SESSION_RUNNING = 2 };

constexpr u16 BUS_BLUETOOTH = 5;
constexpr unsigned EV_KEY_ = 1, EV_REL_ = 2, EV_LED_ = 0x11, EV_REP_ = 0x14;
constexpr unsigned LED_NUML = 0, LED_CAPSL = 1, LED_SCROLLL = 2, LED_COMPOSE = 3, LED_KANA = 4;
constexpr unsigned BTN_LEFT = 0x110, REL_X = 0, REL_Y = 1, REL_WHEEL = 8;
constexpr unsigned kReportBufSize = 4096;

// HID keyboard usages to key codes; 0: no key.
constexpr u8 hidp_keycode[256] = {
    0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,  25,  16,  19,
    31,  20,  22,  47,  17,  45,  21,  44,  2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,
    57,  12,  13,  26,  27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,  65,  66,
    67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103, 69,  98,  55,  74,  78,
    96,  79,  80,  81,  75,  76,  77,  71,  72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188,
    189, 190, 191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113, 115, 114, 0,   0,
    0,   121, 0,   89,  93,  124, 92,  94,  95,  0,   0,   0,   122, 123, 90,  91,  85,  0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113, 150, 158,
    159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 0,   0,   0,   0,
};
static_assert(hidp_keycode[0x9c] == 0 && hidp_keycode[0xb6] == 0 && hidp_keycode[0xd8] == 0 &&
              hidp_keycode[0xe0] == 29 && hidp_keycode[0xe7] == 126 && hidp_keycode[0xfb] == 140);

// The six key usages of a keyboard's roll-over error report.
constexpr u8 hidp_mkeyspat[6] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};

struct hidp_session {
    list_link list_link_;
    atomic_t refcount;
    atomic_t state;
    waitqueue_head state_queue;
    unsigned long session_flags;
    bdaddr_t peer_addr;
    l2cap_conn* l2_link;
    l2cap_conn_user link_user;
    socket* control_sock;
    socket* interrupt_sock;
    skbuff_queue control_txq;
    skbuff_queue interrupt_txq;
    unsigned control_mtu, interrupt_mtu;
    unsigned long idle_seconds;
    work_struct device_work;
    timer_list idle_timer;
    task_struct* thread;
    atomic_t stop_count;
    input_dev* input;
    // The thread's own reference to the boot device: remove may unregister
    // it while a report is being decoded.
    input_dev* rx_input;
    hid_device* hid_dev;
    u8* descriptor;
    unsigned descriptor_size;
    ::mutex report_mutex;
    waitqueue_head report_queue;
    u8 awaited_type;
    int awaited_number;
    skbuff* awaited_report;
    bool handshake_ok;
    u8 leds;
    u8 last_keys[8];
    char input_name[128];
    char phys[18], uniq[18];
    u8 report_buf[kReportBufSize];
};

DECLARE_RWSEM(hidp_session_sem);
LIST_HEAD(hidp_session_list);

struct sock* sk_of(socket* s) { return s->sk; }
bool terminating(hidp_session* s) { return atomic_read(&s->stop_count) != 0; }

void session_wake(hidp_session* s) {
    // The thread sleeps on both sockets' queues.
    if (waitqueue_head* q = sk_sleep(sk_of(s->control_sock))) wake_up_interruptible(q);
    if (waitqueue_head* q = sk_sleep(sk_of(s->interrupt_sock))) wake_up_interruptible(q);
}

void hidp_session_terminate(hidp_session* s) {
    atomic_inc(&s->stop_count);
    session_wake(s);
    wake_up_interruptible(&s->report_queue);  // a report request ends at once
}

void session_get(hidp_session* s) { atomic_inc(&s->refcount); }

void hidp_session_put(hidp_session* s) {
    if (!atomic_dec_and_test(&s->refcount)) return;
    if (s->input) input_free_device(s->input);
    if (s->hid_dev) {
        hid_close_report(s->hid_dev);
        kfree(s->hid_dev->orig_desc);
        kfree(s->hid_dev);
    }
    kfree(s->descriptor);
    skb_queue_purge(&s->control_txq);
    skb_queue_purge(&s->interrupt_txq);
    fput(s->interrupt_sock->file);
    fput(s->control_sock->file);
    l2cap_conn_put(s->l2_link);
    kfree(s);
}

hidp_session* find_session(const bdaddr_t* ba) {
    hidp_session* s;
    list_for_each_entry(s, &hidp_session_list, list_link_) {
        if (bacmp_eq(&s->peer_addr, ba)) return s;
    }
    return nullptr;
}

void set_timer(hidp_session* s) {
    if (s->idle_seconds) mod_timer(&s->idle_timer, jiffies + HZ * s->idle_seconds);
}

void hidp_idle_timeout(unsigned long data) {
    auto* s = reinterpret_cast<hidp_session*>(data);
    hidp_session_terminate(s);
}

int hidp_send_message(hidp_session* s, skbuff_queue* q, u8 hdr, const u8* data, unsigned size) {
    if (terminating(s)) return -EIO;
    skbuff* skb = alloc_skb(size + 1, GFP_ATOMIC);
    if (!skb) {
        bt_err("Can't allocate memory for new frame\n");
        return -ENOMEM;
    }
    *skb_put(skb, 1) = hdr;
    if (size) memcpy(skb_put(skb, size), data, size);
    skb_queue_tail(q, skb);
    session_wake(s);
    return 0;
}

int send_ctrl(hidp_session* s, u8 hdr, const u8* data = nullptr, unsigned size = 0) {
    return hidp_send_message(s, &s->control_txq, hdr, data, size);
}
int send_intr(hidp_session* s, u8 hdr, const u8* data = nullptr, unsigned size = 0) {
    return hidp_send_message(s, &s->interrupt_txq, hdr, data, size);
}

// ---- Boot protocol ----

void boot_keyboard(hidp_session* s, input_dev* dev, const u8* k) {
    for (unsigned i = 0; i < 8; ++i) input_report_key(dev, hidp_keycode[224 + i], (k[0] >> i) & 1);
    // A roll-over error report says nothing about the keys.
    if (!memcmp(k + 2, hidp_mkeyspat, sizeof hidp_mkeyspat)) return;
    const u8* old = s->last_keys;
    for (unsigned i = 2; i < 8; ++i) {
        if (old[i] > 3 && !memchr(k + 2, old[i], 6)) {
            if (hidp_keycode[old[i]])
                input_report_key(dev, hidp_keycode[old[i]], 0);
            else
                bt_err("Unknown key (scancode %#x) released.\n", old[i]);
        }
        if (k[i] > 3 && !memchr(old + 2, k[i], 6)) {
            if (hidp_keycode[k[i]])
                input_report_key(dev, hidp_keycode[k[i]], 1);
            else
                bt_err("Unknown key (scancode %#x) pressed.\n", k[i]);
        }
    }
    memcpy(s->last_keys, k, 8);
}

void boot_report(hidp_session* s, input_dev* dev, const u8* data, unsigned len) {
    if (!len) return;
    u8 id = data[0];
    const u8* d = data + 1;
    unsigned n = len - 1;
    if (id == 0x01) {
        if (n < 8) return;  // too short to be a boot keyboard report
        boot_keyboard(s, dev, d);
    } else if (id == 0x02) {
        if (n < 3) return;
        for (unsigned i = 0; i < 5; ++i) input_report_key(dev, BTN_LEFT + i, (d[0] >> i) & 1);
        input_report_rel(dev, REL_X, s8(d[1]));
        input_report_rel(dev, REL_Y, s8(d[2]));
        if (n > 3) input_report_rel(dev, REL_WHEEL, s8(d[3]));
    } else {
        return;
    }
    input_sync(dev);
}

int hidp_input_event(input_dev* dev, unsigned type, unsigned, int) {
    auto* s = static_cast<hidp_session*>(input_get_drvdata(dev));
    if (type != EV_LED_) return -1;
    u8 leds = u8((input_test_bit(LED_NUML, dev->led) ? 1 : 0) | (input_test_bit(LED_CAPSL, dev->led) ? 2 : 0) |
                 (input_test_bit(LED_SCROLLL, dev->led) ? 4 : 0) |
                 ((input_test_bit(LED_COMPOSE, dev->led) || input_test_bit(LED_KANA, dev->led)) ? 8 : 0));
    if (s->leds == leds) return 0;
    s->leds = leds;
    const u8 rep[2] = {0x01, leds};
    return send_intr(s, HIDP_TRANS_DATA | HIDP_DATA_RTYPE_OUTPUT, rep, 2);
}

// ---- HID transport ----

hidp_session* hid_session(hid_device* hid) { return static_cast<hidp_session*>(hid->driver_data); }

int hidp_start(hid_device*) { return 0; }
void hidp_stop(hid_device* hid) {
    hidp_session* s = hid_session(hid);
    skb_queue_purge(&s->control_txq);
    skb_queue_purge(&s->interrupt_txq);
    hid->claimed = 0;
}
int hidp_open(hid_device*) { return 0; }
void hidp_close(hid_device*) {}
int hidp_parse(hid_device* hid) {
    hidp_session* s = hid_session(hid);
    return hid_parse_report(hid, s->descriptor, s->descriptor_size);
}

// Sleeps interruptibly until `done` or termination, `slice` jiffies at a
// time: 0, -EIO when a slice passes idle, -ERESTARTSYS on a signal.
template <typename Done>
int wait_reply(hidp_session* s, long slice, Done done) {
    DEFINE_WAIT(w);
    int err = 0;
    for (;;) {
        prepare_to_wait_event(&s->report_queue, &w, TASK_INTERRUPTIBLE);
        if (done() || terminating(s)) break;
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        if (!schedule_timeout(slice) && !done() && !terminating(s)) {
            err = -EIO;
            break;
        }
    }
    finish_wait(&s->report_queue, &w);
    return err;
}

int get_raw_report(hid_device* hid, u8 number, u8* buf, unsigned len, u8 rtype) {
    hidp_session* s = hid_session(hid);
    if (terminating(s)) return -EIO;
    if (mutex_lock_interruptible(&s->report_mutex)) return -ERESTARTSYS;
    s->awaited_type = u8(rtype + 1);
    s->awaited_number = hid->report_lists[rtype].numbered ? number : -1;
    set_bit(HIDP_WAITING_FOR_RETURN, &s->session_flags);
    buf[0] = number;
    int ret = send_ctrl(s, u8(HIDP_TRANS_GET_REPORT | (rtype + 1)), buf, 1);
    if (!ret) ret = wait_reply(s, 5 * HZ, [s] { return !test_bit(HIDP_WAITING_FOR_RETURN, &s->session_flags); });
    if (!ret) {
        skbuff* skb = s->awaited_report;
        s->awaited_report = nullptr;
        if (skb) {
            ret = int(min(len, unsigned(skb->len)));
            memcpy(buf, skb->data, ret);
            kfree_skb(skb);
        } else {
            ret = -EIO;  // answered by a handshake, or the session ends
        }
    }
    clear_bit(HIDP_WAITING_FOR_RETURN, &s->session_flags);
    mutex_unlock(&s->report_mutex);
    return ret;
}

int set_raw_report(hid_device* hid, u8 number, u8* buf, unsigned len, u8 rtype) {
    hidp_session* s = hid_session(hid);
    if (mutex_lock_interruptible(&s->report_mutex)) return -ERESTARTSYS;
    buf[0] = number;
    set_bit(HIDP_WAITING_FOR_SEND_ACK, &s->session_flags);
    s->handshake_ok = false;
    int ret = send_ctrl(s, u8(HIDP_TRANS_SET_REPORT | (rtype + 1)), buf, len);
    if (!ret) ret = wait_reply(s, 10 * HZ, [s] { return !test_bit(HIDP_WAITING_FOR_SEND_ACK, &s->session_flags); });
    if (!ret) ret = s->handshake_ok ? int(len) : -EIO;
    clear_bit(HIDP_WAITING_FOR_SEND_ACK, &s->session_flags);
    mutex_unlock(&s->report_mutex);
    return ret;
}

int hidp_raw_request(hid_device* hid, u8 number, u8* buf, unsigned len, u8 rtype, int reqtype) {
    if (!len) return -EINVAL;
    if (rtype >= HID_REPORT_TYPES) return -EINVAL;
    if (reqtype == HID_REQ_GET_REPORT) return get_raw_report(hid, number, buf, len, rtype);
    if (reqtype == HID_REQ_SET_REPORT) return set_raw_report(hid, number, buf, len, rtype);
    return -EIO;
}

int hidp_output_report(hid_device* hid, u8* data, unsigned count) {
    return send_intr(hid_session(hid), HIDP_TRANS_DATA | HIDP_DATA_RTYPE_OUTPUT, data, count);
}

constexpr hid_transport_ops hidp_hid_driver = {
    .start = hidp_start,
    .stop = hidp_stop,
    .open = hidp_open,
    .close = hidp_close,
    .parse = hidp_parse,
    .request = nullptr,
    .power = nullptr,
    .raw_request = hidp_raw_request,
    .output_report = hidp_output_report,
    .wait = nullptr,
};

// ---- Receiving ----

void hidp_input_report(hidp_session* s, skbuff* skb, int intr) {
    set_timer(s);
    if (s->rx_input) boot_report(s, s->rx_input, skb->data, skb->len);
    if (s->hid_dev && atomic_read(&s->state) == HIDP_SESSION_RUNNING) {
        unsigned n = min(unsigned(skb->len), kReportBufSize);
        memcpy(s->report_buf, skb->data, n);
        hid_input_report(s->hid_dev, HID_INPUT_REPORT, s->report_buf, n, intr);
    }
}

void process_handshake(hidp_session* s, u8 param) {
    s->handshake_ok = false;
    switch (param) {
    case HIDP_HSHK_SUCCESSFUL:
        s->handshake_ok = true;
        break;
    case 1: case 2: case HIDP_HSHK_ERR_UNSUPPORTED_REQUEST: case HIDP_HSHK_ERR_INVALID_PARAMETER:
        if (test_and_clear_bit(HIDP_WAITING_FOR_RETURN, &s->session_flags)) wake_up_interruptible(&s->report_queue);
        break;
    case HIDP_HSHK_ERR_UNKNOWN:
        break;
    case HIDP_HSHK_ERR_FATAL:
        send_ctrl(s, HIDP_TRANS_HID_CONTROL | HIDP_CTRL_SOFT_RESET);
        break;
    default:
        send_ctrl(s, HIDP_TRANS_HANDSHAKE | HIDP_HSHK_ERR_INVALID_PARAMETER);
        break;
    }
    if (test_and_clear_bit(HIDP_WAITING_FOR_SEND_ACK, &s->session_flags)) wake_up_interruptible(&s->report_queue);
}

// A control-channel DATA message; true when it became the awaited report.
bool process_data(hidp_session* s, skbuff* skb, u8 param) {
    if (param == HIDP_DATA_RTYPE_INPUT) {
        hidp_input_report(s, skb, 0);
    } else if (param > 3) {
        send_ctrl(s, HIDP_TRANS_HANDSHAKE | HIDP_HSHK_ERR_INVALID_PARAMETER);
    }
    if (test_bit(HIDP_WAITING_FOR_RETURN, &s->session_flags) && param == s->awaited_type &&
        (s->awaited_number < 0 || (skb->len && skb->data[0] == s->awaited_number))) {
        kfree_skb(s->awaited_report);
        s->awaited_report = skb;
        clear_bit(HIDP_WAITING_FOR_RETURN, &s->session_flags);
        wake_up_interruptible(&s->report_queue);
        return true;
    }
    return false;
}

void recv_ctrl(hidp_session* s, skbuff* skb) {
    u8 hdr = skb->data[0];
    skb_pull(skb, 1);
    u8 type = hdr & 0xf0, param = hdr & 0x0f;
    bool kept = false;
    switch (type) {
    case HIDP_TRANS_HANDSHAKE:
        process_handshake(s, param);
        break;
    case HIDP_TRANS_HID_CONTROL:
        if (param == HIDP_CTRL_VIRTUAL_CABLE_UNPLUG) {
            skb_queue_purge(&s->control_txq);
            skb_queue_purge(&s->interrupt_txq);
            hidp_session_terminate(s);
        }
        break;
    case HIDP_TRANS_DATA:
        kept = process_data(s, skb, param);
        break;
    default:
        send_ctrl(s, HIDP_TRANS_HANDSHAKE | HIDP_HSHK_ERR_UNSUPPORTED_REQUEST);
        break;
    }
    if (!kept) kfree_skb(skb);
}

void recv_intr(hidp_session* s, skbuff* skb) {
    u8 hdr = skb->data[0];
    skb_pull(skb, 1);
    if (hdr == (HIDP_TRANS_DATA | HIDP_DATA_RTYPE_INPUT)) hidp_input_report(s, skb, 1);
    kfree_skb(skb);
}

bool connected(socket* sock) { return sk_of(sock)->sk_state == BT_CONNECTED; }

void hidp_process_transmit(hidp_session* s, skbuff_queue* q, socket* sock) {
    while (skbuff* skb = skb_dequeue(q)) {
        if (!skb->len) {
            kfree_skb(skb);
            continue;
        }
        kvec iv = {skb->data, skb->len};
        msghdr msg = {};
        msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        int ret = kernel_sendmsg(sock, &msg, &iv, 1, skb->len);
        if (ret == -EAGAIN) {
            skb_queue_head(q, skb);
            return;
        }
        kfree_skb(skb);
        if (ret < 0) {
            hidp_session_terminate(s);
            return;
        }
        set_timer(s);
    }
}

void drain(hidp_session* s, socket* sock, void (*recv)(hidp_session*, skbuff*)) {
    while (skbuff* skb = skb_dequeue(&sk_of(sock)->sk_receive_queue)) {
        if (skb_is_nonlinear(skb) || !skb->len) {
            kfree_skb(skb);  // nothing this side reads past its end
            continue;
        }
        recv(s, skb);
    }
}

int hidp_session_thread(void* arg) {
    auto* s = static_cast<hidp_session*>(arg);
    session_get(s);
    if (s->input) s->rx_input = input_get_device(s->input);
    set_user_nice(current, -15);
    set_timer(s);
    DEFINE_WAIT_FUNC(ctrl_wait, woken_wake_function);
    DEFINE_WAIT_FUNC(intr_wait, woken_wake_function);
    waitqueue_head* cq = sk_sleep(sk_of(s->control_sock));
    waitqueue_head* iq = sk_sleep(sk_of(s->interrupt_sock));
    add_wait_queue(cq, &ctrl_wait);
    add_wait_queue(iq, &intr_wait);
    atomic_set(&s->state, HIDP_SESSION_PREPARING);
    wake_up(&s->state_queue);
    for (;;) {
        if (terminating(s) || !connected(s->control_sock) || !connected(s->interrupt_sock)) break;
        drain(s, s->interrupt_sock, recv_intr);
        hidp_process_transmit(s, &s->interrupt_txq, s->interrupt_sock);
        drain(s, s->control_sock, recv_ctrl);
        hidp_process_transmit(s, &s->control_txq, s->control_sock);
        if (terminating(s)) break;
        // Either socket's wake-up ends the sleep; the loop then looks at both.
        wait_woken(&ctrl_wait, TASK_INTERRUPTIBLE, HZ);
    }
    atomic_inc(&s->stop_count);
    remove_wait_queue(iq, &intr_wait);
    remove_wait_queue(cq, &ctrl_wait);
    wake_up_interruptible(&s->report_queue);
    del_timer_sync(&s->idle_timer);
    l2cap_unregister_user(s->l2_link, &s->link_user);
    if (s->rx_input) input_put_device(s->rx_input);
    hidp_session_put(s);
    return 0;
}

// Adds the HID device once the thread runs (the device's drivers may ask
// the device for reports while they bind).
void dev_init_work(work_struct* w) {
    hidp_session* s = container_of(w, hidp_session, device_work);
    if (int err = hid_add_device(s->hid_dev)) {
        if (err != -ENODEV) bt_err("HIDP: can't add HID device (%d)\n", err);
        hidp_session_terminate(s);
        return;
    }
    atomic_set(&s->state, HIDP_SESSION_RUNNING);
}

int hidp_session_probe(l2cap_conn*, l2cap_conn_user* user) {
    hidp_session* s = container_of(user, hidp_session, link_user);
    rwsem_write_guard g(&hidp_session_sem);
    if (find_session(&s->peer_addr)) return -EEXIST;
    if (s->input) {
        if (int err = input_register_device(s->input)) return err;
    }
    u32 vendor = s->hid_dev ? s->hid_dev->vendor : s->input ? s->input->id.vendor : 0;
    u32 product = s->hid_dev ? s->hid_dev->product : s->input ? s->input->id.product : 0;
    task_struct* t = kthread_run(hidp_session_thread, s, "khidpd_%04x%04x", vendor & 0xffff, product & 0xffff);
    if (IS_ERR(t)) {
        if (s->input) {
            input_unregister_device(s->input);
            s->input = nullptr;  // freed by its unregistration
        }
        return int(PTR_ERR(t));
    }
    s->thread = t;
    wait_event(s->state_queue, atomic_read(&s->state) > HIDP_SESSION_IDLING);
    if (s->input)
        atomic_set(&s->state, HIDP_SESSION_RUNNING);
    else
        schedule_work(&s->device_work);
    session_get(s);
    list_add(&s->list_link_, &hidp_session_list);
    return 0;
}

void hidp_session_remove(l2cap_conn*, l2cap_conn_user* user) {
    hidp_session* s = container_of(user, hidp_session, link_user);
    rwsem_write_guard g(&hidp_session_sem);
    hidp_session_terminate(s);
    cancel_work_sync(&s->device_work);
    if (s->input) {
        input_unregister_device(s->input);
        s->input = nullptr;
    } else if (s->hid_dev && atomic_read(&s->state) > HIDP_SESSION_PREPARING) {
        hid_remove_device(s->hid_dev);
    }
    list_del(&s->list_link_);
    hidp_session_put(s);
}

int setup_hid(hidp_session* s, const hidp_add_request* req) {
    s->descriptor = static_cast<u8*>(kmalloc(req->rd_size, GFP_KERNEL));
    if (!s->descriptor) return -ENOMEM;
    if (copy_from_user(s->descriptor, req->rd_data, req->rd_size)) return -EFAULT;
    s->descriptor_size = req->rd_size;
    auto* hid = static_cast<hid_device*>(kzalloc(sizeof(hid_device), GFP_KERNEL));
    if (!hid) return -ENOMEM;
    hid_device_init(hid);
    hid->driver_data = s;
    hid->bus = BUS_BLUETOOTH;
    hid->vendor = req->vendor;
    hid->product = req->product;
    hid->version = req->version;
    strlcpy(hid->name, req->name, sizeof hid->name);
    ba2str(&l2cap_sock_chan(s->control_sock)->src, hid->phys);
    ba2str(&s->peer_addr, hid->uniq);
    hid->dev = &s->l2_link->hdev->dev;
    hid->transport = &hidp_hid_driver;
    s->hid_dev = hid;
    if (hid_ignore(hid)) {
        kfree(hid);
        s->hid_dev = nullptr;
    }
    return 0;
}

int setup_input(hidp_session* s, const hidp_add_request* req) {
    input_dev* in = input_allocate_device();
    if (!in) return -ENOMEM;
    s->input = in;
    input_set_drvdata(in, s);
    in->name = "Bluetooth HID Boot Protocol Device";
    in->phys = s->phys;
    in->uniq = s->uniq;
    in->id.bustype = BUS_BLUETOOTH;
    in->id.vendor = req->vendor;
    in->id.product = req->product;
    in->id.version = req->version;
    if (req->subclass & 0x40) {
        input_set_bit(EV_KEY_, in->evbit);
        input_set_bit(EV_LED_, in->evbit);
        input_set_bit(EV_REP_, in->evbit);
        for (unsigned l = LED_NUML; l <= LED_KANA; ++l) input_set_bit(l, in->ledbit);
        for (unsigned i = 0; i < 256; ++i)
            if (hidp_keycode[i]) input_set_bit(hidp_keycode[i], in->keybit);
    }
    if (req->subclass & 0x80) {
        // A mouse's event types replace the keyboard's.
        in->evbit[0] = (1UL << EV_KEY_) | (1UL << EV_REL_);
        for (unsigned b = 0; b < 5; ++b) input_set_bit(BTN_LEFT + b, in->keybit);
        input_set_bit(REL_X, in->relbit);
        input_set_bit(REL_Y, in->relbit);
        input_set_bit(REL_WHEEL, in->relbit);
    }
    in->dev.parent = &s->l2_link->hdev->dev;
    in->event = hidp_input_event;
    return 0;
}

}  // namespace

int hidp_connection_add(const hidp_add_request* req, socket* ctrl_sock, socket* intr_sock) {
    if (!l2cap_is_socket(ctrl_sock) || !l2cap_is_socket(intr_sock)) return -EINVAL;
    l2cap_chan* cc = l2cap_sock_chan(ctrl_sock);
    l2cap_chan* ic = l2cap_sock_chan(intr_sock);
    if (!bacmp_eq(&cc->src, &ic->src) || !bacmp_eq(&cc->dst, &ic->dst)) return -ENOTUNIQ;
    if (!connected(ctrl_sock) || !connected(intr_sock)) return -EBADFD;
    {
        rwsem_read_guard g(&hidp_session_sem);
        if (find_session(&cc->dst)) return -EEXIST;
    }
    l2cap_chan_lock(cc);
    l2cap_conn* conn = cc->conn;
    if (conn) l2cap_conn_get(conn);
    l2cap_chan_unlock(cc);
    if (!conn) return -EBADFD;

    auto* s = static_cast<hidp_session*>(kzalloc(sizeof(hidp_session), GFP_KERNEL));
    if (!s) {
        l2cap_conn_put(conn);
        return -ENOMEM;
    }
    atomic_set(&s->refcount, 1);
    s->session_flags = req->flags & (1UL << 9);  // only the vendor-ID flag is kept
    bacpy(&s->peer_addr, &cc->dst);
    s->l2_link = conn;
    l2cap_conn_get(conn);  // the session's own
    s->control_sock = ctrl_sock;
    s->interrupt_sock = intr_sock;
    get_file(ctrl_sock->file);
    get_file(intr_sock->file);
    skb_queue_head_init(&s->control_txq);
    skb_queue_head_init(&s->interrupt_txq);
    s->control_mtu = min(cc->out_mtu, cc->in_mtu);
    s->interrupt_mtu = min(ic->out_mtu, ic->in_mtu);
    s->idle_seconds = req->idle_to;
    INIT_WORK(&s->device_work, dev_init_work);
    setup_timer(&s->idle_timer, hidp_idle_timeout, reinterpret_cast<unsigned long>(s));
    mutex_init(&s->report_mutex);
    init_waitqueue_head(&s->report_queue);
    init_waitqueue_head(&s->state_queue);
    s->link_user.probe = hidp_session_probe;
    s->link_user.remove = hidp_session_remove;
    ba2str(&cc->src, s->phys);
    ba2str(&s->peer_addr, s->uniq);

    int err = 0;
    if (req->rd_size > 0) err = setup_hid(s, req);
    if (!err && !s->hid_dev) err = setup_input(s, req);
    if (!err) err = l2cap_register_user(conn, &s->link_user);
    hidp_session_put(s);  // the probe's and the thread's references keep it
    l2cap_conn_put(conn);
    return err;
}

int hidp_connection_del(const hidp_del_request* req) {
    hidp_session* s;
    {
        rwsem_read_guard g(&hidp_session_sem);
        s = find_session(&req->bdaddr);
        if (s) session_get(s);
    }
    if (!s) return -ENOENT;
    if (req->flags & (1U << HIDP_VIRTUAL_CABLE_UNPLUG))
        send_ctrl(s, HIDP_TRANS_HID_CONTROL | HIDP_CTRL_VIRTUAL_CABLE_UNPLUG);
    else
        l2cap_unregister_user(s->l2_link, &s->link_user);
    hidp_session_put(s);
    return 0;
}

namespace {
void hidp_copy_session(hidp_session* s, hidp_conn_info* ci) {
    memset(ci, 0, sizeof *ci);
    bacpy(&ci->bdaddr, &s->peer_addr);
    ci->flags = u32(s->session_flags);
    ci->state = 1;  // connected
    if (s->input) {
        ci->vendor = s->input->id.vendor;
        ci->product = s->input->id.product;
        ci->version = s->input->id.version;
        strlcpy(ci->name, s->input->name ? s->input->name : "HID Boot Device", sizeof ci->name);
    } else if (s->hid_dev) {
        ci->vendor = u16(s->hid_dev->vendor);
        ci->product = u16(s->hid_dev->product);
        ci->version = u16(s->hid_dev->version);
        strlcpy(ci->name, s->hid_dev->name, sizeof ci->name);
    }
}
}  // namespace

int hidp_get_connlist(hidp_list_request* req) {
    rwsem_read_guard g(&hidp_session_sem);
    u32 n = 0;
    hidp_session* s;
    list_for_each_entry(s, &hidp_session_list, list_link_) {
        if (n >= req->cnum) break;
        hidp_conn_info ci;
        hidp_copy_session(s, &ci);
        if (copy_to_user(req->ci + n, &ci, sizeof ci)) {
            req->cnum = n;
            return -EFAULT;
        }
        ++n;
    }
    req->cnum = n;
    return 0;
}

int hidp_get_conninfo(hidp_conn_info* ci) {
    rwsem_read_guard g(&hidp_session_sem);
    hidp_session* s = find_session(&ci->bdaddr);
    if (!s) return -ENOENT;
    hidp_copy_session(s, ci);
    return 0;
}
