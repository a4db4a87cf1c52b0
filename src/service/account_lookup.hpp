#pragma once

#include "db/store.hpp"
#include "service/account_columns.hpp"

namespace korvi::service {

// The account of an e-mail address in any letter case. Both schemas index
// LOWER(email) for it (a test checks that the engines' plans use the index).
inline constexpr db::Statement kSelectUserByEmail{
    .postgres = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master WHERE LOWER(email) = LOWER($1) LIMIT 1",
    .sqlite = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master WHERE LOWER(email) = LOWER(?) LIMIT 1"};

}  // namespace korvi::service
