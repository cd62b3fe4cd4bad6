/*
 * Keeps the first stop signal and takes the attached actions once, with mutex_ held; the
 * registration with StopSignals is held from construction until Suspend or destruction.
 */
#include "app/StopRequest.h"

#include "app/StopSignals.h"

StopRequest::StopRequest(StopSignals& signals) : signals_(signals) {
    Resume();
}

StopRequest::~StopRequest() {
    Suspend();
}

int StopRequest::Attach(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_id_++;
    // Checked with mutex_ held, so a signal arriving now either finds this action in actions_ or
    // is already seen here; the action is taken exactly once.
    if (Requested()) {
        action();
        return id;
    }
    actions_.emplace(id, std::move(action));
    return id;
}

void StopRequest::Detach(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.erase(id);
}

void StopRequest::Suspend() {
    // A zero registration means it is already given back, so the destructor after Suspend does
    // nothing.
    if (registration_ == 0) return;
    signals_.Unregister(registration_);
    registration_ = 0;
}

void StopRequest::Resume() {
    if (registration_ != 0) return;
    registration_ = signals_.Register([this](int signo) { OnSignal(signo); });
}

void StopRequest::OnSignal(int signo) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first signal is the one the session names; a second one asks for
    // nothing more.
    int none = 0;
    if (!signal_.compare_exchange_strong(none, signo)) return;
    for (auto& [id, action] : actions_) action();
    // Taken actions are dropped, so a later Detach finds nothing to erase.
    actions_.clear();
}
