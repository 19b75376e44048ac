/*
 * Picks a dotted IPv4 address for the machine: first a non-loopback answer from resolving the host
 * name, then a non-loopback address of an interface that is up, and last the first resolver
 * answer, loopback or not.
 */
#include "support/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/DottedAddress.h"

namespace velmaro {
namespace {

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

Text Dotted(const in_addr& address) { return FormatDottedAddress(ntohl(address.s_addr)); }

Text FirstUpInterfaceAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return Text();
    Text found;
    // Stops at the first match, because found is no longer empty.
    for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (!IsLoopback(address)) found = Dotted(address);
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

LocalAddressLookup LookUpLocalAddress() {
    LocalAddressLookup result;
    char name[256] = {};
    // Passing one byte less keeps the zero-filled array terminated even when the name is cut
    // short.
    if (gethostname(name, sizeof name - 1) != 0) {
        result.failure = LocalAddressLookup::HostName;
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answers = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answers) != 0 || answers == nullptr) {
        result.failure = LocalAddressLookup::Lookup;
        return result;
    }
    // The addresses are copied out so that the answer list is freed before any return below.
    std::vector<in_addr> addresses;
    for (addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr);
    }
    freeaddrinfo(answers);
    for (const in_addr& address : addresses) {
        if (!IsLoopback(address)) {
            result.address = Dotted(address);
            return result;
        }
    }
    result.address = FirstUpInterfaceAddress();
    // Each answer added one entry and there was at least one answer, so front() exists.
    if (result.address.empty()) result.address = Dotted(addresses.front());
    return result;
}

}  // namespace velmaro
