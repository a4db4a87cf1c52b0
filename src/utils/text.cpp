/*
 * Trims, searches and case-maps UTF-8 text through ICU. Trimming and searching step one code point
 * at a time, and ICU hands back a negative value for an ill-formed sequence, which never matches a
 * test. Both case functions share one routine that sizes the output and turns ICU failures into
 * std::runtime_error.
 */
#include "utils/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace korvi::util {
namespace {

bool white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

struct CaseMapClose {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One map per thread: a UCaseMap may not be shared between threads.
UCaseMap* case_map() {
    // If opening throws, the variable stays uninitialised and the thread's next call tries again.
    thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapClose> made(ucasemap_open("", 0, &status));  // "": the root locale
        if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(status));
        return made;
    }();
    return map.get();
}

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapping mapping) {
    if (text.empty()) return {};
    // Mapping can grow the text (one letter to three at most), so one retry
    // with the size ICU reports covers every input.
    std::string out(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = mapping(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                            static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow n is the full length needed. Ten two-byte letters that each upper-case
            // to six bytes start with 20 + 10 + 4 = 34 bytes, so the second pass gets exactly 60.
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        // An exact fit leaves no room for a terminating NUL; ICU reports that as a warning, which
        // U_FAILURE lets through.
        if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU case mapping: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    throw std::runtime_error("ICU case mapping: the result did not fit");
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const char* s = text.data();
    int32_t begin = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!white_space(c)) break;
        // Moves only past a confirmed blank, so on a break begin still marks the start of the
        // first kept character.
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // With begin as the lower bound, the backward step cannot reach into the part already cut.
        U8_PREV(s, begin, previous, c);
        if (!white_space(c)) break;
        end = previous;
    }
    // The result views the caller's bytes and must not outlive them. All-blank text leaves begin
    // equal to end, giving an empty view.
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

template <class Test>
bool contains(std::string_view text, Test test) {
    const char* s = text.data();
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && test(c)) return true;
    }
    return false;
}

}  // namespace

bool contains_white_space(std::string_view text) { return contains(text, white_space); }
bool contains_control(std::string_view text) {
    return contains(text, [](UChar32 c) { return u_charType(c) == U_CONTROL_CHAR; });
}

std::string to_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }
std::string to_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

}  // namespace korvi::util
