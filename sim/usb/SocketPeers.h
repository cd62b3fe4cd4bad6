// SocketPeers: tells which process is at the other end of each connection
// that umockdev accepted on one device node's ioctl socket, so that an
// emulated device can notice a host that died in the middle of a request
// (umockdev then keeps that connection open for ever and says nothing).
//
// NewPeer is called right after umockdev accepted a connection: the
// accepted socket on the node's path that was not there at the last call is
// the new one, and SO_PEERCRED names its process.
// Threads: used under the emulation's lock only. Failure: 0 for "unknown".
#pragma once

#include <sys/types.h>
#include <set>
#include <string>

namespace QelSim {

class SocketPeers {
public:
    void SetPath(std::string path) { path_ = std::move(path); }
    // The process of the connection accepted since the last call; 0 when
    // none (or more than one) is new.
    pid_t NewPeer();

private:
    std::string path_;
    std::set<ino_t> known_;  // socket inodes of connections seen so far
};

// Whether `pid` still runs (a zombie does not); true for 0 (unknown).
bool ProcessAlive(pid_t pid);

}  // namespace QelSim
