/*
 * Answers discovery broadcasts over UDP. Start binds one socket to the discovery port on every
 * address and starts a worker in Run. The worker waits on that socket together with the stop
 * wakeup, takes only datagrams equal to the question, and replies with the answer that
 * DiscoveryAnswer builds once. Each reply goes out answer_count times from the system's own
 * address using IP_PKTINFO; AnswerFromSilentAddresses then adds answers from nearby addresses
 * through transparent sockets. Stop sets the wakeup, joins the worker and closes the socket, and
 * the destructor calls Stop.
 */
#include "sim/network/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QelSim {

namespace {
// A datagram must match this text exactly, trailing newline included; anything longer, shorter or
// with a carriage return is ignored.
const std::string kQuestion = "Discovery: Who is out there?\n";
// The length of the Oversized answer.
constexpr std::size_t kAnswerSize = 1560;
}  // namespace

std::string DiscoveryAnswer(const NetworkOptions& options) {
    // The line end is chosen once; only BareLineFeeds uses "\n" alone.
    const std::string end = options.malformed == MalformedAnswer::BareLineFeeds ? "\n" : "\r\n";
    std::string text;
    if (options.malformed != MalformedAnswer::NoSerialNumber) text += "SNO: " + options.serial_number + end;
    if (options.mac_line) text += "MAC: " + options.mac + end;
    // The ReqIP line is always present; the switch below decides how it ends.
    text += "ReqIP: " + options.requested_ip;
    switch (options.malformed) {
        case MalformedAnswer::NoFinalLineFeed:
            break;
        case MalformedAnswer::Oversized:
            // Fills the whole datagram: no terminating zero, and the last "line"
            // never ends, so a reader must stop at the bytes it received.
            text += end + "SNO: ";
            // resize pads with 'X' to exactly 1560 bytes, and would cut longer text to that
            // length.
            text.resize(kAnswerSize, 'X');
            break;
        default:
            text += end;
            break;
    }
    return text;
}

void DiscoveryResponder::AnswerFromSilentAddresses(const sockaddr_in& to) const {
    in_addr own{};
    // Does nothing when no silent answers are asked for or the own address is not dotted IPv4
    // text.
    if (options_.silent_answers <= 0 || inet_pton(AF_INET, options_.address.c_str(), &own) != 1) return;
    for (int i = 0; i < options_.silent_answers; ++i) {
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return;
        const int on = 1;
        // These return values are not checked. If a socket cannot take the address, the bind below
        // fails and only that answer is skipped.
        setsockopt(sock, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(options_.discovery_port);
        from.sin_addr.s_addr = htonl(ntohl(own.s_addr) + 8 + static_cast<std::uint32_t>(i % 32));
        NetworkOptions silent = options_;
        // Each answer gets its own serial number, even when its address repeats.
        silent.serial_number = "SILENT-" + std::to_string(i);
        // Silent answers are always well formed, whatever malformed shape the system's own answer
        // has.
        silent.malformed = MalformedAnswer::None;
        const std::string answer = DiscoveryAnswer(silent);
        if (::bind(sock, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) {
            ::sendto(sock, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ::close(sock);
    }
}

// The answer leaves from the system's own address, as a unit with one
// address answers: systems sharing an interface (several addresses on it)
// are told apart by where their answers come from.
void DiscoveryResponder::SendFromOwnAddress(const std::string& answer, const sockaddr_in& to) const {
    // The const_casts are needed only because iovec and msghdr have non-const fields; sendmsg
    // reads these buffers and does not write them.
    iovec piece{const_cast<char*>(answer.data()), answer.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    in_addr own{};
    // When the address does not parse, the message goes without control data and the kernel picks
    // the source address.
    if (inet_pton(AF_INET, options_.address.c_str(), &own) == 1) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // ipi_spec_dst sets the source address; the interface index is left 0.
        info.ipi_spec_dst = own;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    ::sendmsg(socket_, &message, 0);
}

DiscoveryResponder::DiscoveryResponder(const NetworkOptions& options) : options_(options) {}

DiscoveryResponder::~DiscoveryResponder() {
    Stop();
}

bool DiscoveryResponder::Start(std::string& error) {
    // SOCK_CLOEXEC keeps the socket out of any program this process executes.
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        error = std::string("discovery socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(options_.discovery_port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The socket is bound to every address with INADDR_ANY; options_.address is used only for
    // sending.
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        error = "discovery bind to port " + std::to_string(options_.discovery_port) + ": " + std::strerror(errno);
        ::close(socket_);
        socket_ = -1;
        return false;
    }
    // The worker starts only after the bind succeeds, so Run always has a bound socket.
    worker_ = std::thread([this] { Run(); });
    return true;
}

void DiscoveryResponder::Stop() {
    // The wakeup is set before the join so that a worker blocked in WaitFor returns at once rather
    // than at its 250 ms timeout.
    stop_.Set();
    if (worker_.joinable()) worker_.join();
    // The socket is closed only after the join, so the worker never uses a closed descriptor.
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void DiscoveryResponder::Run() {
    // The answer is built once per run from options_, which nothing changes after construction.
    const std::string answer = DiscoveryAnswer(options_);
    char buffer[2048];
    while (!stop_.IsSet()) {
        // A timeout or the stop wakeup leads back to the loop test; only readable data goes on.
        if (!(stop_.WaitFor(socket_, POLLIN, std::chrono::milliseconds(250)) & POLLIN)) continue;
        sockaddr_in source{};
        socklen_t size = sizeof source;
        const ssize_t got =
            ::recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &size);
        if (got <= 0) continue;
        if (std::string(buffer, static_cast<std::size_t>(got)) != kQuestion) continue;
        // answered_ counts questions, not datagrams: with answer_count 2 and 3 silent answers, one
        // question sends 5 answers and adds 1.
        for (int i = 0; i < options_.answer_count; ++i) SendFromOwnAddress(answer, source);
        AnswerFromSilentAddresses(source);
        ++answered_;
    }
}

}  // namespace QelSim
