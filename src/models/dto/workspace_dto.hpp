/*
 * Holds the decoded bodies for workspaces, members, invitations and feature flags. A route calls
 * the static deserialize() and reads the members, testing those that are std::optional. For the
 * resend, decline and update invitation bodies, callers should go through the effective_* helpers,
 * since reading one spelling directly misses clients that use the other. The helpers do not report
 * a missing id as an error, so an empty result has to be handled by the caller.
 */
#pragma once

#include "models/decode.hpp"

#include <optional>
#include <string>
#include <string_view>

// Request bodies of the workspace, member, invitation and feature-flag routes.
// Texts are taken as sent; which values are allowed is the routes' business.
namespace korvi::models {

// Members start empty ({}) so that a designated initializer may leave them out.
struct CreateWorkspaceDto {
    std::optional<std::string> user_id{};
    std::string name{};
    std::optional<std::string> workspace_type{};
    std::optional<std::string> password{};  // as typed; the route stores it hashed
    std::optional<std::string> color_code{};
    std::optional<std::string> icons{};

    static const Record& record();
    static Decoded<CreateWorkspaceDto> deserialize(std::string_view body);
};

struct UpdateWorkspaceDto {
    std::optional<std::string> name{};
    std::optional<std::string> workspace_type{};
    // Empty when no password was sent, which is distinct from a password sent as "".
    std::optional<std::string> password{};
    std::optional<std::string> color_code{};
    std::optional<std::string> icons{};
    std::optional<bool> is_active{};

    static const Record& record();
    static Decoded<UpdateWorkspaceDto> deserialize(std::string_view body);
};

struct SendWorkspaceInviteDto {
    std::string workspace_id;
    std::string workspace_name;
    std::string inviter_user_id;
    std::string inviter_email;
    std::string invitee_email;
    // The initializer gives a default-constructed object the same role as a decoded body without
    // the key.
    std::string role = default_role();  // kept when the key is absent
    std::optional<bool> is_online;

    // A plain text like any sent role; changing it alters the role of invitations that name none.
    static std::string default_role() { return "Editor"; }
    static const Record& record();
    static Decoded<SendWorkspaceInviteDto> deserialize(std::string_view body);
};

struct ValidateInviteCodeDto {
    std::string workspace_id;
    std::string inviter_user_id;
    std::string invitee_email;
    std::string invite_code;

    static const Record& record();
    static Decoded<ValidateInviteCodeDto> deserialize(std::string_view body);
};

struct AcceptWorkspaceInviteDto {
    std::string invite_id;
    std::string user_id;

    static const Record& record();
    static Decoded<AcceptWorkspaceInviteDto> deserialize(std::string_view body);
};

// The snake_case and camelCase keys of the invitation bodies are fields of
// their own; the effective_* helpers pick the snake_case one when present.
struct ResendInviteDto {
    std::optional<std::string> invite_id;
    std::optional<std::string> inviteId;

    // value_or tests presence, not content. With invite_id "" and inviteId "a1" the result is "",
    // while with invite_id absent it is "a1". With neither present it is "" too, so callers cannot
    // tell these cases apart.
    std::string effective_invite_id() const { return invite_id.value_or(inviteId.value_or("")); }
    static const Record& record();
    static Decoded<ResendInviteDto> deserialize(std::string_view body);
};

struct DeclineInviteDto {
    std::optional<std::string> invite_id;
    std::optional<std::string> inviteId;

    std::string effective_invite_id() const { return invite_id.value_or(inviteId.value_or("")); }
    static const Record& record();
    static Decoded<DeclineInviteDto> deserialize(std::string_view body);
};

struct UpdateInviteHttpDto {
    std::optional<std::string> invite_id;
    std::optional<std::string> inviteId;
    std::optional<std::string> new_email;
    std::optional<std::string> newEmail;
    std::optional<std::string> new_role;
    std::optional<std::string> newRole;

    std::string effective_invite_id() const { return invite_id.value_or(inviteId.value_or("")); }
    // Returns an optional, unlike effective_invite_id(), so no new address stays distinct from an
    // empty one. When both spellings are present newEmail is ignored.
    std::optional<std::string> effective_new_email() const { return new_email ? new_email : newEmail; }
    std::optional<std::string> effective_new_role() const { return new_role ? new_role : newRole; }
    static const Record& record();
    static Decoded<UpdateInviteHttpDto> deserialize(std::string_view body);
};

struct CreateWorkspaceMemberDto {
    std::optional<std::string> id;
    std::string workspace_id;
    std::optional<std::string> user_id;
    std::string name;
    std::string email;
    std::optional<std::string> role;
    std::optional<std::string> status;
    std::optional<std::string> feature_overrides;  // JSON text inside a string

    static const Record& record();
    static Decoded<CreateWorkspaceMemberDto> deserialize(std::string_view body);
};

struct UpdateWorkspaceMemberDto {
    // Plain string because the body must say which member it updates; the other members are
    // optional changes.
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<std::string> status;
    std::optional<std::string> feature_overrides;

    static const Record& record();
    static Decoded<UpdateWorkspaceMemberDto> deserialize(std::string_view body);
};

struct SetFeatureFlagDto {
    std::string workspace_id;
    std::string feature_key;
    // The initial false covers a default-constructed object; in a decoded one the value comes from
    // the required key.
    bool is_enabled = false;

    static const Record& record();
    static Decoded<SetFeatureFlagDto> deserialize(std::string_view body);
};

}  // namespace korvi::models
