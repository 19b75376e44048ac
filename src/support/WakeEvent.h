#pragma once
// A manual-reset event a thread can wait on with poll() next to a port or a
// socket: Signal makes the descriptor readable until Reset.
// Thread contract: Signal, Reset and IsSignalled are safe from any thread; the
// descriptor lives as long as the object.
namespace velmaro {

class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // False when the kernel could not give us an eventfd (descriptor limit).
    bool IsValid() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    void Signal();
    void Reset();
    bool IsSignalled() const;

private:
    int m_fd;
};

}  // namespace velmaro
