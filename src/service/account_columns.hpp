#pragma once

// The tbl_user_master columns a models::UserRow is read from, for the account
// statements of both engines (a string literal, so that statements stay
// compile-time constants).
#define KORVI_ACCOUNT_COLUMNS \
    "id, first_name, email, password, is_active, is_verified, otp_code, otp_purpose, otp_expires_at, token"
