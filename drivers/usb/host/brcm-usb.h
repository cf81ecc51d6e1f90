// The chip's USB glue shared by its EHCI and OHCI controllers
// (ehci-brcm.cpp): probe and remove of a controller's platform device with
// the "usb" clock.
#pragma once

#include <ulvek/platform_device.h>
#include <ulvek/usb/hcd.h>

extern "C" [[nodiscard]] int brcm_usb_probe(platform_device* pdev, const char* name, const hc_driver* drv);
extern "C" int brcm_usb_remove(platform_device* pdev);
// A controller's side of a system sleep: its interrupt line and the
// clock off (the controller not reachable), and back on.
extern "C" void brcm_usb_suspend(usb_hcd* hcd);
extern "C" void brcm_usb_resume(usb_hcd* hcd);
