/*
 * Keeps czmq off the process's signal handling, and hands an interrupt that czmq caught back to
 * the application.
 */
#include "common/vCzmq.h"

#include <czmq.h>

#include <csignal>
#include <mutex>
#include <unistd.h>

void vCzmq_Init(void)
{
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

void zSysInterruptHandler_process(void)
{
    if (!zsys_interrupted)
        return;
    static std::mutex guard;
    static bool raised = false;
    std::lock_guard<std::mutex> hold(guard);
    // Removing czmq's handler first lets the re-raised SIGINT reach the application's own
    // handling.
    zsys_handler_set(nullptr);
    if (!raised) {
        raised = true;
        kill(getpid(), SIGINT);
    }
    zsys_handler_reset();
}
