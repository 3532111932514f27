// The results of a run as --json prints them: one JSON document on standard
// output holding what -N, -D, -B, -L and -J found, from the same data the
// plain lists are printed from.
#pragma once

#include "updater/Updater.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// One device record: every field of the plain list's line (serial, module
// and router address, model, version, build, IP address, name), the link
// type, and the error met while asking the device (null when none).
nlohmann::ordered_json _json_device(const DeviceInfo &device);
// {"transport": list title, "router": serial or null, "devices": [...]}.
nlohmann::ordered_json _json_device_list(const std::vector<DeviceInfo> &devices, uint32_t type, uint32_t router_serial);
// {"serial", "source" ("server" or "store"), "builds": [{"build", "version"}]},
// newest version first, as the plain list orders them.
nlohmann::ordered_json _json_builds(const BuildList &builds, uint32_t serial, const char *source);
// The four words, "%08X" each, in order.
nlohmann::ordered_json _json_fingerprint(const Fingerprint &fingerprint);

// The document of one run, filled by the commands that ran.
class JsonResults
{
public:
    void Set(const char *key, nlohmann::ordered_json value) { document[key] = std::move(value); }
    bool Empty() const { return document.empty(); }
    // On one line, so that standard output stays one JSON value per line
    // after any progress lines.
    std::string Text() const;

private:
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
};
