// What an LPC boot ROM sends back, arbitrary: the client's handshake,
// queries, reply codes, UU-decoded reads with their checksums and write
// acknowledgements over a stream that serves the input and then fails as a
// vanished port does. Also the line decoder and reply-code parser alone, on
// heap copies of exactly the line's length.
#include "common/vStream.h"
#include "recovery/NXPSerial.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Chip {
    const uint8_t *data;
    size_t size;
    size_t pos;
    static vErr get(uint8_t *byte, void *ref)
    {
        Chip *c = static_cast<Chip *>(ref);
        if (c->pos >= c->size)
            return vErrIO;
        *byte = c->data[c->pos++];
        return vErrNone;
    }
    static vErr put(uint8_t, void *) { return vErrNone; }
    static vErr write(const uint8_t *, uint32_t, void *) { return vErrNone; }
};

void sLines(const uint8_t *data, size_t size)
{
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != '\n')
            continue;
        std::vector<char> line(data + start, data + i);
        line.push_back('\0');
        uint8_t out[64];
        const uint32_t n = NXPSerialClass::uudecode(out, sizeof out, line.data());
        if (n > 63)
            std::abort(); // a count is six bits
        const int code = NXPSerialClass::GetReplyCode(line.data(), uint32_t(line.size() - 1));
        if (code < -1)
            std::abort();
        NXPSerialClass::GetErrorText(line.data());
        start = i + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    sLines(data + 1, size - 1);
    const uint8_t selector = data[0];
    Chip chip{data + 1, size - 1, 0};
    vStream *line = vStream_Create(Chip::get, Chip::put, Chip::write, nullptr, &chip);
    if (line == nullptr)
        return 0;
    NXPSerialClass isp;
    isp.Attach(line, 115200);
    if (selector & 1)
        isp.Sync();
    isp.SetEcho((selector & 2) != 0);
    isp.GetDeviceID();
    int64_t part = 0;
    isp.GetPartNumber(part);
    int major = 0, minor = 0;
    isp.GetBootLoaderVersion(major, minor);
    const uint32_t count = 4u * (1u + (selector >> 4)); // 4 .. 64 bytes
    std::vector<uint8_t> buffer(count);
    isp.Read(0, count, buffer.data());
    const std::vector<uint8_t> pattern(4 * 45 * 21, 0x5A); // two checksum groups
    isp.Write(NXPSerialClass::WRITE_ADDRESS, uint32_t(pattern.size()), pattern.data());
    isp.Unlock();
    isp.Prepare(0, 29);
    isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256);
    return 0;
}
