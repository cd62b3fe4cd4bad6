// FakeConnectionManager: the one in-memory stand-in for a connection manager
// in tests above the transports (records, identity, EEPROM, scan).
//
// It records what callers do (reports sent and sent-and-waited, Connect
// strings, subscriptions, Discover calls and their filters) and injects what
// a device would do: answers by message id, the one reply every SendAndWait
// gets, refusals after a number of sends, systems found by Discover, and
// message events raised on the test's own thread. No threads, no locks: one
// test thread drives it. Await answers at once: the stored answer of the
// id, or an ended exchange without one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "messaging/IEventHandler.h"
#include "messaging/IOReport.h"
#include "records/NamedList.h"
#include "records/QELSystem.h"
#include "tests/support/LoopbackTransport.h"

namespace QelTest {

class FakeConnectionManager : public Qel::IConnectionManager {
public:
    explicit FakeConnectionManager(std::string ident = "CM_FAKE", bool open = true)
        : ident_(std::move(ident)), open_(open) {}

    const std::string& Ident() const override { return ident_; }
    // Answers `systems_found` systems named "<ident>#<k>", after noting the
    // call in `discover_journal` (shared between fakes when set) and the filter.
    std::vector<Qel::QELSystem> Discover(const Qel::NamedList<std::string>& filter) override {
        if (discover_journal != nullptr) discover_journal->push_back(ident_);
        filters.emplace_back(filter.begin(), filter.end());
        std::vector<Qel::QELSystem> systems;
        for (int k = 0; k < systems_found; ++k) systems.emplace_back(this, ident_ + "#" + std::to_string(k));
        return systems;
    }
    void Connect(const std::string& port) override { connects.push_back(port); }
    void Disconnect() override {}

    int Send(const Qel::HostReport& report) override {
        if (refuse_after >= 0 && static_cast<int>(sent.size()) >= refuse_after) return -1;
        sent.push_back(report);
        return next_id++;
    }
    Qel::DeviceReport SendAndWait(const Qel::HostReport& report) override {
        sent_and_waited.push_back(report);
        return wait_reply;
    }
    Qel::DeviceReport Response(int id) override {
        const auto it = replies.find(id);
        return it == replies.end() ? Qel::DeviceReport{} : it->second;
    }
    bool SendBatch(std::span<const Qel::HostReport> reports) override {
        if (refuse_after >= 0 && static_cast<int>(sent.size() + reports.size()) > refuse_after) return false;
        for (const Qel::HostReport& report : reports) {
            sent.push_back(report);
            ++next_id;
        }
        return true;
    }
    std::optional<Qel::DeviceReport> Await(int id, std::chrono::milliseconds) override { return Response(id); }
    std::uint64_t LostAnswers() const override { return lost_answers; }
    bool TransferToDevice(Qel::TransferData&, std::uint32_t, int, const std::uint8_t*) override { return false; }
    bool TransferFromDevice(Qel::TransferData&, int, int, int, const std::uint8_t*) override { return false; }
    int TransferSupport() override { return -1; }
    const std::atomic<bool>& IsOpen() const override { return open_; }
    bool Subscribe(int event, Qel::IEventHandler* handler) override {
        subscriptions.push_back(event);
        return trigger.Subscribe(event, handler);
    }
    void Unsubscribe(int event, Qel::IEventHandler* handler) override {
        unsubscriptions.push_back(event);
        trigger.Unsubscribe(event, handler);
    }

    // Raises one message event to the subscribed handlers, on this thread.
    void Raise(int event, int id) { trigger.Notify(static_cast<Qel::IConnectionManager*>(this), event, id); }
    // Stores a well-formed answer for message `id` and raises ResponseOk.
    void Reply(int id, const std::vector<std::uint8_t>& payload) {
        Qel::DeviceReport report;
        for (std::uint8_t b : DeviceFrame(0x05, 0x42, 0x200, payload)) report.Decode(b);
        replies[id] = report;
        Raise(Qel::MessageEvent::ResponseOk, id);
    }
    void SetOpen(bool open) { open_ = open; }

    std::vector<Qel::HostReport> sent;
    std::vector<Qel::HostReport> sent_and_waited;
    std::vector<std::string> connects;
    std::vector<int> subscriptions;
    std::vector<int> unsubscriptions;
    std::map<int, Qel::DeviceReport> replies;
    Qel::DeviceReport wait_reply;
    int next_id = 1;
    int refuse_after = -1;  // Send answers -1 once this many were sent
    std::uint64_t lost_answers = 0;
    int systems_found = 0;
    std::vector<std::string>* discover_journal = nullptr;
    std::vector<std::vector<std::string>> filters;
    Qel::MessageEventTrigger trigger;

private:
    std::string ident_;
    std::atomic<bool> open_;
};

}  // namespace QelTest
