#pragma once
// The numbered socket errors users and logs see. Linux reports errno values and
// resolver codes; these are translated onto the fixed numbers and texts of the
// runtime's socket error table (10061 "Connection refused." and so on).
#include <string>

namespace Id {

constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEBADF = 10009;
constexpr int Id_WSAHOST_NOT_FOUND = 11001;

// Socket error number for an errno value. An errno the table does not know
// keeps its own value (which then has an empty text).
int SocketErrorFromErrno(int AErrno);

// Socket error number for a getaddrinfo() result code (EAI_*).
int SocketErrorFromResolver(int AEaiCode);

// The table's text for a socket error number; empty for a number not in it.
std::string SocketErrorText(int ANumber);

}  // namespace Id
