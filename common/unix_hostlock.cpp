/*
 * Cross-process lock on a host built on flock: RuntimeDirectory picks a directory for lock files,
 * Acquire opens or creates a file there and polls a non-blocking exclusive lock, and the open
 * descriptor it hands back is the lock until Release unlocks and closes it.
 */
#include "common/vHostLock.h"
#include "common/vTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint32_t kPollMs = 10;

bool sIsDirectory(const char *path)
{
    struct stat st;
    return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

vErr sCopy(char *buffer, size_t size, const char *text)
{
    // snprintf returns the full text length, so "/tmp" into 4 bytes gives 4 >= 4 and vErrOverrun,
    // with the buffer holding truncated text.
    if (snprintf(buffer, size, "%s", text) >= int(size))
        return vErrOverrun;
    return vErrNone;
}

} // namespace

vErr vHostLock_RuntimeDirectory(char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return vErrParam;
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (sIsDirectory(xdg))
        return sCopy(buffer, size, xdg);
    char user[64];
    snprintf(user, sizeof user, "/run/user/%u", unsigned(getuid()));
    if (sIsDirectory(user))
        return sCopy(buffer, size, user);
    return sCopy(buffer, size, "/tmp");
}

vErr vHostLock_Acquire(const char *path, uint32_t timeoutMs, int *lock)
{
    if (!path || !lock)
        return vErrParam;
    *lock = -1;
    // flock needs only an open descriptor, so an existing file is opened read-only; the file is
    // created, with mode 0600, only when it is absent.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EACCES || errno == EPERM ? vErrPermission : vErrNotFound;
    const uint32_t start = vTime_GetMSTicks();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            *lock = fd;
            return vErrNone;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            return vErrIO;
        }
        // The unsigned subtraction stays right across tick wraparound; a timeout of 0 allows
        // exactly one try.
        if (vTime_GetMSTicks() - start >= timeoutMs) {
            close(fd);
            return vErrTimeout;
        }
        vTime_MSSleep(kPollMs);
    }
}

void vHostLock_Release(int *lock)
{
    if (!lock || *lock < 0)
        return;
    flock(*lock, LOCK_UN);
    close(*lock);
    *lock = -1;
}
