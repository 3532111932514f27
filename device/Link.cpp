// Link: construction, configuration and connecting: the link-engine link a
// Link owns, made directly, through a router's link, or found by discovery.
#include "device/LinkPrivate.h"

#include "common/cvusb_driver.h"
#include "common/vDefs.h"
#include "common/vDiscovery.h"
#include "common/vLink.h"
#include "common/vTime.h"

#include <cstring>
#include <mutex>
#include <string>

namespace Velquire {
namespace Corvantis {

namespace {

// Link creation is serialised process-wide.
std::mutex linkCreateHelperSerializer;

// Names longer than this are cut to this many characters.
constexpr size_t kMaxName = 1024;

// Treats every type value from linkTypeClient through linkTypeClientSerial as a client type.
bool sIsVEther(uint32_t type)
{
    return type >= linkTypeClient && type <= linkTypeClientSerial;
}

struct ModelSearch {
    linkSpec *wanted;
};

// A wanted model of 0 matches any module. A match is copied over the wanted spec, sets *found and
// returns 0; a non-match returns 1 and leaves both alone.
int cbModelCallback(const linkSpec *spec, int *found, void *reference)
{
    ModelSearch *s = static_cast<ModelSearch *>(reference);
    if (s->wanted->modelNumber != 0 && s->wanted->modelNumber != spec->modelNumber)
        return 1;
    std::memcpy(s->wanted, spec, sizeof *spec);
    *found = 1;
    return 0;
}

// Allows a second try only after not-found, initialization or connection errors, only for USB,
// TCPIP or client types, and only when the config's fallback is set.
bool _fallbackHelper(vErr result, uint32_t type, uint8_t fallback)
{
    if (result != vErrNotFound && result != vErrInitialization && result != vErrConnection)
        return false;
    if (!(type == linkTypeUSB || type == linkTypeTCPIP || sIsVEther(type)))
        return false;
    return fallback != 0;
}

} // namespace

// --- construction ----------------------------------------------------------

Link::Link(const linkSpec &spec, const char *name) : Link(name)
{
    // If the copy cannot be made the Link has no spec, and connect later gives vErrConfiguration.
    setLinkSpecifier(spec);
}

Link::Link(const char *name) : m_impl(new impl(*this))
{
    // A null name leaves the name empty.
    if (name)
        m_impl->name.assign(name, strnlen(name, kMaxName));
}

// Streams go first, then the logger, then the engine link, so nothing still reads the link when it
// is destroyed.
Link::~Link()
{
    m_impl->clearStreams();
    // The logger's thread reads the link's packet log: it goes first.
    if (m_impl->packetLogger)
        vLogger_Destroy(&m_impl->packetLogger);
    if (m_impl->linkId)
        vLink_Destroy(&m_impl->linkId);
    vLinkSpec_Destroy(&m_impl->spec);
    delete m_impl;
}

// --- configuration ---------------------------------------------------------

vErr Link::getConfig(vEtherConfig *config) const
{
    if (!config)
        return vErrParam;
    *config = m_impl->config;
    return vErrNone;
}

vErr Link::setConfig(vEtherConfig config)
{
    // The config cannot change while the link runs. A stopped but created link still accepts a new
    // config.
    if (isConnected())
        return vErrMode;
    m_impl->config = config;
    return vErrNone;
}

const char *Link::getName() const
{
    return m_impl->name.c_str();
}

vErr Link::getLinkSpecifier(linkSpec *spec) const
{
    if (!spec)
        return vErrParam;
    if (!m_impl->spec)
        return vErrNotFound;
    *spec = *m_impl->spec;
    return vErrNone;
}

vErr Link::setLinkSpecifier(linkSpec spec)
{
    if (isConnected())
        return vErrBusy;
    // The copy is made before the old spec is destroyed, so a failed copy keeps the current spec.
    linkSpec *copy = vLinkSpec_Copy(&spec);
    if (!copy)
        return vErrMemory;
    vLinkSpec_Destroy(&m_impl->spec);
    m_impl->spec = copy;
    return vErrNone;
}

// --- connecting ------------------------------------------------------------

namespace {

// Creates the engine link for spec and stores its id in *linkId (0 when the
// engine made none). vErrNone whenever the type was valid and allowed.
vErr linkCreateHelper(const linkSpec &spec, vEtherConfig &config, uint32_t *linkId, bool *holdsUse)
{
    std::lock_guard<std::mutex> hold(linkCreateHelperSerializer);
    uint32_t type = spec.type;
    // Any type outside the range from USB to client serial is refused before anything is made.
    if (type < linkTypeUSB || type > linkTypeClientSerial)
        return vErrMode;
    // Client types need the config enabled. *linkId on entry is passed to the engine as the
    // current id: 0 from connect, or the router's id from connectThroughLinkModule.
    if (sIsVEther(type)) {
        if (!config.enabled)
            return vErrConfiguration;
        // A current id is shared (connectThroughLinkModule), else a new
        // client link is made.
        uint32_t id = vLink_CreateClient(spec.transport.ip.address, uint16_t(spec.transport.ip.port), *linkId);
        *holdsUse = id != 0;
        *linkId = id;
        return vErrNone;
    }
    // A type in range that is neither a client type nor one of the cases below leaves id at 0. The
    // result is still vErrNone, and connectHelper turns that into vErrConnection.
    uint32_t id = 0;
    switch (type) {
    case linkTypeUSB:
        id = vLink_CreateUSB(spec.serialNumber);
        break;
    case linkTypeTCPIP:
        id = vLink_CreateTCPIP(spec.serialNumber, spec.transport.ip.address, uint16_t(spec.transport.ip.port));
        break;
    case linkTypeSerial: {
        // One byte longer and zero-filled, so the name is terminated even when portName fills its
        // whole field.
        char port[sizeof spec.transport.serial.portName + 1] = {};
        std::memcpy(port, spec.transport.serial.portName, sizeof spec.transport.serial.portName);
        id = vLink_CreateSerial(spec.serialNumber, port, spec.transport.serial.baudRate);
        break;
    }
    }
    *linkId = id;
    *holdsUse = id != 0;
    // With the config enabled, the device link is served to the network and *linkId becomes the
    // server's link. If no server can be made the device link is destroyed and *linkId becomes 0.
    if (id != 0 && config.enabled) {
        vDefs_DebugPrintf(vDEBUG_LINK, "Creating Server: real_unit id: %d\n", int(id));
        uint32_t client = vLink_CreateServer(id, &config.assignedPort, &config.networkInterface, config.localOnly != 0);
        vDefs_DebugPrintf(vDEBUG_LINK, "Creating Server: m_unit id: %d\n", int(client));
        if (client == 0) {
            vDefs_DebugPrintf(vDEBUG_LINK, "Failed to create server");
            vLink_Destroy(&id);
        }
        *linkId = client;
        *holdsUse = client != 0;
    }
    return vErrNone;
}

} // namespace

// Polls the status every 10 ms, up to count times.
static vErr waitForLink(uint32_t linkId, int count)
{
    // 200 polls of 10 ms give a starting link about two seconds. A stopping link answers vErrBusy,
    // and an unknown status answers vErrDuplicate.
    int status = vLink_GetStatus(linkId);
    switch (status) {
    case linkStatusStopped:
    case linkStatusStarting:
    case linkStatusSyncing:
        for (int i = 0; i < count && status != linkStatusRunning; i++) {
            vTime_MSSleep(10);
            status = vLink_GetStatus(linkId);
        }
        return status == linkStatusRunning ? vErrNone : vErrConnection;
    case linkStatusInvalid:
    case linkStatusIOError:
    case linkStatusQueueError:
        return vErrConnection;
    case linkStatusRunning:
        return vErrNone;
    case linkStatusStopping:
        return vErrBusy;
    default:
        return vErrDuplicate;
    }
}

static vErr connectHelper(Link::impl *m)
{
    if (!m->spec)
        return vErrConfiguration;
    linkSpec spec = *m->spec;
    vErr err = linkCreateHelper(spec, m->config, &m->linkId, &m->holdsUse);
    if (err != vErrNone)
        return err;
    // Creation that made no link, such as an unhandled type or a failed server, is reported as a
    // connection error.
    if (m->linkId == 0)
        return vErrConnection;
    return waitForLink(m->linkId, 200);
}

vErr Link::connect()
{
    // Any held id refuses, even one whose link is not running; disconnect clears it.
    if (m_impl->linkId != 0)
        return vErrConnection;
    return connectHelper(m_impl);
}

vErr Link::connectThroughLinkModule(Link &other)
{
    if (other.m_impl->linkId == 0)
        return vErrInitialization;
    if (m_impl->linkId != 0)
        return vErrConnection;
    // The router's id is only passed in to linkCreateHelper. holdsUse is cleared first, so the
    // check below sees whether creation took a use of its own.
    m_impl->linkId = other.m_impl->linkId;
    m_impl->holdsUse = false;
    vErr err = connectHelper(m_impl);
    // A failed creation must not leave this Link naming the router's link:
    // its destruction would take a use that is not its own.
    if (!m_impl->holdsUse)
        m_impl->linkId = 0;
    return err;
}

// With a serial number the module is looked up directly. Otherwise a blank spec carrying only the
// model is filled by the first matching module, and an enumeration result of 0 discards it as not
// found.
static vErr discoveryAndConnectHelper(Link &link, Link::impl *m, uint32_t type, uint32_t serialNumber,
                                      uint8_t model)
{
    linkSpec *found = nullptr;
    if (serialNumber != 0) {
        found = vDiscovery_FindModule(type, serialNumber, m->config.networkInterface);
    } else {
        found = vLinkSpec_Create(type);
        if (!found)
            return vErrMemory;
        found->serialNumber = 0;
        found->moduleAddress = 0;
        found->routerAddress = 0;
        found->modelNumber = model;
        ModelSearch search = {found};
        if (vDiscovery_EnumerateModules(type, cbModelCallback, &search, m->config.networkInterface) == 0)
            vLinkSpec_Destroy(&found);
    }
    if (!found)
        return vErrNotFound;
    // setLinkSpecifier keeps its own copy, so the discovered spec can be freed at once.
    vErr err = link.setLinkSpecifier(*found);
    vLinkSpec_Destroy(&found);
    if (err != vErrNone)
        return err;
    return link.connect();
}

vErr Link::discoverAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model)
{
    vErr err = discoveryAndConnectHelper(*this, m_impl, type, serialNumber, model);
    if (_fallbackHelper(err, type, m_impl->config.fallback)) {
        // There is only one fallback: USB and TCPIP retry as linkTypeClient, and client types
        // retry as USB. Example: USB with vErrNotFound and fallback set tries linkTypeClient, and
        // that second result is returned.
        uint32_t next = (type == linkTypeUSB || type == linkTypeTCPIP) ? uint32_t(linkTypeClient) : uint32_t(linkTypeUSB);
        vDefs_DebugPrintf(vDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n", int(type), int(next));
        err = discoveryAndConnectHelper(*this, m_impl, next, serialNumber, model);
    }
    return err;
}

bool Link::isConnected() const
{
    // Needs both an id and a running engine link; a created link still syncing is not connected.
    return m_impl->linkId != 0 && vLink_GetStatus(m_impl->linkId) == linkStatusRunning;
}

int Link::getStatus() const
{
    // Without a link the status reads as linkStatusQueueError.
    if (m_impl->linkId == 0)
        return linkStatusQueueError;
    return vLink_GetStatus(m_impl->linkId);
}

uint32_t Link::getLinkId() const
{
    return m_impl->linkId;
}

// Tears down in the same order as the destructor and always returns vErrNone, so it can be called
// on an unconnected Link.
vErr Link::disconnect()
{
    if (m_impl->linkId) {
        m_impl->clearStreams();
        // A packet log belongs to the link it reads.
        if (m_impl->packetLogger)
            vLogger_Destroy(&m_impl->packetLogger);
        vLink_Destroy(&m_impl->linkId);
    }
    m_impl->linkId = 0;
    m_impl->holdsUse = false;
    return vErrNone;
}

vErr Link::reset()
{
    // Does nothing without a link, and returns vErrNone in every case.
    if (m_impl->linkId)
        vLink_Reset(m_impl->linkId);
    return vErrNone;
}

void Link::releaseUSBContext()
{
    Corvantis_libusb_exit();
}

vErr Link::enablePooledPackets(bool on)
{
    return vLink_EnablePooledPackets(m_impl->linkId, on);
}

} // namespace Corvantis
} // namespace Velquire
