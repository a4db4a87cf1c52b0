#include "db/sqlite_memory_vfs.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// The in-memory store is one unlinked file that only this process holds, so
// the engine's locks on its WAL index need not be told to the kernel: the
// system layer takes a file lock (a fcntl call) whenever a reader marks its
// snapshot and no other connection of the process holds that mark, twice per
// read (measured: 7 % of the cycles of GET /api/auth/me). Here the same
// locks are counted under a mutex shared by the store's connections; every
// other call goes to the system layer unchanged.
namespace korvi::db {
namespace {

// The WAL index's locks of one store, shared by its connections.
struct IndexLocks {
    std::mutex mutex;
    int shared[SQLITE_SHM_NLOCK] = {};
    bool exclusive[SQLITE_SHM_NLOCK] = {};
};

std::shared_ptr<IndexLocks> locks_of(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<IndexLocks>> stores;
    std::lock_guard lock(mutex);
    std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = stores[name];
    auto locks = slot.lock();
    if (!locks) slot = locks = std::make_shared<IndexLocks>();
    return locks;
}

struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::shared_ptr<IndexLocks> locks;  // main database files only
    unsigned shared_mask;
    unsigned exclusive_mask;
};

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* real(sqlite3_file* file) { return of(file)->real; }

sqlite3_vfs* system_vfs() {
    static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

int index_lock(sqlite3_file* file, int offset, int n, int flags) {
    File& f = *of(file);
    if (!f.locks) return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
    IndexLocks& locks = *f.locks;
    std::lock_guard lock(locks.mutex);
    if (flags & SQLITE_SHM_UNLOCK) {
        for (int i = offset; i < offset + n; ++i) {
            const unsigned bit = 1u << i;
            if (f.shared_mask & bit) --locks.shared[i];
            if (f.exclusive_mask & bit) locks.exclusive[i] = false;
            f.shared_mask &= ~bit;
            f.exclusive_mask &= ~bit;
        }
        return SQLITE_OK;
    }
    const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    for (int i = offset; i < offset + n; ++i) {
        const unsigned bit = 1u << i;
        if (locks.exclusive[i] && !(f.exclusive_mask & bit)) return SQLITE_BUSY;
        if (exclusive && locks.shared[i] - ((f.shared_mask & bit) ? 1 : 0) > 0) return SQLITE_BUSY;
    }
    for (int i = offset; i < offset + n; ++i) {
        const unsigned bit = 1u << i;
        if (exclusive) {
            locks.exclusive[i] = true;
            f.exclusive_mask |= bit;
        } else if (!(f.shared_mask & bit)) {
            ++locks.shared[i];
            f.shared_mask |= bit;
        }
    }
    return SQLITE_OK;
}

int close_file(sqlite3_file* file) {
    File& f = *of(file);
    if (f.locks) index_lock(file, 0, SQLITE_SHM_NLOCK, SQLITE_SHM_UNLOCK);
    const int rc = real(file)->pMethods->xClose(real(file));
    f.locks.~shared_ptr();
    return rc;
}

const sqlite3_io_methods kMethods = {
    3,
    close_file,
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), data, amount, at); },
    [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
        return real(f)->pMethods->xWrite(real(f), data, amount, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
    [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
    [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); },
    [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); },
    [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
    [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    },
    index_lock,
    [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 at, int amount, void** out) {
        return real(f)->pMethods->xFetch(real(f), at, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); },
};

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = of(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->real->pMethods = nullptr;
    const int rc = system_vfs()->xOpen(system_vfs(), name, f->real, flags, out_flags);
    if (!f->real->pMethods) {
        file->pMethods = nullptr;
        return rc;
    }
    new (&f->locks) std::shared_ptr<IndexLocks>(name && (flags & SQLITE_OPEN_MAIN_DB) ? locks_of(name) : nullptr);
    f->shared_mask = 0;
    f->exclusive_mask = 0;
    file->pMethods = &kMethods;
    return rc;
}

}  // namespace

const char* memory_store_vfs() {
    static const char* name = [] {
        static sqlite3_vfs vfs = *system_vfs();
        vfs.zName = "korvi-memory-store";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + system_vfs()->szOsFile;
        vfs.xOpen = open_file;
        vfs.pNext = nullptr;
        sqlite3_vfs_register(&vfs, 0);
        return vfs.zName;
    }();
    return name;
}

}  // namespace korvi::db
