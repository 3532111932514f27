// Host side of the NXP LPC boot ROM's in-system-programming protocol on a
// serial line: autobaud handshake, text commands answered by a reply code,
// memory moved as UU-encoded lines with a checksum after every 20 lines.
// One thread owns an object and its port; every operation blocks, and every
// wait for the chip is bounded.
#pragma once

#include "common/vError.h"

#include <cstdint>
#include <string>

typedef struct vStream vStream;

class NXPSerialClass
{
public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced in kHz
    static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
    static constexpr uint32_t LINES_PER_CHECKSUM = 20;
    static constexpr uint32_t MAX_READ_RETRY = 3;         // checksum failures per Read or Write call
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM staging buffer of the recovery flow
    static constexpr int MAX_ERROR = 20;                  // index of the catch-all reply text
    static constexpr uint32_t SECTOR_COUNT = 30;
    static const char *const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass &) = delete;
    NXPSerialClass &operator=(const NXPSerialClass &) = delete;

    // Opens port at the first table rate not below rate (above the table: 9600).
    vErr Connect(const std::string &port, uint32_t rate);
    // Takes over a stream the caller made (any byte stream carrying the ISP
    // line), as Connect would at that rate.
    vErr Attach(vStream *line, uint32_t rate);
    vErr Disconnect();
    // The autobaud handshake; a chip synchronised by an earlier session is
    // taken as it is, its echo state found from its answer.
    vErr Sync();

    vErr GetBootLoaderVersion(int &major, int &minor);
    vErr GetPartNumber(int64_t &number);
    // Fills DeviceID() with the chip's four identifier words.
    vErr GetDeviceID();
    vErr SetEcho(bool on);
    vErr SetBaudRate(uint32_t rate);
    vErr Unlock();
    vErr Prepare(uint32_t start, uint32_t end);
    vErr Erase(uint32_t start, uint32_t end);
    vErr Read(uint32_t address, uint32_t count, uint8_t *buffer);
    vErr Write(uint32_t address, uint32_t count, const uint8_t *data);
    vErr CopyToFlash(uint32_t flash_address, uint32_t ram_address, uint32_t count);
    // Starts the code in Thumb mode; the chip sends nothing back.
    vErr ExecuteFrom(uint32_t address);

    const uint32_t *DeviceID() const { return device_id; }
    bool Echo() const { return echo; }
    uint32_t BaudRate() const { return baud_rate; }
    const std::string &Port() const { return port; }

    // The smallest copy size (256, 512, 1024, 4096) not below n; n itself above 4096.
    static uint32_t CopyLength(uint32_t n);
    // Sector of the 512 KB LPC17xx flash holding address; SECTOR_COUNT when none.
    static uint32_t SectorFromAddress(uint32_t address);
    // The text of the reply code at the start of reply.
    static const char *GetErrorText(const char *reply);
    // The reply code a received line carries: the digits that end it, before
    // its CR LF and after whatever echo came first. -1 when it has none.
    static int GetReplyCode(const char *line, uint32_t count);
    static uint32_t sum(const uint8_t *bytes, uint32_t n);

    // UU-encoding of one line, the ISP variant (0 travels as a backquote).
    static char uuchar(uint8_t v);
    // Encodes up to 63 bytes of data into out (room for 1 + 4 * ceil(n / 3) + 1
    // characters, zero-terminated); returns the bytes consumed.
    static uint32_t uuencode(char *out, const uint8_t *data, uint32_t n);
    // Decodes one line (ended by its zero, CR or LF) into buffer; returns its
    // byte count, or 0 when that count exceeds size. The line is never read
    // past its end: bytes it lacks are stored as 0.
    static uint32_t uudecode(uint8_t *buffer, uint32_t size, const char *line);

    // The lower layer.
    vErr Send(const char *text, bool with_echo);
    vErr SendCommand(const char *text, uint32_t wait_ms);
    vErr GetEcho(const char *text, uint32_t n, uint32_t &count);
    // Reads one line, CR LF included, within tries milliseconds of silence.
    vErr GetLine(char *buffer, uint32_t size, uint32_t &count, uint32_t tries);
    vErr Response(char *buffer, uint32_t size, uint32_t &count, const char *expected, uint32_t expected_size);

private:
    // One byte within the time left until deadline_ms (vTime ticks).
    vErr _get_byte(uint8_t &byte, uint32_t deadline_ms);
    // After an unanswered "?": true when the chip was synchronised already.
    bool _resume(const char *reply);
    // Sends a command and reads its reply line; vErrParam unless the code is 0.
    vErr _command(const char *text, const char *who, int *code_out = nullptr);
    // Checks a transfer's size and sends its R or W command.
    vErr _start_transfer(char letter, uint32_t address, uint32_t count, const void *bytes, const char *who);
    vErr _read_number_line(long &value, bool is_unsigned, unsigned long *uvalue);

    vStream *stream = nullptr;
    bool echo = true;
    uint32_t baud_rate = 0;
    std::string port;
    uint32_t device_id[4] = {0, 0, 0, 0};
};

// Milliseconds to move bytes (plus two) at nine bits each, plus one.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);
