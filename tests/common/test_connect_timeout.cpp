// A TCP connect to a device address whose packets are dropped ends within a
// few seconds, not the kernel's two minutes of SYN retries. The address lies
// on a veth pair of this test's own namespace, with a neighbour entry no
// interface owns: the SYN goes out and nothing ever answers.
#include "common/vLink.h"
#include "common/vStream.h"
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

const char *kSilentAddress = "192.0.2.99";

class DroppedAddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETNS_LOCAL_PAIR_REQUIRED();
        static const bool ready =
            netns::run("ip neigh replace 192.0.2.99 lladdr 02:00:00:00:00:99 dev veth0 nud permanent");
        if (!ready)
            GTEST_SKIP() << "cannot add a neighbour entry for " << kSilentAddress;
    }

    // Seconds f took.
    template <typename F>
    static double Timed(F f)
    {
        auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

TEST_F(DroppedAddress, SocketStreamGivesUpWithinItsBound)
{
    vStream *s = nullptr;
    vErr err = vErrNone;
    double took = Timed([&] { err = vStream_CreateSocket(netns::ipv4(kSilentAddress), 7000, &s); });
    EXPECT_EQ(err, vErrResource);
    EXPECT_EQ(s, nullptr);
    // A hang bound only: the connect waits about 3 s.
    EXPECT_LT(took, 30.0);
}

TEST_F(DroppedAddress, TCPLinkCreationFailsWithinItsBound)
{
    uint32_t link = 1;
    double took = Timed([&] { link = vLink_CreateTCPIP(0x0012ABCD, netns::ipv4(kSilentAddress), 7000); });
    EXPECT_EQ(link, 0u);
    EXPECT_LT(took, 30.0);
}

} // namespace

int main(int argc, char **argv) { return netns::main(argc, argv); }
