// The serial SDP transport on a pseudo-terminal whose other side the test
// plays: bytes on the line, replies, and the bounded end of a ROM that stops
// reading or a line that goes away.
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Pty {
    int master = -1;
    std::string path;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
        termios t{};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~Pty() { Close(); }
    void Close()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    Bytes Read(size_t n, int timeout_ms = 5000)
    {
        Bytes out;
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n && Clock::now() < end) {
            pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buf[2048];
            ssize_t r = read(master, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    void Write(const Bytes &b) { ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size())); }
};

Bytes Reply(uint32_t word)
{
    return {0x56, 0x78, 0x78, 0x56, uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

TEST(SerialSDPLoader, OpensOnlyTerminals)
{
    fixtures::TempDir dir;
    std::string plain = dir.write("plain", "x");
    EXPECT_FALSE(Serial_SDPLoader(plain).init());
    EXPECT_FALSE(Serial_SDPLoader(dir.path() + "/missing").init());
    Pty pty;
    EXPECT_TRUE(Serial_SDPLoader(pty.path).init());
}

TEST(SerialSDPLoader, AnswerWordFollowsTheSecurityWord)
{
    Serial_SDPLoader t("/nonexistent");
    struct Case {
        Bytes reply;
        size_t offset;
        bool ok;
        uint32_t word;
    } cases[] = {
        {{0x12, 0x34, 0x34, 0x12, 0xF0, 0xF0, 0xF0, 0xF0}, 0, true, 0xF0F0F0F0},
        {{0x12, 0x34, 0x34, 0x12, 0x88, 0x88, 0x88, 0x88}, 0, true, 0x88888888},
        {{0x12, 0x34, 0x34, 0x12, 0x10, 0x32, 0x54, 0x76, 0xAA}, 0, true, 0x76543210},
        {{0x12, 0x34, 0x34, 0x12, 0x10, 0x32, 0x54}, 0, false, 0},
        {{}, 0, false, 0},
        {{0, 0x12, 0x34, 0x34, 0x12, 0x10, 0x32, 0x54, 0x76}, 1, true, 0x76543210},
        {{0, 0x12, 0x34, 0x34, 0x12, 0x10, 0x32, 0x54}, 1, false, 0},  // the offset counts against the length
        {Bytes(40, 0x11), 16, false, 0},
    };
    for (const Case &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(t.getDataFromBuffer(c.reply, c.offset, v), c.ok);
        EXPECT_EQ(v, c.word);
    }
}

// The line carries the commands without their report ID and the file in
// 1024-byte pieces; the ROM's replies are read back.
TEST(SerialSDPLoader, LoaderOnTheLine)
{
    Pty pty;
    Bytes code(2500);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = uint8_t(i * 13 + 1);
    Bytes status, command, data;
    std::thread rom([&] {
        status = pty.Read(16);
        pty.Write(Reply(0xF0F0F0F0));
        command = pty.Read(16);
        data = pty.Read(2500);
        pty.Write(Reply(0x88888888));
    });
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(pty.path)));
    ASSERT_EQ(loader.init(), 0);
    int result = loader.writeLoader(code, 0x20000000);
    rom.join();
    EXPECT_EQ(result, 0);
    Bytes s = SDPLoader::_createStatusPacket(), w = SDPLoader::_createWriteFilePacket(0x20000000, 2500);
    EXPECT_EQ(status, Bytes(s.begin() + 1, s.end()));
    EXPECT_EQ(command, Bytes(w.begin() + 1, w.end()));
    EXPECT_EQ(data, code);
}

// A ROM that takes the command and then reads nothing more: the line fills,
// the transfer fails within bounded time (each stalled write gives up after
// about a second, and the line is then known broken).
TEST(SerialSDPLoader, StalledOrVanishedLineEndsInBoundedTime)
{
    for (bool vanish : {false, true}) {
        Pty pty;
        std::atomic<bool> stop{false};
        std::thread rom([&] {
            pty.Read(16);
            pty.Write(Reply(0xF0F0F0F0));
            if (vanish) {
                pty.Read(16 + 3000);
                pty.Close();
            }
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        auto *serial = new Serial_SDPLoader(pty.path);
        SDPLoader loader;
        loader.setLoader(serial);
        ASSERT_EQ(loader.init(), 0);
        auto start = Clock::now();
        int result = loader.writeLoader(Bytes(200 * 1024, 0x5A), 0x20000000);
        auto took = Clock::now() - start;
        stop = true;
        rom.join();
        EXPECT_EQ(result, 4) << (vanish ? "vanished" : "stalled");
        EXPECT_LT(took, std::chrono::seconds(60)) << "hang bound";
        // The line is known broken: later writes fail at once.
        EXPECT_EQ(serial->writeData(SDPLoader::_createStatusPacket()), -1);
    }
}

TEST(SerialSDPLoader, SilentRomGivesNoAnswerAfterFiveTries)
{
    Pty pty;
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(pty.path));
    ASSERT_EQ(loader.init(), 0);
    EXPECT_EQ(loader.writeLoader(Bytes(10, 1), 0x20000000), 2);
    Bytes sent = pty.Read(5 * 16, 1000);
    EXPECT_EQ(sent.size(), 5u * 16);
    uint64_t fp = 0;
    EXPECT_EQ(loader.getFingerprint(fp), 2);
}

}  // namespace
