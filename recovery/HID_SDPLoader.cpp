/*
 * Carries the serial download protocol over hidapi: init starts hidapi once and opens the first
 * device with the stored ids, writeData hands a report to hid_write, readData gathers reports
 * until a read comes back empty, and getDataFromBuffer takes a word from a gathered reply. The
 * handle and hid_started are the whole state, and the destructor undoes just what init achieved;
 * before a successful init, writes return -1 and reads 0.
 */
#include "recovery/HID_SDPLoader.h"

#include "common/Log.h"

#include <hidapi.h>

namespace {

const size_t REPORT_BUFFER = 65;
const uint8_t REPORT_SECURITY = 3;
const size_t SECURITY_REPORT_SIZE = 5;

} // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor_id, uint16_t product_id) : vendor_id(vendor_id), product_id(product_id)
{
}

HID_SDPLoader::~HID_SDPLoader()
{
    if (handle)
        hid_close(handle);
    if (hid_started)
        hid_exit();
}

bool HID_SDPLoader::init()
{
    if (handle)
        return true;
    if (!hid_started) {
        if (hid_init() != 0)
            return false;
        hid_started = true;
    }
    handle = hid_open(vendor_id, product_id, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void *>(handle));
    return handle != nullptr;
}

int HID_SDPLoader::writeData(const std::vector<uint8_t> &bytes)
{
    if (!handle)
        return -1;
    return hid_write(handle, bytes.data(), bytes.size());
}

int HID_SDPLoader::readData(std::vector<uint8_t> &bytes, int timeout_ms)
{
    if (!handle)
        return 0;
    int total = 0;
    uint8_t report[REPORT_BUFFER];
    for (;;) {
        int n = hid_read_timeout(handle, report, sizeof report, timeout_ms);
        if (n <= 0)
            break;
        size_t keep = size_t(n);
        // Report 3 is cut to its ID and security word, so a full reply gathers 5 + 65 = 70 bytes,
        // REPLY_SIZE.
        if (report[0] == REPORT_SECURITY && keep > SECURITY_REPORT_SIZE)
            keep = SECURITY_REPORT_SIZE;
        bytes.insert(bytes.end(), report, report + keep);
        total += int(keep);
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t> &bytes, size_t offset, uint32_t &value)
{
    if (bytes.size() != REPLY_SIZE || offset > 15)
        return false;
    const uint8_t *w = bytes.data() + offset + 6;
    value |= uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
    return true;
}
