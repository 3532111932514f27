#!/usr/bin/python3
"""An independent client of the link server, written from the wire format
alone (common/vServer.h): one DEALER socket, one frame per packet
(address, data length, data), replies one frame per packet.

Usage: share_client.py PORT SERIAL_HEX MODEL   (server on 127.0.0.1)
Prints OK and exits 0 when every exchange went as the format says.
"""
import sys

import zmq

ADDRESS = 2


def main():
    port, serial, model = int(sys.argv[1]), int(sys.argv[2], 16), int(sys.argv[3])
    context = zmq.Context()
    sock = context.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect("tcp://127.0.0.1:%d" % port)

    def send(address, data):
        sock.send(bytes([address, len(data)]) + bytes(data))

    def receive(timeout_ms=2000):
        if not sock.poll(timeout_ms):
            return None
        frame = sock.recv()
        assert len(frame) >= 2 and frame[1] == len(frame) - 2, "malformed reply %r" % frame
        return frame

    def ask(address, data):
        send(address, data)
        reply = receive()
        assert reply is not None, "no reply to %r" % (data,)
        return reply

    # The sync probe is answered with the module address and no data.
    assert ask(173, []) == bytes([ADDRESS, 0])
    # System entity gets: model (option 8), serial number (option 9, big-endian).
    reply = ask(ADDRESS, [3, 0x48, 0x20])
    assert reply[2] == 3 and reply[1] == 4 and reply[5] == model, reply
    reply = ask(ADDRESS, [3, 0x49, 0x20])
    assert reply[1] == 7 and int.from_bytes(reply[5:9], "big") == serial, reply

    # Force-route and malformed frames get nothing back; the server goes on.
    send(175, [1])
    sock.send(bytes([ADDRESS]))
    sock.send(bytes([ADDRESS, 5, 1]))
    sock.send(bytes(31))
    assert receive(500) is None
    assert ask(ADDRESS, [23, 1, 2, 3]) == bytes([ADDRESS, 4, 23, 1, 2, 3])

    # A 60-byte name in three packets (24-byte chunks, trailer: bit 7 more,
    # bits 0-6 sequence): one acknowledgement, for the last.
    name = bytes(range(65, 65 + 60))
    chunks = [name[0:24], name[24:48], name[48:60]]
    for i, chunk in enumerate(chunks):
        more = 0x80 if i < len(chunks) - 1 else 0
        send(ADDRESS, [3, 0x80 | 32, 0x20] + list(chunk) + [more | i])
    reply = receive()
    assert reply is not None and reply[2:5] == bytes([3, 0xC0 | 32, 0]), reply
    assert receive(300) is None, "more than one reply to a pooled write"

    # Reading it back: several reply frames, the last without bit 7.
    send(ADDRESS, [3, 0x40 | 32, 0x20])
    got = b""
    while True:
        reply = receive()
        assert reply is not None, "name reply cut short after %d bytes" % len(got)
        got += reply[5:-1]
        if not reply[-1] & 0x80:
            break
    assert got == name, got

    sock.close()
    context.term()
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
