// The i.MX serial download transport on the boot ROM's USB HID device,
// through hidapi. Built on hidapi's libusb back end (libhidapi-libusb0): its
// interrupt transfers go through libusb, as established i.MX loaders reach
// the ROM. The hidraw back end polls the node before every read, which an
// emulated hidraw node never answers readable, so on an emulated bus every
// read would time out empty; with libusb the same code runs against real
// hardware and against an emulated USB device alike.
#pragma once

#include "recovery/SDPLoader.h"

#include <cstdint>

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface
{
public:
    // The ROM's identity on USB.
    static constexpr uint16_t VENDOR_ID = 0x1FC9;
    static constexpr uint16_t PRODUCT_ID = 0x0130;
    // A reply: report 3 (ID and the 4-byte security word) then report 4 (ID
    // and 64 bytes, the answer word first), as read back to back.
    static constexpr size_t REPLY_SIZE = 5 + 65;

    HID_SDPLoader(uint16_t vendor_id, uint16_t product_id);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader &) = delete;
    HID_SDPLoader &operator=(const HID_SDPLoader &) = delete;

    // Opens the first device with the ids; false when there is none.
    bool init() override;
    // One write of the whole report, its ID byte included.
    int writeData(const std::vector<uint8_t> &bytes) override;
    // Reports until one read times out: each appended whole, report 3 as its
    // first 5 bytes.
    int readData(std::vector<uint8_t> &bytes, int timeout_ms) override;
    // The little-endian word at offset + 6 of a whole 70-byte reply.
    bool getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &value) override;

private:
    hid_device_ *handle = nullptr;
    uint16_t vendor_id;
    uint16_t product_id;
    bool hid_started = false;
};
