// Served links: client links through a link server, and a device link
// wrapped in a server and handed out as a client link to it.
#include "common/vDefs.h"
#include "common/vLink.h"
#include "common/vLinkPrivate.h"
#include "common/vLinkSpecifier.h"
#include "common/vLinkTable.h"
#include "common/vServer.h"
#include "common/vStreamClient.h"
#include "common/vTime.h"

#include <atomic>
#include <mutex>

namespace {

// How long each query waits for its reply.
const uint32_t kQueryWaitMs = 1000;
// Device info is asked up to 5 times, 10 ms apart.
const int kDeviceInfoAttempts = 5;
const uint32_t kDeviceInfoPauseMs = 10;

// Makes every client link a table entry of its own, even for one server.
std::atomic<uint32_t> gClientNumber{0};

struct ClientTarget {
    uint32_t address;
    uint16_t port;
};

vErr sOpenClient(void *context, vStream **stream)
{
    const ClientTarget *t = static_cast<const ClientTarget *>(context);
    return vStream_CreateClient(t->address, t->port, stream);
}

// Client entries hold the server address in identifier0 and the port in identifier1. identifier2
// is the client number, which plays no part in reconnecting.
vErr sClientStream(uint32_t address, uint32_t port, uint32_t, vStream **stream)
{
    return vStream_CreateClient(address, uint16_t(port), stream);
}

void sFail(const char *text)
{
    vDefs_DebugPrintf(vDEBUG_LINK, "FAIL: %s\n", text);
    vDefs_DebugPrintf(vDEBUG_SERVER, "Failed to create server");
}

// Sends one packet and takes the next one that comes in, whatever it is.
vPacket *sAsk(uint32_t linkId, uint8_t address, uint8_t length, const uint8_t *data, vErr *err)
{
    // Gives the packet a valid data pointer when the length is 0.
    uint8_t none = 0;
    vPacket *p = vPacket_CreateWithData(address, length, data != nullptr ? data : &none);
    if (p == nullptr) {
        *err = vErrResource;
        return nullptr;
    }
    *err = vLink_PutPacket(linkId, p);
    vPacket_Destroy(&p);
    if (*err != vErrNone)
        return nullptr;
    // The reply is not matched to the request, so stale packets in the queue are taken as answers.
    vPacket *reply = vLink_AwaitPacket(linkId, kQueryWaitMs);
    *err = reply != nullptr ? vErrNone : vErrTimeout;
    return reply;
}

} // namespace

vErr _vLink_GetModuleAddress(uint32_t linkId, uint8_t *address)
{
    if (address == nullptr)
        return vErrParam;
    vErr err = vErrNone;
    vPacket *reply = sAsk(linkId, cmdSYNC, 0, nullptr, &err);
    if (reply == nullptr)
        return err;
    // A sync answer must carry no data and a non-zero address. Anything else gives vErrIO and
    // leaves *address untouched.
    if (reply->dataSize == 0 && reply->address != 0)
        *address = reply->address;
    else
        err = vErrIO;
    vPacket_Destroy(&reply);
    return err;
}

vErr _vLink_GetModel(uint32_t linkId, uint8_t moduleAddress, uint8_t *model)
{
    if (model == nullptr)
        return vErrParam;
    // System entity, get of option 8 (model), host request, entity 0.
    const uint8_t request[3] = {cmdSYSTEM, 0x48, 0x20};
    vErr err = vErrNone;
    vPacket *reply = sAsk(linkId, moduleAddress, sizeof request, request, &err);
    if (reply == nullptr)
        return err;
    // The reply must be exactly 4 bytes from the queried module, starting with cmdSYSTEM. The
    // model is its last byte.
    if (reply->dataSize == 4 && reply->address == moduleAddress && reply->data[0] == cmdSYSTEM)
        *model = reply->data[3];
    else
        err = vErrIO;
    vPacket_Destroy(&reply);
    return err;
}

uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t reference)
{
    static std::once_flag registered;
    // Registered once per process, for every client type, so vLink_Reset can reconnect client
    // links.
    std::call_once(registered, [] {
        for (uint32_t type = linkTypeClient; type <= linkTypeClientSerial; ++type)
            vLink_RegisterStreamMaker(type, sClientStream);
    });
    if (reference != 0) {
        // With a reference, address and port are ignored.
        if (!vLink_AddUser(reference)) {
            vDefs_DebugPrintf(vDEBUG_LINK, "The provided ref is invalid.");
            return 0;
        }
        return reference;
    }
    ClientTarget target{address, port};
    uint32_t number = gClientNumber.fetch_add(1);
    // A fresh number makes each request a new identity. Sharing is off as well.
    vLinkDeviceRequest request{address, port, number, linkTypeClient, false, false, false, sOpenClient, &target};
    return vLink_CreateDeviceLink(&request);
}

uint32_t vLink_CreateServer(uint32_t linkId, uint16_t *port, uint32_t *interfaceAddress, bool localOnly)
{
    if (port == nullptr || interfaceAddress == nullptr || linkId == 0)
        return 0;
    // Looked up without the lifecycle lock.
    linkTableEntry *entry = sLookupEntryByID(linkId);
    if (entry == nullptr) {
        sFail("sLookupEntryByID:");
        return 0;
    }
    vServer *server = vServer_Create(linkId, *interfaceAddress, localOnly);
    if (server == nullptr) {
        sFail("vServer_Create:");
        return 0;
    }
    // From here on the device entry counts as served, so a TCP/IP create for that device is
    // refused.
    sSetServer(entry, server);
    uint32_t served = 0;
    uint32_t client = 0;
    const char *failure = nullptr;
    // Each step runs only if all earlier ones succeeded. failure names the first step that failed.
    if (vServer_Start(server) != vErrNone)
        failure = "vServer_Start:";
    else if (vServer_GetPort(server, port) != vErrNone)
        failure = "vServer_GetPort:";
    else if (vServer_GetInterface(server, &served) != vErrNone)
        failure = "vServer_GetInterface:";
    else if ((client = vLink_CreateClient(served, *port, 0)) == 0)
        failure = "vLink_CreateClient:";
    if (failure == nullptr) {
        linkTableEntry *clientEntry = sLookupEntryByID(client);
        if (clientEntry == nullptr)
            failure = "NULL != clientItem:";
        else
            sSetOwnerLinkId(clientEntry, linkId);
    }
    for (int attempt = 0; failure == nullptr; ++attempt) {
        uint8_t address = 0;
        uint8_t model = 0;
        vErr err = _vLink_GetModuleAddress(client, &address);
        if (err == vErrNone) {
            vServer_SetModuleAddress(server, address);
            err = _vLink_GetModel(client, address, &model);
            if (err == vErrNone) {
                vServer_SetModel(server, model);
                break;
            }
        }
        if (attempt + 1 >= kDeviceInfoAttempts) {
            failure = "NULL != _getDeviceInfo:";
            break;
        }
        vDefs_DebugPrintf(vDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
        // Answers from the failed attempt are cleared on the server side before the retry.
        vServer_FlushFIFO(server);
        vTime_MSSleep(kDeviceInfoPauseMs);
        // A late answer to the last attempt must not be read as this one's.
        vLink_DrainPackets(client, nullptr, nullptr);
    }
    if (failure == nullptr) {
        *interfaceAddress = served;
        return client;
    }
    sFail(failure);
    // Undo what was made here; the device link stays the caller's.
    if (client != 0) {
        // The owner is cleared first, so destroying the client does not drop a user of the device
        // link.
        if (linkTableEntry *clientEntry = sLookupEntryByID(client))
            sSetOwnerLinkId(clientEntry, 0);
        vLink_Destroy(&client);
    }
    // The entry is unmarked before the server is freed, so a later teardown finds no server to
    // destroy.
    sSetServer(entry, nullptr);
    vServer_Destroy(&server);
    return 0;
}
