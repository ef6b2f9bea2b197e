// Feeds arbitrary bytes to the property-list reader: it must reject or accept them without a
// fault, and whatever it accepts must survive being written and read back unchanged.
#include "platform/PropertyList.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Whether some value in the document satisfies `test`.
template <class Test> bool holds(const vantrel::PlistValue& value, const Test& test) {
    if (test(value)) {
        return true;
    }
    if (const auto* array = value.get<vantrel::PlistValue::Array>()) {
        for (const auto& item : *array) {
            if (holds(item, test)) {
                return true;
            }
        }
    }
    if (const auto* dictionary = value.get<vantrel::PlistValue::Dictionary>()) {
        for (const auto& [key, item] : *dictionary) {
            if (holds(item, test)) {
                return true;
            }
        }
    }
    return false;
}

// NaN never equals itself, so a document holding one cannot be compared after a round trip.
bool holdsNaN(const vantrel::PlistValue& value) {
    return holds(value, [](const vantrel::PlistValue& v) {
        const auto* d = v.get<double>();
        return d != nullptr && std::isnan(*d);
    });
}

// Reals and dates are written as text and may come back rounded.
bool holdsInexact(const vantrel::PlistValue& value) {
    return holds(value, [](const vantrel::PlistValue& v) {
        return v.get<double>() != nullptr || v.get<vantrel::PlistDate>() != nullptr;
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto value = vantrel::parsePropertyList(bytes);
    if (!value) {
        return 0;
    }
    (void)vantrel::plistBoolValue(*value);
    const std::string xml = vantrel::serializePropertyListXml(*value);
    const auto again = vantrel::parsePropertyList(xml);
    if (!again) {
        std::abort(); // what was read must be writable as a readable document
    }
    // Reals and dates pass through text and may round; everything else reads back the same.
    if (!holdsNaN(*value) && !holdsInexact(*value) && !(*again == *value)) {
        std::abort();
    }
    return 0;
}
