/*
 * Field tables for the settings, document and sync-connection bodies, with deserialize() passing
 * each body to decode_json. URLs and versions are taken as plain text, so their format is not
 * checked here.
 */
#include "models/dto/auxiliary_dto.hpp"

namespace korvi::models {

using namespace field_words;

// Only user_id is required. An array body must still have three elements, with null for a version
// that is not given: `["u1",null,null]`.
const Record& SaveSettingRequest::record() {
    static constexpr Field fields[] = {
        field<&SaveSettingRequest::user_id>("user_id", text, required),
        field<&SaveSettingRequest::used_version>("used_version", text, optional),
        field<&SaveSettingRequest::latest_version>("latest_version", text, optional),
    };
    static constexpr Record r{"SaveSettingRequest", fields};
    return r;
}
Decoded<SaveSettingRequest> SaveSettingRequest::deserialize(std::string_view body) {
    return decode_json<SaveSettingRequest>(body);
}

const Record& AddDocumentRequest::record() {
    static constexpr Field fields[] = {
        field<&AddDocumentRequest::user_id>("user_id", text, required),
        field<&AddDocumentRequest::url>("url", text, required),
    };
    static constexpr Record r{"AddDocumentRequest", fields};
    return r;
}
Decoded<AddDocumentRequest> AddDocumentRequest::deserialize(std::string_view body) {
    return decode_json<AddDocumentRequest>(body);
}

// A single required text, so `{"connection_url":"x"}` and `["x"]` decode to the same request.
const Record& ConnectSyncRequest::record() {
    static constexpr Field fields[] = {
        field<&ConnectSyncRequest::connection_url>("connection_url", text, required),
    };
    static constexpr Record r{"ConnectSyncRequest", fields};
    return r;
}
Decoded<ConnectSyncRequest> ConnectSyncRequest::deserialize(std::string_view body) {
    return decode_json<ConnectSyncRequest>(body);
}

}  // namespace korvi::models
