// czmq set up the way this library needs it.
#pragma once

// Call before any other czmq use; idempotent and thread-safe. czmq would
// otherwise take over SIGINT and SIGTERM on first use, so that a command-line
// program no longer ends on Ctrl-C after, say, a beacon discovery.
void vCzmq_Init(void);

// Run by every link-server and client-stream thread after each wait: when
// czmq caught a Ctrl-C (its handler is in place only if the application put
// it there), give the signal back to the application's own handling, once
// per process.
void zSysInterruptHandler_process(void);
