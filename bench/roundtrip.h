// Pieces the link benchmarks share: the serial-number get as one raw link
// exchange, and the timing helpers.
#pragma once

#include "common/vLink.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline bool isSerialReply(const vPacket *p, void *)
{
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9;
}

// One raw exchange: the serial-number get (a 4-byte UEI), put and awaited.
inline bool serialRoundTrip(uint32_t linkId, uint32_t timeoutMs = 1000)
{
    static const uint8_t request[3] = {3, 0x49, 0x20};
    vPacket *p = vPacket_CreateWithData(2, 3, request);
    vLink_PutPacket(linkId, p);
    vPacket_Destroy(&p);
    vPacket *reply = vLink_AwaitFirst(linkId, isSerialReply, nullptr, timeoutMs);
    bool ok = reply != nullptr;
    vPacket_Destroy(&reply);
    return ok;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double usSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

} // namespace bench
