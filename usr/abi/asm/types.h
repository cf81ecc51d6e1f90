#include <@OS@/types.h>
