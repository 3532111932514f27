/*
 * Builds the USB side of the simulator. Each "usb" device becomes a SimUsbModel on one UsbBus, and
 * each "sdp" device gets a live-loader model that starts off the bus and is moved on or off it
 * through its SdpChip's start_loader and stop_loader callbacks. A model reads the host's OUT bytes
 * as packets with a RawReader, hands them to the device's Network and appends the wire replies to
 * the IN buffer; Drop and Gone links become bus effects. ids_ maps configured serials to bus
 * handles, and order_ keeps configuration order for Status, Dump and Serials, which reach each
 * model through the bus's Inspect. Control parses the text commands, and Usb_Start_Command and
 * Usb_Wait_Command run a child command with the bus environment.
 */
#include "sim/usb/UsbSim.h"

#include "sim/SimNetwork.h"
#include "sim/SimPacket.h"
#include "sim/rom/SdpRomSim.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvsim {

namespace {

using json = nlohmann::json;

// Eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B". The 16-byte buffer holds the
// eight digits and the terminator.
std::string Serial_Text(uint32_t serial) {
    char b[16];
    snprintf(b, sizeof b, "%08X", serial);
    return b;
}

// The simulator's device model behind the bulk endpoints: the host's bytes
// are read as counted packets, the answers go back in their wire form.
class SimUsbModel : public UsbDeviceModel {
public:
    // chip: set for the live loader of an i.MX chip (sim/rom).
    explicit SimUsbModel(const DeviceConfig &cfg, SdpChip *chip = nullptr) : net_(cfg), chip_(chip) {}

    // For a live loader, the chip's state follows the outcome of each transfer: a Rejoin preceded
    // by a reboot request means new firmware, and any other Rejoin is reported to the bus as Gone.
    Effect Out(const uint8_t *bytes, size_t count, std::vector<uint8_t> &in) override {
        // exchange clears the flag as it reads it, so one request from the ROM side puts the root
        // into the loader once, before this transfer's bytes are handled.
        if (chip_ && chip_->enter_loader.exchange(false))
            net_.Root().Enter_Loader();
        // Sampled before the packets are handled, so a change afterwards shows that this transfer
        // asked for a reboot.
        uint64_t reboots = net_.Root().Upgrade().Requests(kUpReboot);
        Effect effect = _out(bytes, count, in);
        if (chip_ && effect.kind == Effect::Rejoin) {
            // A live loader that reboots after writing firmware comes back
            // running it; any other restart (a reset) ends in the boot ROM,
            // off the bus.
            if (net_.Root().Upgrade().Requests(kUpReboot) != reboots) {
                chip_->state = SdpChip::Firmware;
            } else {
                chip_->state = SdpChip::Rom;
                effect.kind = Effect::Gone;
            }
        }
        return effect;
    }

private:
    // Handles every packet that these bytes complete, all at the same instant. It stops at the
    // first Gone or Drop, so later packets of the same transfer are not handled. Replies are
    // appended in order; a reply whose Count_Reply() is true is preceded by its device's
    // configured garbage bytes.
    Effect _out(const uint8_t *bytes, size_t count, std::vector<uint8_t> &in) {
        std::vector<Inbound> packets;
        reader_.Feed(bytes, count, packets);
        net_.Root().Count_Write(packets.size());
        Clock::time_point now = Clock::now();
        Effect effect;
        for (const Inbound &p : packets) {
            NetOut o;
            net_.Handle(p, now, o);
            for (const NetOut::Reply &r : o.replies) {
                if (r.from->Count_Reply()) {
                    const auto &g = r.from->Config().faults.garbage_bytes;
                    in.insert(in.end(), g.begin(), g.end());
                }
                std::vector<uint8_t> wire = r.packet.Wire();
                in.insert(in.end(), wire.begin(), wire.end());
            }
            if (o.link == DeviceOut::Link::Gone) {
                effect.kind = Effect::Gone;
                break;
            }
            if (o.link == DeviceOut::Link::Drop) {
                // The device restarts: it leaves the bus and comes back when
                // it answers again.
                effect.kind = Effect::Rejoin;
                // The time still away, truncated to whole milliseconds and at least 1. For
                // example, 250.4 ms gives 250, while 0.4 ms or a deadline already past gives 1, so
                // a restart always leaves the bus for a moment.
                auto away = net_.Root().Away_Until() - now;
                long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(away).count());
                effect.away_ms = ms > 0 ? uint32_t(ms) : 1;
                break;
            }
        }
        return effect;
    }

public:
    uint32_t Tick_Ms() const override { return net_.Root().Config().heartbeat_ms; }
    // A heartbeat from the root device on each tick, unless the root is away; it is counted in
    // packets_out like any other packet sent.
    void Tick(std::vector<uint8_t> &in) override {
        Device &root = net_.Root();
        if (root.Away(Clock::now()))
            return;
        Packet hb = root.Heartbeat();
        root.Stats().packets_out++;
        std::vector<uint8_t> wire = hb.Wire();
        in.insert(in.end(), wire.begin(), wire.end());
    }
    // A new host session. The old reader's framing errors are banked before it is replaced, so
    // Framing_Errors() totals every session; bytes of a packet left unfinished by the old session
    // are dropped.
    void Reset() override {
        framing_errors_ += reader_.Framing_Errors();
        reader_ = RawReader();
        net_.Root().Stats().connections++;
    }
    void Refused() override { net_.Root().Stats().refused++; }

    const Network &Net() const { return net_; }
    uint64_t Framing_Errors() const { return framing_errors_ + reader_.Framing_Errors(); }

private:
    Network net_;
    RawReader reader_;
    uint64_t framing_errors_ = 0;  // of the sessions before this one
    SdpChip *chip_ = nullptr;
};

// Both Add calls in the constructor pass a SimUsbModel, so every model on bus_ has this type.
const SimUsbModel &Sim_Model(const UsbDeviceModel &m) { return static_cast<const SimUsbModel &>(m); }

// Accepts only unsigned JSON integers up to max. For max_packet (max 1024), 2048, -1 and 1.5 all
// throw with the key's path.
uint32_t Number(const std::string &where, const json &v, uint64_t max) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
        throw ConfigError(where + ": expected a number from 0 to " + std::to_string(max));
    return uint32_t(v.get<uint64_t>());
}

bool Flag(const std::string &where, const json &v) {
    if (!v.is_boolean())
        throw ConfigError(where + ": expected true or false");
    return v.get<bool>();
}

// A serial number as the READY line and status show it: hexadecimal, with or
// without 0x; base 10 for counts.
uint32_t Word(const std::string &text, int base) {
    // Rejects empty text, trailing characters ("1A " fails), overflow reported through errno, and
    // values above 32 bits. With base 16, strtoul also accepts a leading 0x, so "0x1A" and "1A"
    // both give 26.
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, base);
    if (text.empty() || *end || errno || v > 0xFFFFFFFFul)
        throw ConfigError("bad number " + text);
    return uint32_t(v);
}

}  // namespace

// Name, serial and model come from the device description; the "usb" value can only add bus-level
// settings on top of them.
UsbSimOptions Parse_Usb_Options(const DeviceConfig &cfg) {
    UsbSimOptions o;
    o.device.serial = cfg.serial;
    o.device.model = cfg.model;
    o.device.product_name = cfg.name.empty() ? "Corvantis device" : cfg.name;
    if (cfg.usb_options.empty())
        return o;
    // With exceptions off, invalid JSON becomes a discarded value. That is neither boolean nor
    // object, so it throws below with this device's path.
    json j = json::parse(cfg.usb_options, nullptr, false);
    std::string where = "device " + Serial_Text(cfg.serial) + ".usb";
    // Any boolean, false as well, leaves the defaults.
    if (j.is_boolean())
        return o;
    if (!j.is_object())
        throw ConfigError(where + ": expected true or an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        std::string w = where + "." + k;
        if (k == "kernel_node")
            o.device.kernel_node = Flag(w, v);
        else if (k == "product_id")
            o.device.product_id = uint16_t(Number(w, v, 0xFFFF));
        else if (k == "vendor_id")
            o.device.vendor_id = uint16_t(Number(w, v, 0xFFFF));
        else if (k == "serial_text") {
            if (!v.is_string())
                throw ConfigError(w + ": expected a text");
            o.device.serial_text = v.get<std::string>();
        } else if (k == "interface_class")
            o.device.interface_class = uint8_t(Number(w, v, 255));
        else if (k == "no_in_endpoint")
            o.device.no_in_endpoint = Flag(w, v);
        else if (k == "no_out_endpoint")
            o.device.no_out_endpoint = Flag(w, v);
        else if (k == "max_packet")
            o.device.max_packet = uint16_t(Number(w, v, 1024));
        else if (k == "rejoin_serial")
            o.device.rejoin_serial = Number(w, v, 0xFFFFFFFFu);
        else if (k == "in_use")
            o.in_use = Flag(w, v);
        else
            throw ConfigError(where + ": unknown key \"" + k + "\"");
    }
    return o;
}

// "sdp" devices count too, because their live loaders sit on the bus.
bool Usb_Wanted(const SimConfig &cfg) {
    for (const DeviceConfig &d : cfg.devices)
        if (d.transport == "usb" || d.transport == "sdp")
            return true;
    return false;
}

// All "usb" options are parsed before the bus is made, so a ConfigError is thrown before any
// device is plugged in.
UsbSim::UsbSim(const SimConfig &cfg) {
    std::vector<std::pair<UsbSimOptions, const DeviceConfig *>> wanted;
    for (const DeviceConfig &d : cfg.devices)
        if (d.transport == "usb")
            wanted.emplace_back(Parse_Usb_Options(d), &d);
    bus_ = std::make_unique<UsbBus>();
    for (auto &w : wanted) {
        int id = bus_->Add(w.first.device, std::make_unique<SimUsbModel>(*w.second));
        if (w.first.in_use)
            bus_->Set_In_Use(id, true);
        ids_[w.second->serial] = id;
        order_.emplace_back(w.second->serial, id);
    }
    // An i.MX chip's live loader: off the bus until its boot ROM starts it;
    // after the reboot into new firmware it comes back as the device.
    for (const DeviceConfig &d : cfg.devices) {
        if (d.transport != "sdp")
            continue;
        UsbDeviceOptions o;
        // The loader enumerates as kDefaultLoaderSerial, and rejoin_serial carries the configured
        // serial for its return as the device. Leave takes it off the bus at once, until its boot
        // ROM starts it.
        o.serial = kDefaultLoaderSerial;
        o.model = d.model;
        o.product_name = d.name.empty() ? "Corvantis device" : d.name;
        o.rejoin_serial = d.serial;
        auto chip = std::make_unique<SdpChip>();
        int id = bus_->Add(o, std::make_unique<SimUsbModel>(d, chip.get()));
        bus_->Leave(id);
        UsbBus *bus = bus_.get();
        // The callbacks hold the raw bus pointer and handle; chips_ is declared before bus_, so
        // the chips outlive the bus that may call them.
        chip->start_loader = [bus, id](uint32_t serial) { bus->Rejoin(id, serial); };
        chip->stop_loader = [bus, id] { bus->Leave(id); };
        ids_[d.serial] = id;
        order_.emplace_back(d.serial, id);
        chips_[d.serial] = std::move(chip);
    }
}

// Non-owning pointers, valid as long as this UsbSim lives.
std::map<uint32_t, SdpChip *> UsbSim::Chips() const {
    std::map<uint32_t, SdpChip *> m;
    for (const auto &kv : chips_)
        m[kv.first] = kv.second.get();
    return m;
}

UsbSim::~UsbSim() = default;

// One entry per simulated device in configuration order. A model's network may hold several
// devices: the first, the one on the bus, carries the session, framing and presence fields, and
// each later one names it as router_serial.
void UsbSim::Status(Clock::time_point now, json &devices) const {
    for (const auto &entry : order_) {
        bus_->Inspect(entry.second, [&](const UsbDeviceModel &m, const UsbBus::Presence &p) {
            const SimUsbModel &model = Sim_Model(m);
            const auto &all = model.Net().Devices();
            for (size_t i = 0; i < all.size(); i++) {
                json j = all[i]->Status(now);
                j["endpoint"] = "usb:" + p.devnode;
                if (i > 0) {
                    j["router_serial"] = Serial_Text(all[0]->Serial());
                } else {
                    j["sessions"] = p.claimed ? 1 : 0;
                    j["unrouted"] = model.Net().Unrouted();
                    j["framing_errors"] = model.Framing_Errors();
                    j["listening"] = p.present;
                }
                devices.push_back(j);
            }
        });
    }
}

// The first device with this serial in configuration order wins; found stops both the inner scan
// and the outer loop.
bool UsbSim::Dump(uint32_t serial, json &dump) const {
    bool found = false;
    for (const auto &entry : order_) {
        bus_->Inspect(entry.second, [&](const UsbDeviceModel &m, const UsbBus::Presence &) {
            for (const auto &d : Sim_Model(m).Net().Devices()) {
                if (d->Serial() == serial && !found) {
                    dump = d->Dump();
                    found = true;
                }
            }
        });
        if (found)
            return true;
    }
    return false;
}

std::vector<uint32_t> UsbSim::Serials() const {
    std::vector<uint32_t> serials;
    for (const auto &entry : order_)
        bus_->Inspect(entry.second, [&](const UsbDeviceModel &m, const UsbBus::Presence &) {
            for (const auto &d : Sim_Model(m).Net().Devices())
                serials.push_back(d->Serial());
        });
    return serials;
}

// ids_ is a map, so entries appear sorted by serial, not in configuration order. The environment
// pairs follow "usbenv=", separated by commas.
std::string UsbSim::Ready_Part() const {
    std::string s;
    for (const auto &kv : ids_)
        if (bus_->Present(kv.second))  // a live loader not yet started is not listed
            s += " usb:" + Serial_Text(kv.first) + "=" + bus_->Devnode(kv.second);
    s += " usbenv=";
    bool first = true;
    for (const auto &kv : bus_->Client_Env()) {
        s += (first ? "" : ",") + kv.first + "=" + kv.second;
        first = false;
    }
    return s;
}

// words[0] is not checked here. The serial is hexadecimal and must name a configured device; a
// command with the wrong word count gets the usage answer.
std::string UsbSim::Control(const std::vector<std::string> &words) {
    auto err = [](const std::string &e) { return json{{"error", e}}.dump(); };
    const char *usage = "usb leave|rejoin|hold|fail|clear|stats SERIAL ...";
    if (words.size() < 3)
        return err(std::string("usage: ") + usage);
    uint32_t serial;
    try {
        serial = Word(words[2], 16);
    } catch (const ConfigError &e) {
        return err(e.what());
    }
    auto it = ids_.find(serial);
    if (it == ids_.end())
        return err("no usb device " + words[2]);
    int id = it->second;
    const std::string &cmd = words[1];
    json ok = {{"ok", true}};
    if (cmd == "leave" && words.size() == 3) {
        bus_->Leave(id);
    } else if (cmd == "rejoin" && words.size() <= 4) {
        // Without AS-SERIAL, 0 is passed to the bus.
        uint32_t as = 0;
        if (words.size() == 4) {
            try {
                as = Word(words[3], 16);
            } catch (const ConfigError &e) {
                return err(e.what());
            }
        }
        bus_->Rejoin(id, as);
    } else if (cmd == "hold" && words.size() == 4 && (words[3] == "on" || words[3] == "off")) {
        bus_->Set_In_Use(id, words[3] == "on");
    } else if (cmd == "fail" && (words.size() == 4 || words.size() == 5)) {
        static const std::map<std::string, UsbFault> kinds = {{"stall-in", UsbFault::StallIn},
                                                              {"stall-out", UsbFault::StallOut},
                                                              {"io-in", UsbFault::IoIn},
                                                              {"io-out", UsbFault::IoOut}};
        auto k = kinds.find(words[3]);
        if (k == kinds.end())
            return err("fail kinds: stall-in, stall-out, io-in, io-out");
        // Unlike the serial, COUNT is decimal; when it is absent, 0 is passed.
        uint32_t count = 0;
        if (words.size() == 5) {
            try {
                count = Word(words[4], 10);
            } catch (const ConfigError &) {
                return err("bad count " + words[4]);
            }
        }
        bus_->Fail(id, k->second, count);
    } else if (cmd == "clear" && words.size() == 3) {
        bus_->Clear_Faults(id);
    } else if (cmd == "stats" && words.size() == 3) {
        // The only command that answers with data instead of {"ok":true}.
        UsbBus::Stats st = bus_->Device_Stats(id);
        return json{{"present", bus_->Present(id)},
                    {"out_urbs", st.out_urbs},
                    {"in_urbs", st.in_urbs},
                    {"control_urbs", st.control_urbs},
                    {"out_bytes", st.out_bytes},
                    {"in_bytes", st.in_bytes},
                    {"claims", st.claims},
                    {"refused_claims", st.refused_claims},
                    {"clear_halts", st.clear_halts},
                    {"reaps_held", st.reaps_held}}
            .dump();
    } else {
        return err(std::string("usage: ") + usage);
    }
    return ok.dump();
}

pid_t Usb_Start_Command(const std::vector<std::string> &argv,
                        const std::vector<std::pair<std::string, std::string>> &env) {
    if (argv.empty())
        return -1;
    // The pointers refer to argv's strings, which stay valid in the child because fork copies the
    // address space.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    // In the child only: the added environment, the cleared signal mask and the default SIGPIPE
    // affect just the started command.
    if (pid == 0) {
        for (const auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        unsetenv("CORVANTIS_USB_REEXEC");
        // The simulator blocks these for its signalfd; the command must not inherit that.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        fprintf(stderr, "corvantis-sim: cannot run %s: %s\n", args[0], strerror(errno));
        // _exit skips the parent's atexit handlers and stdio flushing, which a failed exec in the
        // child must not run; 127 is the status Usb_Wait_Command also uses for a command that
        // never ran.
        _exit(127);
    }
    if (pid < 0)
        fprintf(stderr, "corvantis-sim: fork: %s\n", strerror(errno));
    return pid;
}

int Usb_Wait_Command(pid_t pid) {
    if (pid <= 0)
        return 127;
    int ws = 0;
    // A signal arriving while waiting only retries; any other waitpid failure counts as a command
    // that never ran.
    while (waitpid(pid, &ws, 0) < 0) {
        if (errno != EINTR)
            return 127;
    }
    // Exit code when it exited, 128 plus the signal when it was killed (SIGKILL, 9, gives 137),
    // else 1.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
}

}  // namespace cvsim
