#pragma once

#include "utils/email/mail_message.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvi::email {

enum class SmtpTls {
    Implicit,  // TLS from the first byte (port 465)
    StartTls,  // plain connection that must be upgraded (port 587)
};

struct SmtpTransportSettings {
    std::string host;
    std::uint16_t port = 0;
    SmtpTls tls = SmtpTls::Implicit;
    std::string username;
    std::string password;
    long timeout_ms = 8000;
    std::string ca_file;  // empty: the system store
};

// A relay connection pool: libcurl keeps each idle handle's connection open,
// so later mails reuse it. Certificate and host-name checks stay on.
class SmtpTransport {
public:
    // Fails with curl's text when the relay address is unusable.
    static OrError<std::shared_ptr<SmtpTransport>> build(SmtpTransportSettings settings);

    explicit SmtpTransport(SmtpTransportSettings settings, std::string url);
    ~SmtpTransport();
    SmtpTransport(const SmtpTransport&) = delete;
    SmtpTransport& operator=(const SmtpTransport&) = delete;

    struct Reply {
        bool accepted = false;
        std::string text;  // the relay's final reply, or the error text
    };
    // Blocking: call it on the mail workers.
    Reply send(const OutgoingMessage& message) const;

    const SmtpTransportSettings& settings() const { return settings_; }

private:
    void* take_handle() const;
    void give_back(void* handle) const;

    SmtpTransportSettings settings_;
    std::string url_;
    mutable std::mutex mutex_;
    mutable std::vector<void*> idle_;
};

using SmtpTransportHandle = std::shared_ptr<SmtpTransport>;

}  // namespace korvi::email
