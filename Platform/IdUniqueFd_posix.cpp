/*
 * Closes the owned descriptor on POSIX; resetting to the descriptor already held keeps it open.
 */
#include <unistd.h>

#include "Platform/IdUniqueFd.h"

void TIdUniqueFd::reset(int AFd) noexcept {
    if (FFd >= 0 && FFd != AFd) ::close(FFd);
    FFd = AFd;
}

bool TIdUniqueFd::close() noexcept {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
}
