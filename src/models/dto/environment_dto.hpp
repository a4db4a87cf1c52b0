/*
 * Holds the decoded bodies for environments and their variables, in a create and an update struct
 * for each. Text arrives at a static deserialize(), and the caller gets the struct wrapped in
 * Decoded. Members that are not std::optional are the ones their field table requires, so they can
 * be read without a presence test once decoding has succeeded.
 */
#pragma once

#include "models/decode.hpp"

#include <optional>
#include <string>
#include <string_view>

// Request bodies of the environment and key-value routes.
namespace korvi::models {

struct CreateEnvironmentDto {
    // Optional in the body, so code that needs a user must handle the empty case.
    std::optional<std::string> user_id;
    std::optional<std::string> workspace_id;
    std::string name;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;

    static const Record& record();
    static Decoded<CreateEnvironmentDto> deserialize(std::string_view body);
};

struct UpdateEnvironmentDto {
    // Empty means no new name was supplied; an optional holding "" is a different state, and the
    // type keeps the two apart.
    std::optional<std::string> name;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;

    static const Record& record();
    static Decoded<UpdateEnvironmentDto> deserialize(std::string_view body);
};

// One variable of an environment.
struct CreateEnvKeyValueDto {
    std::optional<std::string> user_id;
    // Ties the variable to its environment and is required, unlike user_id above it.
    std::string app_env_id;
    std::string key;
    std::optional<std::string> values;  // one text, as the client formats it
    std::optional<std::string> description;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;

    static const Record& record();
    static Decoded<CreateEnvKeyValueDto> deserialize(std::string_view body);
};

struct UpdateEnvKeyValueDto {
    std::optional<std::string> key;
    std::optional<std::string> values;
    std::optional<std::string> description;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    // Test has_value() before the value: a present false is a real setting, not an absent one.
    std::optional<bool> is_active;

    static const Record& record();
    static Decoded<UpdateEnvKeyValueDto> deserialize(std::string_view body);
};

}  // namespace korvi::models
