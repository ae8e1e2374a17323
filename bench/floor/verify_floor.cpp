// veltra-bench-verify-floor: the least work a validation of small files can do, as a yardstick for
// `veltra verify`: for each file stat (it exists, its size and modification time are the expected
// ones), open, pread of its last 64 KiB window (the whole file when it is smaller), XXH3-64 of the
// window compared with the expected digest; 8 threads take files from a shared counter. Nothing
// of the launcher's own code is used.
//
//   veltra-bench-verify-floor MANIFEST [THREADS]
//
// MANIFEST holds one file per line: "path<TAB>size<TAB>mtime seconds<TAB>16 hex digest".
// Prints "files=N valid=V seconds=S".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Expected {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t digest = 0;
};

constexpr std::int64_t kWindow = 65536;

bool Check(const Expected& e, std::vector<unsigned char>& buffer) {
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size != e.size || st.st_mtim.tv_sec != e.mtime || st.st_mtim.tv_nsec != 0)
        return false;
    const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::int64_t n = std::min(e.size, kWindow);
    const ssize_t got = ::pread(fd, buffer.data(), static_cast<std::size_t>(n), e.size - n);
    ::close(fd);
    if (got != n) return false;
    return XXH3_64bits(buffer.data(), static_cast<std::size_t>(n)) == e.digest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: veltra-bench-verify-floor MANIFEST [THREADS]\n");
        return 2;
    }
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8;
    std::vector<Expected> files;
    {
        std::ifstream in(argv[1]);
        std::string line;
        while (std::getline(in, line)) {
            Expected e;
            const auto a = line.find('\t');
            const auto b = line.find('\t', a + 1);
            const auto c = line.find('\t', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos)
                continue;
            e.path = line.substr(0, a);
            e.size = std::stoll(line.substr(a + 1, b - a - 1));
            e.mtime = std::stoll(line.substr(b + 1, c - b - 1));
            e.digest = std::stoull(line.substr(c + 1), nullptr, 16);
            files.push_back(std::move(e));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> valid{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(threads, 1U); ++t)
        pool.emplace_back([&] {
            std::vector<unsigned char> buffer(kWindow);
            std::size_t mine = 0;
            for (std::size_t i; (i = next++) < files.size();)
                if (Check(files[i], buffer)) ++mine;
            valid += mine;
        });
    for (auto& t : pool) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files=%zu valid=%zu seconds=%.3f\n", files.size(), valid.load(), seconds);
    return valid == files.size() ? 0 : 1;
}
