#include "support/CaptureFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/SystemError.h"

namespace velmaro {
namespace {

// The user's umask decides the final mode, as for any file they save.
constexpr mode_t kCaptureMode = 0666;

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// Opens the capture for writing, or returns -1 with errno set; `refusal` is
// set (and errno is 0) when the path names something other than a regular
// file. O_NONBLOCK: a FIFO at the path would otherwise block the open until
// a reader comes, holding the relay thread (and its locks) for ever; a
// device could block or change state. Only regular files are written.
int OpenCapture(const Text& path, int extraFlags, Text* refusal) {
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags;
    // O_NOFOLLOW guards the last component only: a folder on the way that is
    // swapped for a link while the capture runs would still be followed.
    // openat2 refuses a link anywhere in the path.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = kCaptureMode;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd;
    do {
        fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOSYS) {
        // Kernels before 5.6 have no openat2.
        do {
            fd = open(path.c_str(), flags, kCaptureMode);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        // A FIFO with no reader refuses a non-blocking writer with ENXIO.
        if (errno == ENXIO) {
            *refusal = path + ": a FIFO or device, not a regular file";
            errno = 0;
        }
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const mode_t mode = info.st_mode;
        close(fd);
        *refusal = path + ": " + KindOf(mode) + ", not a regular file";
        errno = 0;
        return -1;
    }
    // Regular files never block; writes then wait for the disk as usual.
    return fd;
}

}  // namespace

int32_t AppendCapture(const Text& path, const void* data, int32_t length, Text* refusal) {
    Text refused;
    const int fd = OpenCapture(path, O_APPEND, &refused);
    if (fd < 0) {
        if (refusal != nullptr) *refusal = refused;
        return 0;
    }
    // O_APPEND makes each write land at the end at that moment, so two streams
    // sharing one file never overwrite each other.
    const auto* next = static_cast<const uint8_t*>(data);
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    bool whole = true;
    while (left > 0) {
        const ssize_t written = write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            whole = false;  // disk full, quota, I/O error: the rest is lost
            break;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    close(fd);
    return whole ? 1 : 0;
}

int32_t CreateCaptureFile(const Text& path, Text* error) {
    Text refused;
    const int fd = OpenCapture(path, O_TRUNC, &refused);
    if (fd < 0) {
        const int saved = errno;
        if (error != nullptr)
            *error = refused.empty() ? path + ": " + DescribeErrno(saved) : refused;
        return 0;
    }
    close(fd);
    return 1;
}

int OpenCaptureDescriptor(const Text& path, bool empty, Text& error) {
    Text refused;
    const int fd = OpenCapture(path, empty ? O_TRUNC : O_APPEND, &refused);
    if (fd < 0) {
        const int saved = errno;
        error = refused.empty() ? path + ": " + DescribeErrno(saved) : refused;
    }
    return fd;
}

bool ResolveCapturePath(const Text& chosen, Text& resolved, Text& error) {
    if (chosen.empty()) {
        error = "No capture file was given";
        return false;
    }
    const size_t slash = chosen.find_last_of('/');
    const Text folder =
        slash == Text::npos ? Text(".") : (slash == 0 ? Text("/") : chosen.substr(0, slash));
    const Text name = slash == Text::npos ? chosen : chosen.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = chosen + ": " + DescribeErrno(EISDIR);
        return false;
    }
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) == nullptr) {
        const int saved = errno;
        error = folder + ": " + DescribeErrno(saved);
        return false;
    }
    Text joined = buffer;
    if (joined != "/") joined += '/';
    joined += name;
    // A file the user picked that is itself a link is followed now, once.
    struct stat info {};
    if (lstat(joined.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (realpath(joined.c_str(), buffer) == nullptr) {
            const int saved = errno;
            error = joined + ": " + DescribeErrno(saved);
            return false;
        }
        joined = buffer;
    }
    if (stat(joined.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = joined + ": " + DescribeErrno(EISDIR);
        return false;
    }
    resolved = joined;
    return true;
}

}  // namespace velmaro
