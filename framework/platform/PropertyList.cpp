/*
 * Converts between libplist's node trees and PlistValue, and reads and writes such documents as
 * files. Reading goes through size checks, the library's parser and fromNode, which copies the
 * tree into values of its own; the file reader then insists on a dictionary at the root. Writing
 * goes the other way, through toNode and the library's XML writer, and hands the text to
 * writeFileAtomically. Library nodes and buffers stay inside these functions, which free them
 * before returning, so callers deal only with PlistValue and error codes.
 */
#include "platform/PropertyList.h"

#include "platform/AtomicFile.h"
#include "platform/StringBoolValue.h"
#include "platform/UniqueFd.h"

#include <plist/plist.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

// Settings files are a few hundred bytes; anything far beyond is no settings file and is not
// worth holding in memory.
constexpr std::uintmax_t kMaxFileSize = 16 * 1024 * 1024;

// Deep documents could exhaust the stack while converting; real settings nest two levels.
constexpr int kMaxDepth = 256;

// unique_ptr skips the deleter for a null pointer, so a parse that yields no tree needs no special
// case.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

class PlistCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "property list"; }
    std::string message(int value) const override {
        switch (static_cast<PlistError>(value)) {
        case PlistError::malformed:
            return "not a property list";
        case PlistError::notDictionary:
            return "the property list is not a dictionary";
        case PlistError::tooLarge:
            return "the file is too large for a property list";
        }
        // Reached for an integer that matches no enumerator, which an error_code can carry;
        // without a default label the compiler can still warn about an unhandled one.
        return "unknown property list error";
    }
};

// Copies a node and its children into a PlistValue; the nodes stay the caller's. One unusable item
// rejects the whole document, since nullopt travels up through each enclosing array and
// dictionary. The root has depth 0, so a value at depth 256 is still read and one at 257 fails.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PlistValue(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The library keeps negative integers in the same 64 bits; the platform reads them as
        // signed, and so does this.
        return PlistValue(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PlistValue(value);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        // The pointer leads into the node and is not freed here. The explicit length lets the
        // check below see an embedded NUL, where a plain C string would just end early.
        const char* text = plist_get_string_ptr(node, &length);
        const std::string_view value =
            text != nullptr ? std::string_view(text, length) : std::string_view();
        // No XML document can hold a NUL character, and no text setting needs one.
        if (value.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        return PlistValue(std::string(value));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        // The library hands over an allocated copy of the bytes, which has to be freed once they
        // are in data.
        plist_get_data_val(node, &bytes, &length);
        PlistData data;
        if (bytes != nullptr) {
            data.bytes.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                              reinterpret_cast<const std::uint8_t*>(bytes) + length);
        }
        std::free(bytes);
        return PlistValue(std::move(data));
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t micro = 0;
        plist_get_date_val(node, &seconds, &micro);
        return PlistValue(PlistDate{seconds, micro});
    }
    case PLIST_UID: {
        // A keyed-archive reference is kept as the dictionary its XML form is, so that it
        // reads back the same after a rewrite.
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return PlistValue(
            PlistValue::Dictionary{{"CF$UID", PlistValue(static_cast<std::int64_t>(value))}});
    }
    case PLIST_ARRAY: {
        PlistValue::Array array;
        const uint32_t size = plist_array_get_size(node);
        array.reserve(size);
        for (uint32_t i = 0; i < size; ++i) {
            auto item = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!item) {
                return std::nullopt;
            }
            array.push_back(std::move(*item));
        }
        return PlistValue(std::move(array));
    }
    case PLIST_DICT: {
        PlistValue::Dictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (iter == nullptr) {
            return std::nullopt;
        }
        // A failure inside the loop sets this flag and breaks instead of returning, so that the
        // iterator is freed on both paths.
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // A null value marks the end. The key is a fresh allocation on each call, so each way
            // out of this loop body frees it; the value still belongs to the tree and must not be
            // freed.
            plist_dict_next_item(node, iter, &key, &value);
            if (value == nullptr) {
                std::free(key);
                break;
            }
            auto item = fromNode(value, depth + 1);
            if (!item || key == nullptr) {
                std::free(key);
                ok = false;
                break;
            }
            // Copies the key before it is freed. Should a key come twice, the later value wins.
            dictionary.insert_or_assign(std::string(key), std::move(*item));
            std::free(key);
        }
        std::free(iter);
        if (!ok) {
            return std::nullopt;
        }
        return PlistValue(std::move(dictionary));
    }
    // A node type without a PlistValue counterpart fails the conversion instead of being dropped
    // silently.
    default:
        return std::nullopt;
    }
}

// Builds a new node tree for the value, recursing through arrays and dictionaries. A container
// takes ownership of each child added to it, so the caller frees only the returned root.
plist_t toNode(const PlistValue& value) {
    struct Visitor {
        plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
        plist_t operator()(std::int64_t v) const {
            return plist_new_uint(static_cast<uint64_t>(v));
        }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
        plist_t operator()(const PlistData& v) const {
            return plist_new_data(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
        }
        plist_t operator()(const PlistDate& v) const {
            return plist_new_date(static_cast<int32_t>(v.seconds), v.microseconds);
        }
        plist_t operator()(const PlistValue::Array& v) const {
            plist_t array = plist_new_array();
            for (const auto& item : v) {
                plist_array_append_item(array, toNode(item));
            }
            return array;
        }
        plist_t operator()(const PlistValue::Dictionary& v) const {
            plist_t dict = plist_new_dict();
            for (const auto& [key, item] : v) {
                plist_dict_set_item(dict, key.c_str(), toNode(item));
            }
            return dict;
        }
    };
    return std::visit(Visitor{}, value.storage());
}

// Call it right after the failing system call, before another call can overwrite errno.
std::error_code lastError() {
    return {errno, std::system_category()};
}

} // namespace

const std::error_category& plistErrorCategory() {
    // Error codes compare their categories by address, so there must be exactly one instance.
    static const PlistCategory category;
    return category;
}

std::error_code make_error_code(PlistError error) {
    return {static_cast<int>(error), plistErrorCategory()};
}

// get() matches the held type exactly, so at most one branch applies: 0.5 gives true, the integer
// 0 gives false, and an array gives false even when it has items.
bool plistBoolValue(const PlistValue& value) {
    if (const auto* b = value.get<bool>()) {
        return *b;
    }
    if (const auto* i = value.get<std::int64_t>()) {
        return *i != 0;
    }
    if (const auto* d = value.get<double>()) {
        return *d != 0.0;
    }
    if (const auto* s = value.get<std::string>()) {
        return stringBoolValue(*s);
    }
    return false;
}

std::optional<PlistValue> parsePropertyList(std::string_view bytes) {
    // The upper limit also keeps the narrowing to uint32_t below lossless, as 16 MiB is far under
    // 4 GiB.
    if (bytes.empty() || bytes.size() > kMaxFileSize) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    // The returned status is not needed: root stays null when parsing fails, and fromNode turns
    // null into nullopt. On success the result is a full copy, so owner may free the tree on
    // return.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    PlistPtr owner(root);
    return fromNode(root, 0);
}

std::string serializePropertyListXml(const PlistValue& value) {
    PlistPtr root(toNode(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // The text is copied out first because the buffer belongs to the library and goes back through
    // its own free function.
    std::string out = xml != nullptr ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    return out;
}

PlistReadResult readPropertyListFile(const std::filesystem::path& file) {
    PlistReadResult result;
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        result.error = lastError();
        return result;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks concern the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        result.error = lastError();
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        // Named for what stands there, so the log tells the user what to remove.
        result.error = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                : std::errc::invalid_argument);
        return result;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        result.error = PlistError::tooLarge;
        return result;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before it got any data; this is no failure, so try
            // again.
            if (errno == EINTR) {
                continue;
            }
            result.error = lastError();
            return result;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, since the file can grow after fstat. The text exceeds the
        // limit by at most one 8192-byte chunk before the read is given up.
        if (bytes.size() > kMaxFileSize) {
            result.error = PlistError::tooLarge;
            return result;
        }
    }
    auto value = parsePropertyList(bytes);
    if (!value) {
        result.error = PlistError::malformed;
        return result;
    }
    // Points into value, so the dictionary is moved out below while value is still alive.
    auto* dictionary = value->get<PlistValue::Dictionary>();
    if (dictionary == nullptr) {
        result.error = PlistError::notDictionary;
        return result;
    }
    result.dictionary = std::move(*dictionary);
    return result;
}

std::error_code writePropertyListFile(const std::filesystem::path& file,
                                      const PlistValue::Dictionary& dictionary) {
    return writeFileAtomically(file, serializePropertyListXml(PlistValue(dictionary)));
}

} // namespace vantrel
