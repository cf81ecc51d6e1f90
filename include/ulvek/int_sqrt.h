// Integer square root.
#pragma once

extern "C" unsigned long int_sqrt(unsigned long x);
