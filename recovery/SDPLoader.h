// Client of the i.MX boot ROM's Serial Download Protocol: 16-byte commands to
// read a register, write a file into memory, ask for the status and jump to
// an address. SDPLoader speaks the protocol through an SDPLoader_Interface;
// the transports are HID_SDPLoader (USB HID) and Serial_SDPLoader (a serial
// line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class SDPLoader_Interface
{
public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the device; false when there is none.
    virtual bool init() = 0;
    // Sends one packet (report ID byte first); the number of bytes written.
    virtual int writeData(const std::vector<uint8_t> &bytes) = 0;
    // Appends what the ROM sent within timeout_ms; the number of bytes appended.
    virtual int readData(std::vector<uint8_t> &bytes, int timeout_ms) = 0;
    // ORs the 32-bit answer word of a whole reply into value; false when the
    // reply carries none.
    virtual bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &value) = 0;
};

class SDPLoader
{
public:
    // What writeLoader answers.
    enum LoaderResult : int {
        LOADER_OK = 0,
        LOADER_NO_ROM = 2,        // the ROM does not answer the status command
        LOADER_ABORTED = 3,       // the ROM sent data in the middle of the transfer
        LOADER_INCOMPLETE = 4,    // the final reply did not carry the completion word
    };

    // Answer words of the ROM.
    static constexpr uint32_t ACK_NO_ERROR = 0xF0F0F0F0;
    static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
    // The registers holding the chip's 64-bit unique identifier, low half first.
    static constexpr uint32_t FINGERPRINT_LOW = 0x401F4410;
    static constexpr uint32_t FINGERPRINT_HIGH = 0x401F4420;
    // Command packets: a report ID byte and the 16-byte command.
    static constexpr size_t COMMAND_SIZE = 17;
    // File data goes in packets of a report ID byte and up to this many bytes.
    static constexpr size_t DATA_CHUNK = 1024;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader &) = delete;
    SDPLoader &operator=(const SDPLoader &) = delete;

    // Takes ownership of transport; refuses a null one or a second one.
    bool setLoader(SDPLoader_Interface *transport);
    // 1 without a transport, 6 (vErrIO) when it cannot open its device, 0 when open.
    int init();
    // ORs the 64-bit identifier into value: 0, 2 when the ROM does not
    // answer, 7 when a register read brought no answer word.
    int getFingerprint(uint64_t &value);
    // Writes the bytes to address (LoaderResult).
    int writeLoader(const std::vector<uint8_t> &bytes, uint32_t address);
    // Sends the jump command; what comes back within 100 ms is read and dropped.
    void startLoader(uint32_t address);

    // The command packets, as they are sent (report ID 0x01, big-endian fields).
    static std::vector<uint8_t> _createStatusPacket();
    static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
    static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t count);
    static std::vector<uint8_t> _createJumpPacket(uint32_t address);
    // Appends bytes, then zero bytes up to the command packet size.
    static std::vector<uint8_t> _fillCommand(std::initializer_list<uint8_t> bytes);

private:
    bool _isConnectionAlive();
    bool _expectAck(const std::vector<uint8_t> &reply);
    bool _expectResponse(const std::vector<uint8_t> &reply, uint32_t &value);
    bool _expectSuccess(const std::vector<uint8_t> &reply);
    static void _printBuffer(const std::vector<uint8_t> &bytes);

    SDPLoader_Interface *transport = nullptr;
};
