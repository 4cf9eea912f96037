#pragma once
// The locale the process started with, as the environment names it.
#include <string>

namespace Id {

// The first non-empty of LC_ALL, LC_CTYPE and LANG (such as "ja_JP.UTF-8"),
// or empty when none is set. Read on the first call and kept for the life of
// the process, so later setenv calls do not change it. Any thread.
const std::string& StartupLocaleName();

}  // namespace Id
