#include "db/sqlite_key.hpp"

#include "config/env.hpp"
#include "error/app_error.hpp"
#include "util/uuid.hpp"

#include <openssl/evp.h>

#include <array>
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
constexpr std::string_view kContext = "korvi_client_private_store_r7:";

// Length of the UTF-8 White_Space character at the start of text, or 0.
std::size_t white_space_at_start(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    if (t.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xA0)) return 2;
    if (t.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(t[1]);
        const auto b2 = static_cast<unsigned char>(t[2]);
        if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

std::size_t white_space_at_end(std::string_view t) {
    for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
        std::string_view tail = t.substr(t.size() - len);
        if (white_space_at_start(tail) == len) return len;
    }
    return 0;
}

std::string sha256_hex(std::string_view a, std::string_view b) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &size) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw AppError::from_database_error("could not derive the database key");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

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
        const ssize_t n = ::write(fd, secret.data() + written, secret.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        ::unlink(path.c_str());
        throw vault_error(path, std::string("cannot be written: ") + std::strerror(error));
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::optional<std::string> sqlite_env_key() {
    auto value = config::env_text("KORVI_DB_KEY");
    if (!value) value = config::env_text("SQLITE_PASSWORD");
    if (!value) return std::nullopt;
    std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string vault_path_for(std::string_view database_path) {
    fs::path folder = fs::path(database_path).parent_path();
    if (folder.empty()) folder = ".";
    return (folder / kVaultFileName).string();
}

std::string resolve_vault_key(std::string_view database_path) {
    if (auto key = sqlite_env_key()) return *key;
    const std::string path = vault_path_for(database_path);

    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    std::string secret;
    if (fs::exists(status)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        if (in) content << in.rdbuf();
        if (!in || in.bad() || fs::is_directory(path, ec)) throw vault_error(path, "exists but cannot be read");
        secret = content.str();
        if (!config::is_valid_utf8(secret)) throw vault_error(path, "is not UTF-8 text");
        if (trim_white_space(secret).empty()) throw vault_error(path, "exists but holds no secret");
    } else {
        try {
            secret = util::new_uuid_v4() + "-" + util::new_uuid_v4();
        } catch (const AppError&) {
            throw AppError::from_database_error("could not draw random bytes for the vault secret");
        }
        save_new_secret(path, secret);
    }
    return sha256_hex(kContext, trim_white_space(secret));
}

}  // namespace korvi::db
