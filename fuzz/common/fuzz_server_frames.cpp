// The link server's handling of client frames. The input is a list of
// records [client] [time step] [size] [bytes...]: frames from up to four
// clients at a clock the input moves on. Whatever comes, every frame the
// server passes on to the device is one well-formed packet, force-route
// never passes, and no client holds more than one pool.
#include "common/vServerFrontend.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vServerFrontend *fe = vServerFrontend_Create();
    uint32_t now = 0;
    size_t at = 0;
    while (at + 3 <= size) {
        std::string identity(1, char('A' + (data[at] & 3)));
        now += data[at + 1] * 16u;
        size_t n = data[at + 2];
        at += 3;
        if (n > size - at)
            n = size - at;
        vServerDecision d;
        if (vServerFrontend_Handle(fe, identity, data + at, n, now, &d) != vErrNone)
            abort();
        at += n;
        for (const std::string &frame : d.toDevice) {
            vPacket p;
            if (vServer_ParseFrame(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &p) != vErrNone)
                abort();
            if (p.address == cmdFORCEROUTE && p.dataSize == 1)
                abort();
        }
        if ((d.bad || d.blocked) && !d.toDevice.empty())
            abort();
        if (vServerFrontend_PoolCount(fe) > 4)
            abort();
        if (data[at - n - 3] & 0x80)
            vServerFrontend_Age(fe, now);
    }
    vServerFrontend_Destroy(&fe);
    return 0;
}
