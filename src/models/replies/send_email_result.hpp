#pragma once

#include "json/writer.hpp"
#include "utils/email/delivery.hpp"

namespace korvi::models {

// The reply of the e-mail route: the delivery as the mail sender reports it.
struct SendEmailResult : email::Delivery {
    void serialize(json::Writer& w) const;
};

}  // namespace korvi::models
