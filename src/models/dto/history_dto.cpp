/*
 * Maps the body that reports an executed request onto CreateHistoryDto, through a constant field
 * table and a call to decode_json.
 */
#include "models/dto/history_dto.hpp"

namespace korvi::models {

using namespace field_words;

// The user, method and URL are required and everything about the outcome is optional, so a request
// that got no response can still be recorded. status and time_ms are signed here, unlike the
// unsigned members of the diff body, so the types alone do not rule out a negative value.
const Record& CreateHistoryDto::record() {
    static constexpr Field fields[] = {
        field<&CreateHistoryDto::user_id>("user_id", Kind::text, required),
        field<&CreateHistoryDto::method>("method", Kind::text, required),
        field<&CreateHistoryDto::url>("url", Kind::text, required),
        field<&CreateHistoryDto::status>("status", Kind::i32, optional),
        field<&CreateHistoryDto::status_text>("status_text", Kind::text, optional),
        field<&CreateHistoryDto::time_ms>("time_ms", Kind::i64, optional),
        field<&CreateHistoryDto::size_kb>("size_kb", Kind::f64, optional),
        field<&CreateHistoryDto::headers>("headers", Kind::text, optional),
        field<&CreateHistoryDto::body_content>("body_content", Kind::text, optional),
        field<&CreateHistoryDto::response_body>("response_body", Kind::text, optional),
    };
    static constexpr Record r{"CreateHistoryDto", fields};
    return r;
}
Decoded<CreateHistoryDto> CreateHistoryDto::deserialize(std::string_view body) {
    return decode_json<CreateHistoryDto>(body);
}

}  // namespace korvi::models
