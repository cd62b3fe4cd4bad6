// qel_usb_probe ftdi|ss: a minimal host for qel_sim's USB front end. Finds
// the one emulated device, prints its serial number and the length of the
// answer to a serial-number read, and exits 0; 3 when no device is found,
// 4 when the exchange fails. Run inside `qel_sim --usb-... -- qel_usb_probe`.
#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/Frame.h"

namespace {

int Probe(bool ftdi) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 3;
    const std::uint16_t vendor = ftdi ? 0x0403 : 0x1209;
    const std::uint16_t product = ftdi ? 0x6001 : 0x0001;
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, vendor, product);
    if (handle == nullptr) {
        libusb_exit(context);
        return 3;
    }
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(libusb_get_device(handle), &descriptor);
    unsigned char serial[64] = {};
    libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial);
    std::printf("serial=%s\n", reinterpret_cast<char*>(serial));

    int result = 4;
    if (libusb_claim_interface(handle, 0) == 0) {
        std::vector<std::uint8_t> request = QelSim::EncodeHostFrame(4, 0x83, 0, 16, 0);  // serial-number read
        request.resize((request.size() + 3) / 4 * 4, 0);
        const std::uint8_t out = ftdi ? 0x02 : 0x01;
        int moved = 0;
        if (libusb_bulk_transfer(handle, out, request.data(), static_cast<int>(request.size()), &moved, 2000) == 0) {
            std::vector<std::uint8_t> answer(512);
            int total = 0;
            // The bridge may split the answer over packets with two status bytes each.
            for (int tries = 0; tries < 50 && total < 25; ++tries) {
                if (libusb_bulk_transfer(handle, 0x81, answer.data(), static_cast<int>(answer.size()), &moved, 2000) !=
                    0)
                    break;
                total += ftdi ? std::max(0, moved - 2) : moved;
            }
            std::printf("answer=%d\n", total);
            result = total > 0 ? 0 : 4;
        }
        libusb_release_interface(handle, 0);
    }
    libusb_close(handle);
    libusb_exit(context);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "ftdi") != 0 && std::strcmp(argv[1], "ss") != 0)) {
        std::fprintf(stderr, "usage: qel_usb_probe ftdi|ss\n");
        return 2;
    }
    return Probe(std::strcmp(argv[1], "ftdi") == 0);
}
