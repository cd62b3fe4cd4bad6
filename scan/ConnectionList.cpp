#include "scan/ConnectionList.h"

#include <map>
#include <utility>

#include "logging/InitLogging.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"
#include "transports/ethernet/CM_ENET.h"
#ifdef QEL_WITH_FTDI
#include "transports/ftdi/CM_FTDI.h"
#endif
#if QEL_WITH_SERIAL
#include "transports/serial/CM_RS422.h"
#endif
#if QEL_WITH_SUPERSPEED
#include "transports/superspeed/CM_CYUSB.h"
#endif

namespace Qel {

namespace {

// What every transport's discovery runs on each unit it reaches.
void Identify(QELSystem& system) {
    system.QueryIdentity();
}

template <class Manager>
std::unique_ptr<IConnectionManager> Create() {
    auto manager = std::make_unique<Manager>();
    manager->SetIdentityQuery(Identify);
    return manager;
}

// The transports in scan order: "CM_USBLITE", "CM_USBSS", "CM_SERIAL", then
// "CM_ETH"; each is built when its library is.
std::vector<std::unique_ptr<IConnectionManager>> CreateTransports() {
    std::vector<std::unique_ptr<IConnectionManager>> managers;
#ifdef QEL_WITH_FTDI
    managers.push_back(Create<CM_FTDI>());
#endif
#if QEL_WITH_SUPERSPEED
    managers.push_back(Create<CM_CYUSB>());
#endif
#if QEL_WITH_SERIAL
    managers.push_back(Create<CM_RS422>());
#endif
    managers.push_back(Create<CM_ENET>());
    return managers;
}

}  // namespace

struct ConnectionList::Impl {
    std::vector<std::unique_ptr<IConnectionManager>> managers;
    NamedList<std::string> transport_names;
    std::map<std::string, ScanConfig> config;

    void Register(std::vector<std::unique_ptr<IConnectionManager>> created) {
        for (auto& manager : created) {
            const std::string name = manager->Ident();
            managers.push_back(std::move(manager));
            config.try_emplace(name);
            transport_names.Append(name);
        }
    }
};

ConnectionList::ConnectionList() : impl_(std::make_unique<Impl>()) {
    // Logging is configured before any manager exists, so that every record a
    // manager writes follows the user's settings.
    InitLogging();
    impl_->Register(CreateTransports());
}

ConnectionList::ConnectionList(std::vector<std::unique_ptr<IConnectionManager>> managers)
    : impl_(std::make_unique<Impl>()) {
    impl_->Register(std::move(managers));
}

ConnectionList::~ConnectionList() {
    for (auto& manager : impl_->managers) manager.reset();
}

const NamedList<std::string>& ConnectionList::TransportNames() const {
    return impl_->transport_names;
}

ScanConfig& ConnectionList::Config(const std::string& name) {
    return impl_->config[name];
}

std::vector<QELSystem> ConnectionList::Scan() {
    std::vector<QELSystem> result;
    for (auto& manager : impl_->managers) {
        const ScanConfig& config = Config(manager->Ident());
        if (!config.Enabled) continue;
        std::vector<QELSystem> found = manager->Discover(config.Filter);
        for (auto& system : found) result.push_back(std::move(system));
    }
    return result;
}

}  // namespace Qel
