// Thread flag updates: atomic, since another CPU may set a flag of a
// running task (a reschedule request) at any time.
#include <asm/bitops.h>
#include <asm/thread_info.h>

void set_ti_flag(thread_info* ti, int bit) {
    set_bit(static_cast<unsigned long>(bit), reinterpret_cast<volatile unsigned long*>(&ti->flags));
}

void clear_ti_flag(thread_info* ti, int bit) {
    clear_bit(static_cast<unsigned long>(bit), reinterpret_cast<volatile unsigned long*>(&ti->flags));
}
