// EventDelivery: how a connection manager's message events reach their
// handlers: the manager's MessageEventTrigger, the subscriptions, and the
// delivery of events queued while the engine held its locks.
//
// Each event goes to the handlers subscribed when it is delivered, in
// subscription order, on the delivering thread, with the manager as sender.
// Threads: Subscribe and Unsubscribe from any thread; Deliver and Raise from
// whichever thread raises (the parser, the sender, the receiver, the
// transfer worker, a caller), never with an engine lock held. mutex_ guards
// the trigger's lists and delivering_. Unsubscribe returns only once no
// other thread is still delivering, so that the handler may be destroyed
// right after it; a handler that unsubscribes itself does not wait for its
// own delivery. Failure: Subscribe answers false for an id outside the
// trigger; an Unsubscribe that waited 5 s in vain logs an error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

#include "messaging/IEventHandler.h"
#include "messaging/Message.h"

namespace Qel {

// One message event, queued until no lock is held. Events with one integer
// reach OnEvent; an interrupt's two words OnEventWithParams, its payload
// OnEventWithData.
struct PendingEvent {
    enum class Form { One, Two, Data };

    static PendingEvent One(int event, int param) { return {event, param, 0, Form::One, {}}; }

    int event;
    int param1;
    int param2;
    Form form;
    std::vector<std::uint8_t> data;
};

class EventDelivery {
public:
    using Logger = boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>;

    // `sender` is what every handler is given as sender; `logger` where a
    // handler that never returns is reported. Both outlive this object.
    EventDelivery(void* sender, Logger& logger);
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    bool Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    // Delivers `events` in order, then empties it.
    void Deliver(std::vector<PendingEvent>& events);
    // One event in the one-integer form.
    void Raise(int event, int param);

private:
    std::vector<IEventHandler*> HandlersOf(int event);
    void Enter();
    void Leave();

    void* const sender_;
    Logger& logger_;
    std::mutex mutex_;
    std::condition_variable left_;             // a delivery ended
    MessageEventTrigger trigger_;              // lists guarded by mutex_
    std::vector<std::thread::id> delivering_;  // guarded by mutex_; one entry per delivery in progress
};

}  // namespace Qel
