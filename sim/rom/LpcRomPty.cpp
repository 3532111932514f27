/*
 * Serves an LpcRom over a pseudo-terminal from one thread. The constructor opens the master, keeps
 * the slave open in raw mode, makes the master non-blocking and starts _serve. _serve waits on the
 * master and on the stop pipe, hands each batch it reads to the ROM under the mutex, and writes
 * the reply back in 64-byte pieces. With a pacing rate, _pace delays each batch, in and out, until
 * a shared line clock says it would have crossed the wire. Hang_Up writes to the stop pipe, which
 * every wait also polls, joins the thread and closes both terminal ends. The accessors copy ROM
 * state under the same mutex.
 */
#include "sim/rom/LpcRomPty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace cvsim {

namespace {

// The monotonic clock keeps pacing deadlines from jumping when the wall clock is changed.
long long _now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Replies are paced and written in pieces of this size, so a stop request is seen between pieces
// rather than only after a long reply.
const size_t kOutChunk = 64;

} // namespace

LpcRomPty::LpcRomPty(LpcRomConfig cfg) : rom_(cfg), pace_baud_(cfg.pace_baud)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname(master_) == nullptr) {
        if (master_ >= 0)
            close(master_);
        throw std::runtime_error("cannot open a pseudo-terminal for the LPC ROM");
    }
    path_ = ptsname(master_);
    // Held open so that the line stays up between clients; raw, so that the
    // terminal layer neither echoes nor edits what the ROM is sent.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        if (slave_ >= 0)
            close(slave_);
        close(master_);
        throw std::runtime_error("cannot set up the LPC ROM's pseudo-terminal");
    }
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // Non-blocking, so _write_all gets EAGAIN when the client is not draining the line and can
    // poll the stop pipe instead of blocking in write.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { _serve(); });
}

LpcRomPty::~LpcRomPty()
{
    // The thread is joined before the lock is taken, so the dump cannot race a batch still being
    // fed to the ROM.
    Hang_Up();
    std::lock_guard<std::mutex> lock(mutex_);
    rom_.Write_Dump();
    close(stop_[0]);
    close(stop_[1]);
}

void LpcRomPty::Hang_Up()
{
    // joinable() makes a second call, after an earlier Hang_Up, skip the join; one byte on the
    // stop pipe wakes whichever poll the thread is in.
    if (thread_.joinable()) {
        const char c = 'q';
        (void)!write(stop_[1], &c, 1);
        thread_.join();
    }
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
    slave_ = master_ = -1;
}

std::vector<uint8_t> LpcRomPty::Flash() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rom_.Flash();
}

std::vector<std::string> LpcRomPty::Commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rom_.Commands();
}

bool LpcRomPty::Started() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rom_.Started();
}

bool LpcRomPty::Echo() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rom_.Echo();
}

uint64_t LpcRomPty::Line_Bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rom_.Bytes_In() + rom_.Bytes_Out();
}

bool LpcRomPty::_pace(size_t n)
{
    if (pace_baud_ == 0)
        return true;
    const long long now = _now_ns();
    // line_free_ns_ is the time when the line finishes its queued bytes; an idle line restarts
    // from now, so idle time is not banked as credit.
    if (line_free_ns_ < now)
        line_free_ns_ = now;
    // Ten bit times per byte. For example, 64 bytes at 115200 baud add 640/115200 s, about 5.56
    // ms.
    line_free_ns_ += (long long)n * 10 * 1000000000LL / pace_baud_;
    for (;;) {
        const long long left = line_free_ns_ - _now_ns();
        if (left <= 0)
            return true;
        timespec ts{time_t(left / 1000000000LL), long(left % 1000000000LL)};
        pollfd p{stop_[0], POLLIN, 0};
        // Sleeps for the remaining time and wakes early only for the stop pipe; a timeout loops
        // back to recheck the clock.
        if (ppoll(&p, 1, &ts, nullptr) > 0)
            return false;
    }
}

bool LpcRomPty::_write_all(const char *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(master_, data + done, n - done);
        if (w > 0) {
            done += size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return true; // nobody on the line: the bytes are lost, as on a wire
        // Waits up to 100 ms for room in the terminal, then retries the write; only a byte on the
        // stop pipe abandons the reply.
        pollfd p[2] = {{master_, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, 100) > 0 && (p[1].revents & POLLIN))
            return false;
    }
    return true;
}

void LpcRomPty::_serve()
{
    uint8_t buf[512];
    std::string out;
    for (;;) {
        pollfd p[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            return;
        if ((p[0].revents & POLLIN) == 0)
            continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        // Incoming bytes are paced before the ROM sees them, so its replies start no earlier than
        // the bytes would have finished arriving.
        if (!_pace(size_t(n)))
            return;
        out.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rom_.Input(buf, size_t(n), out);
        }
        for (size_t at = 0; at < out.size(); at += kOutChunk) {
            const size_t len = std::min(kOutChunk, out.size() - at);
            if (!_pace(len) || !_write_all(out.data() + at, len))
                return;
        }
    }
}

} // namespace cvsim
