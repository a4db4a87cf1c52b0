#pragma once

#include "support/raw_client.hpp"

#include <memory>
#include <string>

namespace korvi::test {

// A JSON POST on a connection of its own, over HTTP/1.1 or h2c (stream 1),
// whose client may leave without reading the reply: HTTP/1.1 closes the
// connection, h2c resets the stream and keeps the connection.
class LeavingClient {
public:
    LeavingClient(bool h2c, unsigned short port, const std::string& path, const std::string& body,
                  const std::string& token);
    void leave();

private:
    bool h2c_;
    std::unique_ptr<RawClient> h1_;
    std::unique_ptr<H2Client> h2_;
};

}  // namespace korvi::test
