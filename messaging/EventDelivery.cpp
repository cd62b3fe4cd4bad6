/*
 * Delivers message events to subscribed handlers and lets Unsubscribe wait out deliveries still
 * running. Deliver records its thread in delivering_ for its whole run through Enter and Leave,
 * copies each event's handler list under mutex_, and calls handlers with no lock held. Unsubscribe
 * removes the handler, then waits on left_ until only its own thread remains in delivering_.
 */
#include "messaging/EventDelivery.h"

#include <algorithm>
#include <chrono>

#include <boost/log/sources/record_ostream.hpp>

namespace Qel {

namespace {
// After this wait Unsubscribe logs an error and returns anyway.
constexpr std::chrono::seconds kUnsubscribeBound{5};
}  // namespace

EventDelivery::EventDelivery(void* sender, Logger& logger) : sender_(sender), logger_(logger) {}

bool EventDelivery::Subscribe(int event, IEventHandler* handler) {
    std::lock_guard lock(mutex_);
    return trigger_.Subscribe(event, handler);
}

void EventDelivery::Unsubscribe(int event, IEventHandler* handler) {
    std::unique_lock lock(mutex_);
    trigger_.Unsubscribe(event, handler);
    // A delivery on another thread may still hold the handler in its
    // snapshot; the caller is free to destroy it once we return.
    const auto self = std::this_thread::get_id();
    const bool ended = left_.wait_for(lock, kUnsubscribeBound, [&] {
        // The caller's own entries are ignored because its own delivery cannot end while it waits
        // here; otherwise a handler unsubscribing itself would wait the full 5 s.
        return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id t) { return t == self; });
    });
    if (!ended) {
        BOOST_LOG_SEV(logger_, boost::log::trivial::error) << "Unsubscribe: an event handler is still running";
    }
}

void EventDelivery::Raise(int event, int param) {
    std::vector<PendingEvent> events{PendingEvent::One(event, param)};
    Deliver(events);
}

std::vector<IEventHandler*> EventDelivery::HandlersOf(int event) {
    std::lock_guard lock(mutex_);
    return trigger_.Handlers(event);
}

void EventDelivery::Enter() {
    std::lock_guard lock(mutex_);
    delivering_.push_back(std::this_thread::get_id());
}

void EventDelivery::Leave() {
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find(delivering_.begin(), delivering_.end(), std::this_thread::get_id());
        // Only one entry is erased, so a nested Deliver on the same thread leaves the outer
        // delivery's entry in place.
        if (it != delivering_.end()) delivering_.erase(it);
    }
    // Unsubscribe checks its predicate again on each wake.
    left_.notify_all();
}

void EventDelivery::Deliver(std::vector<PendingEvent>& events) {
    if (events.empty()) return;
    Enter();
    struct Leaving {
        EventDelivery* self;
        ~Leaving() { self->Leave(); }
    } leaving{this};  // also when a handler throws
    for (const PendingEvent& e : events) {
        // The list is copied for each event, so a handler subscribed by an earlier handler in the
        // batch receives the later events.
        for (IEventHandler* handler : HandlersOf(e.event)) {
            switch (e.form) {
                case PendingEvent::Form::One:
                    handler->OnEvent(sender_, e.event, e.param1);
                    break;
                case PendingEvent::Form::Two:
                    handler->OnEventWithParams(sender_, e.event, e.param1, e.param2);
                    break;
                case PendingEvent::Form::Data:
                    handler->OnEventWithData(sender_, e.event, e.param1, e.data);
                    break;
            }
        }
    }
    events.clear();
}

}  // namespace Qel
