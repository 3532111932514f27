// The i.MX serial download transport on a serial line (termios): commands
// without their report ID byte, replies as the ROM's security-mode word
// followed by the answer word, both little-endian.
#pragma once

#include "recovery/SDPLoader.h"

#include <memory>
#include <string>

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface
{
public:
    // The ROM's line speed.
    static constexpr unsigned BAUD = 115200;
    // A write that makes no progress for this long fails.
    static constexpr int WRITE_STALL_MS = 1000;

    explicit Serial_SDPLoader(const std::string &device_path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader &) = delete;
    Serial_SDPLoader &operator=(const Serial_SDPLoader &) = delete;

    // Opens the path as a raw 115200-baud 8N1 line; false when it is no terminal.
    bool init() override;
    // Writes the packet without its report ID byte: that count, or -1 when
    // the line took nothing for WRITE_STALL_MS (a silent ROM, a vanished port).
    int writeData(const std::vector<uint8_t> &bytes) override;
    // Waits until what was written has crossed the line, then timeout_ms
    // more, and appends everything pending.
    int readData(std::vector<uint8_t> &bytes, int timeout_ms) override;
    // The word at bytes 4-7 after offset (the one after the security-mode word).
    bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &value) override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> d;
};
