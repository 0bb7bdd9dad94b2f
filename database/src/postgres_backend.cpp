// postgres_backend.cpp - loads the PostgreSQL backend library at the first
// PostgreSQL store (see kPostgresBackendFile in event_store.h).
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "event_store.h"

namespace qv::db {

namespace {

using MakeStore = EventStore* (*)(const StoreConfig*, const Credentials*);

struct Backend {
    MakeStore make = nullptr;
    std::string failure; // why it could not be loaded
};

// The backend library sits in the folder of this library, in the build
// tree as in an installed one (moved or not).
std::string backendPath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&backendPath), &info) == 0 ||
        info.dli_fname == nullptr) {
        return kPostgresBackendFile;
    }
    std::string self = info.dli_fname;
    std::string::size_type slash = self.rfind('/');
    return slash == std::string::npos ? kPostgresBackendFile
                                      : self.substr(0, slash + 1) + kPostgresBackendFile;
}

// Loaded once per process and kept: the library is never unloaded while a
// store made by it may live.
const Backend& backend() {
    static Backend loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string path = backendPath();
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            loaded.failure = "cannot load the PostgreSQL backend " + path + ": " +
                             (why != nullptr ? why : "unknown reason");
            return;
        }
        loaded.make = reinterpret_cast<MakeStore>(::dlsym(library, kPostgresBackendEntry));
        if (loaded.make == nullptr) {
            loaded.failure =
                "the PostgreSQL backend " + path + " has no entry " + kPostgresBackendEntry;
        }
    });
    return loaded;
}

} // namespace

std::unique_ptr<EventStore> makePostgresStore(const StoreConfig& config,
                                              const Credentials& credentials, std::string& error) {
    const Backend& loaded = backend();
    if (loaded.make == nullptr) {
        error = loaded.failure;
        return nullptr;
    }
    std::unique_ptr<EventStore> store(loaded.make(&config, &credentials));
    if (store == nullptr) error = "out of memory for the PostgreSQL store";
    return store;
}

} // namespace qv::db
