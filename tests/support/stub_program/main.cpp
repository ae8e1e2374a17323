// A stand-in for a program the launcher starts (the game engine): writes its working folder and
// its arguments, one per line, to the file named by its first argument. It writes a scratch file
// and renames it, so a reader never sees half of it.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
    using namespace veltra::platform;
    if (argc < 2) return 2;
    const std::string out = argv[1];
    const std::string scratch = out + ".part";
    {
        std::ofstream file(PathFromUtf8(scratch), std::ios::binary);
        file << PathToUtf8(std::filesystem::current_path()) << "\n";
        for (int i = 2; i < argc; ++i) file << argv[i] << "\n";
        if (!file) return 1;
    }
    RenameReplace(scratch, out);
    return 0;
}
