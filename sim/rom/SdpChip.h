// One simulated i.MX chip, shared between its boot ROM on a serial line
// (SdpRomSim, its own thread) and the live loader it starts on the emulated
// USB bus (UsbSim, the bus's threads): which of the two runs, and how the ROM
// starts and stops the loader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace cvsim {

struct SdpChip {
    enum State : int {
        Rom,       // the boot ROM answers on its line
        Loader,    // a live loader runs from RAM and is on the USB bus
        Firmware,  // the loader wrote firmware and rebooted into it
        Hung,      // the ROM jumped where no code was written
    };
    std::atomic<int> state{Rom};
    // Set by the ROM before start_loader: the bus model enters its loader
    // the next time the host talks to it.
    std::atomic<bool> enter_loader{false};
    // Puts the live loader on the bus with this serial number (set by the USB side).
    std::function<void(uint32_t serial)> start_loader;
    // Takes it off the bus (a power cycle).
    std::function<void()> stop_loader;
};

}  // namespace cvsim
