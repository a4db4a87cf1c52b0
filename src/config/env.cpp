/*
 * Wraps getenv, setenv and unsetenv behind one mutex and counts the changes made. Readers get
 * their own copy of a value, and env_text additionally drops text that fails the UTF-8 check. The
 * writers skip calls that would alter nothing, so the counter tells a caller whether the
 * environment may have moved since it last looked.
 */
#include "config/env.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace korvi::config {

namespace {

// A function-local static is built on first use, so the lock also works when called during static
// initialization elsewhere.
std::mutex& env_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<std::uint64_t> changes{0};

}  // namespace

std::optional<std::string> env_raw(const char* name) {
    std::lock_guard lock(env_mutex());
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied while the lock is held, because a later setenv or unsetenv may invalidate the pointer
    // from getenv.
    return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
    auto value = env_raw(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool set_env(const char* name, std::string_view value) {
    // A string_view need not end in a null byte, which setenv requires.
    std::string text(value);
    std::lock_guard lock(env_mutex());
    const char* current = std::getenv(name);
    if (current && text == current) return false;
    changes.fetch_add(1, std::memory_order_release);
    return ::setenv(name, text.c_str(), 1) == 0;
}

void unset_env(const char* name) {
    std::lock_guard lock(env_mutex());
    // Removing an absent variable leaves the counter alone, so it does not cause the .env files to
    // be applied again.
    if (!std::getenv(name)) return;
    changes.fetch_add(1, std::memory_order_release);
    ::unsetenv(name);
}

std::uint64_t env_changes() { return changes.load(std::memory_order_acquire); }

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below inside the text when a sequence is cut off at the end.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 0x2, then gives 0x82 and
            // finally 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace korvi::config
