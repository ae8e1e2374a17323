#pragma once
// Where the bytes of one asset go. The engine's one transfer loop drives a sink through every
// attempt of a whole file or of one part of a large file:
//
//   held = sink.Held()            before each attempt: the request asks for bytes from `held` on
//   sink.Restart()                the server answered from byte 0 after all (200 to a range)
//   sink.Write(block) ...         the next bytes, in order; never beyond the asset's size
//   sink.EndAttempt()             the attempt is over, whole body or not (what arrived is kept)
//   sink.Complete()               every byte has arrived: the final check; a throw fails the
//                                 attempt and the next one starts again from Held()
//
// A sink that checks a digest as the bytes go by feeds the held bytes into it in Held() (they
// are on disk already) and every written block in Write(), and compares in Complete(), before
// the file is taken as good.

#include <cstdint>
#include <span>
#include <stdexcept>

namespace veltra::download {

// The run is stopping: not a failed attempt.
class TransferStopped : public std::runtime_error {
public:
    TransferStopped() : std::runtime_error("The transfer was stopped.") {}
};

// The bytes of an asset do not have the SHA-256 the release gives for it: the attempt fails and
// its bytes are dropped, so the next one starts the transfer over.
class DigestMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TransferSink {
public:
    virtual ~TransferSink() = default;
    virtual std::int64_t Held() = 0;
    virtual void Restart() = 0;
    virtual void Write(std::span<const std::byte> block) = 0;
    virtual void EndAttempt() = 0;
    virtual void Complete() = 0;
};

}  // namespace veltra::download
