// SPI: controllers (masters), the devices on their chip selects, drivers
// bound to those devices by name, and messages of transfers submitted to a
// device synchronously or asynchronously. A master that leaves message
// handling to the core gets a queue served by a message pump.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/device.h>
#include <ulvek/kthread.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/scatterlist.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct spi_device;
struct spi_message;
struct spi_transfer;

constexpr size_t SPI_NAME_SIZE = 32;

// Device mode word.
enum : u16 {
    SPI_CPHA = 0x01,
    SPI_CPOL = 0x02,
    SPI_MODE_0 = 0,
    SPI_MODE_1 = SPI_CPHA,
    SPI_MODE_2 = SPI_CPOL,
    SPI_MODE_3 = SPI_CPOL | SPI_CPHA,
    SPI_CS_HIGH = 0x04,
    SPI_LSB_FIRST = 0x08,
    SPI_3WIRE = 0x10,
    SPI_LOOP = 0x20,
    SPI_NO_CS = 0x40,
    SPI_READY = 0x80,
    SPI_TX_DUAL = 0x100,
    SPI_TX_QUAD = 0x200,
    SPI_RX_DUAL = 0x400,
    SPI_RX_QUAD = 0x800,
};

// Controller constraints (spi_master::flags).
enum : u16 {
    SPI_MASTER_HALF_DUPLEX = 0x01,
    SPI_MASTER_NO_RX = 0x02,
    SPI_MASTER_NO_TX = 0x04,
    SPI_MASTER_MUST_RX = 0x08,
    SPI_MASTER_MUST_TX = 0x10,
};

constexpr u32 SPI_BPW_MASK(unsigned bits) { return 1u << (bits - 1); }

struct spi_master {
    device dev;
    list_link list;
    s16 bus_num;
    u16 num_chipselect;
    u16 dma_alignment;  // for the controller driver
    u16 mode_bits;
    u32 bits_per_word_mask;
    u32 min_speed_hz;
    u32 max_speed_hz;
    u16 flags;
    spinlock bus_lock_spinlock;  // guards: bus_lock_flag against handing messages to transfer
    ::mutex bus_lock_mutex;      // serialises synchronous callers and the bus-lock holder
    bool bus_lock_flag;
    int (*setup)(spi_device* spi);
    int (*transfer)(spi_device* spi, spi_message* msg);
    void (*cleanup)(spi_device* spi);
    bool (*can_dma)(spi_master* master, spi_device* spi, spi_transfer* xfer);
    bool queued;
    kthread_worker kworker;
    task_struct* kworker_task;
    kthread_work pump_messages;
    spinlock queue_lock;  // guards: queue, cur_msg and the pump flags below
    list_link queue;
    spi_message* cur_msg;
    bool idling, busy, running, rt, auto_runtime_pm, cur_msg_prepared, cur_msg_mapped;
    completion xfer_completion;
    u32 max_dma_len;
    int (*prepare_transfer_hardware)(spi_master* master);
    int (*transfer_one_message)(spi_master* master, spi_message* msg);
    int (*unprepare_transfer_hardware)(spi_master* master);
    int (*prepare_message)(spi_master* master, spi_message* msg);
    int (*unprepare_message)(spi_master* master, spi_message* msg);
    void (*set_cs)(spi_device* spi, bool level);
    int (*transfer_one)(spi_master* master, spi_device* spi, spi_transfer* xfer);
    int* cs_gpios;
    // Devices whose DMA operations map transfers (separate DMA engines);
    // null: the controller's own device (the master's parent).
    device* dma_tx;
    device* dma_rx;
    void* dummy_rx;
    void* dummy_tx;
};

struct spi_device {
    device dev;
    spi_master* master;
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;
    u16 mode;
    int irq;
    void* controller_state;
    void* controller_data;
    char modalias[SPI_NAME_SIZE];
    int cs_gpio;
};

struct spi_board_info {
    char modalias[SPI_NAME_SIZE];
    const void* platform_data;
    void* controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u16 mode;
};

struct spi_transfer {
    const void* tx_buf;
    void* rx_buf;
    unsigned len;
    dma_addr_t tx_dma;
    dma_addr_t rx_dma;
    scatterlist_table tx_sg;
    scatterlist_table rx_sg;
    unsigned cs_change : 1;
    unsigned tx_nbits : 3;
    unsigned rx_nbits : 3;
    u8 bits_per_word;
    u16 delay_usecs;
    u32 speed_hz;
    list_link transfer_list;
};

struct spi_message {
    list_link transfers;
    spi_device* spi;
    unsigned is_dma_mapped : 1;
    void (*complete)(void* context);
    void* context;
    unsigned frame_length;
    unsigned actual_length;
    int status;
    list_link queue;
    void* state;
};

struct spi_device_id {
    char name[SPI_NAME_SIZE];
    unsigned long driver_data;
};

struct spi_driver {
    const spi_device_id* id_table;
    int (*probe)(spi_device* spi);
    int (*remove)(spi_device* spi);
    void (*shutdown)(spi_device* spi);
    int (*suspend)(spi_device* spi, pm_message_t mesg);
    int (*resume)(spi_device* spi);
    device_driver driver;
};

static inline spi_master* to_spi_master(device* dev) { return container_of(dev, spi_master, dev); }
static inline spi_device* to_spi_device(device* dev) { return container_of(dev, spi_device, dev); }
static inline spi_driver* to_spi_driver(device_driver* drv) { return container_of(drv, spi_driver, driver); }
static inline void* spi_master_get_devdata(spi_master* master) { return dev_get_drvdata(&master->dev); }
static inline spi_master* spi_master_get(spi_master* master) {
    return master && get_device(&master->dev) ? master : nullptr;
}
static inline void spi_master_put(spi_master* master) {
    if (master) put_device(&master->dev);
}
static inline void spi_dev_put(spi_device* spi) {
    if (spi) put_device(&spi->dev);
}
static inline void* spi_get_drvdata(spi_device* spi) { return dev_get_drvdata(&spi->dev); }
static inline void spi_set_drvdata(spi_device* spi, void* data) { dev_set_drvdata(&spi->dev, data); }

static inline void spi_message_init(spi_message* m) {
    *m = {};
    INIT_LIST_HEAD(&m->transfers);
    INIT_LIST_HEAD(&m->queue);
}
static inline void spi_message_add_tail(spi_transfer* t, spi_message* m) {
    list_add_tail(&t->transfer_list, &m->transfers);
}
static inline void spi_unregister_device(spi_device* spi) {
    if (spi) device_unregister(&spi->dev);
}
static inline void spi_unregister_driver(spi_driver* sdrv) {
    if (sdrv) driver_unregister(&sdrv->driver);
}

extern "C" {
extern bus_type spi_bus_type;

spi_master* spi_alloc_master(device* dev, unsigned size);
__must_check int spi_register_master(spi_master* master);
__must_check int devm_spi_register_master(device* dev, spi_master* master);
void spi_unregister_master(spi_master* master);
spi_master* spi_busnum_to_master(u16 bus_num);
__must_check int spi_master_suspend(spi_master* master);
__must_check int spi_master_resume(spi_master* master);

spi_device* spi_alloc_device(spi_master* master);
__must_check int spi_add_device(spi_device* spi);
spi_device* spi_new_device(spi_master* master, const spi_board_info* chip);
__must_check int spi_setup(spi_device* spi);
__must_check int spi_register_board_info(const spi_board_info* info, unsigned n);

__must_check int spi_register_driver(spi_driver* sdrv);
const spi_device_id* spi_get_device_id(const spi_device* sdev);

__must_check int spi_async(spi_device* spi, spi_message* message);
__must_check int spi_async_locked(spi_device* spi, spi_message* message);
__must_check int spi_sync(spi_device* spi, spi_message* message);
__must_check int spi_sync_locked(spi_device* spi, spi_message* message);
int spi_bus_lock(spi_master* master);
int spi_bus_unlock(spi_master* master);
__must_check int spi_write_then_read(spi_device* spi, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx);

spi_message* spi_get_next_queued_message(spi_master* master);
void spi_finalize_current_message(spi_master* master);
void spi_finalize_current_transfer(spi_master* master);
}
