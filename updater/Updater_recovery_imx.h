// Recovery and fingerprint of i.MX parts: a live loader written into the
// chip's RAM through its boot ROM's serial download protocol, then reached on
// USB like a device in its loader.
#pragma once

#include "common/vError.h"
#include "updater/Updater.h"

#include <cstdint>
#include <string>

class BirdFile;
class UpdaterDisplayInterface;

// The live loader of the image chosen for serial (0: the default one) is
// started and asked for the chip's four identifier words; with reset_after
// the device leaves the loader again.
bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater, std::string port, uint32_t serial,
                          std::string bird_file, Fingerprint &out, bool reset_after);
// Writes the image's loader blocks through the boot ROM on port ("USB": the
// ROM's HID device, else a serial device path) and starts the loader:
// vErrNotReady when the ROM cannot be opened, vErrConnection when a block
// was not taken.
vErr _transfer_recovery_loader(UpdaterDisplayInterface &display, BirdFile &image, std::string port);
// The firmware stage through the live loader, found on USB as the default
// device or as serial, ending with the reboot.
bool _recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, uint32_t serial, bool use_uei_bytes);
