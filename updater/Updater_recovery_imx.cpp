/*
 * Recovers i.MX parts by loading a live loader and then talking to it over USB.
 * `_transfer_recovery_loader` opens the boot ROM over HID or a serial port, writes the image's
 * loader blocks and jumps to the entry address. `_get_fingerprint_imx` picks an image (an explicit
 * file, the store's latest download, or a fresh download), loads it, connects by serial number and
 * reads the four identifier words. `_recover_firmware_imx` expects the loader to be running
 * already, finds it on USB and hands the firmware stage to `_transfer_firmware`.
 */
#include "updater/Updater_recovery_imx.h"

#include "common/Log.h"
#include "common/vUEI.h"
#include "common/vTime.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterSteps.h"

#include <memory>
#include <stdexcept>

using Velquire::Corvantis::Module;
using Velquire::Corvantis::SystemClass;

namespace {

// With 1000 ms per round, the device gets about 15 seconds to appear on USB, not counting the time
// spent in the connect calls.
const int CONNECT_ROUNDS = 15;
const uint32_t CONNECT_ROUND_MS = 1000;
// The system option holding the chip's identifier words (subindex 0 to 3).
const uint8_t OPTION_IDENTIFIER = 39;

// The loader's transport for the port the user named.
SDPLoader_Interface *_sdp_transport(const std::string &port)
{
    // Only the exact string "USB" selects the HID transport; any other value, including an empty
    // one, is opened as a serial device path.
    if (port == "USB")
        return new HID_SDPLoader(HID_SDPLoader::VENDOR_ID, HID_SDPLoader::PRODUCT_ID);
    return new Serial_SDPLoader(port);
}

} // namespace

vErr _transfer_recovery_loader(UpdaterDisplayInterface &, BirdFile &image, std::string port)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    SDPLoader_Interface *transport = _sdp_transport(port);
    // When the loader refuses the transport, the transport is deleted here and the call ends with
    // vErrNotReady.
    if (!transport || !loader.setLoader(transport)) {
        delete transport;
        return vErrNotReady;
    }
    if (loader.init() != 0)
        return vErrNotReady;
    int number = 0;
    for (const BirdBlock &block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
        // Blocks of 3 bytes or fewer are skipped but still counted, so the logged number stays the
        // block's position among the loader blocks.
        if (block.length > 3) {
            std::vector<uint8_t> code(block.Code(), block.Code() + block.CodeLength());
            uint32_t address = block.address;
            Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, code.size(), int(address));
            if (loader.writeLoader(code, address) != SDPLoader::LOADER_OK)
                return vErrConnection;
        }
        number++;
    }
    // Only the first entry-address block is used, and only when it is longer than 3 bytes;
    // otherwise the loader starts at the default address.
    uint32_t start = BirdFile::DEFAULT_ENTRY_ADDRESS;
    std::vector<BirdBlock> entry = image.FindBlocks(BirdFile::BLOCK_ENTRY_ADDRESS);
    if (!entry.empty() && entry.front().length > 3)
        start = vUEI_RetrieveInt(entry.front().data);
    loader.startLoader(start);
    return vErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface &display, Updater &updater, std::string port, uint32_t serial,
                          std::string bird_file, Fingerprint &out, bool reset_after)
{
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.Get_StorePath(), "_get_fingerprint_imx");
    if (!store)
        return false;
    // Serial 0 becomes UNKNOWN_DEVICE_SERIAL before the lookup, so the default recovery image's
    // store entry is the one searched.
    if (serial == 0)
        serial = UNKNOWN_DEVICE_SERIAL;
    UpdaterStoreItem entry;
    bool found = store->FindDevice(serial, &entry);

    std::string name;
    if (!bird_file.empty()) {
        if (serial == UNKNOWN_DEVICE_SERIAL) {
            display.message(UpdaterDisplayInterface::error,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (!found) {
        // Download messages are muted here. The returned build names the file, for example build
        // 1234 gives "1234.bird". The store is then searched again, because the download can
        // create the entry.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            name = std::to_string(build) + ".bird";
            found = store->FindDevice(serial, &entry);
        }
        display.mute_messages(false);
    } else {
        // A missing LATEST_DOWNLOAD attribute gives an empty name, so reading the image then
        // depends on how ReadBirdFile handles "".
        name = entry.attributes.GetString("LATEST_DOWNLOAD", "");
    }

    BirdFile image;
    try {
        // A runtime_error from reading the image, or from having no image at all, is logged and
        // ends the call with false.
        if (!bird_file.empty())
            image = BirdFile(bird_file);
        else if (found)
            image = entry.ReadBirdFile(name);
        else
            throw std::runtime_error("No recovery image for " + std::to_string(serial));
    } catch (const std::runtime_error &e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, port) != vErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module device(0, 0);
    if (_disableEther(device, display) != vErrNone)
        return false;
    if (!_discover_and_connect_rounds(device, linkTypeUSB, serial)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&device, 0);
    for (uint8_t j = 0; j < 4; j++) {
        // The words are stored in reverse order: subindex 0 goes to out[3] and subindex 3 goes to
        // out[0].
        if (system.getUEI32(OPTION_IDENTIFIER, j, &out[3 - j]) != vErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    if (reset_after)
        system.reset();
    return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface &display, BirdFile &image, uint32_t serial, bool use_uei_bytes)
{
    Module device(0, 0);
    bool ok = _disableEther(device, display) == vErrNone;
    if (ok) {
        // Each round tries the default serial first and then the given one, so a loader that
        // reports either serial is accepted.
        for (int round = 0; round < CONNECT_ROUNDS; round++) {
            if (device.discoverAndConnect(linkTypeUSB, UNKNOWN_DEVICE_SERIAL) == vErrNone && device.isConnected())
                break;
            if (device.discoverAndConnect(linkTypeUSB, serial) == vErrNone && device.isConnected())
                break;
            vTime_MSSleep(CONNECT_ROUND_MS);
        }
        if (!device.isConnected()) {
            display.message(UpdaterDisplayInterface::error, "Could not connect to device");
            return false;
        }
        // through_router is false because recovery always reaches the device directly over USB.
        ok = _transfer_firmware(display, device, image, false, use_uei_bytes) == vErrNone;
    }
    if (!ok)
        display.message(UpdaterDisplayInterface::error, "Failed to transfer firmware");
    return ok;
}
