// corvantis-share-device: share one device with other programs, on this host
// or on a network, through the device library's link server.
//
//   corvantis-share-device SERIAL [--tcp ADDR:PORT | --serial PATH[@BAUD]] [--interface IPV4]
//       Connects to the device (USB unless told otherwise) and serves it until
//       Ctrl-C, printing where. When another program already shares it, this
//       run uses that one instead and prints the device's version and name.
//   corvantis-share-device --list [--interface IPV4]
//       Lists the shared devices: on this host, or with --interface those that
//       answer on that network.
//   --curve DIR         serve with CURVE: encrypted, and only clients whose
//                       certificates are in DIR/clients get in (DIR/server is
//                       the server's certificate, made on first use)
//   --key CERT SERVER   use a shared device that wants CURVE, with the client
//                       certificate CERT and the server's public certificate
//
// Any program reaches a shared device the same way this one does in its
// second run: a Module with network sharing enabled (the default) connects
// to link type 4, and discovery finds the server.
#include "common/vCurve.h"
#include "common/vDiscovery.h"
#include "common/vVersion.h"
#include "device/Entity.h"
#include "device/Link.h"
#include "device/Module.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Velquire::Corvantis;

namespace {

void usage()
{
    std::fprintf(stderr, "usage: corvantis-share-device SERIAL [--tcp ADDR:PORT | --serial PATH[@BAUD]] "
                         "[--interface IPV4] [--curve DIR | --key CERT SERVER]\n"
                         "       corvantis-share-device --list [--interface IPV4]\n");
}

std::string dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int listShared(const linkSpec *spec, int *found, void *)
{
    *found = 1;
    std::printf("%08X  model %u  address %u  tcp://%s:%u\n", spec->serialNumber, unsigned(spec->modelNumber),
                unsigned(spec->moduleAddress), dotted(spec->transport.ip.address).c_str(),
                unsigned(spec->transport.ip.port));
    return 1;
}

// Prints what a user of a shared device sees.
int useShared(Module &module, const linkSpec &spec)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    char name[65] = {};
    uint32_t length = 0;
    if (system.getVersion(&version) != vErrNone) {
        std::fprintf(stderr, "The shared device does not answer\n");
        return 1;
    }
    system.getName(name, sizeof name - 1, &length);
    char text[32];
    vVersion_ParseString(version, text, sizeof text);
    std::printf("Using shared %08X at tcp://%s:%u: version %s, name \"%.*s\"\n", spec.serialNumber,
                dotted(spec.transport.ip.address).c_str(), unsigned(spec.transport.ip.port), text, int(length),
                name);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    bool list = std::strcmp(argv[1], "--list") == 0;
    uint32_t serial = list ? 0 : uint32_t(std::strtoul(argv[1], nullptr, 16));
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = linkTypeUSB;
    spec.serialNumber = serial;
    spec.transport.usb.identifier = serial;
    vEtherConfig config;  // sharing enabled, loopback only
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--interface" && value && inet_pton(AF_INET, value, &config.networkInterface) == 1) {
            config.localOnly = 0;
            ++i;
        } else if (arg == "--curve" && value) {
            if (vCurve_EnableServer(value) != vErrNone) {
                std::fprintf(stderr, "Cannot use the certificate directory %s\n", value);
                return 1;
            }
            ++i;
        } else if (arg == "--key" && value && i + 2 < argc) {
            if (vCurve_EnableClient(value, argv[i + 2]) != vErrNone) {
                std::fprintf(stderr, "Cannot read the certificates %s and %s\n", value, argv[i + 2]);
                return 1;
            }
            i += 2;
        } else if (arg == "--tcp" && value && std::strchr(value, ':')) {
            std::string where = value;
            size_t colon = where.rfind(':');
            spec.type = linkTypeTCPIP;
            if (inet_pton(AF_INET, where.substr(0, colon).c_str(), &spec.transport.ip.address) != 1) {
                usage();
                return 2;
            }
            spec.transport.ip.port = uint32_t(std::atoi(where.c_str() + colon + 1));
            ++i;
        } else if (arg == "--serial" && value) {
            std::string where = value;
            size_t at = where.rfind('@');
            spec.type = linkTypeSerial;
            spec.transport.serial.baudRate = at == std::string::npos ? 115200 : uint32_t(std::atoi(value + at + 1));
            std::snprintf(spec.transport.serial.portName, sizeof spec.transport.serial.portName, "%s",
                          where.substr(0, at).c_str());
            ++i;
        } else {
            usage();
            return 2;
        }
    }
    if (list) {
        int count = vDiscovery_EnumerateModules(linkTypeClient, listShared, nullptr, config.networkInterface);
        if (count == 0)
            std::printf("No shared devices found\n");
        return 0;
    }
    if (serial == 0) {
        usage();
        return 2;
    }

    // Ctrl-C and SIGTERM are taken by sigwait below; blocked before any
    // thread starts, so that every library thread leaves them to us.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Module module(2, uint8_t(0));
    vEtherConfig lookOnly = config;
    lookOnly.fallback = 0;  // a device that nobody shares is not to be opened here
    module.setConfig(lookOnly);
    // Already shared? Then use it (discovery finds the server by serial number).
    vErr err = module.connect(linkTypeClient, serial);
    if (err == vErrNone) {
        linkSpec found;
        module.getLinkSpecifier(&found);
        return useShared(module, found);
    }
    module.setConfig(config);
    err = module.connectFromSpec(spec);
    if (err != vErrNone) {
        std::fprintf(stderr, "Cannot connect to %08X: error %d\n", serial, int(err));
        return 1;
    }
    vEtherConfig served;
    module.getConfig(&served);
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    system.getModel(&model);
    std::printf("Sharing %08X (model %u) at tcp://%s:%u until Ctrl-C\n", serial, unsigned(model),
                dotted(served.networkInterface).c_str(), unsigned(served.assignedPort));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    module.disconnect();
    std::printf("Stopped sharing %08X\n", serial);
    return 0;
}
