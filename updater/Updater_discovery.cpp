// Finding devices on USB, on TCP/IP and behind a router, and reading who they are.
#include "updater/Updater.h"

#include "common/Log.h"
#include "common/vDefs.h"
#include "common/vDiscovery.h"
#include "common/vVersion.h"
#include "device/Entity.h"
#include "device/Module.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterSteps.h"

#include <cstring>

using Velquire::Corvantis::I2CClass;
using Velquire::Corvantis::Module;
using Velquire::Corvantis::SystemClass;
using Velquire::Corvantis::vEtherConfig;

namespace {

const uint8_t DEFAULT_MODULE_ADDRESS = 2;
const uint8_t I2C_SPEED_FAST = 3;
// The router scan probes the even addresses from 2 to 252 in steps of 2, which is at most 126
// probes.
const uint8_t FIRST_NETWORK_ADDRESS = 2;
const uint8_t LAST_NETWORK_ADDRESS = 252;
// A name the device reports as longer than this is cut to 32 bytes.
const size_t DEVICE_NAME_CAPACITY = 32;
// A router that leaves this many probes in a row unanswered no longer
// answers at all: the scan ends instead of waiting out every address.
const int SILENT_ROUTER_PROBES = 3;

// The search state for _discovered_link: type stays linkTypeNone until a device with the wanted
// serial number is seen.
struct LinkSearch {
    uint32_t serial;
    uint32_t type;
};

int _discovered_device(const linkSpec *spec, int *found, void *context)
{
    auto *devices = static_cast<std::vector<DeviceInfo> *>(context);
    DeviceInfo info;
    // The whole spec is copied into a new entry whose other fields keep their defaults; the entry
    // is filled in later by Discover_Devices.
    std::memcpy(&info.spec, spec, sizeof(linkSpec));
    devices->push_back(info);
    *found = 1;
    // Always returns 1, the value _discovered_link returns for devices it passes over.
    return 1;
}

int _discovered_link(const linkSpec *spec, int *found, void *context)
{
    auto *search = static_cast<LinkSearch *>(context);
    *found = 1;
    if (spec->serialNumber != search->serial)
        return 1;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", search->serial, int(spec->type));
    search->type = spec->type;
    // 0 is returned only on a match, once search->type has been recorded.
    return 0;
}

} // namespace

vErr _disableEther(Module &module, UpdaterDisplayInterface &display)
{
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    config.assignedPort = 0;
    config.networkInterface = DISCOVERY_ALL_INTERFACES;
    // Callers treat a failure differently: Discover_Devices skips the device, while the router
    // scan ignores the result.
    vErr err = module.setConfig(config);
    if (err != vErrNone)
        display.message(UpdaterDisplayInterface::error, "Failed to SET network configuration");
    return err;
}

uint32_t _get_build_number(Module &module)
{
    uint32_t build = 0;
    // 0 doubles as the failure value, so a device that reports build 0 looks the same as a failed
    // read.
    return module.getBuild(&build) == vErrNone ? build : 0;
}

vErr _get_version(Module &module, DeviceInfo &info)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    vErr err = system.getVersion(&version);
    // Each read stops at its first failure, so fields set before it keep their values; for
    // example, a failed module read leaves major and minor filled but the addresses unchanged.
    if (err != vErrNone)
        return err;
    info.major = uint8_t(vVersion_ParseMajor(version));
    info.minor = uint8_t(vVersion_ParseMinor(version));
    info.patch = vVersion_ParsePatch(version);
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != vErrNone)
        return err;
    info.spec.moduleAddress = address;
    err = system.getRouter(&address);
    if (err != vErrNone)
        return err;
    info.spec.routerAddress = address;
    return vErrNone;
}

vErr _get_device_name(Module &module, DeviceInfo &info)
{
    // Only firmware 2.10.4 or later is asked for a name; older devices return vErrNone with
    // device_name left empty.
    if (!vVersion_IsAtLeastCompare(info.major, info.minor, uint8_t(info.patch), 2, 10, 4))
        return vErrNone;
    SystemClass system;
    system.init(&module, 0);
    char buffer[DEVICE_NAME_CAPACITY] = {};
    uint32_t length = 0;
    vErr err = system.getName(buffer, sizeof buffer, &length);
    if (err == vErrNone)
        info.device_name.assign(buffer, std::min<size_t>(length, sizeof buffer));
    return err;
}

linkType _discover_link_type(uint32_t serial)
{
    LinkSearch search = {serial, linkTypeNone};
    vDiscovery_EnumerateModules(linkTypeUSB, _discovered_link, &search, DISCOVERY_ALL_INTERFACES);
    // TCP/IP is searched only when USB found nothing, so a device seen on both is reported as USB.
    if (search.type == linkTypeNone)
        vDiscovery_EnumerateModules(linkTypeTCPIP, _discovered_link, &search, DISCOVERY_ALL_INTERFACES);
    return linkType(search.type);
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type)
{
    std::vector<DeviceInfo> devices;
    std::vector<linkType> types;
    // linkTypeNone means both transports. All specs are collected first, and then each device is
    // connected in turn to read its build, version and name.
    if (type != linkTypeNone)
        types.push_back(type);
    else
        types = {linkTypeUSB, linkTypeTCPIP};
    for (linkType t : types)
        vDiscovery_EnumerateModules(t, _discovered_device, &devices, DISCOVERY_ALL_INTERFACES);

    for (DeviceInfo &info : devices) {
        info.model_name = vDefs_GetModelName(info.spec.modelNumber);
        // A fresh Module is used for each device, so no link state carries over between devices.
        Module module(DEFAULT_MODULE_ADDRESS, uint8_t(0));
        if (_disableEther(module, display) != vErrNone)
            continue;
        // Errors are kept per device instead of stopping the loop, and every enumerated device is
        // returned. A device skipped by the continue above keeps its default error.
        info.error = module.connectFromSpec(info.spec);
        if (info.error == vErrNone) {
            info.build = _get_build_number(module);
            info.error = _get_version(module, info);
            if (info.error == vErrNone)
                info.error = _get_device_name(module, info);
        }
        // Called for every device that reaches this point, even when the connect failed.
        module.disconnect();
    }
    return devices;
}

std::vector<DeviceInfo> Updater::Discover_CVNetwork_Devices(uint32_t router_serial, linkType type)
{
    std::vector<DeviceInfo> devices;
    if (type == linkTypeNone)
        type = _discover_link_type(router_serial);
    // The returned spec is copied to the stack and then destroyed, so only router_spec is used
    // from here on.
    linkSpec *found = vDiscovery_FindModule(type, router_serial, DISCOVERY_ALL_INTERFACES);
    if (!found)
        return devices;
    linkSpec router_spec = *found;
    vLinkSpec_Destroy(&found);

    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(DEFAULT_MODULE_ADDRESS, uint8_t(0));
    _disableEther(router, display);
    vErr err = router.connectFromSpec(router_spec);
    if (err != vErrNone) {
        display.message(UpdaterDisplayInterface::error, "Error %d on connectFromSpec", err);
        return devices;
    }
    SystemClass router_system;
    router_system.init(&router, 0);
    // Routing is switched on before the scan and off at its end. A failure here disconnects the
    // router and returns an empty list.
    err = router_system.routeToMe(1);
    if (err != vErrNone) {
        display.message(UpdaterDisplayInterface::error, "Error %d on route to me", err);
        router.disconnect();
        return devices;
    }

    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(I2C_SPEED_FAST);
    const uint8_t router_address = router.getModuleAddress();
    int unanswered = 0;
    // Only consecutive timeouts count, since any other result resets the counter; for example,
    // timeouts at 4, 6 and 8 end the scan before 10.
    for (unsigned a = FIRST_NETWORK_ADDRESS; a <= LAST_NETWORK_ADDRESS && unanswered < SILENT_ROUTER_PROBES;
         a += 2) {
        const uint8_t address = uint8_t(a);
        if (address == router_address)
            continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[2] = {0x00, 0x00};
        // This two-byte write only tests whether the address answers. Errors other than a timeout
        // neither count toward the limit nor lead to a connect.
        const vErr probed = i2c.write(address, sizeof probe, probe);
        unanswered = probed == vErrTimeout ? unanswered + 1 : 0;
        if (probed != vErrNone)
            continue;
        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module module(address, false, uint8_t(0));
        _disableEther(module, display);
        if (module.connectThroughLinkModule(&router) != vErrNone)
            continue;
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        // A device whose serial number cannot be read is dropped from the list.
        if (system.getSerialNumber(&serial) != vErrNone) {
            module.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        DeviceInfo info;
        // The device is reached over the router's link, so its transport is the router's.
        std::memcpy(info.spec.transport.raw, router_spec.transport.raw, sizeof info.spec.transport.raw);
        info.spec.type = type;
        info.spec.serialNumber = serial;
        info.spec.routerAddress = router_address;
        info.spec.routerSerialNumber = router_serial;
        info.module_address = address;
        info.build = _get_build_number(module);
        // On success this overwrites the spec.routerAddress set above with the address the device
        // reports. A failure is kept, but the model is read anyway, and a model error replaces it.
        info.error = _get_version(module, info);
        uint8_t model = 0;
        vErr model_err = system.getModel(&model);
        if (model_err != vErrNone) {
            info.error = model_err;
        } else {
            info.spec.modelNumber = model;
            info.model_name = vDefs_GetModelName(model);
        }
        module.disconnect();
        // Added even when info.error is set. Device names are not read on this path.
        devices.push_back(info);
    }
    router_system.routeToMe(0);
    router.disconnect();
    return devices;
}
