// The client against the simulator's LPC boot ROM on a pseudo-terminal:
// handshake, every command, UU-encoded transfers with their checksum groups
// and RESEND budget, refusals, and a chip that goes away.
#include "recovery/NXPSerial.h"
#include "sim/rom/LpcRomPty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using cvsim::LpcRomConfig;
using cvsim::LpcRomPty;

namespace {

// Returns the low byte of each mt19937 draw, so a given seed always yields the same data.
std::vector<uint8_t> Pattern(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = uint8_t(gen());
    return v;
}

class NXPSerialRom : public ::testing::Test {
protected:
    void Start(LpcRomConfig cfg = LpcRomConfig())
    {
        rom = std::make_unique<LpcRomPty>(cfg);
        // Every fixture connects at 115200 baud to the pseudo-terminal path of its own simulated
        // ROM.
        ASSERT_EQ(chip.Connect(rom->Path(), 115200), vErrNone);
    }
    void StartSynced(LpcRomConfig cfg = LpcRomConfig())
    {
        Start(cfg);
        // Tests that exchange commands start from here, after the handshake.
        ASSERT_EQ(chip.Sync(), vErrNone);
    }
    std::unique_ptr<LpcRomPty> rom;
    NXPSerialClass chip;
};

TEST_F(NXPSerialRom, ConnectPicksTheTableRate)
{
    Start();
    struct {
        uint32_t asked, used;
    } cases[] = {{100000, 115200}, {115200, 115200}, {1000000, 9600}, {0, 2400}, {230400, 230400}, {230401, 9600}};
    for (auto c : cases) {
        ASSERT_EQ(chip.Connect(rom->Path(), c.asked), vErrNone);
        EXPECT_EQ(chip.BaudRate(), c.used) << c.asked;
    }
    EXPECT_EQ(chip.Connect("/dev/does-not-exist", 115200), vErrNotFound);
}

TEST_F(NXPSerialRom, SyncThenIdentifyTheChip)
{
    // GetDeviceID returns the four identifier words in the order they were configured.
    LpcRomConfig cfg;
    cfg.identifier[0] = 0xDEADBEEF;
    cfg.identifier[1] = 1;
    cfg.identifier[2] = 0x80000000u;
    cfg.identifier[3] = 42;
    cfg.part = 0x26113F37;
    StartSynced(cfg);
    ASSERT_EQ(chip.GetDeviceID(), vErrNone);
    EXPECT_EQ(chip.DeviceID()[0], 0xDEADBEEFu);
    EXPECT_EQ(chip.DeviceID()[1], 1u);
    EXPECT_EQ(chip.DeviceID()[2], 0x80000000u);
    EXPECT_EQ(chip.DeviceID()[3], 42u);
    int64_t part = 0;
    ASSERT_EQ(chip.GetPartNumber(part), vErrNone);
    EXPECT_EQ(part, 0x26113F37);
    int major = 0, minor = 0;
    ASSERT_EQ(chip.GetBootLoaderVersion(major, minor), vErrNone);
    // The simulated ROM reports boot loader version 4.1.
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(chip.SetBaudRate(115200), vErrNone);
    // 1234 baud is not in the table, so the ROM's refusal comes back as vErrParam.
    EXPECT_EQ(chip.SetBaudRate(1234), vErrParam) << "INVALID_BAUD_RATE";
}

TEST_F(NXPSerialRom, EchoOffAndOnAgain)
{
    StartSynced();
    // Setting the same state twice in a row must also work. Each step checks that client and ROM
    // agree and that a command still gets through.
    for (bool on : {false, false, true, false, true}) {
        ASSERT_EQ(chip.SetEcho(on), vErrNone);
        EXPECT_EQ(chip.Echo(), on);
        EXPECT_EQ(rom->Echo(), on);
        ASSERT_EQ(chip.GetDeviceID(), vErrNone) << "the next exchange works with echo " << on;
    }
}

TEST_F(NXPSerialRom, WriteReadBackAndCopyToFlash)
{
    StartSynced();
    const std::vector<uint8_t> data = Pattern(4096, 3);
    for (bool echo : {true, false}) {
        ASSERT_EQ(chip.SetEcho(echo), vErrNone);
        // The 4096 bytes go to RAM at WRITE_ADDRESS and are read back, once with echo on and once
        // with it off.
        ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), vErrNone) << echo;
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(chip.Read(NXPSerialClass::WRITE_ADDRESS, 4096, back.data()), vErrNone) << echo;
        EXPECT_EQ(back, data);
    }
    // Erasing locks the sectors again, so sector 2 (0x2000 to 0x2FFF) is prepared a second time
    // before the copy. The bytes on either side of it stay at the erased value 0xFF.
    ASSERT_EQ(chip.Unlock(), vErrNone);
    ASSERT_EQ(chip.Prepare(0, 29), vErrNone);
    ASSERT_EQ(chip.Erase(0, 29), vErrNone);
    ASSERT_EQ(chip.Prepare(2, 2), vErrNone);
    ASSERT_EQ(chip.CopyToFlash(0x2000, NXPSerialClass::WRITE_ADDRESS, 4096), vErrNone);
    const std::vector<uint8_t> flash = rom->Flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x2000));
    EXPECT_EQ(flash[0x1FFF], 0xFF);
    EXPECT_EQ(flash[0x3000], 0xFF);
    // Reading flash back, in more than one checksum group.
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(chip.Read(0x2000, 4096, back.data()), vErrNone);
    EXPECT_EQ(back, data);
}

TEST_F(NXPSerialRom, RefusalsAreErrorsWhateverTheirCode)
{
    StartSynced();
    // Before unlocking, erasing and copying are refused (CMD_LOCKED, 15):
    // a one-character look at the code would take "15" for success.
    EXPECT_EQ(chip.Prepare(0, 1), vErrNone);
    // The ROM refuses the erase with code 15 while locked, and any nonzero code maps to vErrParam.
    EXPECT_EQ(chip.Erase(0, 1), vErrParam);
    ASSERT_EQ(chip.Unlock(), vErrNone);
    EXPECT_EQ(chip.Erase(0, 1), vErrNone);
    EXPECT_EQ(chip.Erase(0, 1), vErrParam) << "SECTOR_NOT_PREPARED: erasing locks the sectors again";
    EXPECT_EQ(chip.Prepare(0, 30), vErrParam) << "INVALID_SECTOR";
    EXPECT_EQ(chip.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), vErrParam) << "not prepared";
    // Refused without a word on the line.
    const size_t commands = rom->Commands().size();
    EXPECT_EQ(chip.Prepare(3, 2), vErrParam);
    EXPECT_EQ(chip.Erase(3, 2), vErrParam);
    EXPECT_EQ(chip.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), vErrParam);
    EXPECT_EQ(chip.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), vErrParam);
    uint8_t buf[8] = {};
    EXPECT_EQ(chip.Read(0, 6, buf), vErrParam);
    EXPECT_EQ(chip.Write(0, 0, buf), vErrParam);
    EXPECT_EQ(rom->Commands().size(), commands);
    EXPECT_EQ(chip.Write(0x10000000, 4, buf), vErrParam) << "the ROM's own RAM is not writable";
}

TEST_F(NXPSerialRom, CodeReadProtectionRefusesReads)
{
    LpcRomConfig cfg;
    cfg.code_read_protection = true;
    StartSynced(cfg);
    uint8_t buf[8] = {};
    // With code read protection on, reads are refused, but the next command is still answered
    // correctly.
    EXPECT_EQ(chip.Read(0, 8, buf), vErrParam);
    EXPECT_EQ(chip.GetDeviceID(), vErrNone) << "the line is still in step";
}

// times is how often the ROM asks for the chosen group again; expected is the result the call
// should return.
struct ResendCase {
    uint32_t times;
    vErr expected;
};

class NXPSerialResend : public NXPSerialRom, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(NXPSerialResend, WriteResendsAGroupWithinItsBudget)
{
    LpcRomConfig cfg;
    cfg.resend_group = 2; // the second group of the session
    cfg.resend_times = GetParam().times;
    StartSynced(cfg);
    // A group is 20 lines of 45 bytes, 900 bytes. 1808 bytes make two full groups plus 8 bytes, so
    // there is a third group.
    const std::vector<uint8_t> data = Pattern(45 * 20 * 2 + 8, 5); // three groups
    EXPECT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(data.size()), data.data()), GetParam().expected);
    if (GetParam().expected == vErrNone) {
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(chip.Read(NXPSerialClass::WRITE_ADDRESS, uint32_t(back.size()), back.data()), vErrNone);
        EXPECT_EQ(back, data);
    }
}

TEST_P(NXPSerialResend, ReadAsksAgainWithinItsBudget)
{
    LpcRomConfig cfg;
    cfg.resend_group = 2;
    cfg.resend_times = GetParam().times;
    StartSynced(cfg);
    // One group to put the data there, then the read's first group is group 2.
    const std::vector<uint8_t> data = Pattern(45 * 20, 6);
    ASSERT_EQ(chip.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(data.size()), data.data()), vErrNone);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(chip.Read(NXPSerialClass::WRITE_ADDRESS, uint32_t(back.size()), back.data()), GetParam().expected);
    if (GetParam().expected == vErrNone) {
        EXPECT_EQ(back, data);
    }
}

// One or two resends are absorbed. A third exceeds the budget and the call returns vErrTimeout.
INSTANTIATE_TEST_SUITE_P(Budget, NXPSerialResend,
                         ::testing::Values(ResendCase{1, vErrNone}, ResendCase{2, vErrNone},
                                           ResendCase{3, vErrTimeout}));

TEST_F(NXPSerialRom, ASilentChipEndsTheTransferInBoundedTime)
{
    LpcRomConfig cfg;
    cfg.silent_after = 600; // part way into the write below
    StartSynced(cfg);
    const std::vector<uint8_t> data = Pattern(4096, 7);
    const auto start = std::chrono::steady_clock::now();
    const vErr err = chip.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data());
    EXPECT_NE(err, vErrNone);
    // The write must fail within 30 s, and the chip stays silent for the next command too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "hang bound";
    EXPECT_NE(chip.GetDeviceID(), vErrNone);
}

TEST_F(NXPSerialRom, AVanishedPortEndsTheOperation)
{
    StartSynced();
    // The line is hung up before the write. Both the write and a new handshake must fail within
    // the same 30 s bound.
    rom->Hang_Up();
    const std::vector<uint8_t> data = Pattern(4096, 8);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(chip.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), vErrNone);
    EXPECT_NE(chip.Sync(), vErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "hang bound";
}

TEST_F(NXPSerialRom, NoChipOnTheLine)
{
    LpcRomConfig cfg;
    cfg.silent_after = 0;
    Start(cfg);
    rom->Hang_Up();
    EXPECT_NE(chip.Sync(), vErrNone);
}

TEST_F(NXPSerialRom, ExecuteStartsTheCode)
{
    StartSynced();
    ASSERT_EQ(chip.Unlock(), vErrNone);
    ASSERT_EQ(chip.ExecuteFrom(0), vErrNone);
    // Polls for up to 200 × 10 ms = 2 s for the simulator to report that the code started. The
    // last command it logged is the execute command.
    for (int i = 0; i < 200 && !rom->Started(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(rom->Started());
    EXPECT_EQ(rom->Commands().back(), "G 0 T");
}

} // namespace

namespace {

// A second session finds the chip synchronised by the first one, whatever
// echo state that one left it in.
TEST_F(NXPSerialRom, ASecondSessionTakesTheChipAsItIs)
{
    StartSynced();
    for (bool echo_left : {true, false}) {
        ASSERT_EQ(chip.SetEcho(echo_left), vErrNone);
        // A fresh client syncs on the same pty and must pick up the echo state the first client
        // left behind. 0x12345678 is the simulator's default first identifier word.
        NXPSerialClass again;
        ASSERT_EQ(again.Connect(rom->Path(), 115200), vErrNone);
        ASSERT_EQ(again.Sync(), vErrNone) << echo_left;
        EXPECT_EQ(again.Echo(), echo_left);
        ASSERT_EQ(again.GetDeviceID(), vErrNone);
        EXPECT_EQ(again.DeviceID()[0], 0x12345678u);
        // The first client reconnects and syncs again, so its SetEcho in the next round goes to a
        // synchronised chip.
        ASSERT_EQ(chip.Connect(rom->Path(), 115200), vErrNone);
        ASSERT_EQ(chip.Sync(), vErrNone);
    }
}

} // namespace
