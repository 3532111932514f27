// updater -N and -U -t RECOVER on an i.MX device without firmware, as
// processes: corvantis-sim plays the chip's boot ROM on a pseudo-terminal and
// the live loader it starts on the emulated USB bus, update-server the
// default recovery image, the device's image and the recovery answer.
#include "tests/support/sim.h"
#include "tests/support/update_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fixtures::TempDir;
using fixtures::UpdateServer;
using nlohmann::json;

namespace {

using Result = fixtures::RunResult;

// The chip's identifier words (system option 39, subindex 0-3) and the
// fingerprint the updater prints and sends: subindex 3 first.
const char kFingerprint[] = "[ 00000004 00000003 00000002 00000001 ]";
const char kServerKey[] = "00000004 00000003 00000002 00000001";

// A live loader whose code announces the device's serial number.
std::string Announcing_Loader(const TempDir &dir, const std::string &serial_hex)
{
    std::string code = "CVSIMLL1";
    uint32_t s = uint32_t(std::stoul(serial_hex, nullptr, 16));
    for (int i = 3; i >= 0; i--)
        code.push_back(char(s >> (8 * i)));
    code += std::string(2000, 'L');
    fixtures::WriteFile(dir / "announcing.bin", code);
    return dir / "announcing.bin";
}

struct World {
    TempDir dir;
    std::string code_dir = dir / "code";
    std::unique_ptr<UpdateServer> server;
    std::unique_ptr<simtest::Sim> sim;
    std::string pty;

    // device: merged into the sdp device's description; catalogue switches
    // as the cases need them.
    explicit World(json device = json::object(), bool recovery_entry = true, bool device_image = true,
                   std::vector<std::string> device_image_args = {})
    {
        std::string data = dir / "data";
        mkdir(data.c_str(), 0755);
        mkdir((data + "/images").c_str(), 0755);
        mkdir((data + "/images/DEADDEAD").c_str(), 0755);
        mkdir((data + "/images/0012ABCD").c_str(), 0755);
        mkdir(code_dir.c_str(), 0755);
        // The default recovery image: a live loader at 0x20000000 without an
        // entry block (started at 0x20000400), announcing no serial.
        fixtures::MakeBird(data + "/images/DEADDEAD/1.bird", {"--loader-size", "3000", "--loader-address",
                                                             "0x20000000", "--firmware-size", "64", "--build", "1",
                                                             "--version", "0.0.1"});
        if (device_image) {
            std::vector<std::string> args = {"--loader-size", "200", "--firmware-size", "3000", "--build", "1300",
                                             "--version", "2.15.1", "--serial", "0012ABCD", "--model", "Hub 4 Pro",
                                             "--sim-header", "--write-code", code_dir};
            args.insert(args.end(), device_image_args.begin(), device_image_args.end());
            fixtures::MakeBird(data + "/images/0012ABCD/1300.bird", args);
        }
        json catalogue = {{"devices",
                           {{"0012ABCD", {{"builds", {{"1300", "2.15.1"}}}, {"latest", "1300"}, {"firmware", "HUB-main"}}},
                            {"DEADDEAD", {{"builds", {{"1", "0.0.1"}}}, {"latest", "1"}}}}}};
        if (recovery_entry)
            catalogue["recovery"] = {{kServerKey, {{"serial", "0012ABCD"}, {"build", "1300"}}}};
        fixtures::WriteFile(data + "/catalogue.json", catalogue.dump());
        server = std::make_unique<UpdateServer>(data, std::vector<std::string>{}, dir / "server.log");

        json d = {{"serial", "0x0012ABCD"}, {"sdp", true}, {"identifier", {1, 2, 3, 4}}, {"model", 21},
                  {"version", "1.0.0"}, {"build", 5}};
        d.update(device);
        json config = {{"control", dir / "sim.sock"}, {"devices", json::array({d})}};
        fixtures::WriteFile(dir / "sim.json", config.dump());
        sim = std::make_unique<simtest::Sim>(std::vector<std::string>{"--config", dir / "sim.json"});
        pty = sim->Endpoint("sdp:0012ABCD");
        EXPECT_NE(pty, "") << sim->Ready();
    }

    Result Updater(std::vector<std::string> args) const
    {
        std::vector<std::string> argv = {fixtures::BuildDir() + "/updater", "-i", dir / "store", "-u",
                                         server->url()};
        argv.insert(argv.end(), args.begin(), args.end());
        fixtures::RunOptions options;
        options.env = sim->UsbEnv();
        options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        options.hang_seconds = 150;
        return fixtures::Run(argv, options);
    }
    json Rom() const { return sim->Control("rom status 0012ABCD"); }
    bool Stored(const std::string &entry) const { return fixtures::Exists(dir / ("store/updater/" + entry)); }
};

TEST(RecoveryIMX, FingerprintThroughTheDefaultLiveLoaderThenReset)
{
    World w;
    Result r = w.Updater({"-N", "-s", w.pty});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kFingerprint), std::string::npos) << r.out;
    // The default image was fetched into the store and its loader written
    // through the ROM and started at 0x20000400.
    EXPECT_TRUE(w.Stored("DEADDEAD/1.bird"));
    json rom = w.Rom();
    EXPECT_EQ(rom["counters"]["files"], 1) << rom.dump();
    EXPECT_EQ(rom["counters"]["file_bytes"], 3000) << rom.dump();
    EXPECT_EQ(rom["jump_address"], 0x20000400) << rom.dump();
    EXPECT_EQ(rom["loader_serial"], "DEADDEAD");
    // Reset after: the live loader left the bus and the ROM runs again.
    EXPECT_TRUE(fixtures::WaitUntil([&] { return w.Rom()["state"] == "rom"; }, 5000)) << w.Rom().dump();
    // A second fingerprint takes the stored default image, and works again.
    Result again = w.Updater({"-N", "-s", w.pty});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(kFingerprint), std::string::npos) << again.out;
    EXPECT_EQ(w.Rom()["counters"]["jumps"], 2);
}

TEST(RecoveryIMX, FingerprintWithAFileIsRefused)
{
    World w;
    std::string image = fixtures::MakeBird(w.dir / "x.bird", {"--loader-size", "100", "--firmware-size", "64"});
    Result r = w.Updater({"-N", "-s", w.pty, "-f", image});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Add serial number or remove the bird filename to use a default recovery image."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
    // Only the LPC handshake, tried first, reached the line: no SDP command.
    EXPECT_EQ(w.Rom()["counters"]["commands"], 0) << "the ROM was given no command";
}

// -s USB names the ROM's HID device; with none attached the fingerprint
// fails within bounded time.
TEST(RecoveryIMX, FingerprintOverUsbWithoutARom)
{
    World w;
    Result r = w.Updater({"-N", "-s", "USB"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Got no response from chip"), std::string::npos) << r.err;
    EXPECT_EQ(w.Rom()["bytes_in"], 0);
}

// The whole recovery: fingerprint through the default live loader (left
// running), the server's recovery answer, the device's image downloaded, its
// firmware written through the live loader, the reboot; then -D finds the
// device on its new firmware.
TEST(RecoveryIMX, RecoverThenDiscoverOnTheNewFirmware)
{
    World w;
    Result r = w.Updater({"-U", "-t", "RECOVER", "-s", w.pty});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Recovering firmware with build: 1300"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kFingerprint), std::string::npos) << "no fingerprint line in a recovery";
    EXPECT_TRUE(w.Stored("0012ABCD/1300.bird"));
    json dump = w.sim->Control("dump 0012ABCD");
    std::string written;
    for (const auto &b : dump["blocks"])
        if (b["stage"] == "firmware")
            written += b["written"].get<std::string>();
    EXPECT_EQ(written, fixtures::Hex(fixtures::ReadFile(w.code_dir + "/firmware.bin")));
    EXPECT_TRUE(fixtures::WaitUntil([&] { return w.Rom()["state"] == "firmware"; }, 5000)) << w.Rom().dump();
    Result d;
    for (int i = 0; i < 50; i++) {
        d = w.Updater({"-D", "-t", "USB"});
        if (d.out.find("0012ABCD") != std::string::npos)
            break;
        usleep(100000);
    }
    EXPECT_NE(d.out.find("2.15.1 (      1300)"), std::string::npos) << d.out;
}

// A recovery whose live loader comes from a file for a named device: the
// loader enumerates with that serial.
TEST(RecoveryIMX, RecoverWithTheDevicesOwnLiveLoader)
{
    World w(json::object(), true, false);
    std::string loader = Announcing_Loader(w.dir, "0012ABCD");
    std::string image = fixtures::MakeBird(
        w.dir / "own.bird", {"--loader", loader, "--loader-address", "0x20000000", "--entry", "0x20000010",
                             "--firmware-size", "2000", "--build", "1400", "--version", "2.16.0", "--serial",
                             "0012ABCD", "--model", "Hub 4 Pro", "--sim-header"});
    Result r = w.Updater({"-U", "-t", "RECOVER", "-s", w.pty, "-d", "0012ABCD", "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json rom = w.Rom();
    EXPECT_EQ(rom["loader_serial"], "0012ABCD") << rom.dump();
    EXPECT_EQ(rom["jump_address"], 0x20000010) << rom.dump();
    EXPECT_TRUE(fixtures::WaitUntil([&] { return w.Rom()["state"] == "firmware"; }, 5000));
    EXPECT_FALSE(w.Stored("0012ABCD/.settings") && fixtures::ReadFile(w.dir / "store/updater/0012ABCD/.settings")
                                                          .find("LATEST_TRANSFER") != std::string::npos);
}

// Every failure of the i.MX path: its text, exit status 1, and no device
// entry in the store.
TEST(RecoveryIMX, FailuresAreReportedAndNothingIsStored)
{
    struct Case {
        const char *name;
        json device;
        bool recovery_entry, device_image;
        std::vector<std::string> image_args;
        const char *text;
        bool fetched;  // the recovery got as far as fetching the device's image
    } cases[] = {
        {"silent ROM", {{"sdp", {{"silent", true}}}}, true, true, {}, "Could not get Device Identifier", false},
        {"ROM silent after the first bytes", {{"sdp", {{"stop_after", 100}}}}, true, true, {},
         "Could not get Device Identifier", false},
        {"fingerprint unknown to the server", json::object(), false, true, {},
         "Failed to retrieve recovery information from Velquire server", false},
        {"recovery build without an image", json::object(), true, false, {}, "Failed to load bird file", true},
        {"generic image", json::object(), true, true, {"--serial-offsets", "0x100", "0x200"},
         "Updater does not support offline recovery", true},
        {"live loader refuses the firmware", {{"faults", {{"prepare_reject", {{"nth", 1}, {"count", 0}}}}}}, true,
         true, {}, "Failed to transfer firmware", true},
    };
    for (const Case &c : cases) {
        World w(c.device, c.recovery_entry, c.device_image, c.image_args);
        Result r = w.Updater({"-U", "-t", "RECOVER", "-s", w.pty});
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.name << "\n" << r.err;
        std::string settings = w.dir / "store/updater/0012ABCD/.settings";
        EXPECT_FALSE(fixtures::Exists(settings) &&
                     fixtures::ReadFile(settings).find("LATEST_TRANSFER") != std::string::npos)
            << c.name;
        EXPECT_EQ(w.Stored("0012ABCD"), c.fetched) << c.name;
    }
}

// Debian's imx_uart, a client no one here wrote, loads an image with an
// i.MX header through the ROM on the line: the association handshake, the
// status, the file, the read-back it verifies, and the jump.
TEST(RecoveryIMX, ImxUartLoadsAnImageThroughTheRom)
{
    const std::string tool = "/usr/bin/imx_uart";
    const std::string conf = "/usr/share/imx-usb-loader/imx-loader.d/mx6ull_usb_work.conf";
    if (!fixtures::Exists(tool) || !fixtures::Exists(conf))
        GTEST_SKIP() << "imx-usb-loader is not installed (make deps)";
    World w;
    // Image vector table at the start, its boot data right after: the image
    // loads at 0x80000000 and is 4096 bytes long.
    std::string image(4096, '\0');
    for (size_t i = 0; i < image.size(); i++)
        image[i] = char(i * 31 + 7);
    auto le = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            image[at + size_t(i)] = char(v >> (8 * i));
    };
    const uint32_t base = 0x80000000;
    image[0] = char(0xD1);
    image[1] = 0x00;
    image[2] = 0x20;
    image[3] = 0x40;
    le(4, base + 0x400);  // entry
    le(8, 0);
    le(12, 0);            // no DCD
    le(16, base + 0x20);  // boot data
    le(20, base);         // this table's own address
    le(24, 0);
    le(28, 0);
    le(32, base);
    le(36, uint32_t(image.size()));
    le(40, 0);
    fixtures::WriteFile(w.dir / "u-boot.imx", image);
    Result r = fixtures::Run({tool, "-n", "-v", w.pty, conf, w.dir / "u-boot.imx"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Verify success"), std::string::npos) << r.out << r.err;
    json rom = w.Rom();
    EXPECT_EQ(rom["counters"]["associations"], 1) << rom.dump();
    EXPECT_EQ(rom["counters"]["file_bytes"], 4096) << rom.dump();
    EXPECT_GE(rom["counters"]["register_reads"], 1) << rom.dump();
    EXPECT_EQ(rom["jump_address"], base) << rom.dump();
}

}  // namespace
