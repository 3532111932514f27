// Runs an LpcRom on a pseudo-terminal: a client opens Path() as its serial
// port. One thread, owned and joined by this object, moves the bytes; with a
// pacing rate the line takes the time it would at that rate (ten bits a byte).
#pragma once

#include "sim/rom/LpcRom.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvsim {

class LpcRomPty {
public:
    // Opens the pseudo-terminal and starts serving; throws std::runtime_error.
    explicit LpcRomPty(LpcRomConfig cfg);
    // Stops and joins the thread, then writes the dump (when configured).
    ~LpcRomPty();
    LpcRomPty(const LpcRomPty &) = delete;
    LpcRomPty &operator=(const LpcRomPty &) = delete;

    const std::string &Path() const { return path_; }
    // A copy of the ROM's state, taken under the lock.
    std::vector<uint8_t> Flash() const;
    std::vector<std::string> Commands() const;
    bool Started() const;
    bool Echo() const;
    uint64_t Line_Bytes() const; // bytes that crossed the line, both ways
    // Stops serving at once, as a port that vanished: the client's side hangs up.
    void Hang_Up();

private:
    void _serve();
    // Sleeps until the line has carried n more bytes; false when stopping.
    bool _pace(size_t n);
    bool _write_all(const char *data, size_t n);

    LpcRom rom_;
    uint32_t pace_baud_;
    int master_ = -1;
    int slave_ = -1;
    int stop_[2] = {-1, -1};
    std::string path_;
    mutable std::mutex mutex_;
    std::thread thread_;
    long long line_free_ns_ = 0;
};

} // namespace cvsim
