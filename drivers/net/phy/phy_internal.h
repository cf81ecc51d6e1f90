// Shared inside the PHY library.
#pragma once

#include <ulvek/phy.h>

// "Generic PHY" and "Generic 10G PHY": bound to a PHY no other driver
// claims when it is attached, never matched by identifier.
extern phy_driver genphy_driver[2];
