// corvantis-sim's i.MX boot ROMs on pseudo-terminals: one per device
// described with "sdp", served on a thread of its own. The line can be paced
// at a baud rate (10 bits a byte both ways) so that timings are those of a
// real serial line. A jump into written code starts the live loader on the
// emulated USB bus: it enumerates with the serial number in the code's
// header ("CVSIMLL1" and the serial, big-endian), else as 0xDEADDEAD.
#pragma once

#include "sim/SimConfig.h"
#include "sim/rom/SdpChip.h"
#include "sim/rom/SdpRom.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvsim {

// Options of an "sdp" device: true, or {"baud": N (0: not paced),
// "silent": bool (reads nothing, answers nothing), "stop_after": N (goes
// silent after N bytes)}. Throws ConfigError naming the bad key.
struct SdpOptions {
    uint32_t baud = 0;
    bool silent = false;
    uint64_t stop_after = 0;
};
SdpOptions Parse_Sdp_Options(const DeviceConfig &cfg);

// The serial number a live loader's code announces; 0xDEADDEAD without the header.
uint32_t Live_Loader_Serial(const std::vector<uint8_t> &code);
constexpr uint32_t kDefaultLoaderSerial = 0xDEADDEAD;
constexpr char kLiveLoaderMagic[] = "CVSIMLL1";

class SdpRomSim {
public:
    // chips: by configured serial, from the USB side (UsbSim::Chip).
    SdpRomSim(const SimConfig &cfg, const std::map<uint32_t, SdpChip *> &chips);
    ~SdpRomSim();
    SdpRomSim(const SdpRomSim &) = delete;
    SdpRomSim &operator=(const SdpRomSim &) = delete;

    bool Empty() const { return roms_.empty(); }
    // Opens the pseudo-terminals and starts the thread; throws std::runtime_error.
    void Start();
    // " sdp:SERIAL=/dev/pts/N ..."
    std::string Ready_Part() const;
    // "rom status SERIAL", "rom silent SERIAL on|off", "rom reset SERIAL"; one JSON line.
    std::string Control(const std::vector<std::string> &words);

    struct Line;

private:
    void _loop();
    void _feed(Line &l, const uint8_t *bytes, size_t n);

    std::vector<std::unique_ptr<Line>> roms_;
    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
};

}  // namespace cvsim
