// IPv4 multicast sockets over BSD sockets.
#include "common/vMulticast.h"
#include "common/vDefs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Marker kept in a live handle's valid field; sValid rejects null handles and handles whose marker
// Destroy has cleared.
#define vVALIDMULTICAST 0x4D43

struct vMulticastRecord {
    uint16_t valid;
    int fd;
    bool sender;
    sockaddr_in group; // where a sender sends
};

namespace {

bool sValid(const vMulticast *socket) { return socket && socket->valid == vVALIDMULTICAST; }

// Only IPv4 sockets get the setting: SO_RCVTIMEO makes a blocked recvfrom give up after the given
// seconds instead of waiting forever.
bool sSetTimeout(int fd, int seconds)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.ss_family != AF_INET) {
        vDefs_DebugPrintf(vDEBUG_MULTICAST, "Attempting to set Timeout for invalid address family!");
        return false;
    }
    timeval tv{};
    tv.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// TTL 1 keeps datagrams on the local network, and loopback on lets receivers on this host get this
// host's own sends, which the loopback discovery exchange needs; senders join the group too.
bool sConfigure(int fd, in_addr interface, in_addr group)
{
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = interface;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return false;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        return false;
    unsigned char ttl = 1;
    unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        return false;
    return sSetTimeout(fd, 1);
}

} // namespace

vMulticast *vMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, int sender)
{
    in_addr interface{};
    // An interface of 0 means loopback, so by default the group is joined and sent to through
    // 127.0.0.1.
    interface.s_addr = interfaceAddress ? interfaceAddress : htonl(INADDR_LOOPBACK);
    in_addr group{};
    group.s_addr = groupAddress;

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Without address reuse a receiver's bind fails while another socket
    // holds the port: local server discovery relies on that.
    int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        vDefs_DebugPrintf(vDEBUG_MULTICAST, "Failed to set reuse %d\n", errno);
        close(fd);
        return nullptr;
    }
    // Only receivers bind to the port, on every address; senders keep an ephemeral port and reach
    // group:port through the stored address.
    if (!sender) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            vDefs_DebugPrintf(vDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
            close(fd);
            return nullptr;
        }
    }
    if (!sConfigure(fd, interface, group)) {
        close(fd);
        return nullptr;
    }
    vMulticast *m = new (std::nothrow) vMulticast();
    if (!m) {
        close(fd);
        return nullptr;
    }
    m->valid = vVALIDMULTICAST;
    m->fd = fd;
    m->sender = sender != 0;
    m->group.sin_family = AF_INET;
    m->group.sin_addr = group;
    m->group.sin_port = htons(port);
    return m;
}

// Returns the bytes sent, -1 when sendto fails, -2 for an invalid handle and -3 for a receiver
// handle.
int vMulticast_Send(vMulticast *socket, const void *data, size_t length)
{
    if (!sValid(socket))
        return -2;
    if (!socket->sender)
        return -3;
    ssize_t sent;
    // Calls cut short by a signal are retried rather than reported.
    do {
        sent = sendto(socket->fd, data, length, 0, reinterpret_cast<const sockaddr *>(&socket->group),
                      sizeof socket->group);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        vDefs_DebugPrintf(vDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
    return static_cast<int>(sent);
}

// Returns the bytes received, -1 on error or when the one-second receive timeout passes with
// nothing, -2 for an invalid handle and -3 for a sender handle.
int vMulticast_Receive(vMulticast *socket, void *buffer, size_t size)
{
    if (!sValid(socket))
        return -2;
    if (socket->sender)
        return -3;
    ssize_t got;
    do {
        got = recvfrom(socket->fd, buffer, size, 0, nullptr, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // Timeouts surface as EAGAIN or EWOULDBLOCK and are routine, so only other errors are
        // logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            vDefs_DebugPrintf(vDEBUG_MULTICAST, "recvfrom() failed with error code %d\n", errno);
        return -1;
    }
    return static_cast<int>(got);
}

// Takes the caller's pointer so it can null it; a second Destroy through that pointer then returns
// -2.
int vMulticast_Destroy(vMulticast **socket)
{
    if (!socket || !sValid(*socket))
        return -2;
    vMulticast *m = *socket;
    close(m->fd);
    m->valid = 0;
    delete m;
    *socket = nullptr;
    return 0;
}

// -1 for an invalid handle, else the descriptor, for callers that poll or select on it.
int vMulticast_GetDescriptor(const vMulticast *socket)
{
    return sValid(socket) ? socket->fd : -1;
}
