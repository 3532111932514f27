// The link server's decisions on the frames its clients send, kept apart from
// its sockets and threads so that they can be tested and fuzzed alone: frame
// parsing, stream subscription, UEI-bytes pooling with its time-to-live, and
// the force-route blacklist. Only the server's broker thread uses a frontend.
#pragma once

#include "common/vError.h"
#include "common/vPacket.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A pool lives for this many pooled-packet arrivals (of any client) ...
#define vSERVER_POOL_TTL 2000
// ... and at most this long without a packet of its own.
#define vSERVER_POOL_AGE_MS 2000

struct vServerFrontend;

// What the broker does with one client frame.
struct vServerDecision {
    bool bad = false;        // malformed frame: discarded
    bool blocked = false;    // force-route from a client: never reaches the device
    bool subscribe = false;  // add the sender to the stream subscribers
    bool addWaiter = false;  // the sender waits for one reply (batch)
    // Frames for the device, in order (wire layout: address, length, data).
    std::vector<std::string> toDevice;
};

vServerFrontend *vServerFrontend_Create(void);
void vServerFrontend_Destroy(vServerFrontend **frontend);

// One frame from the client named by identity, at nowMs (any monotonic
// millisecond clock). vErrParam for a null frontend or decision.
vErr vServerFrontend_Handle(vServerFrontend *frontend, const std::string &identity, const uint8_t *frame,
                            size_t size, uint32_t nowMs, vServerDecision *decision);
// Destroys pools that have had no packet for vSERVER_POOL_AGE_MS; the broker
// calls this on every wake, so a pool left by a vanished client goes even
// when nobody else pools.
void vServerFrontend_Age(vServerFrontend *frontend, uint32_t nowMs);
size_t vServerFrontend_PoolCount(const vServerFrontend *frontend);

// A client frame as a packet: 2 to 30 bytes whose length byte matches the
// frame. vErrSize otherwise.
vErr vServer_ParseFrame(const uint8_t *frame, size_t size, vPacket *packet);
// The wire layout of a packet as a frame.
std::string vServer_PacketFrame(const vPacket *packet);
// True when the device answers this packet: not a force-route and not a
// full, continued UEI-bytes packet (only a run's last packet is answered).
bool vServer_IsResponseRequired(const vPacket *packet);
// True for a UEI-bytes packet that another one follows.
bool vServer_DoesPacketContinue(const vPacket *packet);
