// DiscoveryResponder: the simulated system's answer to the host's discovery
// broadcast. Listens on UDP 28242 of every address of its namespace and
// answers each question "Discovery: Who is out there?\n" to its sender with
// "SNO: ", "MAC: " and "ReqIP: " lines (CRLF), shaped by NetworkOptions.
//
// Threads: Start/Stop from the owner's thread; one worker thread of its own,
// woken by Stop and joined there. Failure: Start answers false with a reason.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>

#include "sim/network/NetworkOptions.h"
#include "sim/network/Wakeup.h"

namespace QelSim {

// The answer datagram for these options.
std::string DiscoveryAnswer(const NetworkOptions& options);

class DiscoveryResponder {
public:
    explicit DiscoveryResponder(const NetworkOptions& options);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    bool Start(std::string& error);
    void Stop();
    int QuestionsAnswered() const { return answered_.load(); }

private:
    void Run();
    // The answers of options_.silent_answers, each sent from its own address
    // that this namespace does not hold (a transparent socket may send from
    // any address), so that nothing there ever takes a connection.
    void AnswerFromSilentAddresses(const sockaddr_in& to) const;
    void SendFromOwnAddress(const std::string& answer, const sockaddr_in& to) const;

    NetworkOptions options_;
    int socket_ = -1;
    Wakeup stop_;
    std::thread worker_;
    std::atomic<int> answered_{0};
};

}  // namespace QelSim
