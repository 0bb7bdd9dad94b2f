// flist.cpp - flists: typed fields under their whole field number, arrays
// of element flists keyed by element id, and the guarded calls that read
// and build them.
#include <cstring>

#include "pcm_internal.h"

namespace pcm::detail {

bool isKnownType(int32_t type) {
    switch (type) {
        case PIN_FLDT_INT:
        case PIN_FLDT_UINT:
        case PIN_FLDT_ENUM:
        case PIN_FLDT_STR:
        case PIN_FLDT_POID:
        case PIN_FLDT_ARRAY:
            return true;
        default:
            return false;
    }
}

bool isValidField(pin_fld_num_t fld) {
    return isKnownType(PIN_GET_TYPE_FROM_FLD(fld)) && PIN_GET_NUM_FROM_FLD(fld) != 0;
}

bool isStorableText(std::string_view text) {
    return text.find('\n') == std::string_view::npos;
}

namespace {


// The position of the entry whose key is key, or entries.size() when there
// is none; keys are unique, so a scan and the index agree.
template <class Entry, class Key, class KeyOf>
std::size_t positionOf(const std::vector<Entry>& entries,
                       const EntryIndex<Key>& index, Key key, KeyOf keyOf) {
    if (entries.size() <= kScanLimit || index == nullptr) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (keyOf(entries[i]) == key) return i;
        return entries.size();
    }
    auto it = index->find(key);
    return it == index->end() ? entries.size() : it->second;
}

std::size_t fieldPosition(const pin_flist_t& flist, pin_fld_num_t fld) {
    return positionOf(flist.fields, flist.index, fld, [](const Field& f) { return f.fld; });
}

} // namespace

const Element* ArrayValue::find(pin_rec_id_t id) const {
    std::size_t i = positionOf(elements, index, id, [](const Element& e) { return e.id; });
    return i == elements.size() ? nullptr : &elements[i];
}

const Field* findField(const pin_flist_t& flist, pin_fld_num_t fld) {
    std::size_t i = fieldPosition(flist, fld);
    return i == flist.fields.size() ? nullptr : &flist.fields[i];
}

Field* findField(pin_flist_t& flist, pin_fld_num_t fld) {
    std::size_t i = fieldPosition(flist, fld);
    return i == flist.fields.size() ? nullptr : &flist.fields[i];
}

namespace {

// Makes room for one more entry before an index is written, so that the
// push_back after it cannot throw. The room doubles when it runs out: a
// reserve of exactly one more would copy the whole vector for every entry,
// and n entries would cost n squared. It starts at first entries.
template <class T>
void reserveOneMore(std::vector<T>& entries, std::size_t first) {
    if (entries.size() < entries.capacity()) return;
    entries.reserve(entries.empty() ? first : 2 * entries.size());
}

// The first room of an flist's fields (most events have fewer at their top
// level; the room doubles past it) and of an array's elements (most arrays
// have one or two).
constexpr std::size_t kFirstFields = 8;
constexpr std::size_t kFirstElements = 2;

// Enters key for the entry about to be pushed at entries.size(). Only
// entries past the scan limit are looked up through the index, so it is
// built when the entry count first passes the limit, and small flists
// (most of them) never allocate one. An index left half-built by a failed
// allocation is built again from the start at the next entry.
template <class Entry, class Key, class KeyOf>
void indexNewEntry(const std::vector<Entry>& entries, EntryIndex<Key>& index, Key key,
                   KeyOf keyOf) {
    if (entries.size() + 1 <= kScanLimit) return;
    if (index == nullptr) index = std::make_unique<std::unordered_map<Key, std::size_t>>();
    if (index->size() != entries.size()) {
        index->clear();
        index->reserve(2 * kScanLimit);
        for (std::size_t i = 0; i < entries.size(); ++i) index->emplace(keyOf(entries[i]), i);
    }
    index->emplace(key, entries.size());
}

} // namespace

void makeRoomForField(pin_flist_t& flist, pin_fld_num_t fld) {
    reserveOneMore(flist.fields, kFirstFields);
    indexNewEntry(flist.fields, flist.index, fld, [](const Field& f) { return f.fld; });
}

Field& addField(pin_flist_t& flist, pin_fld_num_t fld, Value&& value) {
    makeRoomForField(flist, fld);
    return flist.fields.emplace_back(fld, std::move(value)); // made in place: one move
}

bool addElement(pin_flist_t& flist, pin_fld_num_t fld, pin_rec_id_t id, pin_flist_t* elem) {
    Field* field = findField(flist, fld);
    if (field == nullptr) field = &addField(flist, fld, ArrayValue{});
    auto& array = std::get<ArrayValue>(field->value);
    if (array.find(id) != nullptr) return false;
    reserveOneMore(array.elements, kFirstElements);
    indexNewEntry(array.elements, array.index, id, [](const Element& e) { return e.id; });
    // The room is reserved: from here nothing throws, and elem is taken.
    array.elements.push_back(Element{id, FlistPtr(elem)});
    return true;
}

namespace {

bool valueEqual(const Value& a, const Value& b);

bool flistEqualImpl(const pin_flist_t& a, const pin_flist_t& b) {
    if (a.fields.size() != b.fields.size()) return false;
    for (const Field& fa : a.fields) {
        const Field* fb = findField(b, fa.fld);
        if (fb == nullptr || !valueEqual(fa.value, fb->value)) return false;
    }
    return true;
}

bool valueEqual(const Value& a, const Value& b) {
    if (a.index() != b.index()) return false;
    if (auto* i = std::get_if<int32_t>(&a)) return *i == std::get<int32_t>(b);
    if (auto* s = std::get_if<std::string>(&a)) return *s == std::get<std::string>(b);
    if (auto* p = std::get_if<PoidPtr>(&a)) {
        const PoidPtr& q = std::get<PoidPtr>(b);
        return *p && q && poidEqual(**p, *q);
    }
    const auto& arrA = std::get<ArrayValue>(a);
    const auto& arrB = std::get<ArrayValue>(b);
    if (arrA.elements.size() != arrB.elements.size()) return false;
    for (const Element& ea : arrA.elements) {
        const Element* eb = arrB.find(ea.id);
        if (eb == nullptr || !flistEqualImpl(*ea.flist, *eb->flist)) return false;
    }
    return true;
}

} // namespace

} // namespace pcm::detail

namespace {

// Whether value owns the POID or element flist at p.
bool holds(const pcm::detail::Value& value, const void* p) {
    if (auto* poid = std::get_if<pcm::PoidPtr>(&value)) return poid->get() == p;
    if (auto* array = std::get_if<pcm::detail::ArrayValue>(&value))
        for (const auto& elem : array->elements)
            if (elem.flist.get() == p) return true;
    return false;
}

} // namespace

using namespace pcm::detail;
using pcm::FlistPtr;
using pcm::PoidPtr;

namespace {

constexpr std::size_t kSpareFlists = 4;
thread_local SpareList<pin_flist, kSpareFlists> tSpareFlists [[gnu::tls_model("initial-exec")]];

} // namespace

pin_flist_t* pcm::detail::newFlist() {
    if (pin_flist* spare = tSpareFlists.take()) return spare;
    return new pin_flist;
}

extern "C" {

pin_flist_t* pin_flist_create(pin_errbuf_t* ebufp) {
    return guardedCall<pin_flist_t*>(ebufp, 0, nullptr, [] { return newFlist(); });
}

void pin_flist_destroy(pin_flist_t* flistp) {
    if (flistp == nullptr) return;
    // An flist that has no index (nothing to clear there) and at most the
    // first room of fields is kept, its fields released and their room
    // kept; any other is deleted.
    if (flistp->fields.capacity() <= kFirstFields && flistp->index == nullptr) {
        flistp->fields.clear();
        if (tSpareFlists.keep(flistp)) return;
    }
    delete flistp;
}

void* pini_flist_get(const pin_flist_t* flistp, pin_fld_num_t fld, pin_rec_id_t elem_id,
                     int32_t /*optional*/, int32_t /*reserved*/, pin_errbuf_t* ebufp) {
    return guardedCall<void*>(ebufp, fld, nullptr, [&]() -> void* {
        if (flistp == nullptr) {
            setError(ebufp, PIN_ERR_BAD_ARG, fld, elem_id);
            return nullptr;
        }
        // Values are handed out as the flist's own, writable as the
        // platform's callers expect; the flist stays their owner.
        Field* field = findField(*const_cast<pin_flist_t*>(flistp), fld);
        if (field == nullptr) {
            setError(ebufp, PIN_ERR_NOT_FOUND, fld, elem_id);
            return nullptr;
        }
        Value& value = field->value;
        if (auto* i = std::get_if<int32_t>(&value)) return i;
        if (auto* s = std::get_if<std::string>(&value)) return s->data();
        if (auto* p = std::get_if<PoidPtr>(&value)) return p->get();
        const Element* elem = std::get<ArrayValue>(value).find(elem_id);
        if (elem == nullptr) {
            setError(ebufp, PIN_ERR_NOT_FOUND, fld, elem_id);
            return nullptr;
        }
        return elem->flist.get();
    });
}

// Integers and text are copied from valp; a POID or an element flist
// becomes the flist's own once stored. An ARRAY put stores valp as the
// array's only element, id 0 (a substructure).
void pini_flist_put(pin_flist_t* flistp, pin_fld_num_t fld, int32_t /*optional*/,
                    int32_t /*reserved*/, void* valp, pin_errbuf_t* ebufp) {
    guardedCall<int>(ebufp, fld, 0, [&]() {
        if (flistp == nullptr || valp == nullptr || valp == flistp) {
            setError(ebufp, PIN_ERR_BAD_ARG, fld, 0);
            return 0;
        }
        if (!isValidField(fld)) {
            setError(ebufp, PIN_ERR_BAD_TYPE, fld, 0);
            return 0;
        }
        Field* present = findField(*flistp, fld);
        if (present != nullptr && holds(present->value, valp)) {
            // Putting back what the field already owns changes nothing;
            // replacing would free it.
            if (PIN_GET_TYPE_FROM_FLD(fld) == PIN_FLDT_POID) return 1;
            setError(ebufp, PIN_ERR_BAD_ARG, fld, 0);
            return 0;
        }
        if (PIN_GET_TYPE_FROM_FLD(fld) == PIN_FLDT_POID) {
            // Only the field's room can fail to be made: once the field is
            // there, the POID is taken (an earlier one of the field freed).
            Field* field = present != nullptr ? present : &addField(*flistp, fld, PoidPtr());
            field->value = PoidPtr(static_cast<poid_t*>(valp));
            return 1;
        }
        Value value;
        switch (PIN_GET_TYPE_FROM_FLD(fld)) {
            case PIN_FLDT_STR: {
                std::string text(static_cast<const char*>(valp));
                if (!isStorableText(text)) {
                    setError(ebufp, PIN_ERR_BAD_ARG, fld, 0);
                    return 0;
                }
                value = std::move(text);
                break;
            }
            case PIN_FLDT_ARRAY:
                value = ArrayValue{};
                std::get<ArrayValue>(value).elements.reserve(1);
                break;
            default: {
                int32_t number = 0;
                std::memcpy(&number, valp, sizeof number);
                value = number;
            }
        }
        // Only now, with nothing left that can fail, does the flist take
        // what it owns.
        Field* field = present != nullptr ? present : &addField(*flistp, fld, Value{});
        if (auto* a = std::get_if<ArrayValue>(&value))
            a->elements.push_back(Element{0, FlistPtr(static_cast<pin_flist_t*>(valp))});
        field->value = std::move(value);
        return 1;
    });
}

void pin_flist_elem_put(pin_flist_t* flistp, pin_fld_num_t fld, pin_rec_id_t elem_id,
                        pin_flist_t* elemp, pin_errbuf_t* ebufp) {
    guardedCall<int>(ebufp, fld, 0, [&]() {
        if (flistp == nullptr || elemp == nullptr || elemp == flistp) {
            setError(ebufp, PIN_ERR_BAD_ARG, fld, elem_id);
            return 0;
        }
        if (PIN_GET_TYPE_FROM_FLD(fld) != PIN_FLDT_ARRAY || !isValidField(fld)) {
            setError(ebufp, PIN_ERR_BAD_TYPE, fld, elem_id);
            return 0;
        }
        const Field* field = findField(*flistp, fld);
        if (field != nullptr && std::get<ArrayValue>(field->value).find(elem_id) != nullptr) {
            setError(ebufp, PIN_ERR_DUPLICATE, fld, elem_id);
            return 0;
        }
        addElement(*flistp, fld, elem_id, elemp);
        return 1;
    });
}

void pini_client_put_cleanup(void* valp, pin_fld_num_t fld, int32_t /*reserved*/) {
    switch (PIN_GET_TYPE_FROM_FLD(fld)) {
        case PIN_FLDT_POID:
            pin_poid_destroy(static_cast<poid_t*>(valp));
            break;
        case PIN_FLDT_ARRAY:
            pin_flist_destroy(static_cast<pin_flist_t*>(valp));
            break;
        default:
            break; // integers and text were the caller's and stay so
    }
}

int32_t pin_flist_elem_count(const pin_flist_t* flistp, pin_fld_num_t fld, pin_errbuf_t* ebufp) {
    return guardedCall<int32_t>(ebufp, fld, 0, [&]() -> int32_t {
        if (flistp == nullptr) {
            setError(ebufp, PIN_ERR_BAD_ARG, fld, 0);
            return 0;
        }
        const Field* field = findField(*flistp, fld);
        if (field == nullptr) {
            setError(ebufp, PIN_ERR_NOT_FOUND, fld, 0);
            return 0;
        }
        const auto* array = std::get_if<ArrayValue>(&field->value);
        if (array == nullptr) {
            setError(ebufp, PIN_ERR_BAD_TYPE, fld, 0);
            return 0;
        }
        return static_cast<int32_t>(array->elements.size());
    });
}

} // extern "C"

namespace pcm {

bool flistEqual(const pin_flist_t* a, const pin_flist_t* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return flistEqualImpl(*a, *b);
}

std::size_t flistSize(const pin_flist_t* flistp) {
    if (flistp == nullptr) return 0;
    std::size_t size = flistp->fields.size();
    for (const detail::Field& field : flistp->fields) {
        if (const auto* array = std::get_if<detail::ArrayValue>(&field.value)) {
            size += array->elements.size();
            for (const detail::Element& elem : array->elements) size += flistSize(elem.flist.get());
        }
    }
    return size;
}

} // namespace pcm
