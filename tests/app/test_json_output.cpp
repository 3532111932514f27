// The --json forms of command results (device records and lists, build
// lists, fingerprints, the document of a run) and the JSON display's
// progress lines and message streams.
#include "app/JSON_Display.h"
#include "app/JsonOutput.h"
#include "sample_device.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

// Each case checks the whole one-line dump, so key order matters as well as values. Type 1 renders
// as "USB", 2 as "TCPIP", and 9 as "UNKNOWN". The address is null unless the link is TCPIP. The
// error is null unless it is set, and then it carries both its code and its name.
TEST(JsonDevices, EveryFieldOfTheListLinePlusLinkTypeAndError)
{
    auto named = [](DeviceInfo d, const char *name) {
        d.device_name = name;
        return d;
    };
    auto failed = [](DeviceInfo d, int32_t error) {
        d.error = error;
        return d;
    };
    // TCP/IP: the address bytes in the order discovery stores them.
    auto at_192_0_2_7 = [](DeviceInfo d) {
        // The four raw transport bytes come out dotted in this same order.
        const uint8_t address[4] = {192, 0, 2, 7};
        memcpy(d.spec.transport.raw, address, 4);
        // Shows that the patch number is printed in full in the version, giving "2.12.300".
        d.patch = 300;
        return d;
    };
    const struct {
        DeviceInfo device;
        const char *json;
    } cases[] = {
        {named(Device(1, 0x40F5849A, 13), "bench A"), R"({"serial":"40F5849A","link":"USB","module":2,"router":160,"model":"Hub 4 Pro","model_number":13,)"
              R"("version":"2.12.4","build":99528558,"address":null,"name":"bench A","error":null})"},
        {failed(Device(1, 0x2181F0EE, 4), 25), R"({"serial":"2181F0EE","link":"USB","module":2,"router":160,"model":"Hub 4","model_number":4,)"
               R"("version":"2.12.4","build":99528558,"address":null,"name":"",)"
               R"("error":{"code":25,"text":"vErrConnection"}})"},
        {at_192_0_2_7(Device(2, 0xD272031D, 17)), R"({"serial":"D272031D","link":"TCPIP","module":2,"router":160,"model":"Link Router","model_number":17,)"
                  R"("version":"2.12.300","build":99528558,"address":"192.0.2.7","name":"","error":null})"},
        {Device(9, 0x1, 250), R"({"serial":"00000001","link":"UNKNOWN","module":2,"router":160,"model":"Unknown",)"
                  R"("model_number":250,"version":"2.12.4","build":99528558,"address":null,"name":"","error":null})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_json_device(c.device).dump(), c.json);
}

// Devices keep the order they are given in, with serial 2 before 1 and no sorting. A router of 0
// gives null.
TEST(JsonDevices, ListKeepsDiscoveryOrderTitleAndRouter)
{
    std::vector<DeviceInfo> devices = {Device(1, 0x2, 13), Device(1, 0x1, 13)};
    nlohmann::ordered_json list = _json_device_list(devices, 1, 0);
    EXPECT_EQ(list["transport"], "USB");
    EXPECT_TRUE(list["router"].is_null());
    ASSERT_EQ(list["devices"].size(), 2u);
    EXPECT_EQ(list["devices"][0]["serial"], "00000002");
    EXPECT_EQ(list["devices"][1]["serial"], "00000001");

    // A nonzero router is printed as eight hex digits. Transport 0 gives "Unknown", spelled
    // differently from a device's "UNKNOWN".
    nlohmann::ordered_json network = _json_device_list({}, 0, 0xD272031D);
    EXPECT_EQ(network.dump(), R"({"transport":"Unknown","router":"D272031D","devices":[]})");
    EXPECT_EQ(_json_device_list({}, 2, 0)["transport"], "TCPIP");
}

// Builds come out newest version first, compared part by part as numbers, which puts 2.11.0 ahead
// of 2.9.1. A build text that parses as a number is given as a number; "x7" stays a string.
TEST(JsonBuilds, NewestVersionFirstWithNumbersAndTheirSource)
{
    BuildList builds = {{"1200", "2.11.0"}, {"1234", "2.12.4"}, {"99", "2.9.1"}, {"x7", "1.0.0"}};
    EXPECT_EQ(_json_builds(builds, 0x12ABCD, "server").dump(),
              R"({"serial":"0012ABCD","source":"server","builds":[{"build":1234,"version":"2.12.4"},)"
              R"({"build":1200,"version":"2.11.0"},{"build":99,"version":"2.9.1"},{"build":"x7","version":"1.0.0"}]})");
    // Longer than the plain list's 15 columns: given whole.
    BuildList wide = {{"4294967295", "2.12.4-rc1+build.77"}, {"4294967296", "1.0"}};
    // The version string is kept whole even past the plain list's column width.
    nlohmann::ordered_json list = _json_builds(wide, 1, "store")["builds"];
    EXPECT_EQ(list[0]["build"], 4294967295u);
    EXPECT_EQ(list[0]["version"], "2.12.4-rc1+build.77");
    // 4294967295 is the largest value that becomes a number; one past it stays text.
    EXPECT_EQ(list[1]["build"], "4294967296") << "past 32 bits it is no build number";
    // An empty list still gives a builds key holding an empty array.
    EXPECT_EQ(_json_builds({}, 1, "store").dump(), R"({"serial":"00000001","source":"store","builds":[]})");
}

// Each word is printed as eight uppercase hex digits with leading zeros, in the order it was
// given.
TEST(JsonFingerprint, TheFourWordsInOrderAsEightHexDigits)
{
    EXPECT_EQ(_json_fingerprint({0x1, 0xDEADBEEF, 0x0, 0xFFFFFFFF}).dump(),
              R"(["00000001","DEADBEEF","00000000","FFFFFFFF"])");
    EXPECT_EQ(_json_fingerprint({0x0A0B0C0D, 0x1, 0x2, 0x3})[0], "0A0B0C0D");
}

// Empty is true only until the first Set. Keys come out in the order they were set, and a null
// value is kept rather than dropped.
TEST(JsonResults, OneLineDocumentOfWhatRanAndBadTextReplaced)
{
    JsonResults results;
    EXPECT_TRUE(results.Empty());
    DeviceInfo device = Device(1, 0x12ABCD, 13);
    // A newline and two bytes that are not valid text, to check escaping and replacement.
    device.device_name = std::string("Line\n3 \xff\xfe");
    results.Set("fingerprint", nullptr);
    results.Set("devices", _json_device_list({device}, 1, 0));
    results.Set("token", "aGVhZGVy.cGF5bG9hZA.c2ln");
    EXPECT_FALSE(results.Empty());
    std::string text = results.Text();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // The first 34 characters show that fingerprint leads and devices follows it.
    EXPECT_EQ(text.substr(0, 34), R"({"fingerprint":null,"devices":{"tr)");
    // The newline is escaped within the name, so the whole document stays on one line, and each
    // invalid byte is replaced by the same three-byte sequence.
    EXPECT_NE(text.find(R"("name":"Line\n3 )"
                        "\xef\xbf\xbd\xef\xbf\xbd"
                        R"(")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("token":"aGVhZGVy.cGF5bG9hZA.c2ln"})"), std::string::npos) << text;
}

// What a scenario writes to standard output and standard error, each sent
// to a file for the while.
struct Written {
    std::string out, err;
};

// Sends the process's standard output and error to two files in a temporary directory while
// scenario runs, then puts the streams back and returns what the files hold.
Written Capture(const std::function<void()> &scenario)
{
    fixtures::TempDir dir;
    // Flushes first so that output buffered before the capture is not written into the files.
    fflush(nullptr);
    // Saved copies let the real streams be restored with dup2 once the scenario ends.
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    scenario();
    // Flushes before restoring, so that everything the scenario wrote lands in the files.
    fflush(nullptr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    // Closes the two files and the two saved copies; the restored descriptors 1 and 2 stay open.
    for (int fd : {out, err, saved_out, saved_err})
        close(fd);
    return {fixtures::ReadFile(dir / "out"), fixtures::ReadFile(dir / "err")};
}

// Messages go to standard error as plain lines, and stages and progress go to standard output as
// JSON lines.
TEST(JsonDisplay, MessagesOnStandardErrorProgressAsJsonLines)
{
    Written w = Capture([] {
        JSON_Display d;
        d.message(UpdaterDisplayInterface::info, "Retrieving build %u", 1234u);
        // The three calls give a single "download" line, and stopping the spinner writes nothing.
        for (int i = 0; i < 3; i++)
            d.update_spinner(true, "Downloading");
        d.update_spinner(false, "Downloading");
        d.message(UpdaterDisplayInterface::error, "Download failed");
        // This message names no block, so it writes no progress line.
        d.message(UpdaterDisplayInterface::info, "Transferring loader to device");
        d.display_progress(true);
        d.message(UpdaterDisplayInterface::info, "Transferring loader block %d of %d, %d bytes", 1, 2, 200);
        d.message(UpdaterDisplayInterface::info, "Transferring loader block %d of %d, %d bytes", 2, 2, 200);
        d.display_progress(false);
        // A block message sets the stage, block, and blocks whether display_progress is on or off,
        // and starts the fraction at 0.0.
        d.message(UpdaterDisplayInterface::info, "Transferring firmware block %u of %u, %d bytes", 3u, 3u, 3000);
        d.update_progress(0.5, nullptr);
        // A NaN fraction is written as 0.0, and 1.5 as 1.0, as the expected lines show.
        d.update_progress(std::nan(""), nullptr);
        d.update_progress(1.5, "label");
        // A repeated spinner gives one "verify" line. After the spinner stops, the 0.25 bar has a
        // null stage.
        d.update_spinner(true, "Verifying Update");
        d.update_spinner(true, "Verifying Update");
        d.update_spinner(false, "Verifying Update");
        d.update_progress(0.25, nullptr);
        // Once muted, the block message reaches neither stream.
        d.mute_messages(true);
        d.message(UpdaterDisplayInterface::info, "Transferring firmware block %u of %u, %d bytes", 1u, 1u, 10);
    });
    EXPECT_EQ(w.err, "Retrieving build 1234\n"
                     "Download failed\n"
                     "Transferring loader to device\n"
                     "Transferring loader block 1 of 2, 200 bytes\n"
                     "Transferring loader block 2 of 2, 200 bytes\n"
                     "Transferring firmware block 3 of 3, 3000 bytes\n");
    // One JSON value a line, each line written whole.
    auto line = [](const char *stage, const char *block, const char *blocks, const char *fraction) {
        return std::string("{\"stage\":") + stage + ",\"block\":" + block + ",\"blocks\":" + blocks +
               ",\"fraction\":" + fraction + "}\n";
    };
    EXPECT_EQ(w.out, line("\"download\"", "null", "null", "null") + line("\"loader\"", "1", "2", "0.0") +
                         line("\"loader\"", "2", "2", "0.0") + line("\"firmware\"", "3", "3", "0.0") +
                         line("\"firmware\"", "3", "3", "0.5") + line("\"firmware\"", "3", "3", "0.0") +
                         line("\"firmware\"", "3", "3", "1.0") + line("\"verify\"", "null", "null", "null") +
                         // A bar after the spinner, announced by no flow; a muted announcement is none.
                         line("null", "null", "null", "0.25"));
}

} // namespace
