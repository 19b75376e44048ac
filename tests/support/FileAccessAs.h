#pragma once
// Linux checks file access against the thread's own file-system user id,
// which setfsuid changes for the calling thread alone; root's override of
// file modes goes with it and comes back when it is set to 0 again. Lets a
// test running as root see what an ordinary user would be refused.
#include <sys/fsuid.h>
#include <sys/types.h>

namespace velmaro::test {

inline constexpr uid_t kNobody = 65534;

class FileAccessAs {
public:
    explicit FileAccessAs(uid_t user) {
        setfsuid(user);
        m_switched = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == user;
    }
    ~FileAccessAs() { setfsuid(0); }
    FileAccessAs(const FileAccessAs&) = delete;
    FileAccessAs& operator=(const FileAccessAs&) = delete;
    bool Switched() const { return m_switched; }

private:
    bool m_switched = false;
};

}  // namespace velmaro::test
