#pragma once
// The relay's four capture files in one folder of the soak's, which the soak
// deletes, or removes with the folder, while the relay writes to them.
#include <array>
#include <string>
#include <vector>

#include "ByteStream.h"

namespace velmaro::soak {

enum class CaptureFault { None, FileDeleted, FolderRemoved };

class CaptureSet {
public:
    static constexpr std::array<const char*, 4> kStreams = {"serial-rx", "net-tx", "net-rx",
                                                            "serial-tx"};

    explicit CaptureSet(std::string folder);

    // The relay's --capture options.
    std::vector<std::string> RelayArguments() const;
    // Between two windows, while nothing flows: the folder is there and the
    // files are gone, so each holds exactly the next window's stream.
    bool Renew();
    void DeleteFiles();
    // The files and the folder; the relay may create a file again between
    // the two, so this goes on until the folder stays gone (bounded).
    bool RemoveFolder();

    // Whether the file of `stream` (an index into kStreams) holds the
    // `length` bytes of `sent` from offset 0, or, after the file was deleted
    // mid-window, the last bytes of them (the file has come back since).
    // Waits a little for the relay's last append. `captured` is set to the
    // file's size.
    bool Holds(size_t stream, const ByteStream& sent, uint64_t length, bool tailOnly,
               uint64_t& captured) const;

private:
    std::string Path(size_t stream) const;

    std::string m_folder;
};

}  // namespace velmaro::soak
