// A production line's load: one updater process per device, all at once,
// against ten devices in corvantis-sim over TCP/IP, inside a private network
// namespace of this test (veth pair 192.0.2.1 <-> 192.0.2.2). The processes
// share the discovery reply port and the store; every one must succeed.
#include "tests/support/netns.h"
#include "tests/support/sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sys/stat.h>

using fixtures::MakeBird;
using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WriteFile;
using nlohmann::json;

namespace {

const int kDevices = 10;
const int kRounds = 5;

std::string SerialText(int i)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", 0x00AB0000u + unsigned(i));
    return text;
}

class ConcurrentUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETNS_LOCAL_PAIR_REQUIRED();
        // A generic image: each device gets its own serial number patched in.
        image = MakeBird(dir / "generic.bird",
                         {"--loader-size", "300", "--firmware-size", "20000", "--build", "1300", "--version",
                          "2.15.1", "--model", "Hub 4 Pro", "--sim-header", "--serial-offsets", "0x40", "0x80"});
        json devices = json::array();
        for (int i = 0; i < kDevices; i++) {
            devices.push_back({{"serial", "0x" + SerialText(i)}, {"version", "2.12.4"}, {"build", 900},
                               {"tcp", "192.0.2.1:0"}, {"faults", {{"refuse_second", true}}}});
            std::string entry = store + "/updater/" + SerialText(i);
            mkdir(store.c_str(), 0755);
            mkdir((store + "/updater").c_str(), 0755);
            mkdir(entry.c_str(), 0755);
            WriteFile(entry + "/.settings", "LATEST_DOWNLOAD=900.bird\n");
        }
        json config = {{"control", dir / "sim.sock"}, {"discovery_interface", "192.0.2.1"}, {"devices", devices}};
        WriteFile(dir / "sim.json", config.dump());
        sim = std::make_unique<simtest::Sim>(std::vector<std::string>{"--config", dir / "sim.json"});
    }

    std::vector<std::string> Argv(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {fixtures::BuildDir() + "/updater", "-i", store};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Starts one update per device at once.
    void StartUpdates(std::vector<std::unique_ptr<fixtures::Child>> &children)
    {
        fixtures::SpawnOptions options;
        options.capture_err = true;
        for (int i = 0; i < kDevices; i++) {
            children.push_back(std::make_unique<fixtures::Child>());
            ASSERT_TRUE(children.back()->Start(Argv({"-U", "-d", SerialText(i), "-f", image}), options))
                << children.back()->Error();
        }
    }

    struct Outcome {
        int status;
        std::string out, err;
    };
    static Outcome Finish(fixtures::Child &child)
    {
        Outcome o{-1, "", ""};
        if (child.Collect(&o.out, &o.err, 120000))
            o.status = child.Wait(10000);
        if (o.status < 0)
            o.status = child.Stop(SIGKILL, 10000);
        return o;
    }

    std::string Settings(int i) const { return ReadFile(store + "/updater/" + SerialText(i) + "/.settings"); }

    TempDir dir;
    std::string store = dir / "store";
    std::string image;
    std::unique_ptr<simtest::Sim> sim;
};

// Ten at once, five times over; a discovery running meanwhile lists every device.
TEST_F(ConcurrentUpdates, TenProcessesTenDevicesEveryRunSucceeds)
{
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<fixtures::Child>> children;
        StartUpdates(children);
        fixtures::RunResult listing;
        if (round == 0) {
            fixtures::RunOptions options;
            options.hang_seconds = 120;
            listing = fixtures::Run(Argv({"-D", "-t", "TCPIP"}), options);
        }
        for (int i = 0; i < kDevices; i++) {
            Outcome o = Finish(*children[size_t(i)]);
            EXPECT_EQ(o.status, 0) << SerialText(i) << "\n" << o.out << o.err;
            EXPECT_NE(o.out.find("Device [" + SerialText(i) + "] is running version 2.15.1 (build 1300)"),
                      std::string::npos)
                << o.out;
            EXPECT_NE(Settings(i).find("LATEST_TRANSFER=" + image), std::string::npos) << Settings(i);
        }
        if (round == 0) {
            EXPECT_EQ(listing.status, 0) << listing.err;
            // Held by an update or not, every device is on the list.
            for (int i = 0; i < kDevices; i++)
                EXPECT_NE(listing.out.find("\n    " + SerialText(i) + "  "), std::string::npos)
                    << SerialText(i) << "\n" << listing.out;
        }
        // Each device restarts after its update; the next round waits for all.
        for (int i = 0; i < kDevices; i++)
            EXPECT_TRUE(fixtures::WaitUntil([&] { return sim->Device(SerialText(i))["mode"] == "firmware"; }, 10000));
    }
}

// One of the ten killed mid-update: the others finish, and its store entry
// is as it was.
TEST_F(ConcurrentUpdates, AKilledProcessLeavesItsEntryAndTheOthersFinish)
{
    const std::string before = Settings(3);
    std::vector<std::unique_ptr<fixtures::Child>> children;
    StartUpdates(children);
    // Killed once its device is receiving firmware data.
    ASSERT_TRUE(fixtures::WaitUntil(
        [&] { return sim->Device(SerialText(3))["upgrade"]["blocks"].get<int>() > 0; }, 60000, 5));
    children[3]->Signal(SIGKILL);
    for (int i = 0; i < kDevices; i++) {
        Outcome o = Finish(*children[size_t(i)]);
        if (i == 3) {
            EXPECT_EQ(o.status, 128 + SIGKILL);
            continue;
        }
        EXPECT_EQ(o.status, 0) << SerialText(i) << "\n" << o.out << o.err;
    }
    EXPECT_EQ(Settings(3), before);
    // Nothing of the killed process holds the entry: the next update succeeds.
    EXPECT_TRUE(fixtures::WaitUntil([&] { return sim->Device(SerialText(3))["sessions"].get<int>() == 0; }, 10000));
    fixtures::RunOptions options;
    options.hang_seconds = 120;
    fixtures::RunResult again = fixtures::Run(Argv({"-U", "-d", SerialText(3), "-f", image}), options);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

} // namespace

int main(int argc, char **argv) { return netns::main(argc, argv); }
