/* libpcap includes this header for the bonding query it makes; the box
 * has no bonding devices, and without the query number it makes none. */
