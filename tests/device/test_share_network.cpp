// Link sharing across hosts: corvantis-sim and corvantis-share-device in a
// peer network namespace at the far end of a veth pair serve a device on
// that link; this binary, in a private namespace of its own, finds the
// server by beacon discovery and uses the device through it. Also the
// loopback discovery of servers, which a server without a model ignores.
#include "tests/support/netns.h"
#include "tests/device/device_fixture.h"

#include "common/vDiscovery.h"
#include "common/vServer.h"

#include <atomic>
#include <csignal>
#include <mutex>

using namespace devtest;

namespace {

// Must agree with the serial in the sim's device spec in shareHost and with the hex serial passed
// to the example there; the client test connects by this number and checks the device reports it.
const uint32_t kSerial = 0x0012ABCD;
// Our end and the peer's end of one /30 given to the veth pair in SetUpTestSuite, so the two
// addresses reach each other only over that link.
const char kOurAddress[] = "192.0.2.9";
const char kServerAddress[] = "192.0.2.10";

std::string examplePath()
{
    return fixtures::BuildDir() + "/corvantis-share-device";
}

// Peer mode "--share-host": a simulated device served on kServerAddress by
// the example program until SIGTERM, then stopped with Ctrl-C. The exit
// status is the example's.
int shareHost()
{
    // SIGTERM is blocked before any child starts, so one that arrives early stays pending for
    // sigwait instead of ending this process with its default action and leaving the children
    // behind.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    fixtures::SimProcess sim;
    if (!sim.Start({"--device", "serial=0x0012ABCD,model=21,name=Line 3 hub,heartbeat=200"})) {
        std::printf("sim: %s\n", sim.Error().c_str());
        return 1;
    }
    fixtures::Child share;
    // The sim's TCP endpoint for this device is looked up by its serial, and the example reaches
    // it over loopback inside the peer namespace.
    std::string where = "127.0.0.1:" + std::to_string(sim.Port("tcp:0012ABCD"));
    if (!share.Start({examplePath(), "0012ABCD", "--tcp", where, "--interface", kServerAddress})) {
        std::printf("example: %s\n", share.Error().c_str());
        return 1;
    }
    std::string line;
    // Up to 10 s for the example's announcement; without it the peer exits with status 1 and
    // reports what it printed.
    if (!share.ReadLine(&line, 10000)) {
        std::printf("example printed: %s\n", line.c_str());
        return 1;
    }
    // The announcement is echoed after READY so that it appears in peer->output(), where the test
    // looks for the server address.
    std::printf("READY %s\n", line.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    // Ctrl-C, not SIGTERM, goes to the example so that it stops sharing the way a user would stop
    // it; its exit status becomes this process's.
    return share.Stop(SIGINT, 10000);
}

// The peer namespace is built once for the whole suite; skip holds why it could not be, and SetUp
// turns that into a skip for each test.
struct SharedAcrossHosts : ::testing::Test {
    static std::unique_ptr<netns::Peer> peer;
    static std::string skip;

    static void SetUpTestSuite()
    {
        if (!netns::skipReason().empty()) {
            skip = netns::skipReason();
            return;
        }
        if (access(examplePath().c_str(), X_OK) != 0 || access(fixtures::SimProcess::Program().c_str(), X_OK) != 0) {
            skip = "corvantis-share-device or corvantis-sim is not built";
            return;
        }
        // The peer runs this same binary in --share-host mode at the far end of the veth pair.
        peer.reset(new netns::Peer("shnet", std::string(kOurAddress) + "/30", std::string(kServerAddress) + "/30",
                                   {netns::selfPath(), "--share-host"}));
    }
    static void TearDownTestSuite() { peer.reset(); }

    void SetUp() override
    {
        if (!skip.empty())
            GTEST_SKIP() << skip;
        NETNS_PEER_OK(*peer);
    }
};
std::unique_ptr<netns::Peer> SharedAcrossHosts::peer;
std::string SharedAcrossHosts::skip;

TEST_F(SharedAcrossHosts, AClientFindsTheServerByBeaconAndUsesTheDevice)
{
    // The example announced an endpoint on the peer's address, not on loopback, so it listens
    // where a remote client can reach it.
    EXPECT_NE(peer->output().find(std::string("at tcp://") + kServerAddress + ":"), std::string::npos)
        << peer->output();
    Module module(2, uint8_t(0));
    vEtherConfig config;
    // With fallback and localOnly cleared and the interface set to our end of the veth pair,
    // connecting by serial has to find the server on the peer.
    config.fallback = 0;
    config.localOnly = 0;
    config.networkInterface = netns::ipv4(kOurAddress);
    ASSERT_EQ(module.setConfig(config), vErrNone);
    ASSERT_EQ(module.connect(linkTypeClient, kSerial), vErrNone);
    linkSpec spec;
    ASSERT_EQ(module.getLinkSpecifier(&spec), vErrNone);
    // The connect resolved to a client link at the server's address, and the model number came
    // from the server rather than from local settings.
    EXPECT_EQ(spec.type, uint32_t(linkTypeClientTCPIP));
    EXPECT_EQ(spec.transport.ip.address, netns::ipv4(kServerAddress));
    EXPECT_EQ(spec.modelNumber, 21u);

    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, kSerial);
    EXPECT_EQ(system.getVersion(&version), vErrNone);
    EXPECT_NE(version, 0u);
    char name[65] = {};
    uint32_t length = 0;
    EXPECT_EQ(system.getName(name, sizeof name, &length), vErrNone);
    EXPECT_EQ(std::string(name, length), "Line 3 hub");

    Link &link = *module.getLink();
    // i*5+1 gives 1, 6, 11, …, and at i = 59 it gives 296, stored as 40; a shifted or cut-short
    // read-back does not match.
    uint8_t data[60];
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = uint8_t(i * 5 + 1);
    ASSERT_EQ(link.loadStoreSlot(2, 0, 2, data, sizeof data), vErrNone);
    // The read buffer is larger than what was stored, so count shows whether extra bytes came
    // back.
    uint8_t back[100] = {};
    uint32_t count = 0;
    ASSERT_EQ(link.unloadStoreSlot(2, 0, 2, back, sizeof back, &count), vErrNone);
    ASSERT_EQ(count, sizeof data);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);

    std::atomic<int> samples{0};
    ASSERT_EQ(link.registerStreamCallback(2, 3, 27, 0, true,
                                          [&](const vPacket *, void *) -> uint8_t {
                                              ++samples;
                                              return 0;
                                          },
                                          nullptr),
              vErrNone);
    // Samples have to cross the server to reach this client; 10 within 10 s is enough.
    EXPECT_TRUE(fixtures::WaitUntil([&] { return samples.load() >= 10; }, 10000));
    link.registerStreamCallback(2, 3, 27, 0, false, nullptr, nullptr);
}

// The example as a user runs it on one host: share, list, use, Ctrl-C.
TEST(ShareExample, SharesListsUsesAndEndsOnCtrlC)
{
    NETNS_REQUIRED();
    SimOverTcp sim(0x00AB0102, ",model=21,name=Bench 4");
    fixtures::Child share;
    ASSERT_TRUE(share.Start({examplePath(), "00AB0102", "--tcp", "127.0.0.1:" + std::to_string(sim.port())}));
    std::string line;
    ASSERT_TRUE(share.ReadLine(&line, 10000)) << line;
    EXPECT_EQ(line.rfind("Sharing 00AB0102 (model 21) at tcp://127.0.0.1:", 0), 0u) << line;
    std::string port = line.substr(line.rfind(':') + 1);
    port = port.substr(0, port.find(' '));

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--list"}, "00AB0102  model 21  address 2  tcp://127.0.0.1:" + port + "\n"},
        {{"00AB0102"}, "Using shared 00AB0102 at tcp://127.0.0.1:" + port + ": version 2.12.4, name \"Bench 4\"\n"},
        {{"00AB0103"}, ""},  // nobody shares it, and it is nowhere to be opened
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        fixtures::Child run;
        std::vector<std::string> argv{examplePath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        fixtures::SpawnOptions options;
        options.capture_err = true;
        ASSERT_TRUE(run.Start(argv, options));
        std::string out, err;
        EXPECT_TRUE(run.Collect(&out, &err, 30000));
        EXPECT_EQ(out, c.expected);
        // A case with output must exit 0; the unknown serial, which prints nothing, must exit 1.
        EXPECT_EQ(run.Wait(5000), c.expected.empty() ? 1 : 0) << err;
    }
    // Ctrl-C must end the sharer with status 0 and a final line saying it stopped.
    EXPECT_EQ(share.Stop(SIGINT, 10000), 0);
    std::string rest, err;
    share.Collect(&rest, &err, 5000);
    EXPECT_EQ(rest, "Stopped sharing 00AB0102\n");
}

struct Found {
    int calls = 0;
    linkSpec spec{};
};

// Counts each report and keeps the last spec; sets *found and returns 1.
int sFound(const linkSpec *spec, int *found, void *reference)
{
    Found *f = static_cast<Found *>(reference);
    ++f->calls;
    f->spec = *spec;
    *found = 1;
    return 1;
}

TEST(LocalServerDiscovery, AServerAnswersOnceItKnowsTheModel)
{
    NETNS_REQUIRED();
    SimOverTcp sim(0x00AB0101, ",model=21");
    uint32_t real = vLink_CreateTCPIP(sim.serial, htonl(INADDR_LOOPBACK), sim.port());
    ASSERT_NE(real, 0u);
    // The server is started without a module address or model, so enumeration returns 0 and never
    // calls back.
    vServer *server = vServer_Create(real, 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(vServer_Start(server), vErrNone);
    uint16_t port = 0;
    vServer_GetPort(server, &port);

    Found none;
    EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(sFound, &none, 0), 0);
    EXPECT_EQ(none.calls, 0);

    // Once the address and model are known the server answers, and the spec it reports carries
    // both, the sim's serial and the server's port.
    vServer_SetModuleAddress(server, 2);
    vServer_SetModel(server, 21);
    Found found;
    EXPECT_EQ(vDiscovery_Enumerate_vEtherModules(sFound, &found, 0), 1);
    EXPECT_EQ(found.spec.type, uint32_t(linkTypeClientTCPIP));
    EXPECT_EQ(found.spec.serialNumber, sim.serial);
    EXPECT_EQ(found.spec.modelNumber, 21u);
    EXPECT_EQ(found.spec.moduleAddress, 2u);
    EXPECT_EQ(found.spec.transport.ip.address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(found.spec.transport.ip.port, port);
    EXPECT_EQ(vServer_Destroy(&server), vErrNone);
    // Destroy also clears the caller's pointer.
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(vLink_Destroy(&real), vErrNone);
}

} // namespace

int main(int argc, char **argv)
{
    // The peer namespace runs this binary with --share-host; any other run goes to the test runner
    // in netns::main.
    if (argc > 1 && std::strcmp(argv[1], "--share-host") == 0)
        return shareHost();
    return netns::main(argc, argv);
}
