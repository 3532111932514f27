/*
 * Runs one SDP boot ROM per device configured with the sdp transport, each on its own
 * pseudo-terminal, all from a single thread. Start opens the terminals and an eventfd; _loop then
 * polls them all and passes the bytes it reads to each line's SdpRom through _feed. With a baud
 * set, incoming bytes are queued with arrival times and replies with departure times; otherwise
 * they go straight through. A jump into written code moves the shared SdpChip to Loader and calls
 * its start_loader. Control, called from another thread, reports status, toggles silence or
 * power-cycles a line under its mutex, then wakes the loop through the eventfd.
 */
#include "sim/rom/SdpRomSim.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace cvsim {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bytes the ROM takes in ahead of its paced line; beyond that the host's
// writes wait in the terminal's queue, as they would on a real line.
constexpr size_t kRxAhead = 4096;

// Eight upper-case hex digits, zero-padded; used for serials in error paths and status.
std::string _hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

const char *_state_name(int s) {
    switch (s) {
    case SdpChip::Rom: return "rom";
    case SdpChip::Loader: return "loader";
    case SdpChip::Firmware: return "firmware";
    default: return "hung";
    }
}

}  // namespace

// Per-device state, shared by the serving thread and Control; each takes mu before touching it.
struct SdpRomSim::Line {
    uint32_t serial = 0;
    SdpOptions opt;
    SdpChip *chip = nullptr;
    std::mutex mu;  // the fields below; Control comes from the serving loop
    SdpRom rom;
    int master = -1, slave = -1;
    std::string path;
    bool silent = false;
    uint64_t taken = 0;  // bytes read from the line
    uint32_t loader_serial = 0;
    uint32_t jump_address = 0;
    // Paced line: bytes waiting for their arrival time, replies for their
    // departure time.
    struct Timed {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };
    // Each deque stays in time order because its clock only moves forward.
    std::deque<Timed> rx, tx;
    size_t rx_bytes = 0;
    // The times when the last queued byte finishes in each direction, so batches that follow one
    // another queue end to end.
    Clock::time_point rx_clock{}, tx_clock{};
    std::vector<uint8_t> out;  // ready to write

    Line(uint32_t s, const SdpOptions &o, SdpChip *c, uint32_t uid_low, uint32_t uid_high)
        : serial(s), opt(o), chip(c), rom(uid_low, uid_high), silent(o.silent) {}
    // Ten bit times per byte, for example about 86.8 µs at 115200 baud; a zero baud is replaced by
    // 1 here, and callers use this only when a baud is set.
    Clock::duration Byte_Time() const {
        return std::chrono::nanoseconds(10ull * 1000000000ull / (opt.baud ? opt.baud : 1));
    }
};

SdpOptions Parse_Sdp_Options(const DeviceConfig &cfg) {
    SdpOptions o;
    if (cfg.sdp_options.empty())
        return o;
    // Parsed without exceptions: bad JSON gives a discarded value, which fails is_object below and
    // becomes a ConfigError.
    json j = json::parse(cfg.sdp_options, nullptr, false);
    std::string where = "device " + _hex8(cfg.serial) + ".sdp";
    // Both true and false give the defaults.
    if (j.is_boolean())
        return o;
    if (!j.is_object())
        throw ConfigError(where + ": expected true or an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string w = where + "." + it.key();
        const json &v = it.value();
        if (it.key() == "baud" || it.key() == "stop_after") {
            // Both keys take unsigned integers up to 4000000000, which still fits the uint32_t
            // baud.
            if (!v.is_number_unsigned() || v.get<uint64_t>() > 4000000000ull)
                throw ConfigError(w + ": expected a number");
            if (it.key() == "baud")
                o.baud = uint32_t(v.get<uint64_t>());
            else
                o.stop_after = v.get<uint64_t>();
        } else if (it.key() == "silent") {
            if (!v.is_boolean())
                throw ConfigError(w + ": expected true or false");
            o.silent = v.get<bool>();
        } else {
            throw ConfigError(where + ": unknown key \"" + it.key() + "\"");
        }
    }
    return o;
}

uint32_t Live_Loader_Serial(const std::vector<uint8_t> &code) {
    // Code shorter than 12 bytes, or without the 8-byte magic, gets the default serial; otherwise
    // bytes 8-11 are the serial, big-endian.
    if (code.size() < 12 || std::memcmp(code.data(), kLiveLoaderMagic, 8) != 0)
        return kDefaultLoaderSerial;
    return uint32_t(code[8]) << 24 | uint32_t(code[9]) << 16 | uint32_t(code[10]) << 8 | code[11];
}

SdpRomSim::SdpRomSim(const SimConfig &cfg, const std::map<uint32_t, SdpChip *> &chips) {
    for (const DeviceConfig &d : cfg.devices) {
        if (d.transport != "sdp")
            continue;
        auto c = chips.find(d.serial);
        // A device missing from the chip map still gets a line, with a null chip: it always counts
        // as in the ROM state, and a jump starts nothing. identifier[0] and [1] become the UID low
        // and high words.
        roms_.push_back(std::make_unique<Line>(d.serial, Parse_Sdp_Options(d), c == chips.end() ? nullptr : c->second,
                                               d.identifier[0], d.identifier[1]));
    }
}

SdpRomSim::~SdpRomSim() {
    if (thread_.joinable()) {
        stop_ = true;
        uint64_t one = 1;
        (void)write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (wake_fd_ >= 0)
        close(wake_fd_);
    for (auto &l : roms_) {
        if (l->master >= 0)
            close(l->master);
        if (l->slave >= 0)
            close(l->slave);
    }
}

void SdpRomSim::Start() {
    // With no sdp devices, no terminal, eventfd or thread is created.
    if (roms_.empty())
        return;
    for (auto &l : roms_) {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[256];
        if (m < 0 || grantpt(m) < 0 || unlockpt(m) < 0 || ptsname_r(m, name, sizeof name) != 0) {
            std::string e = std::string("pseudo-terminal: ") + std::strerror(errno);
            if (m >= 0)
                close(m);
            throw std::runtime_error(e);
        }
        // The slave stays open so that the master sees no hang-up between hosts.
        int s = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s < 0) {
            close(m);
            throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
        }
        termios t{};
        // Raw mode makes the terminal layer pass bytes unchanged; if the attributes cannot be
        // read, the line is used as it is.
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
        }
        l->master = m;
        l->slave = s;
        l->path = name;
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { _loop(); });
}

std::string SdpRomSim::Ready_Part() const {
    std::string s;
    for (const auto &l : roms_)
        s += " sdp:" + _hex8(l->serial) + "=" + l->path;
    return s;
}

// Called with l.mu held, once the bytes have arrived.
void SdpRomSim::_feed(Line &l, const uint8_t *bytes, size_t n) {
    // Bytes that arrive while a loader or firmware runs, or after a hang, are dropped unanswered.
    int state = l.chip ? l.chip->state.load() : int(SdpChip::Rom);
    if (state != SdpChip::Rom)
        return;  // the ROM no longer runs: nobody listens on the line
    SdpRomOut o;
    l.rom.Feed(bytes, n, o);
    if (!o.bytes.empty()) {
        if (l.opt.baud) {
            Clock::time_point now = Clock::now();
            // A reply leaves after earlier replies finish. For example, at 115200 baud an 8-byte
            // reply ends about 694 µs after the line is free.
            l.tx_clock = std::max(l.tx_clock, now) + l.Byte_Time() * o.bytes.size();
            l.tx.push_back({l.tx_clock, o.bytes});
        } else {
            l.out.insert(l.out.end(), o.bytes.begin(), o.bytes.end());
        }
    }
    if (!o.jumped)
        return;
    uint32_t start = 0;
    // The jump target must lie in a written region, and that whole region, from its start, is
    // taken as the loader code; otherwise the chip is marked Hung.
    std::vector<uint8_t> code = l.rom.Region_At(o.jump_address, start);
    l.jump_address = o.jump_address;
    if (code.empty() || !l.chip || !l.chip->start_loader) {
        if (l.chip)
            l.chip->state = SdpChip::Hung;
        return;
    }
    l.loader_serial = Live_Loader_Serial(code);
    // enter_loader is set before start_loader is called, as SdpChip asks.
    l.chip->enter_loader = true;
    l.chip->state = SdpChip::Loader;
    l.chip->start_loader(l.loader_serial);
}

void SdpRomSim::_loop() {
    std::vector<pollfd> fds;
    while (!stop_) {
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        Clock::time_point now = Clock::now();
        // Waits at most one second per pass, so stop_ is checked again; the wait is shorter when a
        // queued batch falls due sooner.
        Clock::time_point next = now + std::chrono::seconds(1);
        for (auto &lp : roms_) {
            Line &l = *lp;
            std::lock_guard<std::mutex> hold(l.mu);
            short ev = 0;
            // Silent lines, and lines past stop_after, are not read, so the host's writes wait in
            // the terminal's queue.
            bool reading = !l.silent && (!l.opt.stop_after || l.taken < l.opt.stop_after);
            if (reading && l.rx_bytes < kRxAhead)
                ev |= POLLIN;
            if (!l.out.empty())
                ev |= POLLOUT;
            if (!l.rx.empty())
                next = std::min(next, l.rx.front().at);
            if (!l.tx.empty())
                next = std::min(next, l.tx.front().at);
            // fds[i + 1] belongs to roms_[i]; fds[0] is the eventfd.
            fds.push_back({l.master, ev, 0});
        }
        // For example, a due time 2.4 ms away gives 2 ms, rounded up to 3.
        int wait_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
        // Round up so a due time is not polled for again and again just before it.
        if (next > now + std::chrono::milliseconds(wait_ms))
            wait_ms++;
        // A timeout or an error both fall through, because due queues are handled below whatever
        // poll returned.
        poll(fds.data(), fds.size(), wait_ms < 0 ? 0 : wait_ms);
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)read(wake_fd_, &v, sizeof v);
        }
        now = Clock::now();
        for (size_t i = 0; i < roms_.size(); i++) {
            Line &l = *roms_[i];
            std::lock_guard<std::mutex> hold(l.mu);
            short re = fds[i + 1].revents;
            if (re & POLLIN) {
                uint8_t buf[4096];
                size_t want = sizeof buf;
                // want shrinks to what stop_after still allows and to the room left ahead of a
                // paced line; at zero no read is made.
                if (l.opt.stop_after)
                    want = std::min<uint64_t>(want, l.opt.stop_after - l.taken);
                if (l.opt.baud)
                    want = std::min(want, kRxAhead - l.rx_bytes);
                ssize_t n = want ? read(l.master, buf, want) : 0;
                if (n > 0) {
                    l.taken += uint64_t(n);
                    if (l.opt.baud) {
                        // The arrival time is the later of now and the previous batch's end, plus
                        // ten bit times per byte.
                        l.rx_clock = std::max(l.rx_clock, now) + l.Byte_Time() * size_t(n);
                        l.rx.push_back({l.rx_clock, std::vector<uint8_t>(buf, buf + n)});
                        l.rx_bytes += size_t(n);
                    } else {
                        _feed(l, buf, size_t(n));
                    }
                }
            }
            // Released in time order; _feed may queue replies and change the chip's state.
            while (!l.rx.empty() && l.rx.front().at <= now) {
                Line::Timed t = std::move(l.rx.front());
                l.rx.pop_front();
                l.rx_bytes -= t.bytes.size();
                _feed(l, t.bytes.data(), t.bytes.size());
            }
            while (!l.tx.empty() && l.tx.front().at <= now) {
                l.out.insert(l.out.end(), l.tx.front().bytes.begin(), l.tx.front().bytes.end());
                l.tx.pop_front();
            }
            if (!l.out.empty()) {
                // After a partial write the rest waits for the next pass; a hard error drops the
                // pending output, as bytes lost on a wire with no listener.
                ssize_t n = write(l.master, l.out.data(), l.out.size());
                if (n > 0)
                    l.out.erase(l.out.begin(), l.out.begin() + n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    l.out.clear();
            }
        }
    }
}

std::string SdpRomSim::Control(const std::vector<std::string> &words) {
    auto err = [](const std::string &e) { return json{{"error", e}}.dump(); };
    if (words.size() < 3)
        return err("usage: rom status|silent|reset SERIAL ...");
    char *end = nullptr;
    // The serial is read as hex; any character left over after it matches no line.
    unsigned long serial = std::strtoul(words[2].c_str(), &end, 16);
    Line *line = nullptr;
    for (auto &l : roms_)
        if (*end == '\0' && l->serial == serial)
            line = l.get();
    if (!line)
        return err("no sdp device " + words[2]);
    std::lock_guard<std::mutex> hold(line->mu);
    const std::string &cmd = words[1];
    if (cmd == "status" && words.size() == 3) {
        const SdpRom::Counters &c = line->rom.Stats();
        int state = line->chip ? line->chip->state.load() : int(SdpChip::Rom);
        return json{{"serial", _hex8(line->serial)},
                    {"state", _state_name(state)},
                    {"path", line->path},
                    {"silent", line->silent},
                    {"bytes_in", line->taken},
                    {"loader_serial", _hex8(line->loader_serial)},
                    {"jump_address", line->jump_address},
                    {"counters",
                     {{"commands", c.commands},
                      {"associations", c.associations},
                      {"files", c.files},
                      {"file_bytes", c.file_bytes},
                      {"register_reads", c.register_reads},
                      {"register_writes", c.register_writes},
                      {"status", c.status},
                      {"jumps", c.jumps},
                      {"skipped_bytes", c.skipped_bytes}}}}
            .dump();
    }
    if (cmd == "silent" && words.size() == 4 && (words[3] == "on" || words[3] == "off")) {
        // Silence stops reading new bytes, but bytes already queued are still fed and answered.
        line->silent = words[3] == "on";
    } else if (cmd == "reset" && words.size() == 3) {
        // A power cycle: RAM is lost, so a running live loader is gone and
        // the ROM runs again; firmware already written boots as before.
        if (line->chip && line->chip->state != SdpChip::Firmware) {
            if (line->chip->state == SdpChip::Loader && line->chip->stop_loader)
                line->chip->stop_loader();
            line->chip->state = SdpChip::Rom;
        }
        // Queues are emptied so that no bytes from before the reset reach the fresh ROM; the
        // counters and the taken count are kept.
        line->rom.Reset();
        line->rx.clear();
        line->rx_bytes = 0;
        line->tx.clear();
        line->out.clear();
    } else {
        return err("usage: rom status|silent|reset SERIAL ...");
    }
    // Wakes the loop so that its next poll set reflects the new silent flag or the emptied queues
    // at once, rather than up to a second later.
    uint64_t one = 1;
    (void)write(wake_fd_, &one, sizeof one);
    return json{{"ok", true}}.dump();
}

}  // namespace cvsim
