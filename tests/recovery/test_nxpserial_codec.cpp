// The client's pure parts: UU lines, reply codes, sectors, copy sizes, waits.
#include "recovery/NXPSerial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each line starts with its byte count plus 32, which is why 3 bytes show as '#' and 1 byte as
// '!'. A zero sextet is written as a backquote. For 0x41 the sextets are 16, 16, 0, 0, giving
// "00``".
std::string Encode(const std::vector<uint8_t> &bytes)
{
    char out[128];
    NXPSerialClass::uuencode(out, bytes.data(), uint32_t(bytes.size()));
    return out;
}

TEST(NXPSerialCodec, EncodesTheIspVariant)
{
    EXPECT_EQ(Encode({0, 0, 0}), "#````");
    EXPECT_EQ(Encode({0x41}), "!00``");
    std::vector<uint8_t> full(45);
    for (size_t i = 0; i < full.size(); i++)
        full[i] = uint8_t(i * 37 + 11);
    const std::string line = Encode(full);
    // 45 bytes make 15 groups of four characters: 60 characters plus the count character, 61 in
    // all.
    EXPECT_EQ(line.size(), 61u);
    EXPECT_EQ(line.find(' '), std::string::npos) << "0 travels as a backquote";
    uint8_t back[45] = {};
    EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof back, line.c_str()), 45u);
    EXPECT_EQ(std::memcmp(back, full.data(), 45), 0);
}

TEST(NXPSerialCodec, DecodeRefusesALineLargerThanTheSpaceLeft)
{
    std::vector<uint8_t> full(45, 0xA5);
    uint8_t back[44];
    std::memset(back, 0x11, sizeof back);
    // The line announces 45 bytes but only 44 fit, so the whole line is refused with 0 and the
    // buffer stays as it was.
    EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof back, Encode(full).c_str()), 0u);
    EXPECT_EQ(back[0], 0x11) << "nothing decoded";
}

TEST(NXPSerialCodec, DecodeStopsAtTheEndOfAShortLine)
{
    // A count of 45 with only one group: the rest of the line is not there.
    // The bytes behind the terminator must not be read (ASan would see it in
    // a heap copy of exactly this length).
    for (const char *text : {"M0``", "M0``\r\n", "M"}) {
        std::string heap(text);
        std::vector<char> exact(heap.begin(), heap.end());
        exact.push_back('\0');
        uint8_t back[45];
        std::memset(back, 0x77, sizeof back);
        // 'M' is 77 - 32 = 45. The single group "0``" yields the first three bytes, and bytes 3 to
        // 44 are stored as 0 instead of being read from past the terminator.
        EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof back, exact.data()), 45u) << text;
        for (size_t i = 3; i < sizeof back; i++)
            ASSERT_EQ(back[i], 0) << text << " byte " << i << ": missing bytes are stored as 0";
    }
    uint8_t none[4];
    // An empty line, or one holding only CR LF, decodes to nothing.
    EXPECT_EQ(NXPSerialClass::uudecode(none, sizeof none, ""), 0u);
    EXPECT_EQ(NXPSerialClass::uudecode(none, sizeof none, "\r\n"), 0u);
}

TEST(NXPSerialCodec, ReplyCodeIsTheWholeNumberOfTheLine)
{
    struct Case {
        const char *line;
        int code;
    } cases[] = {
        {"0\r\n", 0},      {"10\r\n", 10},        {"11\r\n", 11}, {"19\r\n", 19},
        {"\r\n0\r\n", 0},  {"P 0 29\r\n0\r\n", 0}, // an echo that came before the code
        {"A 0\r\n", -1},   // an echo alone is no answer
        {"\r\n", -1},      {"", -1},              {"0", 0},       {"x0\r\n", -1},
        {"123456789\r\n", -2}, // -2: some code above the table
    };
    for (const Case &c : cases) {
        // The code is taken from the last line, so an echo line before it is skipped. A line that
        // is not all digits gives -1, as does an empty reply. A number without CR LF still counts.
        const int got = NXPSerialClass::GetReplyCode(c.line, uint32_t(std::strlen(c.line)));
        if (c.code == -2)
            EXPECT_GT(got, NXPSerialClass::MAX_ERROR) << c.line;
        else
            EXPECT_EQ(got, c.code) << "[" << c.line << "]";
    }
    // GetErrorText accepts the code with or without CR LF. A code outside the table, such as 21 or
    // -1, gives "Unknown error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("10\r\n"), "COMPARE_ERROR");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("21"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
}

TEST(NXPSerialCodec, SectorsCopySizesAndWaits)
{
    struct {
        uint32_t address, sector;
    } sectors[] = {{0, 0}, {0x0FFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16}, {0x18000, 17},
                   {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    // Sectors 0 to 15 are 4 KB each, below 0x10000. Sectors 16 to 29 are 32 KB each, so 0x18000 is
    // 16 + 0x8000 / 0x8000 = 17. Every address from 0x80000 up maps to 30.
    for (auto c : sectors)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
    struct {
        uint32_t n, length;
    } copies[] = {{1, 256}, {256, 256}, {257, 512}, {300, 512}, {1000, 1024}, {4096, 4096}, {4097, 4097}};
    // Lengths round up to 256, 512, 1024 or 4096, so 300 becomes 512. Lengths above 4096 stay as
    // they are.
    for (auto c : copies)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
    // Expected waits for 14 bytes: 2 ms at 115200 baud and 16 ms at 9600 baud.
    EXPECT_EQ(WAIT_TIME_MS(14, 115200), 2u);
    EXPECT_EQ(WAIT_TIME_MS(14, 9600), 16u);
    // The sum is not cut to 8 bits: 255 + 255 + 1 = 511.
    EXPECT_EQ(NXPSerialClass::sum(reinterpret_cast<const uint8_t *>("\xFF\xFF\x01"), 3), 511u);
}

} // namespace
