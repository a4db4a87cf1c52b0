/*
 * Takes the status from the error's kind, the body from the whole error.
 */
#include "http/error_response.hpp"

namespace korvi::http {

Response error_response(const AppError& e) {
    return Response::json(error::response_body(e), error::status_code(e.kind()));
}

}  // namespace korvi::http
