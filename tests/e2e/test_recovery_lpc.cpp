// updater -N and -U -t RECOVER run as processes against an LPC chip in its
// boot ROM (corvantis-sim --lpc-rom, on a pseudo-terminal) and
// tools/update-server answering the recovery query. Checked: the fingerprint
// line, the flash the chip ends with against the decoded firmware, the order
// of the chip's commands, the failure texts with their exit status, and the
// store.
#include "common/vDirectory.h"
#include "tests/support/sim.h"
#include "tests/support/update_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using namespace fixtures;
using nlohmann::json;

namespace {

const char *kChipId = "id=0x12345678:0x9ABCDEF0:0x0F1E2D3C:0x4B5A6978";
const char *kFingerprint = "[ 12345678 9ABCDEF0 0F1E2D3C 4B5A6978 ]";
const char *kKey = "0x12345678,0x9ABCDEF0,0x0F1E2D3C,0x4B5A6978";
const char *kSerial = "0012ABCD";
const size_t kFirmwareSize = 10000; // three sectors, the last piece short

// A code block as the server delivers it for the chip kKey names: each byte
// XOR the key byte XOR the plain byte before it.
std::string EncodedBlock(uint32_t address, const std::string &code)
{
    const uint8_t key[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                             0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    std::string out = {char(address >> 24), char(address >> 16), char(address >> 8), char(address)};
    uint8_t previous = 0;
    for (size_t i = 0; i < code.size(); i++) {
        out += char(uint8_t(code[i]) ^ key[i % 16] ^ previous);
        previous = uint8_t(code[i]);
    }
    return out;
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class RecoveryLpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = dir / "data";
        store = dir / "home";
        ASSERT_EQ(vDirectory_Ensure((data + "/images/" + kSerial).c_str(), 0755), vErrNone);
        firmware = Noise(kFirmwareSize, 3);
        WriteFile(dir / "fw.bin", firmware);
        WriteFile(dir / "end.bin", std::string("\0\0\0\0\xDE\xAD\xBE\xEF", 8)); // a 4-byte end block
        // The server's image is encoded for this one chip.
        MakeBird(data + "/images/" + kSerial + "/1400.bird",
                 {"--firmware", dir / "fw.bin", "--encode-key", kKey, "--build", "1400", "--version", "2.14.0",
                  "--serial", kSerial, "--block", "1:" + (dir / "end.bin")});
        json catalogue = {
            {"devices", {{kSerial, {{"builds", {{"1400", "2.14.0"}}}, {"latest", "1400"}, {"firmware", "HUB"}}}}},
            {"recovery", {{"12345678 9ABCDEF0 0F1E2D3C 4B5A6978", {{"serial", kSerial}, {"build", 1400}}}}},
        };
        WriteFile(data + "/catalogue.json", catalogue.dump());
    }

    void StartChip(const std::string &extra = "")
    {
        std::string spec = std::string(kChipId) + ",dump=" + (dir / "flash.bin") + extra;
        sim = std::make_unique<simtest::Sim>(std::vector<std::string>{"--lpc-rom", spec});
        port = sim->Endpoint("lpc-rom");
        ASSERT_FALSE(port.empty()) << sim->Ready();
    }
    // Ends the chip's simulator, which leaves its flash and state in the dump.
    void StopChip()
    {
        ASSERT_EQ(sim->Stop(), 0);
        flash = ReadFile(dir / "flash.bin");
        state = json::parse(ReadFile(dir / "flash.bin.json"));
    }

    RunResult Updater(std::vector<std::string> args, const std::string &url = "http://127.0.0.1:9")
    {
        std::vector<std::string> argv = {BuildDir() + "/updater", "-i", store, "-u", url};
        argv.insert(argv.end(), args.begin(), args.end());
        return fixtures::Run(argv);
    }
    std::vector<std::string> Commands() const { return state["commands"].get<std::vector<std::string>>(); }
    bool Erased(size_t from) const
    {
        return std::all_of(flash.begin() + long(from), flash.end(), [](char c) { return uint8_t(c) == 0xFF; });
    }

    TempDir dir;
    std::string data, store, firmware, port, flash;
    json state;
    std::unique_ptr<simtest::Sim> sim;
};

TEST_F(RecoveryLpc, FingerprintIsPrinted)
{
    StartChip();
    RunResult r = Updater({"-N", "-s", port});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, std::string(kFingerprint) + "\n")) << r.out;
    StopChip();
    EXPECT_EQ(Commands(), std::vector<std::string>{"N"});
    EXPECT_TRUE(Erased(0)) << "a fingerprint writes nothing";
}

TEST_F(RecoveryLpc, FingerprintOfASilentChip)
{
    StartChip(",silent-after=1");
    RunResult r = Updater({"-N", "-s", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Got no response from chip")) << r.err;
    EXPECT_FALSE(Contains(r.out, "[ ")) << r.out;
}

TEST_F(RecoveryLpc, RecoversFromTheServersImage)
{
    StartChip(",resend=2:2");
    UpdateServer server(data, {}, dir / "req.log");
    // The fingerprint first, as a user checks the chip: the recovery then
    // finds it synchronised already.
    EXPECT_EQ(Updater({"-N", "-s", port}).status, 0);
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port}, server.url());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string size = std::to_string(kFirmwareSize);
    EXPECT_TRUE(Contains(r.out, "Transferring firmware block 1 of 1, " + size + " bytes")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferred 1 blocks, " + size + " total bytes")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Rebooting Device")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Update time: ")) << r.out;
    const std::string requests = ReadFile(dir / "req.log");
    EXPECT_TRUE(Contains(requests, "op=fix") && Contains(requests, "4B5A6978")) << requests;
    StopChip();
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_EQ(flash.substr(0, firmware.size()), firmware) << "flash holds the decoded firmware";
    EXPECT_TRUE(Erased(firmware.size())) << "and nothing else: not the end block, no stale RAM";
    EXPECT_TRUE(state["started"].get<bool>());
    EXPECT_TRUE(state["echo"].get<bool>()) << "echo on again before the start";
    const std::vector<std::string> cmds = Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "G 0 T");
    const auto echo_off = std::find(cmds.begin(), cmds.end(), "A 0");
    const auto echo_on = std::find(cmds.begin(), cmds.end(), "A 1");
    const auto first_write = std::find_if(cmds.begin(), cmds.end(), [](const std::string &c) { return c[0] == 'W'; });
    const auto last_copy = std::find_if(cmds.rbegin(), cmds.rend(), [](const std::string &c) { return c[0] == 'C'; });
    ASSERT_NE(echo_off, cmds.end());
    ASSERT_NE(echo_on, cmds.end());
    EXPECT_LT(echo_off, first_write);
    EXPECT_LE(last_copy.base(), echo_on) << "echo back on after the last copy";
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string &c) { return c[0] == 'C'; }), 3)
        << "three pieces: 4096, 4096 and the short one";
    // The image came into the store for the device the server named.
    EXPECT_TRUE(Exists(store + "/updater/" + kSerial + "/1400.bird"));
}

// Two code blocks and an end block, from a file: the first two are written
// (numbered 1 of 2 and 2 of 2), the end block and what follows it are not.
TEST_F(RecoveryLpc, BlocksUpToTheEndMarkerAreWritten)
{
    const std::string second = Noise(5000, 9);
    WriteFile(dir / "second.bin", EncodedBlock(0x10000, second));
    WriteFile(dir / "after.bin", EncodedBlock(0x20000, Noise(256, 4)));
    const std::string image = MakeBird(dir / "two.bird", {"--firmware", dir / "fw.bin", "--encode-key", kKey,
                                                          "--serial", kSerial, "--block", "1:" + (dir / "second.bin"),
                                                          "--block", "1:" + (dir / "end.bin"),
                                                          "--block", "1:" + (dir / "after.bin")});
    StartChip();
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port, "-d", kSerial, "-f", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Transferring firmware block 1 of 2, 10000 bytes")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferring firmware block 2 of 2, 5000 bytes")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferred 2 blocks, 15000 total bytes")) << r.out;
    StopChip();
    EXPECT_EQ(flash.substr(0, firmware.size()), firmware);
    EXPECT_EQ(flash.substr(0x10000, second.size()), second);
    EXPECT_TRUE(Erased(0x10000 + second.size())) << "nothing after the end block";
}

// A chip that takes the firmware and then does not confirm the echo coming
// back on: the failure is reported, and the recovery still counts as done.
TEST_F(RecoveryLpc, EchoNotTurnedBackOnIsReportedYetSucceeds)
{
    UpdateServer server(data, {}, dir / "req.log");
    StartChip();
    ASSERT_EQ(Updater({"-U", "-t", "RECOVER", "-s", port}, server.url()).status, 0);
    StopChip();
    // The same run again, with the chip deaf from "A 1" on ("A 1\r\n" and
    // "G 0 T\r\n" are the last twelve bytes it took).
    const uint64_t silent = state["bytes_in"].get<uint64_t>() - 12;
    std::remove((store + "/updater/" + kSerial + "/1400.bird").c_str());
    StartChip(",silent-after=" + std::to_string(silent));
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port}, server.url());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "Recovery Error transfering data to device ==> [")) << r.err;
    EXPECT_FALSE(Contains(r.out, "Rebooting Device")) << r.out;
    StopChip();
    EXPECT_EQ(flash.substr(0, firmware.size()), firmware);
    EXPECT_FALSE(state["started"].get<bool>());
}

TEST_F(RecoveryLpc, AGenericImageIsRefused)
{
    const std::string generic =
        MakeBird(dir / "generic.bird", {"--firmware-size", "4096", "--serial-offsets", "0xF8", "0x100"});
    StartChip();
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port, "-f", generic});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Updater does not support offline recovery")) << r.err;
    StopChip();
    EXPECT_TRUE(Erased(0));
    EXPECT_FALSE(state["started"].get<bool>());
}

TEST_F(RecoveryLpc, FailuresAreReportedAndLeaveTheStoreAlone)
{
    UpdateServer server(data, {}, dir / "req.log");
    struct Case {
        const char *name;
        std::string chip;  // ROM switches; empty: no ROM answers
        std::string data;  // catalogue change
        const char *text;
    } cases[] = {
        {"silent chip", ",silent-after=1", "", "Could not get Device Identifier"},
        {"unknown chip", ",id=1:2:3:4", "", "Failed to retrieve recovery information from Velquire server"},
        {"no image", "", "noimage", "Failed to load bird file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.data == "noimage")
            std::remove((data + "/images/" + kSerial + "/1400.bird").c_str());
        StartChip(c.chip);
        RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port}, server.url());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Contains(r.err, c.text)) << r.err;
        StopChip();
        EXPECT_TRUE(Erased(0));
        EXPECT_FALSE(Exists(store + "/updater/" + kSerial + "/1400.bird"));
        EXPECT_FALSE(Contains(ReadFile(store + "/updater/" + kSerial + "/.settings"), "LATEST_TRANSFER"));
    }
}

TEST_F(RecoveryLpc, AChipThatGoesSilentMidTransferFailsTheRecovery)
{
    UpdateServer server(data, {}, dir / "req.log");
    StartChip(",silent-after=3000");
    RunResult r = Updater({"-U", "-t", "RECOVER", "-s", port}, server.url());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(Contains(r.out, "Rebooting Device")) << r.out;
    StopChip();
    EXPECT_FALSE(state["started"].get<bool>());
    EXPECT_FALSE(Contains(ReadFile(store + "/updater/" + kSerial + "/.settings"), "LATEST_TRANSFER"));
}

} // namespace
