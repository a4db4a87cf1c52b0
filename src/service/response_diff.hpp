#pragma once

#include "models/dto/execution_dto.hpp"
#include "models/replies/diff_result_payload.hpp"

// Comparing two responses a client holds, line by line by position, with the
// differences in status, time and size. Pure computation on the request.
namespace korvi::service::http_client_service {

// A body that is JSON (nested less than 128 deep) is compared in its pretty
// form with sorted keys, so member order and spacing make no difference.
models::DiffResultPayload diff_responses(models::DiffRequestPayload payload);

}  // namespace korvi::service::http_client_service
