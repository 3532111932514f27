/*
 * Simulates the replies of one configured device. Handle takes one host packet and fills DeviceOut
 * with replies and a link action. Outside the loader the Entities object sees the packet first;
 * after that, the first data byte selects heartbeat bookkeeping, system options, capability
 * queries, a debug echo, the UpgradeEngine, or an error reply for other UEIs. Upgrade events,
 * together with the configured faults, become restarts, dropped links or a device that is gone.
 * Silenced and Count_Reply keep the silence and noise faults across packets, and Status and Dump
 * report counters, upgrade progress and received blocks as JSON.
 */
#include "sim/SimDevice.h"

#include "common/vError.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace cvsim {

namespace {

constexpr uint8_t kCmdHeartbeat = 0;
constexpr uint8_t kCmdSystem = 3;
constexpr uint8_t kCmdI2C = 8;
constexpr uint8_t kCmdDebug = 23;
constexpr uint8_t kCmdCapability = 73;

// Commands that carry no UEI: a device does not answer them with a UEI error.
bool _not_uei(uint8_t cmd) {
    // When the device does not handle one of these commands, it sends no reply at all. Any other
    // unhandled command of 3 or more bytes gets an invalid-entity error.
    switch (cmd) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24: case 73: case 94: case 95: case 173: case 175:
        return true;
    default:
        return false;
    }
}

// Two lowercase digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff".
std::string _hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// System options a host may read (get) or write (set).
bool _system_get(uint8_t o) {
    // _system answers options outside these lists with vErrInvalidOption, and _has_uei reports
    // them as missing unless Entities offers them.
    switch (o) {
    case 1: case 2: case 7: case 8: case 9: case 20: case 22: case 32: case 39: case 43: case 45:
        return true;
    default:
        return false;
    }
}

bool _system_set(uint8_t o) { return o == 2 || o == 11 || o == 20 || o == 32; }

}  // namespace

// Compact text with no indentation. Invalid UTF-8, which a name written byte by byte through
// system option 32 can contain, is replaced rather than making dump throw.
std::string Json_Text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Device::Device(const DeviceConfig &cfg)
    : cfg_(cfg), upgrade_(cfg_), entities_(cfg.address), version_(cfg.version), build_(cfg.build), name_(cfg.name),
      router_address_(cfg.router_address), started_(Clock::now()) {}

// Starts a restart of ms milliseconds. Owed heartbeats are forgotten, a name transfer in progress
// is abandoned and the entities restart. The upgrade engine is not touched here; option 11
// restarts it separately.
void Device::_go_away(uint32_t ms, Clock::time_point now) {
    away_until_ = now + std::chrono::milliseconds(ms);
    stats_.restarts++;
    hb_due_ = 0;
    name_active_ = false;
    entities_.Restart();
}

// Counts every reply and says whether noise goes before this one. With garbage_every 3, replies 3,
// 6 and 9 get noise. garbage_every 0 turns noise off, and the && keeps the modulo from dividing by
// zero.
bool Device::Count_Reply() {
    replies_++;
    stats_.packets_out++;
    bool noise = cfg_.faults.garbage_every && replies_ % cfg_.faults.garbage_every == 0;
    if (noise)
        stats_.garbage++;
    return noise;
}

// Once a request of the chosen stage arrives, silent_ latches and is never cleared here. That
// request and every later one are counted and answered with silence. "first" matches any packet.
// Upgrade stages start with loader_ while In_Loader is false and firmware_ once it is true, and
// any sub-command with either top bit set counts as "bytes". Other commands map to an empty stage,
// which never matches.
bool Device::Silenced(const Packet &req, bool link_level) {
    const std::string &from = cfg_.faults.silent_from;
    if (!silent_ && !from.empty()) {
        std::string stage = "first";
        if (from != "first" && !link_level && req.length >= 2) {
            const uint8_t cmd = req.data[0], sub = req.data[1];
            const char *phase = upgrade_.In_Loader() ? "firmware_" : "loader_";
            stage = cmd == kCmdSystem ? "system" : cmd == kCmdI2C ? "i2c" : "";
            if (cmd == kCmdUpgrade) {
                if (sub == kUpInit)
                    stage = "init";
                else if (sub == kUpPrepare || sub == kUpData || sub == kUpSum)
                    stage = std::string(phase) + (sub == kUpPrepare ? "prepare" : sub == kUpData ? "data" : "sum");
                else if (sub == kUpDataUei || (sub & 0xC0))
                    stage = std::string(phase) + "bytes";
                else if (sub == kUpLoad)
                    stage = "load";
                else if (sub == kUpWrite)
                    stage = "write";
                else if (sub == kUpReboot)
                    stage = "reboot";
            }
        }
        silent_ = stage == from;
    }
    if (silent_)
        stats_.silenced++;
    return silent_;
}

// Each heartbeat raises the count of answers owed; Handle lowers it when a correct answer arrives.
Packet Device::Heartbeat() {
    hb_due_++;
    stats_.heartbeats_sent++;
    return Packet(cfg_.address, {kCmdHeartbeat, hb_state_});
}

void Device::Handle(const Packet &req, Clock::time_point now, DeviceOut &out) {
    // Packets that arrive while the device is away, and empty packets, are dropped before any
    // counter changes.
    if (Away(now) || req.length == 0)
        return;
    stats_.packets_in++;
    // Outside the loader the entities see each packet first; inside the loader only the commands
    // below are answered.
    if (!upgrade_.In_Loader() && entities_.Handle(req, now, out.replies))
        return;
    uint8_t cmd = req.data[0];
    switch (cmd) {
    case kCmdHeartbeat:
        // The host's answer to our heartbeat: [0, state + 2].
        if (req.length == 2 && hb_due_ > 0 && req.data[1] == hb_state_ + 2) {
            stats_.heartbeats_answered++;
            hb_due_--;
        } else {
            // Also reached when no heartbeat is owed, so an unsolicited answer counts as bad and
            // the owed count stays as it is.
            stats_.heartbeats_bad++;
        }
        return;
    case kCmdSystem:
        return _system(req, now, out);
    case kCmdCapability:
        return _capability(req, out);
    case kCmdDebug:
        // Echoes the request bytes back unchanged, from this device's address.
        out.replies.push_back(Packet::From(cfg_.address, req.data, req.length));
        return;
    case kCmdUpgrade: {
        UpgradeOut u;
        upgrade_.Handle(req, u);
        // The engine's replies replace out.replies instead of being appended to them.
        out.replies = std::move(u.replies);
        switch (u.event) {
        case UpgradeOut::Event::LoaderStarted:
            // gone_after_load takes precedence over load_drops_link; with neither set, the link
            // stays up while the loader runs.
            if (cfg_.faults.gone_after_load) {
                gone_ = true;
                out.link = DeviceOut::Link::Gone;
            } else if (cfg_.load_drops_link) {
                _go_away(cfg_.reboot_ms, now);
                out.link = DeviceOut::Link::Drop;
            }
            break;
        case UpgradeOut::Event::Rebooted: {
            uint32_t v, b;
            // The new version and build take effect only when the engine reports that firmware
            // started. keep_version_at_reboot keeps the old values, but the reboot still happens.
            if (upgrade_.Started_Firmware(v, b) && !cfg_.faults.keep_version_at_reboot) {
                version_ = v;
                build_ = b;
            }
            if (cfg_.faults.gone_after_reboot) {
                gone_ = true;
                out.link = DeviceOut::Link::Gone;
                break;
            }
            _go_away(cfg_.reboot_ms, now);
            out.link = DeviceOut::Link::Drop;
            break;
        }
        // Restarts and drops the link like a reboot, but leaves version and build unchanged.
        case UpgradeOut::Event::RebootLost:
            _go_away(cfg_.reboot_ms, now);
            out.link = DeviceOut::Link::Drop;
            break;
        case UpgradeOut::Event::None:
            break;
        }
        return;
    }
    default:
        // Unhandled non-UEI commands and requests shorter than 3 bytes are only counted.
        if (_not_uei(cmd) || req.length < 3) {
            stats_.unknown++;
            return;
        }
        // A UEI of an entity class this device does not have.
        stats_.uei_errors++;
        uint8_t opt = req.data[1];
        // A set request (bit 7 set) is acknowledged with both top bits set; anything else is
        // acknowledged with the bare option. The index gets bit 7 as the error mark. Example: {50,
        // 0x85, 0x01} is answered with {50, 0xC5, 0x81, vErrInvalidEntity}.
        uint8_t reply_opt = (opt & 0x80) ? uint8_t((opt & 0x3F) | 0xC0) : uint8_t(opt & 0x3F);
        out.replies.push_back(
            Packet(cfg_.address, {cmd, reply_opt, uint8_t((req.data[2] & 0x1F) | 0x80), uint8_t(vErrInvalidEntity)}));
        return;
    }
}

// In the option byte, top bits 01 mean get and 10 mean set, and the low six bits are the option.
// The low five bits of the next byte are the index. Other top-bit patterns are counted and not
// answered, and errors reuse the acknowledge option with bit 7 set on the index.
void Device::_system(const Packet &req, Clock::time_point now, DeviceOut &out) {
    const uint8_t a = cfg_.address;
    if (req.length < 3) {
        stats_.unknown++;
        return;
    }
    uint8_t opt_byte = req.data[1];
    uint8_t option = opt_byte & 0x3F;
    uint8_t index = req.data[2] & 0x1F;
    bool get = (opt_byte & 0xC0) == 0x40;
    bool set = (opt_byte & 0xC0) == 0x80;
    if (!get && !set) {
        stats_.unknown++;
        return;
    }
    uint8_t ack_opt = get ? option : uint8_t(option | 0xC0);
    auto error = [&](vErr code) {
        stats_.uei_errors++;
        out.replies.push_back(Packet(a, {kCmdSystem, ack_opt, uint8_t(index | 0x80), uint8_t(code)}));
    };
    // Only index 0 exists.
    if (index != 0)
        return error(vErrInvalidEntity);
    if ((get && !_system_get(option)) || (set && !_system_set(option)))
        return error(vErrInvalidOption);
    Packet r(a, {kCmdSystem, ack_opt, index});
    if (get) {
        switch (option) {
        case 1: r.Push(cfg_.address); break;
        case 2: r.Push(router_address_); break;
        case 7: r.Push_Be32(version_); break;
        case 8: r.Push(cfg_.model); break;
        case 9: r.Push_Be32(cfg_.serial); break;
        case 20: r.Push(route_to_me_); break;
        // Seconds since the device object was created; restarts through _go_away do not reset
        // this.
        case 22:
            r.Push_Be32(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()));
            break;
        case 39: {
            // The optional fourth byte selects one of the four identifier words; without it, word
            // 0 is sent.
            uint8_t sub = req.length >= 4 ? req.data[3] : 0;
            if (sub > 3)
                return error(vErrIndexRange);
            r.Push_Be32(cfg_.identifier[sub]);
            break;
        }
        case 43: r.Push_Be32(build_); break;
        case 45: r.Push_Be32(cfg_.features); break;
        case 32: {
            // The name travels as a byte array: 24 bytes per packet and a
            // sequence byte whose bit 7 says more follows.
            size_t at = 0;
            // Example: a 30-byte name goes out as 24 bytes with trailer 0x80, then 6 bytes with
            // trailer 0x01. Because of the do-while, an empty name still goes out as one packet
            // with trailer 0x00.
            uint8_t seq = 0;
            do {
                size_t n = std::min<size_t>(24, name_.size() - at);
                Packet p(a, {kCmdSystem, option, index});
                for (size_t i = 0; i < n; i++)
                    p.Push(uint8_t(name_[at + i]));
                at += n;
                p.Push(uint8_t((seq & 0x7F) | (at < name_.size() ? 0x80 : 0)));
                seq++;
                out.replies.push_back(p);
            } while (at < name_.size());
            return;
        }
        }
        out.replies.push_back(r);
        return;
    }
    switch (option) {
    case 2:
    case 20:
        if (req.length < 4)
            return error(vErrShortCommand);
        (option == 2 ? router_address_ : route_to_me_) = req.data[3];
        break;
    // The acknowledgement is queued before the restart and the link drop are requested, and the
    // upgrade engine is reset together with the device.
    case 11:
        out.replies.push_back(r);
        upgrade_.Restart();
        _go_away(cfg_.reboot_ms, now);
        out.link = DeviceOut::Link::Drop;
        return;
    case 32: {
        if (req.length < 4)
            return error(vErrShortCommand);
        // The last byte is the trailer: the sequence number in bits 0-6 and a more-follows flag in
        // bit 7, with the name bytes between the index and the trailer. Sequence 0 starts a fresh
        // name. Any other sequence must follow the previous one, or the transfer is abandoned with
        // vErrPacket.
        uint8_t trailer = req.data[req.length - 1];
        uint8_t seq = trailer & 0x7F;
        if (seq == 0) {
            name_in_.clear();
            name_active_ = true;
            name_seq_ = 0;
        }
        if (!name_active_ || seq != name_seq_) {
            name_active_ = false;
            return error(vErrPacket);
        }
        name_in_.insert(name_in_.end(), req.data + 3, req.data + req.length - 1);
        name_seq_ = uint8_t((seq + 1) & 0x7F);
        // Collecting more than 64 bytes abandons the transfer and leaves the current name
        // unchanged.
        if (name_in_.size() > 64) {
            name_active_ = false;
            return error(vErrSize);
        }
        if (trailer & 0x80)
            return;
        // Only the final chunk gets this far and is acknowledged below; intermediate chunks
        // returned above without a reply.
        name_active_ = false;
        name_.assign(name_in_.begin(), name_in_.end());
        break;
    }
    }
    out.replies.push_back(r);
}

// Answers whether a UEI exists for the requested access. Flags bit 6 asks about get, bit 7 about
// set, and neither bit asks about either. Only system options and the upgrade byte-array option
// are known, and the latter only as settable and only when uei_data is on.
bool Device::_has_uei(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
    if (index != 0)
        return false;
    bool want_get = flags & 0x40, want_set = flags & 0x80;
    if (command == kCmdSystem) {
        bool g = _system_get(option) || Entities::Has_Get(option), s = _system_set(option) || Entities::Has_Set(option);
        return want_get ? g : want_set ? s : (g || s);
    }
    if (command == kCmdUpgrade)
        return option == kUpDataUei && cfg_.uei_data && !want_get;
    return false;
}

// Sub-command 0xFF returns the build number. The other sub-commands must have their exact lengths,
// or they are counted as unknown and get no reply.
void Device::_capability(const Packet &req, DeviceOut &out) {
    const uint8_t a = cfg_.address;
    if (req.length >= 2 && req.data[1] == 0xFF) {
        Packet r(a, {kCmdCapability, 0xFF});
        r.Push_Be32(build_);
        out.replies.push_back(r);
        return;
    }
    uint8_t sub = req.length >= 2 ? req.data[1] : 0;
    if (sub == 1 && req.length == 6) {
        uint8_t cmd = req.data[2], opt = req.data[3], idx = req.data[4];
        uint8_t result = 0;
        // A command this device lacks gives invalid entity. For a known command, a non-zero index
        // also gives invalid entity, and otherwise the option is reported missing.
        if (cmd != kCmdSystem && cmd != kCmdUpgrade)
            result = vErrInvalidEntity;
        else if (!_has_uei(cmd, opt, idx, req.data[5]))
            result = idx != 0 ? vErrInvalidEntity : vErrInvalidOption;
        out.replies.push_back(Packet(a, {kCmdCapability, 1, cmd, opt, idx, result}));
        return;
    }
    if (sub == 4 && req.length == 3) {
        uint8_t cmd = req.data[2];
        // The entity count for the command: one for system, upgrade and debug, one for I2C only on
        // a router, and none otherwise.
        uint8_t count = (cmd == kCmdSystem || cmd == kCmdUpgrade || cmd == kCmdDebug) ? 1
                        : cmd == 8 ? (cfg_.router ? 1 : 0)
                                   : 0;
        out.replies.push_back(Packet(a, {kCmdCapability, 4, cmd, count}));
        return;
    }
    if ((sub == 5 || sub == 6) && req.length == 4) {
        // Sub-commands 5 and 6 echo their two arguments with result 0.
        out.replies.push_back(Packet(a, {kCmdCapability, sub, req.data[2], req.data[3], 0}));
        return;
    }
    stats_.unknown++;
}

nlohmann::json Device::Status(Clock::time_point now) const {
    char serial[9];
    // The serial as eight uppercase hex digits; the buffer holds those and the terminator.
    std::snprintf(serial, sizeof serial, "%08X", cfg_.serial);
    const UpgradeEngine &u = upgrade_;
    nlohmann::json up = {
        {"init", u.Requests(kUpInit)},       {"prepare", u.Requests(kUpPrepare)},
        {"data", u.Requests(kUpData)},       {"sum", u.Requests(kUpSum)},
        {"write", u.Requests(kUpWrite)},     {"load", u.Requests(kUpLoad)},
        {"reboot", u.Requests(kUpReboot)},   {"data_uei", u.Requests(kUpDataUei)},
        {"dropped_replies", u.Dropped_Replies()}, {"faults_fired", u.Faults_Fired()},
        {"protocol_errors", u.Protocol_Errors()}, {"last_error", u.Last_Error()},
        {"session", u.Session()},            {"blocks", u.Blocks().size()},
    };
    const Counters &c = stats_;
    // The mode is chosen in this order: gone, then rebooting, then loader, then firmware.
    return {
        {"serial", serial},
        {"address", cfg_.address},
        {"model", cfg_.model},
        {"router_address", router_address_},
        {"mode", gone_ ? "gone" : Away(now) ? "rebooting" : u.In_Loader() ? "loader" : "firmware"},
        {"version", version_},
        {"version_text", Version_Text(version_)},
        {"build", build_},
        {"name", name_},
        {"route_to_me", route_to_me_},
        {"upgrade", up},
        {"entities", entities_.Status()},
        {"counters",
         {{"packets_in", c.packets_in},
          {"packets_out", c.packets_out},
          {"sync_probes", c.sync_probes},
          {"force_route_on", c.force_route_on},
          {"force_route_off", c.force_route_off},
          {"heartbeats_sent", c.heartbeats_sent},
          {"heartbeats_answered", c.heartbeats_answered},
          {"heartbeats_bad", c.heartbeats_bad},
          {"heartbeats_unanswered", hb_due_},
          {"uei_errors", c.uei_errors},
          {"unknown", c.unknown},
          {"connections", c.connections},
          {"refused", c.refused},
          {"garbage", c.garbage},
          {"restarts", c.restarts},
          {"i2c_writes", c.i2c_writes},
          {"i2c_reads", c.i2c_reads},
          {"pooled_writes", c.pooled_writes},
          {"pooled_packets", c.pooled_packets},
          {"silenced", c.silenced}}},
    };
}

// Lists every block the upgrade engine holds, with the received and written data as hex text.
nlohmann::json Device::Dump() const {
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", cfg_.serial);
    nlohmann::json blocks = nlohmann::json::array();
    for (const Block &b : upgrade_.Blocks()) {
        blocks.push_back({{"stage", b.firmware ? "firmware" : "loader"},
                          {"session", b.session},
                          {"flags", b.flags},
                          {"address", b.address},
                          {"runs", b.runs},
                          {"writes", b.writes},
                          {"received", _hex(b.received)},
                          {"written", _hex(b.written)}});
    }
    return {{"serial", serial}, {"version", version_}, {"build", build_}, {"blocks", blocks}};
}

}  // namespace cvsim
