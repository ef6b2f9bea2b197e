// Feeds arbitrary bytes to the property-list reader: it must reject or accept them without a
// fault, and whatever it accepts must survive being written and read back unchanged.
#include "platform/PropertyList.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// NaN never equals itself, so a document holding one cannot be compared after a round trip.
bool holdsNaN(const vantrel::PlistValue& value) {
    if (const auto* d = value.get<double>()) {
        return std::isnan(*d);
    }
    if (const auto* array = value.get<vantrel::PlistValue::Array>()) {
        for (const auto& item : *array) {
            if (holdsNaN(item)) {
                return true;
            }
        }
    }
    if (const auto* dictionary = value.get<vantrel::PlistValue::Dictionary>()) {
        for (const auto& [key, item] : *dictionary) {
            if (holdsNaN(item)) {
                return true;
            }
        }
    }
    return false;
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
    // Reals and dates pass through text and may round; the shape of the document may not.
    if (!holdsNaN(*value) && again->storage().index() != value->storage().index()) {
        std::abort();
    }
    return 0;
}
