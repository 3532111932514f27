// The printed forms of command results: device lists, build lists,
// fingerprints and tokens.
#include "app/Output.h"
#include "common/vDefs.h"
#include "recording_display.h"
#include "sample_device.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

// Pads text on the right with spaces up to width and returns longer text unchanged, so "ab" at
// width 4 becomes "ab  ". Model names come from vDefs_GetModelName, so the expected model column
// is built from that name rather than written out.
std::string Padded(const char *text, size_t width)
{
    std::string s = text;
    return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}

// Only types 1 (USB) and 2 (TCP/IP) get a named title. 0, 3 and 255 check both sides of that range
// fall to "Unknown". An empty list still prints the title, followed by the no-devices line and
// nothing on the error channel.
TEST(DeviceList, TitlesAndEmptyLists)
{
    const struct {
        uint32_t type;
        const char *title;
    } cases[] = {{1, "Discovered Devices: (USB)"},
                 {2, "Discovered Devices: (TCPIP)"},
                 {0, "Discovered Devices: (Unknown)"},
                 {3, "Discovered Devices: (Unknown)"},
                 {255, "Discovered Devices: (Unknown)"}};
    for (const auto &c : cases) {
        RecordingDisplay d;
        _display_device_list(d, {}, c.type);
        EXPECT_EQ(d.infos, (std::vector<std::string>{c.title, "    No devices found."}));
        EXPECT_TRUE(d.errors.empty());
    }
}

TEST(DeviceList, OneLinePerDeviceInTheFormOfItsTransport)
{
    // The module, router and firmware columns in the expected lines are what Device fills in,
    // since the test sets only the fields that differ.
    DeviceInfo usb = Device(1, 0x40F5849A, 13);
    usb.device_name = "bench A";
    DeviceInfo busy = Device(1, 0x2181F0EE, 4);
    // A nonzero error replaces every column after the serial with the bracketed error text,
    // including its code.
    busy.error = 5;
    DeviceInfo network = Device(2, 0xD272031D, 17);
    network.device_name = "router";
    // inet_addr returns the address in network byte order, and the list prints it back as dotted
    // text.
    uint32_t address = inet_addr("192.0.2.17"); // network byte order, as discovery stores it
    network.spec.transport.ip.address = address;
    // Held by another program over TCP/IP: the same line as over USB.
    DeviceInfo busy_network = Device(2, 0x00C0FFEE, 21);
    busy_network.spec.transport.ip.address = address;
    busy_network.error = 25;
    // A model number with no name prints "Unknown". A six-digit patch widens the version text, and
    // build 0 stays right-aligned in its ten-wide field.
    DeviceInfo unknown_model = Device(1, 0x00000001, 99);
    unknown_model.patch = 123456;
    unknown_model.build = 0;

    RecordingDisplay d;
    // This list has type 1, yet the network device in it still shows its bracketed address while
    // the header has no IP column.
    _display_device_list(d, {usb, busy, network, unknown_model}, 1);
    const std::vector<std::string> expected = {
        "Discovered Devices: (USB)",
        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
        "    40F5849A  02       A0      " + Padded(vDefs_GetModelName(13), 12) + "   2.12.4 (  99528558)         bench A",
        "    2181F0EE  [Error (5): Device in use. Close all other Velquire associated applications.]",
        "    D272031D  02       A0      " + Padded(vDefs_GetModelName(17), 12) +
            "   2.12.4 (  99528558)        [192.0.2.17]       router",
        "    00000001  02       A0      Unknown        2.12.123456 (         0)         ",
    };
    EXPECT_EQ(d.infos, expected);

    // In a TCP/IP list the header gains an "[IP address]" column. The network device's line is
    // identical to its line in the USB list.
    RecordingDisplay tcp;
    _display_device_list(tcp, {network, busy_network}, 2);
    ASSERT_EQ(tcp.infos.size(), 4u);
    EXPECT_EQ(tcp.infos[1], "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
                            "Device Name");
    EXPECT_EQ(tcp.infos[2], expected[4]);
    EXPECT_EQ(tcp.infos[3],
              "    00C0FFEE  [Error (25): Device in use. Close all other Velquire associated applications.]");
}

TEST(BuildListOutput, EmptyAndFilledLists)
{
    RecordingDisplay empty;
    // An empty list is a single line, with the serial as eight hex digits.
    _display_builds(empty, {}, 0x40F5849A);
    EXPECT_EQ(empty.infos, std::vector<std::string>{"No builds found for device [40F5849A]"});

    // Newest version first (numbers, not text), columns cut to fifteen characters.
    RecordingDisplay d;
    // Versions are compared part by part as numbers: 10.0.0 > 2.100.3 > 2.12.4 > 2.9.40, whereas
    // text order would put 2.9.40 first. The 19-digit build is cut to its first 15 characters.
    // Serial 0xF5849A prints zero-padded as 00F5849A.
    _display_builds(d,
                    {{"99528558", "2.12.4"}, {"1234567890123456789", "2.100.3"}, {"100", "10.0.0"}, {"7", "2.9.40"}},
                    0xF5849A);
    EXPECT_EQ(d.infos, (std::vector<std::string>{
                           "Build List for device [00F5849A]:\n",
                           "Build          \tVersion        ",
                           "100            \t10.0.0         ",
                           "123456789012345\t2.100.3        ",
                           "99528558       \t2.12.4         ",
                           "7              \t2.9.40         ",
                       }));
}

TEST(FingerprintAndToken, PrintedForms)
{
    RecordingDisplay d;
    // Each of the four words prints as eight upper-case hex digits, zero-padded, inside spaced
    // brackets.
    _display_fingerprint(d, Fingerprint{0x1, 0xDEADDEAD, 0xABCDEF, 0});
    _display_jwt(d, "aa.bb.cc");
    _display_jwt(d, "%s%n"); // the token is data, never a format
    EXPECT_EQ(d.infos, (std::vector<std::string>{"[ 00000001 DEADDEAD 00ABCDEF 00000000 ]", "aa.bb.cc", "%s%n"}));
}

// A compiler date pads a one-digit day with a space. The formatter turns "Dec  1" into "Dec 01",
// so the build date is always eleven characters long.
TEST(VersionLine, CompilerDateBecomesTheTwoDigitDayForm)
{
    EXPECT_EQ(_format_compiler_date("May 26 2026"), "May 26 2026");
    EXPECT_EQ(_format_compiler_date("Dec  1 2026"), "Dec 01 2026");
    RecordingDisplay d;
    _display_app_version(d);
    ASSERT_EQ(d.infos.size(), 1u);
    EXPECT_EQ(d.infos[0], std::string("Updater (Version: 2.12.4 ") + _build_date() + ")");
    EXPECT_EQ(strlen(_build_date()), strlen("May 26 2026"));
}

} // namespace
