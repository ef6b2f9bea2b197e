#pragma once

#include "coordinator/ResourceProvider.h"
#include "program/AppLogo.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

/// The program's resources: the shipped files (Customer.plist, icons, the English catalogue)
/// and the localised texts of the gettext catalogue "vantrel-relay". What the coordinator
/// shows comes from here.
class Resources final : public ResourceProvider {
public:
    /// Resources in `directory`; translations are looked up under `localeDirectory`. The English
    /// texts come from the catalogue source po/en.po of `directory` when it has one (a source
    /// tree), else from the compiled en catalogue under `localeDirectory` (an installation).
    explicit Resources(std::filesystem::path directory, std::filesystem::path localeDirectory = {});

    // The icon cache refers to its resources.
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    /// The resources of this process: $VANTREL_RESOURCES when set, else the directory
    /// share/vantrel-relay beside the executable's bin folder (the build folder has one too).
    static const Resources& mainResources();
    /// Shows texts in the user's language (LC_MESSAGES and LC_CTYPE from the environment).
    /// Numbers stay in the C locale's form whatever the user's locale: records, CSV rows and
    /// log lines are read by other programs.
    static void useUserLanguage();
    /// The directory mainResources() uses, found as described there.
    static std::filesystem::path locateResourceDirectory();

    /// The resources directory.
    const std::filesystem::path& directory() const { return directory_; }
    /// The path of resource `name` with extension `type` ("Customer", "plist"), if present.
    std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                         std::string_view type) const;
    /// The path of an image by name; a name without extension finds "<name>.png".
    std::optional<std::filesystem::path> pathForImageResource(std::string_view name) const;
    /// The text of a localisation key in the user's language, else English; "" when the key
    /// has no text.
    std::string localizedString(std::string_view key) const override;
    /// The image resource "icon", read once and kept (a missing one is looked for again).
    std::shared_ptr<const std::vector<std::uint8_t>> notificationIcon() const override;

    /// Reads a gettext catalogue source (msgid/msgstr pairs); entries without text are left
    /// out. Unreadable or malformed files give what was read before the fault.
    static std::map<std::string, std::string, std::less<>>
    readCatalogue(const std::filesystem::path& poFile);
    /// Reads a compiled gettext catalogue (.mo) of either byte order; entries without text are
    /// left out. An unreadable or malformed file gives the entries that lie wholly inside it.
    static std::map<std::string, std::string, std::less<>>
    readCompiledCatalogue(const std::filesystem::path& moFile);

    /// The gettext domain of the program's texts.
    static constexpr const char* kTextDomain = "vantrel-relay";

private:
    std::filesystem::path directory_;       ///< the resources directory
    std::filesystem::path localeDirectory_; ///< compiled translations, may be empty
    std::map<std::string, std::string, std::less<>> english_; ///< the shipped English texts
    mutable AppLogo icon_;                                    ///< the notification icon
};

} // namespace relay
