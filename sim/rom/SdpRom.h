// The i.MX boot ROM's Serial Download Protocol, device side, as it runs on a
// serial line: 16-byte commands (read and write register, write file, error
// status, DCD write, skip DCD, jump), the association handshake a host may
// send first, and the chip's memory the files are written into. Pure logic
// over bytes; the transport is SdpRomSim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace cvsim {

struct SdpRomOut {
    std::vector<uint8_t> bytes;  // to the host
    bool jumped = false;         // the ROM handed control to jump_address
    uint32_t jump_address = 0;
};

class SdpRom {
public:
    // Security-mode word of an open (development) part, and the answer words.
    static constexpr uint32_t kHabOpen = 0x56787856;
    static constexpr uint32_t kStatusOk = 0xF0F0F0F0;
    static constexpr uint32_t kFileComplete = 0x88888888;
    static constexpr uint32_t kRegisterWritten = 0x128A8A12;
    static constexpr uint32_t kSkipDcdOk = 0x900DD009;
    // The unique-identifier registers: bits 0-31 and 32-63.
    static constexpr uint32_t kUidLow = 0x401F4410;
    static constexpr uint32_t kUidHigh = 0x401F4420;
    // Largest register read or file a command may name.
    static constexpr uint32_t kMaxCount = 16u << 20;

    SdpRom(uint32_t uid_low, uint32_t uid_high) : uid_low_(uid_low), uid_high_(uid_high) {}

    // Bytes from the host; replies and a jump go to out.
    void Feed(const uint8_t *bytes, size_t n, SdpRomOut &out);
    // A power cycle: half-received commands are forgotten, memory is not
    // kept (RAM), counters are.
    void Reset();

    // Bytes of memory at address (zero where nothing was written).
    std::vector<uint8_t> Read(uint32_t address, size_t n) const;
    // The written region holding address, from its start; empty when none.
    std::vector<uint8_t> Region_At(uint32_t address, uint32_t &start) const;

    struct Counters {
        uint64_t commands = 0, associations = 0, files = 0, file_bytes = 0;
        uint64_t register_reads = 0, register_writes = 0, status = 0, jumps = 0, skipped_bytes = 0;
    };
    const Counters &Stats() const { return stats_; }

private:
    void _command(SdpRomOut &out);
    void _data_done(SdpRomOut &out);
    void _write(uint32_t address, const std::vector<uint8_t> &bytes);
    uint32_t _register(uint32_t address) const;
    static void _word(std::vector<uint8_t> &out, uint32_t w);

    uint32_t uid_low_, uid_high_;
    std::vector<uint8_t> cmd_;  // command bytes so far
    // A write file or DCD write waiting for its data.
    bool in_data_ = false;
    bool data_is_dcd_ = false;
    uint32_t data_address_ = 0;
    uint32_t data_left_ = 0;
    std::vector<uint8_t> data_;
    std::map<uint32_t, std::vector<uint8_t>> memory_;  // regions by start address
    Counters stats_;
};

}  // namespace cvsim
