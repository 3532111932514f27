// updater --json against the plain output of the same command: each command
// runs twice, plain and with --json, against corvantis-sim's emulated USB
// bus and tools/update-server. The JSON is read by Python's json module
// (json_to_plain.py), which prints the plain lines it stands for; those must
// be the result lines of the plain run. The messages of the JSON run are
// those of the plain run, all on standard error, and the exit status is the
// same.
#include "common/vDirectory.h"
#include "tests/support/sim.h"
#include "tests/support/update_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using fixtures::Lines;
using fixtures::RunResult;
using fixtures::TempDir;
using nlohmann::json;

namespace {

const char *const kCatalogue = R"({
  "devices": {
    "0012ABCD": {
      "builds": {"900": "2.12.4", "1300": "2.15.1", "1200": "2.13.0"},
      "latest": "1300",
      "firmware": "HUB4-main",
      "token": "aGVhZGVy.cGF5bG9hZA.c2lnbmF0dXJl"
    }
  }
})";

class Json : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = dir / "store";
        const std::string data = dir / "data";
        ASSERT_EQ(vDirectory_Ensure((data + "/images/0012ABCD").c_str(), 0755), vErrNone);
        fixtures::WriteFile(data + "/catalogue.json", kCatalogue);
        fixtures::MakeBird(data + "/images/0012ABCD/1300.bird",
                           {"--build", "1300", "--version", "2.15.1", "--serial", "0012ABCD", "--model", "Hub 4 Pro",
                            "--sim-header", "--loader-size", "200", "--firmware-size", "3000"});
        server = std::make_unique<fixtures::UpdateServer>(data, std::vector<std::string>{}, dir / "server.log");
        json config = {{"control", dir / "sim.sock"},
                       {"devices", json::array({{{"serial", "0x0012ABCD"}, {"usb", true}, {"model", 13},
                                                 {"version", "2.12.4"}, {"build", 900}, {"name", "Line 3"},
                                                 {"load_drops_link", true}},
                                                {{"serial", "0x00C0FFEE"}, {"usb", {{"in_use", true}}}}})}};
        fixtures::WriteFile(dir / "sim.json", config.dump());
        sim = std::make_unique<simtest::Sim>(std::vector<std::string>{"--config", dir / "sim.json"});
        ASSERT_NE(sim->Endpoint("usbenv"), "") << sim->Ready();
    }

    RunResult Updater(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {fixtures::BuildDir() + "/updater", "-i", store, "-u", server->url()};
        argv.insert(argv.end(), args.begin(), args.end());
        fixtures::RunOptions options;
        options.env = sim->UsbEnv();
        options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        options.hang_seconds = 150;
        return fixtures::Run(argv, options);
    }

    // What json_to_plain.py prints for a JSON run's standard output.
    std::vector<std::string> Python(const std::string &mode, const std::string &out)
    {
        const std::string file = dir / "out.json";
        fixtures::WriteFile(file, out);
        RunResult r = fixtures::Run(
            {"python3", "-I", fixtures::SourceDir() + "/tests/e2e/json_to_plain.py", mode, file});
        EXPECT_EQ(r.status, 0) << r.err << "\n" << out;
        std::vector<std::string> lines = Lines(r.out);
        // No progress at all prints one empty line; an empty token is a result line.
        if (mode == "progress" && lines == std::vector<std::string>{""})
            lines.clear();
        return lines;
    }

    // The plain and the JSON run of args; with result, the JSON document's
    // rendering must be the plain run's last lines. Returns the JSON run.
    RunResult Compare(const std::vector<std::string> &args, bool result)
    {
        RunResult plain = Updater(args);
        std::vector<std::string> json_args = args;
        json_args.insert(json_args.begin(), "--json");
        RunResult js = Updater(json_args);
        EXPECT_EQ(js.status, plain.status) << js.err;
        std::vector<std::string> out = Lines(plain.out);
        std::vector<std::string> rendered = result ? Python("result", js.out) : std::vector<std::string>{};
        EXPECT_GE(out.size(), rendered.size());
        if (out.size() < rendered.size())
            return js;
        std::vector<std::string> tail(out.end() - long(rendered.size()), out.end());
        EXPECT_EQ(tail, rendered) << plain.out << "\n" << js.out;
        // Every message of the plain run, and nothing else, on standard error.
        std::vector<std::string> messages(out.begin(), out.end() - long(rendered.size()));
        for (const std::string &line : Lines(plain.err))
            messages.push_back(line);
        EXPECT_EQ(Sorted(messages), Sorted(Lines(js.err))) << js.err;
        return js;
    }

    // Lines in order, timings masked.
    static std::vector<std::string> Sorted(std::vector<std::string> lines)
    {
        static const std::regex timing("^Update time: [0-9.]+ sec$");
        for (std::string &line : lines)
            line = std::regex_replace(line, timing, "Update time: T sec");
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    void WaitUntilBack()
    {
        for (int i = 0; i < 100; i++) {
            RunResult d = Updater({"-D", "-t", "USB"});
            if (d.out.find("0012ABCD  02") != std::string::npos)
                return;
            usleep(100000);
        }
        ADD_FAILURE() << "0012ABCD did not come back";
    }

    TempDir dir;
    std::string store;
    std::unique_ptr<fixtures::UpdateServer> server;
    std::unique_ptr<simtest::Sim> sim;
};

TEST_F(Json, ResultsOfDiscoveryBuildListsAndTokenAreThePlainLists)
{
    // A device in use is listed with its error, a named one with its name.
    RunResult d = Compare({"-D", "-t", "USB"}, true);
    EXPECT_EQ(Lines(d.out).size(), 1u) << "one document, nothing else: " << d.out;
    EXPECT_NE(d.out.find(R"("name":"Line 3")"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find(R"("error":{"code":25,)"), std::string::npos) << d.out;
    EXPECT_EQ(d.status, 0);

    Compare({"-B", "-d", "0012ABCD"}, true);
    Compare({"-B", "-d", "00000BAD"}, true); // unknown to the server: "No builds found"
    Compare({"-J", "-d", "0012ABCD"}, true); // the token
    RunResult none = Compare({"-J", "-d", "00000BAD"}, true); // no token: an error, status 0
    EXPECT_NE(none.out.find(R"("token":null)"), std::string::npos) << none.out;
    Compare({"-L", "-d", "0012ABCD"}, true); // an empty store

    // Errors keep their status and write no document.
    for (const auto &args : std::vector<std::vector<std::string>>{{"-B"}, {"-J"}, {"-L"}, {"-U"}, {"-D", "-t", "usb"}}) {
        RunResult e = Compare(args, false);
        EXPECT_EQ(e.status, 1) << args[0];
        EXPECT_EQ(e.out, "") << args[0];
    }
}

TEST_F(Json, DownloadAndUpdateProgressAsJsonLines)
{
    // -G: the download's spinner is one line; then the store lists the build.
    RunResult g = Compare({"-G", "-d", "0012ABCD"}, false);
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(Python("progress", g.out), std::vector<std::string>{"spinner download"}) << g.out;
    RunResult l = Compare({"-L", "-d", "0012ABCD"}, true);
    EXPECT_NE(l.out.find(R"("source":"store","builds":[{"build":1300,"version":"2.15.1"}])"), std::string::npos)
        << l.out;

    // -U: each block announced at 0 and each firmware block carried to 1.0,
    // as the plain run announced them; then the wait for the restart.
    RunResult plain = Updater({"-U", "-d", "0012ABCD"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    WaitUntilBack();
    RunResult js = Updater({"--json", "-U", "-d", "0012ABCD"});
    ASSERT_EQ(js.status, 0) << js.out << js.err;
    std::vector<std::string> announced;
    for (const std::string &line : Lines(plain.out))
        if (line.rfind("Transferring ", 0) == 0 && line.find(" block ") != std::string::npos)
            announced.push_back(line.substr(0, line.find(',')));
    announced.push_back("spinner verify");
    ASSERT_GE(announced.size(), 3u) << plain.out;
    EXPECT_EQ(Python("progress", js.out), announced) << js.out;
    EXPECT_NE(js.out.find(R"({"stage":"firmware","block":1,"blocks":1,"fraction":1.0})"), std::string::npos) << js.out;
    std::vector<std::string> messages = Lines(plain.out);
    for (const std::string &line : Lines(plain.err))
        messages.push_back(line);
    EXPECT_EQ(Sorted(messages), Sorted(Lines(js.err)));
    WaitUntilBack();
}

} // namespace

TEST_F(Json, FingerprintIsThePlainLine)
{
    // An LPC chip in its boot ROM, on a pseudo-terminal of its own.
    simtest::Sim chip({"--lpc-rom", "id=0x12345678:0x9ABCDEF0:0x0F1E2D3C:0x4B5A6978"});
    const std::string port = chip.Endpoint("lpc-rom");
    ASSERT_NE(port, "") << chip.Ready();
    RunResult n = Compare({"-N", "-s", port}, true);
    EXPECT_EQ(n.status, 0) << n.err;
    EXPECT_NE(n.out.find(R"("fingerprint":["12345678","9ABCDEF0","0F1E2D3C","4B5A6978"])"), std::string::npos)
        << n.out;
}
