/*
 * Holds one system record's parts in a heap-held Impl. The manager pointer is only borrowed, and
 * every Impl builds its own settings table, which neither copying nor assignment touches. Connect
 * forwards to that manager with the port name, which the probe may have changed through the
 * non-const PortName by adding a suffix.
 */
#include "records/QELSystem.h"

#include "connection_settings/CS_ETH.h"
#include "connection_settings/CS_RS422.h"
#include "messaging/IConnectionManager.h"

namespace Qel {

namespace {

QELSystem::SettingsTable BuildSettingsTable() {
    QELSystem::SettingsTable table;
    // The second number of each pair is the kind's own image-size constant, so the table follows
    // any change to that constant.
    table[CS_ETH::KindName()] = std::make_pair(32, static_cast<int>(CS_ETH::kImageSize));
    table[CS_RS422::KindName()] = std::make_pair(16, static_cast<int>(CS_RS422::kImageSize));
    return table;
}

}  // namespace

struct QELSystem::Impl {
    QELController controller;
    QELSynthesiser synthesiser;
    std::string port_name;
    IConnectionManager* manager = nullptr;
    IdentityReadFailures read_failures;
    SettingsTable settings = BuildSettingsTable();
};

QELSystem::QELSystem() : impl_(std::make_unique<Impl>()) {}

QELSystem::QELSystem(IConnectionManager* manager, std::string port_name) : impl_(std::make_unique<Impl>()) {
    impl_->manager = manager;
    impl_->port_name = std::move(port_name);
}

// Starts from a fresh Impl and copies the other fields one by one, so the settings table is this
// record's own and not the source's.
QELSystem::QELSystem(const QELSystem& other) : impl_(std::make_unique<Impl>()) {
    impl_->controller = other.impl_->controller;
    impl_->synthesiser = other.impl_->synthesiser;
    impl_->port_name = other.impl_->port_name;
    impl_->manager = other.impl_->manager;
    impl_->read_failures = other.impl_->read_failures;
}

QELSystem& QELSystem::operator=(const QELSystem& other) {
    if (this != &other) {
        impl_->controller = other.impl_->controller;
        impl_->synthesiser = other.impl_->synthesiser;
        impl_->port_name = other.impl_->port_name;
        impl_->manager = other.impl_->manager;
        impl_->read_failures = other.impl_->read_failures;
    }
    return *this;
}

QELSystem::~QELSystem() = default;

QELController& QELSystem::Controller() {
    return impl_->controller;
}
const QELController& QELSystem::Controller() const {
    return impl_->controller;
}
QELSynthesiser& QELSystem::Synthesiser() {
    return impl_->synthesiser;
}
const QELSynthesiser& QELSystem::Synthesiser() const {
    return impl_->synthesiser;
}
std::string& QELSystem::PortName() {
    return impl_->port_name;
}
const std::string& QELSystem::PortName() const {
    return impl_->port_name;
}
IConnectionManager* QELSystem::Conn() const {
    return impl_->manager;
}
const QELSystem::IdentityReadFailures& QELSystem::ReadFailures() const {
    return impl_->read_failures;
}
// The writable form lets a caller set the counts directly, as WithOwnManager does when it copies a
// found system.
QELSystem::IdentityReadFailures& QELSystem::ReadFailures() {
    return impl_->read_failures;
}
const QELSystem::SettingsTable& QELSystem::Settings() const {
    return impl_->settings;
}

void QELSystem::Connect() {
    if (impl_->manager != nullptr) {
        impl_->manager->Connect(impl_->port_name);
    }
}

}  // namespace Qel
