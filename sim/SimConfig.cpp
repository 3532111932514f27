/*
 * Turns the simulator's JSON configuration, or one "key=value,..." device option, into SimConfig
 * and DeviceConfig values. Each parser walks the keys of an object, hands each value to a small
 * helper (_number, _bool, _version, _trigger, _faults, _listen) and throws ConfigError whose
 * message names the dotted path of the offending key, such as "devices[0].faults.garbage.every".
 * Parse_Device_Option rewrites its text into a JSON object of strings and passes it to the same
 * _device routine, so both inputs follow one set of rules. Validate_Config checks what no single
 * device can check alone: unique serials, addresses behind one router and listening ports.
 */
#include "sim/SimConfig.h"

#include "common/vVersion.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace cvsim {

using nlohmann::json;

// Each part is cut to 8 bits, so callers keep the parts below 256, as _version checks before it
// calls here.
uint32_t Pack_Version(unsigned major, unsigned minor, unsigned patch) {
    return vVersion_Pack(uint8_t(major), uint8_t(minor), uint8_t(patch));
}

// Formats a packed version with vVersion_ParseString into a 40-byte buffer and returns it as a
// string.
std::string Version_Text(uint32_t packed) {
    char buf[40];
    vVersion_ParseString(packed, buf, sizeof buf);
    return buf;
}

namespace {

// Every parse error goes through here, so each message reads "path: problem" and comes as a
// ConfigError.
[[noreturn]] void _fail(const std::string &where, const std::string &what) {
    throw ConfigError(where + ": " + what);
}

// Uses strtoull in base 0, so "0x1F" is 31, "017" is octal 15 and "17" is 17. Any trailing
// character, as in "12k", fails. A leading minus is refused because strtoull would wrap "-1" to
// the largest value.
uint64_t _number(const std::string &where, const std::string &text) {
    if (text.empty())
        _fail(where, "empty number");
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || text[0] == '-')
        _fail(where, "not a number: \"" + text + "\"");
    return v;
}

// Takes a JSON unsigned integer, or a string read by the text rules above, and then checks it
// against max. Negative integers, fractions, booleans and null fail. Example: "0x100" with max 255
// parses as 256 and then fails the range check.
uint64_t _number(const std::string &where, const json &j, uint64_t max) {
    uint64_t v;
    if (j.is_number_unsigned())
        v = j.get<uint64_t>();
    else if (j.is_number_integer())
        _fail(where, "must not be negative");
    else if (j.is_string())
        v = _number(where, j.get<std::string>());
    else
        _fail(where, "must be a number");
    if (v > max)
        _fail(where, "out of range (at most " + std::to_string(max) + ")");
    return v;
}

// Only a JSON true or false is accepted; strings such as "true" or "1" are refused.
bool _bool(const std::string &where, const json &j) {
    if (!j.is_boolean())
        _fail(where, "must be true or false");
    return j.get<bool>();
}

// A dotted "A.B.C" whose three parts are all below 256 is packed. The %c catches trailing text,
// which makes sscanf return 4 and sends the text on as a plain number. Example: "2.12.4" is
// packed, while "2.12.4x" and "300.0.0" fall through to _number, where only numeric text passes.
uint32_t _version(const std::string &where, const std::string &text) {
    unsigned a, b, c;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3 && a < 256 && b < 256 && c < 256)
        return Pack_Version(a, b, c);
    return uint32_t(_number(where, text));
}

// Strings follow the dotted or numeric text rules; any other value must be an unsigned JSON number
// within 32 bits.
uint32_t _version(const std::string &where, const json &j) {
    if (j.is_string())
        return _version(where, j.get<std::string>());
    return uint32_t(_number(where, j, 0xFFFFFFFFu));
}

// A bare number N becomes nth N with the default count 1, so it fires once, on the N-th
// occurrence, and a bare 0 gives a disarmed trigger. An object sets nth and count explicitly, and
// there nth 0 is refused. Example: {"nth": 3, "count": 0} fires on the third occurrence and on
// every one after it.
Trigger _trigger(const std::string &where, const json &j) {
    Trigger t;
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "nth")
                t.nth = uint32_t(_number(where + ".nth", it.value(), 0xFFFFFFFFu));
            else if (it.key() == "count")
                t.count = uint32_t(_number(where + ".count", it.value(), 0xFFFFFFFFu));
            else
                _fail(where, "unknown key \"" + it.key() + "\"");
        }
        if (t.nth == 0)
            _fail(where, "needs \"nth\" of 1 or more");
    } else {
        t.nth = uint32_t(_number(where, j, 0xFFFFFFFFu));
    }
    return t;
}

void _listen(const std::string &where, const std::string &text, DeviceConfig &d) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        _fail(where, "expected ADDRESS:PORT");
    d.transport = "tcp";
    d.listen_address = text.substr(0, colon);
    d.listen_port = uint16_t(_number(where, json(text.substr(colon + 1)), 65535));
}

}  // namespace

// "first": any packet, link-level ones included; "system": a system entity
// request; "i2c": an I2C request through a router; then the upgrade
// requests, loader_* before the loader runs and firmware_* after.
const char *const Faults::kSilentStages[] = {
    "first", "system", "i2c", "init", "loader_prepare", "loader_data", "loader_sum", "load",
    "firmware_prepare", "firmware_data", "firmware_bytes", "firmware_sum", "write", "reboot", nullptr};

namespace {

// Each key sets one field of Faults. Keys that are not given keep their defaults, and an unknown
// key fails the whole configuration.
Faults _faults(const std::string &where, const json &j) {
    if (!j.is_object())
        _fail(where, "must be an object");
    Faults f;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        std::string w = where + "." + k;
        if (k == "drop_reply") {
            // A single entry object is treated as a one-element list. Each entry needs "sub", and
            // the rest of the entry, without "sub", is read as a trigger object. An entry with
            // only "sub" gets nth 1, so {"sub": 10} drops the first reply to that sub-command.
            json list = v.is_array() ? v : json::array({v});
            for (const json &e : list) {
                if (!e.is_object() || !e.contains("sub"))
                    _fail(w, "each entry needs \"sub\"");
                DropReply d;
                d.sub = uint8_t(_number(w + ".sub", e["sub"], 255));
                json t = e;
                t.erase("sub");
                if (t.empty())
                    t["nth"] = 1;
                d.when = _trigger(w, t);
                f.drop_reply.push_back(d);
            }
        } else if (k == "data_wrong_count") {
            f.data_wrong_count = _trigger(w, v);
        } else if (k == "sum_wrong") {
            f.sum_wrong = _trigger(w, v);
        } else if (k == "prepare_reject") {
            f.prepare_reject = _trigger(w, v);
        } else if (k == "load_no_reply") {
            f.load_no_reply = _bool(w, v);
        } else if (k == "gone_after_load") {
            f.gone_after_load = _bool(w, v);
        } else if (k == "drop_at_reboot") {
            f.drop_at_reboot = _bool(w, v);
        } else if (k == "keep_version_at_reboot") {
            f.keep_version_at_reboot = _bool(w, v);
        } else if (k == "gone_after_reboot") {
            f.gone_after_reboot = _bool(w, v);
        } else if (k == "silent_from") {
            // The value must be a string equal to one of the names in kSilentStages, and the scan
            // stops at the null entry. A value that is not a string ends the loop before any
            // comparison, which leaves known false.
            bool known = false;
            for (const char *const *s = Faults::kSilentStages; *s && v.is_string(); s++)
                known |= v.get<std::string>() == *s;
            if (!known)
                _fail(w, "must be the name of a stage");
            f.silent_from = v.get<std::string>();
        } else if (k == "latency_us") {
            f.latency_us = uint32_t(_number(w, v, 10000000));
        } else if (k == "refuse_second") {
            f.refuse_second = _bool(w, v);
        } else if (k == "garbage") {
            if (!v.is_object() || !v.contains("every"))
                _fail(w, "needs {\"every\": N [, \"bytes\": [...]]}");
            // "every" sets the reply period. "bytes", when given, replaces the default single 0xFF
            // with 1 to 64 byte values.
            f.garbage_every = uint32_t(_number(w + ".every", v["every"], 0xFFFFFFFFu));
            if (v.contains("bytes")) {
                f.garbage_bytes.clear();
                if (!v["bytes"].is_array() || v["bytes"].empty() || v["bytes"].size() > 64)
                    _fail(w + ".bytes", "must be a list of 1 to 64 bytes");
                for (const json &b : v["bytes"])
                    f.garbage_bytes.push_back(uint8_t(_number(w + ".bytes", b, 255)));
            }
        } else {
            _fail(where, "unknown fault \"" + k + "\"");
        }
    }
    return f;
}

DeviceConfig _device(const std::string &where, const json &j, bool top) {
    if (!j.is_object())
        _fail(where, "must be an object");
    DeviceConfig d;
    // The default version for a device object without a "version" key.
    d.version = Pack_Version(2, 12, 4);
    bool have_serial = false;
    // nlohmann::json keeps object keys in sorted order. When an object names several transports,
    // the last one in that order decides d.transport: "usb" after "tcp" after "sdp" after "pty".
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        std::string w = where + "." + k;
        if (k == "serial") {
            d.serial = uint32_t(_number(w, v, 0xFFFFFFFFu));
            have_serial = true;
        } else if (k == "model") {
            d.model = uint8_t(_number(w, v, 255));
        } else if (k == "address") {
            // Addresses above 254 are refused here; Validate_Config checks that an address is even
            // and non-zero.
            d.address = uint8_t(_number(w, v, 254));
        } else if (k == "router_address") {
            d.router_address = uint8_t(_number(w, v, 255));
        } else if (k == "version") {
            d.version = _version(w, v);
        } else if (k == "build") {
            d.build = uint32_t(_number(w, v, 0xFFFFFFFFu));
        } else if (k == "name") {
            if (!v.is_string())
                _fail(w, "must be a string");
            d.name = v.get<std::string>();
        } else if (k == "features") {
            d.features = uint32_t(_number(w, v, 0xFFFFFFFFu));
        } else if (k == "identifier") {
            if (!v.is_array() || v.size() != 4)
                _fail(w, "must be a list of four 32-bit words");
            for (int i = 0; i < 4; i++)
                d.identifier[i] = uint32_t(_number(w, v[i], 0xFFFFFFFFu));
        } else if (k == "heartbeat_ms") {
            d.heartbeat_ms = uint32_t(_number(w, v, 3600000));
        } else if (k == "load_base") {
            d.load_base = uint32_t(_number(w, v, 0xFFFFFFFFu));
        } else if (k == "block_size") {
            d.block_size = uint16_t(_number(w, v, 65535));
            if (d.block_size == 0)
                _fail(w, "must be at least 1");
        } else if (k == "reboot_ms") {
            d.reboot_ms = uint32_t(_number(w, v, 600000));
        } else if (k == "load_drops_link") {
            d.load_drops_link = _bool(w, v);
        } else if (k == "uei_data") {
            d.uei_data = _bool(w, v);
        } else if (k == "router") {
            d.router = _bool(w, v);
        } else if (k == "faults") {
            d.faults = _faults(w, v);
        } else if (k == "children" && top) {
            // Only a top-level device takes children. They are parsed with top false, so a child
            // can have neither children nor a transport key, and giving children makes the parent
            // a router.
            if (!v.is_array())
                _fail(w, "must be a list");
            for (size_t i = 0; i < v.size(); i++)
                d.children.push_back(_device(w + "[" + std::to_string(i) + "]", v[i], false));
            d.router = true;
        } else if (k == "tcp" && top) {
            if (!v.is_string())
                _fail(w, "expected \"ADDRESS:PORT\"");
            _listen(w, v.get<std::string>(), d);
        } else if (k == "usb" && top) {
            // Read by the USB transport (sim/usb); here only kept.
            d.transport = "usb";
            try {
                d.usb_options = v.dump();
            } catch (const json::exception &) {
                // Text from a --device option need not be UTF-8; JSON text must.
                _fail(w, "must be UTF-8 text");
            }
        } else if (k == "sdp" && top) {
            d.transport = "sdp";
            d.sdp_options = v.dump();
        } else if (k == "pty" && top) {
            // A false "pty" leaves the transport as it was.
            if (_bool(w, v))
                d.transport = "pty";
        } else {
            _fail(where, "unknown key \"" + k + "\"");
        }
    }
    // Serial has no default, so every device object must name one, including one built from an
    // option string.
    if (!have_serial)
        _fail(where, "needs \"serial\"");
    return d;
}

}  // namespace

// Syntax errors become ConfigError. After that, "devices" entries are parsed as top-level devices,
// and three plain string settings are copied into their fields.
SimConfig Parse_Config_Json(const std::string &text) {
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception &e) {
        // Syntax errors, and numbers too large for any type ("1e999").
        throw ConfigError(std::string("config: ") + e.what());
    }
    if (!j.is_object())
        _fail("config", "must be an object");
    SimConfig cfg;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        if (k == "devices") {
            if (!v.is_array())
                _fail("devices", "must be a list");
            for (size_t i = 0; i < v.size(); i++)
                cfg.devices.push_back(_device("devices[" + std::to_string(i) + "]", v[i], true));
        } else if (k == "control" || k == "dump_dir" || k == "discovery_interface") {
            if (!v.is_string())
                _fail(k, "must be a string");
            (k == "control" ? cfg.control_path : k == "dump_dir" ? cfg.dump_dir : cfg.discovery_interface) =
                v.get<std::string>();
        } else {
            _fail("config", "unknown key \"" + k + "\"");
        }
    }
    return cfg;
}

DeviceConfig Parse_Device_Option(const std::string &text) {
    json j = json::object();
    size_t pos = 0;
    // The loop runs once past the last comma: there comma is npos and pos jumps to size + 1. Empty
    // items from doubled or trailing commas are skipped, and an empty text ends after one skipped
    // item.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
        // router and heartbeat are short names for router_address and heartbeat_ms, so an option
        // string cannot reach the boolean "router" key.
        if (key == "router")
            key = "router_address";
        else if (key == "heartbeat")
            key = "heartbeat_ms";
        // pty is set to true even when a value is given. usb and sdp without a value become true,
        // and with a value they keep the text. name, tcp and version may have an empty value, and
        // any other key without "=" fails.
        if (key == "pty" || ((key == "usb" || key == "sdp") && eq == std::string::npos)) {
            j[key] = true;
        } else if (key == "name" || key == "tcp" || key == "version") {
            j[key] = val;
        } else if (eq == std::string::npos) {
            _fail("--device", "\"" + key + "\" needs a value");
        } else {
            j[key] = val;
        }
    }
    return _device("--device", j, true);
}

// Serials must be non-zero and distinct across all devices and their children together, because
// one set covers both. Module addresses must be even, non-zero and distinct among a router and its
// children, and names may hold at most 64 bytes.
void Validate_Config(const SimConfig &cfg) {
    if (cfg.devices.empty())
        throw ConfigError("no devices configured");
    std::set<uint32_t> serials;
    std::set<std::pair<std::string, uint16_t>> ports;
    auto check = [&](const DeviceConfig &d, const std::string &where) {
        if (d.serial == 0)
            _fail(where, "serial number 0 is not a device");
        if (!serials.insert(d.serial).second)
            _fail(where, "serial number used twice");
        if (d.address == 0 || (d.address & 1))
            _fail(where, "module address must be even and non-zero");
        if (d.name.size() > 64)
            _fail(where, "name longer than 64 bytes");
    };
    for (size_t i = 0; i < cfg.devices.size(); i++) {
        const DeviceConfig &d = cfg.devices[i];
        std::string where = "devices[" + std::to_string(i) + "]";
        check(d, where);
        if (d.transport == "tcp" && d.listen_port != 0 && !ports.insert({d.listen_address, d.listen_port}).second)
            _fail(where, "port used twice");
        // The router's own address goes into the set first, so no child can share it.
        std::set<uint8_t> addrs{d.address};
        for (size_t c = 0; c < d.children.size(); c++) {
            std::string cw = where + ".children[" + std::to_string(c) + "]";
            check(d.children[c], cw);
            if (!addrs.insert(d.children[c].address).second)
                _fail(cw, "module address used twice behind one router");
        }
    }
}

}  // namespace cvsim
