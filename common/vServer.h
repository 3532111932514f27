// Link server: shares one device link (USB, TCP/IP or serial) with any number
// of client links over ZeroMQ. Requests go to the device one at a time in
// arrival order and each reply goes back to the client that asked; stream
// packets go to the clients that enabled streaming; multi-packet UEI writes
// reach the device uninterrupted; discovery is answered with a link
// specifier pointing at the server.
//
// Wire format, client <-> server (one ZeroMQ DEALER per client, connected to
// the server's ROUTER over TCP):
//   client -> server: one single-frame message per packet: address, data
//                     length, that many data bytes (2 to 30 bytes). Other
//                     frames are discarded.
//   server -> client: replies, one single-frame message per packet in the
//                     same layout (a multi-packet UEI-bytes reply is several);
//                     streams, one frame of concatenated packet records of at
//                     most 4096 bytes, to subscribed clients only. A client
//                     subscribes by sending a stream enable (command 93,
//                     option 0x81, 7 data bytes).
//   A packet to address 175 with one data byte (force-route) is never passed
//   on. A request that the device does not answer within 2 s gets no reply.
#pragma once

#include "common/vError.h"

#include <cstdint>

struct vServer;
typedef struct vServer vServer;

// A server for the real link; interface is an IPv4 address in network byte
// order (0 means 127.0.0.1). Null when the link is unknown or not USB,
// TCP/IP or serial.
vServer *vServer_Create(uint32_t realLinkId, uint32_t interfaceAddress, bool localOnly);
// Binds the sockets and starts the worker threads; vErrResource on failure.
vErr vServer_Start(vServer *server);
// Stops and joins every thread, closes every socket and frees the server.
vErr vServer_Destroy(vServer **server);

vErr vServer_GetPort(const vServer *server, uint16_t *port);
vErr vServer_GetInterface(const vServer *server, uint32_t *interfaceAddress);
vErr vServer_SetModuleAddress(vServer *server, uint8_t address);
// Discovery is answered only once the model is non-zero.
vErr vServer_SetModel(vServer *server, uint8_t model);
// Forgets every client waiting for a reply.
vErr vServer_FlushFIFO(vServer *server);

