// What the command line asks a scan to cover: names resolved before any
// scan, and the connection list's configuration made from them.
#include "app/ScanScope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "scan/ConnectionList.h"
#include "tests/support/FakeConnectionManager.h"
#include "tests/support/NetNs.h"

namespace {

// Puts a program name in front as argv[0], since ParseCommandLine reads argc/argv. A rejected
// command line only records a failure here, so the caller still resolves what came back.
CommandLine ParseScopeArgs(std::vector<const char*> args) {
    args.insert(args.begin(), "qel_fw_upgrade");
    const CommandLine cmd = ParseCommandLine(static_cast<int>(args.size()), args.data());
    EXPECT_FALSE(cmd.Rejected()) << cmd.error;
    return cmd;
}

// What the connection list holds after ApplyScanScope. enabled[k] follows the order of the ident
// list in Apply.
struct Configured {
    bool enabled[4];
    std::vector<std::string> serial_filter;
    std::vector<std::string> ethernet_filter;
    std::vector<std::string> addresses;
};

// Builds a list of four fake managers, applies the scope, then reads each configuration back. Both
// ident loops must keep the same order, because enabled[] is filled by position.
Configured Apply(const ScanScope& scope) {
    std::vector<std::unique_ptr<Qel::IConnectionManager>> managers;
    for (const char* ident : {"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}) {
        managers.push_back(std::make_unique<QelTest::FakeConnectionManager>(ident));
    }
    Qel::ConnectionList connections(std::move(managers));
    ApplyScanScope(scope, connections);
    // Value-initialised, so every entry of enabled starts false.
    Configured configured{};
    int k = 0;
    for (const char* ident : {"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}) {
        configured.enabled[k++] = connections.Config(ident).Enabled;
    }
    const auto& serial = connections.Config("CM_SERIAL").Filter;
    const auto& ethernet = connections.Config("CM_ETH").Filter;
    // The filters are copied element by element so that they compare as plain vectors, whatever
    // container Filter is.
    configured.serial_filter.assign(serial.begin(), serial.end());
    configured.ethernet_filter.assign(ethernet.begin(), ethernet.end());
    configured.addresses = connections.Config("CM_ETH").Addresses;
    return configured;
}

TEST(ScanScope, TransportsAndSerialPortsBecomeTheScanConfiguration) {
    struct Case {
        std::vector<const char*> args;
        bool enabled[4];  // FTDI, SuperSpeed, serial, Ethernet
        std::vector<std::string> serial_filter;
        std::size_t notes;
    } cases[] = {
        // As it always was: every transport but the serial one.
        {{"-q"}, {true, true, false, true}, {}, 0},
        {{"-q", "--serial-port", "/dev/ttyUSB0"}, {true, true, true, true}, {"/dev/ttyUSB0"}, 0},
        {{"-q", "--transport", "ethernet"}, {false, false, false, true}, {}, 0},
        {{"-q", "--transport", "ftdi,superspeed"}, {true, true, false, false}, {}, 0},
        {{"-q", "--transport", "serial", "--serial-port", "/dev/ttyS1"},
         {false, false, true, false},
         {"/dev/ttyS1"},
         0},
        // Serial named without a port scans no port, and says so.
        {{"-q", "--transport", "serial,ethernet"}, {false, false, false, true}, {}, 1},
    };
    for (const auto& c : cases) {
        // Labels each case by its last argument. {"-q"} alone has no such argument and shows as
        // "default".
        SCOPED_TRACE(c.args.size() > 1 ? c.args[c.args.size() - 1] : "default");
        ScanScope scope;
        // A returned value is an error. ASSERT ends the test at the first case that fails to
        // resolve.
        ASSERT_FALSE(ResolveScanScope(ParseScopeArgs(c.args), scope).has_value());
        const Configured configured = Apply(scope);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(configured.enabled[k], c.enabled[k]) << k;
        EXPECT_EQ(configured.serial_filter, c.serial_filter);
        // Counts what the scope reports without refusing. Only serial named with no --serial-port
        // yields a note here.
        EXPECT_EQ(scope.notes.size(), c.notes);
    }
}

TEST(ScanScope, AddressesResolveToIpv4OnceEachOrAreRefusedBeforeTheScan) {
    // The .invalid name must fail against a resolver that cannot be reached. Without isolation,
    // the lookup could leave this machine.
    ASSERT_TRUE(QelTest::ProcessIsolated()) << QelTest::IsolationError();
    ScanScope scope;
    ASSERT_FALSE(ResolveScanScope(ParseScopeArgs({"-q", "--address", "203.0.113.10", "--address", "localhost",
                                                  "--address", "127.0.0.1"}),
                                  scope)
                     .has_value());
    EXPECT_EQ(scope.addresses, (std::vector<std::string>{"203.0.113.10", "127.0.0.1"}));
    // The resolved addresses pass unchanged into the Ethernet configuration.
    EXPECT_EQ(Apply(scope).addresses, scope.addresses);

    struct Refused {
        const char* host;
        std::string said;
    } refused[] = {
        {"0.0.0.0", "0.0.0.0 is not the address of one system"},
        {"255.255.255.255", "is not the address of one system"},
        {"224.0.0.1", "is not the address of one system"},
        // Asked of a resolver this isolated process cannot reach: it fails
        // at once, and sends nothing anywhere.
        {"no-such-host.invalid", "--address no-such-host.invalid: the name does not resolve to an IPv4 address"},
    };
    // The same scope object is reused for each host. Every refusal gives exactly two lines, and
    // the reason is looked for in the second.
    for (const auto& r : refused) {
        const auto error = ResolveScanScope(ParseScopeArgs({"-q", "--address", r.host}), scope);
        ASSERT_TRUE(error.has_value()) << r.host;
        EXPECT_EQ(error->code, "bad-address");
        ASSERT_EQ(error->lines.size(), 2u);
        EXPECT_NE(error->lines[1].find(r.said), std::string::npos) << error->lines[1];
    }
}

TEST(ScanScope, InterfacesBecomeTheirAddressesOrAreRefused) {
    QelTest::NetNs host("host");
    QelTest::NetNs other("other");
    QelTest::AddVeth(host, "v0", "198.51.100.1/26", other, "v1", "198.51.100.2/26");
    QelTest::AddVeth(host, "w0", "198.51.100.65/26", other, "w1", "198.51.100.66/26");
    host.RunChecked({"ip", "addr", "flush", "dev", "w0"});
    const QelTest::ScopedNetNs inside(host);

    ScanScope scope;
    // v0 named twice still gives one address, without its /26 prefix.
    ASSERT_FALSE(ResolveScanScope(ParseScopeArgs({"-q", "--interface", "v0", "--interface", "v0"}), scope).has_value());
    EXPECT_EQ(scope.interface_addresses, (std::vector<std::string>{"198.51.100.1"}));
    // Interface addresses become the Ethernet filter, not the Ethernet address list.
    EXPECT_EQ(Apply(scope).ethernet_filter, scope.interface_addresses);

    struct Refused {
        const char* name;
        std::string said;
    } refused[] = {
        {"nosuch0", "--interface nosuch0: no such network interface"},
        {"w0", "--interface w0: the interface has no IPv4 address"},
        {"lo", "--interface lo: the interface is down or cannot broadcast"},
    };
    for (const auto& r : refused) {
        // Only the last line is searched for the reason, since the number of lines is not checked
        // for interfaces.
        const auto error = ResolveScanScope(ParseScopeArgs({"-q", "--interface", r.name}), scope);
        ASSERT_TRUE(error.has_value()) << r.name;
        EXPECT_EQ(error->code, "bad-interface");
        EXPECT_NE(error->lines.back().find(r.said), std::string::npos) << error->lines.back();
    }
}

}  // namespace
