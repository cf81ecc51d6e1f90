// The SPI core's own calls between its files.
#pragma once

#include <ulvek/spi.h>

// The message queue of a master that leaves message handling to the core.
__must_check int spi_master_initialize_queue(spi_master* master);
__must_check int spi_destroy_queue(spi_master* master);
__must_check int spi_start_queue(spi_master* master);
__must_check int spi_stop_queue(spi_master* master);

// The shared buffer of spi_write_then_read (allocated at start-up).
__must_check int spi_buffer_init();
void spi_buffer_exit();
