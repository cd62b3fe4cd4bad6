// libusb-1.0 against the emulated SuperSpeed system: descriptors, the
// command and answer endpoints, memory transfers, interrupts, faults, unplug.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/sim/SimHost.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using QelSim::SuperSpeedSystem;

// Default bound in milliseconds for each synchronous bulk transfer. The fault cases override it
// with 30 ms, which is shorter than the 300 ms fault, to force a timeout.
constexpr unsigned kTimeoutMs = 2000;

// Builds the expected answer by feeding the same request to a fresh Device made from the profile,
// apart from the system under test. It returns the first output's bytes, or an empty vector when
// the reference produces nothing, so comparing that against a real answer fails.
Bytes AnswerOf(const QelSim::Profile& profile, const Bytes& request) {
    QelSim::Device reference(profile);
    const std::vector<QelSim::Output> outputs = reference.Consume(request);
    return outputs.empty() ? Bytes{} : outputs.front().bytes;
}

// Packs size and then address as little-endian 32-bit words, 8 bytes in all to match the length
// passed to Request. For example, size 3072 gives 00 0C 00 00 and address 0x100000 gives 00 00 10
// 00. The tests pass direction 0 for host-to-memory and 1 for memory-to-host.
Bytes SetupReport(std::uint16_t direction, std::uint32_t size, std::uint32_t address) {
    Bytes payload;
    for (const std::uint32_t value : {size, address})
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(value >> shift));
    return QelSimTest::Request(0x14, false, direction, 8, payload);
}

// A libusb context with the emulated device open and interface 0 claimed.
class Host {
public:
    // When no device matches, handle_ stays null and the claim is skipped. Each test therefore
    // asserts Handle() is non-null, and it must call Make before building a Host so the emulated
    // device is present to be found.
    Host() {
        EXPECT_EQ(libusb_init(&context_), 0);
        handle_ = libusb_open_device_with_vid_pid(context_, 0x1209, 0x0001);
        if (handle_ != nullptr) {
            EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
        }
    }
    // The handle is closed before its context is torn down, because a handle belongs to its
    // context.
    ~Host() {
        if (handle_ != nullptr) libusb_close(handle_);
        libusb_exit(context_);
    }
    libusb_context* Context() const { return context_; }
    libusb_device_handle* Handle() const { return handle_; }

    // The endpoint's direction bit decides whether data is sent or filled. moved reports the bytes
    // actually transferred, and callers trim inbound buffers to it.
    int Bulk(std::uint8_t endpoint, Bytes& data, int& moved, unsigned timeout_ms = kTimeoutMs) {
        return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()), &moved, timeout_ms);
    }
    // Writes `request` on the command endpoint and reads one answer.
    Bytes Exchange(Bytes request) {
        request.resize((request.size() + 3) / 4 * 4, 0);  // the host pads to whole dwords
        int moved = 0;
        EXPECT_EQ(Bulk(SuperSpeedSystem::kCommandOut, request, moved), 0);
        // 76 bytes is the read size used for every answer here. The buffer is cut back to the
        // bytes received, so a short answer compares exactly against AnswerOf.
        Bytes answer(76);
        EXPECT_EQ(Bulk(SuperSpeedSystem::kResponseIn, answer, moved), 0);
        answer.resize(static_cast<std::size_t>(moved));
        return answer;
    }

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

// The transfer's user_data points at this object, so it must stay at one address while the
// transfer is in flight. completed is an int because libusb's completion-aware event loop watches
// it. status starts as an error, so a read that never completes cannot look successful.
struct AsyncRead {
    Bytes buffer = Bytes(76);
    int completed = 0;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int length = 0;
    libusb_transfer* transfer = libusb_alloc_transfer(0);

    ~AsyncRead() { libusb_free_transfer(transfer); }
    int Submit(libusb_device_handle* handle, std::uint8_t endpoint, bool interrupt = false) {
        // The lambda captures nothing, so it converts to libusb's plain callback pointer. It
        // recovers the object from user_data and runs inside libusb event handling on whichever
        // thread pumps events. It sets completed last, after status and length.
        auto done = [](libusb_transfer* t) {
            auto* self = static_cast<AsyncRead*>(t->user_data);
            self->status = t->status;
            self->length = t->actual_length;
            self->completed = 1;
        };
        // A timeout of 0 gives the read no libusb deadline, so it ends only by data, cancellation
        // or unplug.
        if (interrupt)
            libusb_fill_interrupt_transfer(transfer, handle, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                                           done, this, 0);
        else
            libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer.data(), static_cast<int>(buffer.size()), done,
                                      this, 0);
        return libusb_submit_transfer(transfer);
    }
    // Pumps events in 100 ms steps until the callback sets completed or the bound passes. Passing
    // &completed lets libusb return as soon as this read finishes. The result is false when the
    // bound ran out first.
    bool Wait(libusb_context* context, std::chrono::milliseconds bound = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + bound;
        timeval step{0, 100000};
        while (!completed && std::chrono::steady_clock::now() < end)
            libusb_handle_events_timeout_completed(context, &step, &completed);
        return completed != 0;
    }
};

class SuperSpeedTest : public testing::Test {
protected:
    // Replaces any existing system with one wired to the fixture's bed and device. The looping
    // tests reset system_ first, so the old system is gone before the new one is built. The return
    // value is a reference, which allows calls such as SetPacing to be chained on.
    QelSim::SuperSpeedSystem& Make(QelSim::SuperSpeedOptions options = {}) {
        system_ = std::make_unique<SuperSpeedSystem>(bed_, device_, std::move(options));
        return *system_;
    }

    // Declaration order matters. profile_ precedes device_, which is built from it. system_ comes
    // last, so it is destroyed before the device and bed it was constructed with.
    QelSim::UsbTestBed bed_;
    QelSim::Profile profile_ = QelSim::DefaultProfile();
    QelSim::Device device_{profile_};
    std::unique_ptr<SuperSpeedSystem> system_;
};

TEST_F(SuperSpeedTest, DescriptorsDescribeASuperSpeedDevice) {
    QelSim::SuperSpeedOptions options;
    options.serial = "QelS77";
    Make(options);
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    libusb_device* device = libusb_get_device(host.Handle());
    EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_SUPER);
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
    // 0x0320 is the BCD form of USB 3.2.
    EXPECT_EQ(descriptor.bcdUSB, 0x0320);
    // SuperSpeed gives the control packet size as a power of two, so 9 means 2^9 = 512 bytes.
    EXPECT_EQ(descriptor.bMaxPacketSize0, 9);
    unsigned char serial[64] = {};
    ASSERT_GT(libusb_get_string_descriptor_ascii(host.Handle(), descriptor.iSerialNumber, serial, sizeof serial), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(serial), "QelS77");

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    EXPECT_EQ(setting.bInterfaceClass, 0xFF);
    // Endpoint addresses with the high bit set are IN. Two bulk OUT/IN pairs are expected first,
    // then one interrupt IN, in that exact descriptor order.
    const std::pair<std::uint8_t, std::uint8_t> expected[] = {{0x01, LIBUSB_TRANSFER_TYPE_BULK},
                                                              {0x81, LIBUSB_TRANSFER_TYPE_BULK},
                                                              {0x02, LIBUSB_TRANSFER_TYPE_BULK},
                                                              {0x82, LIBUSB_TRANSFER_TYPE_BULK},
                                                              {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT}};
    ASSERT_EQ(setting.bNumEndpoints, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
        EXPECT_EQ(endpoint.bEndpointAddress, expected[i].first);
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(endpoint.bmAttributes & 3, expected[i].second);
        libusb_ss_endpoint_companion_descriptor* companion = nullptr;
        ASSERT_EQ(libusb_get_ss_endpoint_companion_descriptor(host.Context(), &endpoint, &companion), 0);
        // bMaxBurst is zero-based: bulk endpoints must allow 16-packet bursts, and the interrupt
        // endpoint single packets.
        EXPECT_EQ(companion->bMaxBurst, expected[i].second == LIBUSB_TRANSFER_TYPE_BULK ? 15 : 0);
        libusb_free_ss_endpoint_companion_descriptor(companion);
    }
    libusb_free_config_descriptor(config);

    libusb_bos_descriptor* bos = nullptr;
    ASSERT_EQ(libusb_get_bos_descriptor(host.Handle(), &bos), 0);
    ASSERT_EQ(bos->bNumDeviceCaps, 3);
    libusb_ss_usb_device_capability_descriptor* superspeed = nullptr;
    // The SuperSpeed capability is expected at index 1 of the three capabilities. 0x0E sets the
    // full-, high- and SuperSpeed bits of wSpeedSupported.
    ASSERT_EQ(libusb_get_ss_usb_device_capability_descriptor(host.Context(), bos->dev_capability[1], &superspeed), 0);
    EXPECT_EQ(superspeed->wSpeedSupported, 0x0E);
    libusb_free_ss_usb_device_capability_descriptor(superspeed);
    libusb_free_bos_descriptor(bos);
}

// String descriptor 0 carries the language ID list: 2 header bytes plus 2 per language, each
// little-endian. For the two-language case the length is 6. The 16-byte table holds up to 7
// languages.
TEST_F(SuperSpeedTest, LanguageListsAreServedAsGiven) {
    const std::vector<std::vector<std::uint16_t>> cases = {{0x0409}, {0x0407}, {0x0407, 0x0409}};
    for (const auto& languages : cases) {
        SCOPED_TRACE(languages.size());
        system_.reset();
        QelSim::SuperSpeedOptions options;
        options.languages = languages;
        Make(options);
        Host host;
        ASSERT_NE(host.Handle(), nullptr);
        unsigned char table[16] = {};
        const int length = libusb_get_string_descriptor(host.Handle(), 0, 0, table, sizeof table);
        ASSERT_EQ(length, static_cast<int>(2 + 2 * languages.size()));
        for (std::size_t i = 0; i < languages.size(); ++i)
            EXPECT_EQ(table[2 + 2 * i] | table[3 + 2 * i] << 8, languages[i]);
    }
}

// Two different requests must each get the reference's answer for that request, not a repeat of
// the first. The system must count exactly two answers.
TEST_F(SuperSpeedTest, EachCommandGetsItsOwnAnswer) {
    Make();
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    const Bytes serial_read = QelSimTest::Read(0x13, 0, 16);
    const Bytes magic_read = QelSimTest::Read(0x11, 0, 2);
    EXPECT_EQ(host.Exchange(serial_read), AnswerOf(profile_, serial_read));
    EXPECT_EQ(host.Exchange(magic_read), AnswerOf(profile_, magic_read));
    EXPECT_EQ(system_->Counters().answers, 2u);
}

// The controller's report time and the link's delay hold on this endpoint
// too (the rule itself is PacingTest's): every answer, none before its time.
TEST_F(SuperSpeedTest, PacedCommandsAreAnsweredInTurnAndNoneEarly) {
    Make().SetPacing({40ms, 20ms});
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    const Bytes reads[] = {QelSimTest::Read(0x13, 0, 16), QelSimTest::Read(0x11, 0, 2), QelSimTest::Read(0x11, 5, 8)};
    // All three commands are written before any answer is read, so the answers queue on the device
    // and must come back in command order.
    const auto start = std::chrono::steady_clock::now();
    for (const Bytes& read : reads) {
        Bytes padded = read;
        padded.resize((padded.size() + 3) / 4 * 4, 0);
        int moved = 0;
        ASSERT_EQ(host.Bulk(SuperSpeedSystem::kCommandOut, padded, moved), 0);
    }
    // The elapsed-time bound adds up to 20 + 3 × 40 + 20 = 160 ms measured from the first write.
    for (const Bytes& read : reads) {
        Bytes answer(76);
        int moved = 0;
        ASSERT_EQ(host.Bulk(SuperSpeedSystem::kResponseIn, answer, moved), 0);
        answer.resize(static_cast<std::size_t>(moved));
        EXPECT_EQ(answer, AnswerOf(profile_, read));
    }
    // There, three reports one after another, and back.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms + 3 * 40ms + 20ms);
}

TEST_F(SuperSpeedTest, MemoryTransfersMoveBytesEachWay) {
    Make();
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    Bytes down(3 * 1024);
    // The byte pattern is i*7+1 truncated to 8 bits; for example, i = 37 gives 260, stored as 4.
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The setup with direction 0 targets address 0x100000. It must draw an answer before the
    // download endpoint will accept the bytes.
    ASSERT_FALSE(host.Exchange(SetupReport(0, static_cast<std::uint32_t>(down.size()), 0x100000)).empty());
    int moved = 0;
    Bytes sent = down;
    ASSERT_EQ(host.Bulk(SuperSpeedSystem::kDownloadOut, sent, moved), 0);
    EXPECT_EQ(moved, static_cast<int>(down.size()));
    EXPECT_EQ(system_->ReadMemory(0x100000, down.size()), down);

    Bytes up(2048);
    // The pattern repeats every 251 bytes; for example, i = 251 gives 255 again.
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(255 - i % 251);
    // Memory is filled directly before the upload setup, so the bytes read back can only come from
    // this write.
    system_->WriteMemory(0x2000, up);
    ASSERT_FALSE(host.Exchange(SetupReport(1, static_cast<std::uint32_t>(up.size()), 0x2000)).empty());
    // The buffer is larger than the 2048 set up, so the transfer ends on the device's short
    // packet. moved then gives the true length.
    Bytes received(8192);
    ASSERT_EQ(host.Bulk(SuperSpeedSystem::kUploadIn, received, moved), 0);
    received.resize(static_cast<std::size_t>(moved));
    EXPECT_EQ(received, up);
    const QelSim::SuperSpeedCounters counters = system_->Counters();
    // Each SetupReport exchange counts as one setup. The byte counters must match the two payload
    // sizes exactly.
    EXPECT_EQ(counters.setups, 2u);
    EXPECT_EQ(counters.bytes_to_memory, down.size());
    EXPECT_EQ(counters.bytes_from_memory, up.size());
}

TEST_F(SuperSpeedTest, InterruptsArriveWhenPushed) {
    Make();
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    AsyncRead read;
    ASSERT_EQ(read.Submit(host.Handle(), SuperSpeedSystem::kInterruptIn, true), 0);
    // A brief 20 ms pump of events shows the interrupt read stays pending while nothing has been
    // pushed.
    timeval brief{0, 20000};
    libusb_handle_events_timeout_completed(host.Context(), &brief, &read.completed);
    EXPECT_FALSE(read.completed);
    // A 9-byte report is pushed; the checks compare its length and its byte at index 7.
    system_->PushInterrupt({0x49, 0x40, 0, 2, 0, 0, 0, 0xAB, 0xCD});
    ASSERT_TRUE(read.Wait(host.Context()));
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(read.length, 9);
    EXPECT_EQ(read.buffer[7], 0xAB);
}

TEST_F(SuperSpeedTest, AReportThatArrivesDuringACancelComesBackWithTheCancelledRead) {
    Make();
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    const Bytes report{0x49, 0x40, 0, 2, 0, 0, 0, 0x5A, 0xA5};
    for (const bool racing : {false, true}) {
        SCOPED_TRACE(racing ? "a report on its way" : "nothing on its way");
        AsyncRead read;
        ASSERT_EQ(read.Submit(host.Handle(), SuperSpeedSystem::kInterruptIn, true), 0);
        // The report is staged to land while the cancel below is in progress.
        if (racing) system_->ArriveDuringCancel(report);
        ASSERT_EQ(libusb_cancel_transfer(read.transfer), 0);
        ASSERT_TRUE(read.Wait(host.Context()));
        // As a host controller hands it back: cancelled, with the data.
        EXPECT_EQ(read.status, LIBUSB_TRANSFER_CANCELLED);
        // With nothing staged, the cancelled read carries no data.
        EXPECT_EQ(read.length, racing ? static_cast<int>(report.size()) : 0);
        if (racing) {
            EXPECT_EQ(Bytes(read.buffer.begin(), read.buffer.begin() + read.length), report);
        }
    }
    // Only the racing pass delivered a report, so exactly one interrupt is counted.
    EXPECT_EQ(system_->Counters().interrupts, 1u);
}

TEST_F(SuperSpeedTest, UnplugEndsAPendingReadWithNoDevice) {
    Make();
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    AsyncRead read;
    // The pending read has no timeout, so only the unplug can end it.
    ASSERT_EQ(read.Submit(host.Handle(), SuperSpeedSystem::kResponseIn), 0);
    system_->Unplug();
    ASSERT_TRUE(read.Wait(host.Context()));
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_NO_DEVICE);
    Bytes data(4);
    int moved = 0;
    // After the unplug, synchronous transfers on the still-open handle fail at once with
    // no-device.
    EXPECT_EQ(host.Bulk(SuperSpeedSystem::kCommandOut, data, moved), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SuperSpeedTest, EndpointFaultsShowAsTheHostExpects) {
    Make();
    Host host;
    ASSERT_NE(host.Handle(), nullptr);
    const Bytes request = QelSimTest::Read(0x13, 0, 16);
    // The fault lasts 300 ms. Stall maps to a pipe error, and Hang with a 30 ms timeout to a
    // timeout. Slow times out at 30 ms but completes within the default bound.
    struct Case {
        QelSim::EndpointFault fault;
        unsigned timeout_ms;
        int result;
    } const cases[] = {
        {QelSim::EndpointFault::Stall, kTimeoutMs, LIBUSB_ERROR_PIPE},
        {QelSim::EndpointFault::Hang, 30, LIBUSB_ERROR_TIMEOUT},
        {QelSim::EndpointFault::Slow, 30, LIBUSB_ERROR_TIMEOUT},
        {QelSim::EndpointFault::Slow, kTimeoutMs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        system_->SetEndpointFault(SuperSpeedSystem::kCommandOut, c.fault, 300ms);
        Bytes data = request;
        // A fixed 12-byte write, a whole number of dwords.
        data.resize(12, 0);
        int moved = 0;
        EXPECT_EQ(host.Bulk(SuperSpeedSystem::kCommandOut, data, moved, c.timeout_ms), c.result);
        // The fault is cleared before the answer is read, so the next case starts with a healthy
        // endpoint.
        system_->SetEndpointFault(SuperSpeedSystem::kCommandOut, QelSim::EndpointFault::None);
        // Every write reached the device; take its answer so the next case starts clean.
        Bytes answer(76);
        EXPECT_EQ(host.Bulk(SuperSpeedSystem::kResponseIn, answer, moved), 0);
    }
    // A lost answer leaves the read waiting; the next command's answer ends it.
    system_->LoseAnswers(1);
    AsyncRead read;
    ASSERT_EQ(read.Submit(host.Handle(), SuperSpeedSystem::kResponseIn), 0);
    Bytes data = request;
    data.resize(12, 0);
    int moved = 0;
    ASSERT_EQ(host.Bulk(SuperSpeedSystem::kCommandOut, data, moved), 0);
    // The synchronous write also runs libusb event handling, so an answer arriving then would
    // already have set completed. The first answer was lost, so the read must still be pending.
    EXPECT_FALSE(read.completed);
    ASSERT_EQ(host.Bulk(SuperSpeedSystem::kCommandOut, data, moved), 0);
    ASSERT_TRUE(read.Wait(host.Context()));
    EXPECT_EQ(system_->Counters().answers_lost, 1u);
}

TEST_F(SuperSpeedTest, LayoutsDecideWhereTheBulkEndpointsAre) {
    struct Case {
        // The cases expect these shapes. Standard has one alternate with all five endpoints.
        // NoBulkEndpoints keeps only two endpoints in its single alternate. SecondAlternate has
        // two alternates and none in the first.
        QelSim::SuperSpeedLayout layout;
        int alternates;
        int endpoints_in_first;
    } const cases[] = {
        {QelSim::SuperSpeedLayout::Standard, 1, 5},
        {QelSim::SuperSpeedLayout::NoBulkEndpoints, 1, 2},
        {QelSim::SuperSpeedLayout::SecondAlternate, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        system_.reset();
        QelSim::SuperSpeedOptions options;
        options.layout = c.layout;
        Make(options);
        Host host;
        ASSERT_NE(host.Handle(), nullptr);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(host.Handle()), &config), 0);
        EXPECT_EQ(config->interface[0].num_altsetting, c.alternates);
        EXPECT_EQ(config->interface[0].altsetting[0].bNumEndpoints, c.endpoints_in_first);
        libusb_free_config_descriptor(config);
        Bytes data(1024);
        int moved = 0;
        // A short 50 ms timeout on the download endpoint in alternate 0 tells the layouts apart.
        // If the endpoint exists it times out; if it is absent it fails with some other error.
        const int in_first = host.Bulk(SuperSpeedSystem::kDownloadOut, data, moved, 50);
        if (c.layout == QelSim::SuperSpeedLayout::Standard) {
            EXPECT_EQ(in_first, LIBUSB_ERROR_TIMEOUT);  // there, but no transfer was set up
        } else {
            EXPECT_NE(in_first, 0);
            EXPECT_NE(in_first, LIBUSB_ERROR_TIMEOUT);
        }
        if (c.alternates == 2) {
            // Only the two-alternate layout is switched to alternate 1, where the command and
            // answer endpoints must then work.
            ASSERT_EQ(libusb_set_interface_alt_setting(host.Handle(), 0, 1), 0);
            EXPECT_EQ(system_->AlternateSetting(), 1u);
            const Bytes request = QelSimTest::Read(0x13, 0, 16);
            EXPECT_EQ(host.Exchange(request), AnswerOf(profile_, request));
        }
    }
}

}  // namespace
