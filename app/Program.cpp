// tarvix-smtp: the window, or with --console the program without a window.
#include <signal.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Platform/IdHeap.h"
#include "Platform/IdProcess.h"
#include "app/CheckCommand.h"
#include "app/CommandLine.h"
#include "app/QueueStore.h"
#include "app/console/ConsoleFrontEnd.h"
#ifdef TARVIX_WITH_QT
#include "app/qt/MainWindow.h"
#endif

#ifndef TARVIX_VERSION
#define TARVIX_VERSION "0"
#endif

namespace {

// Every session holds a descriptor: take all the system allows this process
// (the soft limit is often 1024 while the hard one is far higher).
void RaiseOpenFilesLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    if (files.rlim_max == RLIM_INFINITY) {
        // No process may go past the kernel's own ceiling.
        unsigned long ceiling = 0;
        if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
            if (std::fscanf(f, "%lu", &ceiling) != 1) ceiling = 0;
            std::fclose(f);
        }
        if (ceiling == 0) return;
        files.rlim_cur = ceiling;
    }
    ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = std::filesystem::path(argc > 0 ? argv[0] : "tarvix-smtp").filename().string();
    TCommandLine cmd = TCommandLine::Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!cmd.Error.empty()) {
        std::fprintf(stderr, "%s: %s\n%s", name.c_str(), cmd.Error.c_str(),
                     TCommandLine::Usage(name).c_str());
        return 2;
    }
    if (cmd.Help) {
        std::fputs(TCommandLine::Usage(name).c_str(), stdout);
        return 0;
    }
    if (cmd.Version) {
        std::printf("Tarvix SMTP Utility %s\n", TARVIX_VERSION);
        return 0;
    }

    const std::string exe = ExecutablePath(argc > 0 ? argv[0] : "");
    std::string folder = cmd.Dir.empty() ? std::filesystem::path(exe).parent_path().string() : cmd.Dir;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::fprintf(stderr, "%s: no such folder: %s\n", name.c_str(), folder.c_str());
        return 2;
    }
    folder = std::filesystem::absolute(folder, ec).lexically_normal().string();
    std::string settings = SettingsFileName(folder, exe);
    if (!cmd.Settings.empty()) {
        if (!std::filesystem::is_regular_file(cmd.Settings, ec)) {
            std::fprintf(stderr, "%s: no such settings file: %s\n", name.c_str(), cmd.Settings.c_str());
            return 2;
        }
        settings = std::filesystem::absolute(cmd.Settings, ec).lexically_normal().string();
    }

    // Before the settings (and any password) are read.
    Id::DisableCoreDumps();
    Id::KeepFreedMemoryForReuse();
    RaiseOpenFilesLimit();
    // Sends to a closed peer must fail with an error, not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    // Only the time format follows the user's locale; numbers stay in "C".
    std::setlocale(LC_TIME, "");

    const std::string folderSlash = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
    if (cmd.Check) return RunCheckCommand(folderSlash, settings, std::cout);
    if (cmd.History)
        return RunHistoryCommand(folderSlash, settings, std::size_t(cmd.HistoryCount), std::cout, std::cerr);
    if (cmd.Queue) return RunQueueCommand(folderSlash, std::cout, QueueNow());
    if (cmd.Console) return RunConsole(folder, settings);
#ifdef TARVIX_WITH_QT
    return RunWindow(argc, argv, folder, settings);
#else
    std::fprintf(stderr, "%s: built without the window; run it with --console\n", name.c_str());
    return 2;
#endif
}
