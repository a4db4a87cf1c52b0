/*
 * Writes the generated snippets as one flat object. The targets are fixed members, so a new one
 * needs a field in the struct and a line in this chain.
 */
#include "models/replies/code_snippets_payload.hpp"

namespace korvi::models {

void CodeSnippetsPayload::serialize(json::Writer& w) const {
    w.begin_object()
        .field("curl", curl)
        .field("javascript_fetch", javascript_fetch)
        .field("javascript_axios", javascript_axios)
        .field("python_requests", python_requests)
        .field("python_httpx", python_httpx)
        .field("go_native", go_native)
        .field("rust_reqwest", rust_reqwest)
        .end_object();
}

}  // namespace korvi::models
