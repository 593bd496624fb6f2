// Locks and events with the semantics the client was written against.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace simwire {
namespace {

using namespace std::chrono_literals;
using platform::EventHandle;

// ---------------------------------------------------------------------------
// Lock.

TEST(LockTest, TheHolderMayEnterAgain) {
    // The main thread enters twice and leaves once, so the lock must count entries per holder: a
    // non-recursive lock would hang on the second enter, and one that forgot the count would let
    // the other thread in early.
    platform::Lock lock;
    lock.enter();
    lock.enter();
    lock.leave();
    // Still held once: another thread must wait until the last leave.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        platform::LockGuard guard(lock);
        entered = true;
    });
    // Gives the other thread time to reach the lock, so that a lock released too soon shows up as
    // `entered` being true.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load());
    // The second leave balances the second enter. Until it happens the other thread cannot finish,
    // so the join has to come after it.
    lock.leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(LockTest, OneThreadAtATime) {
    platform::Lock lock;
    long counter = 0; // plain on purpose: only the lock keeps the threads apart
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                platform::LockGuard guard(lock);
                // The nested guard makes the inner leave happen while the outer guard still holds
                // the lock. If that leave freed the lock, increments could overlap and the total
                // fall short of 4 * 20000 = 80000.
                platform::LockGuard again(lock);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

// ---------------------------------------------------------------------------
// Events.

// Threads that each wait once on an event and count themselves out.
class Waiters {
public:
    // The threads capture `this`, so the object has to stay where it was built until they are
    // joined. The handle is captured by value.
    Waiters(EventHandle event, int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, event] {
                // Counted just before the wait, so `started_` alone does not prove a thread is
                // blocked; the sleep at the end of the constructor covers that gap.
                ++started_;
                // The ten second limit turns a missing set into a counted timeout instead of a
                // test that hangs.
                if (platform::event_wait_for(event, 10000))
                    ++released_;
                else
                    ++timed_out_;
            });
        }
        while (started_.load() < count)
            std::this_thread::yield();
        std::this_thread::sleep_for(50ms); // all of them inside the wait
    }
    // Destroying a joinable std::thread ends the process, and the threads use the counters, so
    // they are joined before any member goes away.
    ~Waiters() { join(); }
    void join() {
        for (std::thread& thread : threads_) {
            // Lets a test call join() itself and the destructor call it again without harm.
            if (thread.joinable())
                thread.join();
        }
    }
    // The released count once it has stayed the same for a while.
    int released_after_settling() {
        // A fixed pause, long enough for a waiter released by mistake to be counted as well.
        std::this_thread::sleep_for(100ms);
        return released_.load();
    }
    int timed_out() const { return timed_out_.load(); }

private:
    std::vector<std::thread> threads_;
    std::atomic<int> started_{0};
    std::atomic<int> released_{0};
    std::atomic<int> timed_out_{0};
};

TEST(EventTest, AutoResetCollapsesSetsMadeBeforeAWait) {
    EventHandle event = platform::event_create(false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(platform::event_set(event));
    EXPECT_TRUE(platform::event_set(event));
    // A timeout of 0 only polls. This wait takes the single signal that the two sets left behind,
    // so the next wait must time out.
    EXPECT_TRUE(platform::event_wait_for(event, 0));
    EXPECT_FALSE(platform::event_wait_for(event, 50)) << "two sets were kept as two";
    platform::event_close(event);
}

TEST(EventTest, AutoResetReleasesOneWaiterPerSet) {
    EventHandle event = platform::event_create(false, false);
    Waiters waiters(event, 3);
    platform::event_set(event);
    EXPECT_EQ(waiters.released_after_settling(), 1);
    // Each set that finds a thread waiting releases it, however fast they come.
    platform::event_set(event);
    // No pause between the two sets: the second must go to the other waiter even if the first one
    // released has not run yet. If they collapsed into one signal, the count would be 2 instead of
    // 1 + 2 = 3.
    platform::event_set(event);
    EXPECT_EQ(waiters.released_after_settling(), 3);
    // The timeout count is final only once every thread has ended.
    waiters.join();
    EXPECT_EQ(waiters.timed_out(), 0);
    EXPECT_FALSE(platform::event_wait_for(event, 0))
        << "a set given to a waiter also signalled the event";
    platform::event_close(event);
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSetUntilReset) {
    EventHandle event = platform::event_create(true, false);
    Waiters waiters(event, 3);
    platform::event_set(event);
    EXPECT_EQ(waiters.released_after_settling(), 3);
    // Has no time limit, so it would hang if releasing the waiters had used up the signal. The
    // poll after it shows that this wait did not use it up either.
    EXPECT_TRUE(platform::event_wait(event));
    EXPECT_TRUE(platform::event_wait_for(event, 0));
    EXPECT_TRUE(platform::event_reset(event));
    EXPECT_FALSE(platform::event_wait_for(event, 20));
    platform::event_close(event);
}

TEST(EventTest, ManualResetReleasesWaitersEvenWhenResetAtOnce) {
    EventHandle event = platform::event_create(true, false);
    Waiters waiters(event, 2);
    platform::event_set(event);
    // The waiters may not have run since the set. A wait that merely rechecked the event's state
    // on waking would find it unset and block again, so the release must be decided at the set.
    platform::event_reset(event);
    EXPECT_EQ(waiters.released_after_settling(), 2);
    platform::event_close(event);
}

TEST(EventTest, StartsInTheStateAsked) {
    struct Case {
        bool manual;
        bool initially_set;
        bool first_wait;
        bool second_wait;
    } cases[] = {
        {false, false, false, false},
        {false, true, true, false},
        {true, false, false, false},
        {true, true, true, true},
    };
    // The two polls tell the modes apart: with {false, true} the first takes the signal and the
    // second fails, while with {true, true} both succeed. On failure the two flags are printed,
    // such as "01".
    for (const Case& c : cases) {
        EventHandle event = platform::event_create(c.manual, c.initially_set);
        EXPECT_EQ(platform::event_wait_for(event, 0), c.first_wait) << c.manual << c.initially_set;
        EXPECT_EQ(platform::event_wait_for(event, 0), c.second_wait) << c.manual << c.initially_set;
        platform::event_close(event);
    }
}

TEST(EventTest, ATimedWaitLastsItsTime) {
    EventHandle event = platform::event_create(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::event_wait_for(event, 40));
    // The start is taken before the wait, so an early wake-up fails here. Only the lower bound is
    // checked, since a busy machine may return late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    platform::event_close(event);
}

TEST(EventTest, ADuplicateKeepsTheEventAliveAfterTheOriginalCloses) {
    EventHandle original = platform::event_create(false, false);
    EventHandle copy = platform::event_duplicate(original);
    ASSERT_NE(copy, nullptr);
    // Each handle is closed separately, so a duplicate must be a distinct value and not the same
    // one handed back.
    ASSERT_NE(copy, original);
    platform::event_set(original);
    EXPECT_TRUE(platform::event_wait_for(copy, 0)) << "not the same event";
    platform::event_close(original);
    platform::event_set(copy);
    EXPECT_TRUE(platform::event_wait_for(copy, 0));
    // The wait above took the signal, so the third handle must find the event unset: duplicates
    // share its state and do not start afresh.
    EventHandle third = platform::event_duplicate(copy);
    platform::event_close(copy);
    EXPECT_FALSE(platform::event_wait_for(third, 0));
    platform::event_close(third);
}

TEST(EventTest, AWaiterOutlivesTheHandleItWaitsOn) {
    EventHandle waited_on = platform::event_create(false, false);
    EventHandle other = platform::event_duplicate(waited_on);
    std::atomic<bool> released{false};
    std::thread waiter([&] { released = platform::event_wait(waited_on); });
    // Lets the waiter get inside the wait before its handle is closed; the set then has to reach
    // it through the other handle.
    std::this_thread::sleep_for(50ms);
    platform::event_close(waited_on);
    platform::event_set(other);
    waiter.join();
    EXPECT_TRUE(released.load());
    platform::event_close(other);
}

TEST(EventTest, ANullHandleFailsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::event_wait(nullptr));
    EXPECT_FALSE(platform::event_wait_for(nullptr, 5000));
    // One second is far below the 5000 ms asked for, so passing means the timeout was not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(platform::event_set(nullptr));
    EXPECT_FALSE(platform::event_reset(nullptr));
    EXPECT_EQ(platform::event_duplicate(nullptr), nullptr);
    // Read before the close below, so that call cannot affect the error checked here.
    EXPECT_EQ(platform::last_system_error(), platform::kErrorInvalidHandle);
    platform::event_close(nullptr);
}

// Four threads set `event` once for each item they produce, while this thread
// takes what it sees and waits (through `wait`) only when it has seen nothing
// new, as the client's caller does: every producer's last set must end a wait.
// `before_look` runs before each look, as an event loop clears its descriptor.
void expect_no_set_lost(EventHandle event, const std::function<void()>& before_look,
                        const std::function<bool()>& wait) {
    std::atomic<int> produced{0};
    constexpr int kItems = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kItems / 4; ++i) {
                // The item is counted before the set. The other way round, the consumer could
                // wake, see nothing new and wait again with no set left to come.
                ++produced;
                platform::event_set(event);
            }
        });
    }
    int consumed = 0;
    bool woken = true;
    while (consumed < kItems && woken) {
        // Must come before the load. An item produced after the load then leaves its signal
        // standing for the wait, whereas clearing after the load could wipe out the signal of an
        // item not yet seen.
        before_look();
        const int available = produced.load();
        if (available > consumed) {
            // Takes everything seen at once: going from 3 to 10 covers seven items, whose sets may
            // have collapsed into one. A signal left over from them only costs one extra look.
            consumed = available;
            continue;
        }
        // False means the wait timed out with items still outstanding, which ends the loop and
        // fails the test.
        woken = wait();
    }
    // The producers never wait, so they end whatever this thread saw.
    for (std::thread& producer : producers)
        producer.join();
    EXPECT_TRUE(woken) << "a set went missing at " << consumed;
}

TEST(EventTest, SetsFromManyThreadsAreNeverLostForAWaitingThread) {
    EventHandle event = platform::event_create(false, false);
    // Nothing to clear before a look, because a successful wait on an auto-reset event takes the
    // signal itself.
    expect_no_set_lost(
        event, [] {}, [event] { return platform::event_wait_for(event, 10000); });
    platform::event_close(event);
}

// ---------------------------------------------------------------------------
// Event watch: the descriptor an event loop waits on.

#ifndef _WIN32
bool readable(int fd, int timeout_ms = 0) {
    pollfd watched{fd, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on failure, so both count as not readable.
    return ::poll(&watched, 1, timeout_ms) == 1;
}

TEST(EventWatchTest, ReadableFromASetUntilClearedLeavingTheEventItsSignal) {
    EventHandle event = platform::event_create(false, false);
    platform::EventWatchHandle watch = platform::event_watch_open(event);
    ASSERT_NE(watch, nullptr);
    const int fd = platform::event_watch_fd(watch);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    platform::event_set(event);
    platform::event_set(event);
    EXPECT_TRUE(readable(fd));
    platform::event_watch_clear(watch);
    EXPECT_FALSE(readable(fd)) << "two sets needed two clears";
    EXPECT_TRUE(platform::event_wait_for(event, 0)) << "the watch took the event's own signal";
    std::thread later([event] {
        // Delays the set so that the poll is likely to be blocked already, which tests waking it
        // and not just finding the descriptor ready.
        std::this_thread::sleep_for(20ms);
        platform::event_set(event);
    });
    EXPECT_TRUE(readable(fd, 10000));
    // The thread uses the event, so it has to end before the handles are closed.
    later.join();
    platform::event_watch_close(watch);
    platform::event_close(event);
}

TEST(EventWatchTest, ASetAfterAClearIsNeverLostForTheLoop) {
    // The loop's order: clear, look for work, wait on the descriptor only
    // when there was none.
    EventHandle event = platform::event_create(false, false);
    platform::EventWatchHandle watch = platform::event_watch_open(event);
    ASSERT_NE(watch, nullptr);
    const int fd = platform::event_watch_fd(watch);
    // Nothing here waits on the event itself, so it can stay signalled throughout. Each set must
    // still make the descriptor readable again after a clear, even when the event was already set.
    expect_no_set_lost(
        event, [watch] { platform::event_watch_clear(watch); },
        [fd] { return readable(fd, 10000); });
    platform::event_watch_close(watch);
    platform::event_close(event);
}
#else
TEST(EventWatchTest, NoneHereTheCallerWaitsOnAThread) {
    EventHandle event = platform::event_create(false, false);
    // On Windows opening a watch yields null even for a valid event, and a null watch gives -1 as
    // its descriptor.
    EXPECT_EQ(platform::event_watch_open(event), nullptr);
    EXPECT_EQ(platform::event_watch_fd(nullptr), -1);
    platform::event_close(event);
}
#endif

TEST(SleepTest, SleepsAtLeastItsTime) {
    const auto start = std::chrono::steady_clock::now();
    platform::sleep_ms(30);
    // Only the lower bound is checked, as the scheduler may wake the thread later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

} // namespace
} // namespace simwire
