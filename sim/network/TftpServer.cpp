/*
 * Runs one TFTP transfer at a time on a worker thread. Start loads the preset areas, binds the
 * listening socket and starts Run. Run checks each request and opens a connected socket for it,
 * then passes it to ServeRead or ServeWrite, which swap DATA and ACK in lock step and use Receive
 * to wait with a timeout. Areas live in files_ under mutex_ and are reached through SetFile and
 * File. Stop sets stop_, which ends any wait in Run or Receive, then joins the worker.
 */
#include "sim/network/TftpServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace QelSim {

namespace {

constexpr std::uint16_t kOpRead = 1;
constexpr std::uint16_t kOpWrite = 2;
constexpr std::uint16_t kOpData = 3;
constexpr std::uint16_t kOpAck = 4;
constexpr std::uint16_t kOpError = 5;
constexpr std::size_t kBlock = 512;

// Reads a big-endian 16-bit field. A field past the end reads as 0, which matches no opcode
// handled here; for example, bytes 0, 4, 0, 7 give opcode 4 (ACK) and number 7.
std::uint16_t U16At(const std::vector<std::uint8_t>& packet, std::size_t at) {
    if (packet.size() < at + 2) return 0;
    return static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
}

// The 4-byte header shared by DATA, ACK and ERROR: the opcode, then the block number or error
// code, both big-endian.
std::vector<std::uint8_t> Packet(std::uint16_t opcode, std::uint16_t number) {
    return {static_cast<std::uint8_t>(opcode >> 8), static_cast<std::uint8_t>(opcode),
            static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
}

// Either letter case passes; any other length or character is refused in Run before any lookup.
bool IsAreaName(const std::string& name) {
    return name.size() == 32 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

TftpServer::TftpServer(const NetworkOptions& options) : options_(options) {}

TftpServer::~TftpServer() {
    Stop();
}

// Files load before any socket exists, so a missing file fails Start with nothing to close.
bool TftpServer::Start(std::string& error) {
    for (const auto& [name, path] : options_.tftp_load) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = "cannot read " + path;
            return false;
        }
        SetFile(name, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Kept because every transfer socket binds to this same address.
    if (inet_pton(AF_INET, options_.address.c_str(), &bound_address_) != 1) {
        error = "not an IPv4 address: " + options_.address;
        return false;
    }
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        error = std::string("tftp socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.tftp_port);
    address.sin_addr = bound_address_;
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error =
            "tftp port " + options_.address + ":" + std::to_string(options_.tftp_port) + ": " + std::strerror(errno);
        ::close(socket_);
        // Reset so that a later Stop, or the destructor, does not close the descriptor again.
        socket_ = -1;
        return false;
    }
    // Started last, so Run only ever sees a bound socket_ and a set bound_address_.
    worker_ = std::thread([this] { Run(); });
    return true;
}

// A second call, as the destructor makes, finds no thread to join and socket_ already at -1.
void TftpServer::Stop() {
    stop_.Set();
    if (worker_.joinable()) worker_.join();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

void TftpServer::SetFile(const std::string& name, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(bytes);
}

std::optional<std::vector<std::uint8_t>> TftpServer::File(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    return found->second;
}

std::map<std::uint16_t, int> TftpServer::DataBlocksReceived() const {
    std::lock_guard lock(mutex_);
    return data_blocks_;
}

void TftpServer::Run() {
    // A datagram longer than 1024 bytes is cut short by recvfrom.
    std::vector<std::uint8_t> request(1024);
    while (!stop_.IsSet()) {
        // The 100 ms bound only rechecks the stop flag; a wake-up also answers 0 here.
        if (!(stop_.WaitFor(socket_, POLLIN, std::chrono::milliseconds(100)) & POLLIN)) continue;
        sockaddr_in client{};
        socklen_t size = sizeof client;
        const ssize_t got = ::recvfrom(socket_, request.data(), request.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&client), &size);
        // Fewer than 4 bytes cannot hold an opcode and two terminators; a failed recvfrom (-1)
        // also lands here.
        if (got < 4) continue;
        const std::vector<std::uint8_t> packet(request.begin(), request.begin() + got);
        const std::uint16_t opcode = U16At(packet, 0);
        // DATA, ACK or ERROR arriving on the listening port is dropped without an answer.
        if (opcode != kOpRead && opcode != kOpWrite) continue;
        // name \0 mode \0, both within the datagram
        const auto name_end = std::find(packet.begin() + 2, packet.end(), 0);
        // A request with no terminator gets no reply; the client may send it again.
        if (name_end == packet.end()) continue;
        const auto mode_end = std::find(name_end + 1, packet.end(), 0);
        if (mode_end == packet.end()) continue;
        const std::string name(packet.begin() + 2, name_end);
        std::string mode(name_end + 1, mode_end);
        // Lowered so that "OCTET" and "octet" match alike.
        std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });

        // Each transfer gets its own port, as RFC 1350 asks.
        const int transfer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (transfer < 0) continue;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = bound_address_;
        // Port 0 lets the kernel pick a fresh port. After connect, send needs no address and recv
        // only takes datagrams from the client's address and port.
        if (::bind(transfer, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(transfer, reinterpret_cast<const sockaddr*>(&client), sizeof client) != 0) {
            ::close(transfer);
            continue;
        }
        // The mode is checked before the name, and each refusal counts as a failed transfer
        // through SendError.
        if (mode != "octet") {
            SendError(transfer, client, 0, "only octet mode");
        } else if (!IsAreaName(name)) {
            SendError(transfer, client, 2, "no such memory area");
        } else if (opcode == kOpRead) {
            // Served inline, so further requests wait on the listener until this transfer ends.
            ServeRead(transfer, client, name);
        } else {
            ServeWrite(transfer, client, name);
        }
        ::close(transfer);
    }
}

bool TftpServer::Receive(int socket, std::vector<std::uint8_t>& packet) {
    // One deadline per call. A datagram that is ignored makes the caller call again, which starts
    // a new full timeout.
    const auto deadline = std::chrono::steady_clock::now() + options_.tftp_timeout;
    packet.resize(1024);
    for (;;) {
        // Rounded up, so 0.4 ms left still waits 1 ms instead of giving up.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stop_.IsSet()) return false;
        // WaitFor answers 0 on a wake-up; the next pass then sees IsSet and answers false.
        if (!(stop_.WaitFor(socket, POLLIN, left) & POLLIN)) continue;
        const ssize_t got = ::recv(socket, packet.data(), packet.size(), MSG_DONTWAIT);
        if (got < 4) continue;
        // Shrunk to the datagram's size; the next call widens it to 1024 again.
        packet.resize(static_cast<std::size_t>(got));
        return true;
    }
}

// Sends once from a new port the client has not seen; failures are ignored.
void TftpServer::SendStray(const sockaddr_in& client, const std::vector<std::uint8_t>& packet) {
    const int stray = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (stray < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = bound_address_;
    ::bind(stray, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    ::sendto(stray, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    ::close(stray);
}

// The client address goes unused because the socket is connected. Every error sent counts as a
// failed transfer.
void TftpServer::SendError(int socket, const sockaddr_in&, std::uint16_t code, const std::string& text) {
    std::vector<std::uint8_t> packet = Packet(kOpError, code);
    packet.insert(packet.end(), text.begin(), text.end());
    packet.push_back(0);
    ::send(socket, packet.data(), packet.size(), 0);
    ++failed_;
}

// The area is copied out of files_, so a SetFile during the transfer does not change what is sent.
void TftpServer::ServeRead(int socket, const sockaddr_in& client, const std::string& name) {
    const auto file = File(name);
    if (!file) {
        SendError(socket, client, 1, "no such memory area");
        return;
    }
    std::size_t offset = 0;
    std::uint16_t block = 1;  // on the wire, wraps after 65535
    unsigned number = 1;      // the same, counted on without wrapping (for the fault switches)
    bool ack_ignored = false;
    std::vector<std::uint8_t> answer;
    for (;;) {
        // A 1024-byte area goes out as 512 and 512 bytes, then an empty block 3 (offset 1024
        // leaves count 0), since only a short block ends a transfer. An empty area is one empty
        // block 1.
        const std::size_t count = std::min(kBlock, file->size() - offset);
        std::vector<std::uint8_t> data = Packet(kOpData, block);
        data.insert(data.end(), file->begin() + static_cast<std::ptrdiff_t>(offset),
                    file->begin() + static_cast<std::ptrdiff_t>(offset + count));
        ::send(socket, data.data(), data.size(), 0);
        // The copy goes out at once under the same block number.
        if (options_.tftp_duplicate_block == number) ::send(socket, data.data(), data.size(), 0);
        if (options_.tftp_stray_after_block == number) {
            // A plausible next block from the wrong port: accepting it would
            // corrupt the file.
            std::vector<std::uint8_t> bogus = Packet(kOpData, static_cast<std::uint16_t>(block + 1));
            // Padded to a full block, so it cannot pass for the last one.
            bogus.resize(4 + kBlock, 0xEE);
            SendStray(client, bogus);
        }
        // Declared inside the block loop, so each block gets its own retry budget.
        int tries = 0;
        for (;;) {
            if (!Receive(socket, answer)) {
                // With tftp_retries 3, the block is sent once and resent 3 times. The fourth
                // timeout makes tries 4, which ends the transfer.
                if (stop_.IsSet() || ++tries > options_.tftp_retries) {
                    ++failed_;
                    return;
                }
                ::send(socket, data.data(), data.size(), 0);
                continue;
            }
            const std::uint16_t opcode = U16At(answer, 0);
            if (opcode == kOpError) {
                ++failed_;
                return;
            }
            // An ACK for another block, or any other packet, is dropped without a resend. A
            // duplicated ACK therefore brings no duplicate DATA.
            if (opcode != kOpAck || U16At(answer, 2) != block) continue;
            // Ignored only once: the timeout then resends the block, and the client's next ACK is
            // taken.
            if (options_.tftp_ignore_ack == number && !ack_ignored) {
                ack_ignored = true;  // as if it never arrived
                continue;
            }
            break;
        }
        offset += count;
        if (count < kBlock) {
            ++completed_;
            return;
        }
        // As a 16-bit number, block 65535 is followed by block 0.
        ++block;
        ++number;
    }
}

// The counts are cleared first, so DataBlocksReceived tells only of the latest write. ACK 0
// accepts the request.
void TftpServer::ServeWrite(int socket, const sockaddr_in& client, const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        data_blocks_.clear();
    }
    std::vector<std::uint8_t> content;
    std::uint16_t expected = 1;
    unsigned number = 1;
    // The packet sent again on a timeout and when a block repeats.
    std::vector<std::uint8_t> last_ack = Packet(kOpAck, 0);
    ::send(socket, last_ack.data(), last_ack.size(), 0);
    std::vector<std::uint8_t> packet;
    int tries = 0;
    for (;;) {
        if (!Receive(socket, packet)) {
            if (stop_.IsSet() || ++tries > options_.tftp_retries) {
                ++failed_;
                return;
            }
            ::send(socket, last_ack.data(), last_ack.size(), 0);
            continue;
        }
        const std::uint16_t opcode = U16At(packet, 0);
        if (opcode == kOpError) {
            ++failed_;
            return;
        }
        if (opcode != kOpData) continue;
        const std::uint16_t block = U16At(packet, 2);
        {
            std::lock_guard lock(mutex_);
            // Counted before any check, so duplicates and blocks out of order all show.
            ++data_blocks_[block];
        }
        // The cast makes expected 1 match block 0 (ACK 0 again), and makes expected 0, after a
        // wrap, match block 65535.
        if (block == static_cast<std::uint16_t>(expected - 1)) {
            // Our ACK was lost: say it again.
            ::send(socket, last_ack.data(), last_ack.size(), 0);
            continue;
        }
        // A block from further ahead is dropped; the client resends after its own timeout.
        if (block != expected) continue;
        // Receive keeps only datagrams of 4 or more bytes, so this cannot go below 0; up to 1020
        // bytes can arrive.
        const std::size_t payload = packet.size() - 4;
        if (payload > kBlock) {
            SendError(socket, client, 4, "block too long");
            return;
        }
        // Reset only on progress, so repeated old blocks cannot keep the transfer alive.
        tries = 0;
        content.insert(content.end(), packet.begin() + 4, packet.end());
        // A 1000-byte area arrives as block 1 with 512 bytes and block 2 with 488; block 2 is the
        // last.
        const bool last = payload < kBlock;
        // The area is complete before the last ACK can tell the client so.
        if (last) Store(name, content);
        last_ack = Packet(kOpAck, block);
        ::send(socket, last_ack.data(), last_ack.size(), 0);
        if (options_.tftp_duplicate_block == number) ::send(socket, last_ack.data(), last_ack.size(), 0);
        if (options_.tftp_stray_after_block == number) {
            SendStray(client, Packet(kOpAck, static_cast<std::uint16_t>(block + 1)));
        }
        if (last) return;
        ++expected;
        ++number;
    }
}

// The name was checked to be 32 hexadecimal digits, so the dump path stays a plain file inside
// tftp_dump_dir. The stored area becomes readable at once through File.
void TftpServer::Store(const std::string& name, const std::vector<std::uint8_t>& content) {
    if (!options_.tftp_dump_dir.empty()) {
        std::ofstream out(options_.tftp_dump_dir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    SetFile(name, content);
    ++completed_;
}

}  // namespace QelSim
