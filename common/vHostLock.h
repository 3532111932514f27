// Locks shared by every process of this host: an flock on a file (or a
// directory), taken with a bound on the wait and released by closing it.
// Used where processes share one resource the system does not arbitrate
// (the discovery reply port, a store entry).
#pragma once

#include "common/vError.h"

#include <cstddef>
#include <cstdint>

// The directory for this user's runtime files: XDG_RUNTIME_DIR when it names
// a directory, else /run/user/UID when there is one, else /tmp.
vErr vHostLock_RuntimeDirectory(char *buffer, size_t size);

// Takes the lock on path (a file is created with mode 0600 when missing),
// waiting at most timeoutMs (polls 10 ms apart). *lock gets the held
// descriptor: vErrTimeout when another process kept it for the whole
// time, vErrNotFound or vErrPermission when path cannot be opened.
vErr vHostLock_Acquire(const char *path, uint32_t timeoutMs, int *lock);
// Releases the lock and sets *lock to -1; a lock of -1 is ignored.
void vHostLock_Release(int *lock);
