// The link server's decisions on client frames: parsing, subscription,
// UEI-bytes pooling and its ageing, the force-route blacklist.
#include "common/vServerFrontend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one link frame as address, length, data, where the length byte is the data size. For
// example, frame(2, {23}) gives {2, 1, 23}, and frame(2, 28 bytes) gives 30 bytes.
Bytes frame(uint8_t address, const Bytes &data)
{
    Bytes f;
    f.reserve(2 + data.size());
    f.push_back(address);
    f.push_back(uint8_t(data.size()));
    for (uint8_t b : data)
        f.push_back(b);
    return f;
}

// A UEI bytes set chunk: command 3, option 0x80|32, specifier 0x20, payload, trailer.
Bytes chunk(size_t payload, uint8_t sequence, bool more, uint8_t fill = 0x41)
{
    // The option 0x80|32 makes this a set of option 32 with specifier 0x20. A chunk of 24 payload
    // bytes is 3 + 24 + 1 = 28 data bytes, so its frame is 30 bytes long.
    Bytes d{3, 0x80 | 32, 0x20};
    for (size_t i = 0; i < payload; ++i)
        d.push_back(fill);
    // The trailer keeps the low 7 bits of the sequence and sets the top bit while more chunks
    // follow. For example, sequence 1 with more gives 0x81, and sequence 2 without more gives
    // 0x02.
    d.push_back(uint8_t((sequence & 0x7F) | (more ? 0x80 : 0)));
    return frame(2, d);
}

// Gives each test its own frontend, destroyed when the test ends. Every call to handle also checks
// that the frontend itself returned vErrNone, so a rejected frame shows only in the decision's
// fields.
struct Frontend {
    vServerFrontend *fe = vServerFrontend_Create();
    ~Frontend() { vServerFrontend_Destroy(&fe); }
    vServerDecision handle(const std::string &id, const Bytes &f, uint32_t now = 0)
    {
        vServerDecision d;
        EXPECT_EQ(vServerFrontend_Handle(fe, id, f.data(), f.size(), now, &d), vErrNone);
        return d;
    }
};

std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

} // namespace

// Accepted frames here are exactly 2 bytes longer than their length byte. The 31-zero case has
// length byte 0, so its size does not match either.
TEST(ServerFrontend, FramesThatAreNotOnePacketAreDiscarded)
{
    Frontend f;
    struct Case {
        const char *what;
        Bytes bytes;
        bool bad;
    } cases[] = {
        {"empty", {}, true},
        {"one byte", {2}, true},
        {"length byte past the frame", {2, 3, 1, 2}, true},
        {"length byte short of the frame", {2, 1, 1, 2}, true},
        {"31 bytes", Bytes(31, 0), true},
        {"sync probe", {173, 0}, false},
        {"one data byte", {2, 1, 23}, false},
        {"28 data bytes", frame(2, Bytes(28, 23)), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vServerDecision d = f.handle("a", c.bytes);
        EXPECT_EQ(d.bad, c.bad);
        // A good frame goes to the device as one frame and leaves a waiter for its reply. A bad
        // one is neither sent nor waited on.
        EXPECT_EQ(d.toDevice.size(), c.bad ? 0u : 1u);
        EXPECT_EQ(d.addWaiter, !c.bad);
    }
}

TEST(ServerFrontend, ForceRouteIsBlockedAndOtherRequestsPass)
{
    Frontend f;
    // Address 175 is refused outright: nothing goes to the device and no waiter is added.
    vServerDecision d = f.handle("a", {175, 1, 1});
    EXPECT_TRUE(d.blocked);
    EXPECT_TRUE(d.toDevice.empty());
    EXPECT_FALSE(d.addWaiter);
    // Also when it would fit into the sender's pool (found by the fuzzer).
    f.handle("a", chunk(24, 0, true));
    // Even with the sender's pool open, the blocked frame must not be pooled and flushed with the
    // chunks. The check on the flushed pair below proves it.
    d = f.handle("a", {175, 1, 0x81});
    EXPECT_TRUE(d.blocked);
    d = f.handle("a", chunk(12, 1, false));
    ASSERT_EQ(d.toDevice.size(), 2u);
    for (const std::string &frame : d.toDevice)
        EXPECT_NE(uint8_t(frame[0]), 175);
    // An ordinary get frame (command 3, option 0x47) passes unchanged, with a waiter.
    d = f.handle("a", {2, 3, 3, 0x47, 0x20});
    EXPECT_FALSE(d.blocked);
    ASSERT_EQ(d.toDevice.size(), 1u);
    EXPECT_EQ(d.toDevice[0], str({2, 3, 3, 0x47, 0x20}));
    EXPECT_TRUE(d.addWaiter);
}

TEST(ServerFrontend, StreamEnableSubscribesAndStillGoesToTheDevice)
{
    Frontend f;
    // Command 93 with option 0x81 and a payload after the specifier sets subscribe. The frame is
    // still forwarded with a waiter, because the device answers it too.
    vServerDecision d = f.handle("a", frame(2, {93, 0x81, 0x20, 2, 3, 27, 0}));
    EXPECT_TRUE(d.subscribe);
    EXPECT_EQ(d.toDevice.size(), 1u);
    EXPECT_TRUE(d.addWaiter);
    // Another option of the stream command is no subscription.
    EXPECT_FALSE(f.handle("a", frame(2, {93, 0x82, 0x20, 2, 3, 27, 0})).subscribe);
    // The same option with nothing after the specifier does not subscribe.
    EXPECT_FALSE(f.handle("a", frame(2, {93, 0x81, 0x20})).subscribe);
}

TEST(ServerFrontend, AMultiPacketWriteIsPooledAndSentInOneRunWithOneWaiter)
{
    Frontend f;
    vServerDecision d = f.handle("a", chunk(24, 0, true));
    EXPECT_TRUE(d.toDevice.empty());
    EXPECT_FALSE(d.addWaiter);
    // Another client's request passes at once, between the pooled packets.
    d = f.handle("b", {2, 1, 23});
    EXPECT_EQ(d.toDevice.size(), 1u);
    EXPECT_TRUE(d.addWaiter);
    d = f.handle("a", chunk(24, 1, true));
    EXPECT_TRUE(d.toDevice.empty());
    // The chunk without the more bit flushes the pool. All three frames go out in order with one
    // waiter, and the pool is then removed.
    d = f.handle("a", chunk(12, 2, false));
    ASSERT_EQ(d.toDevice.size(), 3u);
    EXPECT_TRUE(d.addWaiter);
    EXPECT_EQ(d.toDevice[0], str(chunk(24, 0, true)));
    EXPECT_EQ(d.toDevice[1], str(chunk(24, 1, true)));
    EXPECT_EQ(d.toDevice[2], str(chunk(12, 2, false)));
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 0u);
}

TEST(ServerFrontend, SinglePacketWritesAndStrayContinuationsAreNotPooled)
{
    Frontend f;
    // Sequence 0 without the more bit is a whole write in one packet: it is forwarded with a
    // waiter and not pooled.
    vServerDecision d = f.handle("a", chunk(10, 0, false));
    EXPECT_EQ(d.toDevice.size(), 1u);
    EXPECT_TRUE(d.addWaiter);
    // A continued packet that starts no pool gets no reply from the device:
    // it must not leave a waiter behind to take someone else's reply.
    d = f.handle("a", chunk(24, 5, true));
    EXPECT_EQ(d.toDevice.size(), 1u);
    EXPECT_FALSE(d.addWaiter);
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 0u);
}

TEST(ServerFrontend, AnOutOfSequencePacketIsDroppedAndAFreshStartReplacesThePool)
{
    Frontend f;
    f.handle("a", chunk(24, 0, true));
    // Sequence 3 after 0 skips 1 and 2. It is dropped without a waiter, and the open pool
    // survives, as the count of 1 shows.
    vServerDecision d = f.handle("a", chunk(12, 3, false));
    EXPECT_TRUE(d.toDevice.empty());
    EXPECT_FALSE(d.addWaiter);
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 1u);
    // The client gave up and writes again from the start.
    f.handle("a", chunk(24, 0, true, 0x42));
    d = f.handle("a", chunk(12, 1, false, 0x42));
    ASSERT_EQ(d.toDevice.size(), 2u);
    EXPECT_EQ(d.toDevice[0], str(chunk(24, 0, true, 0x42)));
}

TEST(ServerFrontend, AnAbandonedPoolAgesOnTimeWithoutOtherTraffic)
{
    Frontend f;
    f.handle("gone", chunk(24, 0, true), 1000);
    // One millisecond short of vSERVER_POOL_AGE_MS since the pool's first packet, the pool is
    // kept. At exactly that age, it is removed.
    vServerFrontend_Age(f.fe, 1000 + vSERVER_POOL_AGE_MS - 1);
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 1u);
    vServerFrontend_Age(f.fe, 1000 + vSERVER_POOL_AGE_MS);
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 0u);
    // The clock may come round.
    f.handle("gone", chunk(24, 0, true), 0xFFFFFF00u);
    vServerFrontend_Age(f.fe, 0xFFFFFF00u + 10);
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 1u);
    vServerFrontend_Age(f.fe, uint32_t(0xFFFFFF00u + vSERVER_POOL_AGE_MS));
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 0u);
}

TEST(ServerFrontend, AStalePoolIsCleanedByItsTimeToLiveInArrivals)
{
    Frontend f;
    f.handle("gone", chunk(24, 0, true));
    // Every UEI payload packet that arrives ages every pool by one.
    for (int i = 0; i < vSERVER_POOL_TTL; ++i)
        f.handle("busy", chunk(10, 0, false));
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 1u);
    f.handle("busy", chunk(10, 0, false));
    EXPECT_EQ(vServerFrontend_PoolCount(f.fe), 0u);
}
