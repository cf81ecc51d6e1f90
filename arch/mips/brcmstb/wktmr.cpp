// The wake-up timer read as a stopwatch: a seconds counter and a prescaler
// that counts the 27 MHz ticks of the current second down.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>

// The two registers are read in sequence; a prescaler value of a full
// second or more is a reading taken while it reloads, so read again.
void wktmr_read(wktmr_time* t) {
    u32 sec, pre;
    do {
        sec = BDEV_RD(BCHP_WKTMR_COUNTER);
        pre = BDEV_RD(BCHP_WKTMR_PRESCALER_VAL);
    } while (pre >= WKTMR_FREQ);
    t->sec = sec;
    t->pre = WKTMR_FREQ - pre;
}

// Ticks since `start`, modulo 2^32 (wraps after about 159 seconds).
u32 wktmr_elapsed(const wktmr_time* start) {
    wktmr_time now;
    wktmr_read(&now);
    return (now.sec - start->sec) * WKTMR_FREQ + now.pre - start->pre;
}
