// The link server's side of discovery: a UDP beacon on a network interface,
// or a responder to the loopback multicast query for servers on this host.
// Either answers with the server's 128-byte link specifier, and only once
// the model is known.
#include "common/vServerPrivate.h"

#include "common/vCzmq.h"
#include "common/vDefs.h"
#include "common/vDiscovery.h"
#include "common/vMulticast.h"
#include "common/vTime.h"
#include "common/zBeaconInterface.h"

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace {

const int kMaxInterfaces = 50;
// Receive timeout on the beacon actor, so when vServer_OnBeacon finds nothing to read, its receive
// returns null after 100 ms and it returns instead of blocking the broker.
const int kBeaconReceiveMs = 100;
// A publication lasts this long after the beacon that asked for it.
const uint32_t kPublishMs = 2000;
// Number of tries to get a receiver and a matching sender; each try whose sender fails destroys
// its receiver, so the next try starts again from offset 0.
const int kAttempts = 50;
// Poll timeout of the responder loop; even with no traffic it wakes once a second and runs the
// interrupt handler.
const int kPollMs = 1000;

uint32_t sLoopback()
{
    return htonl(INADDR_LOOPBACK);
}

// The local discovery group as a network-order address, the form vMulticast_Create takes next to
// sLoopback().
uint32_t sLocalGroup()
{
    in_addr a{};
    inet_pton(AF_INET, vDISCOVERY_LOCAL_GROUP, &a);
    return a.s_addr;
}

// Starts a zbeacon on the chosen interface. The interface is set and locked before zactor_new and
// CONFIGURE, so the new beacon binds to it. The lock is released whether or not the beacon starts.
bool sStartBeacon(vServer *s)
{
    char dotted[INET_ADDRSTRLEN] = {};
    vDiscovery_ConvertIPv4Interface(s->interfaceAddress, dotted, sizeof dotted);
    if (!zBeaconInterface_setAndLock(dotted))
        return false;
    vDefs_DebugPrintf(vDEBUG_SERVER, "Setting interface for user: (s)%s - (i)%d\n", dotted,
                      int(s->interfaceAddress));
    zactor_t *beacon = zactor_new(zbeacon, nullptr);
    bool ok = false;
    if (beacon != nullptr) {
        // CONFIGURE answers with the bound host address as text. A missing or unparsable answer
        // counts as failure and the actor is destroyed. A parsed one becomes beaconHost, which the
        // published specifier carries.
        zsock_send(beacon, "si", "CONFIGURE", vDISCOVERY_BEACON_PORT);
        char *host = zstr_recv(beacon);
        in_addr a{};
        ok = host != nullptr && inet_pton(AF_INET, host, &a) == 1;
        if (ok)
            s->beaconHost = a.s_addr;
        zstr_free(&host);
    }
    zBeaconInterface_unlock();
    if (!ok) {
        zactor_destroy(&beacon);
        return false;
    }
    // Only beacons whose payload starts with the discovery text are passed to the broker.
    zsock_send(beacon, "sb", "SUBSCRIBE", vDISCOVERY_BEACON_TEXT, strlen(vDISCOVERY_BEACON_TEXT));
    zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
    // The broker reads discovery and discoveryKind once when it starts; these settings are what
    // make it poll the beacon.
    s->discovery = beacon;
    s->discoveryKind = vServerDiscoveryBeacon;
    return true;
}

// The responder: finds a free request port (9850 + n) and its reply port
// (9950 + n), then answers each query with the specifier.
void sMulticastActor(zsock_t *pipe, void *argument)
{
    vServer *s = static_cast<vServer *>(argument);
    vMulticast *receiver = nullptr;
    vMulticast *sender = nullptr;
    // The inner loop leaves offset one past the port that opened, hence the decrement. For
    // example, if offsets 0 and 1 fail and 2 opens, offset ends at 3, becomes 2, and the sender
    // takes reply port base + 2.
    for (int attempt = 0; attempt < kAttempts && sender == nullptr; ++attempt) {
        int offset = 0;
        for (; offset < vDISCOVERY_LOCAL_PORTS && receiver == nullptr; ++offset)
            receiver = vMulticast_Create(sLoopback(), sLocalGroup(), uint16_t(vDISCOVERY_LOCAL_REQUEST_PORT + offset), 0);
        // No free request port at all: further tries cannot do better, so the responder gives up.
        if (receiver == nullptr)
            break;
        --offset;
        sender = vMulticast_Create(sLoopback(), sLocalGroup(), uint16_t(vDISCOVERY_LOCAL_REPLY_PORT + offset), 1);
        if (sender == nullptr)
            vMulticast_Destroy(&receiver);
        else
            vDefs_DebugPrintf(vDEBUG_SERVER, "Discovery port offset: %d\n", offset);
    }
    // Readiness is signalled either way; the starter looks at the flag.
    s->responderReady = sender != nullptr;
    // This signal releases zactor_new in sStartMulticast, so responderReady must be stored before
    // it.
    zsock_signal(pipe, 0);
    while (sender != nullptr) {
        zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                                   {nullptr, vMulticast_GetDescriptor(receiver), ZMQ_POLLIN, 0}};
        // An error other than EINTR ends the responder. So does any pipe message, including the
        // termination request sent by zactor_destroy.
        int rc = zmq_poll(items, 2, kPollMs);
        zSysInterruptHandler_process();
        if (rc < 0 && errno != EINTR)
            break;
        if (items[0].revents & ZMQ_POLLIN)
            break;
        if (!(items[1].revents & ZMQ_POLLIN))
            continue;
        // A query is a datagram of exactly four bytes equal to the request magic, compared as
        // received with no byte-order conversion.
        uint32_t magic = 0;
        int got = vMulticast_Receive(receiver, &magic, sizeof magic);
        if (got == int(sizeof magic) && magic == vDISCOVERY_LOCAL_REQUEST) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "We got the multicast magic value");
            // vServer_SetModel may change model from another thread. Until model is non-zero,
            // queries are heard but get no answer.
            if (s->model != 0) {
                linkSpec spec = vServer_PublishedSpec(s);
                int sent = vMulticast_Send(sender, &spec, sizeof spec);
                vDefs_DebugPrintf(vDEBUG_SERVER, "Sent: %d to the reply port\n", sent);
            } else {
                vDefs_DebugPrintf(vDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.");
            }
        } else {
            vDefs_DebugPrintf(vDEBUG_SERVER, "We something else on multicast");
        }
    }
    vMulticast_Destroy(&sender);
    vMulticast_Destroy(&receiver);
}

bool sStartMulticast(vServer *s)
{
    // For multicast discovery the published specifier gives loopback as the host.
    s->beaconHost = sLoopback();
    s->discoveryKind = vServerDiscoveryMulticast;
    // zactor_new waits for the actor's first signal; a failed start leaves a
    // finished actor that is destroyed here.
    zactor_t *actor = zactor_new(sMulticastActor, s);
    if (actor == nullptr)
        return false;
    s->discovery = actor;
    // The actor can exist without holding sockets; the result is then false. discovery is already
    // set, so vServer_StopDiscovery still destroys the actor.
    return s->responderReady;
}

} // namespace

// Picks the discovery kind. A server that is not local-only and finds interfaces uses a beacon on
// an interface other than loopback. If it is local-only, finds no interfaces, or has only
// loopback, it uses the loopback multicast responder. The chosen interface is written back to
// interfaceAddress, which sInitServer then uses as the front end's bind address.
bool vServer_StartDiscovery(vServer *s)
{
    uint32_t interfaces[kMaxInterfaces];
    int count = vDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (!s->localOnly && count > 0) {
        if (s->interfaceAddress == 0 || s->interfaceAddress == sLoopback()) {
            // The first interface that is not loopback: a beacon on loopback
            // reaches nobody.
            s->interfaceAddress = interfaces[0];
            for (int i = 0; i < count; ++i)
                if (interfaces[i] != sLoopback()) {
                    s->interfaceAddress = interfaces[i];
                    break;
                }
        }
        if (s->interfaceAddress != sLoopback())
            return sStartBeacon(s);
    }
    return sStartMulticast(s);
}

// zactor_destroy accepts a null actor and nulls the pointer, so this also works when discovery
// never started.
void vServer_StopDiscovery(vServer *s)
{
    zactor_destroy(&s->discovery);
}

// A zbeacon message is the sender's address followed by the payload. A matching beacon starts
// publishing the specifier at the beacon interval, unless a publication is already running.
// Beacons heard during a publication do not extend it. The start time is recorded for
// vServer_BeaconTick.
void vServer_OnBeacon(vServer *s)
{
    zmsg_t *message = zmsg_recv(s->discovery);
    if (message == nullptr)
        return;
    char *sender = zmsg_popstr(message);
    zframe_t *content = zmsg_pop(message);
    size_t prefix = strlen(vDISCOVERY_BEACON_TEXT);
    if (content != nullptr && zframe_size(content) >= prefix && memcmp(zframe_data(content), vDISCOVERY_BEACON_TEXT, prefix) == 0) {
        if (s->model == 0) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "Discovery not allowed (beacon), model not set.");
        } else if (!s->beaconActive) {
            linkSpec spec = vServer_PublishedSpec(s);
            zsock_send(s->discovery, "sbi", "PUBLISH", reinterpret_cast<const char *>(&spec), sizeof spec,
                       vDISCOVERY_BEACON_INTERVAL_MS);
            s->beaconTimeMs = vTime_GetMSTicks();
            s->beaconActive = true;
        }
    }
    zframe_destroy(&content);
    zstr_free(&sender);
    zmsg_destroy(&message);
}

void vServer_BeaconTick(vServer *s, uint32_t nowMs)
{
    // Unsigned subtraction stays correct across a wrap of the tick counter. For example,
    // beaconTimeMs 4294967000 and nowMs 1800 give 2096, which is over 2000.
    if (s->beaconActive && nowMs - s->beaconTimeMs > kPublishMs) {
        zstr_sendx(s->discovery, "SILENCE", nullptr);
        s->beaconActive = false;
        vDefs_DebugPrintf(vDEBUG_SERVER, "Beacon silenced");
    }
}
