#pragma once

#include "models/decode.hpp"

#include <optional>
#include <string>
#include <string_view>

// Request bodies of the settings, documents and sync-connection routes.
namespace korvi::models {

struct SaveSettingRequest {
    std::string user_id;
    std::optional<std::string> used_version;
    std::optional<std::string> latest_version;

    static const Record& record();
    static Decoded<SaveSettingRequest> deserialize(std::string_view body);
};

struct AddDocumentRequest {
    std::string user_id;
    std::string url;

    static const Record& record();
    static Decoded<AddDocumentRequest> deserialize(std::string_view body);
};

struct ConnectSyncRequest {
    std::string connection_url;  // the PostgreSQL URL to open

    static const Record& record();
    static Decoded<ConnectSyncRequest> deserialize(std::string_view body);
};

}  // namespace korvi::models
