// The simulator's LPC boot ROM: the chip's rules as the model keeps them,
// and Debian's lpc21isp, a client none of us wrote, programming it.
#include "sim/rom/LpcRom.h"
#include "recovery/NXPSerial.h"
#include "sim/rom/LpcRomPty.h"

#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>

using cvsim::LpcRom;
using cvsim::LpcRomConfig;

namespace {

// A ROM past its handshake, with echo off so that replies read alone.
class LpcRomModel : public ::testing::Test {
protected:
    // The fixture's ROM uses a default LpcRomConfig; SetUp then drives it through the handshake
    // before each test body runs.
    LpcRomModel() : rom(LpcRomConfig()) {}
    void SetUp() override
    {
        EXPECT_EQ(Say("?"), "Synchronized\r\n");
        EXPECT_EQ(Say("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
        EXPECT_EQ(Say("14746\r\n"), "14746\r\nOK\r\n");
        EXPECT_EQ(Say("A 0\r\n"), "A 0\r\n0\r\n") << "the command itself still echoed";
    }
    // Feeds the whole text in one Input call and returns everything the ROM wrote for it, so a
    // reply of several lines comes back as a single string.
    std::string Say(const std::string &text)
    {
        std::string out;
        rom.Input(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out);
        return out;
    }
    // W of the bytes into RAM, in one checksum group.
    void Stage(uint32_t address, const std::vector<uint8_t> &bytes)
    {
        // W takes a decimal address and byte count, and 0 accepts it before any data line is sent.
        ASSERT_EQ(Say("W " + std::to_string(address) + " " + std::to_string(bytes.size()) + "\r\n"), "0\r\n");
        uint32_t sum = 0;
        // Data goes as UU-encoded lines of at most 45 bytes. For 256 bytes that is five full lines
        // and one of 31 bytes (5 × 45 = 225, and 256 − 225 = 31).
        for (size_t at = 0; at < bytes.size(); at += 45) {
            char line[80];
            const uint32_t n = uint32_t(std::min<size_t>(45, bytes.size() - at));
            NXPSerialClass::uuencode(line, bytes.data() + at, n);
            // One sum runs over the raw bytes of every line, and the data lines themselves get no
            // reply. The sum is sent only once, after the last line, so the whole block forms a
            // single checksum group.
            sum += NXPSerialClass::sum(bytes.data() + at, n);
            EXPECT_EQ(Say(std::string(line) + "\r\n"), "");
        }
        // The decimal sum closes the group, and OK means it matched.
        ASSERT_EQ(Say(std::to_string(sum) + "\r\n"), "OK\r\n");
    }
    LpcRom rom;
};

TEST_F(LpcRomModel, FlashRules)
{
    // Two 256-byte RAM blocks: 0x0F at 0x10001000 (268439552 in the decimal commands) and 0xF3 at
    // 0x10001100 (268439808). 268435456 in the table is 0x10000000.
    const std::vector<uint8_t> ones(256, 0x0F), other(256, 0xF3);
    Stage(0x10001000, ones);
    Stage(0x10001100, other);
    struct Step {
        const char *command;
        const char *reply;
    } steps[] = {
        {"E 0 0", "15\r\n"},                // locked
        {"C 0 268439552 256", "15\r\n"},
        {"G 0 T", "15\r\n"},
        {"U 1234", "16\r\n"},               // INVALID_CODE
        {"U 23130", "0\r\n"},
        {"E 0 0", "9\r\n"},                 // not prepared
        {"P 0 30", "7\r\n"},
        {"P 1 0", "7\r\n"},
        {"P 0 29", "0\r\n"},
        {"E 0 29", "0\r\n"},
        {"I 0 29", "0\r\n"},                // blank
        {"C 0 268439552 256", "9\r\n"},     // erasing locked the sectors again
        {"P 0 0", "0\r\n"},
        {"C 128 268439552 256", "3\r\n"},   // DST_ADDR_ERROR: 256-byte boundary
        {"C 0 268439554 256", "2\r\n"},     // SRC_ADDR_ERROR
        {"C 0 268439552 300", "6\r\n"},     // COUNT_ERROR
        {"C 0 268439552 256", "0\r\n"},
        {"M 0 268439552 256", "0\r\n"},
        {"P 0 0", "0\r\n"},
        {"C 0 268439808 256", "0\r\n"},     // onto programmed bytes: bits only clear
        {"M 0 268439808 256", "10\r\n0\r\n"},
        {"I 0 0", "8\r\n0\r\n50529027\r\n"}, // 0x03030303 at offset 0
        {"R 0 5", "6\r\n"},
        {"R 2 4", "13\r\n"},
        {"W 268435456 4", "14\r\n"},        // the ROM's own RAM
        {"X 1", "1\r\n"},
        {"B 9601 1", "17\r\n"},
        {"B 9600 3", "18\r\n"},
        {"G 0 Q", "12\r\n"},
        {"G 0 T", "0\r\n"},
        {"J", ""},                           // the new code runs: the ROM is gone
    };
    // Every reply is compared whole, so commands that answer with several lines, such as M and I,
    // must match each line.
    for (const Step &s : steps)
        EXPECT_EQ(Say(std::string(s.command) + "\r\n"), s.reply) << s.command;
    // Flash offset 0 got 0x0F first and then 0xF3 on top. Programming only clears bits, so 0x0F &
    // 0xF3 = 0x03, the byte the blank check reported as 50529027 (0x03030303). Offset 256 was
    // erased and never written, so it stays 0xFF.
    EXPECT_EQ(rom.Flash()[0], 0x03);
    EXPECT_EQ(rom.Flash()[256], 0xFF);
    // After the accepted G 0 T the model counts as started, which is why the J that follows got no
    // reply.
    EXPECT_TRUE(rom.Started());
}

TEST_F(LpcRomModel, FaultSwitches)
{
    LpcRomConfig cfg;
    cfg.code_read_protection = true;
    cfg.compare_error = false;
    LpcRom crp(cfg);
    std::string out;
    // No A 0 is sent here, so echo stays on and each reply is searched for as the command text
    // followed by its code. With code read protection on, R and M answer 19 while N still answers
    // 0.
    const std::string sync = "?Synchronized\r\n14746\r\nR 0 4\r\nM 0 0 4\r\nN\r\n";
    crp.Input(reinterpret_cast<const uint8_t *>(sync.data()), sync.size(), out);
    EXPECT_NE(out.find("R 0 4\r\n19\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("M 0 0 4\r\n19\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("N\r\n0\r\n"), std::string::npos) << "the identifier stays readable";

    cfg = LpcRomConfig();
    cfg.compare_error = true;
    const std::string compare = "?Synchronized\r\n14746\r\nM 0 0 4\r\nN\r\n";
    // silent_after counts input bytes over the ROM's life. The first feed uses compare.size() of
    // them, so only "J" and "\r" are still heard and echoed, and the rest of the second feed gets
    // no output.
    cfg.silent_after = compare.size() + 2;
    LpcRom faulty(cfg);
    out.clear();
    faulty.Input(reinterpret_cast<const uint8_t *>(compare.data()), compare.size(), out);
    // With compare_error set, M answers 10 even when comparing a range with itself.
    EXPECT_NE(out.find("M 0 0 4\r\n10\r\n0\r\n"), std::string::npos) << out;
    out.clear();
    faulty.Input(reinterpret_cast<const uint8_t *>("J\r\nJ\r\n"), 6, out);
    EXPECT_EQ(out, "J\r") << "silent after the configured byte count";
}

TEST(LpcRomOption, ParsesAndRefuses)
{
    // Options are comma-separated: key=value pairs, bare flags such as crp, and colon-separated
    // lists. id takes four numbers in decimal or hex, and resend takes two; any other count, a
    // non-numeric pace, an empty dump path or an unknown key throws.
    LpcRomConfig c = cvsim::Parse_LpcRom_Option("id=1:0x2:3:4,part=5,pace=115200,resend=2:3,crp,compare-error,"
                                                "silent-after=99,dump=/tmp/x");
    EXPECT_EQ(c.identifier[1], 2u);
    EXPECT_EQ(c.part, 5u);
    EXPECT_EQ(c.pace_baud, 115200u);
    EXPECT_EQ(c.resend_group, 2u);
    EXPECT_EQ(c.resend_times, 3u);
    EXPECT_TRUE(c.code_read_protection && c.compare_error);
    EXPECT_EQ(c.silent_after, 99u);
    EXPECT_EQ(c.dump_path, "/tmp/x");
    for (const char *bad : {"id=1:2:3", "id=1:2:3:4:5", "pace=fast", "resend=2", "dump=", "colour=red"})
        EXPECT_THROW(cvsim::Parse_LpcRom_Option(bad), std::invalid_argument) << bad;
}

// lpc21isp synchronises, reads the part, erases, writes in UU lines with
// checksums, copies to flash, compares, and starts the code. Its own vector
// checksum patch leaves an image unchanged whose checksum is already right.
TEST(LpcRomPeer, Lpc21ispProgramsAndVerifiesTheFlash)
{
    ASSERT_EQ(access("/usr/bin/lpc21isp", X_OK), 0) << "lpc21isp is not installed (make deps)";
    fixtures::TempDir dir;
    // A fixed seed makes the same random image on every run.
    std::mt19937 gen(11);
    std::string image(10000, '\0');
    for (char &c : image)
        c = char(gen());
    uint32_t words[8];
    std::memcpy(words, image.data(), sizeof words);
    uint32_t total = 0;
    for (int i = 0; i < 7; i++)
        total += words[i];
    // Word 7 is minus the sum of words 0 to 6, wrapping modulo 2^32, so the first eight words sum
    // to zero. That lets the flash be compared byte for byte with the file afterwards.
    words[7] = 0u - total;
    std::memcpy(&image[0], words, sizeof words);
    const std::string path = dir.write("fw.bin", image);

    LpcRomConfig cfg;
    cfg.dump_path = dir / "flash.bin";
    cvsim::LpcRomPty rom(cfg);
    // The arguments give the binary format, verification, the image, the simulator's
    // pseudo-terminal, 115200 baud, and the same 14746 crystal value used in the handshake above.
    fixtures::RunResult r = fixtures::Run({"lpc21isp", "-bin", "-verify", path, rom.Path(), "115200", "14746"},
                                          fixtures::RunOptions{{}, {}, true, 120});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("LPC1768"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Verified correct"), std::string::npos) << r.out;
    const std::vector<uint8_t> flash = rom.Flash();
    // 10000 bytes need three sectors ending at 0x3000 (12288), which is why the check below starts
    // at that offset.
    ASSERT_GE(flash.size(), image.size());
    EXPECT_EQ(std::memcmp(flash.data(), image.data(), image.size()), 0) << "flash holds the image";
    // Only the three sectors the image needs were erased and written.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x3000, flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(rom.Started());
    const std::vector<std::string> commands = rom.Commands();
    ASSERT_FALSE(commands.empty());
    // The last command lpc21isp sent is the Thumb-mode jump to address 0.
    EXPECT_EQ(commands.back(), "G 0 T");
}

} // namespace
