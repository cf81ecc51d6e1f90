// What the test screen driver modtest_con exports: its driver table and
// the record of what it was asked to draw.
#pragma once

#include <ulvek/types.h>

struct consw;

constexpr unsigned MODTEST_CON_COLS = 40;
constexpr unsigned MODTEST_CON_ROWS = 12;
// Consoles 0 to 2 are recorded (it takes 1 and 2).
constexpr unsigned MODTEST_CON_SCREENS = 3;

struct modtest_con_drawn {
    unsigned inits, deinits, debug_entries;
    unsigned cells;  // drawn through putc and putcs, on any console
    u16 screen[MODTEST_CON_SCREENS][MODTEST_CON_ROWS][MODTEST_CON_COLS];
};

extern "C" {
extern const consw modtest_con;
extern modtest_con_drawn modtest_con_record;
}
