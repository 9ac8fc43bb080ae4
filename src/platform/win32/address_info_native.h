// getaddrinfo and the IPv4 address types, from Winsock's headers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
