#pragma once
// The command line of the local release server, shared by veltra-release-server and
// veltra-publish serve.

#include <string>
#include <vector>

namespace veltra {

// Parses the server's options (see the usage text), serves until a stop request and returns the
// process exit code. `root`, when not empty, is the release folder (--root is then refused).
int RunReleaseServerCommand(std::vector<std::string> args, const std::string& root, const char* program);

// The usage text of the options.
const char* ReleaseServerUsage();

}  // namespace veltra
