// discover: lists the Corvantis devices attached by USB and reachable over
// TCP/IP, with serial number, model, firmware version and build, using the
// device library's public headers only.
//
//   c++ -o discover discover.cpp $(pkg-config --cflags --libs corvantis)
//   ./discover            USB, then TCP/IP
//   ./discover usb        USB only (tcpip: TCP/IP only)
//
// TCP/IP discovery sends a multicast query on every IPv4 interface but
// loopback and waits about two seconds for replies.
#include "common/vDefs.h"
#include "common/vDiscovery.h"
#include "common/vVersion.h"
#include "device/Entity.h"
#include "device/Module.h"

#include <cstdio>
#include <cstring>
#include <vector>

using Velquire::Corvantis::Module;
using Velquire::Corvantis::SystemClass;
using Velquire::Corvantis::vEtherConfig;

namespace {

// Discovery offers each module found; keep a copy of its specifier.
int collect(const linkSpec *spec, int *found, void *reference)
{
    static_cast<std::vector<linkSpec> *>(reference)->push_back(*spec);
    *found = 1;
    return 1;
}

// Connects to one module found and prints its line; a module that cannot be
// asked (held by another program, say) is listed with the error.
void show(const linkSpec &spec, const char *transport)
{
    // Address 2 and model 0: the module learns its real address once connected.
    Module module(2, uint8_t(0));
    // A direct link: no link-sharing server for this program.
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);

    const char *model = vDefs_GetModelName(spec.modelNumber);
    vErr err = module.connectFromSpec(spec);
    uint32_t version = 0;
    uint32_t build = 0;
    if (err == vErrNone) {
        SystemClass system;
        system.init(&module, 0);
        err = system.getVersion(&version);
        if (err == vErrNone && module.getBuild(&build) != vErrNone)
            build = 0;
    }
    if (err != vErrNone) {
        printf("%08X  %-12s  %-6s  error %d: %s\n", spec.serialNumber, model ? model : "?", transport, int(err),
               vError_GetErrorText(unsigned(err)));
    } else {
        printf("%08X  %-12s  %-6s  %u.%u.%u (%u)\n", spec.serialNumber, model ? model : "?", transport,
               vVersion_ParseMajor(version), vVersion_ParseMinor(version), vVersion_ParsePatch(version), build);
    }
    module.disconnect();
}

} // namespace

int main(int argc, char **argv)
{
    struct {
        uint32_t type;
        const char *name;
    } transports[] = {{linkTypeUSB, "usb"}, {linkTypeTCPIP, "tcpip"}};
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "usb") != 0 && strcmp(argv[1], "tcpip") != 0)) {
        fprintf(stderr, "usage: %s [usb | tcpip]\n", argv[0]);
        return 2;
    }
    int listed = 0;
    for (const auto &transport : transports) {
        if (argc == 2 && strcmp(argv[1], transport.name) != 0)
            continue;
        std::vector<linkSpec> found;
        // 127.0.0.1: search on every interface.
        vDiscovery_EnumerateModules(transport.type, collect, &found, 0x0100007F);
        for (const linkSpec &spec : found)
            show(spec, transport.name);
        listed += int(found.size());
    }
    if (listed == 0)
        printf("no devices found\n");
    return 0;
}
