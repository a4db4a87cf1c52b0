/*
 * Maps the bodies of the workspace, invitation, member and feature-flag routes onto structs. As a
 * rule of the file, record() returns a constant table of keys, kinds and presence rules, and
 * deserialize() passes the body to decode_json for the same struct. Some invitation bodies accept
 * two spellings of a key; both are kept as separate optional rows, and the effective_* helpers in
 * the header choose between them after decoding. Decoding thus cannot insist that one of the two
 * was sent.
 */
#include "models/dto/workspace_dto.hpp"

namespace korvi::models {

using namespace field_words;

// Only name is required. The password is optional, and its row treats it as ordinary text.
const Record& CreateWorkspaceDto::record() {
    static constexpr Field fields[] = {
        field<&CreateWorkspaceDto::user_id>("user_id", text, optional, empty),
        field<&CreateWorkspaceDto::name>("name", text, required),
        field<&CreateWorkspaceDto::workspace_type>("workspace_type", text, optional),
        field<&CreateWorkspaceDto::password>("password", text, optional),
        field<&CreateWorkspaceDto::color_code>("color_code", text, optional),
        field<&CreateWorkspaceDto::icons>("icons", text, optional),
    };
    // The table must outlive the call, since a reference to it is returned; static storage
    // provides that.
    static constexpr Record r{"CreateWorkspaceDto", fields};
    return r;
}
Decoded<CreateWorkspaceDto> CreateWorkspaceDto::deserialize(std::string_view body) {
    return decode_json<CreateWorkspaceDto>(body);
}

// user_id has no row, so an update body cannot carry a new owner.
const Record& UpdateWorkspaceDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateWorkspaceDto::name>("name", text, optional),
        field<&UpdateWorkspaceDto::workspace_type>("workspace_type", text, optional),
        field<&UpdateWorkspaceDto::password>("password", text, optional),
        field<&UpdateWorkspaceDto::color_code>("color_code", text, optional),
        field<&UpdateWorkspaceDto::icons>("icons", text, optional),
        field<&UpdateWorkspaceDto::is_active>("is_active", Kind::boolean, optional),
    };
    static constexpr Record r{"UpdateWorkspaceDto", fields};
    return r;
}
Decoded<UpdateWorkspaceDto> UpdateWorkspaceDto::deserialize(std::string_view body) {
    return decode_json<UpdateWorkspaceDto>(body);
}

// role is defaulted, not optional: its member starts as "Editor" from default_role(), so a body
// without the key decodes to an invitation for an Editor. is_online has no such fallback and stays
// empty when it is not sent.
const Record& SendWorkspaceInviteDto::record() {
    static constexpr Field fields[] = {
        field<&SendWorkspaceInviteDto::workspace_id>("workspace_id", text, required),
        field<&SendWorkspaceInviteDto::workspace_name>("workspace_name", text, required),
        field<&SendWorkspaceInviteDto::inviter_user_id>("inviter_user_id", text, required),
        field<&SendWorkspaceInviteDto::inviter_email>("inviter_email", text, required),
        field<&SendWorkspaceInviteDto::invitee_email>("invitee_email", text, required),
        field<&SendWorkspaceInviteDto::role>("role", text, Presence::defaulted, empty),
        field<&SendWorkspaceInviteDto::is_online>("is_online", Kind::boolean, optional, empty),
    };
    static constexpr Record r{"SendWorkspaceInviteDto", fields};
    return r;
}
Decoded<SendWorkspaceInviteDto> SendWorkspaceInviteDto::deserialize(std::string_view body) {
    return decode_json<SendWorkspaceInviteDto>(body);
}

// All four texts are required, so the code arrives together with the workspace, inviter and
// invitee it is to be checked against. The comparison itself happens outside this table.
const Record& ValidateInviteCodeDto::record() {
    static constexpr Field fields[] = {
        field<&ValidateInviteCodeDto::workspace_id>("workspace_id", text, required),
        field<&ValidateInviteCodeDto::inviter_user_id>("inviter_user_id", text, required),
        field<&ValidateInviteCodeDto::invitee_email>("invitee_email", text, required),
        field<&ValidateInviteCodeDto::invite_code>("invite_code", text, required),
    };
    static constexpr Record r{"ValidateInviteCodeDto", fields};
    return r;
}
Decoded<ValidateInviteCodeDto> ValidateInviteCodeDto::deserialize(std::string_view body) {
    return decode_json<ValidateInviteCodeDto>(body);
}

// invite_id has one spelling here. inviteId, which the resend, decline and update bodies also
// take, does not fill this member.
const Record& AcceptWorkspaceInviteDto::record() {
    static constexpr Field fields[] = {
        field<&AcceptWorkspaceInviteDto::invite_id>("invite_id", text, required),
        field<&AcceptWorkspaceInviteDto::user_id>("user_id", text, required),
    };
    static constexpr Record r{"AcceptWorkspaceInviteDto", fields};
    return r;
}
Decoded<AcceptWorkspaceInviteDto> AcceptWorkspaceInviteDto::deserialize(std::string_view body) {
    return decode_json<AcceptWorkspaceInviteDto>(body);
}

// Both spellings are optional, because marking either one required would turn away clients that
// send the other. The price is that a body with neither key is not stopped by a presence rule, and
// effective_invite_id() then returns "".
const Record& ResendInviteDto::record() {
    static constexpr Field fields[] = {
        field<&ResendInviteDto::invite_id>("invite_id", text, optional),
        field<&ResendInviteDto::inviteId>("inviteId", text, optional),
    };
    static constexpr Record r{"ResendInviteDto", fields};
    return r;
}
Decoded<ResendInviteDto> ResendInviteDto::deserialize(std::string_view body) {
    return decode_json<ResendInviteDto>(body);
}

// Same two rows as ResendInviteDto, in a type of its own; a change to the accepted keys has to be
// made in both tables.
const Record& DeclineInviteDto::record() {
    static constexpr Field fields[] = {
        field<&DeclineInviteDto::invite_id>("invite_id", text, optional),
        field<&DeclineInviteDto::inviteId>("inviteId", text, optional),
    };
    static constexpr Record r{"DeclineInviteDto", fields};
    return r;
}
Decoded<DeclineInviteDto> DeclineInviteDto::deserialize(std::string_view body) {
    return decode_json<DeclineInviteDto>(body);
}

// Three pairs of spellings, each pair covering one value. The spellings may be mixed between
// pairs: invite_id with newRole fills one member of each pair, and the helpers resolve each pair
// separately.
const Record& UpdateInviteHttpDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateInviteHttpDto::invite_id>("invite_id", text, optional),
        field<&UpdateInviteHttpDto::inviteId>("inviteId", text, optional),
        field<&UpdateInviteHttpDto::new_email>("new_email", text, optional),
        field<&UpdateInviteHttpDto::newEmail>("newEmail", text, optional),
        field<&UpdateInviteHttpDto::new_role>("new_role", text, optional),
        field<&UpdateInviteHttpDto::newRole>("newRole", text, optional),
    };
    static constexpr Record r{"UpdateInviteHttpDto", fields};
    return r;
}
Decoded<UpdateInviteHttpDto> UpdateInviteHttpDto::deserialize(std::string_view body) {
    return decode_json<UpdateInviteHttpDto>(body);
}

// The workspace, name and email are required, while user_id is optional, so a member can be
// described without a user id. feature_overrides is read as one text; the JSON inside it is not
// broken into fields here.
const Record& CreateWorkspaceMemberDto::record() {
    static constexpr Field fields[] = {
        field<&CreateWorkspaceMemberDto::id>("id", text, optional),
        field<&CreateWorkspaceMemberDto::workspace_id>("workspace_id", text, required),
        field<&CreateWorkspaceMemberDto::user_id>("user_id", text, optional),
        field<&CreateWorkspaceMemberDto::name>("name", text, required),
        field<&CreateWorkspaceMemberDto::email>("email", text, required),
        field<&CreateWorkspaceMemberDto::role>("role", text, optional),
        field<&CreateWorkspaceMemberDto::status>("status", text, optional),
        field<&CreateWorkspaceMemberDto::feature_overrides>("feature_overrides", text, optional),
    };
    static constexpr Record r{"CreateWorkspaceMemberDto", fields};
    return r;
}
Decoded<CreateWorkspaceMemberDto> CreateWorkspaceMemberDto::deserialize(std::string_view body) {
    return decode_json<CreateWorkspaceMemberDto>(body);
}

// id is required in the body itself. email and workspace_id have no rows, so neither can be
// changed through this body.
const Record& UpdateWorkspaceMemberDto::record() {
    static constexpr Field fields[] = {
        field<&UpdateWorkspaceMemberDto::id>("id", text, required),
        field<&UpdateWorkspaceMemberDto::name>("name", text, optional),
        field<&UpdateWorkspaceMemberDto::role>("role", text, optional),
        field<&UpdateWorkspaceMemberDto::status>("status", text, optional),
        field<&UpdateWorkspaceMemberDto::feature_overrides>("feature_overrides", text, optional),
    };
    static constexpr Record r{"UpdateWorkspaceMemberDto", fields};
    return r;
}
Decoded<UpdateWorkspaceMemberDto> UpdateWorkspaceMemberDto::deserialize(std::string_view body) {
    return decode_json<UpdateWorkspaceMemberDto>(body);
}

// is_enabled is required so that a forgotten key is not silently taken as switching the feature
// off.
const Record& SetFeatureFlagDto::record() {
    static constexpr Field fields[] = {
        field<&SetFeatureFlagDto::workspace_id>("workspace_id", text, required),
        field<&SetFeatureFlagDto::feature_key>("feature_key", text, required),
        field<&SetFeatureFlagDto::is_enabled>("is_enabled", Kind::boolean, required),
    };
    static constexpr Record r{"SetFeatureFlagDto", fields};
    return r;
}
Decoded<SetFeatureFlagDto> SetFeatureFlagDto::deserialize(std::string_view body) {
    return decode_json<SetFeatureFlagDto>(body);
}

}  // namespace korvi::models
