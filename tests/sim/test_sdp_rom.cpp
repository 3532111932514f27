// The simulator's i.MX boot ROM model: commands split anywhere across reads,
// the association handshake, noise skipped, files into memory with their
// completion word, register reads of memory and of the identifier, the jump.
#include "sim/rom/SdpRom.h"
#include "sim/rom/SdpRomSim.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using cvsim::SdpRom;
using cvsim::SdpRomOut;

// Builds a 16-byte command (2 + 4 + 1 + 4 + 4 + 1): the type, address, format byte, count and
// data, all big-endian, then a zero byte.
Bytes Command(uint16_t type, uint32_t address, uint8_t format, uint32_t count, uint32_t data = 0)
{
    Bytes c = {uint8_t(type >> 8), uint8_t(type)};
    for (uint32_t v : {address})
        for (int i = 3; i >= 0; i--)
            c.push_back(uint8_t(v >> (8 * i)));
    c.push_back(format);
    for (uint32_t v : {count, data})
        for (int i = 3; i >= 0; i--)
            c.push_back(uint8_t(v >> (8 * i)));
    c.push_back(0);
    return c;
}

// Packs reply words little-endian, unlike the big-endian command fields.
Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

// Feeds the bytes in pieces of the given size; everything the ROM answered.
Bytes Feed(SdpRom &rom, const Bytes &in, size_t piece, SdpRomOut *last = nullptr)
{
    Bytes out;
    for (size_t at = 0; at < in.size(); at += piece) {
        SdpRomOut o;
        rom.Feed(in.data() + at, std::min(piece, in.size() - at), o);
        out.insert(out.end(), o.bytes.begin(), o.bytes.end());
        if (last && o.jumped)
            *last = o;
    }
    return out;
}

TEST(SdpRom, SessionInAnyPieceSize)
{
    // Pieces of 1, 3, 16 and 1000 bytes split the handshake, the 16-byte commands and the file at
    // different points.
    for (size_t piece : {size_t(1), size_t(3), size_t(16), size_t(1000)}) {
        SdpRom rom(0x11111111, 0x22222222);
        Bytes file(2500);
        for (size_t i = 0; i < file.size(); i++)
            file[i] = uint8_t(i * 5 + 1);
        // The association bytes open the session and are echoed back first.
        Bytes in = {0x23, 0x45, 0x45, 0x23};
        Bytes s = Command(0x0505, 0, 0, 0);
        in.insert(in.end(), s.begin(), s.end());
        Bytes w = Command(0x0404, 0x20000000, 0x20, uint32_t(file.size()));
        in.insert(in.end(), w.begin(), w.end());
        in.insert(in.end(), file.begin(), file.end());
        // Two identifier registers answer the constructor's values. The memory read at 0x20000004
        // returns file bytes 4 to 7 (i × 5 + 1 = 21, 26, 31, 36), which make the little-endian
        // word 0x241F1A15.
        for (uint32_t reg : {0x401F4410u, 0x401F4420u, 0x20000004u}) {
            Bytes r = Command(0x0101, reg, 0x20, 4);
            in.insert(in.end(), r.begin(), r.end());
        }
        Bytes j = Command(0x0B0B, 0x20000400, 0, 0);
        in.insert(in.end(), j.begin(), j.end());
        SdpRomOut jump;
        Bytes out = Feed(rom, in, piece, &jump);
        Bytes want = {0x23, 0x45, 0x45, 0x23};
        // Every answer word is preceded by kHabOpen.
        for (uint32_t answer : {SdpRom::kStatusOk, SdpRom::kFileComplete, 0x11111111u, 0x22222222u, 0x241F1A15u,
                                SdpRom::kStatusOk}) {
            Bytes wd = Words({SdpRom::kHabOpen, answer});
            want.insert(want.end(), wd.begin(), wd.end());
        }
        EXPECT_EQ(out, want) << "piece " << piece;
        EXPECT_TRUE(jump.jumped);
        EXPECT_EQ(jump.jump_address, 0x20000400u);
        EXPECT_EQ(rom.Read(0x20000000, file.size()), file);
        uint32_t start = 0;
        // Region_At returns the whole region that holds the address, along with its start.
        EXPECT_EQ(rom.Region_At(0x20000400, start), file);
        EXPECT_EQ(start, 0x20000000u);
        EXPECT_EQ(rom.Stats().associations, 1u);
    }
}

TEST(SdpRom, NoiseBeforeACommandIsSkipped)
{
    SdpRom rom(1, 2);
    // 0xFF and the four broken handshake bytes make the 5 skipped bytes.
    Bytes in = {0xFF, 0x23, 0x45, 0x00, 0x07};  // noise, a broken handshake
    Bytes s = Command(0x0505, 0, 0, 0);
    in.insert(in.end(), s.begin(), s.end());
    EXPECT_EQ(Feed(rom, in, 2), Words({SdpRom::kHabOpen, SdpRom::kStatusOk}));
    EXPECT_EQ(rom.Stats().skipped_bytes, 5u);
}

TEST(SdpRom, WritesJoinAndRegisterWritesAnswer)
{
    SdpRom rom(1, 2);
    Bytes in = Command(0x0404, 0x100, 0x20, 4);
    for (uint8_t b : {1, 2, 3, 4})
        in.push_back(b);
    Bytes w2 = Command(0x0404, 0x104, 0x20, 2);
    in.insert(in.end(), w2.begin(), w2.end());
    in.push_back(5);
    in.push_back(6);
    // A one-byte register write (format 0x08) of 0xAA at 0x102 overwrites the 3 written there.
    Bytes reg = Command(0x0202, 0x102, 0x08, 0, 0xAA);
    in.insert(in.end(), reg.begin(), reg.end());
    Bytes out = Feed(rom, in, 7);
    Bytes want = Words({SdpRom::kHabOpen, SdpRom::kFileComplete, SdpRom::kHabOpen, SdpRom::kFileComplete,
                        SdpRom::kHabOpen, SdpRom::kRegisterWritten});
    EXPECT_EQ(out, want);
    uint32_t start = 0;
    // The two writes touch end to end, at 0x100 to 0x103 and 0x104 to 0x105, so they join into one
    // region starting at 0x100.
    EXPECT_EQ(rom.Region_At(0x105, start), (Bytes{1, 2, 0xAA, 4, 5, 6}));
    EXPECT_EQ(start, 0x100u);
    rom.Reset();
    EXPECT_TRUE(rom.Region_At(0x100, start).empty()) << "RAM does not survive a power cycle";
}

TEST(SdpRom, LiveLoaderSerialFromTheCodeHeader)
{
    // The eight header bytes are followed by a big-endian serial in bytes 8 to 11. Another version
    // character or fewer than 12 bytes gives the default serial.
    Bytes code = {'C', 'V', 'S', 'I', 'M', 'L', 'L', '1', 0x00, 0x12, 0xAB, 0xCD, 0, 0};
    EXPECT_EQ(cvsim::Live_Loader_Serial(code), 0x0012ABCDu);
    code[7] = '2';
    EXPECT_EQ(cvsim::Live_Loader_Serial(code), cvsim::kDefaultLoaderSerial);
    EXPECT_EQ(cvsim::Live_Loader_Serial(Bytes(11, 'C')), cvsim::kDefaultLoaderSerial);
}

}  // namespace
