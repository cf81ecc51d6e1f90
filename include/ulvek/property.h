// Device properties: named configuration values from a device's firmware
// description. This board describes no device in firmware, so no property
// is ever present and drivers use their defaults or platform data.
#pragma once

#include <ulvek/types.h>

struct device;
struct fwnode_handle;

extern "C" {
bool device_property_present(device* dev, const char* propname);
int device_property_read_u8_array(device* dev, const char* propname, u8* val, size_t nval);
int device_property_read_u16_array(device* dev, const char* propname, u16* val, size_t nval);
int device_property_read_u32_array(device* dev, const char* propname, u32* val, size_t nval);
int device_property_read_u64_array(device* dev, const char* propname, u64* val, size_t nval);
int device_property_read_string_array(device* dev, const char* propname, const char** val, size_t nval);
int device_property_read_string(device* dev, const char* propname, const char** val);

bool fwnode_property_present(fwnode_handle* fwnode, const char* propname);
int fwnode_property_read_u8_array(fwnode_handle* fwnode, const char* propname, u8* val, size_t nval);
int fwnode_property_read_u16_array(fwnode_handle* fwnode, const char* propname, u16* val, size_t nval);
int fwnode_property_read_u32_array(fwnode_handle* fwnode, const char* propname, u32* val, size_t nval);
int fwnode_property_read_u64_array(fwnode_handle* fwnode, const char* propname, u64* val, size_t nval);
int fwnode_property_read_string_array(fwnode_handle* fwnode, const char* propname, const char** val, size_t nval);
int fwnode_property_read_string(fwnode_handle* fwnode, const char* propname, const char** val);

fwnode_handle* device_get_next_child_node(device* dev, fwnode_handle* child);
unsigned device_get_child_node_count(device* dev);
void fwnode_handle_put(fwnode_handle* fwnode);
}

static inline int device_property_read_u32(device* dev, const char* propname, u32* val) {
    return device_property_read_u32_array(dev, propname, val, 1);
}

#define device_for_each_child_node(dev, child) \
    for (child = device_get_next_child_node(dev, nullptr); child; child = device_get_next_child_node(dev, child))
