/*
 * Plays a mail relay on two loopback ports, one speaking TLS from the first byte and one upgrading
 * through STARTTLS, and records the mails it accepts. Each listener passes its sockets to session,
 * which counts the connection and lets converse run the SMTP dialogue over a Channel that hides
 * whether TLS is on. A per-listener behaviour picks which step fails. Mails from both listeners go
 * into one list under a mutex, while counters and behaviours are atomic. The file also makes the
 * throwaway certificates for the TLS side and has helpers that take recorded messages apart.
 */
#include "support/fake_smtp_server.hpp"

#include "support/loopback_listener.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace korvi::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

bool iequals(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal reads as many characters from b as a has. The
    // casts matter because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// One client connection, plain at first and possibly upgraded to TLS.
class Channel {
public:
    Channel(tcp::socket& socket, asio::ssl::context& ctx) : socket_(socket), ctx_(ctx) {}

    void start_tls() {
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, ctx_);
        tls_->handshake(asio::ssl::stream_base::server);
        // Drops what was read ahead in plain text, so that it cannot be taken for a command
        // received over TLS.
        buffer_.clear();
    }
    bool encrypted() const { return tls_ != nullptr; }

    // Gives the next line without its CRLF and keeps the rest for later calls: after
    // "RSET\r\nQUIT\r\n" arrives in one read, the second call returns "QUIT" without touching the
    // socket. False means the connection ended or failed before a full line came.
    bool read_line(std::string& line) {
        for (;;) {
            if (auto pos = buffer_.find("\r\n"); pos != std::string::npos) {
                line = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 2);
                return true;
            }
            char chunk[4096];
            boost::system::error_code ec;
            std::size_t n = tls_ ? tls_->read_some(asio::buffer(chunk), ec) : socket_.read_some(asio::buffer(chunk), ec);
            if (ec || n == 0) return false;
            buffer_.append(chunk, n);
        }
    }

    void write(std::string_view text) {
        // Write errors are ignored here; the dialogue ends when a later read_line fails.
        boost::system::error_code ec;
        if (tls_)
            asio::write(*tls_, asio::buffer(text), ec);
        else
            asio::write(socket_, asio::buffer(text), ec);
    }

private:
    // The socket and the context are borrowed and must outlive the channel.
    tcp::socket& socket_;
    asio::ssl::context& ctx_;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
    std::string buffer_;
};

}  // namespace

const TestCertificates& TestCertificates::get() {
    // Built on the first call and shared by the whole process, so the openssl commands run once.
    // If a step throws, the next call tries again.
    static const TestCertificates certs = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "korvi-test-ca-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so dir holds the real directory name only
        // after this call.
        if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
        TestCertificates c{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
        std::string ext = dir + "/server.ext";
        // Both the name and the address are listed, so a client that checks the host accepts the
        // certificate for localhost and for 127.0.0.1.
        run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
            "keyUsage=digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth\\n' > " + ext);
        std::string quiet = " >/dev/null 2>&1";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj '/CN=Korvi Test CA' -keyout " + dir + "/ca.key -out " + c.ca_file + quiet);
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' "
            "-keyout " + c.key_file + " -out " + dir + "/server.csr" + quiet);
        // The CA signs the request here, and the extensions are supplied at this step because the
        // request itself does not carry them.
        run("openssl x509 -req -days 2 -in " + dir + "/server.csr -CA " + c.ca_file + " -CAkey " + dir +
            "/ca.key -CAcreateserial -extfile " + ext + " -out " + c.cert_file + quiet);
        // atexit takes a plain function pointer, so the lambda cannot capture dir and reads this
        // static copy. Being constructed before the handler is registered, the copy is destroyed
        // only after the handler has run.
        static std::string cleanup_dir = dir;
        std::atexit([] { std::filesystem::remove_all(cleanup_dir); });
        return c;
    }();
    return certs;
}

struct FakeSmtpServer::Impl {
    struct Listener {
        SmtpListener kind;
        // Atomic because a test may change it while a session reads it.
        std::atomic<SmtpBehaviour> behaviour{SmtpBehaviour::Accept};
        std::atomic<int> connections{0};
        LoopbackListener net;
        explicit Listener(SmtpListener k) : kind(k) {}
    };

    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::unique_ptr<Listener> implicit;
    std::unique_ptr<Listener> starttls;

    mutable std::mutex mutex;
    std::vector<RecordedMail> mails;
    int queued = 0;

    Listener& listener(SmtpListener k) { return k == SmtpListener::ImplicitTls ? *implicit : *starttls; }

    void open(Listener& l) {
        // The lambda keeps a reference to the listener, which works because each one sits on the
        // heap behind a unique_ptr and does not move.
        l.net.start([this, &l](tcp::socket& socket) { session(l, socket); });
    }

    void session(Listener& l, tcp::socket& socket) {
        // Counted before the behaviour is looked at, so dropped and refused connections count too.
        ++l.connections;
        converse(l, Channel(socket, tls));
    }

    void converse(Listener& l, Channel ch) {
        // Read once, so a change made during a session affects only later connections.
        SmtpBehaviour behaviour = l.behaviour;
        if (behaviour == SmtpBehaviour::Drop) return;
        // On the implicit TLS port the handshake precedes the greeting, so even a refusal is sent
        // encrypted. Drop has already returned by then, without a handshake.
        if (l.kind == SmtpListener::ImplicitTls) ch.start_tls();
        if (behaviour == SmtpBehaviour::RejectGreeting) {
            ch.write("554 5.3.2 fake relay refuses service\r\n");
            return;
        }
        ch.write("220 fake.relay ESMTP ready\r\n");
        RecordedMail mail;
        mail.listener = l.kind;
        RecordedMail auth;  // the session's login, copied into each mail
        std::string line;
        while (ch.read_line(line)) {
            std::string verb = upper(line.substr(0, line.find(' ')));
            std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            if (verb == "EHLO") {
                mail.ehlo = arg;
                std::string reply = "250-fake.relay\r\n";
                // Offered only while the connection is plain; an EHLO repeated after the upgrade
                // gets a list without it.
                if (!ch.encrypted() && behaviour != SmtpBehaviour::NoStartTls) reply += "250-STARTTLS\r\n";
                reply += "250-AUTH PLAIN LOGIN\r\n250 SIZE 10485760\r\n";
                ch.write(reply);
            } else if (verb == "HELO") {
                mail.ehlo = arg;
                ch.write("250 fake.relay\r\n");
            } else if (verb == "STARTTLS" && !ch.encrypted() && behaviour != SmtpBehaviour::NoStartTls) {
                // The go-ahead must leave in plain text, since the client starts its handshake
                // only after reading it.
                ch.write("220 2.0.0 ready for TLS\r\n");
                ch.start_tls();
            } else if (verb == "AUTH") {
                // A login that cannot be read ends the session without a reply.
                if (!read_auth(ch, arg, auth)) return;
                if (behaviour == SmtpBehaviour::RejectAuth) {
                    ch.write("535 5.7.8 authentication failed\r\n");
                    // Forgets the refused login, so a mail sent afterwards on this connection is
                    // recorded without credentials.
                    auth = RecordedMail{};
                } else {
                    ch.write("235 2.7.0 authenticated\r\n");
                }
            } else if (verb == "MAIL") {
                mail.mail_from = arg.substr(arg.find(':') + 1);
                mail.mail_from = mail.mail_from.substr(0, mail.mail_from.find(' '));
                ch.write("250 2.1.0 sender ok\r\n");
            } else if (verb == "RCPT") {
                // The refused address is not recorded, and the session goes on with the next
                // command.
                if (behaviour == SmtpBehaviour::RejectRecipient) {
                    ch.write("550 5.1.1 no such mailbox\r\n");
                    continue;
                }
                mail.rcpt_to.push_back(arg.substr(arg.find(':') + 1));
                ch.write("250 2.1.5 recipient ok\r\n");
            } else if (verb == "DATA") {
                ch.write("354 end data with <CR><LF>.<CR><LF>\r\n");
                std::string data;
                while (ch.read_line(line) && line != ".") {
                    // Undoes SMTP dot stuffing: a text line ".hi" travels as "..hi", so one
                    // leading dot is removed. The lone "." that ends the data was caught by the
                    // loop condition.
                    if (!line.empty() && line[0] == '.') line.erase(0, 1);
                    data += line;
                    data += "\r\n";
                }
                mail.data = std::move(data);
                mail.encrypted = ch.encrypted();
                mail.auth_mechanism = auth.auth_mechanism;
                mail.auth_user = auth.auth_user;
                mail.auth_password = auth.auth_password;
                int id;
                {
                    // The list and the number are shared by the sessions of both listeners. The
                    // mail is stored before the 250 reply, so a client told of success can already
                    // find it, and the reply itself is written outside the lock.
                    std::lock_guard lock(mutex);
                    mails.push_back(mail);
                    id = ++queued;
                }
                ch.write("250 2.0.0 Ok: queued as FAKE" + std::to_string(id) + "\r\n");
                // Clears the envelope so that a second mail on this connection does not inherit
                // recipients; the EHLO name is kept.
                mail.mail_from.clear();
                mail.rcpt_to.clear();
            } else if (verb == "RSET" || verb == "NOOP") {
                mail.mail_from.clear();
                mail.rcpt_to.clear();
                ch.write("250 2.0.0 ok\r\n");
            } else if (verb == "QUIT") {
                ch.write("221 2.0.0 bye\r\n");
                return;
            } else {
                ch.write("502 5.5.2 command not recognised\r\n");
            }
        }
    }

    // Reads the credentials from the AUTH line itself or, when it carries none, asks for them with
    // a 334 reply. Returns false if the client goes away, a PLAIN response lacks its two NUL
    // separators or the mechanism is another one. It does not judge the credentials; the caller
    // sends the verdict.
    static bool read_auth(Channel& ch, const std::string& arg, RecordedMail& auth) {
        std::string mechanism = upper(arg.substr(0, arg.find(' ')));
        std::string initial = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
        std::string line;
        if (mechanism == "PLAIN") {
            if (initial.empty()) {
                ch.write("334 \r\n");
                if (!ch.read_line(initial)) return false;
            }
            std::string decoded = decode_base64(initial);
            auto first = decoded.find('\0');
            // The decoded form is identity, NUL, user, NUL, password. With an empty identity, user
            // "ann" and password "pw", the NULs are at 0 and 4, so the user is 3 characters from 1
            // and the password starts at 5.
            auto second = decoded.find('\0', first + 1);
            if (first == std::string::npos || second == std::string::npos) return false;
            auth.auth_user = decoded.substr(first + 1, second - first - 1);
            auth.auth_password = decoded.substr(second + 1);
        } else if (mechanism == "LOGIN") {
            if (initial.empty()) {
                ch.write("334 VXNlcm5hbWU6\r\n");
                if (!ch.read_line(initial)) return false;
            }
            // LOGIN takes two steps: an initial response can stand in for the user name, but the
            // password is always asked for separately.
            auth.auth_user = decode_base64(initial);
            ch.write("334 UGFzc3dvcmQ6\r\n");
            if (!ch.read_line(line)) return false;
            auth.auth_password = decode_base64(line);
        } else {
            return false;
        }
        auth.auth_mechanism = mechanism;
        return true;
    }

    void stop() {
        implicit->net.stop();
        starttls->net.stop();
    }
};

FakeSmtpServer::FakeSmtpServer() : impl_(std::make_unique<Impl>()) {
    const auto& certs = TestCertificates::get();
    impl_->tls.use_certificate_chain_file(certs.cert_file);
    impl_->tls.use_private_key_file(certs.key_file, asio::ssl::context::pem);
    impl_->implicit = std::make_unique<Impl::Listener>(SmtpListener::ImplicitTls);
    impl_->starttls = std::make_unique<Impl::Listener>(SmtpListener::StartTls);
    // Opened only once the certificate is loaded and both listeners exist, because a session can
    // begin straight away.
    impl_->open(*impl_->implicit);
    impl_->open(*impl_->starttls);
}

// The mutex and the mail list are declared after the listeners and would be destroyed before them,
// so the listeners are stopped while all of it still exists.
FakeSmtpServer::~FakeSmtpServer() { impl_->stop(); }

std::uint16_t FakeSmtpServer::port(SmtpListener which) const {
    return impl_->listener(which).net.port();
}

void FakeSmtpServer::set_behaviour(SmtpListener which, SmtpBehaviour behaviour) {
    impl_->listener(which).behaviour = behaviour;
}

std::vector<RecordedMail> FakeSmtpServer::mails() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->mails;
}

int FakeSmtpServer::connections(SmtpListener which) const { return impl_->listener(which).connections; }

// Returns the server to its starting state between test steps, except that the queue number keeps
// counting, so ids are not reused.
void FakeSmtpServer::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->mails.clear();
    impl_->implicit->connections = 0;
    impl_->starttls->connections = 0;
    impl_->implicit->behaviour = SmtpBehaviour::Accept;
    impl_->starttls->behaviour = SmtpBehaviour::Accept;
}

std::string decode_base64(std::string_view text) {
    std::string clean;
    // Line breaks are removed first because EVP_DecodeBlock rejects them in the middle of its
    // input.
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ') clean += c;
    if (clean.empty()) return {};
    std::string out(clean.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    // Malformed input, such as a length that is not a multiple of 4, gives an empty string, just
    // as empty input does.
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one is taken off for each "=":
    // "YQ==" reports 3 bytes and 3 - 2 leaves the single "a".
    if (clean.size() >= 1 && clean.back() == '=') --len;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string mail_header(const std::string& data, std::string_view name) {
    std::size_t end_of_headers = data.find("\r\n\r\n");
    // The extra 2 keeps the CRLF of the last header line but leaves out the blank line. Without a
    // blank line the whole text is treated as headers.
    std::string_view headers(data.data(), end_of_headers == std::string::npos ? data.size() : end_of_headers + 2);
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t eol = headers.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = headers.size();
        std::string_view line = headers.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) continue;
        std::string value(line.substr(colon + 1));
        // A line that starts with a blank continues the header above it. It is joined without the
        // CRLF but with its blank, so "Hello\r\n World" becomes "Hello World".
        while (pos < headers.size() && (headers[pos] == ' ' || headers[pos] == '\t')) {
            std::size_t next = headers.find("\r\n", pos);
            if (next == std::string_view::npos) next = headers.size();
            value += headers.substr(pos, next - pos);
            pos = next + 2;
        }
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    // A missing header and an empty one both give an empty string.
    return {};
}

std::string mail_body(const std::string& data) {
    std::size_t start = data.find("\r\n\r\n");
    if (start == std::string::npos) return {};
    std::string body = data.substr(start + 4);
    // Only base64 is decoded; a body in another transfer encoding is returned as it was sent.
    if (iequals(mail_header(data, "Content-Transfer-Encoding"), "base64")) return decode_base64(body);
    return body;
}

}  // namespace korvi::testing
