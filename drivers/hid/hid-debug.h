// The name tables of the HID debugging files.
#pragma once

namespace hid_names {

struct name_entry {
    unsigned id;
    const char* name;
};

// The code names of one input event type.
struct code_table {
    unsigned type;
    const name_entry* names;
    unsigned count;
};

// A usage page, with the names of some of its usage ids.
struct page_table {
    unsigned page;
    const char* name;
    const name_entry* usages;
    unsigned count;
};

const code_table* code_tables(unsigned* n);
const page_table* pages(unsigned* n);

}  // namespace hid_names
