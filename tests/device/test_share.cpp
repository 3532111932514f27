// Link sharing through the link server: one process holds a simulated
// device behind a server, clients in this and other processes use it at once.
#include "tests/device/device_fixture.h"

#include "common/vCurve.h"
#include "common/vLinkPrivate.h"
#include "common/vLinkTable.h"

#include <czmq.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

using namespace devtest;

namespace {

const uint8_t kEcho = 23;

linkSpec clientSpec(uint32_t serial, uint16_t port)
{
    linkSpec s = tcpSpec(serial, port);
    s.type = linkTypeClient;
    return s;
}

// Echo requests tagged with the asker and a running number: a reply that
// reached the wrong client, came out of order or never came shows as a
// mismatch. Returns an empty string, or what went wrong.
std::string echoRounds(Link &link, uint8_t tag, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        uint8_t data[3] = {tag, uint8_t(i >> 8), uint8_t(i)};
        if (link.sendPacket(2, kEcho, sizeof data, data) != vErrNone)
            return "send failed at " + std::to_string(i);
        uint8_t match[1] = {kEcho};
        uint8_t length = 1;
        uint8_t out[28] = {};
        vErr err = link.receivePacket(2, match, &length, out);
        if (err != vErrNone)
            return "no reply to request " + std::to_string(i) + " (err " + std::to_string(int(err)) + ")";
        if (length != 4 || out[1] != tag || out[2] != data[1] || out[3] != data[2])
            return "request " + std::to_string(i) + " of client " + std::to_string(tag) + " got the reply of client " +
                   std::to_string(out[1]) + " request " + std::to_string(out[2] << 8 | out[3]);
    }
    return "";
}

// A served device: the sim and a Link holding it behind a server on loopback.
struct Served {
    SimOverTcp sim;
    Link holder{"holder"};
    uint16_t port = 0;

    explicit Served(uint32_t serial, const std::string &extra = "") : sim(serial, extra)
    {
        holder.setLinkSpecifier(sim.spec());
        EXPECT_EQ(holder.connect(), vErrNone);
        vEtherConfig config;
        holder.getConfig(&config);
        port = config.assignedPort;
        EXPECT_NE(port, 0);
    }
};

size_t threadCount()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The client process: argv = --share-client PORT TAG ROUNDS.
int clientMain(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    uint16_t port = uint16_t(std::atoi(argv[2]));
    uint8_t tag = uint8_t(std::atoi(argv[3]));
    int rounds = std::atoi(argv[4]);
    // Optional: a client certificate and the server's public certificate.
    if (argc >= 7 && vCurve_EnableClient(argv[5], argv[6]) != vErrNone) {
        std::printf("FAIL certificates\n");
        return 1;
    }
    Link link("client");
    link.setLinkSpecifier(clientSpec(0, port));
    if (link.connect() != vErrNone) {
        std::printf("FAIL connect\n");
        return 1;
    }
    std::string problem = echoRounds(link, tag, rounds);
    std::printf("%s\n", problem.empty() ? "OK" : ("FAIL " + problem).c_str());
    std::fflush(stdout);
    return problem.empty() ? 0 : 1;
}

} // namespace

class ShareProcesses : public ::testing::TestWithParam<int> {};

TEST_P(ShareProcesses, EveryReplyReachesTheAskerInOrder)
{
    const int clients = GetParam();
    const int rounds = 2000;
    Served served(0x00AB0001);
    std::vector<std::unique_ptr<fixtures::Child>> children;
    for (int c = 0; c < clients; ++c) {
        children.emplace_back(new fixtures::Child());
        ASSERT_TRUE(children.back()->Start({"/proc/self/exe", "--share-client", std::to_string(served.port),
                                            std::to_string(c + 1), std::to_string(rounds)}))
            << children.back()->Error();
    }
    for (int c = 0; c < clients; ++c) {
        std::string out, err;
        children[c]->Collect(&out, &err, 240000);
        EXPECT_EQ(children[c]->Wait(10000), 0) << "client " << c + 1 << ": " << out;
        EXPECT_EQ(out, "OK\n") << "client " << c + 1;
    }
    // And the holder is still served.
    uint8_t address = 0;
    EXPECT_EQ(served.holder.getModuleAddress(&address), vErrNone);
}

INSTANTIATE_TEST_SUITE_P(Clients, ShareProcesses, ::testing::Values(2, 8));

TEST(Share, ClientsInOneProcessShareTheDeviceThroughTheServer)
{
    Served served(0x00AB0002, ",model=21,version=2.12.4,name=Line 3 hub");
    Module module(2, uint8_t(0));
    module.setConfig(vEtherConfig());
    ASSERT_EQ(module.connectFromSpec(clientSpec(served.sim.serial, served.port)), vErrNone);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0, version = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, served.sim.serial);
    EXPECT_EQ(system.getVersion(&version), vErrNone);
    char name[65] = {};
    uint32_t length = 0;
    EXPECT_EQ(system.getName(name, sizeof name, &length), vErrNone);
    EXPECT_EQ(std::string(name, length), "Line 3 hub");
}

// Two clients write 60-byte names (three packets each) while a third keeps
// asking: a write whose packets were split by another client's would be
// refused by the device or leave a mixed name.
TEST(Share, MultiPacketWritesReachTheDeviceUninterrupted)
{
    Served served(0x00AB0003);
    Link a("a"), b("b"), c("c");
    for (Link *l : {&a, &b, &c}) {
        l->setLinkSpecifier(clientSpec(0, served.port));
        ASSERT_EQ(l->connect(), vErrNone);
    }
    // One of them joins its packets into blocks: the stream still sends one
    // frame per packet.
    b.enablePooledPackets(true);
    std::atomic<bool> done{false};
    std::string cProblem;
    std::thread asker([&] {
        for (uint8_t round = 0; !done && cProblem.empty(); ++round)
            cProblem = echoRounds(c, 3, 5);
    });
    auto writer = [&](Link &l, char letter, std::string *problem) {
        std::string text(60, letter);
        for (int i = 0; i < 40 && problem->empty(); ++i) {
            uei u{};
            u.module = 2;
            u.command = 3;
            u.option = 0x80 | 32;
            u.specifier = 0x20;
            u.type = ueiTypeBytes;
            u.v.bytes.data = reinterpret_cast<uint8_t *>(&text[0]);
            u.v.bytes.length = uint32_t(text.size());
            if (l.sendUEI(u) != vErrNone) {
                *problem = "send failed";
                break;
            }
            uei ack{};
            ack.module = 2;
            ack.command = 3;
            ack.option = 0xC0 | 32;
            ack.specifier = 0;
            if (l.receiveUEI(2, 3, 0xC0 | 32, 0, &ack) != vErrNone)
                *problem = "no acknowledgement at write " + std::to_string(i);
            else if (ack.specifier & 0x80)
                *problem = "refused at write " + std::to_string(i) + " with " + std::to_string(ack.v.byteVal);
        }
    };
    std::string aProblem, bProblem;
    std::thread ta(writer, std::ref(a), 'A', &aProblem);
    std::thread tb(writer, std::ref(b), 'B', &bProblem);
    ta.join();
    tb.join();
    done = true;
    asker.join();
    EXPECT_EQ(aProblem, "");
    EXPECT_EQ(bProblem, "");
    EXPECT_EQ(cProblem, "");
    std::string name = served.sim.status()["name"];
    EXPECT_TRUE(name == std::string(60, 'A') || name == std::string(60, 'B')) << name;
}

TEST(Share, ForceRouteFromAClientNeverReachesTheDevice)
{
    Served served(0x00AB0004);
    int before = served.sim.status()["counters"]["force_route_on"].get<int>() +
                 served.sim.status()["counters"]["force_route_off"].get<int>();
    {
        Link client("client");
        client.setLinkSpecifier(clientSpec(0, served.port));
        // A client link's start and stop send force-route themselves.
        ASSERT_EQ(client.connect(), vErrNone);
        EXPECT_EQ(vLink_ForceRoute(client.getLinkId(), true), vErrNone);
        EXPECT_EQ(echoRounds(client, 9, 3), "");  // behind the force-route: still served
    }
    int after = served.sim.status()["counters"]["force_route_on"].get<int>() +
                served.sim.status()["counters"]["force_route_off"].get<int>();
    EXPECT_EQ(after, before);
}

TEST(Share, ServerCreationTakesModuleAddressAndModelFromTheDevice)
{
    SimOverTcp sim(0x00AB0005, ",model=21,address=6");
    uint32_t real = vLink_CreateTCPIP(sim.serial, htonl(INADDR_LOOPBACK), sim.port());
    ASSERT_NE(real, 0u);
    uint16_t port = 0;
    uint32_t interface = 0;
    uint32_t client = vLink_CreateServer(real, &port, &interface, true);
    ASSERT_NE(client, 0u);
    EXPECT_EQ(interface, htonl(INADDR_LOOPBACK));
    uint8_t address = 0, model = 0;
    EXPECT_EQ(_vLink_GetModuleAddress(client, &address), vErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(_vLink_GetModel(client, address, &model), vErrNone);
    EXPECT_EQ(model, 21);
    // The client link owns the device link: destroying it takes both.
    EXPECT_EQ(vLink_Destroy(&client), vErrNone);
    EXPECT_EQ(sLookupEntryByID(real), nullptr);
}

TEST(Share, ServerCreationAgainstASilentDeviceFailsAndLeavesTheLinkAsItWas)
{
    LoopbackListener silent;  // accepts and never answers
    uint32_t real = vLink_CreateTCPIP(0x00AB0006, htonl(INADDR_LOOPBACK), silent.port);
    ASSERT_NE(real, 0u);
    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(vLink_CreateServer(real, &port, &interface, true), 0u);
    linkTableEntry *entry = sLookupEntryByID(real);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(sGetServer(entry), nullptr);
    EXPECT_EQ(sGetUseCount(entry), 1);
    EXPECT_EQ(vLink_Destroy(&real), vErrNone);
}

TEST(Share, ClientWithAReferenceSharesItAndAnUnknownReferenceFails)
{
    Served served(0x00AB0007);
    uint32_t client = vLink_CreateClient(htonl(INADDR_LOOPBACK), served.port, 0);
    ASSERT_NE(client, 0u);
    EXPECT_EQ(vLink_CreateClient(htonl(INADDR_LOOPBACK), served.port, client), client);
    EXPECT_EQ(sGetUseCount(sLookupEntryByID(client)), 2);
    EXPECT_EQ(vLink_CreateClient(htonl(INADDR_LOOPBACK), served.port, 999999), 0u);
    uint32_t second = client;
    EXPECT_EQ(vLink_Destroy(&second), vErrNone);
    EXPECT_EQ(vLink_Destroy(&client), vErrNone);
    EXPECT_EQ(sLookupEntryByID(served.holder.getLinkId()) != nullptr, true);
}

TEST(Share, DestroyingTheLastClientTearsEverythingDownAndLeavesNoThread)
{
    size_t before = threadCount();
    {
        Served served(0x00AB0008);
        Link client("client");
        client.setLinkSpecifier(clientSpec(0, served.port));
        ASSERT_EQ(client.connect(), vErrNone);
        EXPECT_EQ(echoRounds(client, 1, 10), "");
        EXPECT_GT(threadCount(), before);
    }
    EXPECT_EQ(threadCount(), before);
}

namespace {

bool sIsStream(const vPacket *p, void *)
{
    return Link::isStreamPacket(p);
}

} // namespace

// Streams go only to the client that enabled them, and in batches that the
// device's heartbeats close.
TEST(Share, StreamsReachOnlySubscribersBatchedToTheNextHeartbeat)
{
    Served served(0x00AB0009, ",heartbeat=400");
    Link subscriber("subscriber"), other("other");
    for (Link *l : {&subscriber, &other}) {
        l->setLinkSpecifier(clientSpec(0, served.port));
        ASSERT_EQ(l->connect(), vErrNone);
    }
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(subscriber.registerStreamCallback(
                  2, 3, 27, 0, true,
                  [&](const vPacket *, void *) -> uint8_t {
                      std::lock_guard<std::mutex> hold(m);
                      arrivals.push_back(std::chrono::steady_clock::now());
                      return 0;
                  },
                  nullptr),
              vErrNone);
    EXPECT_EQ(echoRounds(other, 2, 3), "");
    ASSERT_TRUE(fixtures::WaitUntil([&] {
        std::lock_guard<std::mutex> hold(m);
        return arrivals.size() >= 60;
    }, 20000));
    subscriber.registerStreamCallback(2, 3, 27, 0, false, nullptr, nullptr);
    // Samples come every 20 ms, batches every 400 ms: far fewer bursts than samples.
    std::lock_guard<std::mutex> hold(m);
    int bursts = 1;
    for (size_t i = 1; i < arrivals.size(); ++i)
        if (arrivals[i] - arrivals[i - 1] > std::chrono::milliseconds(100))
            ++bursts;
    EXPECT_LT(bursts * 5, int(arrivals.size())) << arrivals.size() << " samples in " << bursts << " bursts over "
        << std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.back() - start).count() << " ms";
    EXPECT_EQ(vLink_GetFirst(other.getLinkId(), sIsStream, nullptr), nullptr);
}

namespace {

std::atomic<int> gInterrupts{0};

void sCountInterrupt(int)
{
    ++gInterrupts;
}

} // namespace

// Ctrl-C in a process that holds a server: the application's own handler
// sees it once, also when czmq's handler was put in place and caught it in
// one of the server's threads; teardown then still ends.
TEST(Share, CtrlCInAProcessHoldingAServerReachesTheApplicationOnce)
{
    struct sigaction mine {};
    mine.sa_handler = sCountInterrupt;
    struct sigaction old {};
    sigaction(SIGINT, &mine, &old);
    {
        Served served(0x00AB000A);
        gInterrupts = 0;
        kill(getpid(), SIGINT);
        EXPECT_TRUE(fixtures::WaitUntil([] { return gInterrupts.load() >= 1; }, 5000));
        // What czmq's own handler does when it catches Ctrl-C (an
        // application using czmq directly may have it in place).
        zsys_interrupted = 1;
        // One of the threads notices at its next wake (at most a second).
        EXPECT_TRUE(fixtures::WaitUntil([] { return gInterrupts.load() >= 2; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(gInterrupts.load(), 2);
        uint8_t address = 0;
        EXPECT_EQ(served.holder.getModuleAddress(&address), vErrNone);
    }
    zsys_interrupted = 0;
    sigaction(SIGINT, &old, nullptr);
}

// A client written with Debian's python3-zmq from the documented wire format.
TEST(Share, AnIndependentClientDrivesTheWireFormat)
{
    if (access("/usr/bin/python3", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import zmq' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-zmq is not installed (make deps)";
    Served served(0x00AB000B, ",model=21");
    fixtures::Child python;
    fixtures::SpawnOptions options;
    options.capture_err = true;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", fixtures::SourceDir() + "/tests/device/share_client.py",
                              std::to_string(served.port), "00AB000B", "21"},
                             options));
    std::string out, err;
    EXPECT_TRUE(python.Collect(&out, &err, 60000));
    EXPECT_EQ(python.Wait(5000), 0) << err;
    EXPECT_EQ(out, "OK\n") << err;
    // The holder is still served.
    EXPECT_EQ(echoRounds(served.holder, 7, 3), "");
}

// Misbehaving clients on raw sockets: one that vanishes mid-request, one
// that floods, one that sends malformed messages. A well-behaved client is
// served all along and after.
TEST(Share, MisbehavingClientsLeaveTheServerServingTheOthers)
{
    Served served(0x00AB000C);
    Link good("good");
    good.setLinkSpecifier(clientSpec(0, served.port));
    ASSERT_EQ(good.connect(), vErrNone);
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(served.port);

    // Vanishes with its requests still queued at the server.
    {
        zsock_t *gone = zsock_new_dealer(endpoint.c_str());
        ASSERT_NE(gone, nullptr);
        for (int i = 0; i < 20; ++i) {
            uint8_t echo[5] = {2, 3, kEcho, 0xEE, uint8_t(i)};
            zmq_send(zsock_resolve(gone), echo, sizeof echo, 0);
        }
        zsock_set_linger(gone, 1000);
        zsock_destroy(&gone);
    }
    EXPECT_EQ(echoRounds(good, 1, 20), "");

    // Malformed: empty, short, long, lying length bytes, several frames.
    {
        zsock_t *bad = zsock_new_dealer(endpoint.c_str());
        ASSERT_NE(bad, nullptr);
        std::vector<std::string> frames = {"", std::string(1, '\2'), std::string(31, '\2'), std::string(200, '\x55'),
                                           std::string("\x02\x05\x17", 3), std::string("\x02\x00\x17\x17", 4)};
        for (const std::string &f : frames)
            zmq_send(zsock_resolve(bad), f.data(), f.size(), 0);
        zmq_send(zsock_resolve(bad), "\x02\x01\x17", 3, ZMQ_SNDMORE);
        zmq_send(zsock_resolve(bad), "\x02\x01\x17", 3, 0);
        EXPECT_EQ(echoRounds(good, 2, 20), "");
        zmq_pollitem_t item = {zsock_resolve(bad), 0, ZMQ_POLLIN, 0};
        EXPECT_EQ(zmq_poll(&item, 1, 300), 0) << "a malformed message was answered";
        zsock_destroy(&bad);
    }

    // Floods without reading its replies.
    {
        zsock_t *flood = zsock_new_dealer(endpoint.c_str());
        ASSERT_NE(flood, nullptr);
        std::atomic<bool> stop{false};
        std::thread flooder([&] {
            uint8_t echo[5] = {2, 3, kEcho, 0xFF, 0};
            for (int i = 0; i < 20000 && !stop; ++i)
                zmq_send(zsock_resolve(flood), echo, sizeof echo, ZMQ_DONTWAIT);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(echoRounds(good, 3, 100), "");
        stop = true;
        flooder.join();
        zsock_destroy(&flood);
    }
    EXPECT_EQ(echoRounds(good, 4, 20), "");
}

// CURVE, opted into: a client with an allowed key is served, one with
// another key or none is not, and the holder's own client link gets in.
TEST(Share, CurveLetsInOnlyClientsWithAnAllowedKey)
{
    fixtures::TempDir dir;
    std::string serverDir = dir / "share";
    ASSERT_EQ(mkdir(serverDir.c_str(), 0700), 0);
    ASSERT_EQ(vCurve_EnableServer(serverDir.c_str()), vErrNone);
    zcert_t *good = zcert_new();
    zcert_t *wrong = zcert_new();
    ASSERT_EQ(zcert_save(good, (dir / "good").c_str()), 0);
    ASSERT_EQ(zcert_save_public(good, (serverDir + "/clients/good").c_str()), 0);
    ASSERT_EQ(zcert_save(wrong, (dir / "wrong").c_str()), 0);
    zcert_destroy(&good);
    zcert_destroy(&wrong);
    {
        Served served(0x00AB000D);
        EXPECT_EQ(echoRounds(served.holder, 1, 5), "");
        struct Case {
            std::string name;
            std::vector<std::string> keys;
            bool served;
        } cases[] = {
            {"allowed key", {dir / "good", serverDir + "/server"}, true},
            {"another key", {dir / "wrong", serverDir + "/server"}, false},
            {"no key", {}, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            fixtures::Child child;
            std::vector<std::string> argv{"/proc/self/exe", "--share-client", std::to_string(served.port), "2", "20"};
            argv.insert(argv.end(), c.keys.begin(), c.keys.end());
            ASSERT_TRUE(child.Start(argv));
            std::string out, err;
            child.Collect(&out, &err, 60000);
            EXPECT_EQ(child.Wait(10000), c.served ? 0 : 1) << out;
            EXPECT_EQ(out.rfind(c.served ? "OK" : "FAIL no reply to request 0", 0), 0u) << out;
        }
    }
    vCurve_Reset();
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--share-client") == 0)
        return clientMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
