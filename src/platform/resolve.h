// Turning a gateway's host name into an IPv4 address.
#pragma once

namespace brenvik::platform {

// Resolves host (a name or a dotted IPv4 address) to its first IPv4 address, written in
// dotted-decimal form into dotted. False when the name has no IPv4 address or cannot be looked
// up. May block for as long as the system's resolver takes.
bool ResolveIpv4(const char* host, char (&dotted)[16]);

}  // namespace brenvik::platform
