// The rfkill core's own view of its radio-key handler.
#pragma once

int rfkill_handler_init();
void rfkill_handler_exit();
