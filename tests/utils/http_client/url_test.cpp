/*
 * Checks parse_url() with two tables: inputs that must parse, with their serialised form and
 * parts, and inputs that must be refused, with the exact error text. The result is a variant
 * holding either a Url or a UrlError, so each loop first asserts which one it got and only then
 * reads it. The expected values show the normalisation known from the WHATWG URL Standard.
 */
#include "utils/http_client/url.hpp"

#include <gtest/gtest.h>

namespace korvi::http_client {
namespace {

struct Parsed {
    const char* input;
    const char* href;  // with fragment
    // Absent and empty differ: a mailto URL has no host, marked with a dash, while a file URL has
    // an empty one. The query column works the same way, with an empty string for a URL that ends
    // in a bare question mark.
    const char* host;  // "-" when the URL has none
    // A scheme's default port is dropped on parsing, so 443 under https gives -1 as well, while
    // 8443 is kept.
    int port;          // -1 when not explicit
    const char* path;
    const char* query;  // "-" when the URL has none
};

TEST(HttpClientUrl, ParsesAndSerialises) {
    const Parsed cases[] = {
        {"http://example.com", "http://example.com/", "example.com", -1, "/", "-"},
        {"HTTP://EXAMPLE.COM:80/a/./b/../c?x#f", "http://example.com/a/c?x#f", "example.com", -1, "/a/c", "x"},
        {"https://h:443/", "https://h/", "h", -1, "/", "-"},
        {"https://h:8443/", "https://h:8443/", "h", 8443, "/", "-"},
        {"wss://h:443/", "wss://h/", "h", -1, "/", "-"},
        {"ftp://h:21/f", "ftp://h/f", "h", -1, "/f", "-"},
        {"http://h:/", "http://h/", "h", -1, "/", "-"},
        {"http://[::1]:3000/x", "http://[::1]:3000/x", "[::1]", 3000, "/x", "-"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", -1, "/", "-"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]", -1, "/", "-"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", -1, "/", "-"},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", -1, "/", "-"},
        {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", -1, "/", "-"},
        {"http://0177.0.0.01./", "http://127.0.0.1/", "127.0.0.1", -1, "/", "-"},
        {"http://ExAmPle.CoM./", "http://example.com./", "example.com.", -1, "/", "-"},
        {"http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/", "xn--bcher-kva.de", -1, "/", "-"},
        {"http://%62%C3%BC" "cher.de/", "http://xn--bcher-kva.de/", "xn--bcher-kva.de", -1, "/", "-"},
        {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/", "xn--fa-hia.de", -1, "/", "-"},
        {" \x01http://h/ a\tb\n\r ", "http://h/%20ab", "h", -1, "/%20ab", "-"},
        {"http://h/p?", "http://h/p?", "h", -1, "/p", ""},
        {"http://h/p?a b'c\"<#f g", "http://h/p?a%20b%27c%22%3C#f%20g", "h", -1, "/p", "a%20b%27c%22%3C"},
        {"http://h/a/%2E%2e/b/%2e", "http://h/b/", "h", -1, "/b/", "-"},
        {"http://h/\xC3\xA9{`}^", "http://h/%C3%A9%7B%60%7D^", "h", -1, "/%C3%A9%7B%60%7D^", "-"},
        {"http://user:p@ss@h/", "http://user:p%40ss@h/", "h", -1, "/", "-"},
        {"http:\\\\h\\a\\b", "http://h/a/b", "h", -1, "/a/b", "-"},
        {"http:h/x", "http://h/x", "h", -1, "/x", "-"},
        {"https:////h//x", "https://h//x", "h", -1, "//x", "-"},
        {"data:text/plain,hi there#f", "data:text/plain,hi there#f", "-", -1, "text/plain,hi there", "-"},
        {"mailto:a@b?subject=x", "mailto:a@b?subject=x", "-", -1, "a@b", "subject=x"},
        {"file:///etc/hostname", "file:///etc/hostname", "", -1, "/etc/hostname", "-"},
        {"file://localhost/etc", "file:///etc", "", -1, "/etc", "-"},
        {"file:c:/x/../..", "file:///c:/", "", -1, "/c:/", "-"},
        {"non-special://H:99/x/../y", "non-special://H:99/y", "H", 99, "/y", "-"},
        {"web+x:/a/../b", "web+x:/b", "-", -1, "/b", "-"},
        {"web+x:/.//p", "web+x:/.//p", "-", -1, "//p", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = parse_url(c.input);
        // The streamed text is evaluated only when the assertion fails, so std::get does not throw
        // for a result that holds a Url.
        ASSERT_TRUE(std::holds_alternative<Url>(result)) << message(std::get<UrlError>(result));
        const auto& url = std::get<Url>(result);
        EXPECT_EQ(url.serialize(), c.href);
        EXPECT_EQ(url.host.value_or("-"), c.host);
        EXPECT_EQ(url.port ? int(*url.port) : -1, c.port);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.query.value_or("-"), c.query);
    }
}

TEST(HttpClientUrl, SerialisesWithoutFragment) {
    auto url = std::get<Url>(parse_url("http://h/p?q#frag"));
    EXPECT_EQ(url.serialize(false), "http://h/p?q");
}

TEST(HttpClientUrl, RefusesWithTheParserTexts) {
    // Some rows sit one step past a limit: port 65536, the IPv4 part 256, and 0x100000000, which
    // is 2^32. A scheme must start with a letter, so 1http is none and the text counts as
    // relative. Hosts are percent-decoded before they are checked: a%00b fails on the decoded zero
    // byte, and %ff.com on a byte that is not valid UTF-8.
    const std::pair<const char*, const char*> cases[] = {
        {"", "relative URL without a base"},
        {"/p", "relative URL without a base"},
        {"example.com/x", "relative URL without a base"},
        {"1http://h/", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://u@/x", "empty host"},
        {"http://:80/", "empty host"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://1..2/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3]/", "invalid IPv6 address"},
        {"http://[::1::2]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://a b/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        {"foo://ho^st/", "invalid domain character"},
        {"http://xn--ls8h.xn--zz/", "invalid international domain name"},
        {"http://%ff.com/", "invalid international domain name"},
    };
    for (const auto& [input, text] : cases) {
        SCOPED_TRACE(input);
        auto result = parse_url(input);
        ASSERT_TRUE(std::holds_alternative<UrlError>(result)) << std::get<Url>(result).serialize();
        EXPECT_EQ(message(std::get<UrlError>(result)), text);
    }
}

}  // namespace
}  // namespace korvi::http_client
