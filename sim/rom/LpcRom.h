// The boot ROM of an NXP LPC17xx chip in in-system-programming mode: the
// autobaud handshake, echo, the text commands with their reply codes,
// UU-encoded reads and writes with checksums, a RAM buffer and a 30-sector
// flash that keeps the chip's rules. Bytes in, bytes out; the transport
// (a pseudo-terminal, LpcRomPty.h) is kept apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvsim {

struct LpcRomConfig {
    uint32_t identifier[4] = {0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu, 0x4B5A6978u};
    uint32_t part = 0x26013F37u; // LPC1768
    int boot_major = 4;
    int boot_minor = 1;
    uint32_t pace_baud = 0;      // 0: the line takes no time
    // Fault switches.
    uint32_t resend_group = 0;   // checksum group (1-based, counted over the session) ...
    uint32_t resend_times = 0;   // ... answered RESEND (or sent with a wrong checksum) this often
    bool code_read_protection = false; // reads and compares refused with code 19
    bool compare_error = false;        // every compare answered COMPARE_ERROR
    uint64_t silent_after = 0;         // stop answering after this many bytes received (0: never)
    std::string dump_path;             // flash image written here (and PATH.json) at G and at exit
};

// Parses "key=value,..." (id=W0:W1:W2:W3, part, pace, resend=GROUP:TIMES,
// crp, compare-error, silent-after, dump); throws std::invalid_argument.
LpcRomConfig Parse_LpcRom_Option(const std::string &text);

class LpcRom {
public:
    static constexpr uint32_t FLASH_SIZE = 0x80000;
    static constexpr uint32_t RAM_BASE = 0x10000000u;
    static constexpr uint32_t RAM_SIZE = 0x8000;
    static constexpr uint32_t RAM_WRITABLE = 0x10000200u; // below it the ROM keeps its own data
    static constexpr uint32_t SECTORS = 30;

    explicit LpcRom(LpcRomConfig cfg);

    // Takes bytes from the line and appends what the chip sends back.
    void Input(const uint8_t *data, size_t n, std::string &out);

    const std::vector<uint8_t> &Flash() const { return flash_; }
    bool Started() const { return started_; }
    uint32_t Start_Address() const { return go_address_; }
    bool Echo() const { return echo_; }
    // Every command line taken, in order (data lines excluded).
    const std::vector<std::string> &Commands() const { return commands_; }
    uint64_t Bytes_In() const { return bytes_in_; }
    uint64_t Bytes_Out() const { return bytes_out_; }
    // Writes the flash to the dump path and the state beside it, as PATH.json.
    void Write_Dump() const;

private:
    enum class Phase { Autobaud, SyncWord, Crystal, Command, WriteData, ReadAck, Running };

    void _byte(uint8_t b, std::string &out);
    void _line(const std::string &line, std::string &out);
    void _command(const std::string &line, std::string &out);
    void _write_line(const std::string &line, std::string &out);
    void _send_read_group(std::string &out);
    void _read_ack(const std::string &line, std::string &out);
    bool _fault_group();
    // Memory access; false when the range is not mapped.
    uint8_t *_ram(uint32_t address, uint32_t count);
    const uint8_t *_readable(uint32_t address, uint32_t count) const;
    bool _prepared(uint32_t first, uint32_t last) const;

    LpcRomConfig cfg_;
    Phase phase_ = Phase::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    bool started_ = false;
    uint32_t go_address_ = 0;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::vector<bool> prepared_;
    std::string line_;
    std::vector<std::string> commands_;
    uint64_t bytes_in_ = 0;
    uint64_t bytes_out_ = 0;
    uint32_t groups_ = 0;       // checksum groups so far, for the RESEND fault
    uint32_t faults_done_ = 0;
    // A transfer in progress (W or R).
    uint32_t xfer_address_ = 0;
    uint32_t xfer_count_ = 0;
    uint32_t xfer_done_ = 0;     // bytes accepted
    uint32_t group_bytes_ = 0;   // bytes of the current group so far
    uint32_t group_lines_ = 0;
    uint32_t group_sum_ = 0;
    bool want_checksum_ = false;
};

} // namespace cvsim
