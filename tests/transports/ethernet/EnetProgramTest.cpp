// The qel_sim program's network front end (qel_sim --net) as a separate
// process in a device namespace: discovered, connected, interrupted and
// transferred to and from by CM_ENET.
#include <chrono>

#include "records/NamedList.h"
#include "records/QELSystem.h"
#include "tests/transports/ethernet/EnetFixture.h"
#include "transports/ethernet/TftpClient.h"

using namespace std::chrono_literals;
using Qel::MessageEvent;

namespace {

class EnetProgram : public QelTest::EnetFixture {};

// Runs qel_sim as its own process in the device namespace and waits until its TCP report port and
// its two UDP ports, 69 being the TFTP port, are bound before the test thread enters the host
// namespace.
TEST_F(EnetProgram, QelSimServesDiscoveryReportsInterruptsAndTftp) {
    network_ = std::make_unique<QelTest::Network>(1);
    QelTest::TempDir dir;
    const std::string area = "0123456789abcdef0123456789abcdef";
    std::vector<std::uint8_t> content(1124);
    // 1124 bytes are two whole 512-byte TFTP blocks plus 100, so the read ends on a short block.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 253);
    QelTest::WriteFileBytes(dir.Path() + "/area.bin", content);

    // --tftp-load maps the area name to the file just written; --tftp-dump names the directory
    // where files written to the device land.
    QelTest::BackgroundProcess sim(
        *network_->Device().ns,
        {QEL_SIM_PATH, "--net", network_->Device().device_address, "--serial", "SIMPROG", "--interrupt-after-connect",
         "--tftp-load", area + "=" + dir.Path() + "/area.bin", "--tftp-dump", dir.Path()});
    ASSERT_TRUE(sim.WaitForPort("tcp", 28244)) << sim.Output();
    ASSERT_TRUE(sim.WaitForPort("udp", 28242)) << sim.Output();
    ASSERT_TRUE(sim.WaitForPort("udp", 69)) << sim.Output();
    inside_ = std::make_unique<QelTest::ScopedNetNs>(network_->Host());

    auto& manager = Manager();
    const auto systems = manager.Discover(Qel::NamedList<std::string>());
    ASSERT_EQ(systems.size(), 1u) << sim.Output();
    EXPECT_EQ(systems[0].PortName(), "SIMPROG:198.51.100.2");
    EXPECT_TRUE(systems[0].Controller().IsValid());

    manager.Connect(systems[0].PortName());
    ASSERT_TRUE(manager.IsOpen());
    QelTest::RecordedEvent event;
    // --interrupt-after-connect makes the program send one interrupt once connected; its first
    // parameter matches the in-process simulated system's sample.
    ASSERT_TRUE(recorder_.WaitFor(MessageEvent::InterruptReceived, event));
    EXPECT_EQ(event.param1, 3 * 65536 + 1);

    std::uint8_t id[16];
    for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
    const std::uint8_t read_id[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    Qel::TransferData received;
    // The call only starts the transfer; its end comes as TransferDone, whose first parameter is
    // the byte count.
    ASSERT_TRUE(manager.TransferFromDevice(received, 0, 0, 0, read_id));
    ASSERT_TRUE(recorder_.WaitFor(MessageEvent::TransferDone, event, 20s));
    EXPECT_EQ(event.param1, 1124);
    EXPECT_EQ(std::vector<std::uint8_t>(received.begin(), received.end()), content);

    recorder_.Clear();
    Qel::TransferData sent(content.begin(), content.end());
    ASSERT_TRUE(manager.TransferToDevice(sent, 0, 0, id));
    ASSERT_TRUE(recorder_.WaitFor(MessageEvent::TransferDone, event, 20s));
    // A write is padded to whole 512-byte blocks: 1124 bytes become 1536, three blocks, so the
    // dumped file holds the content followed by zeros, under the name TftpClient::FileName gives
    // the identifier.
    EXPECT_EQ(event.param1, 1536);
    EXPECT_EQ(recorder_.Count(MessageEvent::TransferFailed), 0u);
    auto padded = content;
    padded.resize(1536, 0);
    EXPECT_EQ(QelTest::ReadFileBytes(dir.Path() + "/" + Qel::TftpClient::FileName(id)), padded);
}

}  // namespace
