// Shared inside the PHY library.
#pragma once

#include <ulvek/phy.h>

// "Generic PHY" and "Generic 10G PHY": bound to a PHY no other driver
// claims when it is attached, never matched by identifier.
extern phy_driver genphy_driver[2];

// The interrupt work and the state machine's delayed work of a new PHY.
void phy_init_work(phy_device* phydev);
