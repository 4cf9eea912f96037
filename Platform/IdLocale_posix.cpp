#include <cstdlib>

#include "Platform/IdLocale.h"

namespace Id {

const std::string& StartupLocaleName() {
    // The same order in which the C library picks the character type category.
    static const std::string name = [] {
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"})
            if (const char* value = std::getenv(var); value && *value) return std::string(value);
        return std::string();
    }();
    return name;
}

}  // namespace Id
