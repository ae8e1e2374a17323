#pragma once
// Starts and stops local release servers on request, for test programs that cannot hold one
// themselves: the Windows tests under Wine run against the Linux server over loopback. 127.0.0.1
// only. Requests (JSON, like the servers' own /__control):
//   POST   /servers   {"root": FOLDER, "release": true, "immutable": false, "createdAt": TICKS,
//                      "separateStorage": false, "assetUrlsOnStorage": false,
//                      "privateRepository": false, "digests": false, "anonymousLimit": 60,
//                      "certificate": PEM, "privateKey": PEM}   (ReleaseServerOptions)
//                     starts a server for FOLDER (a path of this machine) and answers
//                     {"id": N, "port": P}; 400 with the reason when it cannot
//   DELETE /servers/N stops server N: its port refuses connections once answered, the
//                     connections still open end in the background (204; 404 when none)
// The servers are controlled through their own /__control, /__requests and /__state. Those left
// running stop with the host.

#include <memory>

namespace veltra {

class ReleaseHost {
public:
    ReleaseHost();
    ~ReleaseHost();
    ReleaseHost(const ReleaseHost&) = delete;
    ReleaseHost& operator=(const ReleaseHost&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port) and serves on background threads.
    void Start(int port = 0);
    void Stop();
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltra
