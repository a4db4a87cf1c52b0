#include "router/workspace_router.hpp"

#include "models/dto/workspace_dto.hpp"
#include "models/query.hpp"
#include "router/route_support.hpp"
#include "router/workspace_event_stream.hpp"
#include "service/workspace_service.hpp"
#include "utils/task.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvi::router::workspace_router {
namespace {

namespace ws = service::workspace_service;
using http::Request;
using service::workspace_access::Caller;

Task<models::WorkspaceRow> create_workspace(const db::AppState& state, Request& req,
                                            models::CreateWorkspaceDto& dto) {
    // The body's user_id is passed as a claim, and without EmailAccepted::yes, unlike in the lists
    // below. The dto still holds the id as it was sent; the resolved user is in caller.
    Caller caller = acting_caller(req, dto.user_id);
    co_return co_await ws::create_workspace(state, caller, dto);
}

// The lists name their user by id or e-mail.
Task<std::vector<models::WorkspaceRow>> list_workspaces(const db::AppState& state, Request& req,
                                                        models::WorkspaceListQuery& query) {
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    // The query is used up in finding the caller and is not passed on, so the list depends on the
    // caller alone.
    co_return co_await ws::list_workspaces(state, caller);
}

Task<std::vector<models::WorkspaceDetail>> list_workspaces_detail(const db::AppState& state, Request& req,
                                                                  models::WorkspaceListQuery& query) {
    // Resolves the user just as list_workspaces does; the two differ in the service call and the
    // row type.
    Caller caller = acting_caller(req, query.user_id, EmailAccepted::yes);
    co_return co_await ws::list_workspaces_detail(state, caller);
}

Task<models::WorkspaceRow> get_workspace(const db::AppState& state, Request& req, std::string& key) {
    // The request has no field that names a user, so there is no claim to pass.
    Caller caller = acting_caller(req, std::nullopt);
    co_return co_await ws::get_workspace(state, caller, key);
}

Task<models::WorkspaceRow> update_workspace(const db::AppState& state, Request& req,
                                            models::UpdateWorkspaceDto& dto) {
    // json_route hands over the body, so the path value is read here; the name must match {id} in
    // routes(). The copy lives in the coroutine frame and lasts through the await.
    std::string key(req.path_param("id"));
    Caller caller = acting_caller(req, std::nullopt);
    co_return co_await ws::update_workspace(state, caller, key, dto);
}

Task<bool> delete_workspace(const db::AppState& state, Request& req, std::string& id) {
    // The id in the path is the target to delete and plays no part in finding the caller.
    Caller caller = acting_caller(req, std::nullopt);
    co_return co_await ws::delete_workspace(state, caller, id);
}

Task<models::WorkspaceDetail> get_workspace_detail(const db::AppState& state, Request& req, std::string& key) {
    Caller caller = acting_caller(req, std::nullopt);
    co_return co_await ws::get_workspace_detail(state, caller, key);
}

// ---- Invitations: the caller is the inviter or the invitee, whatever id or
// e-mail the body names.

Task<models::InviteResult> send_invite(const db::AppState& state, Request& req,
                                       models::SendWorkspaceInviteDto& dto) {
    // The claim is the inviter's id, since the sender of an invitation is the one acting.
    Caller caller = acting_caller(req, dto.inviter_user_id);
    co_return co_await ws::send_invite(state, caller, dto);
}

Task<models::InviteResult> validate_invite_code(const db::AppState& state, Request& req,
                                                models::ValidateInviteCodeDto& dto) {
    // Here the acting side is the invitee, whom the body names by e-mail, hence
    // EmailAccepted::yes.
    Caller caller = acting_caller(req, dto.invitee_email, EmailAccepted::yes);
    co_return co_await ws::validate_invite_code(state, caller, dto);
}

Task<models::InviteResult> resend_invite(const db::AppState& state, Request& req, models::ResendInviteDto& dto) {
    Caller caller = acting_caller(req, std::nullopt);
    // The dto settles which id counts, and the service sees that one id instead of the dto.
    co_return co_await ws::resend_invite(state, caller, dto.effective_invite_id());
}

Task<models::WorkspaceInviteRow> accept_invite(const db::AppState& state, Request& req,
                                               models::AcceptWorkspaceInviteDto& dto) {
    Caller caller = acting_caller(req, dto.user_id);
    // Of the body, the service gets just the invite id; user_id serves as the claim and goes no
    // further.
    co_return co_await ws::accept_invite(state, caller, dto.invite_id);
}

Task<bool> decline_invite(const db::AppState& state, Request& req, models::DeclineInviteDto& dto) {
    Caller caller = acting_caller(req, std::nullopt);
    // Takes the id through effective_invite_id() as resend_invite does, so both read their bodies
    // by the dto's own rule.
    co_return co_await ws::decline_invite(state, caller, dto.effective_invite_id());
}

Task<std::vector<models::WorkspaceInviteRow>> list_my_invites(const db::AppState& state, Request& req,
                                                              models::InviteListQuery& query) {
    // The query can name its user by id and by e-mail, while acting_caller takes one claim. The id
    // goes through acting_user_id first and the result is dropped; the list is made for the caller
    // found with the e-mail.
    acting_user_id(req, query.user_id, EmailAccepted::yes);
    Caller caller = acting_caller(req, query.email, EmailAccepted::yes);
    co_return co_await ws::list_my_invites(state, caller);
}

// Serves three entries in routes(), so a change here reaches both paths and both methods.
Task<models::InviteResult> update_invite(const db::AppState& state, Request& req,
                                         models::UpdateInviteHttpDto& dto) {
    Caller caller = acting_caller(req, std::nullopt);
    co_return co_await ws::update_invite(state, caller, dto);
}

// ---- Members and feature flags: the ids and e-mails in the bodies name the
// members and workspaces acted on, never the acting user.

Task<std::vector<models::WorkspaceMemberRow>> list_members(const db::AppState& state, Request& req,
                                                           std::string& workspace_id) {
    // The workspace id is the target and goes to the service beside the caller, not into
    // acting_caller.
    Caller caller = acting_caller(req);
    co_return co_await ws::list_members(state, caller, workspace_id);
}

Task<models::WorkspaceMemberRow> add_member(const db::AppState& state, Request& req,
                                            models::CreateWorkspaceMemberDto& dto) {
    Caller caller = acting_caller(req);
    // The dto goes on whole: the person it names is the one to be added, while caller is the one
    // adding.
    co_return co_await ws::add_member(state, caller, dto);
}

Task<models::WorkspaceMemberRow> update_member(const db::AppState& state, Request& req,
                                               models::UpdateWorkspaceMemberDto& dto) {
    Caller caller = acting_caller(req);
    co_return co_await ws::update_member(state, caller, dto);
}

// The id is the value after "/members/" in the path. In list_members the id stands before
// "/members" and is a workspace's, so the two are not interchangeable.
Task<bool> remove_member(const db::AppState& state, Request& req, std::string& id) {
    Caller caller = acting_caller(req);
    co_return co_await ws::remove_member(state, caller, id);
}

Task<bool> set_feature_flag(const db::AppState& state, Request& req, models::SetFeatureFlagDto& dto) {
    Caller caller = acting_caller(req);
    // The reply is the service's bool, not the changed flag; list_feature_flags returns the rows.
    co_return co_await ws::set_feature_flag(state, caller, dto);
}

Task<std::vector<models::FeatureFlagRow>> list_feature_flags(const db::AppState& state, Request& req,
                                                             std::string& workspace_id) {
    Caller caller = acting_caller(req);
    co_return co_await ws::list_feature_flags(state, caller, workspace_id);
}

}  // namespace

// The wrapper has to fit the handler's third parameter: json_route fills a dto from the body,
// query_route one from the query string, and path_route a string from the named placeholder.
http::Router routes(db::AppState state) {
    http::Router r;
    r.post("/workspaces", json_route<models::CreateWorkspaceDto>(state, create_workspace));
    r.get("/workspaces", query_route<models::WorkspaceListQuery>(state, list_workspaces));
    // This path also fits "/workspaces/{id}/detail" with "all" as the id, so the two entries rely
    // on the router telling a literal segment from a placeholder.
    r.get("/workspaces/all/detail", query_route<models::WorkspaceListQuery>(state, list_workspaces_detail));
    r.get("/workspaces/{id}", path_route(state, "id", get_workspace));
    r.put("/workspaces/{id}", json_route<models::UpdateWorkspaceDto>(state, update_workspace));
    r.del("/workspaces/{id}", path_route(state, "id", delete_workspace));
    r.get("/workspaces/{id}/detail", path_route(state, "id", get_workspace_detail));
    r.post("/workspaces/invites/send", json_route<models::SendWorkspaceInviteDto>(state, send_invite));
    r.post("/workspaces/invites/validate", json_route<models::ValidateInviteCodeDto>(state, validate_invite_code));
    r.post("/workspaces/invites/resend", json_route<models::ResendInviteDto>(state, resend_invite));
    r.post("/workspaces/invites/accept", json_route<models::AcceptWorkspaceInviteDto>(state, accept_invite));
    r.post("/workspaces/invites/decline", json_route<models::DeclineInviteDto>(state, decline_invite));
    // GET and PUT on this path also fit "/workspaces/{id}" with "invites" as the id, so the same
    // reliance holds here.
    r.get("/workspaces/invites", query_route<models::InviteListQuery>(state, list_my_invites));
    r.put("/workspaces/invites", json_route<models::UpdateInviteHttpDto>(state, update_invite));
    // The update is reachable by POST and PUT here and by PUT on the shorter path; the three
    // entries share dto and handler and should change together.
    r.post("/workspaces/invites/update", json_route<models::UpdateInviteHttpDto>(state, update_invite));
    r.put("/workspaces/invites/update", json_route<models::UpdateInviteHttpDto>(state, update_invite));
    r.get("/workspaces/{id}/members", path_route(state, "id", list_members));
    r.post("/workspaces/members", json_route<models::CreateWorkspaceMemberDto>(state, add_member));
    r.put("/workspaces/members", json_route<models::UpdateWorkspaceMemberDto>(state, update_member));
    r.del("/workspaces/members/{id}", path_route(state, "id", remove_member));
    r.post("/workspaces/feature-flags", json_route<models::SetFeatureFlagDto>(state, set_feature_flag));
    r.get("/workspaces/{id}/feature-flags", path_route(state, "id", list_feature_flags));
    // The handler comes from workspace_event_stream.cpp in this same namespace. It returns a
    // finished reply whose body stays open, where the others return a value for the wrapper to
    // send.
    r.get("/workspaces/{id}/events", path_route(state, "id", stream_workspace_events));
    return r;
}

}  // namespace korvi::router::workspace_router
