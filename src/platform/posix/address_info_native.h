// getaddrinfo and the IPv4 address types, from the POSIX headers that declare them.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
