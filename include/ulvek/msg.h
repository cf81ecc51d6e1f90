// System V message queues: the default limits.
#pragma once

constexpr unsigned MSGMAX = 8192;   // largest message, bytes
constexpr unsigned MSGMNB = 16384;  // default queue size, bytes
constexpr unsigned MSGMNI = 32000;  // most queues
