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

// One more manager of the transport of `finder`, told what it needs to reach
// `found` without a discovery of its own where it can be told.
std::unique_ptr<IConnectionManager> MakeLike(IConnectionManager& finder, const QELSystem& found) {
    if (const auto* enet = dynamic_cast<const CM_ENET*>(&finder)) {
        auto own = std::make_unique<CM_ENET>();
        own->SetIdentityQuery(Identify);
        own->UseDiscoveryOf(*enet);
        return own;
    }
#ifdef QEL_WITH_FTDI
    if (const auto* ftdi = dynamic_cast<const CM_FTDI*>(&finder)) {
        auto own = std::make_unique<CM_FTDI>();
        own->SetIdentityQuery(Identify);
        own->UseDiscoveryOf(*ftdi);
        return own;
    }
#endif
#if QEL_WITH_SERIAL
    if (dynamic_cast<CM_RS422*>(&finder) != nullptr) {
        // Its port map is keyed by serial numbers only a probe learns; the
        // probe goes to this system's port alone ("SERIAL:/dev/...").
        const std::string& port = found.PortName();
        const std::size_t path = port.find(':');
        if (path == std::string::npos) return nullptr;
        auto own = Create<CM_RS422>();
        NamedList<std::string> only;
        only.Append(port.substr(path + 1));
        own->Discover(only);
        return own;
    }
#endif
#if QEL_WITH_SUPERSPEED
    if (dynamic_cast<CM_CYUSB*>(&finder) != nullptr) {
        // Devices are opened by their place in its own discovery's list.
        auto own = Create<CM_CYUSB>();
        own->Discover({});
        return own;
    }
#endif
    return nullptr;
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
    ManagerMaker maker;
    // Made by WithOwnManager, one per system; destroyed after the scanning ones.
    std::vector<std::unique_ptr<IConnectionManager>> own_managers;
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
    impl_->maker = MakeLike;
}

ConnectionList::ConnectionList(std::vector<std::unique_ptr<IConnectionManager>> managers, ManagerMaker maker)
    : impl_(std::make_unique<Impl>()) {
    impl_->Register(std::move(managers));
    impl_->maker = std::move(maker);
}

ConnectionList::~ConnectionList() {
    for (auto& manager : impl_->managers) manager.reset();
    for (auto& manager : impl_->own_managers) manager.reset();
}

const NamedList<std::string>& ConnectionList::TransportNames() const {
    return impl_->transport_names;
}

ScanConfig& ConnectionList::Config(const std::string& name) {
    return impl_->config[name];
}

std::vector<QELSystem> ConnectionList::Scan(std::stop_token stop) {
    std::vector<QELSystem> result;
    for (auto& manager : impl_->managers) {
        if (stop.stop_requested()) break;
        const ScanConfig& config = Config(manager->Ident());
        if (!config.Enabled) continue;
        if (auto* enet = dynamic_cast<CM_ENET*>(manager.get())) enet->SetDiscoveryAddresses(config.Addresses);
        std::vector<QELSystem> found = manager->Discover(config.Filter);
        for (auto& system : found) result.push_back(std::move(system));
    }
    return result;
}

std::vector<std::string> ConnectionList::UnansweredAddresses() const {
    std::vector<std::string> unanswered;
    for (const auto& manager : impl_->managers) {
        if (const auto* enet = dynamic_cast<const CM_ENET*>(manager.get())) {
            const std::vector<std::string>& silent = enet->UnansweredAddresses();
            unanswered.insert(unanswered.end(), silent.begin(), silent.end());
        }
    }
    return unanswered;
}

QELSystem ConnectionList::WithOwnManager(const QELSystem& found) {
    std::unique_ptr<IConnectionManager> own;
    if (found.Conn() != nullptr && impl_->maker) own = impl_->maker(*found.Conn(), found);
    QELSystem copy(own.get(), found.PortName());
    copy.Controller() = found.Controller();
    copy.Synthesiser() = found.Synthesiser();
    copy.ReadFailures() = found.ReadFailures();
    if (own) impl_->own_managers.push_back(std::move(own));
    return copy;
}

}  // namespace Qel
