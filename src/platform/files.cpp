/*
 * Writes a file's whole new contents through a temporary file, so the file is never seen
 * half-written.
 */
#include "platform/platform.h"

namespace veltra::platform {

void ReplaceFileWith(const std::string& path, std::span<const std::byte> bytes,
                     const std::string& temp) {
    {
        File out(temp, OpenMode::CreateTruncate);
        out.WriteAt(0, bytes);
        out.Flush();
        out.Close();
    }
    // The inner block has already closed the temporary file before it is renamed.
    RenameReplace(temp, path);
}

}  // namespace veltra::platform
