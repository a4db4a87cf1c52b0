/*
 * Supplies the database key, either directly from the environment or derived from a secret kept in
 * a vault file beside the database. resolve_vault_key tries the environment first, then reads the
 * vault, and creates one only when none exists. A vault that is present but unusable raises an
 * error instead of being replaced, because a new secret would give a different key and leave an
 * already encrypted database unreadable.
 */
#include "db/sqlite_key.hpp"

#include "config/env.hpp"
#include "error/app_error.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvi::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultFileName = ".korvi_vault.key";
// Part of the hashed input: changing it changes every key derived from a vault, and databases
// encrypted under the old ones no longer open.
constexpr std::string_view kContext = "korvi_client_private_store_r7:";

AppError vault_error(const std::string& path, const std::string& what) {
    return AppError::from_database_error("vault key file " + path + " " + what);
}

// Creates the vault with mode 0600, refusing to replace a file that appeared
// meanwhile; a partly written file is removed again.
void save_new_secret(const std::string& path, const std::string& secret) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw vault_error(path, std::string("cannot be created: ") + std::strerror(errno));
    std::size_t written = 0;
    int error = 0;
    while (written < secret.size()) {
        // write may accept only part of the data: if 40 of 73 bytes go out, the next round starts
        // at offset 40 with 33 left.
        const ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The secret must reach the disk before a database is encrypted with it. The first error is
    // the one reported, and the descriptor is closed either way.
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        ::unlink(path.c_str());
        throw vault_error(path, std::string("cannot be written: ") + std::strerror(error));
    }
}

}  // namespace

std::optional<std::string> sqlite_env_key() {
    auto value = config::env_text("KORVI_DB_KEY");
    if (!value) value = config::env_text("SQLITE_PASSWORD");
    if (!value) return std::nullopt;
    // Surrounding white space isn't part of the key, and a value of nothing else counts as no key.
    std::string_view trimmed = util::trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string vault_path_for(std::string_view database_path) {
    // "/data/korvi.db" gives "/data/.korvi_vault.key", and a bare "korvi.db" gives
    // "./.korvi_vault.key". Databases in one folder therefore share a vault.
    fs::path folder = fs::path(database_path).parent_path();
    if (folder.empty()) folder = ".";
    return (folder / kVaultFileName).string();
}

std::string resolve_vault_key(std::string_view database_path) {
    if (auto key = sqlite_env_key()) return *key;
    const std::string path = vault_path_for(database_path);

    std::error_code ec;
    // The link itself is examined, so a dangling one counts as an existing vault and fails as
    // unreadable below.
    const auto status = fs::symlink_status(path, ec);
    std::string secret;
    if (fs::exists(status)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        if (in) content << in.rdbuf();
        // A directory can open as a stream without error, hence the separate test. An empty file
        // passes here and is refused as holding no secret.
        if (!in || in.bad() || fs::is_directory(path, ec)) throw vault_error(path, "exists but cannot be read");
        secret = content.str();
        if (!config::is_valid_utf8(secret)) throw vault_error(path, "is not UTF-8 text");
        if (util::trim_white_space(secret).empty()) throw vault_error(path, "exists but holds no secret");
    } else {
        try {
            secret = util::new_uuid_v4() + "-" + util::new_uuid_v4();
        } catch (const AppError&) {
            throw AppError::from_database_error("could not draw random bytes for the vault secret");
        }
        // Saved before the key is returned: if this throws, nothing has been encrypted under a
        // secret that was lost.
        save_new_secret(path, secret);
    }
    try {
        // The secret is trimmed before hashing, so a newline added at the end of the vault file
        // leaves the key unchanged.
        return util::sha256_hex({kContext, util::trim_white_space(secret)});
    } catch (const AppError&) {
        throw AppError::from_database_error("could not derive the database key");
    }
}

}  // namespace korvi::db
