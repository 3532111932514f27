// The link server against corvantis-sim over TCP loopback, each figure
// beside the direct link's in the same run:
//   - round trip of a 4-byte UEI get (the serial number) through a client
//     link (client -> server -> device -> back) beside the direct link's;
//   - requests per second with 1, 4 and 8 clients at once beside one direct
//     link's rate;
//   - CPU time of an idle server with 8 connected clients beside that of an
//     idle direct link, per second.
#include "bench/roundtrip.h"
#include "common/vLink.h"
#include "device/Link.h"
#include "tests/support/sim_process.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>


namespace {

using bench::Clock;
using bench::median;
using bench::usSince;

bool roundTrip(uint32_t linkId)
{
    return bench::serialRoundTrip(linkId, 2000);
}

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Requests per second of count links asking at once, each rounds times.
double rate(const std::vector<uint32_t> &links, int rounds)
{
    std::atomic<bool> ok{true};
    Clock::time_point t0 = Clock::now();
    std::vector<std::thread> threads;
    for (uint32_t id : links)
        threads.emplace_back([&, id] {
            for (int i = 0; i < rounds; ++i)
                if (!roundTrip(id))
                    ok = false;
        });
    for (std::thread &t : threads)
        t.join();
    double s = usSince(t0) / 1e6;
    return ok ? double(links.size()) * rounds / s : 0;
}

} // namespace

int main()
{
    fixtures::SimProcess sim;
    if (!sim.Start({"--device", "serial=0x00BE0001", "--device", "serial=0x00BE0002"})) {
        std::fprintf(stderr, "bench_share: %s\n", sim.Error().c_str());
        return 1;
    }
    uint32_t direct = vLink_CreateTCPIP(0x00BE0001, htonl(INADDR_LOOPBACK), sim.Port("tcp:00BE0001"));
    uint32_t real = vLink_CreateTCPIP(0x00BE0002, htonl(INADDR_LOOPBACK), sim.Port("tcp:00BE0002"));
    uint16_t port = 0;
    uint32_t interface = 0;
    uint32_t served = real ? vLink_CreateServer(real, &port, &interface, true) : 0;
    if (direct == 0 || served == 0) {
        std::fprintf(stderr, "bench_share: cannot connect\n");
        return 1;
    }
    for (int i = 0; i < 300; ++i)
        if (!roundTrip(direct) || !roundTrip(served)) {
            std::fprintf(stderr, "bench_share: no reply\n");
            return 1;
        }

    const int kRounds = 3000;
    std::vector<double> d, s;
    for (int i = 0; i < kRounds; ++i) {
        Clock::time_point t0 = Clock::now();
        roundTrip(direct);
        d.push_back(usSince(t0));
        t0 = Clock::now();
        roundTrip(served);
        s.push_back(usSince(t0));
    }
    double dm = median(d), sm = median(s);
    std::printf("BENCH share_uei_get_rtt_p50 %.1f us floor %.1f us ratio %.2f\n", sm, dm, sm / dm);

    std::vector<uint32_t> clients{served};
    for (int i = 1; i < 8; ++i)
        clients.push_back(vLink_CreateClient(interface, port, 0));
    for (uint32_t c : clients)
        if (c == 0 || !roundTrip(c))
            return 1;
    double directRate = rate({direct}, 2000);
    for (size_t n : {size_t(1), size_t(4), size_t(8)}) {
        double r = rate(std::vector<uint32_t>(clients.begin(), clients.begin() + long(n)), 2000 / int(n) + 200);
        std::printf("BENCH share_throughput_%zu_clients %.0f req/s floor %.0f req/s ratio %.2f\n", n, r, directRate,
                    directRate > 0 ? r / directRate : 0);
    }

    // Idle: the 8 client links and the server stay connected; nothing asks.
    double c0 = cpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double busy = (cpuMs() - c0) / 3;
    for (size_t i = 1; i < clients.size(); ++i)
        vLink_Destroy(&clients[i]);
    vLink_Destroy(&served);  // takes the server and its device link along
    c0 = cpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double floor = (cpuMs() - c0) / 3;
    std::printf("BENCH share_idle_cpu_8_clients %.2f ms/s floor %.2f ms/s ratio %.2f\n", busy, floor,
                floor > 0 ? busy / floor : 0);
    vLink_Destroy(&direct);
    return 0;
}
