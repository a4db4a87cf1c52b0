#include "config/app_config.hpp"
#include "config/env.hpp"
#include "config/env_file.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvi::config {

namespace fs = std::filesystem;

namespace {

// '\r' is included so that files with CRLF line ends parse the same; '\n' never gets here from a
// file, as lines are split on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// $NAME or ${NAME} inside an unquoted or double-quoted value: the current
// environment (earlier lines of the file included), empty when unset.
bool substitute(std::string_view text, std::size_t& i, std::string& out) {
    std::string name;
    // On entry i is at the '$'; on success it is just past the reference. A "${" without '}'
    // returns false, which rejects the whole line.
    if (i + 1 < text.size() && text[i + 1] == '{') {
        const auto close = text.find('}', i + 2);
        if (close == std::string_view::npos) return false;
        name = std::string(text.substr(i + 2, close - i - 2));
        i = close + 1;
    } else {
        // A dot ends an unbraced name although keys may contain one: $A.B is the value of A
        // followed by ".B", while ${A.B} looks up A.B.
        std::size_t j = i + 1;
        while (j < text.size() && (is_key_char(text[j]) && text[j] != '.')) ++j;
        // A '$' with no name behind it is kept as an ordinary character.
        if (j == i + 1) {
            out += '$';
            ++i;
            return true;
        }
        name = std::string(text.substr(i + 1, j - i - 1));
        i = j;
    }
    // The inserted text is not scanned again, so a '$' inside it stays as it is.
    if (auto value = env_raw(name.c_str())) out += *value;
    return true;
}

// One character of a value outside single quotes, or a substitution.
bool append_char(std::string_view text, std::size_t& i, std::string& out) {
    if (text[i] == '$') return substitute(text, i, out);
    out += text[i++];
    return true;
}

// Nothing means malformed, while an empty string is a valid value: KEY= sets KEY to empty text.
std::optional<std::string> parse_value(std::string_view raw) {
    std::string_view text = trim(raw);
    std::string out;
    if (text.empty()) return out;
    // Single quotes keep everything literal, with no escapes and no substitution: 'a$B' # note
    // gives a$B.
    if (text.front() == '\'') {
        const auto close = text.find('\'', 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = trim(text.substr(close + 1));
        if (!after.empty() && after.front() != '#') return std::nullopt;
        return std::string(text.substr(1, close - 1));
    }
    if (text.front() == '"') {
        std::size_t i = 1;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                // After the closing quote only blanks or a comment may follow, so "a"b is
                // rejected.
                std::string_view after = trim(text.substr(i + 1));
                if (!after.empty() && after.front() != '#') return std::nullopt;
                return out;
            }
            if (c == '\\') {
                if (i + 1 >= text.size()) return std::nullopt;
                const char e = text[i + 1];
                // Escaping the dollar sign is how a double-quoted value keeps it from starting a
                // substitution. An escape not listed here rejects the line.
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case '\\': case '"': case '\'': case '$': out += e; break;
                    default: return std::nullopt;
                }
                i += 2;
            } else if (!append_char(text, i, out)) {
                return std::nullopt;
            }
        }
        return std::nullopt;  // no closing quote
    }
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // a#b is kept whole, while a #b gives a; the blank before the '#' is dropped by the loop
        // at the end. Testing i > 0 first keeps text[i - 1] in range.
        if (c == '#' && i > 0 && is_space(text[i - 1])) break;  // comment after a blank
        if (c == '\'' || c == '"') return std::nullopt;
        if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            // Outside quotes a backslash just makes the next character literal, so a\nb becomes
            // anb, not a line break.
            out += text[i + 1];
            i += 2;
        } else if (!append_char(text, i, out)) {
            return std::nullopt;
        }
    }
    while (!out.empty() && is_space(out.back())) out.pop_back();
    return out;
}

}  // namespace

// Blanks around the '=' are allowed and only the first '=' separates: "export URL = a=b" gives the
// key URL and the value a=b.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line) {
    std::string_view text = trim(line);
    if (text.starts_with("export ")) text = trim(text.substr(7));
    std::size_t k = 0;
    while (k < text.size() && is_key_char(text[k])) ++k;
    if (k == 0) return std::nullopt;
    std::string key(text.substr(0, k));
    std::string_view rest = trim(text.substr(k));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    auto value = parse_value(rest.substr(1));
    if (!value) return std::nullopt;
    return std::make_pair(std::move(key), std::move(*value));
}

bool apply_env_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;  // a folder exists but does not load
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    std::string content = buffer.str();
    std::string_view rest = content;
    // A leading UTF-8 byte order mark is not a key character, so leaving it in would make the
    // first entry, and with it the file, fail.
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack a newline. end + 1 would then wrap round to 0, remove nothing and
        // keep the loop running forever.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::string_view trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        auto entry = parse_env_line(line);
        if (!entry) return false;  // the lines before stay applied
        set_env(entry->first.c_str(), entry->second);
    }
    return true;
}

namespace {

using BeforeRead = std::function<void(const fs::path&)>;

// The first folder, from the current one upward, in which relative is a
// regular file. A folder that cannot be checked ends the search.
std::optional<fs::path> find_upward(const fs::path& relative) {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) return std::nullopt;
    for (;;) {
        fs::path candidate = dir / relative;
        auto status = fs::status(candidate, ec);
        // A missing file can set ec as well, so not_found is excluded here and the search goes on
        // one folder up.
        if (ec && status.type() != fs::file_type::not_found) return std::nullopt;
        if (fs::is_regular_file(status)) return candidate;
        // The root is its own parent, which is where the climb ends.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

bool exists_as_anything(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool apply_candidate(const fs::path& path, const BeforeRead& before_read) {
    if (before_read) before_read(path);
    return apply_env_file(path);
}

void load_candidates(const std::optional<fs::path>& executable_folder, const BeforeRead& before_read) {
    if (executable_folder) {
        const fs::path& dir = *executable_folder;
        for (const fs::path& candidate : {dir / "../Resources/.env", dir / "resources" / ".env", dir / ".env"}) {
            if (exists_as_anything(candidate) && apply_candidate(candidate, before_read)) return;
        }
    }
    if (auto found = find_upward(fs::path(kDesktopFolder) / ".env"); found && apply_candidate(*found, before_read)) return;
    if (auto found = find_upward(".env")) apply_candidate(*found, before_read);
}

const std::optional<fs::path>& executable_folder() {
    static const std::optional<fs::path> folder = [] {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return !ec && exe.has_parent_path() ? std::optional(exe.parent_path()) : std::nullopt;
    }();
    return folder;
}

// What the files applied last depend on, watched through inotify: every
// folder the search looks in (for a candidate appearing, changing or going),
// each file read (a link's target too), the current folder and the changes
// made to the environment since. While none of them changed, applying the
// files again would write nothing, so a read skips it: the check is an ioctl
// and a getcwd, not a search of a dozen paths and a parse.
class EnvFilesWatch {
public:
    EnvFilesWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    bool current() const {
        if (fd_ < 0 || !loaded_.load(std::memory_order_acquire)) return false;
        int pending = 0;
        if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending != 0) return false;
        // After the queue: a load that took events from it counts itself in first.
        if (loading_.load(std::memory_order_acquire) != 0) return false;
        if (env_changes() != applied_changes_.load(std::memory_order_acquire)) return false;
        return current_folder() == folder_.load(std::memory_order_relaxed);
    }

    void load() {
        if (current()) return;
        loading_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::lock_guard lock(mutex_);
            if (fd_ < 0 || !still_current()) reload();
        }
        loading_.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    static constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                                   IN_ONLYDIR;
    static constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

    // Under the lock: takes the queued events; false when one of them, the
    // environment or the current folder calls for applying the files again.
    bool still_current() {
        bool relevant = drain();
        if (!loaded_.load(std::memory_order_relaxed) || env_changes() != applied_changes_.load()) return false;
        return !relevant && current_folder() == folder_.load();
    }

    // Empties the queue; true when an event may touch a candidate: one on a
    // watched file or folder itself, a lost event, or a child named like a
    // candidate or a folder holding one. Other files of a watched folder
    // (a busy current folder) change nothing.
    bool drain() {
        bool relevant = false;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return relevant;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
                if (name.empty() || name == ".env" || name == kDesktopFolder || name == "resources" ||
                    name == "Resources") {
                    relevant = true;
                }
            }
        }
    }

    // The current folder's path, hashed (getcwd is the cheapest way to see a
    // change of folder; a stat of "." costs twice as much); 0 when unknown.
    static std::size_t current_folder() {
        char path[4096];
        if (!::getcwd(path, sizeof path)) return 0;
        return std::hash<std::string_view>{}(path) | 1;
    }

    void watch(const fs::path& path, std::uint32_t events) {
        const int wd = ::inotify_add_watch(fd_, path.c_str(), events);
        if (wd >= 0) watches_.push_back(wd);
    }

    void reload() {
        if (fd_ < 0) {
            load_candidates(executable_folder(), {});
            return;
        }
        // Watches first, files after: a change made while they are read shows at the next check.
        for (int wd : watches_) ::inotify_rm_watch(fd_, wd);
        watches_.clear();
        drain();  // the removals' own events
        folder_.store(current_folder(), std::memory_order_relaxed);
        if (const auto& exe = executable_folder()) {
            for (const fs::path& folder : {*exe, *exe / "..", *exe / "../Resources", *exe / "resources"})
                watch(folder, kFolderEvents);
        }
        std::error_code ec;
        for (fs::path dir = fs::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
            watch(dir, kFolderEvents);
            watch(dir / kDesktopFolder, kFolderEvents);
            if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        }
        load_candidates(executable_folder(), [this](const fs::path& file) { watch(file, kFileEvents); });
        applied_changes_.store(env_changes(), std::memory_order_release);
        loaded_.store(true, std::memory_order_release);
    }

    const int fd_;  // -1 without inotify: every read applies the files
    std::mutex mutex_;
    std::vector<int> watches_;
    std::atomic<bool> loaded_{false};
    std::atomic<int> loading_{0};
    std::atomic<std::uint64_t> applied_changes_{0};
    std::atomic<std::size_t> folder_{0};
};

EnvFilesWatch& env_files_watch() {
    static EnvFilesWatch watch;
    return watch;
}

}  // namespace

void load_env_files(const std::optional<fs::path>& executable_folder) { load_candidates(executable_folder, {}); }

void load_env_file() { env_files_watch().load(); }

bool env_files_current() { return env_files_watch().current(); }

}  // namespace korvi::config
