#include "service/user_service.hpp"

#include "error/app_error.hpp"
#include "service/account_columns.hpp"
#include "service/account_lookup.hpp"
#include "service/password_hash.hpp"
#include "utils/settings.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace korvi::service::user_service {
namespace {

using models::UserRow;

// ---- Statements: the PostgreSQL and the SQLite form of one step side by side.

// kSelectUserByEmail: service/account_lookup.hpp.

constexpr db::Statement kSelectUserById{
    .postgres = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master WHERE id = $1",
    .sqlite = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master WHERE id = ?"};

constexpr db::Statement kListUsers{
    .postgres = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master ORDER BY first_name ASC",
    .sqlite = "SELECT " KORVI_ACCOUNT_COLUMNS " FROM tbl_user_master ORDER BY first_name ASC"};

// The inner join is on the invited side, so the name and e-mail are those of the invited account,
// and a mapping whose invited account has no row is left out.
constexpr db::Statement kListMappings{
    .postgres = "SELECT m.id, m.user_id, m.invite_user_id, u.first_name, u.email, m.is_invite, m.is_active "
                "FROM tbl_user_mapping m JOIN tbl_user_master u ON m.invite_user_id = u.id WHERE m.user_id = $1",
    .sqlite = "SELECT m.id, m.user_id, m.invite_user_id, u.first_name, u.email, m.is_invite, m.is_active "
              "FROM tbl_user_mapping m JOIN tbl_user_master u ON m.invite_user_id = u.id WHERE m.user_id = ?"};

// Creating a user: PostgreSQL reads the row back with RETURNING; SQLite 3.15
// has none, so its form is followed by kSelectUserById. Nobody proved the
// address, so on both engines the account is unverified: its password does
// not sign in, and the first code sign-in drops it.
constexpr db::Statement kCreateUser{
    .postgres = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, token) "
                "VALUES ($1, $2, $3, $4, true, false, NULL) RETURNING " KORVI_ACCOUNT_COLUMNS,
    .sqlite = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, ?, ?, ?, 1, 0)"};

// A link: PostgreSQL inserts and returns it in one statement; SQLite inserts,
// then reads it back by id (no RETURNING, no upsert; the id is new, so the
// conflict clause of the cloud form never applies).
constexpr db::Statement kInsertMapping{
    .postgres = "INSERT INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) "
                "VALUES ($1, $2, $3, true, true) "
                "ON CONFLICT (id) DO UPDATE SET is_active = true "
                "RETURNING id, user_id, invite_user_id, is_invite, is_active",
    .sqlite = "INSERT INTO tbl_user_mapping (id, user_id, invite_user_id, is_invite, is_active) "
              "VALUES (?, ?, ?, 1, 1)"};
// The PostgreSQL text is empty because only the local branch of invite_user runs this; the cloud
// insert already returns the link.
constexpr db::Statement kSelectMapping{
    .postgres = {}, .sqlite = "SELECT id, user_id, invite_user_id, is_invite, is_active FROM tbl_user_mapping WHERE id = ?"};

// Placeholder accounts of local invitations (the local store only). INSERT OR
// IGNORE stands for ON CONFLICT (id) DO NOTHING; a placeholder that cannot be
// made (its e-mail taken) is skipped as well, as the link insert then reports
// the missing account.
constexpr db::Statement kSelectUserIdByEmail{.postgres = {},
                                             .sqlite = "SELECT id FROM tbl_user_master WHERE email = ? LIMIT 1"};
// Unverified and with an empty password, which is the one combination the check in create_user
// does not count as registered.
constexpr db::Statement kInsertInvitedByEmail{
    .postgres = {},
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, 'Invited Member', ?, '', 1, 0)"};
constexpr db::Statement kInsertInviter{
    .postgres = {},
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, 'Member', ?, '', 1, 1)"};
// Used for an invitee known by id; the e-mail bound here is made from that id and the placeholder
// domain, and the row starts as verified.
constexpr db::Statement kInsertInvitedById{
    .postgres = {},
    .sqlite = "INSERT OR IGNORE INTO tbl_user_master (id, first_name, email, password, is_active, is_verified) "
              "VALUES (?, 'Invited Member', ?, '', 1, 1)"};

// The cloud-to-local copy (the local store only). SQLite 3.15 has no upsert:
// update by id, then insert when no row changed, in one transaction (never
// INSERT OR REPLACE, which would cascade-delete the account's mappings).
constexpr db::Statement kMirrorUpdateFound{
    .postgres = {},
    .sqlite = "UPDATE tbl_user_master SET first_name = ?, password = ?, is_active = ?, is_verified = ?, "
              "otp_code = ?, otp_purpose = ?, otp_expires_at = ?, token = ? WHERE id = ?"};
// Unlike the update above, this one also writes the e-mail, since the row was matched by id and
// its address may differ. The placeholders must keep the order in which mirror_user_to_local
// arranges its values.
constexpr db::Statement kMirrorUpdateById{
    .postgres = {},
    .sqlite = "UPDATE tbl_user_master SET first_name = ?, email = ?, password = ?, is_active = ?, is_verified = ?, "
              "otp_code = ?, otp_purpose = ?, otp_expires_at = ?, token = ? WHERE id = ?"};
constexpr db::Statement kMirrorInsert{
    .postgres = {},
    .sqlite = "INSERT INTO tbl_user_master (id, first_name, email, password, is_active, is_verified, otp_code, "
              "otp_purpose, otp_expires_at, token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};

constexpr const char* kAlreadyRegistered = "This email address is already registered. Please sign in.";

// The pepper setting as it stands; the hashing refuses a missing or malformed one.
Task<std::string> hash_with_pepper(const std::string& password) {
    auto pepper = co_await util::load_setting(kPepperSetting.data());
    co_return hash_password(password, pepper.value_or(""));
}

}  // namespace

// ---- Account lookups and the cloud-to-local copy

Task<std::optional<UserRow>> find_account(const db::Store& store, std::string_view email) {
    // local() yields the pool only for a local store, so the pointer serves as the test for which
    // lookup applies.
    if (const db::SqlitePool* local = store.local()) co_return co_await find_local_user_by_email(*local, email);
    co_return co_await find_account_as_sent(store, email);
}

Task<std::optional<UserRow>> find_account_as_sent(const db::Store& store, std::string_view email) {
    // The awaitable starts running only when it is awaited, so the text behind the view must still
    // be alive then; from here on the parameters hold their own copy.
    auto params = db::params(std::string(email));
    co_return co_await store.fetch_optional<UserRow>(kSelectUserByEmail, std::move(params));
}

Task<std::optional<UserRow>> find_account_by_id(const db::Store& store, std::string_view id) {
    auto params = db::params(std::string(id));
    co_return co_await store.fetch_optional<UserRow>(kSelectUserById, std::move(params));
}

Task<std::optional<UserRow>> find_local_user_by_email(const db::SqlitePool& pool, std::string_view email) {
    // The Store lives in this coroutine's frame and so outlasts the awaited query.
    db::Store store(pool);
    co_return co_await find_account_as_sent(store, util::trim_white_space(email));
}

Task<void> mirror_user_to_local(const db::SqlitePool& pool, const UserRow& row) {
    // Trimmed and lower-cased for the lookup only; the statements that write an address store
    // row.email as it came.
    std::string key = util::to_lower(util::trim_white_space(row.email));
    // A named lambda: g++ 12 destroys a lambda temporary in a co_await twice.
    auto copy = [&row, key](db::SqliteConnection& c) {
        db::SqliteRows found = c.query(kSelectUserByEmail.sqlite, db::params(key));
        // These eight values follow the SET list of kMirrorUpdateFound; the id for its WHERE
        // clause is appended as the ninth.
        db::SqlParams values{row.first_name,      row.password,        row.is_active,
                             row.is_verified,     db::optional_text(row.otp_code),   db::optional_text(row.otp_purpose),
                             db::optional_text(row.otp_expires_at), db::optional_text(row.token)};
        if (!found.empty()) {
            // The id of the local row is bound, not row.id: the two stores may know the same
            // address under different ids, and keeping the local one leaves its mappings attached.
            values.push_back(db::get<std::string>(found, 0, "id"));
            c.query(kMirrorUpdateFound.sqlite, values);
            return;
        }
        // Turns the list into the order of kMirrorUpdateById: the e-mail goes in at index 1,
        // between first_name and password, and the id goes last, which makes ten values.
        values.insert(values.begin() + 1, row.email);
        values.push_back(row.id);
        // SQLite counts a matched row even when its values stay the same, so zero means that no
        // row has this id and the insert has to follow.
        if (c.query(kMirrorUpdateById.sqlite, values).rows_affected() > 0) return;
        c.query(kMirrorInsert.sqlite, {row.id, row.first_name, row.email, row.password, row.is_active, row.is_verified,
                                db::optional_text(row.otp_code), db::optional_text(row.otp_purpose), db::optional_text(row.otp_expires_at), db::optional_text(row.token)});
    };
    co_await pool.transaction(std::move(copy));
}

Task<void> mirror_quietly(const db::SqlitePool& pool, const UserRow& row) {
    try {
        // Only AppError is swallowed; any other exception still reaches the caller.
        co_await mirror_user_to_local(pool, row);
    } catch (const AppError&) {
    }
}

// ---- User records

Task<models::UserRow> get_local_user_by_id(const db::SqlitePool& pool, std::string_view id) {
    db::Store store(pool);
    auto user = co_await find_account_by_id(store, id);
    if (!user) throw AppError::not_found("User not found with id: " + std::string(id));
    co_return *user;
}

Task<models::UserRow> create_user(const db::AppState& state, const models::CreateUserMasterDto& dto) {
    std::string id = util::new_uuid_v4();
    db::Store store = co_await db::Store::from(state);
    if (store.is_cloud()) {
        // The address is stored trimmed and in lower case, because find_account does not trim on
        // the cloud. This branch makes no lookup for an existing account; a refusal by the
        // database comes out of fetch_one.
        std::string email = util::to_lower(util::trim_white_space(dto.email));
        std::string hash = co_await hash_with_pepper(dto.password);
        auto params = db::params(id, dto.first_name, email, hash);
        co_return co_await store.fetch_one<UserRow>(kCreateUser, std::move(params));
    }
    auto existing = co_await find_local_user_by_email(state.sqlite_pool, dto.email);
    // Either sign is enough to refuse: an account that is verified, or one that has a password
    // though it is not verified yet.
    if (existing && (existing->is_verified || !existing->password.empty()))
        throw AppError::bad_request(kAlreadyRegistered);
    std::string hash = co_await hash_with_pepper(dto.password);
    auto params = db::params(id, dto.first_name, dto.email, hash);
    co_await store.execute(kCreateUser, std::move(params));
    // The insert returns no row here, so the account is read back by the id made at the top,
    // including columns the insert did not set.
    co_return co_await get_local_user_by_id(state.sqlite_pool, id);
}

Task<std::vector<models::UserRow>> list_users(const db::AppState& state) {
    db::Store store = co_await db::Store::from(state);
    co_return co_await store.fetch_all<UserRow>(kListUsers, {});
}

// ---- Invitations and mappings

Task<models::UserMappingRow> invite_user(const db::AppState& state, const models::InviteRequest& dto) {
    std::string link_id = util::new_uuid_v4();
    db::Store store = co_await db::Store::from(state);
    if (store.is_cloud()) {
        auto params = db::params(link_id, dto.user_id, dto.invite_user_id);
        co_return co_await store.fetch_one<models::UserMappingRow>(kInsertMapping, std::move(params));
    }

    std::string domain = co_await util::load_placeholder_domain();
    std::string invitee(util::trim_white_space(dto.invite_user_id));
    std::string invited_id = invitee;
    if (invitee.find('@') != std::string::npos) {
        auto by_email = db::params(invitee);
        auto found = co_await store.with_rows(kSelectUserIdByEmail, std::move(by_email),
                                              [](const auto& rows) -> std::optional<std::string> {
                                                  if (rows.size() == 0) return std::nullopt;
                                                  return db::get<std::string>(rows, 0, "id");
                                              });
        if (found) {
            invited_id = *found;
        } else {
            invited_id = "usr_" + util::new_uuid_v4();
            co_await db::execute_ignoring_failure(store, kInsertInvitedByEmail, db::params(invited_id, invitee));
        }
    }
    co_await db::execute_ignoring_failure(store, kInsertInviter, db::params(dto.user_id, dto.user_id + "@" + domain));
    co_await db::execute_ignoring_failure(store, kInsertInvitedById,
                                          db::params(invited_id, invited_id + "@" + domain));
    co_await store.execute(kInsertMapping, db::params(link_id, dto.user_id, invited_id));
    co_return co_await store.fetch_one<models::UserMappingRow>(kSelectMapping, db::params(link_id));
}

Task<std::vector<models::UserMappingDetailRow>> list_user_mappings(const db::AppState& state,
                                                                   std::string_view user_id) {
    db::Store store = co_await db::Store::from(state);
    auto params = db::params(std::string(user_id));
    // Lists only the links this user made as the inviter, not those in which the user is the one
    // invited; without links the result is empty.
    co_return co_await store.fetch_all<models::UserMappingDetailRow>(kListMappings, std::move(params));
}

}  // namespace korvi::service::user_service
