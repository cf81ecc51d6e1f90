// One connector of the chip's USB host block. EHCI port n and OHCI port n
// are the same connector: the EHCI port's owner bit says which controller
// sees the device plugged in (companion routing).
#pragma once

#include <functional>

#include "media/usb_device.h"

namespace sim {

class UsbRootPort : public UsbSocket {
public:
    // Told of every plug and unplug, so that the owning controller raises
    // its connect change.
    void set_listener(std::function<void()> f) { changed_ = std::move(f); }
    // Told when the device signals resume; the controller that owns the
    // connector decides whether it hears it.
    void set_wake_listener(std::function<void()> f) { woken_ = std::move(f); }

    void plug(UsbDevice* dev) override {
        if (dev == dev_) return;
        dev_ = dev;
        if (dev) dev->set_home(this);
        if (changed_) changed_();
    }
    UsbDevice* device() const override { return dev_; }
    void resume_signalled() override {
        if (woken_) woken_();
    }

private:
    UsbDevice* dev_ = nullptr;
    std::function<void()> changed_, woken_;
};

}  // namespace sim
