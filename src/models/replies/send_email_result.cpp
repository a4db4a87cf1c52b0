/*
 * Writes the outcome of a mail as one object; "message_id" is passed on even when it is empty.
 */
#include "models/replies/send_email_result.hpp"

namespace korvi::models {

void SendEmailResult::serialize(json::Writer& w) const {
    w.begin_object()
        .field("success", success)
        .field("message", message)
        .field("message_id", message_id)
        .field("provider", provider)
        .end_object();
}

}  // namespace korvi::models
