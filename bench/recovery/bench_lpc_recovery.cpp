// LPC recovery of a 128 KiB image through the boot ROM on a pseudo-terminal,
// with the simulator pacing the line at 115200 baud, beside its floor: every
// byte that crossed the line in this run (commands, echoes, replies,
// UU-encoded lines, checksums) at ten bits a byte. The recovery is the
// whole Recover_Firmware call: fingerprint, erase, write and copy, start.
#include "sim/rom/LpcRomPty.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const uint32_t kBaud = 115200;
const size_t kImageSize = 128 * 1024;

class Quiet : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char *) override {}
    void update_spinner(bool, const char *) override {}
    void info_message(const char *) override {}
    void error_message(const char *t) override { std::fprintf(stderr, "%s\n", t); }
};

} // namespace

int main()
{
    fixtures::TempDir dir;
    const std::string image = dir / "recovery.bird";
    fixtures::Child make;
    if (!make.Start({"python3", "-I", "-S", fixtures::SourceDir() + "/tools/make-bird", "-o", image,
                     "--firmware-size", std::to_string(kImageSize), "--serial", "0012ABCD", "--encode-key",
                     "0x12345678,0x9ABCDEF0,0x0F1E2D3C,0x4B5A6978"}) ||
        make.Wait(60000) != 0) {
        std::fprintf(stderr, "bench_lpc_recovery: make-bird failed\n");
        return 1;
    }
    cvsim::LpcRomConfig cfg;
    cfg.pace_baud = kBaud;
    cvsim::LpcRomPty rom(cfg);
    Quiet display;
    Updater updater("http://127.0.0.1:9", dir / "store", display);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = updater.Recover_Firmware(rom.Path(), 0, kBaud, 0x0012ABCD, image, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || !rom.Started()) {
        std::fprintf(stderr, "bench_lpc_recovery: recovery failed\n");
        return 1;
    }
    const uint64_t bytes = rom.Line_Bytes();
    const double floor = double(bytes) * 10.0 / kBaud;
    std::printf("BENCH lpc_recovery_128k_115200 %.3f s floor %.3f s ratio %.2f\n", seconds, floor, seconds / floor);
    std::printf("BENCH lpc_recovery_128k_115200_rate %.0f B/s floor %.0f B/s ratio %.2f\n", kImageSize / seconds,
                kImageSize / floor, seconds / floor);
    return 0;
}
