// The i.MX loader over a serial line: SDPLoader writes a 64 KiB loader into
// corvantis-sim's boot ROM on a pseudo-terminal that the simulator paces at
// 115200 baud, and starts it. The floor is the time the bytes that cross the
// line in that exchange (commands, data, replies) take at 10 bits a byte.
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tests/support/sim_process.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

int main()
{
    const unsigned baud = 115200;
    const size_t loader_size = 64 * 1024;
    char dir_template[] = "/tmp/bench_imx_XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = dir_template;
    {
        std::ofstream cfg(dir + "/sim.json");
        cfg << "{\"devices\": [{\"serial\": \"0x0012ABCD\", \"sdp\": {\"baud\": " << baud << "}}]}";
    }
    fixtures::SimProcess sim;
    if (!sim.Start({"--config", dir + "/sim.json"})) {
        std::fprintf(stderr, "bench_imx_loader: %s\n", sim.Error().c_str());
        return 1;
    }
    std::string pty = sim.Endpoint("sdp:0012ABCD");
    SDPLoader loader;
    loader.setLoader(new Serial_SDPLoader(pty));
    if (loader.init() != 0) {
        std::fprintf(stderr, "bench_imx_loader: cannot open %s\n", pty.c_str());
        return 1;
    }
    std::vector<uint8_t> code(loader_size);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = uint8_t(i * 7 + 3);

    auto start = std::chrono::steady_clock::now();
    int result = loader.writeLoader(code, 0x20000000);
    loader.startLoader(0x20000400);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != 0) {
        std::fprintf(stderr, "bench_imx_loader: writeLoader gave %d\n", result);
        return 1;
    }
    // Status command and reply, write-file command, the data, its two reply
    // words, the jump command and its two words.
    const size_t command = 16, reply = 8;
    size_t line_bytes = command + reply + command + loader_size + reply + command + reply;
    double floor = double(line_bytes) * 10.0 / baud;
    std::printf("BENCH imx_loader_64k_115200 %.3f s floor %.3f s ratio %.2f\n", seconds, floor, seconds / floor);
    unlink((dir + "/sim.json").c_str());
    rmdir(dir.c_str());
    return 0;
}
