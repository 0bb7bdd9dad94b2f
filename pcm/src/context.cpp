// context.cpp - the host's contexts (the objects that exist, by handle) and
// pcm_op, whose one operation reads an object from them.
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "pcm_internal.h"

using namespace pcm::detail;

namespace {

// Database, type and id name an object; the revision does not.
struct ObjectHash {
    std::size_t operator()(const poid_t* p) const {
        std::size_t h = std::hash<std::string>{}(p->db);
        h = h * 31 + std::hash<std::string>{}(p->type);
        return h * 31 + std::hash<uint64_t>{}(p->id);
    }
};
struct SameObject {
    bool operator()(const poid_t* a, const poid_t* b) const {
        return a->db == b->db && a->type == b->type && a->id == b->id;
    }
};

// A context's objects, found by database, type and id in constant time
// (a read looks up one POID, however many objects are listed). The key
// points at the POID its entry owns; an object listed again replaces the
// earlier entry, so a read gives the revision listed last.
using Objects = std::unordered_map<const poid_t*, pcm::PoidPtr, ObjectHash, SameObject>;

// Handles are handed out from 1 and never reused within a process; the
// registry is shared by every thread of the host.
std::mutex gContextsMutex;
std::map<int32_t, Objects> gContexts;
int32_t gNextHandle = 1;

} // namespace

extern "C" {

int32_t pcm_context_create(void) {
    try {
        std::lock_guard<std::mutex> lock(gContextsMutex);
        if (gNextHandle == std::numeric_limits<int32_t>::max()) return 0;
        int32_t handle = gNextHandle;
        gContexts.emplace(handle, Objects{});
        ++gNextHandle;
        return handle;
    } catch (...) {
        return 0;
    }
}

// Adds a copy of poidp to the context's objects; 1 when done, 0 for an
// unknown handle, a NULL POID or no memory.
int pcm_context_add_object(int32_t ctx_handle, const poid_t* poidp) {
    if (poidp == nullptr) return 0;
    try {
        pcm::PoidPtr copy = copyPoid(*poidp);
        std::lock_guard<std::mutex> lock(gContextsMutex);
        auto it = gContexts.find(ctx_handle);
        if (it == gContexts.end()) return 0;
        Objects& objects = it->second;
        auto listed = objects.find(copy.get());
        if (listed != objects.end()) {
            // The entry is re-keyed to the new POID in place: nothing to
            // allocate, so the earlier entry is never lost on the way.
            auto node = objects.extract(listed);
            node.key() = copy.get();
            node.mapped() = std::move(copy);
            objects.insert(std::move(node));
            return 1;
        }
        const poid_t* key = copy.get();
        objects.emplace(key, std::move(copy));
        return 1;
    } catch (...) {
        return 0;
    }
}

void pcm_context_destroy(int32_t ctx_handle) {
    Objects objects;
    {
        std::lock_guard<std::mutex> lock(gContextsMutex);
        auto it = gContexts.find(ctx_handle);
        if (it == gContexts.end()) return;
        objects = std::move(it->second);
        gContexts.erase(it);
    }
}

// Guarded. For PCM_OP_READ_OBJ, the result holds the listed object's POID
// (with its listed revision). A missing PIN_FLD_POID or an object that is
// not listed sets PIN_ERR_NOT_FOUND; another opcode, an unknown context or
// a NULL argument sets PIN_ERR_BAD_ARG. *ret_flistpp is written only on
// success.
void pcm_op(int32_t ctx_handle, int32_t opcode, int32_t /*flags*/, pin_flist_t* in_flistp,
            pin_flist_t** ret_flistpp, pin_errbuf_t* ebufp) {
    guardedCall<int>(ebufp, 0, 0, [&]() {
        if (opcode != PCM_OP_READ_OBJ || in_flistp == nullptr || ret_flistpp == nullptr) {
            setError(ebufp, PIN_ERR_BAD_ARG, 0, 0);
            return 0;
        }
        const Field* field = findField(*in_flistp, PIN_FLD_POID);
        const pcm::PoidPtr* wanted = field ? std::get_if<pcm::PoidPtr>(&field->value) : nullptr;
        if (wanted == nullptr || !*wanted) {
            setError(ebufp, PIN_ERR_NOT_FOUND, PIN_FLD_POID, 0);
            return 0;
        }
        pcm::FlistPtr result(newFlist());
        {
            std::lock_guard<std::mutex> lock(gContextsMutex);
            auto it = gContexts.find(ctx_handle);
            if (it == gContexts.end()) {
                setError(ebufp, PIN_ERR_BAD_ARG, 0, 0);
                return 0;
            }
            auto found = it->second.find(wanted->get());
            if (found == it->second.end()) {
                setError(ebufp, PIN_ERR_NOT_FOUND, PIN_FLD_POID, 0);
                return 0;
            }
            addField(*result, PIN_FLD_POID, copyPoid(*found->second));
        }
        *ret_flistpp = result.release();
        return 1;
    });
}

} // extern "C"
