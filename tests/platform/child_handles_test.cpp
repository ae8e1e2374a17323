// A started program inherits its standard streams and nothing else of ours. A handle it holds
// by accident keeps a pipe of ours open: a reader waiting for the end of another child's output
// would wait as long as this program runs (a download's reader stayed stuck after its child was
// killed, because a child started at the same moment held the pipe).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/inheritable_pipe.h"
#include "support/latch.h"
#include "support/subprocess.h"

namespace veltra::platform {
namespace {

TEST(Processes, AChildInheritsOnlyItsOwnStandardStreams) {
    test::InheritablePipe stray;
    test::Subprocess child(
        {test::Program(test::BinDir(), "veltra_stub_program"), "--talk", "hang"});
    ASSERT_TRUE(child.WaitForOutput("ready"));
    stray.CloseWriteEnd();
    EXPECT_TRUE(stray.ReaderSeesEnd(std::chrono::seconds(30)))
        << "the running child holds a handle it was not given";
}

// Two children started at once from two threads (the moment each one's pipes are open while the
// other starts): ending one brings its output to its end while the other still runs.
TEST(Processes, EndingOneOfTwoChildrenStartedAtOnceEndsItsOutput) {
    std::optional<test::Subprocess> first, second;
    {
        test::Latch start(2);
        std::jthread a([&] {
            start.arrive_and_wait();
            first.emplace(std::vector<std::string>{
                test::Program(test::BinDir(), "veltra_stub_program"), "--talk", "hang"});
        });
        std::jthread b([&] {
            start.arrive_and_wait();
            second.emplace(std::vector<std::string>{
                test::Program(test::BinDir(), "veltra_stub_program"), "--talk", "hang"});
        });
    }
    ASSERT_TRUE(first->WaitForOutput("ready"));
    ASSERT_TRUE(second->WaitForOutput("ready"));
    first->Kill();
    EXPECT_TRUE(first->EndsWithin(std::chrono::seconds(30)))
        << "the other child holds this one's output open";
    second->Kill();
    EXPECT_TRUE(second->EndsWithin(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace veltra::platform
