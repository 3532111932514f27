// The ISP protocol's exchanges: the line, the handshake, the commands and
// the UU-encoded memory transfers.
#include "recovery/NXPSerial.h"

#include "common/Log.h"
#include "common/vStream.h"
#include "common/vTime.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rates the line can run at; Connect passes the index of the chosen entry, not the rate, to
// vStream_CreateSerial.
const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
const int kRateCount = int(sizeof kRates / sizeof kRates[0]);
// Index used when the requested rate is above every entry, so asking for 460800 runs at 9600.
const int kRateAboveTable = 2; // 9600
// Silence, in milliseconds, after which the chip is taken as not answering.
const uint32_t kLineTries = 100;
// Silence allowed, in milliseconds, for the chip's answer to a checksum in Write, twenty times the
// ordinary line wait.
const uint32_t kChecksumTries = 2000;
// A UU line of 45 bytes is 61 characters; room for CR LF, a stray echo and the zero.
const uint32_t kLineSize = 128;

// Line end that GetLine and Response stop on, matched in order and kept in the buffer.
const uint8_t kTerminator[2] = {'\r', '\n'};

// Logs bytes as hex and then as text, with CR and LF escaped and other unprintable bytes shown as
// dots; does no work unless the DEBUG_NXPSerial_SR package is active.
void _log_bytes(const char *prefix, const char *text, size_t n)
{
    if ((Log::ActivePackages() & DEBUG_NXPSerial_SR) == 0)
        return;
    Log::log(DEBUG_NXPSerial_SR, "%s", prefix);
    for (size_t i = 0; i < n; i++)
        Log::log(DEBUG_NXPSerial_SR, "%s%02X", i == 0 ? "" : " ", uint8_t(text[i]));
    Log::log(DEBUG_NXPSerial_SR, "] [");
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\r')
            Log::log(DEBUG_NXPSerial_SR, "\\r");
        else if (text[i] == '\n')
            Log::log(DEBUG_NXPSerial_SR, "\\n");
        else
            Log::log(DEBUG_NXPSerial_SR, "%c", isprint(uint8_t(text[i])) ? text[i] : '.');
    }
    Log::log(DEBUG_NXPSerial_SR, "]\n");
}

// The command text without its line end, for messages.
std::string _command_name(const char *text)
{
    std::string name(text);
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n'))
        name.pop_back();
    return name;
}

} // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass()
{
    // Destroys the stream, including one handed over by Attach, so the object owns whatever line
    // it holds.
    Disconnect();
}

// Opens a serial port at the first table rate at or above the one asked: 100000 gives index 6,
// 115200, and that table rate, not the request, lands in baud_rate for Response's waits.
vErr NXPSerialClass::Connect(const std::string &port_name, uint32_t rate)
{
    // Any earlier line is destroyed first, even when the new port then fails to open.
    Disconnect();
    int index = kRateAboveTable;
    for (int i = 0; i < kRateCount; i++) {
        if (kRates[i] >= rate) {
            index = i;
            break;
        }
    }
    baud_rate = kRates[index];
    echo = true; // as after reset
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port_name.c_str(), index,
             int(baud_rate));
    vErr err = vStream_CreateSerial(port_name.c_str(), index, 0, 0, 0, &stream);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port_name.c_str(), vError_GetErrorText(err));
        return err;
    }
    // The name is kept to at most 2047 characters.
    port = port_name.substr(0, 2047);
    return vErrNone;
}

// Takes over an already made stream; the rate is only recorded for Response's waits, not applied
// to the line. A null line is refused after the old one is already gone.
vErr NXPSerialClass::Attach(vStream *line, uint32_t rate)
{
    Disconnect();
    if (line == nullptr)
        return vErrParam;
    stream = line;
    baud_rate = rate;
    echo = true;
    port.clear();
    return vErrNone;
}

vErr NXPSerialClass::Disconnect()
{
    if (stream != nullptr)
        vStream_Destroy(&stream);
    return vErrNone;
}

// Polls for one byte: any result of vStream_Read but vErrNotReady is returned at once; otherwise
// it waits for readability for what is left of silence_ms, or sleeps 1 ms where waiting is
// unimplemented, and gives vErrTimeout once silence_ms passes without a byte. The unsigned tick
// difference stays right across a tick wraparound.
vErr NXPSerialClass::_get_byte(uint8_t &byte, uint32_t silence_ms)
{
    if (stream == nullptr)
        return vErrNotReady;
    const uint32_t start = vTime_GetMSTicks();
    for (;;) {
        vErr err = vStream_Read(stream, &byte, 1);
        if (err != vErrNotReady)
            return err;
        const uint32_t waited = vTime_GetMSTicks() - start;
        if (waited >= silence_ms)
            return vErrTimeout;
        if (vStream_WaitReadable(stream, silence_ms - waited) == vErrUnimplemented)
            vTime_MSSleep(1);
    }
}

// Writes the text and, when asked and echo is on, reads back all but its last byte: "OK\r\n"
// expects "OK\r". A one-character text is never echo-checked, and an echo failure becomes the
// result.
vErr NXPSerialClass::Send(const char *text, bool with_echo)
{
    if (stream == nullptr)
        return vErrNotReady;
    const uint32_t n = uint32_t(std::strlen(text));
    _log_bytes("Sending:[", text, n);
    vErr err = vStream_Write(stream, reinterpret_cast<const uint8_t *>(text), n);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(err));
        return err;
    }
    if (with_echo && echo && n > 1) {
        uint32_t count = 0;
        return GetEcho(text, n - 1, count);
    }
    return vErrNone;
}

// Like Send, but sleeps wait_ms even after a failed write, and a short or wrong echo is only
// logged: the result is the write's alone.
vErr NXPSerialClass::SendCommand(const char *text, uint32_t wait_ms)
{
    if (stream == nullptr)
        return vErrNotReady;
    const uint32_t n = uint32_t(std::strlen(text));
    _log_bytes("Sending:[", text, n);
    vErr err = vStream_Write(stream, reinterpret_cast<const uint8_t *>(text), n);
    if (wait_ms > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", int(wait_ms));
        vTime_MSSleep(wait_ms);
    }
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", vError_GetErrorText(err));
        return err;
    }
    if (echo && n > 1) {
        uint32_t count = 0;
        GetEcho(text, n - 1, count);
        if (count < n - 1)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", int(count), int(n));
    }
    return err;
}

// Counts echoed bytes that match the text in order; a byte that doesn't match is logged and passed
// over without advancing, so stray bytes are tolerated until kLineTries ms of silence or another
// read error ends it. count tells how far the echo got.
vErr NXPSerialClass::GetEcho(const char *text, uint32_t n, uint32_t &count)
{
    count = 0;
    vErr err = vErrNone;
    while (count < n) {
        uint8_t byte = 0;
        err = _get_byte(byte, kLineTries);
        if (err != vErrNone)
            break;
        if (byte == uint8_t(text[count])) {
            count++;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, uint8_t(text[count]));
        }
    }
    return err;
}

// Reads one line into buffer, CR LF included, stopping at the line end, when size - 1 bytes are
// held, or on a read error; the buffer is always zero-terminated. A '\n' as the very first byte is
// dropped, and a size of 1 returns an empty line without reading.
vErr NXPSerialClass::GetLine(char *buffer, uint32_t size, uint32_t &count, uint32_t tries)
{
    count = 0;
    if (buffer == nullptr || size == 0)
        return vErrParam;
    buffer[0] = '\0';
    uint32_t matched = 0;
    bool first = true;
    vErr err = vErrNone;
    while (count + 1 < size && matched < sizeof kTerminator) {
        uint8_t byte = 0;
        err = _get_byte(byte, tries);
        if (err != vErrNone)
            break;
        if (first && byte == '\n') {
            first = false;
            continue;
        }
        first = false;
        buffer[count++] = char(byte);
        // Line-end matcher: CR moves to 1 and LF after CR completes; another CR restarts at 1, so
        // "\r\r\n" steps 1, 1, 2 and ends the line.
        matched = byte == kTerminator[matched] ? matched + 1 : (byte == kTerminator[0] ? 1 : 0);
    }
    buffer[count] = '\0';
    if ((Log::ActivePackages() & DEBUG_NXPSerial_E) != 0) {
        Log::log(DEBUG_NXPSerial_E, "GetLine() Received: [");
        for (uint32_t i = 0; i < count; i++)
            Log::log(DEBUG_NXPSerial_E, "%02X ", uint8_t(buffer[i]));
        Log::log(DEBUG_NXPSerial_E, "] %d %s [%s]\n", int(count), matched == 2 ? "term" : "non-term",
                 vError_GetErrorText(err));
    }
    return err;
}

// Reads a reply of up to expected_size bytes (size - 1 without an expected text, and never more
// than size - 1), ending early at CR LF. Leading CR and LF bytes and any zero among the first
// three bytes read are skipped; bytes unlike the expected text are only logged and still kept.
vErr NXPSerialClass::Response(char *buffer, uint32_t size, uint32_t &count, const char *expected,
                              uint32_t expected_size)
{
    count = 0;
    if (buffer == nullptr || size == 0)
        return vErrParam;
    uint32_t limit = expected != nullptr ? expected_size : size - 1;
    if (limit > size - 1)
        limit = size - 1;
    const uint32_t wait = WAIT_TIME_MS(expected_size, baud_rate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", int(expected_size),
             int(baud_rate), int(wait));
    // The first byte may take the whole transfer time; later ones come on the heels of it.
    uint32_t silence = wait + kLineTries;
    uint32_t matched = 0;
    uint32_t position = 0;
    vErr err = vErrNone;
    while (count < limit && matched < sizeof kTerminator) {
        uint8_t byte = 0;
        err = _get_byte(byte, silence);
        if (err != vErrNone)
            break;
        // After the first byte only the ordinary line silence is allowed.
        silence = kLineTries;
        // position counts every byte read, skipped ones too, and is what the three-byte zero
        // window looks at.
        const uint32_t at = position++;
        if (count == 0 && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
            continue;
        }
        if (at < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected != nullptr && count < expected_size && byte != uint8_t(expected[count]))
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     int(count), byte, isprint(byte) ? byte : '.',
                     isprint(uint8_t(expected[count])) ? expected[count] : '.', uint8_t(expected[count]));
        buffer[count++] = char(byte);
        matched = byte == kTerminator[matched] ? matched + 1 : (byte == kTerminator[0] ? 1 : 0);
    }
    buffer[count] = '\0';
    return err;
}

// Runs the opening handshake: "?" and then "Synchronized", answered by the echo and OK, then the
// crystal frequency, echoed and answered the same way. A wrong first answer is only logged; a
// missing OK is vErrIO. When the "?" gets no complete answer at all, _resume checks for a chip
// already in its command loop.
vErr NXPSerialClass::Sync()
{
    char reply[kLineSize];
    uint32_t count = 0;
    vErr err = Send("?", false);
    if (err != vErrNone)
        return err;
    err = Response(reply, sizeof reply, count, "Synchronized\r\n", 14);
    // Only a read error, such as a timeout, leads to the resume check; a wrong but complete answer
    // goes on with the handshake.
    if (err != vErrNone && _resume(reply))
        return vErrNone;
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 vError_GetErrorText(err), reply);
        return err;
    }
    if (std::strncmp(reply, "Synchronized\r\n", 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

    err = Send("Synchronized\r\n", false);
    if (err != vErrNone)
        return err;
    // The echo of our line, up to its CR; its result is not looked at.
    Response(reply, sizeof reply, count, "Synchronized\r", 13);
    std::memset(reply, 0, sizeof reply);
    Response(reply, sizeof reply, count, "OK\r\n", 4);
    if (std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
        return vErrIO;
    }

    char crystal[16];
    // CRYSTAL_DEFAULT times 1000, rounded: a value of 12.0 would be sent as "12000\r\n".
    std::snprintf(crystal, sizeof crystal, "%d\r\n", int(CRYSTAL_DEFAULT * 1000.0f + 0.5f));
    err = Send(crystal, false);
    if (err != vErrNone)
        return err;
    // Echo of the frequency without its final LF; result ignored.
    Response(reply, sizeof reply, count, crystal, uint32_t(std::strlen(crystal)) - 1);
    std::memset(reply, 0, sizeof reply);
    err = Response(reply, sizeof reply, count, "OK\r\n", 4);
    // A read error is returned as it is; only a complete but wrong answer becomes vErrIO.
    if (err == vErrNone && std::strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
        return vErrIO;
    }
    return err;
}

bool NXPSerialClass::_resume(const char *reply)
{
    // A chip that an earlier session synchronised is in its command loop: it
    // took the "?" as the start of a command line (echoing it when its echo
    // is on), and the line end makes it answer INVALID_COMMAND.
    if (Send("\r\n", false) != vErrNone)
        return false;
    // Up to three lines are read, to pass over an echo or leftovers before the reply code; any
    // line read failure ends the check.
    for (int i = 0; i < 3; i++) {
        char line[kLineSize];
        uint32_t count = 0;
        if (GetLine(line, sizeof line, count, kLineTries) != vErrNone)
            return false;
        if (GetReplyCode(line, count) == 1) {
            // The echo setting is taken from whether the "?" came back in the first reply.
            echo = std::strchr(reply, '?') != nullptr;
            Log::log(DEBUG_NXPSerial, "Device already synchronized, echo %d\n", echo ? 1 : 0);
            return true;
        }
    }
    return false;
}

// Sends a command, reads one line and parses its reply code; code 0 is success. code_out is set
// whenever a line was tried, even on failure, but not when the send failed. Codes outside 0 ..
// MAX_ERROR are logged with the last error text.
vErr NXPSerialClass::_command(const char *text, const char *who, int *code_out)
{
    vErr err = SendCommand(text, 0);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", who, _command_name(text).c_str(),
                 vError_GetErrorText(err));
        return err;
    }
    char line[kLineSize];
    uint32_t count = 0;
    err = GetLine(line, sizeof line, count, kLineTries);
    const int code = GetReplyCode(line, count);
    if (code_out != nullptr)
        *code_out = code;
    if (code == 0)
        return vErrNone;
    Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", who,
             code < 0 || code > MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code]);
    // A chip that said nothing is a line error; one that refused is a parameter error.
    return count == 0 && err != vErrNone ? err : vErrParam;
}

// Parses the line with base 0, so "0x1F" and "017" read as hexadecimal and octal; a line with no
// number gives 0 without an error.
vErr NXPSerialClass::_read_number_line(long &value, bool is_unsigned, unsigned long *uvalue)
{
    char line[kLineSize];
    uint32_t count = 0;
    vErr err = GetLine(line, sizeof line, count, kLineTries);
    if (err != vErrNone)
        return err;
    if (is_unsigned)
        *uvalue = std::strtoul(line, nullptr, 0);
    else
        value = std::strtol(line, nullptr, 0);
    return vErrNone;
}

vErr NXPSerialClass::GetBootLoaderVersion(int &major, int &minor)
{
    // The chip answers K with two lines, major then minor.
    vErr err = _command("K\r\n", "");
    if (err != vErrNone)
        return err;
    long a = 0, b = 0;
    err = _read_number_line(a, false, nullptr);
    if (err == vErrNone)
        err = _read_number_line(b, false, nullptr);
    if (err != vErrNone)
        return err;
    major = int(a);
    minor = int(b);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return vErrNone;
}

vErr NXPSerialClass::GetPartNumber(int64_t &number)
{
    vErr err = _command("J\r\n", "");
    if (err != vErrNone)
        return err;
    long value = 0;
    err = _read_number_line(value, false, nullptr);
    if (err != vErrNone)
        return err;
    // Clamped to the 32-bit signed range before widening: with a 64-bit long, "4294967295" becomes
    // 2147483647, and a negative answer keeps its sign.
    if (value > 2147483647L)
        value = 2147483647L;
    if (value < -2147483647L - 1)
        value = -2147483647L - 1;
    number = int64_t(int32_t(value));
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)number);
    return vErrNone;
}

// Reads the four words of the N answer, one per line; device_id changes only after all four
// arrive.
vErr NXPSerialClass::GetDeviceID()
{
    vErr err = _command("N\r\n", "");
    if (err != vErrNone)
        return err;
    uint32_t words[4];
    for (uint32_t &w : words) {
        long unused = 0;
        unsigned long value = 0;
        err = _read_number_line(unused, true, &value);
        if (err != vErrNone)
            return err;
        w = uint32_t(value);
    }
    std::memcpy(device_id, words, sizeof device_id);
    return vErrNone;
}

// The flag changes only when the chip accepts, and the command itself is echo-checked under the
// old setting.
vErr NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    vErr err = _command(on ? "A 1\r\n" : "A 0\r\n", "");
    if (err == vErrNone)
        echo = on;
    return err;
}

vErr NXPSerialClass::SetBaudRate(uint32_t rate)
{
    char text[48];
    // Sends the new rate with a second field fixed at 1; baud_rate and the stream's own rate are
    // left as they are.
    std::snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    return _command(text, "");
}

vErr NXPSerialClass::Unlock()
{
    return _command("U 23130\r\n", "");
}

vErr NXPSerialClass::Prepare(uint32_t start, uint32_t end)
{
    // A reversed range is refused without sending anything.
    if (end < start)
        return vErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "P %u %u\r\n", start, end);
    return _command(text, "");
}

vErr NXPSerialClass::Erase(uint32_t start, uint32_t end)
{
    // A reversed range is refused without sending anything.
    if (end < start)
        return vErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "E %u %u\r\n", start, end);
    return _command(text, "");
}

vErr NXPSerialClass::CopyToFlash(uint32_t flash_address, uint32_t ram_address, uint32_t count)
{
    // The flash address must be a multiple of 256 and the count 256, 512, 1024 or 4096, or nothing
    // is sent; the RAM address is not checked.
    if (flash_address % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return vErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash_address, ram_address, count);
    return _command(text, "");
}

// No reply line is read after G: the result is only that of the write.
vErr NXPSerialClass::ExecuteFrom(uint32_t address)
{
    char text[48];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    return SendCommand(text, 0);
}

// Shared start of Read and Write: count must be a nonzero multiple of 4 and the data pointer
// non-null before the command goes out, and the chip must answer code 0.
vErr NXPSerialClass::_start_transfer(char letter, uint32_t address, uint32_t count, const void *bytes,
                                     const char *who)
{
    if (count == 0 || count % 4 != 0 || bytes == nullptr)
        return vErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "%c %u %u\r\n", letter, address, count);
    return _command(text, who);
}

// Decodes UU lines into buffer; after every LINES_PER_CHECKSUM lines, or after the last line, a
// decimal checksum line must equal sum over the bytes since group_start. A match is acknowledged
// with OK and the group kept; a mismatch sends RESEND and decodes the group again.
vErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t *buffer)
{
    vErr err = _start_transfer('R', address, count, buffer, "");
    if (err != vErrNone)
        return err;
    uint32_t received = 0;
    uint32_t group_start = 0;
    uint32_t lines = 0;
    // One budget of retries for the whole read, not one per group.
    uint32_t retries = MAX_READ_RETRY;
    char line[kLineSize];
    uint32_t n = 0;
    while (received < count) {
        err = GetLine(line, sizeof line, n, kLineTries);
        if (err != vErrNone)
            return err;
        // uudecode is bounded by the bytes still wanted, so extra data on a line cannot overrun
        // buffer.
        received += uudecode(buffer + received, count - received, line);
        lines++;
        if (lines < LINES_PER_CHECKSUM && received < count)
            continue;
        err = GetLine(line, sizeof line, n, kLineTries);
        if (err != vErrNone)
            return err;
        // The checksum line must hold more than two bytes and start with a digit.
        const bool valid = n > 2 && std::isdigit(uint8_t(line[0])) &&
                           std::strtoul(line, nullptr, 10) == sum(buffer + group_start, received - group_start);
        lines = 0;
        if (valid) {
            err = Send("OK\r\n", false);
            if (err != vErrNone)
                return err;
            if (echo) {
                char answer[8];
                uint32_t got = 0;
                // The echo of OK is read as three bytes while more data follows and as four after
                // the last group; its result is ignored.
                Response(answer, sizeof answer, got, "OK\r\n", received < count ? 3 : 4);
            }
            group_start = received;
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %d of %d (%.0f%%) bytes\n", int(received), int(count),
                     100.0 * received / count);
            continue;
        }
        if (--retries == 0) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            return vErrTimeout;
        }
        err = Send("RESEND\r\n", true);
        if (err != vErrNone)
            return err;
        // Rewind to the group's start so its bytes are read again.
        received = group_start;
    }
    return vErrNone;
}

// Sends data as UU lines of at most MAX_BYTES_PER_LINE bytes, each echo-checked, and after each
// group the decimal sum of its bytes; the chip's OK moves group_start forward, RESEND rewinds sent
// to it, and any other answer ends the write.
vErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t *data)
{
    vErr err = _start_transfer('W', address, count, data, "Write() ");
    if (err != vErrNone)
        return err;
    uint32_t sent = 0;
    uint32_t group_start = 0;
    uint32_t lines = 0;
    uint32_t retries = MAX_READ_RETRY;
    char line[kLineSize];
    while (sent < count) {
        const uint32_t n = count - sent < MAX_BYTES_PER_LINE ? count - sent : MAX_BYTES_PER_LINE;
        uuencode(line, data + sent, n);
        // The appended CR LF relies on uuencode leaving a zero-terminated line short enough that
        // both still fit in kLineSize.
        std::strcat(line, "\r\n");
        // Unlike SendCommand, a bad echo of a data line stops the write.
        err = Send(line, true);
        if (err != vErrNone)
            return err;
        sent += n;
        lines++;
        if (lines < LINES_PER_CHECKSUM && sent < count)
            continue;
        const uint32_t checksum = sum(data + group_start, sent - group_start);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
        char text_sum[24];
        std::snprintf(text_sum, sizeof text_sum, "%u\r\n", checksum);
        err = Send(text_sum, true);
        if (err != vErrNone)
            return err;
        const uint32_t before = vTime_GetMSTicks();
        uint32_t got = 0;
        // The chip may take up to kChecksumTries ms of silence before answering the checksum.
        err = GetLine(line, sizeof line, got, kChecksumTries);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n", int(vTime_GetMSTicks() - before));
        lines = 0;
        // GetLine keeps the line end, so the whole "OK\r\n" is compared.
        if (err == vErrNone && std::strcmp(line, "OK\r\n") == 0) {
            group_start = sent;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", int(sent), int(count),
                     100.0 * sent / count);
            continue;
        }
        if (err == vErrNone && std::strcmp(line, "RESEND\r\n") == 0) {
            // As in Read, retries counts RESENDs across the whole write.
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return vErrTimeout;
            }
            sent = group_start;
            continue;
        }
        Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
        // A read error is reported only when nothing arrived; any other answer is vErrIO.
        return got == 0 && err != vErrNone ? err : vErrIO;
    }
    return vErrNone;
}
