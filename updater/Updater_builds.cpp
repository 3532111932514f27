// Build lists, downloads into the store and device tokens.
#include "updater/Updater.h"

#include "common/Log.h"
#include "common/vVersion.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterSteps.h"
#include "updateserver/UpdateServerRequest.h"
#include "updateserver/base64.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

// Opens the store for one operation; nothing when the store cannot be made
// (the reason is reported).
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface &display, const std::string &store_path,
                                                  const char *caller_name)
{
    // UpdaterStore's constructor reports a store that cannot be made by throwing
    // std::runtime_error; only that type is caught here, so any other exception reaches the
    // caller.
    try {
        return std::make_unique<UpdaterStore>(store_path);
    } catch (const std::runtime_error &e) {
        // caller_name is the only thing that tells apart the several operations sharing this
        // helper, so it is what the error message names.
        display.message(UpdaterDisplayInterface::error, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller_name, e.what());
        return nullptr;
    }
}

namespace {

// The download loop waits this long between spinner redraws, so the spinner turns about ten times
// a second while the worker runs.
const auto SPINNER_PERIOD = std::chrono::milliseconds(100);
// Stored images are named "<build>.bird": the local listing cuts this suffix off to get its key,
// and a download appends it to the build number.
const char *const BIRD_EXTENSION = ".bird";

// A build number typed by the user: decimal digits only, within 32 bits.
bool _parse_build_argument(const std::string &text, uint32_t &build)
{
    // The text is parsed into 64 bits so that an out-of-range number is refused rather than cut
    // down; for example "4294967296" parses to 2^32, fails the test, and leaves build unchanged.
    uint64_t value = 0;
    if (!vVersion_ParseBuild(text.c_str(), &value, true) || value > UINT32_MAX)
        return false;
    build = uint32_t(value);
    return true;
}

// True when the server lists build for the device.
bool _valid_build(uint32_t serial, uint32_t build, const char *url)
{
    // A failed request counts the same as a build the server does not list.
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url))
        return false;
    // Each entry's key is compared by its parsed number, not by its text.
    for (const auto &entry : builds)
        if (_to_build(entry.first) == build)
            return true;
    return false;
}

// Decodes a downloaded image and checks that it loads as an image at all;
// the bytes are handed back only then.
bool _decode_image(const std::string &payload, std::unique_ptr<uint8_t, decltype(&free)> &bytes, size_t &size)
{
    // size is reset first, so a failed decode leaves it at 0.
    size = 0;
    // The deleter is free, so bytes takes ownership of the buffer the decoder returns.
    bytes.reset(base64_decode(payload.data(), payload.size(), &size));
    if (!bytes)
        return false;
    // check is a throwaway object: the image is loaded only to prove that it loads. Because of the
    // &&, LoadBuffer runs only on a buffer whose header has already passed.
    BirdFile check;
    return BirdFile::VerifyHeader(bytes.get(), size) && check.LoadBuffer(bytes.get(), size);
}

} // namespace

uint32_t _to_build(const std::string &text)
{
    // build starts at 0, which is what a failed parse returns. The cast keeps the low 32 bits,
    // with no range test as in _parse_build_argument.
    uint64_t build = 0;
    if (!vVersion_ParseBuild(text.c_str(), &build))
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return uint32_t(build);
}

BuildList Updater::Get_BuildList(uint32_t serial, bool *answered)
{
    BuildList builds;
    // answered is optional and is set to false first, so every early return reports no answer. It
    // becomes true only when the list request succeeds, which lets a caller tell an empty list
    // apart from an unreachable server.
    if (answered)
        *answered = false;
    // The ping comes first, so an unreachable server and a refused list request get different
    // messages.
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(UpdaterDisplayInterface::error, "Server request failed for %s", server_url.c_str());
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, server_url))
        display.message(UpdaterDisplayInterface::error, "Failed to retrieve builds for %08X", serial);
    else if (answered)
        *answered = true;
    return builds;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial)
{
    BuildList builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem &item : items) {
        // "1234.bird" gives the key "1234"; a name without the suffix is kept whole, since find
        // returns npos and substr(0, npos) takes everything.
        std::string key = item.name.substr(0, item.name.find(BIRD_EXTENSION));
        std::string version;
        // Invalid items are still listed, with an empty version, because the emplace below runs
        // for every item.
        if (item.IsValid()) {
            std::string path = item.base + "/" + item.name;
            // The header is checked before the BirdFile is built.
            if (BirdFile::VerifyFile(path)) {
                try {
                    BirdFile bird(path);
                    if (!bird.GetVersion().empty()) {
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
                        version = bird.GetVersion();
                    }
                } catch (const std::runtime_error &e) {
                    // A header that passes over content that does not load:
                    // listed without a version.
                    Log::log(DEBUG_Updater, "%s: %s\n", path.c_str(), e.what());
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        builds.emplace(key, version);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial)
{
    std::string token;
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(UpdaterDisplayInterface::error, "Server request failed for %s", server_url.c_str());
        return token;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url)) {
        display.message(UpdaterDisplayInterface::error, "Failed to retrieve jwt for %08X", serial);
        // Cleared so that any failure returns an empty token, whatever the request left in it.
        token.clear();
    }
    return token;
}

// Returns the build that was stored, or 0 on every failure. The checks run cheapest first: the
// build text, the serial number, the server and then the store.
uint32_t Updater::Download_Firmware(uint32_t serial, std::string build_text, bool override, bool no_cal)
{
    uint32_t build = 0;
    // An empty build_text means "the server's current build"; build then stays 0 until QueryBuild
    // answers.
    if (!build_text.empty() && !_parse_build_argument(build_text, build)) {
        display.message(UpdaterDisplayInterface::error, "Build number '%s' must be an number", build_text.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::error, "Serial Number must be non-zero");
        return 0;
    }
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(UpdaterDisplayInterface::error, "Server request failed for %s", server_url.c_str());
        return 0;
    }

    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Download_Firmware");
    if (!store)
        return 0;
    UpdaterStoreItem device;
    // The first download for a device creates its store entry. AddDevice throws when the entry's
    // directory cannot be made.
    if (!store->FindDevice(serial, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serial);
        } catch (const std::runtime_error &) {
            display.message(UpdaterDisplayInterface::error, "Could not create directory for storing BIRD file");
            return 0;
        }
    }
    // Held to the end: another process's download or update of the device
    // neither changes the entry meanwhile nor has its change overwritten.
    UpdaterStoreEntryLock held;
    if (!held.Acquire(device)) {
        display.message(UpdaterDisplayInterface::error, "Store entry of device [%08X] is in use by another process",
                        serial);
        return 0;
    }
    // Read again under the lock, since the copy taken before it may predate another process's
    // change.
    store->FindDevice(serial, &device);

    std::string server_build, firmware;
    // Besides the server's build, this yields the firmware name that GetBuild needs.
    if (!UpdateServerRequest::QueryBuild(serial, server_build, firmware, server_url)) {
        display.message(UpdaterDisplayInterface::error, "No build information for device");
        return 0;
    }
    // A build the user gave is kept even when the server reports another.
    if (build_text.empty())
        build = _to_build(server_build);

    display.message(UpdaterDisplayInterface::info, "Retrieving build %u", build);
    // With override set, a build the server does not list can still be requested.
    if (override) {
        display.message(UpdaterDisplayInterface::info, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(UpdaterDisplayInterface::info, "Validating build %u with server", build);
        if (!_valid_build(serial, build, server_url.c_str())) {
            display.message(UpdaterDisplayInterface::error, "No valid build %u", build);
            return 0;
        }
        display.message(UpdaterDisplayInterface::info, "Build %u is valid", build);
    }

    // The transfer runs on a worker while this thread turns the spinner.
    const std::string build_number = std::to_string(build);
    // payload is written by the worker by reference and read here only after the join.
    std::string payload;
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker;
    try {
        // Every path in the worker sets the promise exactly once, so the wait loop below always
        // ends; an exception escaping the thread would instead terminate the program.
        worker = std::thread([&, serial, firmware, build_number, no_cal]() {
            bool ok = false;
            try {
                ok = UpdateServerRequest::GetBuild(serial, firmware, build_number, payload, server_url, no_cal);
            } catch (const std::exception &) {
                ok = false;
            }
            done.set_value(ok);
        });
    } catch (const std::system_error &) {
        done.set_value(false);
    }
    display.update_spinner(true, "Downloading");
    while (result.wait_for(SPINNER_PERIOD) != std::future_status::ready)
        display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    bool downloaded = result.get();
    if (!downloaded)
        display.message(UpdaterDisplayInterface::error, "Download failed");
    // Joined before payload is used and before worker leaves scope: destroying a joinable
    // std::thread terminates the program.
    if (worker.joinable())
        worker.join();

    // Only payload decides here. An empty payload stops the download whatever the flag said, and a
    // non-empty one goes on to the decode check.
    if (payload.empty()) {
        display.message(UpdaterDisplayInterface::error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // Only an image that decodes and loads is stored.
    const std::string file_name = build_number + BIRD_EXTENSION;
    // Matches the free deleter that _decode_image expects for the decoder's buffer.
    std::unique_ptr<uint8_t, decltype(&free)> image(nullptr, free);
    size_t size = 0;
    bool valid = _decode_image(payload, image, size);
    // Swapping with an empty string releases the encoded text before the write, since the decoded
    // buffer now holds the image.
    std::string().swap(payload);
    if (!valid) {
        display.message(UpdaterDisplayInterface::error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    // For build 1234 the file written is "1234.bird" in the device's entry.
    vErr written = device.WriteFile(file_name, image.get(), size);
    if (written != vErrNone) {
        display.message(UpdaterDisplayInterface::error, "Failed to write file with %d", (int)written);
        return 0;
    }
    // The attributes change only in memory until Save, which runs after both are set.
    device.attributes.Add("LATEST_DOWNLOAD", file_name);
    device.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp());
    device.attributes.Save();
    return build;
}

uint32_t Updater::Download_Firmware(Fingerprint chip, std::string build_text, bool override)
{
    // An empty or unparseable build_text gives 0, and 0 selects the server's recovery build below.
    uint32_t build = _to_build(build_text);
    uint32_t serial = 0, recovery_build = 0;
    // The chip fingerprint is what the server uses to look up the device's serial number and
    // recovery build.
    if (!UpdateServerRequest::GetRecoveryInfo(chip.data(), serial, recovery_build, server_url)) {
        display.message(UpdaterDisplayInterface::error,
                        "Failed to retrieve recovery information from Velquire update server");
        return 0;
    }
    if (build == 0)
        build = recovery_build;
    // std::to_string always yields decimal digits, so the text passes the other overload's parse.
    // no_cal is always false on this path.
    return Download_Firmware(serial, std::to_string(build), override, false);
}
