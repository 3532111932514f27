// The ISP protocol's pure parts: UU-encoding of data lines, checksums, reply
// codes and their texts, the flash sector table and copy sizes.
#include "recovery/NXPSerial.h"

#include "common/Log.h"

#include <cstdlib>
#include <cstring>

// Indexed by reply code; entry MAX_ERROR is the catch-all that GetErrorText returns for a null
// reply or any code outside 0..20.
const char *const NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

// The 512 KB layout of the LPC17xx: sixteen 4 KB sectors, then fourteen of 32 KB.
struct Sector {
    uint32_t start;
    uint32_t size;
    uint32_t number;
};

// Worked example: n = 16 gives start 0x10000 and size 0x8000, and n = 29 gives 0x10000 + 13 *
// 0x8000 = 0x78000, so the last sector ends at 0x80000 (512 KB).
Sector _sector(uint32_t n)
{
    if (n < 16)
        return {n * 0x1000u, 0x1000u, n};
    return {0x10000u + (n - 16) * 0x8000u, 0x8000u, n};
}

bool _is_line_end(char c)
{
    return c == '\0' || c == '\r' || c == '\n';
}

} // namespace

uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate)
{
    // A zero rate would divide by zero, so the shortest wait is returned instead.
    if (rate == 0)
        return 1;
    // Worked example: 10 bytes at 9600 gives (90000 + 18000) / 9600 = 11, plus one, so 12 ms. The
    // 64-bit product keeps large byte counts from overflowing.
    return uint32_t((uint64_t(bytes) * 9000u + 18000u) / rate + 1);
}

uint32_t NXPSerialClass::CopyLength(uint32_t n)
{
    for (uint32_t size : {256u, 512u, 1024u, 4096u})
        if (n <= size)
            return size;
    // Sizes above 4096 are only logged and passed back unchanged, so callers see n itself.
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(n));
    return n;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address)
{
    for (uint32_t n = 0; n < SECTOR_COUNT; n++) {
        const Sector s = _sector(n);
        // The address must lie at or past the start and within the size. For example, 0x10000 maps
        // to sector 16, and 0x80000 matches none, so SECTOR_COUNT is returned.
        if (address >= s.start && address - s.start < s.size)
            return s.number;
    }
    return SECTOR_COUNT;
}

const char *NXPSerialClass::GetErrorText(const char *reply)
{
    if (reply == nullptr)
        return ERROR_TEXT[MAX_ERROR];
    // strtol with base 0 reads hex after "0x" and octal after a leading 0. Text with no digits
    // parses as 0.
    const long code = std::strtol(reply, nullptr, 0);
    if (code < 0 || code > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

int NXPSerialClass::GetReplyCode(const char *line, uint32_t count)
{
    if (line == nullptr)
        return -1;
    // Trailing CR and LF are dropped first, then begin walks back to the previous line break. Only
    // the last line counts, so an echoed command before it is skipped. For example, "U
    // 23130\r\n0\r\n" yields 0.
    uint32_t end = count;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n'))
        end--;
    uint32_t begin = end;
    while (begin > 0 && line[begin - 1] != '\r' && line[begin - 1] != '\n')
        begin--;
    if (begin == end)
        return -1;
    long code = 0;
    for (uint32_t i = begin; i < end; i++) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        // Accumulation stops once the value reaches 100000, so a long digit run cannot overflow.
        if (code < 100000)
            code = code * 10 + (line[i] - '0');
    }
    return int(code);
}

uint32_t NXPSerialClass::sum(const uint8_t *bytes, uint32_t n)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; i++)
        total += bytes[i];
    return total;
}

char NXPSerialClass::uuchar(uint8_t v)
{
    v &= 0x3F;
    // Zero becomes a backquote rather than a space. For example, a length of 45 becomes 0x4D.
    return v == 0 ? char(0x60) : char(v + 0x20);
}

uint32_t NXPSerialClass::uuencode(char *out, const uint8_t *data, uint32_t n)
{
    // The length character carries six bits, so at most 63 bytes fit one line. Callers must loop
    // on the returned count.
    if (n > 63)
        n = 63;
    char *p = out;
    *p++ = uuchar(uint8_t(n));
    for (uint32_t i = 0; i < n; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        // Missing trailing bytes are taken as zero. Four bytes therefore encode as a length
        // character plus 8 characters.
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        *p++ = uuchar(uint8_t(group >> 18));
        *p++ = uuchar(uint8_t(group >> 12));
        *p++ = uuchar(uint8_t(group >> 6));
        *p++ = uuchar(uint8_t(group));
    }
    *p = '\0';
    return n;
}

uint32_t NXPSerialClass::uudecode(uint8_t *buffer, uint32_t size, const char *line)
{
    if (line == nullptr || _is_line_end(line[0]))
        return 0;
    // The mask decodes both space and backquote to 0, matching uuchar.
    const uint32_t count = uint32_t((line[0] - 0x20) & 0x3F);
    if (count > size)
        return 0;
    const char *p = line + 1;
    bool ended = false;
    for (uint32_t i = 0; i < count; i += 3) {
        uint32_t group = 0;
        for (int k = 0; k < 4; k++) {
            uint32_t v = 0;
            // Once the line ends, the pointer stops advancing and all remaining sextets are 0.
            if (!ended && _is_line_end(*p))
                ended = true;
            if (!ended)
                v = uint32_t((*p++ - 0x20) & 0x3F);
            group = (group << 6) | v;
        }
        // The last group stores only the bytes still inside count.
        for (uint32_t k = 0; k < 3 && i + k < count; k++)
            buffer[i + k] = uint8_t(group >> (16 - 8 * k));
    }
    // A short line is only logged; the full count is still returned, with its missing bytes
    // zeroed.
    if (ended)
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
    return count;
}
