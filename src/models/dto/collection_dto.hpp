/*
 * Holds the decoded form of the folder and tab bodies, one struct for creating and one for
 * updating each. A route passes the body text to the static deserialize() and reads the members
 * from the result, while record() exposes the field table behind that step. In the create structs
 * a plain std::string marks a key the body must have, and std::optional marks one it may omit. The
 * update structs are optional throughout, so a caller has to test a member before using it.
 */
#pragma once

#include "models/decode.hpp"

#include <optional>
#include <string>
#include <string_view>

// Request bodies of the folder and saved-request ("tab") routes. The update
// bodies carry no id: it comes from the path.
namespace korvi::models {

struct CreateFolderNameDto {
    std::optional<std::string> id;
    std::optional<std::string> user_id;
    // Plain string, since its row is required: an environment must be named even when workspace_id
    // is absent.
    std::string app_env_id;
    std::optional<std::string> parent_id;
    std::string name;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    std::optional<std::string> workspace_id;
    // Three states reach the caller: true, false and not given. Testing the optional itself
    // instead of its value would turn an explicit false into true.
    std::optional<bool> local_only;

    static const Record& record();
    static Decoded<CreateFolderNameDto> deserialize(std::string_view body);
};

struct UpdateFolderNameDto {
    std::optional<std::string> name;
    // An empty optional has a single state, so it cannot show by itself why no parent was given.
    std::optional<std::string> parent_id;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;

    static const Record& record();
    static Decoded<UpdateFolderNameDto> deserialize(std::string_view body);
};

// One saved request; payload, headers and authorization are single texts.
struct CreateNewTabDto {
    std::optional<std::string> id;
    std::optional<std::string> user_id;
    std::string app_env_id;
    std::optional<std::string> folder_id;
    std::string name;
    std::string method_name;
    std::optional<std::string> tab_name;
    std::optional<std::string> payload;
    std::optional<std::string> headers;
    std::optional<std::string> authorization;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    std::optional<std::string> protocol;
    std::optional<std::string> body_type;
    std::optional<std::string> workspace_id;
    std::optional<bool> local_only;

    static const Record& record();
    static Decoded<CreateNewTabDto> deserialize(std::string_view body);
};

struct UpdateNewTabDto {
    std::optional<std::string> name;
    std::optional<std::string> method_name;
    std::optional<std::string> tab_name;
    std::optional<std::string> payload;
    std::optional<std::string> headers;
    std::optional<std::string> authorization;
    std::optional<std::string> color_code;
    std::optional<std::string> icons;
    std::optional<std::string> protocol;
    std::optional<std::string> body_type;
    std::optional<bool> is_active;

    static const Record& record();
    static Decoded<UpdateNewTabDto> deserialize(std::string_view body);
};

}  // namespace korvi::models
