/*
 * Maps the bodies for environments and their key-value entries onto structs. For each struct,
 * record() supplies a constant table of keys, kinds and presence rules, and deserialize() calls
 * decode_json with that struct as its type argument. The create tables require the fields that
 * identify the new item, while the update tables require none. A new field needs both a member in
 * the header and a row here, or the body's value has nowhere to go.
 */
#include "models/dto/environment_dto.hpp"

namespace korvi::models {

using namespace field_words;

// name is the sole required key. user_id and workspace_id may both be absent, so an owner has to
// be settled after decoding.
const Record& CreateEnvironmentDto::record() {
    static constexpr Field fields[] = {
        field<&CreateEnvironmentDto::user_id>("user_id", text, optional, empty),
        field<&CreateEnvironmentDto::workspace_id>("workspace_id", text, optional, empty),
        field<&CreateEnvironmentDto::name>("name", text, required),
        field<&CreateEnvironmentDto::color_code>("color_code", text, optional),
        field<&CreateEnvironmentDto::icons>("icons", text, optional),
    };
    // r and fields are static because the function returns a reference; as ordinary locals they
    // would be gone once it returned.
    static constexpr Record r{"CreateEnvironmentDto", fields};
    return r;
}
Decoded<CreateEnvironmentDto> CreateEnvironmentDto::deserialize(std::string_view body) {
    return decode_json<CreateEnvironmentDto>(body);
}

// user_id and workspace_id have no rows, so an update body cannot carry a new owner or workspace
// for the environment.
const Record& UpdateEnvironmentDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateEnvironmentDto::name>("name", text, optional),
        field<&UpdateEnvironmentDto::color_code>("color_code", text, optional),
        field<&UpdateEnvironmentDto::icons>("icons", text, optional),
    };
    static constexpr Record r{"UpdateEnvironmentDto", fields};
    return r;
}
Decoded<UpdateEnvironmentDto> UpdateEnvironmentDto::deserialize(std::string_view body) {
    return decode_json<UpdateEnvironmentDto>(body);
}

// key is required but values is not, so a variable can be sent before it has a value. A missing
// values leaves the optional empty, which differs from a values sent as "".
const Record& CreateEnvKeyValueDto::record() {
    static constexpr Field fields[] = {
        field<&CreateEnvKeyValueDto::user_id>("user_id", text, optional, empty),
        field<&CreateEnvKeyValueDto::app_env_id>("app_env_id", text, required),
        field<&CreateEnvKeyValueDto::key>("key", text, required),
        field<&CreateEnvKeyValueDto::values>("values", text, optional),
        field<&CreateEnvKeyValueDto::description>("description", text, optional),
        field<&CreateEnvKeyValueDto::color_code>("color_code", text, optional),
        field<&CreateEnvKeyValueDto::icons>("icons", text, optional),
    };
    static constexpr Record r{"CreateEnvKeyValueDto", fields};
    return r;
}
Decoded<CreateEnvKeyValueDto> CreateEnvKeyValueDto::deserialize(std::string_view body) {
    return decode_json<CreateEnvKeyValueDto>(body);
}

// app_env_id is not among the rows, so this body cannot name another environment for the variable.
// A body such as {"is_active": false} fills one member and leaves the five texts empty.
const Record& UpdateEnvKeyValueDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateEnvKeyValueDto::key>("key", text, optional),
        field<&UpdateEnvKeyValueDto::values>("values", text, optional),
        field<&UpdateEnvKeyValueDto::description>("description", text, optional),
        field<&UpdateEnvKeyValueDto::color_code>("color_code", text, optional),
        field<&UpdateEnvKeyValueDto::icons>("icons", text, optional),
        field<&UpdateEnvKeyValueDto::is_active>("is_active", Kind::boolean, optional),
    };
    static constexpr Record r{"UpdateEnvKeyValueDto", fields};
    return r;
}
Decoded<UpdateEnvKeyValueDto> UpdateEnvKeyValueDto::deserialize(std::string_view body) {
    return decode_json<UpdateEnvKeyValueDto>(body);
}

}  // namespace korvi::models
