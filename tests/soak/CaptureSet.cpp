/*
 * Checks the relay's capture files against the streams the soak sent. RelayArguments gives the
 * relay one path per stream. Renew and DeleteFiles clear the files between windows, and
 * RemoveFolder clears the folder. Holds polls a file until its size and bytes agree with what was
 * sent, or until kAppendBound runs out.
 */
#include "CaptureSet.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmaro::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The relay appends a block after it has passed it on: its last append may
// come a moment after the bytes arrived at the far end.
constexpr auto kAppendBound = 10s;

// Compares the file's bytes with the last `size` of the first `length` bytes of `sent`, so size
// must not exceed length. For example, with length 1000 and size 300, file byte 0 is checked
// against stream offset 700. A file that ends early leaves offset short of length and fails.
bool TailMatches(const std::string& path, const ByteStream& sent, uint64_t length, uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(1 << 20);
    uint64_t offset = length - size;
    while (in && offset < length) {
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const auto count = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < count; ++i) {
            if (static_cast<uint8_t>(bytes[i]) != sent.At(offset + i)) return false;
        }
        offset += count;
    }
    return offset == length;
}

}  // namespace

// The overload without an error_code throws if the folder cannot be made.
CaptureSet::CaptureSet(std::string folder) : m_folder(std::move(folder)) {
    fs::create_directories(m_folder);
}

std::vector<std::string> CaptureSet::RelayArguments() const {
    std::vector<std::string> arguments;
    // Gives "--capture" and "name=path" for each stream, in kStreams order.
    for (size_t stream = 0; stream < kStreams.size(); ++stream) {
        arguments.push_back("--capture");
        arguments.push_back(std::string(kStreams[stream]) + "=" + Path(stream));
    }
    return arguments;
}

bool CaptureSet::Renew() {
    std::error_code error;
    // Failure here is not returned directly; the is_directory check below decides the result.
    fs::create_directories(m_folder, error);
    DeleteFiles();
    return fs::is_directory(m_folder);
}

void CaptureSet::DeleteFiles() {
    std::error_code ignored;
    for (size_t stream = 0; stream < kStreams.size(); ++stream) fs::remove(Path(stream), ignored);
}

bool CaptureSet::RemoveFolder() {
    // There is no pause between tries. The loop stops once the folder is gone after a removal, or
    // after 1000 tries.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
        if (!fs::exists(m_folder)) return true;
    }
    return false;
}

bool CaptureSet::Holds(size_t stream, const ByteStream& sent, uint64_t length, bool tailOnly,
                       uint64_t& captured) const {
    const auto giveUp = std::chrono::steady_clock::now() + kAppendBound;
    for (;;) {
        std::error_code error;
        const uint64_t size = fs::file_size(Path(stream), error);
        // A missing file reads as 0 captured.
        captured = error ? 0 : size;
        // Bytes kept flowing after the file was deleted, so it comes back.
        const bool settled = !error && (tailOnly ? size <= length : size == length);
        if (settled && TailMatches(Path(stream), sent, length, size)) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// For example, stream 1 gives "<folder>/net-tx.dat".
std::string CaptureSet::Path(size_t stream) const {
    return m_folder + "/" + kStreams[stream] + ".dat";
}

}  // namespace velmaro::soak
