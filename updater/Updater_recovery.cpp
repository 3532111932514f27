// Chip fingerprints and recovery of devices whose firmware no longer runs.
#include "updater/Updater.h"

#include "common/vTime.h"
#include "store/BirdFile.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/Updater_recovery_imx.h"
#include "updateserver/UpdateServerRequest.h"

#include <stdexcept>

namespace {

const uint32_t RECOVERY_BAUD = 115200;
const uint8_t CHIP_IMX = 1;

} // namespace

bool Updater::Get_Fingerprint(Fingerprint &out, std::string port, uint32_t serial, std::string bird_file,
                              uint32_t, bool reset_after)
{
    chip_kind = CHIP_IMX;
    return _get_fingerprint_imx(display, *this, port, serial, bird_file, out, reset_after);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string bird_file, bool)
{
    (void)baud;
    uint32_t start = vTime_GetMSTicks();
    Fingerprint fp = {0, 0, 0, 0};
    if (!Get_Fingerprint(fp, port, serial, bird_file, RECOVERY_BAUD, false)) {
        display.message(UpdaterDisplayInterface::error, "Could not get Device Identifier");
        return false;
    }
    uint32_t recovery_build = build;
    if (bird_file.empty()) {
        if (!UpdateServerRequest::GetRecoveryInfo(fp.data(), serial, recovery_build, server_url)) {
            display.message(UpdaterDisplayInterface::error,
                            "Failed to retrieve recovery information from Velquire server");
            return false;
        }
        if (build != 0)
            recovery_build = build;
    }
    BirdFile image;
    try {
        image = load_bird("Recovering", bird_file, serial, recovery_build, true);
    } catch (const std::runtime_error &) {
        display.message(UpdaterDisplayInterface::error, "Failed to load bird file");
        return false;
    }
    if (image.has_serial_offsets()) {
        display.message(UpdaterDisplayInterface::error, "Updater does not support offline recovery");
        return false;
    }
    bool result;
    switch (chip_kind) {
    case CHIP_IMX:
        result = _recover_firmware_imx(display, image, serial, use_uei_bytes);
        break;
    default:
        display.message(UpdaterDisplayInterface::error, "Unknown device");
        result = false;
    }
    display.message(UpdaterDisplayInterface::info, "Update time: %.4f sec", (vTime_GetMSTicks() - start) / 1000.0);
    return result;
}
