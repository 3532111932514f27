/*
 * Routes host packets to the simulated modules on one link: a root device plus its configured
 * children, each looked up by module address. Link-level packets (the sync probe and force-route)
 * concern only the root, which answers or counts them. Every other packet goes to the addressed
 * device, except command 8, which the network answers itself as an I2C transfer through a router
 * into another module's register space. While the root is away every packet is dropped, and only
 * the root's link action is passed up to the caller.
 */
#include "sim/SimNetwork.h"

#include "common/vError.h"

namespace cvsim {

namespace {
constexpr uint8_t kCmdI2C = 8;
}

// The root is pushed first, and its children follow in configuration order.
Network::Network(const DeviceConfig &root) {
    devices_.push_back(std::make_unique<Device>(root));
    // Each child config is a copy, so filling in the default router address leaves the root's
    // configuration untouched.
    for (DeviceConfig c : root.children) {
        // A module behind a router reports that router's address unless told otherwise.
        if (c.router_address == 0)
            c.router_address = root.address;
        devices_.push_back(std::make_unique<Device>(c));
    }
}

// Linear search; when two devices share an address the first one in devices_ wins.
Device *Network::Find(uint8_t address) {
    for (auto &d : devices_)
        if (d->Address() == address)
            return d.get();
    return nullptr;
}

Device *Network::Find_Serial(uint32_t serial) {
    for (auto &d : devices_)
        if (d->Serial() == serial)
            return d.get();
    return nullptr;
}

void Network::Handle(const Inbound &in, Clock::time_point now, NetOut &out) {
    Device &root = Root();
    const Packet &p = in.packet;
    if (in.link_level) {
        // Link-level packets never reach a child, so only the root's presence and silencing matter
        // here.
        if (root.Away(now) || root.Silenced(p, true))
            return;
        // A sync probe is an empty packet to kSyncProbe, and it is answered by an empty packet
        // from the root's address.
        if (p.address == kSyncProbe && p.length == 0) {
            root.Stats().sync_probes++;
            out.replies.push_back({Packet(root.Address(), {}), &root});
        } else if (p.address == kForceRoute && p.length == 1) {
            (p.data[0] ? root.Stats().force_route_on : root.Stats().force_route_off)++;
        } else {
            root.Stats().unknown++;
        }
        return;
    }
    // An unknown address and an away root both count as unrouted; a child's own absence is checked
    // later, per command.
    Device *dev = Find(p.address);
    if (!dev || root.Away(now)) {
        unrouted_++;
        return;
    }
    if (dev->Silenced(p, false))
        return;
    // Command 8 never reaches Device::Handle. If the addressed device is itself away, the request
    // is dropped without counting it as unrouted.
    if (p.length >= 1 && p.data[0] == kCmdI2C) {
        if (!dev->Away(now))
            _i2c(*dev, p, now, out);
        return;
    }
    DeviceOut d;
    dev->Handle(p, now, d);
    for (const Packet &r : d.replies)
        out.replies.push_back({r, dev});
    // A module behind the router restarts on its own; only the module the
    // link reaches takes the link with it.
    if (dev == &root)
        out.link = d.link;
}

// Request layout: data[1] is the index and data[2] the bus byte, whose low bit selects read and
// whose other seven bits address the target. data[3] is the length, and written bytes start at
// data[5]. Replies echo 8, index and bus, then the count and a status, with any read bytes after
// them; errors set bit 7 of the status.
void Network::_i2c(Device &dev, const Packet &req, Clock::time_point now, NetOut &out) {
    const uint8_t a = dev.Address();
    dev.Stats().packets_in++;
    if (req.length < 3) {
        dev.Stats().unknown++;
        return;
    }
    uint8_t index = req.data[1], bus = req.data[2];
    auto reply = [&](uint8_t count, uint8_t status, const uint8_t *bytes = nullptr) {
        Packet r(a, {kCmdI2C, index, bus, count, status});
        for (uint8_t i = 0; bytes && i < count; i++)
            r.Push(bytes[i]);
        out.replies.push_back({r, &dev});
    };
    auto error = [&](vErr code) { reply(0, uint8_t(0x80 | code)); };
    // Only a device configured as a router, and only index 0, serves I2C.
    if (!dev.Config().router || index != 0)
        return error(vErrInvalidEntity);
    // A four-byte request on bus 1 is the pull-up switch; it is acknowledged and changes nothing.
    if (req.length == 4 && bus == 1)  // pull-up switch
        return reply(0, 0);
    if (req.length < 5)
        return error(vErrShortCommand);
    uint8_t len = req.data[3];
    // Example: bus 0x21 reads from module 0x20. Naming the router's own address gives no target,
    // so the request reports not found.
    Device *target = (bus & 0xFE) == a ? nullptr : Find(bus & 0xFE);
    bool present = target && !target->Away(now);
    if (bus & 1) {
        dev.Stats().i2c_reads++;
        // The limit matches the 23-byte buffer. The pointer wraps at 256: with the pointer at 250,
        // reading 10 bytes returns 250..255 and 0..3, and leaves the pointer at 4.
        if (len > 23)
            return error(vErrSize);
        if (!present)
            return error(vErrNotFound);
        uint8_t bytes[23];
        for (uint8_t i = 0; i < len; i++)
            bytes[i] = target->i2c_mem[uint8_t(target->i2c_pointer + i)];
        target->i2c_pointer = uint8_t(target->i2c_pointer + len);
        return reply(len, 0, bytes);
    }
    dev.Stats().i2c_writes++;
    // The length may not exceed the bytes after the five-byte header; for example, a request of
    // length 7 allows at most 2.
    if (len > req.length - 5)
        return error(vErrSize);
    if (!present)
        return error(vErrNotFound);
    // First byte sets the register pointer, the rest is stored from there.
    const uint8_t *w = req.data + 5;
    if (len > 0) {
        // Example: w = {0x10, 0xAA, 0xBB} sets the pointer to 0x10, stores 0xAA at 0x10 and 0xBB
        // at 0x11, and leaves the pointer at 0x12. The uint8_t pointer wraps at 256.
        target->i2c_pointer = w[0];
        for (uint8_t i = 1; i < len; i++)
            target->i2c_mem[target->i2c_pointer++] = w[i];
    }
    reply(0, 0);
}

}  // namespace cvsim
