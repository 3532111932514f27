// The device library as another program uses it: installed with cmake
// --install into a temporary root, the example discover.cpp from that root
// compiled with the flags pkg-config gives from that root alone, linked
// against the installed libcorvantis.so, and run against corvantis-sim's
// emulated USB bus, where it must list the simulated devices.
#include "tests/support/sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using fixtures::RunResult;
using fixtures::TempDir;
using nlohmann::json;

namespace {

std::string Env(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

RunResult Shell(const std::string &command, const std::vector<std::string> &env)
{
    fixtures::RunOptions options;
    options.env = env;
    options.hang_seconds = 240;
    return fixtures::Run({"/bin/sh", "-c", command}, options);
}

TEST(LibraryExample, InstalledLibraryLinksThroughPkgConfigAndFindsUsbDevices)
{
    TempDir dir;
    const std::string root = dir / "root";
    const std::string prefix = root + "/usr";
    RunResult install = Shell("cmake --install '" + fixtures::BuildDir() + "' --prefix /usr", {"DESTDIR=" + root});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const std::string libdir = prefix + "/" + Env("UPDATER_INSTALL_LIBDIR", "lib");
    const std::string example = prefix + "/share/doc/updater/examples/discover.cpp";
    ASSERT_EQ(fixtures::ReadFile(example), fixtures::ReadFile(fixtures::SourceDir() + "/examples/discover.cpp"));

    // The build's compiler and sanitizer flags (the library carries them), the
    // installed tree through pkg-config, and nothing of the build tree.
    const std::vector<std::string> pc_env = {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"};
    RunResult flags = Shell("pkg-config --cflags --libs corvantis", pc_env);
    ASSERT_EQ(flags.status, 0) << flags.err;
    EXPECT_NE(flags.out.find(root), std::string::npos) << flags.out;
    EXPECT_EQ(flags.out.find(fixtures::BuildDir()), std::string::npos) << flags.out;
    EXPECT_EQ(flags.out.find(fixtures::SourceDir()), std::string::npos) << flags.out;
    const std::string program = dir / "discover";
    RunResult compile = Shell(Env("UPDATER_EXAMPLE_CXX", "c++") + " " + Env("UPDATER_EXAMPLE_FLAGS", "") +
                                  " -o '" + program + "' '" + example + "' $(pkg-config --cflags --libs corvantis)",
                              pc_env);
    ASSERT_EQ(compile.status, 0) << compile.out << compile.err;

    json config = {{"control", dir / "sim.sock"},
                   {"devices", json::array({{{"serial", "0x0012ABCD"}, {"usb", true}, {"model", 21},
                                             {"version", "2.12.4"}, {"build", 900}},
                                            {{"serial", "0x00C0FFEE"}, {"usb", true}, {"model", 13},
                                             {"version", "2.15.1"}, {"build", 1300}},
                                            {{"serial", "0x0BADBEEF"}, {"usb", {{"in_use", true}}}}})}};
    fixtures::WriteFile(dir / "sim.json", config.dump());
    simtest::Sim sim({"--config", dir / "sim.json"});
    ASSERT_NE(sim.Endpoint("usbenv"), "") << sim.Ready();

    std::vector<std::string> env = sim.UsbEnv();
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    fixtures::RunOptions options;
    options.env = env;
    // The installed library is the only one it can find.
    RunResult unlinked = fixtures::Run({program, "usb"}, options);
    EXPECT_EQ(unlinked.status, 127) << unlinked.out << unlinked.err;
    EXPECT_NE(unlinked.err.find("libcorvantis.so.1"), std::string::npos) << unlinked.err;

    options.env.push_back("LD_LIBRARY_PATH=" + libdir);
    RunResult run = fixtures::Run({program, "usb"}, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines = fixtures::Lines(run.out);
    EXPECT_EQ(lines.size(), 3u) << run.out;
    // A device held by another program is listed with the error it gave.
    for (const char *line : {"0012ABCD  Analog In 8   usb     2.12.4 (900)", "00C0FFEE  Hub 4 Pro     usb     2.15.1 (1300)",
                             "0BADBEEF  Hub 4 Pro     usb     error 25: "})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;

    RunResult usage = fixtures::Run({program, "serial"}, options);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage:"), std::string::npos) << usage.err;
}

} // namespace
