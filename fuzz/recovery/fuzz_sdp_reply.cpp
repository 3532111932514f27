// Replies of an i.MX boot ROM, as the serial transport reads them, to every
// SDPLoader operation: the input is cut into replies (a length byte, then
// that many bytes), one per read. Whatever the ROM says, each operation ends
// with one of its results and the transfer never overruns.
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

#include <cstdlib>
#include <cstring>

namespace {

class ScriptedRom : public SDPLoader_Interface
{
public:
    ScriptedRom(const uint8_t *data, size_t size) : data_(data), size_(size), parser_("/nonexistent") {}
    bool init() override { return true; }
    int writeData(const std::vector<uint8_t> &bytes) override
    {
        if (bytes.size() > 1 + SDPLoader::DATA_CHUNK)
            abort();  // a packet larger than the protocol allows
        return int(bytes.size()) - 1;
    }
    int readData(std::vector<uint8_t> &bytes, int) override
    {
        if (at_ >= size_)
            return 0;
        size_t want = data_[at_];
        at_++;
        size_t n = std::min(want, size_ - at_);
        bytes.insert(bytes.end(), data_ + at_, data_ + at_ + n);
        at_ += n;
        return int(n);
    }
    bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &value) override
    {
        return parser_.getDataFromBuffer(bytes, offset, value);
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
    Serial_SDPLoader parser_;  // the transport's own reply reading, never opened
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sizes the loader (0 to 4 KiB) so that several data packets go out.
    size_t loader = size_t(data[0]) * 16;
    SDPLoader sdp;
    sdp.setLoader(new ScriptedRom(data + 1, size - 1));
    sdp.init();
    uint64_t fp = 0;
    int r = sdp.getFingerprint(fp);
    if (r != 0 && r != 2 && r != 7)
        abort();
    r = sdp.writeLoader(std::vector<uint8_t>(loader, 0x5A), 0x20000000);
    if (r != 0 && r != 2 && r != 3 && r != 4)
        abort();
    sdp.startLoader(0x20000400);
    return 0;
}
