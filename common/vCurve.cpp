// CURVE settings of link sharing: see vCurve.h.
#include "common/vCurve.h"

#include "common/vCzmq.h"
#include "common/vDefs.h"

#include <czmq.h>

#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

// Every global below is read and written only under gLock.
std::mutex gLock;
std::string gDirectory;     // server settings; empty: off
zcert_t *gServerCert = nullptr;
zactor_t *gAuth = nullptr;  // the authenticator, while servers run
int gAuthUsers = 0;
zcert_t *gClientCert = nullptr;
std::string gServerPublic;  // Z85 text

bool sIsDirectory(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Creates DIRECTORY/clients if missing, loads DIRECTORY/server or makes and saves a new one, and
// writes its public part as clients/this-server; the globals are swapped under the lock only after
// all file work succeeds, so a failure leaves earlier settings in place.
vErr vCurve_EnableServer(const char *directory)
{
    if (directory == nullptr || !sIsDirectory(directory))
        return vErrParam;
    vCzmq_Init();
    std::string dir = directory;
    std::string clients = dir + "/clients";
    if (!sIsDirectory(clients) && mkdir(clients.c_str(), 0700) != 0)
        return vErrIO;
    std::string own = dir + "/server";
    zcert_t *cert = zcert_load(own.c_str());
    if (cert == nullptr) {
        cert = zcert_new();
        if (cert == nullptr || zcert_save(cert, own.c_str()) != 0) {
            zcert_destroy(&cert);
            return vErrIO;
        }
    }
    if (zcert_save_public(cert, (clients + "/this-server").c_str()) != 0) {
        zcert_destroy(&cert);
        return vErrIO;
    }
    std::lock_guard<std::mutex> hold(gLock);
    zcert_destroy(&gServerCert);
    gServerCert = cert;
    gDirectory = dir;
    // With no client certificate set yet, this process's client links reuse the server certificate
    // and its public key, which clients/this-server lets past authentication; a certificate set
    // earlier by vCurve_EnableClient is kept.
    if (gClientCert == nullptr) {
        gClientCert = zcert_dup(cert);
        gServerPublic = zcert_public_txt(cert);
    }
    return vErrNone;
}

vErr vCurve_EnableClient(const char *clientCertificate, const char *serverPublicCertificate)
{
    if (clientCertificate == nullptr || serverPublicCertificate == nullptr)
        return vErrParam;
    vCzmq_Init();
    zcert_t *client = zcert_load(clientCertificate);
    zcert_t *server = zcert_load(serverPublicCertificate);
    if (client == nullptr || server == nullptr) {
        zcert_destroy(&client);
        zcert_destroy(&server);
        return vErrIO;
    }
    std::lock_guard<std::mutex> hold(gLock);
    zcert_destroy(&gClientCert);
    gClientCert = client;
    gServerPublic = zcert_public_txt(server);
    zcert_destroy(&server);
    return vErrNone;
}

// The authenticator and its user count are left alone, so servers already running keep
// authenticating.
void vCurve_Reset(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    zcert_destroy(&gServerCert);
    zcert_destroy(&gClientCert);
    gDirectory.clear();
    gServerPublic.clear();
}

// *used tells the caller whether a matching vCurve_ServerRelease is owed; with no server
// certificate the socket stays plain and the call still succeeds.
bool vCurve_ServerAcquire(void *socket, bool *used)
{
    std::lock_guard<std::mutex> hold(gLock);
    *used = false;
    if (gServerCert == nullptr)
        return true;
    // The first acquiring server starts the zauth actor, allowing CURVE clients from the clients
    // directory; zsock_wait blocks until the actor acknowledges, so the policy is in force before
    // the socket binds.
    if (gAuth == nullptr) {
        gAuth = zactor_new(zauth, nullptr);
        if (gAuth == nullptr)
            return false;
        std::string clients = gDirectory + "/clients";
        zstr_sendx(gAuth, "CURVE", clients.c_str(), nullptr);
        zsock_wait(gAuth);
    }
    ++gAuthUsers;
    *used = true;
    zcert_apply(gServerCert, zsock_resolve(socket));
    zsock_set_curve_server(socket, 1);
    vDefs_DebugPrintf(vDEBUG_SERVER, "CURVE on, clients from %s/clients\n", gDirectory.c_str());
    return true;
}

// The last release destroys the authenticator; releases with no users left do nothing.
void vCurve_ServerRelease(void)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gAuthUsers > 0 && --gAuthUsers == 0)
        zactor_destroy(&gAuth);
}

bool vCurve_ApplyClient(void *socket)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gClientCert == nullptr)
        return true;
    zcert_apply(gClientCert, socket);
    zsock_set_curve_serverkey(socket, gServerPublic.c_str());
    return true;
}
