/*
 * Implements the device side of the Serial Download Protocol over a byte stream. Feed collects
 * command bytes, skips noise, answers the four-byte association handshake and passes each complete
 * 16-byte command to _command. A write-file or DCD-write command switches Feed into a data phase
 * that takes exactly the announced count before _data_done replies. File data go into memory_, a
 * map of regions that _write keeps merged so that none overlap or adjoin; Read and Region_At query
 * it. Reply words are written little-endian by _word into the caller's SdpRomOut.
 */
#include "sim/rom/SdpRom.h"

#include <algorithm>

namespace cvsim {

namespace {

// Each command type is its opcode byte repeated in both bytes.
constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteRegister = 0x0202;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kDcdWrite = 0x0A0A;
constexpr uint16_t kJump = 0x0B0B;
constexpr uint16_t kSkipDcd = 0x0C0C;
constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

// A two-byte prefix counts as the start of a command only when both bytes are equal and form one
// of the seven listed types.
bool _known(uint8_t a, uint8_t b) {
    if (a != b)
        return false;
    switch (uint16_t(a << 8 | b)) {
    case kReadRegister: case kWriteRegister: case kWriteFile: case kErrorStatus: case kDcdWrite: case kJump:
    case kSkipDcd:
        return true;
    default:
        return false;
    }
}

// Command fields are big-endian on the wire, while the reply words built by _word are
// little-endian.
uint32_t _be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

void SdpRom::_word(std::vector<uint8_t> &out, uint32_t w) {
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(w >> (8 * i)));
}

void SdpRom::Reset() {
    cmd_.clear();
    in_data_ = false;
    data_.clear();
    memory_.clear();
}

void SdpRom::Feed(const uint8_t *bytes, size_t n, SdpRomOut &out) {
    for (size_t i = 0; i < n; i++) {
        if (in_data_) {
            // Data bytes are taken in bulk, up to what the announced count still needs, and the
            // rest of the buffer goes back to command parsing. For example, with count 10 and 15
            // bytes fed, 10 are data and 5 start the next command.
            size_t take = std::min<size_t>(data_left_, n - i);
            data_.insert(data_.end(), bytes + i, bytes + i + take);
            data_left_ -= uint32_t(take);
            i += take - 1;
            if (data_left_ == 0)
                _data_done(out);
            continue;
        }
        cmd_.push_back(bytes[i]);
        // A command starts with its type twice; the association handshake
        // with 23 45 45 23. Anything else is line noise and is skipped.
        while (!cmd_.empty()) {
            // k counts the leading bytes that match the handshake; a mismatch before the fourth
            // byte falls through, and the first byte is dropped as noise.
            if (cmd_[0] == kAssociation[0]) {
                size_t k = 1;
                while (k < cmd_.size() && k < 4 && cmd_[k] == kAssociation[k])
                    k++;
                if (k == cmd_.size() && k < 4)
                    break;  // may still be the handshake
                if (k == 4) {
                    stats_.associations++;
                    out.bytes.insert(out.bytes.end(), kAssociation, kAssociation + 4);
                    cmd_.erase(cmd_.begin(), cmd_.begin() + 4);
                    continue;
                }
            } else if (cmd_.size() == 1 || _known(cmd_[0], cmd_[1])) {
                break;
            }
            stats_.skipped_bytes++;
            cmd_.erase(cmd_.begin());
        }
        // After each byte the buffer is either empty, a possible handshake prefix or a valid
        // command prefix, so reaching 16 bytes means one whole command.
        if (cmd_.size() == 16) {
            _command(out);
            cmd_.clear();
        }
    }
}

uint32_t SdpRom::_register(uint32_t address) const {
    // The two UID registers answer from the constructor's values; every other address reads
    // written memory as a little-endian word, zero where nothing was written.
    if (address == kUidLow)
        return uid_low_;
    if (address == kUidHigh)
        return uid_high_;
    std::vector<uint8_t> b = Read(address, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void SdpRom::_command(SdpRomOut &out) {
    stats_.commands++;
    const uint8_t *c = cmd_.data();
    // Layout: type in bytes 0-1, address 2-5, format 6, count 7-10, data 11-14; byte 15 is not
    // read.
    uint16_t type = uint16_t(c[0] << 8 | c[1]);
    uint32_t address = _be32(c + 2);
    uint8_t format = c[6];
    uint32_t count = _be32(c + 7);
    uint32_t data = _be32(c + 11);
    switch (type) {
    case kErrorStatus:
        stats_.status++;
        _word(out.bytes, kHabOpen);
        _word(out.bytes, kStatusOk);
        return;
    case kReadRegister: {
        stats_.register_reads++;
        _word(out.bytes, kHabOpen);
        // The data come as 32-bit words, at least one.
        uint32_t n = std::min(std::max<uint32_t>(count, 1), kMaxCount);
        for (uint32_t at = 0; at < n; at += 4)
            _word(out.bytes, _register(address + at));
        return;
    }
    case kWriteRegister: {
        stats_.register_writes++;
        // Format 0x08 writes one byte, 0x10 two, and any other value four, low byte first at
        // address.
        size_t width = format == 0x08 ? 1 : format == 0x10 ? 2 : 4;
        std::vector<uint8_t> v;
        for (size_t i = 0; i < width; i++)
            v.push_back(uint8_t(data >> (8 * i)));
        _write(address, v);
        _word(out.bytes, kHabOpen);
        _word(out.bytes, kRegisterWritten);
        return;
    }
    case kWriteFile:
    case kDcdWrite:
        data_is_dcd_ = type == kDcdWrite;
        data_address_ = address;
        // Count 0 completes at once with no data phase; a count above kMaxCount is cut, so the
        // host's extra bytes are parsed as commands.
        data_left_ = std::min(count, kMaxCount);
        data_.clear();
        in_data_ = true;
        if (data_left_ == 0)
            _data_done(out);
        return;
    case kSkipDcd:
        _word(out.bytes, kHabOpen);
        _word(out.bytes, kSkipDcdOk);
        return;
    case kJump:
        stats_.jumps++;
        // Hosts read the security word and a status word before they let go of the line.
        _word(out.bytes, kHabOpen);
        _word(out.bytes, kStatusOk);
        out.jumped = true;
        out.jump_address = address;
        return;
    }
}

void SdpRom::_data_done(SdpRomOut &out) {
    in_data_ = false;
    _word(out.bytes, kHabOpen);
    // DCD data are only acknowledged; they are not written to memory.
    if (data_is_dcd_) {
        _word(out.bytes, kRegisterWritten);
    } else {
        stats_.files++;
        stats_.file_bytes += data_.size();
        _write(data_address_, data_);
        _word(out.bytes, kFileComplete);
    }
    data_.clear();
}

void SdpRom::_write(uint32_t address, const std::vector<uint8_t> &bytes) {
    if (bytes.empty())
        return;
    // The end is computed in 64 bits, so a write reaching the top of the 32-bit space does not
    // wrap.
    uint64_t end = uint64_t(address) + bytes.size();
    // Join every region the new bytes touch or adjoin into one.
    uint32_t start = address;
    std::vector<uint8_t> merged;
    auto it = memory_.upper_bound(address);
    // The last region starting at or before address is included only if it reaches address, so an
    // adjoining region merges as well.
    if (it != memory_.begin()) {
        auto prev = std::prev(it);
        if (uint64_t(prev->first) + prev->second.size() >= address)
            it = prev;
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> old;
    // Takes every later region that starts at or before end, including one starting exactly at
    // end, so touching neighbours merge.
    while (it != memory_.end() && it->first <= end) {
        old.emplace_back(it->first, std::move(it->second));
        it = memory_.erase(it);
    }
    uint64_t lo = address, hi = end;
    for (auto &o : old) {
        lo = std::min<uint64_t>(lo, o.first);
        hi = std::max<uint64_t>(hi, uint64_t(o.first) + o.second.size());
    }
    start = uint32_t(lo);
    merged.assign(size_t(hi - lo), 0);
    for (auto &o : old)
        std::copy(o.second.begin(), o.second.end(), merged.begin() + long(o.first - lo));
    // The new bytes are copied last, so they win where they overlap older data. For example, a
    // region 0x100-0x10F plus 8 bytes at 0x10C becomes one region 0x100-0x113.
    std::copy(bytes.begin(), bytes.end(), merged.begin() + long(address - lo));
    memory_[start] = std::move(merged);
}

std::vector<uint8_t> SdpRom::Read(uint32_t address, size_t n) const {
    std::vector<uint8_t> out(n, 0);
    // Regions never overlap, so the order in which they are copied does not matter; addresses
    // outside every region stay zero.
    for (const auto &r : memory_) {
        uint64_t rs = r.first, re = rs + r.second.size(), qs = address, qe = qs + n;
        uint64_t lo = std::max(rs, qs), hi = std::min(re, qe);
        for (uint64_t a = lo; a < hi; a++)
            out[size_t(a - qs)] = r.second[size_t(a - rs)];
    }
    return out;
}

std::vector<uint8_t> SdpRom::Region_At(uint32_t address, uint32_t &start) const {
    auto it = memory_.upper_bound(address);
    if (it == memory_.begin())
        return {};
    --it;
    // The region with the greatest start not above address holds it only if it ends past address.
    if (uint64_t(it->first) + it->second.size() <= address)
        return {};
    start = it->first;
    return it->second;
}

}  // namespace cvsim
