#pragma once

#include "models/dto/execution_dto.hpp"
#include "models/replies/code_snippets_payload.hpp"

// Ready-to-run code for one request in seven forms: curl, JavaScript (fetch,
// axios), Python (requests, httpx), Go and Rust. Every text taken from the
// request is quoted for the language it lands in, so that pasting a snippet
// runs that request and nothing else; an ordinary request (nothing to quote)
// gives the plain templates.
namespace korvi::service::http_client_service {

models::CodeSnippetsPayload generate_snippets(models::HttpRequestPayload payload);

}  // namespace korvi::service::http_client_service
