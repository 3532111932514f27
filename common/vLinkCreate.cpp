// Link creation per transport, sharing by use count, reset and teardown.
#include "common/vDefs.h"
#include "common/vLink.h"
#include "common/vLinkPrivate.h"
#include "common/vLinkTable.h"
#include "common/vPacketFifo.h"
#include "common/vStream.h"
#include "common/vTime.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

namespace {

// The link type stored in each table entry. Only USB and the client range 4 to 7 take a registered
// stream maker. TCP/IP is rebuilt by sSocketMaker, serial from gSerialLines, and a caller link (0)
// cannot be rebuilt, so vLink_Reset ends with vErrParam for it.
enum {
    kTypeCaller = 0,
    kTypeUSB = 1,
    kTypeTCPIP = 2,
    kTypeSerial = 3,
    kTypeClientFirst = 4,
    kTypeClientLast = 7,
};
const uint32_t kCallerIdentity = 0xFFFFFFFF;
// A failed reset makes 20 attempts with 19 pauses between them, so it sleeps about 1.9 s on top of
// the time the makers take.
const int kResetAttempts = 20;
const uint32_t kResetPauseMs = 100;

// Held while a link is looked up and shared or made, and while a user is
// dropped, so a link is never handed out as it is being torn down and the same
// device never gets two links. Teardown itself runs after the entry left the table.
std::recursive_mutex &sLifecycle()
{
    // A function-local static is built on first use. The lock is recursive because
    // vLink_CreateSerial holds it around vLink_CreateDeviceLink, which takes it again, and the
    // creation failure paths reach sTearDown's own lock while it is still held.
    static std::recursive_mutex m;
    return m;
}

// Guards gMakers and gServerDestroyer only. Hooks are copied out under it, so a maker or destroyer
// never runs with gHooks held.
std::mutex gHooks;
// Indexed by link type (8 slots). Slots 0, 2 and 3 stay null because registration refuses those
// types.
vLinkStreamMaker gMakers[kTypeClientLast + 1];
vLinkServerDestroyer gServerDestroyer;

// The line of each serial link, by link id, so that a reset can open it
// again; the table entry has no room for a path. Guarded by sLifecycle().
struct SerialLine {
    std::string path;
    int baudIndex;
};
std::map<uint32_t, SerialLine> gSerialLines;

// For TCP/IP entries, identifier1 holds the address and identifier2 the port, as vLink_CreateTCPIP
// fills them; identifier0 (the serial number) is not needed here.
vErr sSocketMaker(uint32_t, uint32_t address, uint32_t port, vStream **stream)
{
    return vStream_CreateSocket(address, static_cast<uint16_t>(port), stream);
}

// Null for caller and serial links, for types above 7, and for USB or client types nothing has
// registered.
vLinkStreamMaker sMaker(uint32_t linkType)
{
    if (linkType == kTypeTCPIP)
        return sSocketMaker;
    if (linkType != kTypeUSB && (linkType < kTypeClientFirst || linkType > kTypeClientLast))
        return nullptr;
    std::lock_guard<std::mutex> hold(gHooks);
    return gMakers[linkType];
}

// Gives the rate's index, which is what vStream_CreateSerial_Packetized takes: 115200 gives 6, and
// any rate not in the table gives -1.
int sBaudIndex(uint32_t rate)
{
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; ++i)
        if (kRates[i] == rate)
            return i;
    return -1;
}

// An existing device link gains a user, unless a link server wraps it.
uint32_t sShare(linkTableEntry *entry, bool refuseServed)
{
    // Returning 0 leaves the use count as it was, so the served link is unaffected.
    if (refuseServed && sGetServer(entry) != nullptr) {
        vDefs_DebugPrintf(vDEBUG_LINK,
                          "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
        return 0;
    }
    // Shares the entry's id; the request's stream opener never runs.
    sChangeUseCount(entry, +1);
    return entry->id;
}

// Takes the entry out of the table and frees it with its record.
// keepStream leaves the record's stream to the caller.
vErr sTearDown(linkTableEntry *entry, bool keepStream)
{
    // The entry must already be out of the table, so no lookup can hand it out during teardown.
    vLinkRecord *link = entry->link;
    vErr result = vErrNone;
    if (link != nullptr) {
        // The threads stop first because vLink_ReleaseRecord needs them stopped, and the server
        // goes before the record it serves is freed.
        vLink_Stop(link);
        vServer *server = sGetServer(entry);
        if (server != nullptr) {
            vLinkServerDestroyer destroy;
            {
                std::lock_guard<std::mutex> hold(gHooks);
                destroy = gServerDestroyer;
            }
            if (destroy != nullptr)
                destroy(server);
            sSetServer(entry, nullptr);
        }
        // Set on a client link made by vLink_CreateServer. Tearing down the client drops one user
        // of the device link, which may in turn tear that link down.
        uint32_t owner = sGetOwnerLinkId(entry);
        if (owner != 0)
            vLink_Destroy(&owner);
        // Clearing the pointer stops vLink_ReleaseRecord from destroying a stream that still
        // belongs to the caller.
        if (keepStream)
            link->stream = nullptr;
        vLink_ReleaseRecord(link);
        delete link;
        entry->link = nullptr;
        // Also reached with sLifecycle() already held, as on the creation failure paths, which the
        // recursive mutex allows.
        if (entry->linkType == kTypeSerial) {
            std::lock_guard<std::recursive_mutex> hold(sLifecycle());
            gSerialLines.erase(entry->id);
        }
    } else {
        // The entry is still freed; only the result reports the missing record.
        result = vErrUnknown;
    }
    sFreeEntry(&entry);
    return result;
}

// Undoes a creation that failed part way.
void sAbandon(uint32_t linkId, bool keepStream)
{
    linkTableEntry *entry = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(sLifecycle());
        entry = sExtractEntry(linkId);
    }
    if (entry != nullptr)
        sTearDown(entry, keepStream);
}

// A new table entry with a fresh record, or 0.
uint32_t sNewEntry(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2, uint32_t linkType)
{
    // A value-initialised record starts with zero atomics and null pointers. With nothrow, a
    // failed allocation yields 0 instead of throwing.
    vLinkRecord *link = new (std::nothrow) vLinkRecord();
    if (link == nullptr)
        return 0;
    // Once registered, the table entry owns the record; when registration fails, it is freed here.
    uint32_t id = sCreate2(identifier0, identifier1, identifier2, linkType, link);
    if (id == 0)
        delete link;
    return id;
}

// Initialises the new entry over stream, adds its first user and starts it.
uint32_t sInitAndStart(uint32_t id, vStream *stream, bool keepStreamOnFailure)
{
    if (vLink_Init(id, stream) != id) {
        vDefs_DebugPrintf(vDEBUG_LINK, " vLink_Init failed: %d\n", int(vErrConnection));
        // When the caller keeps the stream, sAbandon clears the record's pointer so teardown
        // leaves the stream alone.
        if (!keepStreamOnFailure)
            vStream_Destroy(&stream);
        sAbandon(id, keepStreamOnFailure);
        return 0;
    }
    // The link holds its first user before starting. A start failure tears it down whatever the
    // count is.
    sChangeUseCount(sLookupEntryByID(id), +1);
    vErr err = vLink_Start(id);
    if (err != vErrNone) {
        vDefs_DebugPrintf(vDEBUG_LINK, " vLink_Start failed: %d\n", int(err));
        sAbandon(id, keepStreamOnFailure);
        return 0;
    }
    return id;
}

} // namespace

// Other types are ignored without error. Passing a null maker clears the slot.
void vLink_RegisterStreamMaker(uint32_t linkType, vLinkStreamMaker maker)
{
    if (linkType == kTypeUSB || (linkType >= kTypeClientFirst && linkType <= kTypeClientLast)) {
        std::lock_guard<std::mutex> hold(gHooks);
        gMakers[linkType] = maker;
    }
}

void vLink_RegisterServerDestroyer(vLinkServerDestroyer destroyer)
{
    std::lock_guard<std::mutex> hold(gHooks);
    gServerDestroyer = destroyer;
}

bool vLink_AddUser(uint32_t linkId)
{
    std::lock_guard<std::recursive_mutex> hold(sLifecycle());
    linkTableEntry *entry = sLookupEntryByID(linkId);
    if (entry == nullptr)
        return false;
    sChangeUseCount(entry, +1);
    return true;
}

uint32_t vLink_CreateDeviceLink(const vLinkDeviceRequest *request)
{
    if (request == nullptr || request->open == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> hold(sLifecycle());
    // The lookup uses only identifier0 and the type. For example, a TCP/IP create with a known
    // serial number but a different address gets the first link.
    if (request->share)
        if (linkTableEntry *entry = sLookupEntryByIdentifier(request->identifier0, request->linkType))
            return sShare(entry, request->refuseServed);
    uint32_t id = sNewEntry(request->identifier0, request->identifier1, request->identifier2, request->linkType);
    if (id == 0)
        return 0;
    vStream *stream = nullptr;
    // The opener runs under the lifecycle lock, so a slow open holds up every other create, reset
    // and destroy.
    vErr err = request->open(request->context, &stream);
    if (err != vErrNone || stream == nullptr) {
        vDefs_DebugPrintf(vDEBUG_LINK, " stream creation failed: %d\n", int(err));
        sAbandon(id, false);
        return 0;
    }
    // On failure, sInitAndStart has already abandoned the entry and gives 0.
    id = sInitAndStart(id, stream, false);
    if (id != 0 && request->sync) {
        // A link that fails to synchronise is torn down, so the caller never gets an
        // unsynchronised link.
        err = vLink_Sync(id);
        if (err != vErrNone) {
            vDefs_DebugPrintf(vDEBUG_LINK, " vLink_Sync failed: %d\n", int(err));
            sAbandon(id, false);
            return 0;
        }
    }
    return id;
}

namespace {

struct SocketTarget {
    uint32_t address;
    uint16_t port;
};

vErr sOpenSocket(void *context, vStream **stream)
{
    const SocketTarget *t = static_cast<const SocketTarget *>(context);
    return vStream_CreateSocket(t->address, t->port, stream);
}

struct SerialTarget {
    const char *path;
    int baudIndex;
};

vErr sOpenSerial(void *context, vStream **stream)
{
    const SerialTarget *t = static_cast<const SerialTarget *>(context);
    // No parity, 8 data bits, one stop bit.
    return vStream_CreateSerial_Packetized(t->path, t->baudIndex, 0, 0, 0, stream);
}

} // namespace

uint32_t vLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port)
{
    SocketTarget target{address, port};
    // The target lives on this stack frame. That works only because the opener is called before
    // vLink_CreateDeviceLink returns.
    vLinkDeviceRequest request{serialNumber, address, port, kTypeTCPIP, true, true, false, sOpenSocket, &target};
    return vLink_CreateDeviceLink(&request);
}

uint32_t vLink_CreateSerial(uint32_t serialNumber, const char *path, uint32_t baudRate)
{
    int baudIndex = sBaudIndex(baudRate);
    if (baudIndex < 0 || path == nullptr) {
        vDefs_DebugPrintf(vDEBUG_LINK, " vLink_CreateSerial: unsupported baud rate %u\n", baudRate);
        return 0;
    }
    SerialTarget target{path, baudIndex};
    // Serial links share, but they do not refuse a served device.
    vLinkDeviceRequest request{serialNumber, 0, 0, kTypeSerial, true, false, false, sOpenSerial, &target};
    // The lock spans the creation and the map insert, so a reset or destroy never finds the id
    // without its line.
    std::lock_guard<std::recursive_mutex> hold(sLifecycle());
    uint32_t id = vLink_CreateDeviceLink(&request);
    if (id != 0)
        gSerialLines.emplace(id, SerialLine{path, baudIndex}); // a shared link keeps its first line
    return id;
}

uint32_t vLink_Create(vStream *stream)
{
    if (!vStream_IsValid(stream))
        return 0;
    std::lock_guard<std::recursive_mutex> hold(sLifecycle());
    // No sharing lookup, so every call gets its own entry even though all of them share
    // kCallerIdentity.
    uint32_t id = sNewEntry(kCallerIdentity, 0, 0, kTypeCaller);
    if (id == 0)
        return 0;
    return sInitAndStart(id, stream, true);
}

// The lifecycle lock is held for the whole reset, retries included, so the link cannot be
// destroyed midway.
vErr vLink_Reset(uint32_t linkId)
{
    std::lock_guard<std::recursive_mutex> hold(sLifecycle());
    linkTableEntry *entry = sLookupEntryByID(linkId);
    if (entry == nullptr || entry->link == nullptr || entry->link->check != vLINK_CHECK)
        return vErrParam;
    vLinkRecord *link = entry->link;
    vLink_Stop(link);
    // Both queues are detached and destroyed, so every packet still queued in either direction is
    // discarded.
    uint64_t q = link->inQueue.exchange(0);
    vPacketFifo_Destroy(&q);
    q = link->outQueue.exchange(0);
    vPacketFifo_Destroy(&q);
    if (link->stream != nullptr)
        vStream_Destroy(&link->stream);

    vLinkStreamMaker make = sMaker(entry->linkType);
    auto line = gSerialLines.find(linkId);
    const bool serial = entry->linkType == kTypeSerial && line != gSerialLines.end();
    vErr err = vErrParam;
    vStream *stream = nullptr;
    // The loop only runs when there is a way to remake the stream. Otherwise err stays vErrParam.
    for (int attempt = 0; (make != nullptr || serial) && attempt < kResetAttempts; ++attempt) {
        if (attempt > 0)
            vTime_MSSleep(kResetPauseMs);
        if (serial)
            err = vStream_CreateSerial_Packetized(line->second.path.c_str(), line->second.baudIndex, 0, 0, 0,
                                                  &stream);
        else
            err = make(entry->identifier0, entry->identifier1, entry->identifier2, &stream);
        if (err == vErrNone && stream != nullptr)
            break;
        // A maker that reports success without a stream counts as a resource failure.
        if (err == vErrNone)
            err = vErrResource;
        stream = nullptr;
    }
    if (stream == nullptr) {
        vDefs_DebugPrintf(vDEBUG_LINK, " ERROR - could not recreate stream: %d\n", int(err));
        // The entry stays registered and keeps its users. The callers still have to call
        // vLink_Destroy.
        link->status = linkStatusInvalid;  // stopped, with no stream
        return err;
    }
    // The result of vLink_Init is ignored; vLink_Start reports the outcome.
    vLink_Init(linkId, stream);
    return vLink_Start(linkId);
}

vErr vLink_Destroy(uint32_t *linkId)
{
    if (linkId == nullptr)
        return vErrParam;
    linkTableEntry *entry = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(sLifecycle());
        entry = sLookupEntryByID(*linkId);
        if (entry == nullptr)
            return vErrParam;
        // Other users remain, so only this caller's id is cleared.
        if (sChangeUseCount(entry, -1) > 0) {
            *linkId = 0;
            return vErrNone;
        }
        vLinkRecord *link = entry->link;
        if (link != nullptr && link->check == vLINK_CHECK)
            vLink_InstallUserPacketFilter(*linkId, nullptr, nullptr);
        // After extraction no lookup can share the entry. The teardown then runs outside the lock.
        entry = sExtractEntry(*linkId);
    }
    *linkId = 0;
    if (entry == nullptr)
        return vErrUnknown;
    return sTearDown(entry, false);
}
