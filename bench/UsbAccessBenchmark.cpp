// Figures of the USB access layer, read by people (not a test):
//  - the layer's own cost per transfer: begin, end on the stack's event
//    thread, wait, finish, over a scripted stack that answers at once;
//  - Open through libusb in a umockdev test bed (descriptor reads as control
//    transfers), which is the emulation's cost far more than the layer's;
//  - CPU used by the libusb event thread while nothing is open.
// Runs itself under the umockdev preload, as the tests do.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tests/support/umockdev/UmockdevPreload.h"
#include "tests/usb/FakeUsb.h"
#include "tests/usb/UmockdevBed.h"
#include "usb/LibusbBackend.h"
#include "usb/SuperSpeedDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LayerRoundTrips() {
    auto fake = std::make_shared<QelTest::FakeUsbState>();
    fake->devices = {QelTest::QelDevice(QelTest::ConfigBytes().QelInterface().Get())};
    fake->next_rule = QelTest::EndRule::AtOnce;
    Qel::SuperSpeedDevice device(std::make_unique<QelTest::FakeBackend>(fake));
    if (!device.Open(0)) {
        std::printf("layer: open failed\n");
        return;
    }
    constexpr int kCount = 20000;
    std::uint8_t buffer[76] = {};
    auto completion = std::make_shared<Qel::TransferCompletion>();
    const auto start = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        Qel::TransferContext context = device.BulkOutEndPt()->BeginTransfer(buffer, sizeof buffer, completion);
        device.BulkOutEndPt()->WaitForTransfer(*completion);
        int length = sizeof buffer;
        device.BulkOutEndPt()->FinishTransfer(buffer, length, *completion, context);
    }
    const double s = Seconds(Clock::now() - start);
    std::printf("layer over a scripted stack: %d transfers in %.3f s = %.0f per second (%.1f us each)\n", kCount, s,
                kCount / s, s / kCount * 1e6);
}

void OpenThroughLibusb() {
    QelTest::UmockdevBed bed;
    QelTest::BedDevice d;
    d.name = "1-1";
    d.devnum = 2;
    d.device_descriptor = QelTest::DeviceDescriptorBytes(0x0320, 9, 1);
    d.configuration = QelTest::ConfigBytes().QelInterface().Get();
    d.descriptors[{0x03, 0}] = QelTest::LanguageBytes({0x0409});
    d.descriptors[{0x03, 3}] = QelTest::StringBytes(u"ABC123");
    d.descriptors[{0x0F, 0}] = QelTest::BosBytes();
    bed.Add(d);
    // The id DeviceDescriptorBytes gives the device.
    Qel::SuperSpeedDevice device(std::make_unique<Qel::LibusbBackend>(Qel::UsbIdList({{0x1234, 0x5678}})));
    constexpr int kCount = 50;
    const int requests_before = bed.ControlRequests();
    const auto start = Clock::now();
    int opened = 0;
    for (int i = 0; i < kCount; ++i) {
        opened += device.Open(0) ? 1 : 0;
        device.Close();
    }
    const double s = Seconds(Clock::now() - start);
    const int requests = bed.ControlRequests() - requests_before;
    std::printf(
        "Open+Close through libusb in the umockdev bed: %d of %d opened, %.2f ms each, %d control "
        "transfers each (%.0f us per control transfer, emulation included)\n",
        opened, kCount, s / kCount * 1e3, requests / kCount, s / requests * 1e6);
}

void IdleEventThread() {
    QelTest::UmockdevBed bed;
    Qel::LibusbBackend backend;
    const double cpu_before = CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a benchmark may sleep: it measures idling
    const double cpu = CpuSeconds() - cpu_before;
    std::printf("libusb event thread with nothing open: %.3f s CPU in %.1f s (%.2f %% of a core)\n", cpu,
                Seconds(Clock::now() - start), cpu / Seconds(Clock::now() - start) * 100);
}

}  // namespace

int main(int argc, char** argv) {
    QelTest::EnsureUmockdevPreload(argc, argv);
    if (!QelTest::UmockdevPreloaded()) {
        std::fprintf(stderr, "not under the umockdev preload: refusing to touch USB\n");
        return 1;
    }
    LayerRoundTrips();
    OpenThroughLibusb();
    IdleEventThread();
    return 0;
}
