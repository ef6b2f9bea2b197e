#pragma once

#include "coordinator/NotificationNames.h"
#include "platform/PropertyList.h"

namespace relay {

class Resources;

/// The registration dictionary, built anew: "ApplicationName", "AllNotifications" (the 19
/// names in order), "DefaultNotifications" (all but "Sync started" and "Sync finished") and
/// "HumanReadableNames" (each name to the text of its localisation key).
vantrel::PlistValue::Dictionary registrationDictionaryFromDelegate(const Resources& resources);

} // namespace relay
