// A message-event handler for tests: records every callback with its form,
// parameters and arrival time, and lets a test wait (bounded) for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "messaging/IEventHandler.h"

namespace QelTest {

// Each entry records one callback. `form` says which handler overload delivered it. `param2` is
// set only for Two and `data` only for Data. A Value event keeps neither its double nor a
// parameter, so `param1` stays 0. `when` is stamped by Add.
struct RecordedEvent {
    enum class Form { One, Two, Data, Value };
    int event = 0;
    int param1 = 0;
    int param2 = 0;
    std::vector<std::uint8_t> data;
    Form form = Form::One;
    std::chrono::steady_clock::time_point when;
};

// Every callback appends under `mutex_` and then notifies `changed_`. Each wait tests its
// condition against the whole list, so an event that arrived before the wait began still satisfies
// it. Call Clear to forget earlier events.
class EventRecorder : public Qel::IEventHandler {
public:
    // Every message event of a connection manager (ids 0..14).
    void SubscribeAll(Qel::IConnectionManager& manager) {
        // The ids 0 to 14 inclusive give fifteen subscriptions. What Subscribe returns is ignored.
        for (int id = 0; id <= 14; ++id) {
            manager.Subscribe(id, this);
        }
    }
    void UnsubscribeAll(Qel::IConnectionManager& manager) {
        for (int id = 0; id <= 14; ++id) {
            manager.Unsubscribe(id, this);
        }
    }

    void OnEvent(void*, int event, int param) override { Add({event, param, 0, {}, RecordedEvent::Form::One, {}}); }
    void OnEventWithParams(void*, int event, int p1, int p2) override {
        Add({event, p1, p2, {}, RecordedEvent::Form::Two, {}});
    }
    void OnEventWithData(void*, int event, int param, std::vector<std::uint8_t> data) override {
        Add({event, param, 0, std::move(data), RecordedEvent::Form::Data, {}});
    }
    // The double is dropped, so only the id of a Value event can be checked.
    void OnEventWithValue(void*, int event, double) override { Add({event, 0, 0, {}, RecordedEvent::Form::Value, {}}); }

    // Returns a copy taken under the lock, so callers can look through it while callbacks keep
    // arriving.
    std::vector<RecordedEvent> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Events with this id, in arrival order.
    std::vector<RecordedEvent> Of(int event) const {
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : Events()) {
            if (e.event == event) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::size_t Count(int event) const { return Of(event).size(); }
    // Matches on `param1` only. The second parameter of a Two event is not compared.
    std::size_t Count(int event, int param) const {
        std::size_t n = 0;
        for (const RecordedEvent& e : Events()) {
            n += (e.event == event && e.param1 == param) ? 1 : 0;
        }
        return n;
    }
    // Returns true as soon as any recorded event matches, including events from before the call.
    // Returns false once `bound` passes without a match.
    bool WaitFor(int event, int param, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        return WaitUntil(
            [&](const std::vector<RecordedEvent>& events) {
                for (const RecordedEvent& e : events) {
                    if (e.event == event && e.param1 == param) {
                        return true;
                    }
                }
                return false;
            },
            bound);
    }
    // The first recorded event with this id, waiting up to `bound`.
    bool WaitFor(int event, RecordedEvent& found, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
        // `found` is written only when a match exists, with the earliest matching entry. The
        // default bound is 10 s, twice that of the other waits.
        return WaitUntil(
            [&](const std::vector<RecordedEvent>& events) {
                for (const RecordedEvent& e : events) {
                    if (e.event == event) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            bound);
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Counts every entry with this id since the last Clear. For example, with two already recorded
    // and `count` 3, it waits for one more.
    bool WaitForCount(int event, std::size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        return WaitUntil(
            [&](const std::vector<RecordedEvent>& events) {
                std::size_t n = 0;
                for (const RecordedEvent& e : events) {
                    n += e.event == event ? 1 : 0;
                }
                return n >= count;
            },
            bound);
    }
    // `done` runs with `mutex_` held, once at the start and after each notify. It must not call
    // Events, Of or Count, because they lock the same non-recursive mutex.
    bool WaitUntil(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                   std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return done(events_); });
    }

private:
    void Add(RecordedEvent e) {
        // The timestamp is taken before locking, so the work under the lock stays short.
        e.when = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        // Notifies after the lock is released, so woken waiters can take the mutex at once.
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

}  // namespace QelTest
