/*
 * Maps the bodies for creating and updating folders and saved requests onto their structs. Each
 * struct's record() returns a constant table that ties a JSON key to a member, a value kind and a
 * presence rule, and deserialize() hands the raw body to decode_json with the struct as type
 * argument. Required keys sit on plain members and optional keys on std::optional members, so a
 * change to one side needs the matching change on the other. The tables put no limits on what a
 * text may contain.
 */
#include "models/dto/collection_dto.hpp"

namespace korvi::models {

// workspace_id and local_only came last and may be left out of an array body.
using namespace field_words;

// The member pointer and the key string are independent: renaming a member leaves the key that
// clients send untouched, while editing the string changes the accepted body. Keep the row order
// as well, because an array body has no keys to match by, just positions.
const Record& CreateFolderNameDto::record() {
    static constexpr Field fields[] = {
        field<&CreateFolderNameDto::id>("id", text, optional),
        field<&CreateFolderNameDto::user_id>("user_id", text, optional),
        field<&CreateFolderNameDto::app_env_id>("app_env_id", text, required),
        field<&CreateFolderNameDto::parent_id>("parent_id", text, optional),
        field<&CreateFolderNameDto::name>("name", text, required),
        field<&CreateFolderNameDto::color_code>("color_code", text, optional),
        field<&CreateFolderNameDto::icons>("icons", text, optional),
        field<&CreateFolderNameDto::workspace_id>("workspace_id", text, optional, empty),
        field<&CreateFolderNameDto::local_only>("local_only", Kind::boolean, optional, empty),
    };
    // Static storage keeps r and the rows it is built from alive after the return, which the
    // returned reference depends on. Being constexpr, they need no initialization at run time.
    static constexpr Record r{"CreateFolderNameDto", fields};
    return r;
}
Decoded<CreateFolderNameDto> CreateFolderNameDto::deserialize(std::string_view body) {
    return decode_json<CreateFolderNameDto>(body);
}

// No row is required, so a body that names just color_code is enough and leaves name, parent_id
// and icons empty.
const Record& UpdateFolderNameDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateFolderNameDto::name>("name", text, optional),
        field<&UpdateFolderNameDto::parent_id>("parent_id", text, optional),
        field<&UpdateFolderNameDto::color_code>("color_code", text, optional),
        field<&UpdateFolderNameDto::icons>("icons", text, optional),
    };
    static constexpr Record r{"UpdateFolderNameDto", fields};
    return r;
}
Decoded<UpdateFolderNameDto> UpdateFolderNameDto::deserialize(std::string_view body) {
    return decode_json<UpdateFolderNameDto>(body);
}

// A tab needs app_env_id, name and method_name. folder_id is optional, so a tab can be sent
// without a folder.
const Record& CreateNewTabDto::record() {
    static constexpr Field fields[] = {
        field<&CreateNewTabDto::id>("id", text, optional),
        field<&CreateNewTabDto::user_id>("user_id", text, optional),
        field<&CreateNewTabDto::app_env_id>("app_env_id", text, required),
        field<&CreateNewTabDto::folder_id>("folder_id", text, optional),
        field<&CreateNewTabDto::name>("name", text, required),
        field<&CreateNewTabDto::method_name>("method_name", text, required),
        field<&CreateNewTabDto::tab_name>("tab_name", text, optional),
        field<&CreateNewTabDto::payload>("payload", text, optional),
        field<&CreateNewTabDto::headers>("headers", text, optional),
        field<&CreateNewTabDto::authorization>("authorization", text, optional),
        field<&CreateNewTabDto::color_code>("color_code", text, optional),
        field<&CreateNewTabDto::icons>("icons", text, optional),
        field<&CreateNewTabDto::protocol>("protocol", text, optional),
        field<&CreateNewTabDto::body_type>("body_type", text, optional),
        field<&CreateNewTabDto::workspace_id>("workspace_id", text, optional, empty),
        field<&CreateNewTabDto::local_only>("local_only", Kind::boolean, optional, empty),
    };
    static constexpr Record r{"CreateNewTabDto", fields};
    return r;
}
Decoded<CreateNewTabDto> CreateNewTabDto::deserialize(std::string_view body) {
    return decode_json<CreateNewTabDto>(body);
}

// There is no row for folder_id or app_env_id, so this body cannot carry a move to another folder
// or environment. is_active can be set here but not in the create body.
const Record& UpdateNewTabDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateNewTabDto::name>("name", text, optional),
        field<&UpdateNewTabDto::method_name>("method_name", text, optional),
        field<&UpdateNewTabDto::tab_name>("tab_name", text, optional),
        field<&UpdateNewTabDto::payload>("payload", text, optional),
        field<&UpdateNewTabDto::headers>("headers", text, optional),
        field<&UpdateNewTabDto::authorization>("authorization", text, optional),
        field<&UpdateNewTabDto::color_code>("color_code", text, optional),
        field<&UpdateNewTabDto::icons>("icons", text, optional),
        field<&UpdateNewTabDto::protocol>("protocol", text, optional),
        field<&UpdateNewTabDto::body_type>("body_type", text, optional),
        field<&UpdateNewTabDto::is_active>("is_active", Kind::boolean, optional),
    };
    static constexpr Record r{"UpdateNewTabDto", fields};
    return r;
}
Decoded<UpdateNewTabDto> UpdateNewTabDto::deserialize(std::string_view body) {
    return decode_json<UpdateNewTabDto>(body);
}

}  // namespace korvi::models
