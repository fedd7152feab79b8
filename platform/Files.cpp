/*
 * Reads a whole file through a stream, and replaces a file by writing a uniquely named sibling,
 * syncing it and renaming it over the target.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform {

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the six X's in place and creates the file, so a later rename has a real
    // file to move; fchmod below then sets the wanted mode.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        // A failed or zero-length write stops the loop; the short count then fails the check
        // below.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bool ok = done == content.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    // The descriptor is closed whatever happened, and a failing close also fails the write.
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

}  // namespace platform
