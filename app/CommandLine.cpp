/*
 * Turns the argument list into a TCommandLine, writes the help text, and finds the running
 * executable's path and the settings file named after it. Parse reads the arguments left to right.
 * Flags set booleans, and options take their value either inline ("--dir=X") or from the next
 * argument. Once the loop ends, at most one running mode may remain set.
 */
#include "app/CommandLine.h"

#include <filesystem>

TCommandLine TCommandLine::Parse(const std::vector<std::string>& AArgs) {
    TCommandLine r;
    // The loop stops as soon as Error is set, so only the first problem is reported.
    for (std::size_t i = 0; i < AArgs.size() && r.Error.empty(); ++i) {
        const std::string& a = AArgs[i];
        if (a == "--console") {
            r.Console = true;
        } else if (a == "--help" || a == "-h") {
            r.Help = true;
        } else if (a == "--version") {
            r.Version = true;
        } else if (a == "--check") {
            r.Check = true;
        } else if (a == "--queue") {
            r.Queue = true;
        } else if (a == "--history" || (a.rfind("--history=", 0) == 0)) {
            r.History = true;
            // "--history=" is 10 characters, so only the inline form has anything past it;
            // "--history=50" gives "50", while plain "--history" gives an empty count.
            std::string count = a.size() > 10 ? a.substr(10) : std::string();
            // The next argument is taken as the count only when it is all digits, so "--history
            // --queue" keeps the default 20 and parses "--queue" next.
            if (count.empty() && i + 1 < AArgs.size() && !AArgs[i + 1].empty() &&
                AArgs[i + 1].find_first_not_of("0123456789") == std::string::npos)
                count = AArgs[++i];
            if (!count.empty()) {
                // Checking the length before stoi keeps the value within int range; "0" and
                // "000000" fail the lower bound.
                if (count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoi(count) < 1)
                    r.Error = "option --history takes a count from 1 to 999999, not '" + count + "'";
                else
                    r.HistoryCount = std::stoi(count);
            }
        } else if (a == "--dir" || a == "--settings") {
            std::string& value = a == "--dir" ? r.Dir : r.Settings;
            // Any non-empty next argument is taken as the value, even one starting with "--".
            if (i + 1 >= AArgs.size() || AArgs[i + 1].empty())
                r.Error = a == "--dir" ? "option --dir needs a folder" : "option --settings needs a file";
            else
                value = AArgs[++i];
        } else if (a.rfind("--dir=", 0) == 0 && a.size() > 6) {
            // A bare "--dir=" (or "--settings=") fails the size test and ends as an unknown
            // argument.
            r.Dir = a.substr(6);
        } else if (a.rfind("--settings=", 0) == 0 && a.size() > 11) {
            r.Settings = a.substr(11);
        } else {
            r.Error = "unknown argument '" + a + "'";
        }
    }
    // Help and Version are not counted, so they may go with any one mode.
    if (r.Error.empty() && int(r.Check) + int(r.History) + int(r.Queue) + int(r.Console) > 1)
        r.Error = "--check, --history, --queue and --console cannot be combined";
    return r;
}

std::string TCommandLine::Usage(const std::string& AProgramName) {
    return "Usage: " + AProgramName +
           " [--console | --check | --history [N] | --queue] [--dir DIR] [--settings FILE]\n"
           "The mail door of a small office network: accepts mail over SMTP and saves\n"
           "its attachments into a folder per recipient, or relays it to the upstream\n"
           "server of the settings (SMTPHost), locking every PDF with the password of a\n"
           "client that logged in.\n"
           "\n"
           "  --console   run without a window; status lines go to standard output,\n"
           "              SIGINT or SIGTERM switches the server off and ends the program\n"
           "  --check     check the settings as the start does, then connect to the relay\n"
           "              host with STARTTLS and the login of the settings, and QUIT;\n"
           "              exit status 0 when all worked, 1 with the reason\n"
           "  --history [N]  show the last N (default 20) messages of the history\n"
           "              (time, from, to, subject, result; \"!\" marks a failure)\n"
           "  --queue     list the relay queue (id, age, sender, recipients waiting,\n"
           "              last reason, next try) and the messages it gave up on; works\n"
           "              while the server runs (SIGUSR1 makes it try everything now)\n"
           "  --dir DIR   use DIR as the program folder (settings file, mail folders)\n"
           "              instead of the executable's folder\n"
           "  --settings FILE  read the settings from FILE instead of\n"
           "              <program folder>/tarvix-smtp.ini (a service: /etc/tarvix-smtp/tarvix-smtp.ini)\n"
           "  --help      show this help and exit\n"
           "  --version   show the version and exit\n"
           "\n"
           "Settings are read from <program folder>/tarvix-smtp.ini (or FILE), section [AppSettings].\n";
}

std::string ExecutablePath(const std::string& AArgv0) {
    std::error_code ec;
    // This reads the /proc link of the running process; where it cannot be read, argv[0] is made
    // absolute against the current folder.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return p.string();
    return std::filesystem::absolute(AArgv0, ec).string();
}

std::string SettingsFileName(const std::string& AFolder, const std::string& AExecutablePath) {
    std::string folder = AFolder;
    // An empty folder becomes "/", so it yields "/tarvix-smtp.ini" for an executable
    // "/opt/x/tarvix-smtp".
    if (folder.empty() || folder.back() != '/') folder += '/';
    // stem drops the directories and the last extension: "/opt/x/tarvix-smtp.bin" gives
    // "tarvix-smtp.ini".
    return folder + std::filesystem::path(AExecutablePath).stem().string() + ".ini";
}
