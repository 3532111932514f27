/*
 * Drives a boot ROM's serial download protocol: fixed-size command packets are built here and sent
 * through a transport object, and replies are interpreted by that transport's getDataFromBuffer.
 * The loader owns the transport given once through setLoader and deletes it on destruction. init,
 * getFingerprint, writeLoader and startLoader each check for a transport first. The fingerprint
 * and loader transfers begin with a status ping to confirm the ROM answers. A loader is written in
 * chunks after a write-file command, and startLoader then sends a jump to its address.
 */
#include "recovery/SDPLoader.h"

#include "common/Log.h"
#include "common/vError.h"

#include <algorithm>

namespace {

// Command types of the ROM.
const uint16_t SDP_READ_REGISTER = 0x0101;
const uint16_t SDP_WRITE_FILE = 0x0404;
const uint16_t SDP_ERROR_STATUS = 0x0505;
const uint16_t SDP_JUMP_ADDRESS = 0x0B0B;
// Data format byte of 32-bit accesses.
const uint8_t SDP_FORMAT_32 = 0x20;
// The first byte of every packet: command packets start with 1, data packets with 2.
const uint8_t REPORT_COMMAND = 0x01;
const uint8_t REPORT_DATA = 0x02;
// Time the ROM gets to answer one command.
const int REPLY_TIMEOUT_MS = 100;
// Number of status pings sent before the ROM is declared absent.
const int CONNECTION_TRIES = 5;

std::vector<uint8_t> _command(uint16_t type, uint32_t address, uint8_t format, uint32_t count)
{
    // Layout: report byte, then the type, address and count, all big-endian, with the format byte
    // between address and count, for 12 bytes before padding. For example, address 0x00907000
    // travels as 00 90 70 00.
    return SDPLoader::_fillCommand({REPORT_COMMAND, uint8_t(type >> 8), uint8_t(type), uint8_t(address >> 24),
                                    uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), format,
                                    uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8),
                                    uint8_t(count)});
}

}  // namespace

SDPLoader::~SDPLoader()
{
    delete transport;
}

// Only the first non-null transport is taken. Later calls return false and leave the current one
// in place. On success the loader owns t and deletes it.
bool SDPLoader::setLoader(SDPLoader_Interface *t)
{
    if (!t || transport)
        return false;
    transport = t;
    return true;
}

int SDPLoader::init()
{
    // Returns 1 without a transport; otherwise vErrNone or vErrIO from the transport's init.
    if (!transport)
        return 1;
    return transport->init() ? vErrNone : vErrIO;
}

std::vector<uint8_t> SDPLoader::_fillCommand(std::initializer_list<uint8_t> bytes)
{
    std::vector<uint8_t> packet(bytes);
    // Shorter byte lists are zero-padded to COMMAND_SIZE, while longer ones are kept whole.
    if (packet.size() < COMMAND_SIZE)
        packet.resize(COMMAND_SIZE, 0);
    return packet;
}

std::vector<uint8_t> SDPLoader::_createStatusPacket()
{
    return _command(SDP_ERROR_STATUS, 0, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address)
{
    return _command(SDP_READ_REGISTER, address, SDP_FORMAT_32, 4);
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count)
{
    return _command(SDP_WRITE_FILE, address, SDP_FORMAT_32, count);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address)
{
    return _command(SDP_JUMP_ADDRESS, address, 0, 0);
}

void SDPLoader::_printBuffer(const std::vector<uint8_t> &bytes)
{
    if ((Log::ActivePackages() & DEBUG_iMXSerial) == 0)
        return;
    for (uint8_t b : bytes)
        Log::log(DEBUG_iMXSerial, "%X ", b);
    Log::log(DEBUG_iMXSerial, "\n");
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t> &reply, uint32_t &value)
{
    // The transport decodes the word at offset 0 of the reply; false means no word could be read.
    return transport->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_expectAck(const std::vector<uint8_t> &reply)
{
    uint32_t word = 0;
    return _expectResponse(reply, word) && word == ACK_NO_ERROR;
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t> &reply)
{
    uint32_t word = 0;
    return _expectResponse(reply, word) && word == WRITE_COMPLETE;
}

bool SDPLoader::_isConnectionAlive()
{
    for (int attempt = 0; attempt < CONNECTION_TRIES; attempt++) {
        std::vector<uint8_t> packet = _createStatusPacket();
        int written = transport->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written > 0 ? written : 0));
        _printBuffer(packet);
        std::vector<uint8_t> reply;
        int got = transport->readData(reply, REPLY_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(got));
        _printBuffer(reply);
        uint32_t word = 0;
        // Any decodable reply proves the link, whatever its value.
        if (_expectResponse(reply, word))
            return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::getFingerprint(uint64_t &value)
{
    if (!transport)
        return 1;
    if (!_isConnectionAlive())
        return 2;
    // Bits are ORed into value, so the caller must pass it zeroed. For example, low 0x11223344 and
    // high 0xAABBCCDD give 0xAABBCCDD11223344.
    const uint32_t registers[2] = {FINGERPRINT_LOW, FINGERPRINT_HIGH};
    for (int half = 0; half < 2; half++) {
        transport->writeData(_create4ByteReadRegisterPacket(registers[half]));
        std::vector<uint8_t> reply;
        transport->readData(reply, REPLY_TIMEOUT_MS);
        _printBuffer(reply);
        uint32_t word = 0;
        if (!_expectResponse(reply, word))
            return 7;
        value |= uint64_t(word) << (32 * half);
    }
    return 0;
}

int SDPLoader::writeLoader(const std::vector<uint8_t> &bytes, uint32_t address)
{
    if (!transport || !_isConnectionAlive())
        return LOADER_NO_ROM;
    int res = transport->writeData(_createWriteFilePacket(address, uint32_t(bytes.size())));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(res));
    int total = 0;
    int loop = 0;
    for (size_t at = 0; at < bytes.size(); loop++) {
        // The ROM answers only after the last byte; anything earlier is an error report.
        std::vector<uint8_t> unsolicited;
        // A zero timeout polls without waiting, so the transfer stops at the first unsolicited
        // reply.
        if (transport->readData(unsolicited, 0) > 0) {
            _printBuffer(unsolicited);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return LOADER_ABORTED;
        }
        // Each data packet carries at most DATA_CHUNK payload bytes after its report byte.
        size_t n = std::min(DATA_CHUNK, bytes.size() - at);
        std::vector<uint8_t> packet;
        packet.reserve(n + 1);
        packet.push_back(REPORT_DATA);
        packet.insert(packet.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
        res = transport->writeData(packet);
        // total includes each report byte and failed writes are skipped; it is only logged.
        if (res > 0)
            total += res;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", ssize_t(res), total,
                 loop, long(at), ssize_t(packet.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    transport->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    // Only the WRITE_COMPLETE word counts as success. A silent or different reply gives
    // LOADER_INCOMPLETE.
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return LOADER_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return LOADER_INCOMPLETE;
}

void SDPLoader::startLoader(uint32_t address)
{
    if (!transport)
        return;
    int res = transport->writeData(_createJumpPacket(address));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(res));
    std::vector<uint8_t> reply;
    // The reply is read only so it can be logged; the caller learns nothing of it.
    transport->readData(reply, REPLY_TIMEOUT_MS);
    _printBuffer(reply);
}
