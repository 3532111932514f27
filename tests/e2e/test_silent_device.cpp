// Every command against a device that stops answering at one stage: the run
// ends within its bound (the run is killed and the test fails otherwise),
// with the stage's outcome. corvantis-sim plays the device in a private
// network namespace of this test, over a veth pair 192.0.2.1 <-> 192.0.2.2.
#include "tests/support/netns.h"
#include "tests/support/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

using fixtures::MakeBird;
using fixtures::TempDir;
using fixtures::WriteFile;
using nlohmann::json;

namespace {

const char *kSerial = "0012ABCD";

class SilentDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETNS_LOCAL_PAIR_REQUIRED();
        image = MakeBird(dir / "img.bird", {"--loader-size", "300", "--firmware-size", "5000", "--build", "1300",
                                            "--version", "2.15.1", "--serial", kSerial, "--model", "Hub 4 Pro",
                                            "--sim-header"});
    }

    // The device (or a router with the device behind it) silent from stage.
    void StartSim(const std::string &stage, bool behind_router)
    {
        json device = {{"serial", std::string("0x") + kSerial}, {"version", "2.12.4"}, {"build", 900},
                       {"faults", {{"silent_from", stage}}}};
        json top = device;
        if (behind_router) {
            device["address"] = 16;
            device.erase("build");
            json router = {{"serial", "0x00A0B0C0"}, {"model", 17}, {"router", true},
                           {"children", json::array({device})}};
            if (stage == "i2c" || stage == "first") {
                router["faults"] = device["faults"];
                router["children"][0].erase("faults");
            }
            top = router;
        }
        top["tcp"] = "192.0.2.1:0";
        json config = {{"control", dir / "sim.sock"}, {"discovery_interface", "192.0.2.1"},
                       {"devices", json::array({top})}};
        WriteFile(dir / "sim.json", config.dump());
        sim = std::make_unique<simtest::Sim>(std::vector<std::string>{"--config", dir / "sim.json"});
    }

    // Runs the updater, killed (and the test failed) after hang_seconds.
    fixtures::RunResult RunUpdater(const std::vector<std::string> &args, int hang_seconds, double *seconds)
    {
        std::vector<std::string> argv = {fixtures::BuildDir() + "/updater", "-i", dir / "store"};
        argv.insert(argv.end(), args.begin(), args.end());
        fixtures::RunOptions options;
        options.hang_seconds = hang_seconds;
        auto start = std::chrono::steady_clock::now();
        fixtures::RunResult r = fixtures::Run(argv, options);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    }

    TempDir dir;
    std::string image;
    std::unique_ptr<simtest::Sim> sim;
};

TEST_F(SilentDevice, EveryCommandEndsWithinItsBoundWithTheStagesOutcome)
{
    const std::vector<std::string> update = {"-U", "-d", kSerial, "-f", "IMAGE"};
    const std::vector<std::string> routed_update = {"-U", "-d", kSerial, "-r", "00A0B0C0", "-f", "IMAGE"};
    struct Case {
        const char *stage;
        bool behind_router;
        std::vector<std::string> args;
        int status;
        const char *out_has; // in standard output, the last stage reached
        const char *err_has;
        int bound_seconds; // a hang bound, far above what the stage's waits add up to
    } cases[] = {
        {"first", false, {"-D", "-t", "TCPIP"}, 0, "    0012ABCD  [Error (11): Device in use.", "", 30},
        {"system", false, {"-D", "-t", "TCPIP"}, 0, "    0012ABCD  [Error (18): Device in use.", "", 30},
        {"i2c", true, {"-D", "-r", "00A0B0C0"}, 0, "    No devices found.", "", 60},
        {"first", false, update, 1, "Updating from Birdfile", "Failed to connect to module [0012ABCD]", 30},
        {"init", false, update, 1, "Updating from Birdfile", "", 30},
        {"loader_prepare", false, update, 1, "Transferring loader block 1 of 1", "", 30},
        {"loader_data", false, update, 1, "Transferring loader block 1 of 1", "", 30},
        {"load", false, update, 1, "Starting Load on Device", "", 60},
        {"firmware_prepare", false, update, 1, "Transferring firmware block 1 of 1, 5020 bytes", "", 60},
        // The attempt after the silent one fails at once on its PREPARE.
        {"firmware_bytes", false, update, 1, "  Retry 1\nTransferred 0 blocks", "", 60},
        {"firmware_sum", false, update, 1, "  Retry 1\nTransferred 0 blocks", "", 60},
        {"write", false, update, 1, "  Retry 1\nTransferred 0 blocks", "", 60},
        {"reboot", false, update, 1, "Transferred 1 blocks, 5020 total bytes",
         "Device [0012ABCD] did not restart after the update", 60},
        {"system", true, routed_update, 1, "", "Unable to find modules on Network", 90},
        {"firmware_prepare", true, routed_update, 1, "Transferring firmware block 1 of 1, 5020 bytes", "", 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stage) + (c.behind_router ? " behind a router: " : ": ") + c.args[0]);
        StartSim(c.stage, c.behind_router);
        std::vector<std::string> args = c.args;
        for (std::string &a : args)
            if (a == "IMAGE")
                a = image;
        double seconds = 0;
        fixtures::RunResult r = RunUpdater(args, c.bound_seconds, &seconds);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
        // The fault fired: the device did stop answering.
        json device = sim->Device(c.behind_router && (std::string(c.stage) == "i2c") ? "00A0B0C0" : kSerial);
        EXPECT_GT(device["counters"]["silenced"].get<int>(), 0) << device.dump();
        std::printf("[ stage %-16s %-3s ] %.1f s\n", c.stage, c.args[0].c_str(), seconds);
        sim.reset();
    }
}

} // namespace

int main(int argc, char **argv) { return netns::main(argc, argv); }
