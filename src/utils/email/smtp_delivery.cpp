/*
 * Delivers mail through the configured SMTP relay and tries the other TLS mode when the first
 * attempt is not accepted. The message is composed on the calling coroutine, then the blocking
 * sends run on a mail worker, and a failure comes back as text until deliver_via_smtp logs it and
 * throws. Two process-wide cells hold one transport per TLS mode, built on first use and shared by
 * later mails. Changed relay settings therefore take effect only after reset_smtp_transports.
 */
#include "utils/email/smtp_delivery.hpp"

#include "error/app_error.hpp"
#include "utils/offload.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"
#include "utils/email/blocking.hpp"
#include "utils/email/email_log.hpp"
#include "utils/email/email_settings.hpp"

#include <mutex>

namespace korvi::email {
namespace {

struct TransportCell {
    std::mutex mutex;  // also the right to build: one builder at a time
    SmtpTransportHandle transport;
};

TransportCell ssl_cell;
TransportCell starttls_cell;

// Returns a copy of the cell's handle, so the lock covers lookup and building but not sending. cfg
// is read only when the cell is empty. A failed build is not stored, and the next mail tries
// again.
OrError<SmtpTransportHandle> get_or_build(TransportCell& cell, const config::EmailConfig& cfg, SmtpTls tls,
                                          std::string_view error_prefix) {
    std::lock_guard lock(cell.mutex);
    if (cell.transport) return cell.transport;
    DeliveryEndpoints endpoints = delivery_endpoints();
    SmtpTransportSettings s;
    s.host = cfg.smtp_host;
    s.tls = tls;
    // The port follows the TLS mode, not cfg.smtp_port, which only helps submit decide which mode
    // goes first. With smtp_port 2525 and smtp_secure off, the first attempt uses the STARTTLS
    // port, 587 by default.
    s.port = tls == SmtpTls::Implicit ? endpoints.implicit_tls_port : endpoints.starttls_port;
    s.username = cfg.smtp_username;
    s.password = cfg.smtp_password;
    s.ca_file = endpoints.ca_file;
    auto built = SmtpTransport::build(std::move(s));
    if (auto* error = std::get_if<std::string>(&built)) return std::string(error_prefix) + *error;
    cell.transport = std::get<SmtpTransportHandle>(built);
    return cell.transport;
}

// The domain of the Message-ID: what follows the first "@" of the login name,
// up to a second "@"; the configured fallback when the name has none.
std::string message_id_domain(const std::string& username) {
    auto at = username.find('@');
    if (at == std::string::npos) return mail_settings_from_env().message_id_domain;
    auto end = username.find('@', at + 1);
    // For "a@b@c", at is 1 and end is 3, so one character is taken: "b".
    return username.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

OrError<OutgoingMessage> compose(std::string_view to, std::string_view subject, std::string_view body, bool html,
                                 const config::EmailConfig& cfg) {
    const std::string& sender = util::is_blank(cfg.smtp_from_email) ? cfg.smtp_username : cfg.smtp_from_email;
    // Without a display name the sender is parsed as it stands, so it may itself read "Name
    // <a@b>". With one, the sender is put in angle brackets and has to be a bare address.
    std::string from_text = util::is_blank(cfg.smtp_from_name) ? sender : cfg.smtp_from_name + " <" + sender + ">";
    std::string message_id = "<" + util::new_uuid_v4() + "@" + message_id_domain(cfg.smtp_username) + ">";

    auto from = parse_mailbox(from_text);
    if (auto* error = std::get_if<std::string>(&from)) return "Invalid From email address: " + *error;
    auto recipient = parse_mailbox(to);
    if (auto* error = std::get_if<std::string>(&recipient)) return "Invalid To email address: " + *error;
    // MessageParts only borrows the subject, Message-ID and body; build_message copies them into
    // the result, so the local message_id may end with this function.
    auto built = build_message({std::get<Mailbox>(from), std::get<Mailbox>(recipient), subject, message_id, body, html});
    if (auto* error = std::get_if<std::string>(&built)) return "Failed to build email message: " + *error;
    return built;
}

// The blocking part: transports and the two attempts, on a mail worker.
OrError<RelayReply> submit(const OutgoingMessage& message, const config::EmailConfig& cfg) {
    // Either condition is enough: port 587 with smtp_secure on still starts with implicit TLS.
    bool implicit_first = cfg.smtp_port == 465 || cfg.smtp_secure;
    auto first = implicit_first ? get_smtp_ssl_transport(cfg) : get_smtp_starttls_transport(cfg);
    // A transport that cannot be built ends the delivery here; the fallback is only for a send
    // that was not accepted.
    if (auto* error = std::get_if<std::string>(&first)) return *error;
    // The first attempt works on a copy, which leaves message intact for the second. Both attempts
    // carry the same Message-ID, as the text is serialised only once.
    OutgoingMessage copy = message;
    auto first_reply = std::get<SmtpTransportHandle>(first)->send(copy);
    if (first_reply.accepted) return RelayReply{first_reply.text};

    // The reason for the failure is not examined, so a refusal by the relay leads to the fallback
    // just as a connection error would.
    if (implicit_first)
        email_log()->warn("[EMAIL SMTP] Port 465 dispatch failed ({}), attempting Port 587 STARTTLS fallback...",
                          first_reply.text);
    else
        email_log()->warn("[EMAIL SMTP] Port {} dispatch failed ({}), attempting Port 465 SSL fallback...",
                          cfg.smtp_port, first_reply.text);

    auto second = implicit_first ? get_smtp_starttls_transport(cfg) : get_smtp_ssl_transport(cfg);
    // Returns this error alone; the text of the first failure is then found only in the warning
    // above.
    if (auto* error = std::get_if<std::string>(&second)) return *error;
    auto second_reply = std::get<SmtpTransportHandle>(second)->send(message);
    if (second_reply.accepted) return RelayReply{second_reply.text};

    if (implicit_first)
        return "SMTP delivery error (Port 465 SSL failed: " + first_reply.text +
               ", Port 587 STARTTLS fallback failed: " + second_reply.text + ")";
    return "SMTP delivery error (Port " + std::to_string(cfg.smtp_port) + " STARTTLS failed: " + first_reply.text +
           ", Port 465 SSL fallback failed: " + second_reply.text + ")";
}

}  // namespace

OrError<SmtpTransportHandle> get_smtp_ssl_transport(const config::EmailConfig& cfg) {
    return get_or_build(ssl_cell, cfg, SmtpTls::Implicit, "SMTP relay configuration error: ");
}

OrError<SmtpTransportHandle> get_smtp_starttls_transport(const config::EmailConfig& cfg) {
    return get_or_build(starttls_cell, cfg, SmtpTls::StartTls, "SMTP STARTTLS configuration error: ");
}

// Holds one lock at a time and waits for a build in progress in that cell. The next mail that
// needs the cell builds a new transport from the settings of that moment.
void reset_smtp_transports() {
    for (auto* cell : {&ssl_cell, &starttls_cell}) {
        std::lock_guard lock(cell->mutex);
        cell->transport.reset();
    }
}

boost::asio::awaitable<OrError<RelayReply>> send_via_smtp(std::string_view to, std::string_view subject,
                                                          std::string_view body, bool html,
                                                          const config::EmailConfig& cfg) {
    auto message = compose(to, subject, body, html, cfg);
    if (auto* error = std::get_if<std::string>(&message)) co_return *error;
    // Capturing by reference works because message lives in this coroutine's frame, which stays
    // suspended until the worker is done. cfg is borrowed from the caller and must last just as
    // long.
    co_return co_await util::run_blocking(mail_worker_pool(), [&message, &cfg]() -> OrError<RelayReply> {
        return submit(std::get<OutgoingMessage>(message), cfg);
    });
}

boost::asio::awaitable<Delivery> deliver_via_smtp(std::string_view to, std::string_view subject, std::string_view body,
                                                  bool html, const config::EmailConfig& cfg) {
    // This id is only returned to the caller. The Message-ID header gets a UUID of its own in
    // compose, so the two do not match.
    std::string id = "smtp_" + util::new_uuid_v4();
    // Logs the settings as configured: a blank smtp_from_email shows up blank, although compose
    // then sends from smtp_username.
    email_log()->info("[EMAIL SMTP] Dispatching to {} via {}:{} (From: {} <{}>, Secure: {})", to, cfg.smtp_host,
                      cfg.smtp_port, cfg.smtp_from_name, cfg.smtp_from_email, cfg.smtp_secure ? "true" : "false");
    auto outcome = co_await send_via_smtp(to, subject, body, html, cfg);
    if (auto* error = std::get_if<std::string>(&outcome)) {
        email_log()->error("[EMAIL SMTP ERROR] Failed delivery to {}: {}", to, *error);
        throw AppError::internal("SMTP dispatch failed: " + *error);
    }
    email_log()->info("[EMAIL SMTP SUCCESS] Direct delivery accepted: {}", std::get<RelayReply>(outcome).text);
    co_return Delivery{true, "Email dispatched via SMTP to " + std::string(to), std::move(id), "smtp"};
}

}  // namespace korvi::email
