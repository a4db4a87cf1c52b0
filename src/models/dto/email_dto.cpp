#include "models/dto/email_dto.hpp"

namespace korvi::models {

using namespace field_words;

const Record& SendEmailDto::record() {
    static constexpr Field fields[] = {
        field<&SendEmailDto::to, SendEmailDto>("to", Kind::text, Presence::required),
        field<&SendEmailDto::subject, SendEmailDto>("subject", Kind::text, optional, empty),
        field<&SendEmailDto::body, SendEmailDto>("body", Kind::text, optional, empty),
        field<&SendEmailDto::template_, SendEmailDto>("template", Kind::text, optional, empty),
        field<&SendEmailDto::username, SendEmailDto>("username", Kind::text, optional, empty),
        field<&SendEmailDto::otp_code, SendEmailDto>("otp_code", Kind::text, optional, empty),
        field<&SendEmailDto::is_html, SendEmailDto>("is_html", Kind::boolean, optional, empty),
    };
    static constexpr Record r{"SendEmailDto", fields};
    return r;
}
Decoded<SendEmailDto> SendEmailDto::deserialize(std::string_view body) { return decode_json<SendEmailDto>(body); }

}  // namespace korvi::models
