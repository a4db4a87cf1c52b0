/*
 * Maps the bodies for running a request, benchmarking one and comparing two responses onto
 * structs. Each record() lists the keys with the numeric or text kind of the member they fill, and
 * deserialize() calls decode_json for that struct. BenchmarkRequestPayload contains a whole
 * HttpRequestPayload, so a change to the latter's table also alters what a benchmark body looks
 * like.
 */
#include "models/dto/execution_dto.hpp"

namespace korvi::models {

using namespace field_words;

// headers is defaulted where body is optional: its member is a plain TextMap, so a missing key
// yields an empty map and callers can loop over it without a presence test. method is a free text
// here, with no list of accepted verbs.
const Record& HttpRequestPayload::record() {
    static constexpr Field fields[] = {
        field<&HttpRequestPayload::url>("url", Kind::text, required),
        field<&HttpRequestPayload::method>("method", Kind::text, required),
        field<&HttpRequestPayload::headers>("headers", Kind::text_map, Presence::defaulted, ArrayEnd::take_default),
        field<&HttpRequestPayload::body>("body", Kind::text, optional),
        field<&HttpRequestPayload::timeout_ms>("timeout_ms", Kind::u64, optional),
    };
    static constexpr Record r{"HttpRequestPayload", fields};
    return r;
}
Decoded<HttpRequestPayload> HttpRequestPayload::deserialize(std::string_view body) {
    return decode_json<HttpRequestPayload>(body);
}

// request is a nested record, so url and method go inside it, as in {"request": {"url": "...",
// "method": "GET"}, "total_requests": 100, "concurrency": 10}. The table does not relate the two
// counts to each other.
const Record& BenchmarkRequestPayload::record() {
    static constexpr Field fields[] = {
        field<&BenchmarkRequestPayload::request>("request", Kind::record, required),
        field<&BenchmarkRequestPayload::total_requests>("total_requests", Kind::usize, required),
        field<&BenchmarkRequestPayload::concurrency>("concurrency", Kind::usize, required),
    };
    static constexpr Record r{"BenchmarkRequestPayload", fields};
    return r;
}
Decoded<BenchmarkRequestPayload> BenchmarkRequestPayload::deserialize(std::string_view body) {
    return decode_json<BenchmarkRequestPayload>(body);
}

// Both bodies are required, but the status, time and size of either side may be missing on their
// own. Code that computes a difference therefore has to check both members of a pair. The status
// members are 16 bits wide and hold at most 65535.
const Record& DiffRequestPayload::record() {
    static constexpr Field fields[] = {
        field<&DiffRequestPayload::previous_body>("previous_body", Kind::text, required),
        field<&DiffRequestPayload::current_body>("current_body", Kind::text, required),
        field<&DiffRequestPayload::previous_status>("previous_status", Kind::u16, optional),
        field<&DiffRequestPayload::current_status>("current_status", Kind::u16, optional),
        field<&DiffRequestPayload::previous_time_ms>("previous_time_ms", Kind::u64, optional),
        field<&DiffRequestPayload::current_time_ms>("current_time_ms", Kind::u64, optional),
        field<&DiffRequestPayload::previous_size_kb>("previous_size_kb", Kind::f64, optional),
        field<&DiffRequestPayload::current_size_kb>("current_size_kb", Kind::f64, optional),
    };
    static constexpr Record r{"DiffRequestPayload", fields};
    return r;
}
Decoded<DiffRequestPayload> DiffRequestPayload::deserialize(std::string_view body) {
    return decode_json<DiffRequestPayload>(body);
}

}  // namespace korvi::models
