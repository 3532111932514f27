#include "recovery/Serial_SDPLoader.h"

#include "common/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Settling time after the line is set up, before the queues are emptied.
const int SETTLE_MS = 1000;
const int WRITE_RETRY_MS = 1;

}  // namespace

struct PrivateSerial_SDPLoader {
    int fd = -1;
    std::string path;
    termios settings{};
    // When the bytes written so far have all crossed the line at BAUD. A
    // write() returns once the kernel holds the bytes, and on a
    // pseudo-terminal tcdrain() does not wait either, so the time is kept
    // here: a reply cannot come before the command has arrived.
    Clock::time_point line_free{};
    // Set once a write stalled: the line is gone or the ROM has stopped
    // reading, and every later write fails at once instead of stalling again.
    bool broken = false;
};

Serial_SDPLoader::Serial_SDPLoader(const std::string &device_path) : d(new PrivateSerial_SDPLoader)
{
    d->path = device_path;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (d->fd >= 0) {
        tcflush(d->fd, TCIOFLUSH);
        close(d->fd);
    }
}

bool Serial_SDPLoader::init()
{
    if (d->fd >= 0)
        return true;
    int fd = open(d->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!isatty(fd)) {
        close(fd);
        return false;
    }
    termios t{};
    tcgetattr(fd, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSAFLUSH, &t);
    d->settings = t;
    d->fd = fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(SETTLE_MS));
    tcflush(fd, TCIOFLUSH);
    d->line_free = Clock::now();
    return true;
}

int Serial_SDPLoader::writeData(const std::vector<uint8_t> &bytes)
{
    if (d->fd < 0 || d->broken || bytes.size() < 2)
        return -1;
    const uint8_t *p = bytes.data() + 1;  // no report ID on a serial line
    size_t left = bytes.size() - 1;
    Clock::time_point last_progress = Clock::now();
    while (left > 0) {
        ssize_t n = write(d->fd, p, left);
        if (n > 0) {
            p += n;
            left -= size_t(n);
            last_progress = Clock::now();
            continue;
        }
        // The line takes nothing: a full queue, or a port that went away.
        if (Clock::now() - last_progress >= std::chrono::milliseconds(WRITE_STALL_MS)) {
            Log::log(DEBUG_iMXSerial, "Serial write stalled with %zu bytes left (errno %d)\n", left, errno);
            d->broken = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(WRITE_RETRY_MS));
    }
    tcdrain(d->fd);
    auto on_line = std::chrono::microseconds((bytes.size() - 1) * 10 * 1000000ull / BAUD);
    Clock::time_point now = Clock::now();
    d->line_free = (d->line_free > now ? d->line_free : now) + on_line;
    return int(bytes.size() - 1);
}

int Serial_SDPLoader::readData(std::vector<uint8_t> &bytes, int timeout_ms)
{
    if (d->fd < 0)
        return 0;
    std::this_thread::sleep_until(d->line_free + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
    int count = 0;
    uint8_t buf[256];
    for (;;) {
        ssize_t n = read(d->fd, buf, sizeof buf);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
        count += int(n);
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &value)
{
    if (offset > 15 || bytes.size() < offset + 8)
        return false;
    const uint8_t *w = bytes.data() + offset + 4;
    value |= uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    return true;
}
