#pragma once
// The machine's own IPv4 address, as the default for both address fields.
// Debian resolves the host name to 127.0.1.1, which no peer can reach, so a
// loopback answer is passed over when anything better exists.
#include "support/Types.h"

namespace velmaro {

struct LocalAddressLookup {
    enum Failure { None, HostName, Lookup };
    Failure failure = None;
    Text address;  // dotted decimal; empty when failure != None
};

// First non-loopback IPv4 address of the host name's lookup; else the first
// non-loopback IPv4 address of an interface that is up; else the lookup's
// first address. Blocks for as long as the resolver takes.
LocalAddressLookup LookUpLocalAddress();

}  // namespace velmaro
