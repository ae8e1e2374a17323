// A stand-in for the game engine (or for a runner such as wine) that tests install under any name,
// e.g. bin_x64/gamehost.exe. Started with any arguments, it writes "<its own path>.args": its
// working folder on the first line, then each argument framed as "[arg]" on a line of its own
// (blanks at either end would show). The file is written under a scratch name and renamed, so a
// reader never sees half of one. Exits with 0, or 1 when the record cannot be written.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
    using namespace veltra::platform;
    const std::string self = ExecutablePath();
    if (self.empty()) return 1;
    const std::string record = self + ".args";
    const std::string scratch = record + ".part";
    {
        std::ofstream file(PathFromUtf8(scratch), std::ios::binary);
        file << PathToUtf8(std::filesystem::current_path()) << "\n";
        for (int i = 1; i < argc; ++i) file << "[" << argv[i] << "]\n";
        if (!file) return 1;
    }
    RenameReplace(scratch, record);
    return 0;
}
