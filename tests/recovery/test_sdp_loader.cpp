// SDPLoader's packets and its reading of replies, through a transport double
// that records what goes out and plays the ROM's answers.
#include "recovery/SDPLoader.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::initializer_list<int> v)
{
    // Each int is cut to its low byte.
    Bytes b;
    for (int x : v)
        b.push_back(uint8_t(x));
    return b;
}

Bytes Padded(Bytes b, size_t n)
{
    // Pads with zeros up to n bytes.
    b.resize(n, 0);
    return b;
}

// A serial-line-shaped reply: security-mode word, then the answer word.
Bytes Reply(uint32_t word)
{
    // The answer word follows little-endian, so 0x76543210 is sent as 10 32 54 76.
    return {0x56, 0x78, 0x78, 0x56, uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

// Records the packets; answers each read with the next scripted reply
// (an empty one: silence). react sees every packet and may script replies.
class FakeTransport : public SDPLoader_Interface
{
public:
    // When false, init fails.
    bool open_ok = true;
    std::vector<Bytes> sent;
    // Each read takes the front reply. An empty reply, or an empty queue, stands for silence.
    std::deque<Bytes> replies;
    std::vector<int> read_timeouts;
    std::function<void(const Bytes &)> react;
    bool *destroyed = nullptr;

    ~FakeTransport() override
    {
        if (destroyed)
            *destroyed = true;
    }
    bool init() override { return open_ok; }
    int writeData(const Bytes &bytes) override
    {
        sent.push_back(bytes);
        if (react)
            react(bytes);
        return int(bytes.size());
    }
    int readData(Bytes &bytes, int timeout_ms) override
    {
        read_timeouts.push_back(timeout_ms);
        // Returns 0 and leaves the buffer untouched. Otherwise the reply is appended, not copied
        // over what is already there.
        if (replies.empty())
            return 0;
        Bytes r = replies.front();
        replies.pop_front();
        bytes.insert(bytes.end(), r.begin(), r.end());
        return int(r.size());
    }
    bool getDataFromBuffer(const Bytes &bytes, size_t offset, uint32_t &value) override
    {
        // Needs 8 bytes from offset and takes the word at offset + 4 little-endian. It is ORed
        // into value, so the bits already in value are kept.
        if (bytes.size() < offset + 8)
            return false;
        value |= uint32_t(bytes[offset + 4]) | uint32_t(bytes[offset + 5]) << 8 | uint32_t(bytes[offset + 6]) << 16 |
                 uint32_t(bytes[offset + 7]) << 24;
        return true;
    }
};

TEST(SDPLoaderPackets, CommandsAreSeventeenBytesBigEndian)
{
    // Each packet is a leading 0x01, the command in two identical bytes, the address big-endian, a
    // format byte (0x20 on the register read), then the count big-endian, padded with zeros to 17
    // bytes. 2500 is 0x09C4.
    EXPECT_EQ(SDPLoader::_createStatusPacket(), Padded(Hex({0x01, 0x05, 0x05}), 17));
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
              Padded(Hex({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}), 17));
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 2500),
              Padded(Hex({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x09, 0xC4}), 17));
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), Padded(Hex({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}), 17));
}

TEST(SDPLoaderSetup, OneTransportOwnedAndInitResults)
{
    SDPLoader none;
    // Without a transport, init returns 1 and a null transport is refused.
    EXPECT_EQ(none.init(), 1);
    EXPECT_FALSE(none.setLoader(nullptr));

    bool first_gone = false, second_gone = false;
    auto *first = new FakeTransport;
    first->destroyed = &first_gone;
    auto *second = new FakeTransport;
    second->destroyed = &second_gone;
    {
        SDPLoader loader;
        EXPECT_TRUE(loader.setLoader(first));
        // The loader keeps the first transport and deletes it when it goes out of scope. It never
        // deletes the refused second one, so the test frees that itself. init returns 6 when the
        // transport will not open and 0 when it opens.
        EXPECT_FALSE(loader.setLoader(second));  // refused, the first stays
        first->open_ok = false;
        EXPECT_EQ(loader.init(), 6);
        first->open_ok = true;
        EXPECT_EQ(loader.init(), 0);
    }
    EXPECT_TRUE(first_gone);
    EXPECT_FALSE(second_gone);
    delete second;
}

// A ROM that answers the status command and takes a file.
struct Rom {
    // The loader takes the transport and deletes it. t stays usable for scripting replies and
    // reading back what was sent.
    FakeTransport *t = new FakeTransport;
    SDPLoader loader;
    Rom() { loader.setLoader(t); }
};

TEST(SDPLoaderWrite, LoaderGoesOutIn1024BytePacketsAfterTheCommand)
{
    Rom rom;
    Bytes code(2500);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = uint8_t(i * 7);
    // The replies are the status answer, an empty poll for each data packet, then the completion
    // word. 2500 bytes split as 1024 + 1024 + 452, and each piece gets a 0x02 prefix, giving 1025,
    // 1025 and 453 bytes.
    rom.t->replies = {Reply(SDPLoader::ACK_NO_ERROR), {}, {}, {}, Reply(SDPLoader::WRITE_COMPLETE)};
    EXPECT_EQ(rom.loader.writeLoader(code, 0x20000000), 0);
    ASSERT_EQ(rom.t->sent.size(), 5u);
    EXPECT_EQ(rom.t->sent[0], SDPLoader::_createStatusPacket());
    EXPECT_EQ(rom.t->sent[1], SDPLoader::_createWriteFilePacket(0x20000000, 2500));
    Bytes joined;
    const size_t sizes[] = {1025, 1025, 453};
    for (int i = 0; i < 3; i++) {
        const Bytes &p = rom.t->sent[size_t(2 + i)];
        ASSERT_EQ(p.size(), sizes[i]);
        EXPECT_EQ(p[0], 0x02);
        joined.insert(joined.end(), p.begin() + 1, p.end());
    }
    EXPECT_EQ(joined, code);
    // Status read, three zero-time polls, then the completion read.
    EXPECT_EQ(rom.t->read_timeouts, (std::vector<int>{100, 0, 0, 0, 100}));
}

TEST(SDPLoaderWrite, Outcomes)
{
    struct Case {
        const char *name;
        std::deque<Bytes> replies;
        int result;
        size_t packets;  // packets sent before the loader gave up
    } cases[] = {
        {"silent ROM: five status tries", {}, 2, 5},
        {"answer on the fourth try", {{}, {}, {}, Reply(0xF0F0F0F0), {}, {}, Reply(0x88888888)}, 0, 7},
        {"a reply too short is no answer", {Hex({1, 2, 3, 4, 5, 6, 7}), {}, {}, {}, {}}, 2, 5},
        {"data in the middle of the transfer", {Reply(0xF0F0F0F0), {}, Reply(0x12345678)}, 3, 3},
        {"no completion word", {Reply(0xF0F0F0F0), {}, {}, Reply(0xF0F0F0F0)}, 4, 4},
        {"no final reply", {Reply(0xF0F0F0F0)}, 4, 4},
    };
    // 1500 bytes are two data packets. The counts match one zero-time poll before each data
    // packet, so an answer to the first poll stops after 3 packets (result 3). Five unanswered
    // status tries give 2, and a 7-byte reply counts as no answer. A missing or wrong completion
    // word after both packets gives 4. Three silent tries, then an answer on the fourth, give 4
    // status packets, the write command and 2 data packets.
    for (const Case &c : cases) {
        Rom rom;
        rom.t->replies = c.replies;
        EXPECT_EQ(rom.loader.writeLoader(Bytes(1500, 0xAA), 0x20000000), c.result) << c.name;
        EXPECT_EQ(rom.t->sent.size(), c.packets) << c.name;
    }
}

TEST(SDPLoaderFingerprint, TwoRegistersLowHalfFirst)
{
    Rom rom;
    // After the status reply, the low register answers 0x76543210 and the high one 0xFEDCBA98.
    // They combine as high << 32 | low.
    rom.t->replies = {Reply(0xF0F0F0F0), Reply(0x76543210), Reply(0xFEDCBA98)};
    uint64_t value = 0;
    EXPECT_EQ(rom.loader.getFingerprint(value), 0);
    EXPECT_EQ(value, 0xFEDCBA9876543210ull);
    ASSERT_EQ(rom.t->sent.size(), 3u);
    EXPECT_EQ(rom.t->sent[1], SDPLoader::_create4ByteReadRegisterPacket(SDPLoader::FINGERPRINT_LOW));
    EXPECT_EQ(rom.t->sent[2], SDPLoader::_create4ByteReadRegisterPacket(SDPLoader::FINGERPRINT_HIGH));

    Rom half;
    half.t->replies = {Reply(0xF0F0F0F0), Reply(0x76543210)};
    value = 0;
    // When the high register stays silent, the result is 7 and value keeps only the low half. A
    // ROM that never answers the status command gives 2.
    EXPECT_EQ(half.loader.getFingerprint(value), 7);
    EXPECT_EQ(value, 0x76543210ull);

    Rom silent;
    value = 0;
    EXPECT_EQ(silent.loader.getFingerprint(value), 2);
}

TEST(SDPLoaderJump, SendsJumpWithoutTestingAndReadsOnce)
{
    Rom rom;
    // No status packet goes first: only the jump is sent, followed by a single 100 ms read. That
    // read gets only the 4-byte head, with no answer word.
    rom.t->replies = {Hex({0x56, 0x78, 0x78, 0x56})};
    rom.loader.startLoader(0x20000400);
    ASSERT_EQ(rom.t->sent.size(), 1u);
    EXPECT_EQ(rom.t->sent[0], SDPLoader::_createJumpPacket(0x20000400));
    EXPECT_EQ(rom.t->read_timeouts, (std::vector<int>{100}));
}

}  // namespace
