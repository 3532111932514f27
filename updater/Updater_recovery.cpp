// Chip fingerprints and recovery of devices whose firmware no longer runs:
// through the chip's boot ROM, as the device's own firmware cannot answer.
#include "updater/Updater.h"

#include "common/Log.h"
#include "common/vError.h"
#include "common/vTime.h"
#include "recovery/NXPSerial.h"
#include "store/BirdFile.h"
#include "updateserver/UpdateServerRequest.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/Updater_recovery_imx.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// The chip kinds Get_Fingerprint leaves for Recover_Firmware.
const uint8_t CHIP_IMX = 1;
const uint8_t CHIP_LPC = 2;
// Bytes staged in RAM per copy to flash.
const uint32_t PIECE_SIZE = 4096;
const uint32_t LAST_SECTOR = NXPSerialClass::SECTOR_COUNT - 1;

bool _get_fingerprint_lpc(const std::string &port, uint32_t baud, Fingerprint &out)
{
    NXPSerialClass chip;
    vErr err = chip.Connect(port, baud);
    if (err != vErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = chip.Sync();
    if (err != vErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", int(err));
        return false;
    }
    // Left with echo on, as a chip fresh from reset is: the next session assumes it.
    if (!chip.Echo())
        chip.SetEcho(true);
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.GetDeviceID() != vErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(chip.DeviceID(), chip.DeviceID() + 4, out.begin());
    return true;
}

// Stages one piece in RAM and copies it into flash at address. The piece is
// padded with erased bytes (0xFF) up to the copy size, so that the flash
// past the end of the code stays erased rather than taking stale RAM bytes.
bool _write_piece(NXPSerialClass &chip, const uint8_t *code, uint32_t size, uint32_t address)
{
    const uint32_t length = NXPSerialClass::CopyLength(size);
    std::vector<uint8_t> staged(length, 0xFF);
    std::memcpy(staged.data(), code, size);
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(size), address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(size), ram);
    if (chip.Write(ram, length, staged.data()) != vErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    const uint32_t first = NXPSerialClass::SectorFromAddress(address);
    const uint32_t last = NXPSerialClass::SectorFromAddress(address + size - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
    if (chip.Prepare(first, last) != vErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(length), ram, address);
    if (chip.CopyToFlash(address, ram, length) != vErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface &display, BirdFile &image, std::string &port, uint32_t baud,
                           Fingerprint &)
{
    NXPSerialClass chip;
    if (chip.Connect(port, baud) != vErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (chip.Unlock() != vErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (chip.Prepare(0, LAST_SECTOR) != vErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (chip.Erase(0, LAST_SECTOR) != vErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    // Echo off for the bulk transfer: half the bytes on the line. Should the
    // chip refuse, the transfer goes on with its echo read back.
    chip.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path().c_str());
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The blocks before the 4-byte end marker: with the marker, one less than
    // the firmware blocks; an image without one has all of them written.
    const int count = int(std::find_if(blocks.begin(), blocks.end(),
                                       [](const BirdBlock &b) { return b.CodeLength() == 4; }) -
                          blocks.begin());
    int number = 0;
    int total = 0;
    for (const BirdBlock &block : blocks) {
        const uint32_t size = block.CodeLength();
        if (size == 4)
            break; // the end marker: it and anything after it stay unwritten
        number++;
        display.message(UpdaterDisplayInterface::info, "Transferring firmware block %d of %d, %d bytes", number,
                        count, int(size));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(size),
                 block.address);
        uint32_t address = block.address;
        uint32_t offset = 0;
        while (offset < size) {
            const uint32_t piece = std::min(PIECE_SIZE, size - offset);
            if (!_write_piece(chip, block.Code() + offset, piece, address)) {
                display.display_progress(false);
                return false;
            }
            address += piece;
            offset += piece;
            display.update_progress(double(offset) / double(size), nullptr);
        }
        display.display_progress(false);
        total += int(offset);
    }
    display.message(UpdaterDisplayInterface::info, "Transferred %d blocks, %d total bytes", count, total);
    const vErr err = chip.SetEcho(true);
    if (err != vErrNone) {
        display.message(UpdaterDisplayInterface::error, "Recovery Error transfering data to device ==> [%d, %s]",
                        int(err), vError_GetErrorText(err));
        return true;
    }
    display.message(UpdaterDisplayInterface::info, "Rebooting Device");
    chip.ExecuteFrom(0);
    return true;
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint &out, std::string port, uint32_t serial, std::string bird_file,
                              uint32_t baud, bool reset_after)
{
    if (_get_fingerprint_lpc(port, baud, out)) {
        chip_kind = CHIP_LPC;
        return true;
    }
    chip_kind = CHIP_IMX;
    return _get_fingerprint_imx(display, *this, port, serial, bird_file, out, reset_after);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string bird_file, bool)
{
    const uint32_t start_ms = vTime_GetMSTicks();
    Fingerprint fp = {0, 0, 0, 0};
    if (!Get_Fingerprint(fp, port, serial, bird_file, 115200, false)) {
        display.message(UpdaterDisplayInterface::error, "Could not get Device Identifier");
        return false;
    }
    uint32_t recovery_build = 0;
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
    bool result = false;
    if (chip_kind == CHIP_LPC) {
        image.DecodeFirmwareBlocks(fp.data());
        result = _recover_firmware_lpc(display, image, port, baud, fp);
    } else if (chip_kind == CHIP_IMX) {
        result = _recover_firmware_imx(display, image, serial, use_uei_bytes);
    } else {
        display.message(UpdaterDisplayInterface::error, "Unknown device");
    }
    display.message(UpdaterDisplayInterface::info, "Update time: %.4f sec",
                    double(vTime_GetMSTicks() - start_ms) / 1000.0);
    return result;
}
