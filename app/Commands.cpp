/*
 * Carries out the commands of one run against the Updater, taking their settings from a filled
 * Parameters and writing results through the display, or into a JsonResults when one is given.
 * _run_commands first runs the fingerprint read and the firmware download. These record a failure
 * in a shared status and let the run go on. It then runs at most one of discover, update or
 * recover, server build list, local build list or token, and returns at once. A download rewrites
 * params.build, so an update later in the same run sends exactly the build that was fetched. Step
 * results are OR-ed into the returned status.
 */
#include "app/Commands.h"

#include "app/JsonOutput.h"
#include "app/Output.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// A command either ends the run with an exit status or lets it go on.
using Outcome = std::optional<int>;

// A build text as a number; empty or non-numeric text gives 0 (the latest).
uint32_t _build_number(const std::string &build)
{
    // _get_int_arg returns 0 when given a null end pointer, so one must be passed even though
    // nothing here reads it.
    char *end = nullptr;
    return _get_int_arg(build.c_str(), &end);
}

// Reports a missing -d serial number for the named command, prints only the short usage, and gives
// exit status 1 for the caller to return.
int _list_command(UpdaterDisplayInterface &display, const char *command_name)
{
    display.message(UpdaterDisplayInterface::error, "Error must supply a serial number for the %s command",
                    command_name);
    _display_usage(false, false);
    return 1;
}

// -N: a failed read sets the status and the run goes on.
Outcome _fingerprint(Updater &updater, const Parameters &params, UpdaterDisplayInterface &display, JsonResults *json,
                     int &status)
{
    // Without a port the run ends with 1 at once, and no later command runs.
    if (params.serial_port.empty()) {
        display.message(UpdaterDisplayInterface::error, "Must specify the serial port used for connecting");
        return 1;
    }
    // Zeroed so nothing stale can be printed; only a successful read fills it.
    Fingerprint fingerprint = {0, 0, 0, 0};
    if (updater.Get_Fingerprint(fingerprint, params.serial_port, UNKNOWN_DEVICE_SERIAL, params.bird_file,
                                params.baud_rate, true)) {
        if (json)
            json->Set("fingerprint", _json_fingerprint(fingerprint));
        else
            _display_fingerprint(display, fingerprint);
    } else {
        display.message(UpdaterDisplayInterface::error, "Got no response from chip");
        // The key is set to null rather than left out, so a JSON reader can tell a failed read
        // from a fingerprint that was not asked for.
        if (json)
            json->Set("fingerprint", nullptr);
        status = 1;
    }
    return std::nullopt;
}

// -G: the build stored becomes the build an update in the same run sends.
Outcome _download(Updater &updater, Parameters &params, UpdaterDisplayInterface &display, int &status)
{
    // A download needs one device; 0 is what remains when no -d was given, since the parser
    // refuses a serial of 0.
    if (params.serial_number == 0) {
        display.message(UpdaterDisplayInterface::error, "-G must specify a specific device via -d");
        display.message(UpdaterDisplayInterface::error, "--help for usage information");
        return 1;
    }
    display.message(UpdaterDisplayInterface::info, "Retrieving firmware for device with serial number %08X",
                    params.serial_number);
    if (params.build.empty()) {
        display.message(UpdaterDisplayInterface::info, "No build specified");
        display.message(UpdaterDisplayInterface::info, "Using Latest build");
    } else {
        display.message(UpdaterDisplayInterface::info, "Retrieving firmware build %s", params.build.c_str());
    }
    // 0 stands for a failed download; any other value is the build number actually stored, which
    // is the latest one when params.build was empty.
    uint32_t build = updater.Download_Firmware(params.serial_number, params.build, params.override_model_check, false);
    if (build != 0) {
        // Stored as decimal text so _update's _build_number reads it back unchanged, e.g. 99528558
        // becomes "99528558" and then 99528558 again.
        params.build = std::to_string(build);
        status = 0;
    } else {
        status = 1;
    }
    return std::nullopt;
}

int _discover(Updater &updater, const Parameters &params, UpdaterDisplayInterface &display, JsonResults *json)
{
    // A given transport other than RECOVER is searched on; otherwise the type stays linkTypeNone,
    // so -D -t RECOVER searches as if no -t were given.
    uint32_t type =
        params.transport_given && params.transport != TRANSPORT_RECOVER ? params.transport : uint32_t(linkTypeNone);
    std::vector<DeviceInfo> devices;
    if (params.router_serial != 0) {
        display.message(UpdaterDisplayInterface::info, "Searching for Corvantis Network devices connected to %08X",
                        params.router_serial);
        // Through a router the type is passed as is, so it may stay linkTypeNone, and the list
        // title then reads Unknown.
        devices = updater.Discover_CVNetwork_Devices(params.router_serial, static_cast<linkType>(type));
    } else {
        display.message(UpdaterDisplayInterface::info, "Searching for Corvantis devices");
        // A direct search with no usable transport defaults to USB.
        if (type == linkTypeNone)
            type = linkTypeUSB;
        devices = updater.Discover_Devices(static_cast<linkType>(type));
    }
    if (json)
        json->Set("devices", _json_device_list(devices, type, params.router_serial));
    else
        _display_device_list(display, devices, type);
    // Discovery never fails the run, even when no devices are found.
    return 0;
}

// -U: an update, or a recovery with -t RECOVER.
int _update(Updater &updater, const Parameters &params, UpdaterDisplayInterface &display)
{
    uint32_t build = _build_number(params.build);
    // Applied before branching so the -m choice holds for both the recovery and the update call.
    updater.Set_UEIBytes_Load(params.use_uei_bytes);
    bool updated;
    if (params.transport == TRANSPORT_RECOVER) {
        // Recovery goes over the serial port and does not require -d; serial_number is passed as
        // given, possibly 0.
        updated = updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial_number,
                                           params.bird_file, params.override_model_check);
    } else {
        // A normal update must name its device; 0 means no -d was given.
        if (params.serial_number == 0) {
            display.message(UpdaterDisplayInterface::error, "Must specify the specific device to be updated");
            return 1;
        }
        updated = updater.Update_Firmware(params.serial_number, build, params.bird_file, params.module_address,
                                          params.router_serial, params.override_model_check);
    }
    return updated ? 0 : 1;
}

void _builds(UpdaterDisplayInterface &display, JsonResults *json, const BuildList &builds, uint32_t serial,
             const char *source)
{
    if (json)
        json->Set("builds", _json_builds(builds, serial, source));
    else
        _display_builds(display, builds, serial);
}

} // namespace

int _run_commands(Updater &updater, Parameters &params, UpdaterDisplayInterface &display, JsonResults *json)
{
    int status = 0;
    if (params.commands.IsSet(CMD_FINGERPRINT))
        if (Outcome end = _fingerprint(updater, params, display, json, status))
            return *end;
    if (params.commands.IsSet(CMD_GET_BUILD))
        if (Outcome end = _download(updater, params, display, status))
            return *end;

    // A failed -N or -G still fails the run when another command follows.
    if (params.commands.IsSet(CMD_DISCOVER))
        return status | _discover(updater, params, display, json);
    if (params.commands.IsSet(CMD_UPDATE))
        return status | _update(updater, params, display);
    if (params.commands.IsSet(CMD_BUILD_LIST)) {
        if (params.serial_number == 0)
            return _list_command(display, "List Builds");
        bool answered = false;
        // answered reports whether the server replied; the list is shown either way, and an
        // unanswered request makes the exit status 1.
        BuildList builds = updater.Get_BuildList(params.serial_number, &answered);
        _builds(display, json, builds, params.serial_number, "server");
        return status | (answered ? 0 : 1);
    }
    if (params.commands.IsSet(CMD_LOCAL_BUILD_LIST)) {
        if (params.serial_number == 0)
            return _list_command(display, "List Local Builds");
        // The local list has no failure case; an empty store just shows no builds.
        _builds(display, json, updater.Get_BuildListLocal(params.serial_number), params.serial_number, "store");
        return status;
    }
    if (params.commands.IsSet(CMD_GET_JWT)) {
        if (params.serial_number == 0)
            return _list_command(display, "Get JWT");
        // A token the server gave is never empty.
        const std::string token = updater.Get_JWT(params.serial_number);
        if (json)
            json->Set("token", token.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(token));
        else
            _display_jwt(display, token);
        // An empty token, meaning none was obtained, fails the run.
        return status | (token.empty() ? 1 : 0);
    }
    // Reached only when none of the five exclusive commands is set, for instance with -N or -G
    // alone.
    _release_params(&params);
    return status;
}
