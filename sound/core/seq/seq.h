// The sequencer's private declarations: events and their cell pools,
// FIFOs and priority queues, clients and ports, queues and their timers.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rwlock.h>
#include <ulvek/rwsem.h>
#include <ulvek/sound.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

// Lays down the records and calls that the sequencer's parts share. An event is a fixed 28-byte
// record; a direct event goes straight to ports, a queued one is copied into a cell of the
// client's pool, waits in one of a queue's two priority queues and is then dispatched. Delivery
// ends in a user client's FIFO or a kernel port's event_input. Clients, ports and queues are
// counted while in use: a lookup raises use_lock and the matching unlock lowers it, so each
// successful lookup needs its unlock.
struct file;
struct poll_wait_table;
struct seq_file;
struct file_operations;
extern const file_operations snd_seq_f_ops;

struct seq_addr {
    u8 client, port;
};
struct seq_real_time {
    u32 tv_sec, tv_nsec;
};
// SEQ_TIME_STAMP_REAL in the event's flags tells which member holds; reading the other yields
// nonsense.
union seq_timestamp {
    u32 tick;
    seq_real_time time;
};
struct seq_ev_note {
    u8 channel, note, velocity, off_velocity;
    u32 duration;
};
struct seq_ev_ext {
    // The low 30 bits are the byte count and the top two describe ptr: 0x80000005 means five bytes
    // at a user address. Mask with SEQ_EXT_MASK before using it as a length.
    u32 len;
    u32 ptr;  // a user or kernel address, as the len bits say
    u32 unused;
};
struct seq_ev_queue_control {
    u8 queue, pad[3];
    union {
        s32 value;
        seq_timestamp time;
        u32 position;
        struct {
            u32 value, base;
        } skew;
    } param;
};
struct seq_connect {
    seq_addr sender, dest;
};
struct seq_ev_quote {
    seq_addr origin;
    u16 value;
    u32 event;
};
struct snd_seq_event {
    u8 type, flags, tag, queue;
    seq_timestamp time;
    seq_addr source, dest;
    union {
        seq_ev_note note;
        seq_ev_ext ext;
        seq_ev_queue_control queue;
        seq_addr addr;
        seq_connect connect;
        seq_ev_quote quote;
        u8 raw8[12];
        u32 raw32[3];
    } data;
};
// Read and write copy this record to and from user space as it is: 4 bytes of header, 8 of time, 4
// of addresses and 12 of data.
static_assert(sizeof(snd_seq_event) == 28);

enum : u8 {
    // The length kind is a two-bit field, to be compared under its mask, while the other values
    // are single flags.
    SEQ_TIME_STAMP_REAL = 0x01, SEQ_TIME_MODE_REL = 0x02, SEQ_EVENT_LENGTH_MASK = 0x0C,
    SEQ_EVENT_LENGTH_FIXED = 0x00, SEQ_EVENT_LENGTH_VARIABLE = 0x04, SEQ_EVENT_LENGTH_VARUSR = 0x08,
    SEQ_PRIORITY_HIGH = 0x10,
};
enum : u32 { SEQ_EXT_MASK = 0x3FFFFFFF, SEQ_EXT_CHAINED = 0x40000000, SEQ_EXT_USRPTR = 0x80000000 };
enum : u8 {
    // A NOTE goes out as a NOTEON and a later NOTEOFF. User writes skip NONE and are refused for
    // the other types from KERNEL_ERROR up.
    SEQ_EVENT_NOTE = 5, SEQ_EVENT_NOTEON = 6, SEQ_EVENT_NOTEOFF = 7, SEQ_EVENT_START = 30,
    SEQ_EVENT_CONTINUE = 31, SEQ_EVENT_STOP = 32, SEQ_EVENT_SETPOS_TICK = 33, SEQ_EVENT_SETPOS_TIME = 34,
    SEQ_EVENT_TEMPO = 35, SEQ_EVENT_QUEUE_SKEW = 38, SEQ_EVENT_CLIENT_START = 60, SEQ_EVENT_CLIENT_EXIT = 61,
    SEQ_EVENT_PORT_START = 63, SEQ_EVENT_PORT_EXIT = 64, SEQ_EVENT_PORT_SUBSCRIBED = 66,
    SEQ_EVENT_PORT_UNSUBSCRIBED = 67, SEQ_EVENT_KERNEL_ERROR = 150, SEQ_EVENT_NONE = 255,
};
enum : int {
    // 253 and 254 lie above the highest queue number, 31, and client number, 191, so they can't be
    // mistaken for a real one.
    SEQ_QUEUE_DIRECT = 253, SEQ_ADDRESS_SUBSCRIBERS = 254, SEQ_MAX_CLIENTS = 192, SEQ_MAX_QUEUES = 32,
    SEQ_MAX_PORTS = 254, SEQ_CLIENT_SYSTEM = 0, SEQ_DYNAMIC_CLIENTS_BEGIN = 128, SEQ_MAX_HOPS = 10,
};
inline bool seq_ev_is_variable(const snd_seq_event* e) {
    return (e->flags & SEQ_EVENT_LENGTH_MASK) == SEQ_EVENT_LENGTH_VARIABLE;
}
inline bool seq_ev_is_real(const snd_seq_event* e) { return e->flags & SEQ_TIME_STAMP_REAL; }

// ---- cells and pools ----
struct snd_seq_pool;
struct snd_seq_cell {
    snd_seq_event event;
    snd_seq_pool* pool;
    // One link means one list at a time, so take a cell off its list before adding it to another.
    snd_seq_cell* next;
};
struct snd_seq_pool {
    snd_seq_cell* cells;
    snd_seq_cell* free;
    // Zero until the cells are allocated; writers and poll test it before relying on the pool.
    int total_cells;
    atomic_t in_use;
    // size is how many cells to allocate, which the first write does through snd_seq_pool_init;
    // room is the number that must be unused before seq_output_ok holds.
    int size, room, closing, peak_used, alloc_failures, alloc_success;
    atomic_t users;  // deliveries that took the pool's address from its FIFO and may still allocate
    waitqueue_head output_sleep;
    spinlock lock;  // guards: the free list and the counters beside it (irq-safe)
};
snd_seq_pool* snd_seq_pool_new(int size);
int snd_seq_pool_init(snd_seq_pool* pool);
int snd_seq_pool_done(snd_seq_pool* pool);
int snd_seq_pool_delete(snd_seq_pool** pool);
void snd_seq_cell_free(snd_seq_cell* cell);
// On success the caller owns *out and must queue or free it.
int snd_seq_event_dup(snd_seq_pool* pool, const snd_seq_event* ev, snd_seq_cell** out, bool nonblock, bool user_data);
bool snd_seq_pool_poll_wait(snd_seq_pool* pool, file* f, poll_wait_table* wait);
// A null pool counts as having no unused cells. With 500 cells and 480 in use the result is 20, so
// a room of 20 still passes seq_output_ok and 21 doesn't.
inline int seq_unused_cells(const snd_seq_pool* p) { return p ? p->total_cells - atomic_read(&p->in_use) : 0; }
inline bool seq_output_ok(const snd_seq_pool* p) { return seq_unused_cells(p) >= p->room; }
int check_event_type_and_length(const snd_seq_event* ev);
// The variable data of an event, piece by piece (user data in pieces of
// at most 32 bytes, a chain cell by cell), or flat into one buffer; both
// for drivers as well.
typedef int (*snd_seq_dump_func_t)(void* private_data, const void* buf, int len);
extern "C" {
int snd_seq_dump_var_event(const snd_seq_event* ev, snd_seq_dump_func_t func, void* private_data);
// Returns the bytes written, padding up to size_aligned included, or a negative error; the reader
// advances its buffer by that.
int snd_seq_expand_var_event(const snd_seq_event* ev, int count, char* buf, bool in_kernel, int size_aligned);
}
void snd_seq_info_pool(seq_file* m, snd_seq_pool* pool, const char* prefix);

// ---- FIFOs ----
struct snd_seq_fifo {
    snd_seq_pool* pool;
    snd_seq_cell *head, *tail;
    int cells;
    spinlock lock;  // guards: head, tail, cells (irq-safe)
    // Held by a reader for its whole loop, sleeping included.
    atomic_t use_lock;
    waitqueue_head input_sleep;
    // Above zero, the next read clears the FIFO and fails with ENOSPC.
    atomic_t overflow;
};
snd_seq_fifo* snd_seq_fifo_new(int size);
void snd_seq_fifo_delete(snd_seq_fifo** f);
void snd_seq_fifo_clear(snd_seq_fifo* f);
int snd_seq_fifo_event_in(snd_seq_fifo* f, const snd_seq_event* ev);
int snd_seq_fifo_cell_out(snd_seq_fifo* f, snd_seq_cell** out, bool nonblock);
// For a reader that took a cell but couldn't hand it over, so the event isn't lost.
void snd_seq_fifo_cell_putback(snd_seq_fifo* f, snd_seq_cell* cell);
bool snd_seq_fifo_poll_wait(snd_seq_fifo* f, file* file, poll_wait_table* wait);
int snd_seq_fifo_resize(snd_seq_fifo* f, int size);

// ---- priority queues ----
struct snd_seq_prioq {
    snd_seq_cell *head, *tail;
    int cells;
    spinlock lock;  // guards: the list and its count (irq-safe)
};
struct seq_remove_events;
int snd_seq_prioq_cell_in(snd_seq_prioq* q, snd_seq_cell* cell);
snd_seq_cell* snd_seq_prioq_cell_out(snd_seq_prioq* q, const void* current_time);
void snd_seq_prioq_leave(snd_seq_prioq* q, int client, bool timestamp);
void snd_seq_prioq_remove_events(snd_seq_prioq* q, int client, const seq_remove_events* info);
void snd_seq_prioq_drain(snd_seq_prioq* q);

// ---- use locks ----
inline void seq_use_lock(atomic_t* l) { atomic_inc(l); }
inline void seq_use_unlock(atomic_t* l) { atomic_dec(l); }
extern "C" void snd_use_lock_sync_helper(atomic_t* lock, const char* file, int line);
// Called with the object already out of reach of lookups; otherwise new holders could keep the
// count from draining.
#define seq_use_lock_sync(l) snd_use_lock_sync_helper((l), __FILE_NAME__, __LINE__)

// ---- clients and ports ----
struct snd_seq_port_info {
    seq_addr addr;
    char name[64];
    u32 capability, type;
    s32 midi_channels, midi_voices, synth_voices, read_use, write_use;
    u32 kernel;
    u32 flags;
    u8 time_queue;
    u8 reserved[59];
};
// 66 bytes of address and name are followed by two of padding; the fixed-width members then bring
// the total to 164.
static_assert(sizeof(snd_seq_port_info) == 164);

struct subs_info {
    seq_addr sender, dest;
    u32 voices, flags;
    u8 queue, pad[3];
    u8 reserved[64];
};
static_assert(sizeof(subs_info) == 80);
// TIME_REAL only picks the format; without TIMESTAMP delivery ignores it.
enum : u32 { SEQ_SUB_EXCLUSIVE = 1, SEQ_SUB_TIMESTAMP = 2, SEQ_SUB_TIME_REAL = 4 };

struct port_callbacks {
    void* owner;
    void* private_data;
    int (*subscribe)(void* data, subs_info* info);
    int (*unsubscribe)(void* data, subs_info* info);
    int (*use)(void* data, subs_info* info);
    int (*unuse)(void* data, subs_info* info);
    // A nonzero atomic forbids sleeping. An implementation that sends the event on must pass hop
    // along, or the limit of SEQ_MAX_HOPS can't stop a loop.
    int (*event_input)(snd_seq_event* ev, int direct, void* data, int atomic, int hop);
    void (*private_free)(void* data);
};

struct subs_group {
    // One lock is enough for a walk: delivery takes list_lock if atomic and list_sem if not, the
    // client listing takes list_mutex. A change has to shut out all three kinds of walker.
    list_link list;
    unsigned count;
    bool exclusive;
    rwlock list_lock;      // guards: list (atomic walkers read it, changes write it with irqs off)
    rw_semaphore list_sem;  // guards: list (walkers that may sleep read it, changes write it)
    mutex list_mutex;      // serialises changes of the list
    int (*open)(void* data, subs_info* info);
    int (*close)(void* data, subs_info* info);
};
struct snd_seq_subscription {
    subs_info info;
    // The same object hangs on the sender's c_src by src_list and on the receiver's c_dest by
    // dest_list, so container_of must name the link of the list being walked.
    list_link src_list, dest_list;
    atomic_t ref_count;
};
struct module;

struct snd_seq_port {
    seq_addr addr;
    module* owner;  // provides the callbacks: held once per subscription side
    char name[64];
    list_link list;
    atomic_t use_lock;
    // c_src holds the subscriptions this port sends to, c_dest those it receives from.
    subs_group c_src, c_dest;
    int (*event_input)(snd_seq_event* ev, int direct, void* data, int atomic, int hop);
    void (*private_free)(void* data);
    void* private_data;
    // With timestamping set, delivery replaces the event's time with that of time_queue, in real
    // time or ticks as time_real says.
    bool closing, timestamping, time_real;
    int time_queue;
    u32 capability, type;
    int midi_channels, midi_voices, synth_voices;
};
enum : u32 {
    SEQ_PORT_CAP_READ = 0x01, SEQ_PORT_CAP_WRITE = 0x02, SEQ_PORT_CAP_DUPLEX = 0x10,
    SEQ_PORT_CAP_SUBS_READ = 0x20, SEQ_PORT_CAP_SUBS_WRITE = 0x40, SEQ_PORT_CAP_NO_EXPORT = 0x80,
};

struct snd_seq_client {
    // Still 0 while the client is being built, and the listing passes over it.
    int type;  // 0 none, 1 user, 2 kernel
    // A user client's follow from its open mode; a kernel client gets both.
    bool accept_input, accept_output;
    char name[64];
    int number;
    u32 filter;
    // One bit per event type: type 66 is bit 2 of byte 8. Delivery consults it only with
    // SEQ_FILTER_USE_EVENT set.
    u8 event_filter[32];
    atomic_t use_lock;
    int event_lost;
    int num_ports;
    list_link ports_list_head;
    rwlock ports_lock;  // guards: ports_list_head for lookups
    mutex ports_mutex;  // serialises port creation and deletion, and the listing
    // Cells for the client's own queued output; received events use the FIFO's pool.
    snd_seq_pool* pool;
    mutex pool_mutex;  // serialises pool size changes, and reads of the input pool's record
    file* user_file;
    snd_seq_fifo* fifo;
    int fifo_pool_size;
};
enum { SEQ_NO_CLIENT = 0, SEQ_USER_CLIENT = 1, SEQ_KERNEL_CLIENT = 2 };
// BOUNCE asks for an error event when a queued event can't be delivered.
enum : u32 { SEQ_FILTER_BOUNCE = 0x4, SEQ_FILTER_USE_EVENT = 0x80000000 };

// Null for an unused number; otherwise release the result with snd_seq_client_unlock. May load a
// module, and so sleep, when the context allows it.
snd_seq_client* snd_seq_client_use_ptr(int number);
inline void snd_seq_client_unlock(snd_seq_client* c) { seq_use_unlock(&c->use_lock); }
snd_seq_port* snd_seq_port_use_ptr(snd_seq_client* c, int number);
inline void snd_seq_port_unlock(snd_seq_port* p) { seq_use_unlock(&p->use_lock); }
snd_seq_port* snd_seq_create_port(snd_seq_client* c, int number);
int snd_seq_delete_port(snd_seq_client* c, int number);
int snd_seq_delete_all_ports(snd_seq_client* c);
snd_seq_port* snd_seq_port_query_nearest(snd_seq_client* c, int number);
int snd_seq_port_connect(snd_seq_client* connector, snd_seq_client* src_client, snd_seq_port* src,
                         snd_seq_client* dest_client, snd_seq_port* dest, subs_info* info);
int snd_seq_port_disconnect(snd_seq_client* connector, snd_seq_client* src_client,
                            snd_seq_port* src, snd_seq_client* dest_client, snd_seq_port* dest,
                            subs_info* info);
int snd_seq_port_get_subscription(subs_group* grp, seq_addr dest, subs_info* out);

int snd_seq_client_enqueue_event(snd_seq_client* c, snd_seq_event* ev, file* f, bool blocking, int atomic, int hop);
// Returns a negative error, or for subscribers the number reached.
int snd_seq_deliver_event(snd_seq_client* c, snd_seq_event* ev, int atomic, int hop);
// Takes over the cell: whatever the result, the caller must not touch it again.
int snd_seq_dispatch_event(snd_seq_cell* cell, int atomic, int hop);
void snd_seq_client_notify_subscription(int client, int port, const subs_info* info, int type);
// What kernel clients (drivers) call; exported.
extern "C" {
int snd_seq_kernel_client_dispatch(int client, snd_seq_event* ev, int atomic, int hop);
int snd_seq_kernel_client_enqueue(int client, snd_seq_event* ev, int atomic, int hop);
int snd_seq_kernel_client_enqueue_blocking(int client, snd_seq_event* ev, file* f, int atomic, int hop);
int snd_seq_kernel_client_write_poll(int client, file* f, poll_wait_table* wait);
int snd_seq_kernel_client_ctl(int client, unsigned cmd, void* arg);
// Records of the control commands that kernel clients pass too.
struct queue_info_rec {
    s32 queue, owner;
    u8 locked;
    char name[64];
    u8 pad[3];
    u32 flags;
    u8 reserved[60];
};
static_assert(sizeof(queue_info_rec) == 140);
struct queue_status_rec {
    s32 queue, events;
    u32 tick;
    seq_real_time time;
    s32 running, flags;
    u8 reserved[64];
};
static_assert(sizeof(queue_status_rec) == 92);
struct client_pool_rec {
    s32 client, output_pool, input_pool, output_room, output_free, input_free;
    u8 reserved[64];
};
static_assert(sizeof(client_pool_rec) == 88);
struct query_subs_rec {
    seq_addr root;
    u8 pad[2];
    s32 type, index, num_subs;
    seq_addr addr;
    u8 queue, pad2;
    u32 flags;
    u8 reserved[64];
};
static_assert(sizeof(query_subs_rec) == 88);
// A queue's tempo as the tempo commands carry it.
struct snd_seq_queue_tempo {
    s32 queue;
    // 500000 is 120 quarter notes a minute; a larger value plays slower.
    u32 tempo;  // microseconds per quarter note
    s32 ppq;
    u32 skew_value, skew_base;
    u8 reserved[24];
};
static_assert(sizeof(snd_seq_queue_tempo) == 44);
// The tempo command for a kernel client: EPERM without access to the queue.
int snd_seq_set_queue_tempo(int client, snd_seq_queue_tempo* tempo);
[[gnu::format(printf, 3, 4)]] int snd_seq_create_kernel_client(snd_card* card, int index, const char* name_fmt, ...);
int snd_seq_delete_kernel_client(int client);
int snd_seq_event_port_attach(int client, port_callbacks* pcbp, int cap, int type, int midi_channels,
                              int midi_voices, const char* portname);
int snd_seq_event_port_detach(int client, int port);
}
// Clients now and the most there ever were.
struct seq_client_usage {
    int cur;
    int peak;
};
extern seq_client_usage client_usage;
void snd_seq_info_clients_read(seq_file* m);

// ---- queue timers and queues ----
struct snd_seq_timer {
    bool running, initialized;
    u32 tempo;
    int ppq;
    seq_real_time time_now;
    u32 tick_now, tick_ns, tick_frac;
    int kind;  // 0: a sound timer, the only kind
    snd_timer_ident ident;
    snd_timer_instance* instance;
    u32 period_ticks, wanted_rate, skew, skew_base;
    u64 last_advance;  // ns of the monotonic clock
    spinlock lock;  // guards: the time fields (irq-safe)
};
struct snd_seq_queue {
    int queue;
    char name[64];
    // Ticks and real times can't be compared, so each kind is ordered in a queue of its own.
    snd_seq_prioq tickq, timeq;
    snd_seq_timer* timer;
    int owner;
    bool locked, klocked, check_again, check_blocked;
    u32 flags, info_flags;
    spinlock owner_lock;  // guards: owner, locked, klocked
    spinlock check_lock;  // guards: check_again, check_blocked
    u32 clients_bitmap[SEQ_MAX_CLIENTS / 32];
    unsigned clients;
    mutex timer_mutex;  // serialises timer opening, closing and changes
    atomic_t use_lock;
};
snd_seq_timer* snd_seq_timer_new();
void snd_seq_timer_delete(snd_seq_timer** t);
void snd_seq_timer_defaults(snd_seq_timer* t);
void snd_seq_timer_reset(snd_seq_timer* t);
int snd_seq_timer_set_tempo(snd_seq_timer* t, int tempo);
int snd_seq_timer_set_ppq(snd_seq_timer* t, int ppq);
int snd_seq_timer_set_position_tick(snd_seq_timer* t, u32 tick);
int snd_seq_timer_set_position_time(snd_seq_timer* t, seq_real_time tm);
int snd_seq_timer_set_skew(snd_seq_timer* t, u32 value, u32 base);
int snd_seq_timer_open(snd_seq_queue* q);
int snd_seq_timer_close(snd_seq_queue* q);
int snd_seq_timer_start(snd_seq_timer* t);
int snd_seq_timer_stop(snd_seq_timer* t);
int snd_seq_timer_continue(snd_seq_timer* t);
seq_real_time snd_seq_timer_get_cur_time(snd_seq_timer* t);
u32 snd_seq_timer_get_cur_tick(snd_seq_timer* t);
void snd_seq_info_timer_read(seq_file* m);

// A non-null result is held until queuefree.
snd_seq_queue* queueptr(int q);
inline void queuefree(snd_seq_queue* q) { seq_use_unlock(&q->use_lock); }
int snd_seq_queue_alloc(int client, int locked, unsigned flags);
int snd_seq_queue_delete(int client, int q);
snd_seq_queue* snd_seq_queue_find_name(const char* name);
int snd_seq_queue_get_cur_queues();
bool snd_seq_queue_check_access(int q, int client);
int snd_seq_queue_set_owner(int q, int client, int locked);
int snd_seq_queue_timer_open(int q);
int snd_seq_queue_timer_close(int q);
int snd_seq_queue_timer_set_tempo(int q, int client, u32 tempo, int ppq, u32 skew_value, u32 skew_base);
int snd_seq_queue_use(int q, int client, int use);
int snd_seq_queue_is_used(int q, int client);
void snd_seq_queue_client_termination(int client);
// Called while the client can still be looked up; snd_seq_queue_client_termination follows once
// all its users are gone.
void snd_seq_queue_client_leave(int client);
void snd_seq_queue_client_leave_cells(int client);
void snd_seq_queue_remove_cells(int client, const seq_remove_events* info);
// On success the queue owns the cell; on a negative result it stays the caller's to free.
int snd_seq_enqueue_event(snd_seq_cell* cell, int atomic, int hop);
void snd_seq_check_queue(snd_seq_queue* q, int atomic, int hop);
int snd_seq_control_queue(snd_seq_event* ev, int atomic, int hop);
void snd_seq_info_queues_read(seq_file* m);
void seq_queues_delete();

// ---- the system client ----
extern int sysclient, announce_port;
int snd_seq_system_client_init();
void snd_seq_system_client_done();
void snd_seq_system_broadcast(int client, int port, int type);
int snd_seq_system_notify(int client, int port, snd_seq_event* ev);

struct seq_remove_events {
    u32 remove_mode;
    seq_timestamp time;
    u8 queue;
    seq_addr dest;
    u8 channel;
    s32 type;
    u8 tag, pad[3];
    u8 reserved[40];
};
static_assert(sizeof(seq_remove_events) == 64);
enum : u32 {
    SEQ_REMOVE_INPUT = 0x1, SEQ_REMOVE_OUTPUT = 0x2, SEQ_REMOVE_DEST = 0x4, SEQ_REMOVE_DEST_CHANNEL = 0x8,
    SEQ_REMOVE_TIME_BEFORE = 0x10, SEQ_REMOVE_TIME_AFTER = 0x20, SEQ_REMOVE_TIME_TICK = 0x40,
    SEQ_REMOVE_EVENT_TYPE = 0x80, SEQ_REMOVE_IGNORE_OFF = 0x100, SEQ_REMOVE_TAG_MATCH = 0x200,
};
