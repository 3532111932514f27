/*
 * Simulates a chip sitting in its serial boot ROM, driven one byte at a time. Input passes each
 * byte to _byte, which handles autobaud and the sync word, echoes bytes, and builds lines; _line
 * then sends each line to the handler for the current phase. Flash starts erased at 0xFF, RAM
 * starts at zero, and no sector is prepared. Commands unlock the chip, prepare, erase and
 * blank-check sectors, copy RAM to flash, move uuencoded data in and out in checksummed groups,
 * compare memory, and jump with G, which also writes the dump files. Options can inject faults:
 * resent groups, forced compare errors, read protection, and a chip that goes silent.
 */
#include "sim/rom/LpcRom.h"

#include "recovery/NXPSerial.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cvsim {

namespace {

// Reply codes, each sent as a decimal text line before any data lines that belong to the reply.
enum Code : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION = 19,
};

// Key checked by U. Sending any other value locks the chip again.
const uint32_t kUnlockCode = 23130;
// A read group holds up to 20 data lines of at most 45 bytes each, so up to 900 bytes, and is
// followed by one checksum line.
const uint32_t kBytesPerLine = 45;
const uint32_t kLinesPerGroup = 20;

// For example, CODE_READ_PROTECTION becomes "19\r\n".
std::string _code(int code)
{
    return std::to_string(code) + "\r\n";
}

// Parses decimal only, and the whole text must be consumed: "12a", "0x10" and "" are all rejected.
bool _number(const std::string &text, uint32_t &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFul)
        return false;
    value = uint32_t(v);
    return true;
}

// Base 0 accepts hex and octal option values as well as decimal. Bad text throws invalid_argument,
// which main turns into a usage error.
uint32_t _option_number(const std::string &text)
{
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0')
        throw std::invalid_argument("not a number: " + text);
    return uint32_t(v);
}

// The only byte counts that C accepts.
bool _valid_copy_count(uint32_t n)
{
    return n == 256 || n == 512 || n == 1024 || n == 4096;
}

} // namespace

// Reads comma-separated key=value items. Empty items are skipped, and a key with no "=" gets an
// empty value, which the flag keys crp and compare-error ignore. Example: "id=1:2:3:4,part=5,crp".
LpcRomConfig Parse_LpcRom_Option(const std::string &text)
{
    LpcRomConfig cfg;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "id") {
            std::stringstream words(value);
            std::string w;
            int i = 0;
            while (std::getline(words, w, ':')) {
                // Checked before storing, so a fifth word throws before it can write past the four
                // identifier slots.
                if (i >= 4)
                    throw std::invalid_argument("id takes four words");
                cfg.identifier[i++] = _option_number(w);
            }
            if (i != 4)
                throw std::invalid_argument("id takes four words");
        } else if (key == "part") {
            cfg.part = _option_number(value);
        } else if (key == "pace") {
            cfg.pace_baud = _option_number(value);
        } else if (key == "resend") {
            const size_t colon = value.find(':');
            if (colon == std::string::npos)
                throw std::invalid_argument("resend takes GROUP:TIMES");
            cfg.resend_group = _option_number(value.substr(0, colon));
            cfg.resend_times = _option_number(value.substr(colon + 1));
        } else if (key == "crp") {
            cfg.code_read_protection = true;
        } else if (key == "compare-error") {
            cfg.compare_error = true;
        } else if (key == "silent-after") {
            cfg.silent_after = _option_number(value);
        } else if (key == "dump") {
            if (value.empty())
                throw std::invalid_argument("dump needs a path");
            cfg.dump_path = value;
        } else {
            throw std::invalid_argument("unknown LPC ROM key " + key);
        }
    }
    return cfg;
}

LpcRom::LpcRom(LpcRomConfig cfg)
    : cfg_(std::move(cfg)), flash_(FLASH_SIZE, 0xFF), ram_(RAM_SIZE, 0), prepared_(SECTORS, false)
{
}

// bytes_in_ counts every byte, including those dropped, so with silent_after=10 the 11th byte and
// every later one get no answer. bytes_out_ grows by the reply text this call added.
void LpcRom::Input(const uint8_t *data, size_t n, std::string &out)
{
    const size_t before = out.size();
    for (size_t i = 0; i < n; i++) {
        bytes_in_++;
        if (cfg_.silent_after != 0 && bytes_in_ > cfg_.silent_after)
            continue; // the chip has gone quiet
        _byte(data[i], out);
    }
    bytes_out_ += out.size() - before;
}

void LpcRom::_byte(uint8_t b, std::string &out)
{
    // While Running, all input is ignored. In Autobaud, every byte except '?' is dropped without
    // an echo.
    switch (phase_) {
    case Phase::Running:
        return;
    case Phase::Autobaud:
        if (b == '?') {
            out += "Synchronized\r\n";
            phase_ = Phase::SyncWord;
            line_.clear();
        }
        return;
    default:
        break;
    }
    // The echo is appended before the byte is handled, so it comes out ahead of any reply that the
    // byte completes.
    if (echo_)
        out += char(b);
    if (phase_ == Phase::SyncWord && b == '?' && line_.empty()) {
        out += "Synchronized\r\n"; // the host asked again
        return;
    }
    if (b == '\n') {
        std::string line = line_;
        line_.clear();
        // Lines may end in LF or CRLF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        _line(line, out);
        return;
    }
    // Bytes past 256 are dropped, but the line still ends at the next LF and is handled in its
    // shortened form.
    if (line_.size() < 256)
        line_ += char(b);
}

void LpcRom::_line(const std::string &line, std::string &out)
{
    switch (phase_) {
    case Phase::SyncWord:
        if (line == "Synchronized") {
            out += "OK\r\n";
            phase_ = Phase::Crystal;
        } else {
            // Any other answer to the sync word sends the chip back to waiting for '?'.
            phase_ = Phase::Autobaud;
        }
        return;
    case Phase::Crystal: {
        uint32_t khz = 0;
        // A zero or non-numeric crystal frequency gets no reply and leaves the chip waiting for
        // another one.
        if (_number(line, khz) && khz > 0) {
            out += "OK\r\n";
            phase_ = Phase::Command;
        }
        return;
    }
    case Phase::Command:
        if (!line.empty())
            _command(line, out);
        return;
    case Phase::WriteData:
        _write_line(line, out);
        return;
    case Phase::ReadAck:
        _read_ack(line, out);
        return;
    default:
        return;
    }
}

// Target of W: the range must lie wholly in RAM at or above RAM_WRITABLE. The end is checked by
// subtraction so that address + count is never formed.
uint8_t *LpcRom::_ram(uint32_t address, uint32_t count)
{
    if (address < RAM_WRITABLE || count > RAM_SIZE || address - RAM_BASE > RAM_SIZE - count)
        return nullptr;
    return ram_.data() + (address - RAM_BASE);
}

// Source for R and M: the whole range must lie inside flash, which starts at 0, or wholly inside
// RAM. A range that spans both regions is refused.
const uint8_t *LpcRom::_readable(uint32_t address, uint32_t count) const
{
    if (count <= FLASH_SIZE && address <= FLASH_SIZE - count)
        return flash_.data() + address;
    if (address >= RAM_BASE && count <= RAM_SIZE && address - RAM_BASE <= RAM_SIZE - count)
        return ram_.data() + (address - RAM_BASE);
    return nullptr;
}

// Every sector from first to last must be prepared. A sector number past SECTORS counts as
// unprepared.
bool LpcRom::_prepared(uint32_t first, uint32_t last) const
{
    for (uint32_t s = first; s <= last; s++)
        if (s >= SECTORS || !prepared_[s])
            return false;
    return true;
}

// Fails the group numbered resend_group, counting from 1 across every transfer since start, up to
// resend_times times. Because groups_ advances only on success, the same group fails again: with
// resend=3:2, the third group is refused twice and accepted on its third try.
bool LpcRom::_fault_group()
{
    if (cfg_.resend_times == 0 || groups_ + 1 != cfg_.resend_group || faults_done_ >= cfg_.resend_times)
        return false;
    faults_done_++;
    return true;
}

void LpcRom::_command(const std::string &line, std::string &out)
{
    // Every command line is kept, even an invalid one, for the JSON dump.
    commands_.push_back(line);
    std::stringstream words(line);
    std::string letter;
    words >> letter;
    std::vector<uint32_t> args;
    std::string word;
    std::vector<std::string> texts;
    while (words >> word)
        texts.push_back(word);
    // Succeeds only with exactly want words, each of them decimal.
    auto numbers = [&](size_t want) {
        if (texts.size() != want)
            return false;
        args.clear();
        for (const std::string &t : texts) {
            uint32_t v = 0;
            if (!_number(t, v))
                return false;
            args.push_back(v);
        }
        return true;
    };
    if (letter == "U") {
        if (!numbers(1))
            return void(out += _code(PARAM_ERROR));
        // A wrong code also clears an earlier unlock.
        unlocked_ = args[0] == kUnlockCode;
        out += _code(unlocked_ ? CMD_SUCCESS : INVALID_CODE);
    } else if (letter == "A") {
        if (!numbers(1) || args[0] > 1)
            return void(out += _code(PARAM_ERROR));
        out += _code(CMD_SUCCESS);
        // The new echo setting takes effect from the next byte.
        echo_ = args[0] == 1;
    } else if (letter == "B") {
        if (!numbers(2))
            return void(out += _code(PARAM_ERROR));
        static const uint32_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
        bool known = false;
        for (uint32_t r : rates)
            known = known || r == args[0];
        // Only checks the values and changes nothing. The rate is checked before the stop bits, so
        // a bad rate wins over bad stop bits.
        out += _code(!known ? INVALID_BAUD_RATE : (args[1] != 1 && args[1] != 2) ? INVALID_STOP_BIT : CMD_SUCCESS);
    } else if (letter == "J") {
        out += _code(CMD_SUCCESS) + std::to_string(cfg_.part) + "\r\n";
    } else if (letter == "K") {
        out += _code(CMD_SUCCESS) + std::to_string(cfg_.boot_major) + "\r\n" + std::to_string(cfg_.boot_minor) + "\r\n";
    } else if (letter == "N") {
        out += _code(CMD_SUCCESS);
        for (uint32_t w : cfg_.identifier)
            out += std::to_string(w) + "\r\n";
    } else if (letter == "P" || letter == "E" || letter == "I") {
        if (!numbers(2))
            return void(out += _code(PARAM_ERROR));
        const uint32_t first = args[0], last = args[1];
        if (last < first || last >= SECTORS)
            return void(out += _code(INVALID_SECTOR));
        if (letter == "P") {
            for (uint32_t s = first; s <= last; s++)
                prepared_[s] = true;
            return void(out += _code(CMD_SUCCESS));
        }
        // Sectors 0 to 15 are 4 KiB from address 0; from sector 16 on they are 32 KiB from
        // 0x10000. For sector 17 alone: begin = 0x10000 + 1*0x8000 = 0x18000, end = 0x10000 +
        // 2*0x8000 = 0x20000.
        const uint32_t begin = first < 16 ? first * 0x1000 : 0x10000 + (first - 16) * 0x8000;
        const uint32_t end = last < 16 ? (last + 1) * 0x1000 : 0x10000 + (last - 15) * 0x8000;
        if (letter == "I") {
            // A blank check needs no unlock or prepare. It reports the word-aligned address of the
            // first non-0xFF byte and that word read little-endian.
            for (uint32_t a = begin; a < end; a++)
                if (flash_[a] != 0xFF) {
                    const uint32_t at = a & ~3u;
                    const uint32_t value = flash_[at] | flash_[at + 1] << 8 | flash_[at + 2] << 16 |
                                           uint32_t(flash_[at + 3]) << 24;
                    return void(out += _code(SECTOR_NOT_BLANK) + std::to_string(at) + "\r\n" + std::to_string(value) +
                                       "\r\n");
                }
            return void(out += _code(CMD_SUCCESS));
        }
        if (!unlocked_)
            return void(out += _code(CMD_LOCKED));
        if (!_prepared(first, last))
            return void(out += _code(SECTOR_NOT_PREPARED));
        std::fill(flash_.begin() + begin, flash_.begin() + end, 0xFF);
        // Erasing clears the preparation of every sector, so each E or C needs a fresh P first.
        prepared_.assign(SECTORS, false);
        out += _code(CMD_SUCCESS);
    } else if (letter == "C") {
        if (!numbers(3))
            return void(out += _code(PARAM_ERROR));
        const uint32_t dst = args[0], src = args[1], count = args[2];
        // The order of the checks decides which code is reported when several fail; for example, a
        // locked chip reports CMD_LOCKED even when the addresses are misaligned.
        if (!unlocked_)
            return void(out += _code(CMD_LOCKED));
        if (dst % 256 != 0)
            return void(out += _code(DST_ADDR_ERROR));
        if (src % 4 != 0)
            return void(out += _code(SRC_ADDR_ERROR));
        if (!_valid_copy_count(count))
            return void(out += _code(COUNT_ERROR));
        // Safe to subtract because count is at most 4096 here.
        if (dst > FLASH_SIZE - count)
            return void(out += _code(DST_ADDR_NOT_MAPPED));
        if (src < RAM_BASE || src - RAM_BASE > RAM_SIZE - count)
            return void(out += _code(SRC_ADDR_NOT_MAPPED));
        if (!_prepared(NXPSerialClass::SectorFromAddress(dst), NXPSerialClass::SectorFromAddress(dst + count - 1)))
            return void(out += _code(SECTOR_NOT_PREPARED));
        // Programming only clears bits: bytes not erased first come out wrong, as on the chip.
        const uint8_t *from = ram_.data() + (src - RAM_BASE);
        for (uint32_t i = 0; i < count; i++)
            flash_[dst + i] &= from[i];
        prepared_.assign(SECTORS, false);
        out += _code(CMD_SUCCESS);
    } else if (letter == "W" || letter == "R") {
        if (!numbers(2))
            return void(out += _code(PARAM_ERROR));
        const uint32_t address = args[0], count = args[1];
        // Read protection blocks R before any other check, but it does not block W.
        if (letter == "R" && cfg_.code_read_protection)
            return void(out += _code(CODE_READ_PROTECTION));
        if (address % 4 != 0)
            return void(out += _code(ADDR_ERROR));
        if (count == 0 || count % 4 != 0)
            return void(out += _code(COUNT_ERROR));
        if (letter == "W" ? _ram(address, count) == nullptr : _readable(address, count) == nullptr)
            return void(out += _code(ADDR_NOT_MAPPED));
        // The success code goes out first. W then waits for data lines, while R sends its first
        // group right away.
        out += _code(CMD_SUCCESS);
        xfer_address_ = address;
        xfer_count_ = count;
        xfer_done_ = 0;
        group_bytes_ = group_lines_ = group_sum_ = 0;
        want_checksum_ = false;
        if (letter == "W") {
            phase_ = Phase::WriteData;
        } else {
            _send_read_group(out);
        }
    } else if (letter == "M") {
        if (!numbers(3))
            return void(out += _code(PARAM_ERROR));
        const uint32_t a = args[0], b = args[1], count = args[2];
        // With compare_error set, the very first byte counts as a mismatch, so the reply is "10"
        // followed by offset 0. A real mismatch at byte 6 reports offset 4, the start of its word.
        if (cfg_.code_read_protection)
            return void(out += _code(CODE_READ_PROTECTION));
        if (a % 4 != 0 || b % 4 != 0)
            return void(out += _code(ADDR_ERROR));
        if (count == 0 || count % 4 != 0)
            return void(out += _code(COUNT_ERROR));
        const uint8_t *pa = _readable(a, count), *pb = _readable(b, count);
        if (pa == nullptr || pb == nullptr)
            return void(out += _code(ADDR_NOT_MAPPED));
        for (uint32_t i = 0; i < count; i++)
            if (pa[i] != pb[i] || cfg_.compare_error)
                return void(out += _code(COMPARE_ERROR) + std::to_string(i & ~3u) + "\r\n");
        out += _code(CMD_SUCCESS);
    } else if (letter == "G") {
        // Expects "address T" or "address A", and only T requires an even address.
        if (texts.size() != 2 || (texts[1] != "T" && texts[1] != "A"))
            return void(out += _code(PARAM_ERROR));
        uint32_t address = 0;
        if (!_number(texts[0], address))
            return void(out += _code(PARAM_ERROR));
        if (!unlocked_)
            return void(out += _code(CMD_LOCKED));
        if (address % 2 != 0 && texts[1] == "T")
            return void(out += _code(ADDR_ERROR));
        out += _code(CMD_SUCCESS);
        started_ = true;
        go_address_ = address;
        // After the jump, all further input is ignored, and the dump records the flash at this
        // moment.
        phase_ = Phase::Running;
        Write_Dump();
    } else {
        out += _code(INVALID_COMMAND);
    }
}

// Data lines and checksum lines alternate. A checksum that matches, with no injected fault,
// returns OK and adds the group to the accepted bytes. Otherwise the reply is RESEND and the
// group's bytes are left to be overwritten by the resend. Either way, a new group starts.
void LpcRom::_write_line(const std::string &line, std::string &out)
{
    uint8_t *ram = ram_.data() + (xfer_address_ - RAM_BASE);
    if (want_checksum_) {
        uint32_t value = 0;
        const bool good = _number(line, value) && value == group_sum_ && !_fault_group();
        groups_ += good ? 1 : 0;
        if (good) {
            xfer_done_ += group_bytes_;
            out += "OK\r\n";
        } else {
            out += "RESEND\r\n";
        }
        group_bytes_ = group_lines_ = group_sum_ = 0;
        want_checksum_ = false;
        if (good && xfer_done_ >= xfer_count_)
            phase_ = Phase::Command;
        return;
    }
    // Decoded into RAM past the accepted bytes; a resent group overwrites it.
    const uint32_t at = xfer_done_ + group_bytes_;
    // Passed the count of bytes still wanted, counted from the end of the data already decoded.
    const uint32_t n = NXPSerialClass::uudecode(ram + at, xfer_count_ - at, line.c_str());
    group_sum_ += NXPSerialClass::sum(ram + at, n);
    group_bytes_ += n;
    group_lines_++;
    // A checksum is due after 20 lines or once the data reaches the count. For 1024 bytes sent 45
    // per line, the first group holds 20 lines (900 bytes) and the second holds 3 lines (45, 45
    // and 34 bytes).
    if (group_lines_ >= kLinesPerGroup || xfer_done_ + group_bytes_ >= xfer_count_)
        want_checksum_ = true;
}

// Encodes up to 20 lines from the first byte not yet acknowledged, then sends the sum. An injected
// fault adds 1 to that sum so the host sees a mismatch.
void LpcRom::_send_read_group(std::string &out)
{
    const uint8_t *from = _readable(xfer_address_, xfer_count_);
    uint32_t at = xfer_done_;
    uint32_t lines = 0;
    group_sum_ = 0;
    char text[80];
    while (at < xfer_count_ && lines < kLinesPerGroup) {
        const uint32_t n = std::min(kBytesPerLine, xfer_count_ - at);
        NXPSerialClass::uuencode(text, from + at, n);
        out += text;
        out += "\r\n";
        group_sum_ += NXPSerialClass::sum(from + at, n);
        at += n;
        lines++;
    }
    group_bytes_ = at - xfer_done_;
    const uint32_t sent_sum = _fault_group() ? group_sum_ + 1 : group_sum_;
    out += std::to_string(sent_sum) + "\r\n";
    phase_ = Phase::ReadAck;
}

// OK moves past the group and, after the last group, returns to command mode with no further
// output. RESEND sends the same group again, because xfer_done_ has not moved.
void LpcRom::_read_ack(const std::string &line, std::string &out)
{
    if (line == "OK") {
        groups_++;
        xfer_done_ += group_bytes_;
        if (xfer_done_ >= xfer_count_) {
            phase_ = Phase::Command;
            return;
        }
    } else if (line != "RESEND") {
        return; // the host is still catching up
    }
    _send_read_group(out);
}

// Each file is written under a .tmp name and then renamed over the target, so a reader sees either
// the old file or the complete new one. The flash image goes at dump_path and the state at
// dump_path.json.
void LpcRom::Write_Dump() const
{
    if (cfg_.dump_path.empty())
        return;
    const std::string tmp = cfg_.dump_path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(flash_.data()), std::streamsize(flash_.size()));
    }
    std::rename(tmp.c_str(), cfg_.dump_path.c_str());
    nlohmann::json state = {
        {"started", started_}, {"go_address", go_address_}, {"echo", echo_},         {"unlocked", unlocked_},
        {"commands", commands_}, {"bytes_in", bytes_in_},   {"bytes_out", bytes_out_},
    };
    const std::string json_tmp = cfg_.dump_path + ".json.tmp";
    {
        std::ofstream f(json_tmp, std::ios::trunc);
        f << state.dump() << "\n";
    }
    std::rename(json_tmp.c_str(), (cfg_.dump_path + ".json").c_str());
}

} // namespace cvsim
