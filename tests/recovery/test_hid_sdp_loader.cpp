// The HID transport's reading of the ROM's two reports, and its refusal to
// open when no ROM is attached.
#include "recovery/HID_SDPLoader.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the reply the ROM sends: the five bytes of the head, then report 4 from offset 5 (its id
// 0x04), with the answer bytes from offset 6 and zeros after them. With the default report4_size
// of 65 the buffer is 70 bytes long.
Bytes Reply(std::initializer_list<uint8_t> answer, size_t report4_size = 65)
{
    Bytes b(5 + report4_size, 0);
    const uint8_t head[] = {0x03, 0x56, 0x78, 0x78, 0x56, 0x04};
    std::copy(head, head + 6, b.begin());
    std::copy(answer.begin(), answer.end(), b.begin() + 6);
    return b;
}

TEST(HIDSDPLoader, AnswerWordIsTheFirstOfReportFour)
{
    HID_SDPLoader t(HID_SDPLoader::VENDOR_ID, HID_SDPLoader::PRODUCT_ID);
    struct Case {
        Bytes reply;
        size_t offset;
        bool ok;
        uint32_t word;
    } cases[] = {
        {Reply({0x10, 0x32, 0x54, 0x76}), 0, true, 0x76543210},
        {Reply({0x88, 0x88, 0x88, 0x88}), 0, true, 0x88888888},
        {Reply({0, 0, 0, 0, 0xF0, 0xF0, 0xF0, 0xF0}), 4, true, 0xF0F0F0F0},
        {Bytes(65, 0x04), 0, false, 0},  // report 4 alone
        {Reply({1, 2, 3, 4}, 64), 0, false, 0},
        {Reply({1, 2, 3, 4}), 16, false, 0},
    };
    for (const Case &c : cases) {
        uint32_t v = 0;
        // The answer is read little-endian, so 10 32 54 76 gives 0x76543210, and offset 4 selects
        // the second word. Three replies fail and leave v at 0: a report 4 of only 64 bytes,
        // report 4 on its own, and offset 16.
        EXPECT_EQ(t.getDataFromBuffer(c.reply, c.offset, v), c.ok);
        EXPECT_EQ(v, c.word);
    }
}

TEST(HIDSDPLoader, NoRomAttached)
{
    HID_SDPLoader t(HID_SDPLoader::VENDOR_ID, HID_SDPLoader::PRODUCT_ID);
    // init fails with no ROM attached. Afterwards writeData returns -1, and readData returns 0 and
    // adds nothing to the buffer.
    EXPECT_FALSE(t.init());
    Bytes got;
    EXPECT_EQ(t.writeData(Bytes(17, 0)), -1);
    EXPECT_EQ(t.readData(got, 10), 0);
    EXPECT_TRUE(got.empty());
}

}  // namespace
