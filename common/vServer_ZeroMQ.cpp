// Link server: start-up, shutdown, the broker (client sockets, reply routing,
// stream fan-out), the sync worker (the only user of the real link's
// queues) and the streaming filter on the real link's input thread.
//
// Inside the server the broker and the sync worker talk over a socket pair.
// Broker -> worker: one single-frame message per packet for the device.
// Worker -> broker: a reply packet is a single-frame message; a server
// command is a two-frame message whose first frame is empty (no packet is
// shorter than 2 bytes, so nothing can take one for the other) and whose
// second frame is [0, 0, 0] (the request got no reply: drop its waiter) or
// [1, count high, count low] (that many reply packets follow).
#include "common/vServerPrivate.h"

#include "common/vCurve.h"
#include "common/vCzmq.h"
#include "common/vDefs.h"
#include "common/vDiscovery.h"
#include "common/vLink.h"
#include "common/vLinkTable.h"
#include "common/vTime.h"
#include "common/vUEI.h"

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Poll timeout of the broker and sync worker loops. It bounds how long the broker goes without
// ageing pools and ticking the beacon when no socket is busy.
const int kPollMs = 1000;
// Wait for each reply packet. In a multi-packet reply every packet gets its own full wait, because
// sAwaitReply starts over for each one.
const uint32_t kReplyWaitMs = 2000;
// The worker waits for a reply in slices, so a stop is never held up long.
const uint32_t kReplySliceMs = 100;
// First byte of a command's second frame: dropped means the request got no reply and its waiter is
// discarded.
const uint8_t kCmdDropped = 0;
const uint8_t kCmdReplies = 1;
// First byte of the 8-byte pipe message sent by vServer_FlushFIFO; any other pipe message stops
// the broker.
const uint8_t kFlushSignal = 5;
// The filter sends the batch once the fill passes this. A record that would overrun the 4096-byte
// buffer causes a send before it is added.
const size_t kStreamFlushAbove = 4065;
// The broker takes new requests only while fewer than this many wait for
// the device; the rest stay in ZeroMQ's per-client queues, which it reads in
// turn, so a client that floods cannot starve the others.
const size_t kMaxInFlight = 16;
// Client frames longer than this are dropped before parsing; shorter ones are still checked by
// vServer_ParseFrame.
const size_t kMaxFrame = 64;

// Zero linger: destroying a socket drops its unsent messages instead of waiting for them.
void sLinger(zsock_t *s)
{
    if (s != nullptr)
        zsock_set_linger(s, 0);
}

void *sRaw(zsock_t *s)
{
    return zsock_resolve(s);
}

// Receives one whole message into frames; false when nothing could be read.
bool sRecvParts(void *socket, std::vector<std::string> *parts)
{
    parts->clear();
    int more = 0;
    do {
        zmq_msg_t m;
        zmq_msg_init(&m);
        // Called only after poll reports input. A failure partway through a message still returns
        // true with the frames read so far.
        if (zmq_msg_recv(&m, socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&m);
            return !parts->empty();
        }
        parts->emplace_back(static_cast<const char *>(zmq_msg_data(&m)), zmq_msg_size(&m));
        more = zmq_msg_more(&m);
        zmq_msg_close(&m);
    } while (more);
    return true;
}

bool sSend(void *socket, const std::string &frame, int flags)
{
    // Never blocks: a full queue or a missing peer makes the send fail at once, reported as false.
    return zmq_send(socket, frame.data(), frame.size(), flags | ZMQ_DONTWAIT) >= 0;
}

// Sends [identity, frame] through the front end.
bool sSendTo(vServer *s, const std::string &identity, const std::string &frame)
{
    void *front = sRaw(s->front);
    // The identity frame tells the ROUTER which client gets the data frame. If the identity send
    // fails, the data frame is not sent.
    return sSend(front, identity, ZMQ_SNDMORE) && sSend(front, frame, 0);
}

void sSendCommand(void *socket, uint8_t command, uint16_t count)
{
    // Encodes the command's second frame. For example, command 1 with count 300 gives bytes 1, 1,
    // 44.
    const uint8_t bytes[3] = {command, uint8_t(count >> 8), uint8_t(count & 0xFF)};
    if (zmq_send(socket, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
        zmq_send(socket, bytes, sizeof bytes, ZMQ_DONTWAIT) < 0)
        vDefs_DebugPrintf(vDEBUG_SERVER, "Failed to send server command: %d\n", int(command));
}

// --- broker ------------------------------------------------------------------

struct Broker {
    vServer *s;
    // Identities of clients that enabled streaming, each listed once.
    std::vector<std::string> subscribers;
    // Identities in the order their requests went to the device; the front one gets the next reply
    // or command from the worker.
    std::deque<std::string> waiters;
};

// Reads one client message, identity then frame, and lets the frontend decide what to do with it.
// It then records the subscriber and the waiter, and sends each device frame to the sync worker in
// order.
void sBrokerFrontend(Broker &b)
{
    std::vector<std::string> parts;
    if (!sRecvParts(sRaw(b.s->front), &parts))
        return;
    // A ROUTER message from a client is its identity plus one frame. Anything else, or a frame
    // over kMaxFrame, is dropped without a reply.
    if (parts.size() != 2 || parts[1].size() > kMaxFrame) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Bad content packet: dSize: %d\n",
                          int(parts.size() == 2 ? parts[1].size() : 0));
        return;
    }
    const std::string &identity = parts[0];
    vServerDecision d;
    vServerFrontend_Handle(b.s->frontend, identity, reinterpret_cast<const uint8_t *>(parts[1].data()),
                           parts[1].size(), vTime_GetMSTicks(), &d);
    if (d.subscribe && std::find(b.subscribers.begin(), b.subscribers.end(), identity) == b.subscribers.end())
        b.subscribers.push_back(identity);
    // The waiter is queued before the frames go out, so it is in place when the worker's answer
    // arrives.
    if (d.addWaiter)
        b.waiters.push_back(identity);
    for (const std::string &frame : d.toDevice) {
        if (!sSend(sRaw(b.s->syncBind), frame, 0)) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "Failed to send packet out!");
            // A failed send removes the waiter just added, at most once, since a decision adds at
            // most one waiter. Later frames of the same batch are still sent.
            if (d.addWaiter && !b.waiters.empty()) {
                b.waiters.pop_back();
                d.addWaiter = false;
            }
        }
    }
}

// Pairs each worker message with the oldest waiter. A reply packet goes to that client. For a
// command the waiter is popped too: dropped discards it, and replies pushes count copies back on
// the front so the next count packets reach that client. For example, [1, 0, 3] with waiters {A,
// B} leaves {A, A, A, B}.
void sBrokerSync(Broker &b)
{
    std::vector<std::string> parts;
    if (!sRecvParts(sRaw(b.s->syncBind), &parts))
        return;
    // A worker message with no waiter, such as a reply that arrives after a flush, is discarded.
    if (b.waiters.empty()) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "no id to pop");
        return;
    }
    std::string identity = std::move(b.waiters.front());
    b.waiters.pop_front();
    if (parts.size() == 2 && parts[0].empty()) {
        const std::string &c = parts[1];
        // A command frame that is not 3 bytes becomes 0xFF and is logged as unknown; its waiter
        // stays popped.
        uint8_t command = c.size() == 3 ? uint8_t(c[0]) : 0xFF;
        if (command == kCmdDropped) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "dropping id: fifo size: %d\n", int(b.waiters.size()));
        } else if (command == kCmdReplies) {
            uint16_t count = uint16_t(uint8_t(c[1]) << 8 | uint8_t(c[2]));
            for (uint16_t i = 0; i < count; ++i)
                b.waiters.push_front(identity);
            // Reply packets still owed. It is only checked for logging and decremented once per
            // packet below.
            b.s->pendingReplies = count;
        } else {
            vDefs_DebugPrintf(vDEBUG_SERVER, "Unknown Server cmd: %d\n", int(command));
        }
        return;
    }
    if (!sSendTo(b.s, identity, parts[0]))
        vDefs_DebugPrintf(vDEBUG_SERVER, "failed to send sync message");
    if (b.s->pendingReplies == 0)
        vDefs_DebugPrintf(vDEBUG_SERVER, "Error, sending more packets then expected");
    else
        --b.s->pendingReplies;
}

// Sends the single-frame stream batch to every subscriber; a failed send to one client does not
// stop the others.
void sBrokerStreaming(Broker &b)
{
    std::vector<std::string> parts;
    if (!sRecvParts(sRaw(b.s->streamBind), &parts) || parts.size() != 1)
        return;
    for (const std::string &id : b.subscribers)
        if (!sSendTo(b.s, id, parts[0]))
            vDefs_DebugPrintf(vDEBUG_SERVER, "failed to send id");
}

// True when the broker is to go on.
bool sBrokerPipe(Broker &b, zsock_t *pipe)
{
    std::vector<std::string> parts;
    if (!sRecvParts(sRaw(pipe), &parts))
        return true;
    // Only a single 8-byte frame starting with kFlushSignal is a flush. It forgets all waiters, so
    // replies still in flight find none and are discarded.
    if (parts.size() == 1 && parts[0].size() == 8 && uint8_t(parts[0][0]) == kFlushSignal) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Flushing FIFO");
        b.waiters.clear();
        b.s->pendingReplies = 0;
        return true;
    }
    vDefs_DebugPrintf(vDEBUG_SERVER, "pre exit 1");
    return false;
}

// Signals readiness first. Each pass then polls the pipe, the sync and stream sockets, the beacon
// if there is one, and the front end only while fewer than kMaxInFlight waiters are queued. Pools
// are aged and the beacon ticked on every wake, including timeouts.
void sBrokerActor(zsock_t *pipe, void *argument)
{
    Broker b;
    b.s = static_cast<vServer *>(argument);
    vServer *s = b.s;
    zsock_signal(pipe, 0);
    // Read once: sInitServer starts discovery before the broker, so the actor already exists.
    void *beacon = s->discoveryKind == vServerDiscoveryBeacon && s->discovery ? zsock_resolve(s->discovery) : nullptr;
    bool goOn = true;
    while (goOn) {
        zmq_pollitem_t items[5] = {};
        int n = 0;
        items[n++] = {sRaw(pipe), 0, ZMQ_POLLIN, 0};
        items[n++] = {sRaw(s->syncBind), 0, ZMQ_POLLIN, 0};
        items[n++] = {sRaw(s->streamBind), 0, ZMQ_POLLIN, 0};
        int beaconAt = -1, frontAt = -1;
        if (beacon) {
            beaconAt = n;
            items[n++] = {beacon, 0, ZMQ_POLLIN, 0};
        }
        // For example, with 16 waiters the front end is left out of the poll. Client messages then
        // wait in ZeroMQ until replies bring the count down to 15.
        if (b.waiters.size() < kMaxInFlight) {
            frontAt = n;
            items[n++] = {sRaw(s->front), 0, ZMQ_POLLIN, 0};
        }
        int rc = zmq_poll(items, n, kPollMs);
        zSysInterruptHandler_process();
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (items[0].revents & ZMQ_POLLIN)
            goOn = sBrokerPipe(b, pipe);
        if (!goOn)
            break;
        // Replies first: they free room for new requests.
        if (items[1].revents & ZMQ_POLLIN)
            sBrokerSync(b);
        if (items[2].revents & ZMQ_POLLIN)
            sBrokerStreaming(b);
        if (beaconAt >= 0 && (items[beaconAt].revents & ZMQ_POLLIN))
            vServer_OnBeacon(s);
        if (frontAt >= 0 && (items[frontAt].revents & ZMQ_POLLIN))
            sBrokerFrontend(b);
        uint32_t now = vTime_GetMSTicks();
        vServerFrontend_Age(s->frontend, now);
        vServer_BeaconTick(s, now);
    }
}

// --- sync worker ---------------------------------------------------------------

// Waits for the next packet of the real link, up to the reply time.
vPacket *sAwaitReply(vServer *s)
{
    // Stops early once stopping is set, so joining the worker waits at most one slice. 2000 / 100
    // gives 20 slices per reply packet.
    for (uint32_t waited = 0; waited < kReplyWaitMs && !s->stopping; waited += kReplySliceMs)
        if (vPacket *p = vLink_AwaitPacket(s->realLinkId, kReplySliceMs))
            return p;
    return nullptr;
}

// Parses a frame from the broker and puts it on the real link. For a packet that needs an answer,
// it collects the reply run and sends the broker either dropped or the reply count followed by the
// packets. This keeps the broker's waiter queue in step with the device.
void sSyncBackend(vServer *s, const std::string &frame)
{
    void *socket = sRaw(s->syncConnect);
    vPacket p;
    if (vServer_ParseFrame(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), &p) != vErrNone) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "bad-packet");
        return;
    }
    // Decided before the put, by the same rule the broker used when it added its waiter.
    bool reply = vServer_IsResponseRequired(&p);
    vErr err = vLink_PutPacket(s->realLinkId, &p);
    if (err != vErrNone) {
        // A failed put still sends dropped when the broker holds a waiter for this packet.
        if (reply)
            sSendCommand(socket, kCmdDropped, 0);
        if (vDefs_DebugOn(vDEBUG_SERVER)) {
            vDefs_DebugPrintf(vDEBUG_SERVER, "Address: %d, Size: %d Data: ", p.address, p.dataSize);
            for (int i = 0; i < p.dataSize; ++i)
                vDefs_DebugPrintf(vDEBUG_SERVER, "0x%X ", p.data[i]);
            vDefs_DebugPrintf(vDEBUG_SERVER, "Failed to PUT packet: err: %d\n", int(err));
        }
        return;
    }
    if (!reply) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "don't wait on this packet");
        return;
    }
    std::vector<vPacket *> replies;
    // Collects packets until one does not continue. A timeout partway through ends the run, and
    // the count sent covers only the packets gathered.
    while (vPacket *r = sAwaitReply(s)) {
        replies.push_back(r);
        if (!vServer_DoesPacketContinue(r))
            break;
    }
    if (replies.empty()) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Failed to AWAIT packet");
        sSendCommand(socket, kCmdDropped, 0);
        return;
    }
    // The count goes before the packets so the broker can queue that many deliveries to the same
    // client.
    sSendCommand(socket, kCmdReplies, uint16_t(replies.size()));
    for (vPacket *r : replies) {
        if (!sSend(socket, vServer_PacketFrame(r), 0))
            vDefs_DebugPrintf(vDEBUG_SERVER, "Failed to SENDY-SEND!");
        // Each reply packet is destroyed once its frame has been sent, whether or not the send
        // worked.
        vPacket_Destroy(&r);
    }
}

// Handles one request at a time, so a request and all its replies finish before the next frame is
// read; any pipe message ends the worker.
void sSyncActor(zsock_t *pipe, void *argument)
{
    vServer *s = static_cast<vServer *>(argument);
    zsock_signal(pipe, 0);
    std::vector<std::string> parts;
    while (true) {
        zmq_pollitem_t items[2] = {{sRaw(pipe), 0, ZMQ_POLLIN, 0}, {sRaw(s->syncConnect), 0, ZMQ_POLLIN, 0}};
        int rc = zmq_poll(items, 2, kPollMs);
        zSysInterruptHandler_process();
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (items[0].revents & ZMQ_POLLIN)
            break;
        if ((items[1].revents & ZMQ_POLLIN) && sRecvParts(sRaw(s->syncConnect), &parts) && parts.size() == 1)
            sSyncBackend(s, parts[0]);
    }
}

// --- streaming filter (real link's input thread) --------------------------------

void sFlushStream(vServer *s)
{
    // Sends the batch as one frame and empties the buffer even if the send fails, so a lost batch
    // is never sent again.
    if (s->streamFill == 0)
        return;
    if (zmq_send(sRaw(s->streamConnect), s->streamBuffer, s->streamFill, ZMQ_DONTWAIT) < 0)
        vDefs_DebugPrintf(vDEBUG_SERVER, "failed to send stream batch");
    s->streamFill = 0;
}

// Called on the real link's input thread for each incoming packet. A stream packet is added as an
// [address, size, data] record and 1 is returned; other packets get 0.
int sStreamingPacketFilter(const vPacket *p, void *reference)
{
    vServer *s = static_cast<vServer *>(reference);
    int consumed = 0;
    if (vUEI_isStreamPacket(p)) {
        size_t need = size_t(2) + p->dataSize;
        // For example, a fill of 4080 and a 20-byte record make 4100 > 4096, so the batch is sent
        // first and the record starts a new one.
        if (s->streamFill + need > sizeof s->streamBuffer)
            sFlushStream(s);
        s->streamBuffer[s->streamFill] = p->address;
        s->streamBuffer[s->streamFill + 1] = p->dataSize;
        std::memcpy(s->streamBuffer + s->streamFill + 2, p->data, p->dataSize);
        s->streamFill = uint16_t(s->streamFill + need);
        consumed = 1;
    }
    // A heartbeat sends whatever is buffered, so a slow stream is not held until the buffer fills.
    bool heartbeat = p->dataSize == 2 && p->data[0] == cmdHEARTBEAT;
    if (heartbeat || s->streamFill > kStreamFlushAbove)
        sFlushStream(s);
    return consumed;
}

// --- start and stop ---------------------------------------------------------------

bool sPair(vServer *s, const char *what, zsock_t **bound, zsock_t **connected)
{
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    // Sockets already made stay in the record on failure, and sDeinitServer destroys them.
    if (*bound == nullptr || *connected == nullptr)
        return false;
    sLinger(*bound);
    sLinger(*connected);
    // In-process transport: the pair never leaves this process, and it is
    // the shortest hop ZeroMQ has.
    char endpoint[64];
    // The server's address and the pair's name make the endpoint unique, so several servers can
    // run in one process.
    std::snprintf(endpoint, sizeof endpoint, "inproc://vServer-%p-%s", static_cast<void *>(s), what);
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

// Order matters. Discovery runs before the front end binds, because it settles interfaceAddress,
// the bind address. The sockets and frontend exist before the actors that use them. The filter
// goes in last, once the broker can take stream batches. Any failure returns false and leaves
// cleanup to sDeinitServer.
bool sInitServer(vServer *s)
{
    s->front = zsock_new(ZMQ_ROUTER);
    if (s->front == nullptr)
        return false;
    sLinger(s->front);
    // curve records whether CURVE is in use; sDeinitServer releases it only when curve is set.
    if (!vCurve_ServerAcquire(s->front, &s->curve))
        return false;
    if (!sPair(s, "stream", &s->streamBind, &s->streamConnect) || !sPair(s, "sync", &s->syncBind, &s->syncConnect))
        return false;
    if (!vServer_StartDiscovery(s))
        return false;
    char dotted[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!s->localOnly)
        vDiscovery_ConvertIPv4Interface(s->interfaceAddress, dotted, sizeof dotted);
    // Port * lets the system choose a free port; czmq returns that port, or a value of 0 or less
    // on failure.
    int port = zsock_bind(s->front, "tcp://%s:*", dotted);
    vDefs_DebugPrintf(vDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, dotted);
    if (port <= 0)
        return false;
    s->frontPort = uint16_t(port);
    s->frontend = vServerFrontend_Create();
    if (s->frontend == nullptr)
        return false;
    s->broker = zactor_new(sBrokerActor, s);
    if (s->broker == nullptr)
        return false;
    s->sync = zactor_new(sSyncActor, s);
    if (s->sync == nullptr)
        return false;
    if (vLink_InstallUserPacketFilter(s->realLinkId, sStreamingPacketFilter, s) != vErrNone)
        return false;
    // Drains packets already queued on the link, so the first request's reply wait does not pick
    // up an older packet.
    vLink_DrainPackets(s->realLinkId, nullptr, nullptr);
    return true;
}

// Tears down in reverse order. stopping shortens the worker's reply wait. The filter is removed
// before the stream sockets go. Worker and broker are joined before the sockets they use are
// destroyed. The czmq destroy calls accept null pointers, so this also cleans up after a partial
// start.
void sDeinitServer(vServer *s)
{
    s->stopping = true;
    vLink_InstallUserPacketFilter(s->realLinkId, nullptr, nullptr);
    zactor_destroy(&s->sync);
    zactor_destroy(&s->broker);
    vServer_StopDiscovery(s);
    zsock_destroy(&s->syncConnect);
    zsock_destroy(&s->syncBind);
    zsock_destroy(&s->streamConnect);
    zsock_destroy(&s->streamBind);
    zsock_destroy(&s->front);
    if (s->curve)
        vCurve_ServerRelease();
    s->curve = false;
    vServerFrontend_Destroy(&s->frontend);
    vDefs_DebugPrintf(vDEBUG_SERVER, "server task exit");
}

bool sValid(const vServer *s)
{
    return s != nullptr && s->check == vSERVER_CHECK;
}

void sDestroyWithLink(vServer *server)
{
    // Registered with the link layer once per process; destroys the given server through
    // vServer_Destroy.
    vServer_Destroy(&server);
}

} // namespace

linkSpec vServer_PublishedSpec(const vServer *s)
{
    linkSpec spec;
    // Fields not set below stay zero. model and moduleAddress are read at call time, so the
    // specifier carries the latest values passed to the setters.
    std::memset(&spec, 0, sizeof spec);
    spec.type = s->servedType;
    spec.serialNumber = s->serialNumber;
    spec.moduleAddress = s->moduleAddress;
    spec.modelNumber = s->model;
    spec.transport.ip.address = s->beaconHost;
    spec.transport.ip.port = s->frontPort;
    return spec;
}

vServer *vServer_Create(uint32_t realLinkId, uint32_t interfaceAddress, bool localOnly)
{
    linkTableEntry *entry = sLookupEntryByID(realLinkId);
    if (entry == nullptr) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Could not find device Item");
        return nullptr;
    }
    // Only link types from USB to serial are served; servedType is the link type plus 4.
    if (entry->linkType < linkTypeUSB || entry->linkType > linkTypeSerial) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Unhandled linkType: %d\n", int(entry->linkType));
        return nullptr;
    }
    // The destroyer is registered once per process, however many servers are created.
    static std::once_flag registered;
    std::call_once(registered, [] { vLink_RegisterServerDestroyer(sDestroyWithLink); });
    // Value-initialised: every pointer, count and flag starts at zero or null, which sDeinitServer
    // relies on after a partial start.
    vServer *s = new (std::nothrow) vServer();
    if (s == nullptr)
        return nullptr;
    s->check = vSERVER_CHECK;
    s->realLinkId = realLinkId;
    s->serialNumber = entry->identifier0;
    s->servedType = entry->linkType + 4;
    s->localOnly = localOnly;
    // An interface of 0 is stored as loopback in network byte order.
    s->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK);
    s->discoveryKind = vServerDiscoveryMulticast;
    return s;
}

vErr vServer_Start(vServer *server)
{
    if (!sValid(server))
        return vErrParam;
    vCzmq_Init();
    // On failure everything built so far is torn down and stopping is reset, so Start can be
    // called again on the same record.
    if (!sInitServer(server)) {
        vDefs_DebugPrintf(vDEBUG_SERVER, "Could not find open port");
        sDeinitServer(server);
        server->stopping = false;
        return vErrResource;
    }
    return vErrNone;
}

vErr vServer_Destroy(vServer **server)
{
    if (server == nullptr || !sValid(*server))
        return vErrParam;
    sDeinitServer(*server);
    (*server)->check = 0;
    delete *server;
    *server = nullptr;
    return vErrNone;
}

vErr vServer_GetPort(const vServer *server, uint16_t *port)
{
    if (!sValid(server) || port == nullptr)
        return vErrParam;
    *port = server->frontPort;
    return vErrNone;
}

vErr vServer_GetInterface(const vServer *server, uint32_t *interfaceAddress)
{
    if (!sValid(server) || interfaceAddress == nullptr)
        return vErrParam;
    *interfaceAddress = server->localOnly ? htonl(INADDR_LOOPBACK) : server->interfaceAddress;
    return vErrNone;
}

vErr vServer_SetModuleAddress(vServer *server, uint8_t address)
{
    if (!sValid(server))
        return vErrParam;
    server->moduleAddress = address;
    return vErrNone;
}

vErr vServer_SetModel(vServer *server, uint8_t model)
{
    if (!sValid(server))
        return vErrParam;
    server->model = model;
    return vErrNone;
}

vErr vServer_FlushFIFO(vServer *server)
{
    if (!sValid(server) || server->broker == nullptr)
        return vErrParam;
    uint8_t signal[8] = {kFlushSignal};
    // Sent on the broker actor's pipe with a blocking send, so the broker thread clears the
    // waiters itself in sBrokerPipe.
    zmq_send(zsock_resolve(server->broker), signal, sizeof signal, 0);
    return vErrNone;
}
