#pragma once
// A folder mounted read-only over itself, since file modes do not keep root
// out; unmounted with the object. Ready() is false where the test may not
// mount (no CAP_SYS_ADMIN), and such a test skips its read-only case.
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <utility>

namespace velmaro::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : m_path(std::move(path)) {
        mkdir(m_path.c_str(), 0755);
        m_mounted = mount(m_path.c_str(), m_path.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (m_mounted) {
            m_readOnly = mount(nullptr, m_path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                               nullptr) == 0;
        }
    }
    ~ReadOnlyFolder() {
        if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool Ready() const { return m_readOnly; }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    bool m_mounted = false;
    bool m_readOnly = false;
};

}  // namespace velmaro::test
