#pragma once
// What the program will do with its settings, said before the server is
// switched on: a line per mode, a warning per mistake it can live with (the
// program goes on with the value it says), and the one failure that must keep
// the server off. A typo must never silently change what the program does.
#include <string>
#include <string_view>
#include <vector>

#include "app/Settings.h"

class TIdIniFile;

struct TSettingsReport {
    // Mode lines and warnings ("WARNING: ..."), in the order to show them.
    std::vector<std::string> Lines;
    // Not empty: the server must not be switched on; names key, value and
    // what is allowed.
    std::string Failure;
};

// The keys the program reads, as they are written in the settings file.
const std::vector<std::string_view>& KnownSettingKeys();
// The known key nearest to AKey (letter case ignored), or "" when none is
// close enough to be a typo of it.
std::string NearestSettingKey(std::string_view AKey);

// Checks AIni (the file ASettingsFile, which AFileExists tells) as read
// into ASettings, for the program folder AProgramFolder (with "/").
TSettingsReport CheckSettings(const TIdIniFile& AIni, const TAppSettings& ASettings,
                              const std::string& AProgramFolder, const std::string& ASettingsFile,
                              bool AFileExists);
