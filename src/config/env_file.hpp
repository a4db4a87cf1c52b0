#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvi::config {

// One KEY=VALUE line of a .env file: optional "export ", single quotes taken
// literally, double quotes with \n \t \r \\ \" \$ escapes, $NAME and ${NAME}
// from the environment outside single quotes, " #" comments after a value.
// Nothing for a line that does not parse.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);

// Sets every variable of the file in the process environment, in order. False
// when the file cannot be read or a line does not parse (earlier lines stay set).
bool apply_env_file(const std::filesystem::path& path);

// The .env candidates in order, stopping at the first that loads: beside the
// executable "../Resources/.env", "resources/.env", ".env"; then
// "desktop/.env" and then ".env", each searched from the current folder upward.
void load_env_files(const std::optional<std::filesystem::path>& executable_folder);

}  // namespace korvi::config
