#pragma once
// The program's command line and where it finds its folder and settings.
#include <string>
#include <vector>

struct TCommandLine {
    bool Console = false;
    bool Help = false;
    bool Version = false;
    bool Check = false;    // --check: the settings and the upstream login tried, then exit
    bool History = false;  // --history [N]: the last N messages, then exit
    int HistoryCount = 20;
    bool Queue = false;    // --queue: the relay queue's entries, then exit
    std::string Dir;       // --dir DIR; empty = the executable's folder
    std::string Settings;  // --settings FILE; empty = the folder's tarvix-smtp.ini
    std::string Error;     // not empty: the arguments were not understood

    // Reads the arguments after the program name.
    static TCommandLine Parse(const std::vector<std::string>& AArgs);
    static std::string Usage(const std::string& AProgramName);
};

// The running executable's full path (from /proc/self/exe; AArgv0 when that
// cannot be read).
std::string ExecutablePath(const std::string& AArgv0);
// The settings file: AFolder + "/" + the executable's base name + ".ini".
std::string SettingsFileName(const std::string& AFolder, const std::string& AExecutablePath);
