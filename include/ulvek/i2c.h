// I2C buses: adapters (bus masters, registered by controller drivers),
// clients (the chips on a bus, bound by name to I2C drivers), combined
// transfers of segments, and SMBus transactions over them.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rtmutex.h>
#include <ulvek/rwsem.h>
#include <ulvek/types.h>

struct module;
struct i2c_adapter;
struct i2c_client;

// Segment flags (the same values reach user space in i2c-dev's records).
enum : u16 {
    SEG_READ = 0x0001,
    SEG_TEN = 0x0010,
    SEG_RECV_LEN = 0x0400,
};

// One message of a combined transfer; also the user-space record (the
// buffer pointer then being a user address).
struct i2c_segment {
    u16 address;
    u16 flags;
    u16 length;
    u8* buffer;
};
static_assert(sizeof(i2c_segment) == 12);

// Client flags.
enum : u16 {
    CLIENT_PEC = 0x0004,
    CLIENT_TEN = 0x0010,
    CLIENT_WAKE = 0x0080,
    CLIENT_SCCB = 0x9000,
};

// Adapter functionality bits (reported to user space unchanged).
enum : u32 {
    FUNC_I2C = 0x00000001,
    FUNC_TEN_BIT_ADDR = 0x00000002,
    FUNC_PROTOCOL_MANGLING = 0x00000004,
    FUNC_SMBUS_PEC = 0x00000008,
    FUNC_NOSTART = 0x00000010,
    FUNC_SMBUS_BLOCK_PROC_CALL = 0x00008000,
    FUNC_SMBUS_QUICK = 0x00010000,
    FUNC_SMBUS_READ_BYTE = 0x00020000,
    FUNC_SMBUS_WRITE_BYTE = 0x00040000,
    FUNC_SMBUS_READ_BYTE_DATA = 0x00080000,
    FUNC_SMBUS_WRITE_BYTE_DATA = 0x00100000,
    FUNC_SMBUS_READ_WORD_DATA = 0x00200000,
    FUNC_SMBUS_WRITE_WORD_DATA = 0x00400000,
    FUNC_SMBUS_PROC_CALL = 0x00800000,
    FUNC_SMBUS_READ_BLOCK_DATA = 0x01000000,
    FUNC_SMBUS_WRITE_BLOCK_DATA = 0x02000000,
    FUNC_SMBUS_READ_I2C_BLOCK = 0x04000000,
    FUNC_SMBUS_WRITE_I2C_BLOCK = 0x08000000,
    // Everything an adapter with a plain combined-transfer master can
    // emulate.
    FUNC_SMBUS_EMUL = FUNC_SMBUS_QUICK | FUNC_SMBUS_READ_BYTE | FUNC_SMBUS_WRITE_BYTE | FUNC_SMBUS_READ_BYTE_DATA |
                      FUNC_SMBUS_WRITE_BYTE_DATA | FUNC_SMBUS_READ_WORD_DATA | FUNC_SMBUS_WRITE_WORD_DATA |
                      FUNC_SMBUS_PROC_CALL | FUNC_SMBUS_WRITE_BLOCK_DATA | FUNC_SMBUS_READ_I2C_BLOCK |
                      FUNC_SMBUS_WRITE_I2C_BLOCK | FUNC_SMBUS_PEC,
};

// Classes of devices that driver detection may look for on an adapter.
enum : u32 {
    I2C_CLASS_HWMON = 0x0001,
    I2C_CLASS_DDC = 0x0008,
    I2C_CLASS_SPD = 0x0080,
    CLASS_DEPRECATED = 0x0100,
};

// SMBus read_write and kinds.
enum : u8 { SMBUS_WRITE = 0, SMBUS_READ = 1 };
enum : int {
    SMBUS_QUICK = 0,
    SMBUS_BYTE = 1,
    SMBUS_BYTE_DATA = 2,
    SMBUS_WORD_DATA = 3,
    SMBUS_PROC_CALL = 4,
    SMBUS_BLOCK_DATA = 5,
    SMBUS_I2C_BLOCK_OLD = 6,
    SMBUS_BLOCK_PROC_CALL = 7,
    SMBUS_I2C_BLOCK_DATA = 8,
};
constexpr unsigned SMBUS_BLOCK_MAX = 32;

// A byte, a word, or a block (count in byte 0); room for the PEC byte.
union i2c_smbus_payload {
    u8 byte;
    u16 word;
    u8 block[SMBUS_BLOCK_MAX + 2];
};
static_assert(sizeof(i2c_smbus_payload) == 34);

struct i2c_xfer_ops {
    int (*master_xfer)(i2c_adapter* adapter, i2c_segment* segments, int count);
    int (*smbus_xfer)(i2c_adapter* adapter, u16 address, u16 flags, char read_write, u8 command, int kind,
                      i2c_smbus_payload* payload);
    u32 (*functionality)(i2c_adapter* adapter);
};

struct i2c_recovery_info {
    int (*recover_bus)(i2c_adapter* adapter);
    int (*get_scl)(i2c_adapter* adapter);
    void (*set_scl)(i2c_adapter* adapter, int level);
    int (*get_sda)(i2c_adapter* adapter);
    void (*prepare_recovery)(i2c_recovery_info* info);
    void (*unprepare_recovery)(i2c_recovery_info* info);
    int scl_gpio;
    int sda_gpio;
};

struct i2c_adapter {
    module* owner;
    u32 class_;
    const i2c_xfer_ops* ops;
    void* ops_data;
    rt_mutex xfer_lock;  // guards: traffic on the bus tree (only the root's is taken)
    int timeout;         // jiffies
    int retries;
    device dev;
    int number;
    char name[48];
    completion released;
    ::mutex userspace_clients_lock;  // guards: userspace_clients
    list_link userspace_clients;
    i2c_recovery_info* recovery;
};

struct i2c_client {
    u16 flags;
    u16 address;
    char name[20];
    i2c_adapter* adapter;
    device dev;
    int irq;
    list_link link;
};

struct i2c_id_entry {
    char name[20];
    unsigned long driver_data;
};

struct i2c_board_info {
    char type[20];
    u16 flags;
    u16 addr;
    void* platform_data;
    void** archdata;
    void* of_node;
    int irq;
};

struct i2c_board_entry {
    list_link link;
    int busnum;
    i2c_board_info info;
};

struct i2c_driver {
    u32 class_;
    int (*attach_adapter)(i2c_adapter* adapter);
    int (*probe)(i2c_client* client, const i2c_id_entry* id);
    int (*remove)(i2c_client* client);
    void (*shutdown)(i2c_client* client);
    void (*alert)(i2c_client* client, unsigned data);
    int (*command)(i2c_client* client, unsigned cmd, void* arg);
    device_driver driver;
    const i2c_id_entry* id_table;
    int (*detect)(i2c_client* probe_client, i2c_board_info* info);
    const u16* address_list;
    list_link detected_clients;
};

constexpr u16 ADDR_LIST_END = 0xfffe;

static inline i2c_adapter* to_i2c_adapter(device* d) { return container_of(d, i2c_adapter, dev); }
static inline i2c_client* to_i2c_client(device* d) { return container_of(d, i2c_client, dev); }
static inline i2c_driver* to_i2c_driver(device_driver* d) { return container_of(d, i2c_driver, driver); }
static inline void* i2c_get_clientdata(const i2c_client* c) { return dev_get_drvdata(&c->dev); }
static inline void i2c_set_clientdata(i2c_client* c, void* data) { dev_set_drvdata(&c->dev, data); }
static inline void* i2c_get_adapdata(const i2c_adapter* a) { return dev_get_drvdata(&a->dev); }
static inline void i2c_set_adapdata(i2c_adapter* a, void* data) { dev_set_drvdata(&a->dev, data); }

extern "C" {
extern bus_type i2c_bus_type;
extern const device_type i2c_adapter_type;
extern const device_type i2c_client_type;
extern list_link __i2c_board_list;
extern rw_semaphore __i2c_board_lock;
extern int __i2c_first_dynamic_bus_num;

int i2c_add_adapter(i2c_adapter* adapter);
int i2c_add_numbered_adapter(i2c_adapter* adapter);
void i2c_del_adapter(i2c_adapter* adapter);
i2c_adapter* i2c_get_adapter(int number);
void i2c_put_adapter(i2c_adapter* adapter);
i2c_adapter* i2c_verify_adapter(device* dev);
i2c_client* i2c_verify_client(device* dev);
void i2c_lock_adapter(i2c_adapter* adapter);
void i2c_unlock_adapter(i2c_adapter* adapter);
int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data));
void i2c_clients_command(i2c_adapter* adapter, unsigned cmd, void* arg);
// The adapter at the top of the adapter's mux tree.
i2c_adapter* i2c_root_adapter(i2c_adapter* adapter);
// -EBUSY when a client with this address sits on the adapter's tree (above
// or below it); `bound_only`: count only clients a driver is bound to.
int i2c_check_addr_busy(i2c_adapter* adapter, u16 address, bool bound_only);

i2c_client* i2c_new_device(i2c_adapter* adapter, const i2c_board_info* info);
i2c_client* i2c_new_dummy(i2c_adapter* adapter, u16 address);
i2c_client* i2c_new_probed_device(i2c_adapter* adapter, i2c_board_info* info, const u16* address_list,
                                  int (*probe)(i2c_adapter* adapter, u16 address));
int i2c_probe_func_quick_read(i2c_adapter* adapter, u16 address);
void i2c_unregister_device(i2c_client* client);
i2c_client* i2c_use_client(i2c_client* client);
void i2c_release_client(i2c_client* client);

int i2c_register_driver(module* owner, i2c_driver* driver);
void i2c_del_driver(i2c_driver* driver);

int i2c_transfer(i2c_adapter* adapter, i2c_segment* segments, int count);
int __i2c_transfer(i2c_adapter* adapter, i2c_segment* segments, int count);
int i2c_master_send(const i2c_client* client, const char* buffer, int count);
int i2c_master_recv(const i2c_client* client, char* buffer, int count);

int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned count);

int i2c_recover_bus(i2c_adapter* adapter);
int i2c_generic_scl_recovery(i2c_adapter* adapter);
int i2c_generic_gpio_recovery(i2c_adapter* adapter);

void i2c_transfer_trace_reg();
void i2c_transfer_trace_unreg();

// SMBus.
int i2c_smbus_xfer(i2c_adapter* adapter, u16 address, u16 flags, char read_write, u8 command, int kind,
                   i2c_smbus_payload* payload);
int i2c_smbus_read_byte(const i2c_client* client);
int i2c_smbus_write_byte(const i2c_client* client, u8 value);
int i2c_smbus_read_byte_data(const i2c_client* client, u8 command);
int i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value);
int i2c_smbus_read_word_data(const i2c_client* client, u8 command);
int i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value);
int i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values);
int i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);
int i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values);
int i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values);

// Multiplexer segments.
i2c_adapter* i2c_add_mux_adapter(i2c_adapter* parent, device* mux_device, void* mux_priv, u32 force_nr,
                                 u32 chan_id, u32 class_,
                                 int (*select)(i2c_adapter* parent, void* mux_priv, u32 chan_id),
                                 int (*deselect)(i2c_adapter* parent, void* mux_priv, u32 chan_id));
void i2c_del_mux_adapter(i2c_adapter* child);
}

// Registers an I2C driver of the calling module (THIS_MODULE).
#define i2c_add_driver(driver) i2c_register_driver(THIS_MODULE, (driver))
