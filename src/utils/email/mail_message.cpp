/*
 * Parses mailbox text and serialises a single-part message with its envelope. The mailboxes given
 * to build_message must come from parse_mailbox, because build_message itself screens only the
 * subject and Message-ID for control characters. Header text that is not plain ASCII becomes
 * encoded words, and the body becomes base64 lines. Bad input comes back as the string side of
 * OrError.
 */
#include "utils/email/mail_message.hpp"

#include "utils/ascii.hpp"

#include <openssl/evp.h>

#include <ctime>

namespace korvi::email {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The dot is left out: valid_local_part handles it separately, and a display name such as "J. Doe"
// is quoted because of it.
bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in addresses is left to the relay
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_local_part(std::string_view local) {
    if (local.empty() || local.front() == '.' || local.back() == '.') return false;
    for (std::size_t i = 0; i < local.size(); ++i) {
        auto c = static_cast<unsigned char>(local[i]);
        if (c == '.') {
            // i is at least 1 here, because a leading dot was refused above.
            if (local[i - 1] == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
    }
    return true;
}

bool valid_domain(std::string_view domain) {
    // A bracketed address literal such as "[::1]" is screened only for characters that would break
    // the brackets, not checked as an IP address. "[]" fails on its length.
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        for (char c : domain.substr(1, domain.size() - 2))
            if (c == '[' || c == ']' || c == '\\' || c == ' ') return false;
        return domain.size() > 2;
    }
    if (domain.empty() || domain.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the end so that the last label is checked like the others. Both "a..b"
    // and "a." fail, as they reach a check with label at 0.
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i == domain.size() || domain[i] == '.') {
            if (label == 0 || label > 63) return false;
            label = 0;
            continue;
        }
        auto c = static_cast<unsigned char>(domain[i]);
        bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
        if (!ok) return false;
        ++label;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    // Every started group of 3 bytes gives 4 characters: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Unlike util::is_header_text this refuses a tab, so a subject or name with a tab goes out
// encoded.
bool plain_header_text(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Encoded words of at most 45 input bytes each, cut between UTF-8 characters,
// folded onto continuation lines.
std::string encoded_words(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        // 45 bytes make 60 base64 characters, and the 12 of framing bring the word to 72, under
        // the limit of 75. The loop below moves the cut back while it would land on a continuation
        // byte: if a two-byte character starts at offset 44, n drops from 45 to 44.
        std::size_t n = text.size() <= 45 ? text.size() : 45;
        while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        // Reached when malformed text offers no character boundary. Cutting at 45 anyway keeps the
        // outer loop advancing; with n at 0 it would never end.
        if (n == 0) n = text.size() <= 45 ? text.size() : 45;
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?";
        out += base64(text.substr(0, n));
        out += "?=";
        text.remove_prefix(n);
    }
    return out;
}

std::string encode_subject(std::string_view subject) {
    // A longer ASCII subject is encoded as well, because encoded_words folds its output while this
    // branch would emit one overlong line.
    if (plain_header_text(subject) && subject.size() <= 900) return std::string(subject);
    return encoded_words(subject);
}

std::string encode_display_name(std::string_view name) {
    if (!plain_header_text(name)) return encoded_words(name);
    bool atoms_only = true;
    for (unsigned char c : name)
        if (c != ' ' && !is_atext(c)) atoms_only = false;
    if (atoms_only) return std::string(name);
    std::string quoted = "\"";
    for (char c : name) {
        // Inside a quoted string these two characters would end it or start an escape, so each
        // gets a backslash.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string mailbox_header(const Mailbox& m) {
    if (m.name.empty()) return m.address;
    return encode_display_name(m.name) + " <" + m.address + ">";
}

std::string base64_body(std::string_view body) {
    std::string encoded = base64(body);
    std::string out;
    // Room for a CR LF after each full line and after a shorter last one. A 100-byte body encodes
    // to 136 characters, sent as lines of 76 and 60, and 136 + 2 + 2 = 140 is exact.
    out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
        out.append(encoded, i, 76);
        out += "\r\n";
    }
    return out;
}

}  // namespace

OrError<Mailbox> parse_mailbox(std::string_view text) {
    for (unsigned char c : text)
        if (is_control(c) && c != '\t') return std::string("Invalid input");
    text = util::trim_blanks(text);
    Mailbox m;
    std::string_view address = text;
    if (auto open = text.find('<'); open != std::string_view::npos) {
        // The text contains "<", so back() has a character to read. A closing ">" must also come
        // after it, which keeps the length below from underflowing: "A <a@b>" has size 7 and open
        // 2, giving 3 characters.
        if (text.back() != '>') return std::string("Invalid input");
        address = text.substr(open + 1, text.size() - open - 2);
        std::string_view name = util::trim_blanks(text.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        m.name = std::string(name);
    }
    // Splits at the last "@"; an earlier one stays in the local part, where is_atext refuses it.
    auto at = address.rfind('@');
    if (address.empty() || at == std::string_view::npos || at == 0 || at + 1 == address.size())
        return std::string("Missing domain or user");
    if (!valid_local_part(address.substr(0, at))) return std::string("Invalid email user");
    if (!valid_domain(address.substr(at + 1))) return std::string("Invalid email domain");
    m.address = std::string(address);
    return m;
}

std::string rfc5322_date_now() {
    // Fixed English names, since those of strftime would follow the process locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

OrError<OutgoingMessage> build_message(const MessageParts& p) {
    // Both values end up in header lines, where a CR LF would start a new header.
    for (std::string_view field : {p.subject, p.message_id})
        for (unsigned char c : field)
            if (is_control(c) && c != '\t') return std::string("header value holds a control character");
    OutgoingMessage msg;
    msg.envelope_from = "<" + p.from.address + ">";
    msg.envelope_to = "<" + p.to.address + ">";
    std::string& d = msg.data;
    d.reserve(p.body.size() * 4 / 3 + 1024);
    d += "From: " + mailbox_header(p.from) + "\r\n";
    d += "To: " + mailbox_header(p.to) + "\r\n";
    d += "Subject: " + encode_subject(p.subject) + "\r\n";
    d += "Message-ID: ";
    d += p.message_id;
    d += "\r\n";
    d += "Date: " + rfc5322_date_now() + "\r\n";
    d += "MIME-Version: 1.0\r\n";
    d += p.html ? "Content-Type: text/html; charset=utf-8\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
    d += "Content-Transfer-Encoding: base64\r\n";
    // The empty line ends the headers, so any further header has to be added above it.
    d += "\r\n";
    d += base64_body(p.body);
    return msg;
}

}  // namespace korvi::email
