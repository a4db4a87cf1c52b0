#pragma once

namespace korvi::test {

// A loopback TCP port that refuses connections for as long as this lives: it
// is bound but never listens, so no other test program can take it meanwhile
// (a port that was merely free a moment ago may be someone's listener by the
// time it is used).
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

}  // namespace korvi::test
