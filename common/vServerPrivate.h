// The link server's record, shared by its files: vServer_ZeroMQ.cpp (start,
// stop, broker, sync worker, streaming filter) and vServerDiscovery.cpp
// (beacon and loopback multicast responder).
#pragma once

#include "common/vLinkSpecifier.h"
#include "common/vServer.h"
#include "common/vServerFrontend.h"

#include <czmq.h>

#include <atomic>
#include <cstdint>

#define vSERVER_CHECK 0x5E7A
#define vSERVER_STREAM_BUFFER 4096

enum {
    vServerDiscoveryMulticast = 0,
    vServerDiscoveryBeacon = 1,
};

struct vServer {
    uint16_t check;
    uint32_t realLinkId;
    uint32_t serialNumber;          // the real link's identity, published by discovery
    std::atomic<uint8_t> model;     // discovery is answered only when non-zero
    std::atomic<uint8_t> moduleAddress;
    uint32_t servedType;            // 5 USB, 6 TCP/IP, 7 serial
    bool localOnly;
    uint32_t interfaceAddress;      // network byte order
    uint32_t beaconTimeMs;          // broker only
    bool beaconActive;              // broker only
    zactor_t *broker;
    zactor_t *sync;
    zactor_t *discovery;
    int discoveryKind;
    std::atomic<bool> responderReady; // the multicast responder holds its sockets
    uint16_t frontPort;
    zsock_t *front;                 // ROUTER, broker only once started
    bool curve;                     // front end under CURVE, holding the authenticator
    zsock_t *syncBind;              // broker side of the sync pair
    zsock_t *syncConnect;           // sync worker side
    zsock_t *streamBind;            // broker side of the streaming pair
    zsock_t *streamConnect;         // the real link's input thread (streaming filter)
    uint8_t streamBuffer[vSERVER_STREAM_BUFFER];
    uint16_t streamFill;
    uint32_t beaconHost;            // network byte order
    vServerFrontend *frontend;      // broker only
    uint16_t pendingReplies;        // broker only
    std::atomic<bool> stopping;
};

// The 128-byte specifier discovery publishes: the served type, the real
// link's serial number, module address, model, host address and port.
linkSpec vServer_PublishedSpec(const vServer *server);

// Discovery (vServerDiscovery.cpp). Configure picks the interface and starts
// the beacon or the multicast responder; false on failure.
bool vServer_StartDiscovery(vServer *server);
void vServer_StopDiscovery(vServer *server);
// The broker's share of beacon discovery: a beacon heard, and the silencing
// of a publication 2 s after it began.
void vServer_OnBeacon(vServer *server);
void vServer_BeaconTick(vServer *server, uint32_t nowMs);
