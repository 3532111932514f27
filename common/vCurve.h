// Opt-in CURVE security for link sharing (ZeroMQ's CURVE through czmq's
// certificates and authenticator). Without it a server answers anyone who
// can reach its interface.
#pragma once

#include "common/vError.h"

// Servers started from now on in this process encrypt their traffic and let
// in only clients whose public certificates lie in DIRECTORY/clients. The
// server's own certificate is DIRECTORY/server (with DIRECTORY/server_secret),
// made on first use; its public part is also put into clients/, so that this
// process's own client links get in, and unless vCurve_EnableClient was
// called they use it. vErrParam for a null or missing directory, vErrIO when
// a certificate cannot be read or written.
vErr vCurve_EnableServer(const char *directory);
// Client streams made from now on in this process authenticate with the
// certificate CLIENT (public file, secret in CLIENT_secret) to a server whose
// public certificate is SERVER_PUBLIC.
vErr vCurve_EnableClient(const char *clientCertificate, const char *serverPublicCertificate);

// Back to no security for servers and client streams made from now on.
void vCurve_Reset(void);

// For the server and client streams: apply the settings to a new socket.
// Servers hold the authenticator while they run (Acquire before binding,
// Release at shutdown). False when the socket could not be set up.
bool vCurve_ServerAcquire(void *socket, bool *used);
void vCurve_ServerRelease(void);
bool vCurve_ApplyClient(void *socket);
