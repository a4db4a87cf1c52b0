/*
 * Writes the code request's reply; "demo_otp" is passed to the writer in every mode.
 */
#include "models/replies/otp_send_response.hpp"

namespace korvi::models {

void OtpSendResponse::serialize(json::Writer& w) const {
    w.begin_object().field("success", success).field("message", message).field("demo_otp", demo_otp).end_object();
}

}  // namespace korvi::models
