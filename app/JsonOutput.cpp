/*
 * Builds the JSON values that --json reports from device records, build lists and fingerprints. It
 * uses the same helpers as the plain lists, so both outputs agree on serial text, model names and
 * link titles. Each builder returns an ordered_json, so keys keep the order they are written in.
 */
#include "app/JsonOutput.h"

#include "app/Output.h"
#include "common/vDefs.h"
#include "common/vError.h"
#include "common/vVersion.h"
#include "updateserver/UpdateServerRequest.h"

#include <cstdio>

using json = nlohmann::ordered_json;

namespace {

const char *_link_type_name(uint32_t type)
{
    static const char *const NAMES[] = {"NONE",   "USB",        "TCPIP",        "SERIAL",
                                        "CLIENT", "CLIENT_USB", "CLIENT_TCPIP", "CLIENT_SERIAL"};
    // The table is indexed by the numeric link type, so its order must follow that numbering; any
    // value of 8 or more becomes UNKNOWN.
    return type < sizeof NAMES / sizeof NAMES[0] ? NAMES[type] : "UNKNOWN";
}

// A build number as a number; a server may send text that is none, kept as text.
json _build_value(const std::string &text)
{
    uint64_t build = 0;
    // Only a parse that succeeds and fits 32 bits becomes a number; a larger value stays text, so
    // no digits are lost.
    if (vVersion_ParseBuild(text.c_str(), &build, true) && build <= UINT32_MAX)
        return build;
    return text;
}

} // namespace

json _json_device(const DeviceInfo &device)
{
    const linkSpec &spec = device.spec;
    json address = nullptr;
    if (spec.type == linkTypeTCPIP) {
        // For octets from 0 to 255, 16 bytes hold the longest dotted address: 15 characters plus
        // the terminator.
        char text[16];
        snprintf(text, sizeof text, "%d.%d.%d.%d", spec.transport.raw[0], spec.transport.raw[1],
                 spec.transport.raw[2], spec.transport.raw[3]);
        address = text;
    }
    json error = nullptr;
    if (device.error != 0)
        error = {{"code", device.error}, {"text", vError_GetErrorText(unsigned(device.error))}};
    char version[48];
    snprintf(version, sizeof version, "%d.%d.%u", device.major, device.minor, unsigned(device.patch));
    return {{"serial", vDefs_SerialText(spec.serialNumber)},
            {"link", _link_type_name(spec.type)},
            {"module", spec.moduleAddress},
            {"router", spec.routerAddress},
            {"model", vDefs_GetModelName(spec.modelNumber)},
            {"model_number", spec.modelNumber},
            {"version", version},
            {"build", device.build},
            {"address", address},
            {"name", device.device_name},
            {"error", error}};
}

json _json_device_list(const std::vector<DeviceInfo> &devices, uint32_t type, uint32_t router_serial)
{
    json list = json::array();
    for (const DeviceInfo &device : devices)
        list.push_back(_json_device(device));
    // The transport uses the plain list's title, not the names from _link_type_name, so an
    // untitled type reads Unknown here too.
    return {{"transport", _link_type_title(type)},
            {"router", router_serial != 0 ? json(vDefs_SerialText(router_serial)) : json(nullptr)},
            {"devices", list}};
}

json _json_builds(const BuildList &builds, uint32_t serial, const char *source)
{
    json list = json::array();
    for (const auto &build : UpdateServerRequest::SortBuildsByVersion(builds))
        list.push_back({{"build", _build_value(build.first)}, {"version", build.second}});
    return {{"serial", vDefs_SerialText(serial)}, {"source", source}, {"builds", list}};
}

json _json_fingerprint(const Fingerprint &fingerprint)
{
    json words = json::array();
    for (uint32_t word : fingerprint) {
        // Nine bytes: eight hex digits and the terminator.
        char text[9];
        snprintf(text, sizeof text, "%08X", word);
        words.push_back(text);
    }
    return words;
}

std::string JsonResults::Text() const
{
    // Text the device or server sent that is not UTF-8 is replaced, not fatal.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}
