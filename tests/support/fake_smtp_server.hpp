#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::testing {

// A test CA and a server certificate for localhost and 127.0.0.1, made once
// per test program with the openssl command in a temporary folder.
struct TestCertificates {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    static const TestCertificates& get();
};

enum class SmtpListener { ImplicitTls, StartTls };

enum class SmtpBehaviour {
    Accept,
    Drop,             // close the connection right after accepting it
    RejectGreeting,   // greet with 554 and close
    RejectRecipient,  // 550 to RCPT TO
    RejectAuth,       // 535 to AUTH
    NoStartTls,       // plain session that never offers STARTTLS
};

struct RecordedMail {
    SmtpListener listener;
    bool encrypted = false;  // whether the session was under TLS when the mail came
    std::string ehlo;
    std::string auth_mechanism;  // empty when the client did not authenticate
    std::string auth_user;
    std::string auth_password;
    std::string mail_from;  // the MAIL FROM argument, angle brackets included
    std::vector<std::string> rcpt_to;
    std::string data;  // dot-unstuffed, without the final "."
};

// An SMTP relay on 127.0.0.1: one listener with implicit TLS, one plain that
// offers STARTTLS. It records every mail and can refuse or drop connections.
class FakeSmtpServer {
public:
    FakeSmtpServer();
    ~FakeSmtpServer();
    FakeSmtpServer(const FakeSmtpServer&) = delete;
    FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

    std::uint16_t port(SmtpListener which) const;
    void set_behaviour(SmtpListener which, SmtpBehaviour behaviour);
    std::vector<RecordedMail> mails() const;
    // Connections accepted on a listener since the start or the last clear().
    int connections(SmtpListener which) const;
    void clear();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Pieces of a recorded message.
std::string decode_base64(std::string_view text);
// The value of the first header with this name (case-insensitive), unfolded.
std::string mail_header(const std::string& data, std::string_view name);
// The body after the blank line, base64-decoded when the message says so.
std::string mail_body(const std::string& data);

}  // namespace korvi::testing
