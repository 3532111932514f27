// Client stream of a link server: see vStreamClient.h.
//
// Sockets: the link's threads use the outgoing bound socket (writes) and the
// incoming bound socket (reads); the broker thread alone uses the network
// socket and the two partners. The pairs are in-process.
#include "common/vStreamClient.h"

#include "common/vCurve.h"
#include "common/vCzmq.h"
#include "common/vDefs.h"
#include "common/vDiscovery.h"
#include "common/vPacket.h"
#include "common/vTime.h"

#include <czmq.h>
#include <zmq.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

namespace {

// The broker's poll timeout: its loop goes round at least once a second even when no socket is
// ready.
const int kPollMs = 1000;
// With the 1 ms sleep between tries, sSendRetrying gives a full queue about 100 ms before it
// fails.
const int kSendTries = 100;
const uint16_t kClientCheck = 0xC11E;

// Owns every socket of one client stream. The link's threads touch only the two bound ends; the
// broker thread touches front and the two peers. check marks a live record and sFree clears it
// before freeing.
struct ClientRecord {
    uint16_t check = kClientCheck;
    zsock_t *front = nullptr;         // DEALER to the server (broker thread)
    zsock_t *outgoingBind = nullptr;  // written by the link
    zsock_t *outgoingPeer = nullptr;  // read by the broker
    zsock_t *incomingBind = nullptr;  // read by the link
    zsock_t *incomingPeer = nullptr;  // written by the broker
    zactor_t *broker = nullptr;
    // Holds the received frame across sGet calls until its last byte is handed out; position is
    // the index of the next byte.
    zmq_msg_t frame;                  // the frame being read
    bool haveFrame = false;
    size_t position = 0;
};

std::atomic<unsigned> gPairCounter{0};

bool sValid(const ClientRecord *c)
{
    // A record counts as valid only once its front socket exists.
    return c != nullptr && c->check == kClientCheck && c->front != nullptr;
}

// Sends without blocking, retrying a full queue for up to ~100 ms.
bool sSendRetrying(void *socket, const void *data, size_t size, const char *what)
{
    // EAGAIN means the queue is full, so it sleeps 1 ms and tries again; any other error fails at
    // once.
    for (int i = 0; i < kSendTries; ++i) {
        if (zmq_send(socket, data, size, ZMQ_DONTWAIT) >= 0)
            return true;
        // Every failed try is logged, EAGAIN ones included.
        vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "%s: %d\n", what, zmq_errno());
        if (zmq_errno() != EAGAIN)
            return false;
        vTime_MSSleep(1);
    }
    return false;
}

// Moves one message from one socket to another; false when none was read.
bool sForward(void *from, void *to, bool retry, const char *what)
{
    // Returns true whenever a message was read, even if sending it failed (it is then dropped), so
    // the caller's drain loop keeps emptying the source.
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, from, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&m);
        return false;
    }
    // With retry false a full destination drops the message after a single try.
    bool sent = retry ? sSendRetrying(to, zmq_msg_data(&m), zmq_msg_size(&m), what)
                      : zmq_send(to, zmq_msg_data(&m), zmq_msg_size(&m), ZMQ_DONTWAIT) >= 0;
    if (!sent && !retry)
        vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "%s: %d\n", what, zmq_errno());
    zmq_msg_close(&m);
    return true;
}

// Body of the broker actor. It signals ready, then moves server frames to the incoming peer and
// outgoing frames to the server until its pipe is signalled.
void sBrokerTask(zsock_t *pipe, void *argument)
{
    ClientRecord *c = static_cast<ClientRecord *>(argument);
    // Lets zactor_new in vStream_CreateClient return.
    zsock_signal(pipe, 0);
    void *front = zsock_resolve(c->front);
    void *out = zsock_resolve(c->outgoingPeer);
    void *in = zsock_resolve(c->incomingPeer);
    while (true) {
        zmq_pollitem_t items[3] = {
            {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {front, 0, ZMQ_POLLIN, 0}, {out, 0, ZMQ_POLLIN, 0}};
        int rc = zmq_poll(items, 3, kPollMs);
        zSysInterruptHandler_process();
        if (rc < 0) {
            if (zmq_errno() == EINTR)
                continue;
            break;
        }
        // Any message on the actor pipe ends the loop; zactor_destroy in sFree sends one.
        if (items[0].revents & ZMQ_POLLIN)
            break;
        // Drains every message queued on the source, not just one per poll.
        if (items[1].revents & ZMQ_POLLIN)
            while (sForward(front, in, true, "Client send error Frontend->incomming")) {
            }
        if (items[2].revents & ZMQ_POLLIN)
            while (sForward(out, front, false, "Client send error Frontend->client")) {
            }
    }
    vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "Client task exit");
}

void sReleaseFrame(ClientRecord *c)
{
    if (c->haveFrame)
        zmq_msg_close(&c->frame);
    c->haveFrame = false;
    c->position = 0;
}

// The broker is destroyed first, so its thread has stopped using front and the peers before they
// go.
void sFree(ClientRecord *c)
{
    zactor_destroy(&c->broker);
    zsock_destroy(&c->front);
    zsock_destroy(&c->incomingBind);
    zsock_destroy(&c->outgoingBind);
    zsock_destroy(&c->incomingPeer);
    zsock_destroy(&c->outgoingPeer);
    sReleaseFrame(c);
    c->check = 0;
    delete c;
}

// Hands out one byte per call from the current frame and reads a new frame only when none is held.
// vErrNotReady means no frame is waiting. Example: a 3-byte frame gives bytes on three calls, and
// the third call releases it.
vErr sGet(uint8_t *byte, void *ref)
{
    ClientRecord *c = static_cast<ClientRecord *>(ref);
    if (!sValid(c) || byte == nullptr)
        return vErrParam;
    if (!c->haveFrame) {
        zmq_msg_init(&c->frame);
        if (zmq_msg_recv(&c->frame, zsock_resolve(c->incomingBind), ZMQ_DONTWAIT) < 0) {
            int e = zmq_errno();
            zmq_msg_close(&c->frame);
            return e == EAGAIN ? vErrNotReady : vErrIO;
        }
        c->haveFrame = true;
        c->position = 0;
    }
    size_t size = zmq_msg_size(&c->frame);
    // A zero-length frame is dropped and reported as vErrIndexRange.
    if (c->position >= size) {
        sReleaseFrame(c);
        return vErrIndexRange;
    }
    *byte = static_cast<const uint8_t *>(zmq_msg_data(&c->frame))[c->position++];
    // Released as soon as its last byte is taken, so sWait then polls the socket again instead of
    // reporting bytes that are not there.
    if (c->position >= size)
        sReleaseFrame(c);
    return vErrNone;
}

// Waits for a frame (the link's input thread paces itself with this).
vErr sWait(uint32_t timeoutMs, void *ref)
{
    ClientRecord *c = static_cast<ClientRecord *>(ref);
    if (!sValid(c))
        return vErrParam;
    // A held frame still has unread bytes, so data is ready without polling.
    if (c->haveFrame)
        return vErrNone;
    zmq_pollitem_t item = {zsock_resolve(c->incomingBind), 0, ZMQ_POLLIN, 0};
    int rc = zmq_poll(&item, 1, long(timeoutMs));
    zSysInterruptHandler_process();
    if (rc > 0)
        return vErrNone;
    // A poll error is reported as vErrNotReady, not as a failure.
    return rc == 0 ? vErrTimeout : vErrNotReady;
}

// Single bytes cannot be framed. Writes go through sWrite as whole packets.
vErr sPut(uint8_t, void *)
{
    return vErrUnimplemented;
}

// Frame callback for vStreamClient_SplitPackets. It runs on the link's writing thread and queues
// each packet frame for the broker.
bool sSendFrame(const uint8_t *frame, size_t size, void *ref)
{
    ClientRecord *c = static_cast<ClientRecord *>(ref);
    return sSendRetrying(zsock_resolve(c->outgoingBind), frame, size, "--Client send error outgoing->frontend");
}

vErr sWrite(const uint8_t *data, uint32_t length, void *ref)
{
    ClientRecord *c = static_cast<ClientRecord *>(ref);
    if (!sValid(c))
        return vErrParam;
    int failed = 0;
    // frames is -1 for a block that is not whole packets and 0 for an empty block, and both give
    // vErrWrite. Frames before a bad packet have already been sent.
    int frames = vStreamClient_SplitPackets(data, length, sSendFrame, c, &failed);
    if (frames <= 0)
        return vErrWrite;
    return failed == 0 ? vErrNone : vErrWrite;
}

vErr sDelete(void *ref)
{
    vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "Client delete: start");
    ClientRecord *c = static_cast<ClientRecord *>(ref);
    // An invalid reference gives vErrIO here, not vErrParam.
    if (!sValid(c))
        return vErrIO;
    sFree(c);
    vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "Client delete: end");
    return vErrNone;
}

// The bound end binds and the peer connects to the same fresh endpoint. On failure the sockets
// already made stay in the record for sFree to destroy.
bool sPair(const char *what, zsock_t **bound, zsock_t **peer)
{
    *bound = zsock_new(ZMQ_DEALER);
    *peer = zsock_new(ZMQ_DEALER);
    if (*bound == nullptr || *peer == nullptr)
        return false;
    zsock_set_linger(*bound, 0);
    zsock_set_linger(*peer, 0);
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://vStreamClient-%u-%s", gPairCounter.fetch_add(1), what);
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*peer, "%s", endpoint) == 0;
}

} // namespace

// Byte 1 of each packet is its data length; byte 0 is not examined. Example: {a,3,x,y,z,b,0} with
// length 7 gives frames of 5 and 2 bytes and returns 2. With length 6 the second packet needs 7
// bytes, the loop stops at 5 and the result is -1.
int vStreamClient_SplitPackets(const uint8_t *data, size_t length, vStreamClientFrameFn send, void *reference,
                               int *failed)
{
    // *failed is cleared before the argument checks, so it reads 0 even when -1 comes back for
    // null input.
    if (failed != nullptr)
        *failed = 0;
    if (data == nullptr || send == nullptr)
        return -1;
    int frames = 0;
    size_t at = 0;
    while (at + 2 <= length) {
        size_t size = size_t(2) + data[at + 1];
        if (data[at + 1] > vPACKET_MAX_DATA || at + size > length)
            break;
        if (!send(data + at, size, reference) && failed != nullptr)
            ++*failed;
        ++frames;
        at += size;
    }
    return at == length ? frames : -1;
}

// Sockets are built in order: the pairs, then front with the curve settings. The broker thread
// starts last because it resolves all its sockets on entry. A ZeroMQ connect returns before any
// server answers, so success here does not show the server is reachable.
vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream **stream)
{
    if (stream == nullptr)
        return vErrParam;
    *stream = nullptr;
    vCzmq_Init();
    ClientRecord *c = new (std::nothrow) ClientRecord();
    if (c == nullptr)
        return vErrMemory;
    if (!sPair("outgoing", &c->outgoingBind, &c->outgoingPeer)) {
        vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "client: outgoing connecting fail");
        sFree(c);
        return vErrConnection;
    }
    if (!sPair("incoming", &c->incomingBind, &c->incomingPeer)) {
        vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "client: incoming connecting fail");
        sFree(c);
        return vErrConnection;
    }
    c->front = zsock_new(ZMQ_DEALER);
    if (c->front == nullptr) {
        sFree(c);
        return vErrMemory;
    }
    zsock_set_linger(c->front, 0);
    vCurve_ApplyClient(zsock_resolve(c->front));
    char dotted[INET_ADDRSTRLEN] = {};
    // The tcp endpoint needs the address as dotted text.
    vDiscovery_ConvertIPv4Interface(address, dotted, sizeof dotted);
    vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "vStream_CreateClient address: %s\n", dotted);
    int rc = zsock_connect(c->front, "tcp://%s:%d", dotted, int(port));
    if (rc != 0) {
        vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "Error connecting to socket: %d(rc)\n", rc);
        sFree(c);
        return vErrConnection;
    }
    vDefs_DebugPrintf(vDEBUG_CLIENTSTREAM, "Client connected to port: %d - rc: %d\n", int(port), rc);
    c->broker = zactor_new(sBrokerTask, c);
    if (c->broker == nullptr) {
        sFree(c);
        return vErrMemory;
    }
    vStream *s = vStream_Create(sGet, sPut, sWrite, sDelete, c);
    if (s == nullptr) {
        sFree(c);
        return vErrResource;
    }
    vStream_SetWaitOperation(s, sWait);
    *stream = s;
    return vErrNone;
}
