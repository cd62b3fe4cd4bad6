#include "sim/network/RunNetwork.h"

#include <csignal>
#include <iostream>
#include <mutex>

#include "sim/network/NetworkFrontEnd.h"

namespace QelSim {

int RunNetwork(Device& device, const NetworkOptions& options, const Pacing& pacing) {
    // Blocked before any thread starts, so that only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::mutex device_mutex;
    NetworkFrontEnd front_end(
        options,
        [&](std::span<const std::uint8_t> bytes) {
            // The answers to bytes that came together leave together: as one
            // reply, which is the same bytes on the stream.
            std::vector<NetReply> replies(1);
            {
                std::lock_guard lock(device_mutex);
                device.Consume(bytes, replies.front().bytes);
            }
            if (replies.front().bytes.empty()) replies.clear();
            return replies;
        },
        pacing);
    std::string error;
    if (!front_end.Start(error)) {
        std::cerr << "qel_sim: " << error << "\n";
        return 1;
    }
    std::cout << "qel_sim: serving " << options.serial_number << " on " << options.address << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
    front_end.Stop();
    return 0;
}

}  // namespace QelSim
