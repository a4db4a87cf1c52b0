#pragma once

namespace korvi::db {

// The name of the file system layer the in-memory store opens its file
// through: the system's own, except that the locks of the WAL index live in
// the process alone (registered on first use).
const char* memory_store_vfs();

}  // namespace korvi::db
