#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/IdException.h"
#include "app/console/ConsoleFrontEnd.h"

namespace {
// Short enough that the console still reads as live.
constexpr int GatherMilliseconds = 20;
}  // namespace

TConsoleView::TConsoleView() {
    FWake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!FWake) throw EIdException(std::string("eventfd: ") + std::strerror(errno));
}

void TConsoleView::QueueToWindow(std::function<void()> AWork) {
    std::lock_guard<std::mutex> lock(FLock);
    const bool wasEmpty = FQueue.empty();
    FQueue.push_back(std::move(AWork));
    // Drain empties the whole queue, so only the first item of a batch needs
    // to wake the main thread; each further write would cost a wake-up.
    if (!wasEmpty) return;
    uint64_t one = 1;
    // Non-blocking: a full counter already means "wake up".
    [[maybe_unused]] ssize_t n = ::write(FWake.get(), &one, sizeof one);
}

void TConsoleView::Drain() {
    // Work run from a drained item must not overtake the rest of its batch.
    if (FDraining) return;
    FDraining = true;
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(FWake.get(), &count, sizeof count);
    std::deque<std::function<void()>> batch;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FQueue.empty()) break;
            batch.swap(FQueue);
        }
        for (auto& work : batch) work();
        batch.clear();
    }
    // One write for the batch rather than one per line.
    std::fflush(stdout);
    FDraining = false;
}

void TConsoleView::ShowStatusLine(const std::string& ALine, const std::vector<std::string>&) {
    std::fwrite(ALine.data(), 1, ALine.size(), stdout);
    std::fputc('\n', stdout);
}

void TConsoleView::ShowError(const std::string& ATitle, const std::string& AText) {
    ++FErrorsShown;
    // The lines queued before the error happened before it: on a terminal
    // they must not appear below it.
    Drain();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", ATitle.c_str(), AText.c_str());
    std::fflush(stderr);
}

int RunConsole(const std::string& AProgramFolder, const std::string& ASettingsFile) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // SIGUSR1 does not stop: it makes the relay queue try its deferred mail now.
    sigaddset(&stopSignals, SIGUSR1);
    // Blocked before the server makes its threads, so only the signal
    // descriptor below ever sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const TIdUniqueFd sigfd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!sigfd) {
        std::fprintf(stderr, "%s: signalfd: %s\n", TForm1::ApplicationTitle, std::strerror(errno));
        return 1;
    }

    int status = 0;
    {
        TConsoleView view;
        TForm1 form(view, AProgramFolder, ASettingsFile);
        form.FormCreate();
        view.Drain();
        if (view.ErrorsShown() > 0) {
            status = 1;
        } else {
            for (;;) {
                pollfd fds[2] = {{sigfd.get(), POLLIN, 0}, {view.WakeHandle(), POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (fds[1].revents) {
                    // A message's lines come in a burst from a thread that
                    // holds the pipeline lock; gathering them for a moment
                    // costs that thread one wake-up per burst instead of one
                    // per line. A stop signal ends the wait at once.
                    pollfd stop = {sigfd.get(), POLLIN, 0};
                    [[maybe_unused]] int ready = ::poll(&stop, 1, GatherMilliseconds);
                    view.Drain();
                }
                if (fds[0].revents) {
                    signalfd_siginfo info{};
                    [[maybe_unused]] ssize_t n = ::read(sigfd.get(), &info, sizeof info);
                    if (info.ssi_signo == SIGUSR1) {
                        form.RetryQueue();
                        continue;
                    }
                    break;
                }
            }
            if (form.ServerOffEnabled()) form.btnServerOffClick();
            view.Drain();
        }
        form.FormClose();
        // Lines that connection threads queued while the server went down.
        view.Drain();
    }
    return status;
}
