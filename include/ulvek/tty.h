// Terminals: drivers and their lines (tty_driver, tty_struct), the
// operations a driver gives the core, line disciplines, ports with their
// flip buffers, and the core's entry points.
#pragma once

#include <asm/atomic.h>
#include <asm/termbits.h>
#include <ulvek/cdev.h>
#include <ulvek/compiler.h>
#include <ulvek/kdev_t.h>
#include <ulvek/list.h>
#include <ulvek/llist.h>
#include <ulvek/mutex.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct attribute_group;

struct tty_struct;
struct tty_driver;
struct tty_port;
struct pid;
struct file;
struct inode;
struct device;
struct seq_file;
struct poll_wait_table;
struct file_operations;
struct proc_dir_entry;
struct class_;
struct task_struct;
struct fasync_struct;

// The kernel's settings record: the user's termios2.
using ktermios = termios2;

constexpr u32 TTY_MAGIC = 0x5401;
constexpr u32 TTY_DRIVER_MAGIC = 0x5402;
constexpr u32 TTY_LDISC_MAGIC = 0x5403;
constexpr u32 TTY_FREED_MAGIC = 0xDEADDEAD;

// The TIOCGICOUNT record.
struct serial_icounter_struct {
    int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
    int reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80);

struct tty_ops {
    tty_struct* (*lookup)(tty_driver* driver, inode* i, int idx);
    int (*install)(tty_driver* driver, tty_struct* tty);
    void (*remove)(tty_driver* driver, tty_struct* tty);
    int (*open)(tty_struct* tty, file* f);
    void (*close)(tty_struct* tty, file* f);
    void (*shutdown)(tty_struct* tty);
    void (*cleanup)(tty_struct* tty);
    int (*write)(tty_struct* tty, const u8* buf, int count);
    int (*put_char)(tty_struct* tty, u8 ch);
    void (*flush_chars)(tty_struct* tty);
    int (*write_room)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    int (*ioctl)(tty_struct* tty, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, const ktermios* old);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*hangup)(tty_struct* tty);
    int (*break_ctl)(tty_struct* tty, int state);
    void (*flush_buffer)(tty_struct* tty);
    void (*set_ldisc)(tty_struct* tty);
    void (*wait_until_sent)(tty_struct* tty, int timeout);
    void (*send_xchar)(tty_struct* tty, char ch);
    int (*tiocmget)(tty_struct* tty);
    int (*tiocmset)(tty_struct* tty, unsigned set, unsigned clear);
    int (*resize)(tty_struct* tty, winsize* ws);
    int (*get_icount)(tty_struct* tty, serial_icounter_struct* icount);
    // The text of /proc/tty/driver/<title>.
    int (*proc_show)(seq_file* m, tty_driver* driver);
};

// Driver flags.
enum : u32 {
    TTYDF_REGISTERED = 0x01,
    TTYDF_RESET_TERMIOS = 0x02,
    TTYDF_REAL_RAW = 0x04,
    TTYDF_OWN_DEVICES = 0x08,
    TTYDF_PTS_MEMORY = 0x10,
    TTYDF_TIMED_BREAK = 0x20,
    TTYDF_ONE_CDEV = 0x40,
    TTYDF_UNNUMBERED = 0x80,
};

// Driver kinds.
enum : short { TTYKIND_SYSTEM = 1, TTYKIND_CONSOLE = 2, TTYKIND_SERIAL = 3, TTYKIND_PTY = 4 };
enum : short { SERIAL_TYPE_NORMAL = 1, PTYSIDE_MASTER = 1, PTYSIDE_SLAVE = 2 };
// Subtypes of a system driver.
enum : short { SYSTEM_TTY = 1, SYSTEM_VTMASTER = 2, SYSTEM_CONSOLE = 3 };

struct tty_driver {
    u32 magic;
    atomic_t refs;
    cdev* char_devices;
    void* owner;
    const char* title;
    const char* name;
    int number_base;
    int major;
    int first_minor;
    unsigned lines;
    short type;
    short subtype;
    ktermios initial_termios;
    u32 flags;
    proc_dir_entry* proc_node;
    tty_driver* peer_driver;
    tty_struct** tty_table;
    tty_port** port_table;
    ktermios** saved_termios;
    void* private_state;
    const tty_ops* ops;
    list_link driver_link;
};

// ------------------------------------------------------------ flip buffers

// Received characters and their error bytes wait in the port's queue of
// chunks (filled by interrupt handlers or the other side of a pair) until
// the flush work hands them to the line discipline in process context.
// One producer appends at tail, one consumer (the flush) reads from head;
// they share only commit, next and the byte count.
struct tty_buffer {
    union {
        tty_buffer* next;          // the next chunk of the queue
        lockless_list_node free;   // the link while on the free list
    };
    int used;    // characters written by the driver
    int size;    // capacity of the character area (a multiple of 256; 0: the sentinel)
    int commit;  // characters the flush may take
    int read;    // characters already given to the line discipline
    int flags;   // TTYB_NORMAL: no flag area, every character is normal
    // size character bytes follow the header, then size flag bytes.
    u8* char_ptr(int ofs) { return reinterpret_cast<u8*>(this + 1) + ofs; }
    char* flag_ptr(int ofs) { return reinterpret_cast<char*>(this + 1) + size + ofs; }
};
enum : int { TTYB_NORMAL = 1 };

// One insert step asks for at most this many characters: the largest
// multiple of 256 whose chunk (header, characters, flags) fits a page.
constexpr int TTY_BUFFER_PAGE = static_cast<int>((4096 - sizeof(tty_buffer)) / 2) & ~0xFF;
constexpr int TTYB_DEFAULT_MEM_LIMIT = 65536;

struct flip_queue {
    tty_buffer* head;  // oldest chunk, the one the flush reads
    work_item work;
    mutex lock;         // held by the flush and by exclusive users
    atomic_t priority;  // exclusive requests pending: the flush gives way at a chunk boundary
    tty_buffer sentinel;
    lockless_list_head free;  // chunks of 256 kept for reuse
    atomic_t mem_used;        // sum of the sizes of the chunks not on the free list
    int mem_limit;            // no new chunk while mem_used exceeds it
    tty_buffer* tail;         // chunk being filled by the driver
};

// Error bytes a driver may give with each received character.
enum : char { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

// ------------------------------------------------------------ ports

struct tty_port_ops {
    int (*carrier_raised)(tty_port* port);
    void (*dtr_rts)(tty_port* port, int raise);
    void (*shutdown)(tty_port* port);
    int (*activate)(tty_port* port, tty_struct* tty);
    void (*destruct)(tty_port* port);
};

// tty_port::flags bit numbers (those of the serial-settings ASYNC_ flags).
enum : unsigned {
    TTY_PORT_HUP_NOTIFY = 0,      // an interrupted blocking open fails with EAGAIN, not a restart
    TTY_PORT_LOW_LATENCY = 13,    // received characters are pushed to the line discipline at once
    TTY_PORT_CHECK_CD = 25,       // carrier changes are watched
    TTY_PORT_CLOSING = 27,        // a last close is in progress
    TTY_PORT_NORMAL_ACTIVE = 29,  // an open has completed
    TTY_PORT_SUSPENDED = 30,      // the hardware was up when the system went to sleep
    TTY_PORT_INITIALIZED = 31,    // the hardware is up
};

struct tty_port {
    flip_queue buf;
    tty_struct* itty;  // the line's tty while it is open (no reference)
    tty_struct* tty;   // counted reference for drivers
    const tty_port_ops* ops;
    spinlock lock;  // guards: count, tty, blocked_opens
    int count;
    int blocked_opens;      // openers waiting for carrier
    unsigned close_delay;   // jiffies
    unsigned closing_wait;  // jiffies; 0xFFFF: do not wait for output at close
    int drain_chars;        // transmit FIFO size drained by a timed sleep at close, or 0
    bool is_console;        // the hardware of the console's line is never shut down
    ::mutex mutex;  // guards: activation and shutdown
    unsigned long flags;
    waitqueue_head open_wait;
    waitqueue_head close_wait;
    waitqueue_head delta_msr_wait;
    void* client_data;
};

// ------------------------------------------------------------ line disciplines

// The line-discipline semaphore: reader/writer with timed acquisition and
// writers preferred (drivers/tty/tty_ldsem.cpp).
struct ld_semaphore {
    atomic_t count;
    spinlock wait_lock;  // guards: waiting_readers, reader_queue, writer_queue
    unsigned waiting_readers;
    list_link reader_queue;
    list_link writer_queue;
};
void __init_ldsem(ld_semaphore* sem);
// 1 when acquired, 0 when the timeout (jiffies) ran out; waits uninterruptibly.
__must_check int ldsem_down_read(ld_semaphore* sem, long timeout);
__must_check int ldsem_down_read_trylock(ld_semaphore* sem);
__must_check int ldsem_down_write(ld_semaphore* sem, long timeout);
__must_check int ldsem_down_write_trylock(ld_semaphore* sem);
void ldsem_up_read(ld_semaphore* sem);
void ldsem_up_write(ld_semaphore* sem);

constexpr int NR_LDISCS = 30;
// N_TTY's receive ring.
constexpr unsigned N_TTY_BUF_SIZE = 4096;
constexpr int N_TTY = 0;

struct ldisc_ops {
    u32 magic;
    const char* name;
    int num;
    int flags;
    int (*open)(tty_struct* tty);
    void (*close)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    ssize_t (*chars_in_buffer)(tty_struct* tty);
    ssize_t (*read)(tty_struct* tty, file* f, u8* buf, size_t nr);
    ssize_t (*write)(tty_struct* tty, file* f, const u8* buf, size_t nr);
    int (*ioctl)(tty_struct* tty, file* f, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, const ktermios* old);
    unsigned (*poll)(tty_struct* tty, file* f, poll_wait_table* wait);
    int (*hangup)(tty_struct* tty);
    void (*receive_buf)(tty_struct* tty, const u8* cp, const char* fp, int count);
    void (*write_wakeup)(tty_struct* tty);
    void (*dcd_change)(tty_struct* tty, unsigned status);
    void (*fasync)(tty_struct* tty, int on);
    int (*receive_buf2)(tty_struct* tty, const u8* cp, const char* fp, int count);
    void* owner;
    int users;  // guards: tty_ldiscs_lock
};

struct tty_ldisc {
    ldisc_ops* ops;
    tty_struct* tty;
};

// ------------------------------------------------------------ lines

struct n_tty_data;

struct tty_struct {
    u32 magic;
    atomic_t refs;
    device* class_device;
    tty_driver* driver;
    const tty_ops* ops;
    int index;
    ld_semaphore ldisc_sem;  // guards: ldisc
    tty_ldisc* ldisc;
    mutex atomic_write_lock;  // guards: write_buffer, write_buffer_size; serialises writers
    mutex legacy_mutex;       // the tty lock: open, release, hang-up
    mutex throttle_mutex;
    rw_semaphore termios_rwsem;  // guards: termios, termios_locked
    mutex winsize_mutex;         // guards: window_size
    spinlock pgrp_lock;          // storage of ctrl_lock; use ctrl_lock
    // guards: pgrp, session, packet_status, packet_mode. A line's own
    // pgrp_lock; both sides of a pseudo-terminal pair share the slave's, since
    // ioctls on either side change the slave's fields.
    spinlock* ctrl_lock;
    spinlock stop_lock;          // guards: stopped, flow_held
    ktermios termios;
    ktermios termios_locked;
    char name[64];
    pid* pgrp;
    pid* session;
    unsigned long flags;
    int count;
    winsize window_size;
    unsigned stopped : 1;
    unsigned flow_held : 1;
    int cts_held;
    u8 packet_status;
    unsigned packet_mode : 1;
    unsigned receive_space;
    int throttle_request;
    tty_struct* peer;
    waitqueue_head write_wait;
    waitqueue_head read_wait;
    work_item hangup_item;
    work_item sak_item;
    fasync_struct* fasync;  // files that asked for SIGIO; guards: the notification lists' lock
    n_tty_data* ldisc_data;
    void* driver_priv;
    list_link open_files;  // guards: tty_files_lock
    int closing;
    u8* write_buffer;
    int write_buffer_size;
    tty_port* port;
};

// Flag bits of tty_struct::flags.
enum : unsigned {
    TTYST_THROTTLED = 0,
    TTYST_IO_ERROR = 1,
    TTYST_PEER_CLOSED = 2,
    TTYST_EXCLUSIVE = 3,
    TTYST_WRITE_WAKEUP = 5,
    TTYST_LDISC_OPEN = 11,
    TTYST_PTY_LOCKED = 16,
    TTYST_NO_SPLIT = 17,
    TTYST_HUNG_UP = 18,
    TTYST_LDISC_HALTED = 22,
};

// The per-open-file record: the file's private data.
struct tty_file_link {
    tty_struct* tty;
    file* f;
    list_link list;
};

static inline bool L_ICANON(const tty_struct* t) { return t->termios.c_lflag & ICANON; }
static inline bool L_ISIG(const tty_struct* t) { return t->termios.c_lflag & ISIG; }
static inline bool L_ECHO(const tty_struct* t) { return t->termios.c_lflag & ECHO; }
static inline bool L_IEXTEN(const tty_struct* t) { return t->termios.c_lflag & IEXTEN; }
static inline bool L_TOSTOP(const tty_struct* t) { return t->termios.c_lflag & TOSTOP; }
static inline bool I_IXON(const tty_struct* t) { return t->termios.c_iflag & IXON; }
static inline bool O_OPOST(const tty_struct* t) { return t->termios.c_oflag & OPOST; }
static inline bool C_CLOCAL(const tty_struct* t) { return t->termios.c_cflag & CLOCAL; }
static inline bool C_HUPCL(const tty_struct* t) { return t->termios.c_cflag & HUPCL; }

// Job-control and terminal signals (this processor's numbers).
enum : int {
    TTY_SIGHUP = 1, TTY_SIGINT = 2, TTY_SIGQUIT = 3, TTY_SIGKILL = 9, TTY_SIGWINCH = 20,
    TTY_SIGTSTP = 24, TTY_SIGCONT = 25, TTY_SIGTTIN = 26, TTY_SIGTTOU = 27,
};

extern "C" {
// The class of terminal device nodes ("tty").
extern class_* tty_class;
extern const ktermios tty_std_termios;
extern mutex tty_mutex;
extern list_link tty_drivers;  // every registered driver, under tty_mutex

// Drivers.
__must_check tty_driver* __tty_alloc_driver(unsigned lines, void* owner, u32 flags);
void tty_set_operations(tty_driver* driver, const tty_ops* ops);
__must_check int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
void tty_driver_kref_put(tty_driver* driver);
void put_tty_driver(tty_driver* driver);
__must_check device* tty_register_device(tty_driver* driver, unsigned index, device* parent);
// The line's device with the given attribute groups (null: none).
__must_check device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent, void* drvdata,
                                              const attribute_group** groups);
void tty_unregister_device(tty_driver* driver, unsigned index);
dev_t tty_devnum(tty_struct* tty);
const char* tty_name(const tty_struct* tty, char* buf);
int tty_put_char(tty_struct* tty, u8 ch);
int tty_write_room(tty_struct* tty);
int tty_chars_in_buffer(tty_struct* tty);
void tty_default_fops(file_operations* fops);
void tty_init();

// Lines.
__must_check tty_struct* tty_init_dev(tty_driver* driver, int idx);
__must_check int tty_standard_install(tty_driver* driver, tty_struct* tty);
int tty_init_termios(tty_struct* tty);
void tty_kref_put(tty_struct* tty);
tty_struct* tty_kref_get(tty_struct* tty);
void tty_lock(tty_struct* tty);
void tty_unlock(tty_struct* tty);
void tty_lock_slave(tty_struct* tty);
void tty_unlock_slave(tty_struct* tty);
bool tty_hung_up_p(const file* f);
int tty_paranoia_check(const tty_struct* tty, const inode* i, const char* routine);
tty_struct* file_tty(const file* f);
int tty_open(inode* i, file* f);
int tty_release(inode* i, file* f);
void tty_add_file(tty_struct* tty, file* f);
ssize_t redirected_tty_write(file* f, const char* buf, size_t count, loff_t* ppos);
extern const file_operations tty_fops;

// Flow control and wake-ups.
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
void __stop_tty(tty_struct* tty);
void __start_tty(tty_struct* tty);
void tty_wakeup(tty_struct* tty);
int tty_send_xchar(tty_struct* tty, char ch);
int tty_do_resize(tty_struct* tty, winsize* ws);
void tty_throttle(tty_struct* tty);
void tty_unthrottle(tty_struct* tty);

// Controlling terminals and job control.
tty_struct* get_current_tty();
pid* tty_get_pgrp(tty_struct* tty);
void __proc_set_tty(tty_struct* tty);
void proc_clear_tty(task_struct* p);
void session_clear_tty(pid* session);
__must_check int tty_check_change(tty_struct* tty);
void disassociate_ctty(int on_exit);
void no_tty();
void tty_hangup(tty_struct* tty);
void tty_vhangup(tty_struct* tty);
void tty_vhangup_self();
void __tty_hangup(tty_struct* tty, int exit_session);
// The secure attention key: kills every process of the terminal's session
// and every process holding it open. do_SAK queues the kill (interrupts
// may call it); __do_SAK does it.
void do_SAK(tty_struct* tty);
void __do_SAK(tty_struct* tty);
int is_ignored(int sig);
// Sends a terminal-generated signal to the foreground group.
void tty_signal_pgrp(tty_struct* tty, int sig);
long tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, file* f, unsigned cmd, unsigned long arg);

// Line disciplines.
int tty_register_ldisc(int disc, ldisc_ops* ops);
int tty_unregister_ldisc(int disc);
void tty_ldisc_begin();
tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty);
tty_ldisc* tty_ldisc_ref(tty_struct* tty);
void tty_ldisc_deref(tty_ldisc* ld);
void tty_ldisc_flush(tty_struct* tty);
__must_check int tty_set_ldisc(tty_struct* tty, int disc);
void tty_ldisc_init(tty_struct* tty);
void tty_ldisc_deinit(tty_struct* tty);
__must_check int tty_ldisc_setup(tty_struct* tty, tty_struct* peer);
void tty_ldisc_hangup(tty_struct* tty);
void tty_ldisc_release(tty_struct* tty);
extern ldisc_ops tty_ldisc_N_TTY;

// Settings.
int tty_mode_ioctl(tty_struct* tty, file* f, unsigned cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct* tty, file* f, unsigned cmd, unsigned long arg);
void tty_set_termios(tty_struct* tty, ktermios* kt);
void tty_wait_until_sent(tty_struct* tty, long timeout);
void tty_driver_flush_buffer(tty_struct* tty);
speed_t tty_termios_baud_rate(ktermios* termios);
speed_t tty_termios_input_baud_rate(ktermios* termios);
void tty_termios_encode_baud_rate(ktermios* termios, speed_t ibaud, speed_t obaud);
void tty_termios_copy_hw(ktermios* neww, const ktermios* old);
int tty_termios_hw_change(const ktermios* a, const ktermios* b);
void tty_encode_baud_rate(tty_struct* tty, speed_t ibaud, speed_t obaud);
__must_check int tty_perform_flush(tty_struct* tty, unsigned long arg);

// Ports and flip buffers.
void tty_port_init(tty_port* port);
void tty_port_destroy(tty_port* port);
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index);
// Links the port as the driver's line index, then registers the line's device.
device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index, device* parent);
device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned index, device* parent,
                                      void* drvdata, const attribute_group** groups);
__must_check int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty);
tty_struct* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty_struct* tty);
void tty_port_tty_hangup(tty_port* port, bool check_clocal);
void tty_port_tty_wakeup(tty_port* port);
// Open, close and hang-up that every driver shares (called with the tty lock
// held): activation at first open, the wait for carrier, the drain at last
// close and shut-down.
int tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
__must_check int tty_port_open(tty_port* port, tty_struct* tty, file* f);
__must_check int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* f);
int tty_port_close_start(tty_port* port, tty_struct* tty, file* f);
void tty_port_close_end(tty_port* port, tty_struct* tty);
void tty_port_close(tty_port* port, tty_struct* tty, file* f);
void tty_port_hangup(tty_port* port);
void tty_buffer_init(tty_port* port);
void tty_buffer_free_all(tty_port* port);
// Room for size characters with flags at the tail: the count that fits (maybe 0).
int tty_buffer_request_room(tty_port* port, size_t size);
// Append characters all carrying flag, or each its own flag; the count stored.
int tty_insert_flip_string_fixed_flag(tty_port* port, const u8* chars, char flag, size_t size);
int tty_insert_flip_string_flags(tty_port* port, const u8* chars, const char* flags, size_t size);
// Reserves up to size normal characters at the tail for the driver to write
// at *chars; the count reserved.
int tty_prepare_flip_string(tty_port* port, u8** chars, size_t size);
unsigned tty_buffer_space_avail(tty_port* port);
__must_check int tty_buffer_set_limit(tty_port* port, int limit);
void tty_buffer_set_lock_subclass(tty_port* port);
void tty_flip_buffer_push(tty_port* port);
void tty_schedule_flip(tty_port* port);
void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld);
void tty_flush_to_ldisc(tty_struct* tty);
// Held by the line discipline while it changes its read state.
void tty_buffer_lock_exclusive(tty_port* port);
void tty_buffer_unlock_exclusive(tty_port* port);
void tty_buffer_restart_work(tty_port* port);
void tty_buffer_cancel_work(tty_port* port);

// N_TTY entry points (the discipline's table is tty_ldisc_N_TTY).
__must_check int n_tty_open(tty_struct* tty);
void n_tty_close(tty_struct* tty);
void n_tty_receive_buf(tty_struct* tty, const u8* cp, const char* fp, int count);
int n_tty_receive_buf2(tty_struct* tty, const u8* cp, const char* fp, int count);
void n_tty_set_termios(tty_struct* tty, const ktermios* old);
void n_tty_flush_buffer(tty_struct* tty);
void n_tty_inherit_ops(ldisc_ops* ops);
// Bytes a read could take now.
unsigned n_tty_chars_ready(tty_struct* tty);
}

// One received character: straight into the tail chunk when it has room and
// no change of chunk kind is needed, else through the general insert.
static inline int tty_insert_flip_char(tty_port* port, u8 ch, char flag) {
    tty_buffer* tb = port->buf.tail;
    bool change = (tb->flags & TTYB_NORMAL) && flag != TTY_NORMAL;
    if (!change && tb->used < tb->size) {
        if (!(tb->flags & TTYB_NORMAL)) *tb->flag_ptr(tb->used) = flag;
        *tb->char_ptr(tb->used++) = ch;
        return 1;
    }
    return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}

static inline int tty_insert_flip_string(tty_port* port, const u8* chars, size_t size) {
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
