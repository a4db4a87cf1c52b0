/*
 * Opens a connection and sends one complete POST in the constructor, so that leave() can abandon
 * it while the reply is still due. Only the client that h2c_ selects is created, so leave() has to
 * branch on the same flag.
 */
#include "support/leaving_client.hpp"

namespace korvi::test {

LeavingClient::LeavingClient(bool h2c, unsigned short port, const std::string& path, const std::string& body,
                             const std::string& token)
    : h2c_(h2c) {
    const std::string auth = "Bearer " + token;
    if (h2c_) {
        h2_ = std::make_unique<H2Client>(port);
        h2_->send(h2_->request_frame(1, "POST", path, false,
                                     {{"content-type", "application/json"}, {"authorization", auth}}));
        // The request frame left END_STREAM off because this body follows; the last argument sets
        // it here.
        h2_->send_body(1, body, true);
    } else {
        h1_ = std::make_unique<RawClient>(port);
        h1_->send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: " + auth +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

void LeavingClient::leave() {
    if (h2c_) h2_->send(H2Client::rst_frame(1, 0x8));  // CANCEL
    else h1_.reset();
}

}  // namespace korvi::test
