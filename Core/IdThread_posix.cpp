#include <pthread.h>

#include "Core/IdThread.h"

void TIdThread::SetOSThreadName() {
    // Linux limits thread names to 15 bytes; the name is for debuggers only.
    std::string name = FName.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}
