// The readiness set that the completion pool's threads wait on, held to the
// same rules whichever the build chose (epoll, or poll with a leading
// thread): each readiness goes to one waiting thread, once, until the
// descriptor is watched again; wake-ups count; a descriptor watched or
// removed while a thread waits is seen at once; many descriptors, far past
// what select could hold, each get their turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/posix/readiness_set.h"

namespace simwire::platform::posix {
namespace {

using namespace std::chrono_literals;

// Both ends of a connected stream socket pair, closed at the end of the scope
// unless a test closed one itself.
struct SocketPair {
    int mine = -1;
    int peer = -1;

    SocketPair() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
            mine = ends[0];
            peer = ends[1];
        }
    }
    ~SocketPair() {
        close_mine();
        if (peer >= 0)
            close(peer);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    SocketPair(SocketPair&& other) noexcept : mine(other.mine), peer(other.peer) {
        other.mine = other.peer = -1;
    }

    bool valid() const { return mine >= 0 && peer >= 0; }
    void close_mine() {
        if (mine >= 0)
            close(mine);
        mine = -1;
    }
    void peer_sends() { ASSERT_EQ(send(peer, "x", 1, 0), 1); }
};

constexpr Interest kRead{true, false};
constexpr Interest kWrite{false, true};
constexpr Interest kNothing{false, false};

// What one wait gave: readiness, a wake-up, or nothing within the time (the
// wait was then ended with a wake-up of the test's own).
struct WaitOutcome {
    enum Kind { kReady, kWoken, kStillWaiting } kind;
    Readiness readiness;
};

std::future<WaitOutcome> start_wait(ReadinessSet& set) {
    return std::async(std::launch::async, [&set] {
        Readiness readiness;
        const bool ready = set.wait(&readiness);
        return WaitOutcome{ready ? WaitOutcome::kReady : WaitOutcome::kWoken, readiness};
    });
}

WaitOutcome finish_wait(ReadinessSet& set, std::future<WaitOutcome>& wait,
                        std::chrono::milliseconds limit) {
    if (wait.wait_for(limit) == std::future_status::ready)
        return wait.get();
    set.wake();
    WaitOutcome outcome = wait.get();
    if (outcome.kind == WaitOutcome::kWoken)
        outcome.kind = WaitOutcome::kStillWaiting;
    return outcome;
}

WaitOutcome wait_within(ReadinessSet& set, std::chrono::milliseconds limit) {
    std::future<WaitOutcome> wait = start_wait(set);
    return finish_wait(set, wait, limit);
}

// Whether `fd` turns readable within `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(limit.count())) == 1;
}

class ReadinessSetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(set_.start_error(), 0u); }

    // A pair whose own end is in the set under `id`.
    SocketPair joined(uint64_t id) {
        SocketPair pair;
        EXPECT_TRUE(pair.valid());
        EXPECT_EQ(set_.add(pair.mine, id), 0);
        return pair;
    }

    ReadinessSet set_;
};

TEST_F(ReadinessSetTest, WakeUpsCountAndEachEndsOneWait) {
    EXPECT_FALSE(set_.has_ready());
    set_.wake();
    set_.wake();
    EXPECT_TRUE(set_.has_ready());
    EXPECT_EQ(wait_within(set_, 5s).kind, WaitOutcome::kWoken);
    EXPECT_EQ(wait_within(set_, 5s).kind, WaitOutcome::kWoken);
    EXPECT_FALSE(set_.has_ready());
    EXPECT_EQ(wait_within(set_, 100ms).kind, WaitOutcome::kStillWaiting);
}

TEST_F(ReadinessSetTest, AWakeUpEndsAWaitInProgress) {
    SocketPair idle = joined(1);
    ASSERT_EQ(set_.watch(idle.mine, 1, kRead), 0);
    std::future<WaitOutcome> wait = start_wait(set_);
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    set_.wake();
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wait.get().kind, WaitOutcome::kWoken);
}

// Reported once, for what it was watched for; then not again, though its
// byte is still there, until it is watched again.
TEST_F(ReadinessSetTest, AReadinessIsReportedOnceUntilWatchedAgain) {
    SocketPair pair = joined(7);
    pair.peer_sends();
    EXPECT_EQ(wait_within(set_, 100ms).kind, WaitOutcome::kStillWaiting) << "not watched yet";
    ASSERT_EQ(set_.watch(pair.mine, 7, kRead), 0);
    EXPECT_TRUE(set_.has_ready());
    const WaitOutcome first = wait_within(set_, 5s);
    ASSERT_EQ(first.kind, WaitOutcome::kReady);
    EXPECT_EQ(first.readiness.id, 7u);
    EXPECT_TRUE(first.readiness.readable);
    EXPECT_FALSE(first.readiness.writable) << "it was not watched for writing";
    EXPECT_FALSE(first.readiness.broken);
    EXPECT_EQ(wait_within(set_, 100ms).kind, WaitOutcome::kStillWaiting);
    ASSERT_EQ(set_.watch(pair.mine, 7, kRead), 0);
    const WaitOutcome again = wait_within(set_, 5s);
    ASSERT_EQ(again.kind, WaitOutcome::kReady);
    EXPECT_EQ(again.readiness.id, 7u);
}

TEST_F(ReadinessSetTest, ADescriptorWatchedForNothingIsNotReported) {
    SocketPair pair = joined(3);
    ASSERT_EQ(set_.watch(pair.mine, 3, kRead), 0);
    ASSERT_EQ(set_.watch(pair.mine, 3, kNothing), 0);
    pair.peer_sends();
    EXPECT_FALSE(set_.has_ready());
    EXPECT_EQ(wait_within(set_, 100ms).kind, WaitOutcome::kStillWaiting);
}

// The thread already waits when the descriptor is watched, or when its peer
// sends: either way the wait sees it.
TEST_F(ReadinessSetTest, AWatchThatBeginsDuringAWaitIsSeen) {
    struct Case {
        const char* name;
        bool send_first;
    } cases[] = {{"bytes there before the watch", true}, {"bytes after the watch", false}};
    uint64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair = joined(++id);
        if (c.send_first)
            pair.peer_sends();
        std::future<WaitOutcome> wait = start_wait(set_);
        EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
        ASSERT_EQ(set_.watch(pair.mine, id, kRead), 0);
        if (!c.send_first) {
            std::this_thread::sleep_for(20ms);
            pair.peer_sends();
        }
        const WaitOutcome outcome = finish_wait(set_, wait, 5s);
        ASSERT_EQ(outcome.kind, WaitOutcome::kReady);
        EXPECT_EQ(outcome.readiness.id, id);
        EXPECT_TRUE(outcome.readiness.readable);
    }
}

// A write-watched socket is ready at once; a socket whose peer has gone is
// reported (as readable, as broken, or both) to a read watch, so that the
// pending read runs and learns of the end.
TEST_F(ReadinessSetTest, ReportsWritableAndAPeerThatHasGone) {
    SocketPair writable = joined(1);
    ASSERT_EQ(set_.watch(writable.mine, 1, kWrite), 0);
    const WaitOutcome write = wait_within(set_, 5s);
    ASSERT_EQ(write.kind, WaitOutcome::kReady);
    EXPECT_EQ(write.readiness.id, 1u);
    EXPECT_TRUE(write.readiness.writable);
    EXPECT_FALSE(write.readiness.readable);

    SocketPair gone = joined(2);
    close(gone.peer);
    gone.peer = -1;
    ASSERT_EQ(set_.watch(gone.mine, 2, kRead), 0);
    const WaitOutcome end = wait_within(set_, 5s);
    ASSERT_EQ(end.kind, WaitOutcome::kReady);
    EXPECT_EQ(end.readiness.id, 2u);
    EXPECT_TRUE(end.readiness.readable || end.readiness.broken);
}

// A descriptor that leaves the set and is closed while a thread waits on it:
// the close takes effect at once (its peer sees the end of the stream), and
// the wait never reports it.
TEST_F(ReadinessSetTest, ADescriptorClosedWhileAThreadWaitsOnItIsReleased) {
    SocketPair pair = joined(5);
    ASSERT_EQ(set_.watch(pair.mine, 5, kRead), 0);
    std::future<WaitOutcome> wait = start_wait(set_);
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    set_.remove(pair.mine, 5);
    pair.close_mine();
    EXPECT_TRUE(readable_within(pair.peer, 5s)) << "the peer never saw the close";
    char byte;
    EXPECT_EQ(recv(pair.peer, &byte, 1, 0), 0);
    EXPECT_EQ(finish_wait(set_, wait, 100ms).kind, WaitOutcome::kStillWaiting);
}

// More descriptors than select could ever hold, their numbers past
// FD_SETSIZE, all watched, all ready at once, with several threads waiting:
// each is reported exactly once.
TEST_F(ReadinessSetTest, ManyDescriptorsPastFdSetSizeEachReportedOnce) {
    constexpr size_t kPairs = FD_SETSIZE + 100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 2 * kPairs + 64;
    if (limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
        if (raised.rlim_cur < needed || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "this process may not open " << needed << " descriptors";
    }
    std::vector<SocketPair> pairs;
    pairs.reserve(kPairs);
    int highest = -1;
    for (size_t i = 0; i < kPairs; ++i) {
        pairs.push_back(joined(i + 1));
        ASSERT_TRUE(pairs.back().valid());
        highest = std::max(highest, pairs.back().mine);
        ASSERT_EQ(set_.watch(pairs.back().mine, i + 1, kRead), 0);
    }
    EXPECT_GE(highest, FD_SETSIZE);
    for (SocketPair& pair : pairs)
        pair.peer_sends();

    constexpr int kThreads = 3;
    std::vector<std::future<std::vector<uint64_t>>> waiters;
    std::atomic<size_t> reported{0};
    for (int t = 0; t < kThreads; ++t) {
        waiters.push_back(std::async(std::launch::async, [this, &reported] {
            std::vector<uint64_t> ids;
            Readiness readiness;
            while (set_.wait(&readiness)) {
                ids.push_back(readiness.id);
                ++reported;
            }
            return ids;
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reported < kPairs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms); // time for a second report, were there one
    for (int t = 0; t < kThreads; ++t)
        set_.wake();
    std::multiset<uint64_t> ids;
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
        for (uint64_t id : waiter.get())
            ids.insert(id);
    }
    EXPECT_EQ(ids.size(), kPairs);
    for (uint64_t id = 1; id <= kPairs; ++id)
        EXPECT_EQ(ids.count(id), 1u) << "id " << id;
}

} // namespace
} // namespace simwire::platform::posix
