// The link server's handling of client frames: parse, subscribe, pool,
// block. See vServerFrontend.h.
#include "common/vServerFrontend.h"

#include "common/vDefs.h"
#include "common/vUEI.h"

#include <cstring>
#include <list>
#include <new>

namespace {

const uint8_t kStreamEnableLength = 7;
const uint8_t kStreamEnableOption = 0x81;
const uint8_t kSequenceMask = 0x7F;

struct Pool {
    std::string identity;
    std::vector<std::string> packets;
    uint8_t sequence = 0;    // of the last packet taken in
    int ttl = vSERVER_POOL_TTL;
    uint32_t lastMs = 0;     // arrival of the last packet taken in
};

bool sBlacklisted(const vPacket &p)
{
    return p.address == cmdFORCEROUTE && p.dataSize == 1;
}

bool sStartsPool(const vPacket &p)
{
    return p.dataSize == vPACKET_MAX_DATA && vUEI_getBytesFullPacket(&p) && vUEI_getBytesContinue(&p) &&
           vUEI_getBytesSequence(&p) == 0;
}

} // namespace

struct vServerFrontend {
    std::list<Pool> pools;
};

vServerFrontend *vServerFrontend_Create(void)
{
    return new (std::nothrow) vServerFrontend();
}

void vServerFrontend_Destroy(vServerFrontend **frontend)
{
    if (frontend == nullptr)
        return;
    delete *frontend;
    *frontend = nullptr;
}

vErr vServer_ParseFrame(const uint8_t *frame, size_t size, vPacket *packet)
{
    if (packet == nullptr || frame == nullptr)
        return vErrParam;
    if (size < 2 || size > vPACKET_MAX_WIRE || frame[1] != size - 2) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Bad content packet: dSize: %d\n", int(size));
        return vErrSize;
    }
    std::memset(packet, 0, sizeof *packet);
    packet->check = vPACKET_CHECK;
    packet->address = frame[0];
    packet->dataSize = frame[1];
    std::memcpy(packet->data, frame + 2, packet->dataSize);
    packet->curSize = uint8_t(size);
    return vErrNone;
}

std::string vServer_PacketFrame(const vPacket *packet)
{
    std::string frame;
    if (!vVALIDPACKET(packet) || packet->dataSize > vPACKET_MAX_DATA)
        return frame;
    frame.reserve(2 + packet->dataSize);
    frame.push_back(char(packet->address));
    frame.push_back(char(packet->dataSize));
    frame.append(reinterpret_cast<const char *>(packet->data), packet->dataSize);
    return frame;
}

bool vServer_DoesPacketContinue(const vPacket *packet)
{
    return vUEI_isUEIPayload(packet) && vUEI_getBytesFullPacket(packet) && vUEI_getBytesContinue(packet);
}

bool vServer_IsResponseRequired(const vPacket *packet)
{
    if (packet == nullptr || packet->address == cmdFORCEROUTE)
        return false;
    return !vServer_DoesPacketContinue(packet);
}

void vServerFrontend_Age(vServerFrontend *frontend, uint32_t nowMs)
{
    if (frontend == nullptr)
        return;
    for (auto i = frontend->pools.begin(); i != frontend->pools.end();) {
        if (nowMs - i->lastMs >= vSERVER_POOL_AGE_MS) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "setUEIBytes is stale, destroying");
            i = frontend->pools.erase(i);
        } else {
            ++i;
        }
    }
}

size_t vServerFrontend_PoolCount(const vServerFrontend *frontend)
{
    return frontend != nullptr ? frontend->pools.size() : 0;
}

namespace {

// UEI-bytes pooling: a multi-packet write reaches the device in one run, so
// that no other client's request lands between its packets. True when the
// packet was taken by a pool (or dropped as out of sequence).
bool sPool(vServerFrontend *fe, const std::string &identity, const vPacket &p, uint32_t nowMs,
           vServerDecision *decision)
{
    if (vUEI_isNotUEIPayload(&p))
        return false;
    // Age on arrivals as well as on time.
    for (auto i = fe->pools.begin(); i != fe->pools.end();) {
        if (i->ttl <= 0 || nowMs - i->lastMs >= vSERVER_POOL_AGE_MS) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "setUEIBytes is stale, destroying");
            i = fe->pools.erase(i);
        } else {
            --i->ttl;
            ++i;
        }
    }
    auto pool = fe->pools.begin();
    while (pool != fe->pools.end() && pool->identity != identity)
        ++pool;
    if (pool != fe->pools.end() && sStartsPool(p)) {
        // The client began again (it gave up on the last write): so do we.
        fe->pools.erase(pool);
        pool = fe->pools.end();
    }
    if (pool == fe->pools.end()) {
        if (!sStartsPool(p))
            return false;
        Pool fresh;
        fresh.identity = identity;
        fresh.packets.push_back(vServer_PacketFrame(&p));
        fresh.lastMs = nowMs;
        fe->pools.push_back(std::move(fresh));
        return true;
    }
    uint8_t sequence = vUEI_getBytesSequence(&p);
    if (sequence != ((pool->sequence + 1) & kSequenceMask)) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. ");
        return true;
    }
    pool->packets.push_back(vServer_PacketFrame(&p));
    pool->lastMs = nowMs;
    if (vUEI_getBytesFullPacket(&p) && vUEI_getBytesContinue(&p)) {
        pool->sequence = sequence;
        return true;
    }
    decision->addWaiter = true;
    for (std::string &frame : pool->packets) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Pool Packet: %d\n", int(frame.size()));
        decision->toDevice.push_back(std::move(frame));
    }
    fe->pools.erase(pool);
    return true;
}

} // namespace

vErr vServerFrontend_Handle(vServerFrontend *frontend, const std::string &identity, const uint8_t *frame,
                            size_t size, uint32_t nowMs, vServerDecision *decision)
{
    if (frontend == nullptr || decision == nullptr)
        return vErrParam;
    *decision = vServerDecision();
    vPacket p;
    if (vServer_ParseFrame(frame, size, &p) != vErrNone) {
        decision->bad = true;
        return vErrNone;
    }
    if (p.dataSize == kStreamEnableLength && p.data[0] == cmdSTREAM) {
        if (p.data[1] == kStreamEnableOption) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "Added stream entry");
            decision->subscribe = true;
        } else {
            vDefs_DebugPrintf(vDEBUG_SERVER, "unknown stream enable: %d\n", int(p.data[1]));
        }
    }
    // Before pooling: a force-route must not reach the device inside a pool either.
    if (sBlacklisted(p)) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client");
        decision->blocked = true;
        return vErrNone;
    }
    if (sPool(frontend, identity, p, nowMs, decision))
        return vErrNone;
    // Only packets the device answers get a waiter: a waiter whose packet
    // gets no reply would take the next client's reply.
    decision->addWaiter = vServer_IsResponseRequired(&p);
    decision->toDevice.push_back(vServer_PacketFrame(&p));
    return vErrNone;
}
