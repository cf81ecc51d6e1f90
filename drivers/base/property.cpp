// Device properties without a firmware description of devices: nothing is
// present, every read fails with ENXIO and leaves the output alone.
#include <ulvek/errno.h>
#include <ulvek/property.h>

// Constant stubs for the device and fwnode property calls. No argument is looked at, so null
// pointers and zero lengths get the same answers as real ones, and no state or locking is
// involved. A caller that skips the presence check and reads directly still learns from -ENXIO
// that there is no value.
bool device_property_present(device*, const char*) { return false; }
int device_property_read_u8_array(device*, const char*, u8*, size_t) { return -ENXIO; }
int device_property_read_u16_array(device*, const char*, u16*, size_t) { return -ENXIO; }
int device_property_read_u32_array(device*, const char*, u32*, size_t) { return -ENXIO; }
int device_property_read_u64_array(device*, const char*, u64*, size_t) { return -ENXIO; }
int device_property_read_string_array(device*, const char*, const char**, size_t) { return -ENXIO; }
int device_property_read_string(device*, const char*, const char**) { return -ENXIO; }

bool fwnode_property_present(fwnode_handle*, const char*) { return false; }
int fwnode_property_read_u8_array(fwnode_handle*, const char*, u8*, size_t) { return -ENXIO; }
int fwnode_property_read_u16_array(fwnode_handle*, const char*, u16*, size_t) { return -ENXIO; }
int fwnode_property_read_u32_array(fwnode_handle*, const char*, u32*, size_t) { return -ENXIO; }
int fwnode_property_read_u64_array(fwnode_handle*, const char*, u64*, size_t) { return -ENXIO; }
int fwnode_property_read_string_array(fwnode_handle*, const char*, const char**, size_t) { return -ENXIO; }
int fwnode_property_read_string(fwnode_handle*, const char*, const char**) { return -ENXIO; }

// A child walk ends at its first call, in agreement with the count of 0 below.
fwnode_handle* device_get_next_child_node(device*, fwnode_handle*) { return nullptr; }
unsigned device_get_child_node_count(device*) { return 0; }
// The walk above hands out no node, so there is no reference to drop.
void fwnode_handle_put(fwnode_handle*) {}
