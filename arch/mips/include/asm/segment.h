// Formatting of one 16-bit segment configuration for the debugfs "segments" file.
#pragma once

// Room for one formatted configuration and its newline.
constexpr unsigned SEGMENT_CONFIG_BUF = 64;

void build_segment_config(char* buf, unsigned int cfg);
