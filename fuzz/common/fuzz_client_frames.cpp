// The client stream's frames: a block the link writes is cut into one frame
// per packet. Whatever the block, the frames are well-formed packets that
// lie end to end inside it, and a block accepted whole is covered exactly.
#include "common/vPacket.h"
#include "common/vStreamClient.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct Walk {
    const uint8_t *base;
    size_t length;
    size_t next;  // where the next frame must begin
};

bool sFrame(const uint8_t *frame, size_t size, void *reference)
{
    Walk *w = static_cast<Walk *>(reference);
    if (frame != w->base + w->next || size < 2 || size > vPACKET_MAX_WIRE || frame[1] != size - 2 ||
        w->next + size > w->length)
        abort();
    w->next += size;
    return (frame[0] & 1) == 0;  // odd addresses stand for a failed send
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Walk w{data, size, 0};
    int failed = 0;
    int frames = vStreamClient_SplitPackets(data, size, sFrame, &w, &failed);
    if (frames >= 0 && w.next != size)
        abort();
    if (failed > (frames < 0 ? int(size) : frames))
        abort();
    return 0;
}
