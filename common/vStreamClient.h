// The byte stream of a client link: a ZeroMQ DEALER connected to a link
// server's front end (see common/vServer.h for the frames). Writes go out
// one frame per packet; reads deliver the bytes of the received frames in
// order. A small broker thread owns the network socket.
#pragma once

#include "common/vError.h"
#include "common/vStream.h"

#include <cstddef>
#include <cstdint>

// address: IPv4 in network byte order. vErrParam for a null output,
// vErrMemory when a socket cannot be made, vErrConnection when a connect
// fails, vErrResource when the stream object cannot be made.
vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream **stream);

// Cuts a block the link wrote (one packet, or several joined) into packet
// frames of 2 + length bytes, calling send for each in order; stops at a
// packet that does not fit the block. Returns the number of frames, or -1
// when the block is not whole packets; *failed counts the frames send
// refused (the stream's write then answers vErrWrite).
typedef bool (*vStreamClientFrameFn)(const uint8_t *frame, size_t size, void *reference);
int vStreamClient_SplitPackets(const uint8_t *data, size_t length, vStreamClientFrameFn send, void *reference,
                               int *failed);
