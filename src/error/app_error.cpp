/*
 * Turns an AppError into its texts for clients and logs. The kind alone decides the name, status
 * and prefix, and the message is carried along. response_body builds on to_json_value, which like
 * fmt_debug takes its name from variant_name.
 */
#include "error/app_error.hpp"

#include "json/writer.hpp"

#include <cstdio>

namespace korvi::error {

// These names are also the "type" value in JSON replies, so renaming one changes what clients see.
std::string_view variant_name(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::DatabaseError: return "DatabaseError";
        case AppError::Kind::NotFoundError: return "NotFoundError";
        case AppError::Kind::ValidationError: return "ValidationError";
        case AppError::Kind::BadRequest: return "BadRequest";
        case AppError::Kind::SyncError: return "SyncError";
        case AppError::Kind::InternalError: return "InternalError";
        case AppError::Kind::Forbidden: return "Forbidden";
    }
    // Reached only by a value outside the enumeration; status_code likewise falls back to 500.
    return "InternalError";
}

int status_code(AppError::Kind kind) {
    switch (kind) {
        case AppError::Kind::DatabaseError: return 500;
        case AppError::Kind::NotFoundError: return 404;
        case AppError::Kind::ValidationError: return 400;
        case AppError::Kind::BadRequest: return 400;
        case AppError::Kind::SyncError: return 502;
        case AppError::Kind::InternalError: return 500;
        case AppError::Kind::Forbidden: return 403;
    }
    return 500;
}

std::string fmt_display(const AppError& e) {
    std::string_view prefix;
    switch (e.kind()) {
        case AppError::Kind::DatabaseError: prefix = "Database error: "; break;
        case AppError::Kind::NotFoundError: prefix = "Not found: "; break;
        case AppError::Kind::ValidationError: prefix = "Validation error: "; break;
        case AppError::Kind::BadRequest: prefix = "Bad request: "; break;
        case AppError::Kind::SyncError: prefix = "Sync error: "; break;
        case AppError::Kind::InternalError: prefix = "Internal error: "; break;
        case AppError::Kind::Forbidden: prefix = "Forbidden: "; break;
    }
    std::string out(prefix);
    out += e.message();
    return out;
}

std::string fmt_debug(const AppError& e) {
    std::string out(variant_name(e.kind()));
    out += "(\"";
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and pass
    // the test for control characters below.
    for (unsigned char c : e.message()) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\")";
    return out;
}

std::string to_json_value(const AppError& e) {
    json::Writer w;
    w.begin_object();
    w.key("message").string(e.message());
    w.key("type").string(variant_name(e.kind()));
    w.end_object();
    return std::move(w).take();
}

std::string response_body(const AppError& e) {
    json::Writer w;
    w.begin_object();
    // Already encoded JSON goes in raw; string() would turn the object into a quoted text.
    w.key("error").raw(to_json_value(e));
    w.key("message").string(e.message());
    w.end_object();
    return std::move(w).take();
}

// The pointer must hold an exception, since rethrowing a null one is undefined. AppError is caught
// before its base std::exception, or its kind would be lost.
std::string describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AppError& e) {
        return fmt_debug(e);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace korvi::error
