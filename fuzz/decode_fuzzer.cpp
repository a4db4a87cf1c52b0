// libFuzzer target: any bytes given to any request decoder end in a record or
// a refusal, never in a crash, a hang or a sanitizer report.
//
// The first byte picks the decoder, the rest is the body (or query string).

#include "models/dto/account_dto.hpp"
#include "models/dto/auxiliary_dto.hpp"
#include "models/dto/collection_dto.hpp"
#include "models/dto/email_dto.hpp"
#include "models/dto/environment_dto.hpp"
#include "models/dto/execution_dto.hpp"
#include "models/dto/history_dto.hpp"
#include "models/dto/workspace_dto.hpp"
#include "models/query.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace korvi::models;

template <class T>
void check(std::string_view input) {
    auto decoded = T::deserialize(input);
    if (decoded) return;
    const DecodeFault& f = decoded.fault();
    // A refusal always says why, and a body fault always says where.
    if (f.message.empty()) __builtin_trap();
    if (f.has_position && (f.line == 0 || f.column > input.size())) __builtin_trap();
    if (f.text().empty()) __builtin_trap();
}

using Check = void (*)(std::string_view);

constexpr Check kDecoders[] = {
    check<SendOtpDto>, check<VerifyOtpDto>, check<RegisterUserDto>, check<ForgotPasswordDto>,
    check<CreateUserMasterDto>, check<LoginDto>, check<InviteRequest>, check<LogoutRequest>,
    check<SendEmailDto>, check<CreateHistoryDto>, check<HttpRequestPayload>,
    check<BenchmarkRequestPayload>, check<DiffRequestPayload>, check<SaveSettingRequest>,
    check<AddDocumentRequest>, check<ConnectSyncRequest>, check<CreateWorkspaceDto>,
    check<UpdateWorkspaceDto>, check<SendWorkspaceInviteDto>, check<ValidateInviteCodeDto>,
    check<AcceptWorkspaceInviteDto>, check<ResendInviteDto>, check<DeclineInviteDto>,
    check<UpdateInviteHttpDto>, check<CreateWorkspaceMemberDto>, check<UpdateWorkspaceMemberDto>,
    check<SetFeatureFlagDto>, check<CreateEnvironmentDto>, check<UpdateEnvironmentDto>,
    check<CreateEnvKeyValueDto>, check<UpdateEnvKeyValueDto>, check<CreateFolderNameDto>,
    check<UpdateFolderNameDto>, check<CreateNewTabDto>, check<UpdateNewTabDto>,
    check<CollectionQuery>, check<SyncLogQuery>, check<HistoryQuery>, check<UserIdQuery>,
    check<WorkspaceListQuery>, check<InviteListQuery>, check<EnvironmentListQuery>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::size_t count = sizeof kDecoders / sizeof kDecoders[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    kDecoders[data[0] % count](input);
    return 0;
}
