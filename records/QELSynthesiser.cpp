/*
 * Keeps a synthesiser's identity in a heap-held Impl that starts as the invalid record. The value
 * constructor fills it and marks it valid, and the add-on is stored only as its name, which AddOn
 * turns back into an option.
 */
#include "records/QELSynthesiser.h"

#include <utility>

namespace Qel {

struct QELSynthesiser::Impl {
    SynthCaps capabilities;
    std::string description = "Invalid";
    std::string model = "Null";
    FirmwareVersion version;
    bool valid = false;
    SynthEEPROMTable eeprom_table;
    std::string add_on;
};

QELSynthesiser::QELSynthesiser() : impl_(std::make_unique<Impl>()) {}

QELSynthesiser::QELSynthesiser(std::string model, std::string description, SynthCaps capabilities,
                               FirmwareVersion version, SynthEEPROMTable eeprom_table,
                               std::shared_ptr<const QELOption> add_on)
    : impl_(std::make_unique<Impl>()) {
    impl_->capabilities = capabilities;
    impl_->description = std::move(description);
    impl_->model = std::move(model);
    impl_->version = version;
    impl_->valid = true;
    impl_->eeprom_table = std::move(eeprom_table);
    // Only the name is kept, not the shared pointer, so the record holds no reference to the
    // caller's option.
    if (add_on) {
        impl_->add_on = add_on->Name();
    }
}

QELSynthesiser::QELSynthesiser(const QELSynthesiser& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

QELSynthesiser& QELSynthesiser::operator=(const QELSynthesiser& other) {
    if (this != &other) {
        // The new Impl is complete before the old one is released, so a failed allocation leaves
        // this record as it was.
        impl_ = std::make_unique<Impl>(*other.impl_);
    }
    return *this;
}

QELSynthesiser::~QELSynthesiser() = default;

bool QELSynthesiser::IsValid() const {
    return impl_->valid;
}
const std::string& QELSynthesiser::Model() const {
    return impl_->model;
}
const std::string& QELSynthesiser::Description() const {
    return impl_->description;
}
const FirmwareVersion& QELSynthesiser::Version() const {
    return impl_->version;
}
const SynthCaps& QELSynthesiser::Capabilities() const {
    return impl_->capabilities;
}
const SynthEEPROMTable& QELSynthesiser::EEPROMTable() const {
    return impl_->eeprom_table;
}

std::shared_ptr<const QELOption> QELSynthesiser::AddOn() const {
    // An empty name means no add-on, so an option given with an empty name also comes back as an
    // empty pointer.
    if (impl_->add_on.empty()) {
        return nullptr;
    }
    return std::make_shared<const QELOption>(impl_->add_on);
}

}  // namespace Qel
