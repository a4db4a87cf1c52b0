#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace korvi::email {

// Either a value or the text of what went wrong.
template <class T>
using OrError = std::variant<T, std::string>;

struct Mailbox {
    std::string name;     // display name, may be empty
    std::string address;  // local@domain
};

// A bare address, or a display name followed by the address in angle brackets.
// Control characters (CR and LF among them) are refused anywhere.
OrError<Mailbox> parse_mailbox(std::string_view text);

// One serialised single-part message and its envelope.
struct OutgoingMessage {
    std::string envelope_from;  // "<addr>"
    std::string envelope_to;    // "<addr>"
    std::string data;           // headers, blank line, base64 body, CR LF line ends
};

struct MessageParts {
    Mailbox from;
    Mailbox to;
    std::string_view subject;
    std::string_view message_id;  // "<id@domain>"
    std::string_view body;
    bool html = true;
};

// Non-ASCII subjects and names go out as RFC 2047 encoded words; the body as base64.
OrError<OutgoingMessage> build_message(const MessageParts& parts);

// An RFC 5322 date of the current time in UTC.
std::string rfc5322_date_now();

}  // namespace korvi::email
