// Host bytes on the simulator's i.MX boot-ROM line, fed in pieces whose sizes
// the input chooses. No input makes the model answer anything
// but whole words, or crash.
#include "sim/rom/SdpRom.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = data[0] % 32 + 1;
    cvsim::SdpRom rom(1, 2);
    for (size_t at = 1; at < size; at += piece) {
        cvsim::SdpRomOut out;
        rom.Feed(data + at, std::min(piece, size - at), out);
        // Replies are whole 32-bit words.
        if (out.bytes.size() % 4 != 0)
            abort();
        uint32_t start = 0;
        if (out.jumped)
            rom.Region_At(out.jump_address, start);
    }
    return 0;
}
