/*
 * Stamps the CORS headers on a reply and writes an info-level record for a request, with its
 * duration as text. The header half shares nothing with the logging half. There, log_request asks
 * request_log_enabled first, and both go through one logger, so the check and the record obey the
 * same level.
 */
#include "http/cors.hpp"

#include "utils/log.hpp"
#include "utils/http_status.hpp"

#include <cstdio>

namespace korvi::http {
namespace {

const std::shared_ptr<spdlog::logger>& request_log() {
    // Built on the first call and reused afterwards; initialization of a function-local static is
    // thread-safe.
    static const auto log = util::module_logger("app_lib::router::auth_middleware");
    return log;
}

}  // namespace

void set_cors_headers(Headers& headers) {
    headers.reserve(headers.size() + 3);
    headers.set("Access-Control-Allow-Origin", "*");
    headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
    headers.set("Access-Control-Allow-Headers",
                "Authorization, Content-Type, Accept, Origin, X-Requested-With, x-auth-token");
}

bool request_log_enabled() { return request_log()->should_log(spdlog::level::info); }

void log_request(std::string_view method, std::string_view path, int status, std::chrono::nanoseconds elapsed) {
    if (!request_log_enabled()) return;
    request_log()->info("[HTTP API] {} {} -> {} ({})", method, path, util::status_line_text(status),
                        format_elapsed(elapsed));
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
    struct Unit {
        std::int64_t size;
        int digits;
        const char* name;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
    for (const auto& unit : kUnits) {
        // Takes the largest unit that fits. Size 1 is exempt, so zero, or a negative duration
        // clamped to it, comes out as 0ns.
        if (ns < unit.size && unit.size != 1) continue;
        std::string out = std::to_string(ns / unit.size);
        if (std::int64_t rest = ns % unit.size; rest != 0) {
            char digits[16];
            // Padding keeps the place value: 2'000'345'000 ns leaves 345'000, written 000345000
            // and trimmed to 000345. Without it the result would read 2.345s.
            std::snprintf(digits, sizeof digits, "%0*lld", unit.digits, static_cast<long long>(rest));
            std::string frac(digits);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            out += '.';
            out += frac;
        }
        return out + unit.name;
    }
    return "0ns";
}

}  // namespace korvi::http
