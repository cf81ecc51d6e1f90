// The key-retention service.
#pragma once

extern "C" {
void key_init();
}
