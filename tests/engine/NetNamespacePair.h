#pragma once
// Two network namespaces of the test's own, "near" and "far", joined by a veth
// pair: 192.0.2.1 on the near end, 192.0.2.2 on the far end (a documentation
// range, reachable nowhere else). Taking the far end down makes the far side
// vanish without a close: its packets, and the replies to ours, are dropped as
// on a pulled cable. The namespaces and the pair go away with the object.
// Needs root and iproute2's `ip`; Usable() is false (Problem() says why) where
// the kernel or the machine refuses.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmaro::test {

inline constexpr char kNearAddress[] = "192.0.2.1";
inline constexpr char kFarAddress[] = "192.0.2.2";

// The calling thread works in the named namespace until this object goes:
// sockets made meanwhile belong to it for their whole life, whichever thread
// uses them later.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        m_home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~InNamespace() {
        if (m_entered) setns(m_home, CLONE_NEWNET);
        if (m_home >= 0) close(m_home);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

    bool Entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

class NetNamespacePair {
public:
    NetNamespacePair()
        : m_near("velmaro-" + std::to_string(getpid()) + "-near"),
          m_far("velmaro-" + std::to_string(getpid()) + "-far") {
        const std::string near = " -n " + m_near + " ";
        const std::string far = " -n " + m_far + " ";
        if (!Run("ip netns add " + m_near) || !Run("ip netns add " + m_far)) {
            m_problem =
                "cannot create network namespaces (`ip netns add` failed: not root, "
                "no iproute2, or the kernel refuses new namespaces)";
            return;
        }
        m_created = true;
        if (!Run("ip" + near + "link add vnear type veth peer name vfar netns " + m_far) ||
            !Run("ip" + near + "addr add " + kNearAddress + "/24 dev vnear") ||
            !Run("ip" + far + "addr add " + kFarAddress + "/24 dev vfar") ||
            !Run("ip" + near + "link set lo up") || !Run("ip" + far + "link set lo up") ||
            !Run("ip" + near + "link set vnear up") || !Run("ip" + far + "link set vfar up")) {
            m_problem = "cannot set up a veth pair between the namespaces (no veth support?)";
        }
    }
    ~NetNamespacePair() {
        if (!m_created) return;
        Run("ip netns del " + m_near);
        Run("ip netns del " + m_far);
    }
    NetNamespacePair(const NetNamespacePair&) = delete;
    NetNamespacePair& operator=(const NetNamespacePair&) = delete;

    bool Usable() const { return m_problem.empty(); }
    const std::string& Problem() const { return m_problem; }
    const std::string& Near() const { return m_near; }
    const std::string& Far() const { return m_far; }

    // The far end of the pair goes down: from now on nothing passes either
    // way, and neither side is told. An ioctl from inside the far namespace,
    // so no process is started while the test's threads run.
    bool TakeFarEndDown() const {
        InNamespace inFar(m_far);
        if (!inFar.Entered()) return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "vfar", IFNAMSIZ - 1);
        bool done = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        if (done) {
            request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
            done = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        close(fd);
        return done;
    }

private:
    static bool Run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string m_near;
    std::string m_far;
    bool m_created = false;
    std::string m_problem;
};

}  // namespace velmaro::test
