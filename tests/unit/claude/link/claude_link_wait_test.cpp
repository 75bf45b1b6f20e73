#include "claude/link/claude_link_wait.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using claude_link_wait::Signal;
using Clock = std::chrono::steady_clock;

// Only a hang waits this long.
constexpr auto hang_limit = std::chrono::minutes(1);

// An io_context on its own thread and a strand of it, as the link runs.
class StrandThread {
public:
    StrandThread() : m_work(asio::make_work_guard(m_io)), m_strand(asio::make_strand(m_io)) {
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~StrandThread() {
        m_work.reset();
        m_thread.join();
    }
    asio::any_io_executor strand() const { return m_strand; }

    // Runs `task` on the strand; fails the test (and gives nothing) when it hangs.
    template <typename Result>
    std::optional<Result> run(std::function<asio::awaitable<Result>()> task) {
        auto done = asio::co_spawn(m_strand, std::move(task), asio::use_future);
        if (done.wait_for(hang_limit) != std::future_status::ready) {
            ADD_FAILURE() << "the strand's task hung";
            m_io.stop();  // the task goes with the io_context
            return std::nullopt;
        }
        return done.get();
    }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::strand<asio::io_context::executor_type> m_strand;
    std::thread m_thread;
};

// What happens to the signal before a wait starts, and while it waits.
enum class Before { Nothing, Notify, NotifyMany, Set };
enum class During { Nothing, SetOnStrand, NotifyFromThread };
// Relative to the step's start; Fixed is one instant for the whole scenario, 100 ms after its start.
enum class Deadline { Past, Short, Fixed, Far, Never };

struct Step {
    Before before;
    During during;
    Deadline deadline;
    bool woken;
};

struct Scenario {
    std::string_view name;
    std::vector<Step> steps;
};

// Notifies from another thread, as a booking thread does, and waits until it did.
void notify_from_thread(const std::shared_ptr<Signal>& signal, int times) {
    std::thread([signal, times] {
        for (int i = 0; i < times; ++i) signal->notify();
    }).join();
}

// A signal made while the process has no descriptor to spare, as in a process out of descriptors.
std::shared_ptr<Signal> signal_without_descriptors(asio::any_io_executor strand) {
    // The io_context makes its reactor with its first timer or descriptor, as the program's has long done.
    Signal reactor_made(strand);
    rlimit old{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit few = old;
    few.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    auto signal = std::make_shared<Signal>(strand);
    for (int fd : taken) ::close(fd);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    return signal;
}

TEST(LinkWakeSignal, WaitsEndAsTheirNotificationsAndDeadlinesSay) {
    const std::vector<Scenario> scenarios = {
        {"a notification before the wait ends it at once", {{Before::Notify, During::Nothing, Deadline::Far, true}}},
        {"notifications before a wait count as one",
         {{Before::NotifyMany, During::Nothing, Deadline::Far, true},
          {Before::Nothing, During::Nothing, Deadline::Short, false}}},
        {"a set on the strand ends the next wait, once",
         {{Before::Set, During::Nothing, Deadline::Far, true},
          {Before::Nothing, During::Nothing, Deadline::Short, false}}},
        {"a notification from another thread ends a wait in progress",
         {{Before::Nothing, During::NotifyFromThread, Deadline::Never, true},
          {Before::Nothing, During::NotifyFromThread, Deadline::Far, true}}},
        {"a set on the strand ends a wait in progress",
         {{Before::Nothing, During::SetOnStrand, Deadline::Never, true},
          {Before::Nothing, During::SetOnStrand, Deadline::Far, true}}},
        {"a deadline already passed with nothing given", {{Before::Nothing, During::Nothing, Deadline::Past, false}}},
        {"a notification after a wait timed out is kept for the next",
         {{Before::Nothing, During::Nothing, Deadline::Short, false},
          {Before::Notify, During::Nothing, Deadline::Far, true}}},
        {"a deadline shared by waits still ends the last",
         {{Before::Nothing, During::SetOnStrand, Deadline::Fixed, true},
          {Before::Notify, During::Nothing, Deadline::Fixed, true},
          {Before::Nothing, During::Nothing, Deadline::Fixed, false}}},
        {"an earlier deadline after a later one is kept",
         {{Before::Nothing, During::SetOnStrand, Deadline::Far, true},
          {Before::Nothing, During::Nothing, Deadline::Short, false}}},
        {"a later deadline after an earlier one is kept",
         {{Before::Nothing, During::SetOnStrand, Deadline::Short, true},
          {Before::Nothing, During::Nothing, Deadline::Short, false},
          {Before::Nothing, During::Nothing, Deadline::Short, false}}},
    };
    for (const Scenario& scenario : scenarios)
        for (bool spare_descriptor : {true, false}) {
            SCOPED_TRACE(scenario.name);
            SCOPED_TRACE(spare_descriptor ? "with a descriptor" : "without a descriptor");
            StrandThread io;
            auto signal =
                spare_descriptor ? std::make_shared<Signal>(io.strand()) : signal_without_descriptors(io.strand());
            const Clock::time_point fixed = Clock::now() + std::chrono::milliseconds(100);
            for (size_t index = 0; index < scenario.steps.size(); ++index) {
                SCOPED_TRACE(index);
                const Step step = scenario.steps[index];
                if (step.before == Before::Notify) notify_from_thread(signal, 1);
                if (step.before == Before::NotifyMany) notify_from_thread(signal, 100);
                Clock::time_point deadline = Clock::now();
                switch (step.deadline) {
                    case Deadline::Past: deadline -= std::chrono::seconds(1); break;
                    case Deadline::Short: deadline += std::chrono::milliseconds(30); break;
                    case Deadline::Fixed: deadline = fixed; break;
                    case Deadline::Far: deadline += std::chrono::minutes(10); break;
                    case Deadline::Never: deadline = Clock::time_point::max(); break;
                }
                std::atomic<bool> waited{false};
                std::thread notifier;
                if (step.during == During::NotifyFromThread) {
                    // Some of these come while the strand waits; which ones does not matter.
                    notifier = std::thread([signal, &waited] {
                        while (!waited.load()) signal->notify();
                    });
                }
                std::optional<bool> woken = io.run<bool>([&]() -> asio::awaitable<bool> {
                    if (step.before == Before::Set) signal->set();
                    if (step.during == During::SetOnStrand) {
                        // Runs once the wait below has suspended the task.
                        asio::post(io.strand(), [signal] { signal->set(); });
                    }
                    co_return co_await signal->wait_until(deadline);
                });
                waited.store(true);
                if (notifier.joinable()) notifier.join();
                ASSERT_TRUE(woken.has_value());
                EXPECT_EQ(*woken, step.woken);
                if (!*woken) {
                    EXPECT_GE(Clock::now(), deadline) << "a wait gave up before its deadline";
                }
            }
        }
}

// The link's wakers hold the signal weakly; the last holder may let it go on any thread while other
// threads still notify it and its strand still has the wake-up to handle.
TEST(LinkWakeSignal, GoesAwayWhileOtherThreadsStillNotifyIt) {
    StrandThread io;
    for (int round = 0; round < 200; ++round) {
        auto signal = std::make_shared<Signal>(io.strand());
        std::weak_ptr<Signal> weak = signal;
        std::vector<std::thread> notifiers;
        for (int i = 0; i < 2; ++i) {
            notifiers.emplace_back([weak] {
                while (auto held = weak.lock()) held->notify();
            });
        }
        std::optional<bool> woken = io.run<bool>(
            [signal]() -> asio::awaitable<bool> { co_return co_await signal->wait_until(Clock::time_point::max()); });
        ASSERT_TRUE(woken.has_value());
        EXPECT_TRUE(*woken);
        signal.reset();
        for (std::thread& notifier : notifiers) notifier.join();
    }
}

// The program's io_context runs on two threads: the one not running the strand may see a notification's
// readiness before the strand's wait is there to take it.
TEST(LinkWakeSignal, NoNotificationIsLostOnAnIoContextOfTwoThreads) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto strand = asio::make_strand(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto signal = std::make_shared<Signal>(strand);
    constexpr int rounds = 20000;
    std::atomic<int> reached{0};  // the rounds the waiter has begun
    std::atomic<bool> stop{false};
    // One notification a round, given as the waiter is about to wait: a little later each round, so that
    // some land between the waiter's look and its wait.
    std::thread notifier([&] {
        for (int round = 1; round <= rounds; ++round) {
            while (reached.load() < round)
                if (stop.load()) return;
            for (int spin = round % 1000; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
            signal->notify();
        }
    });
    auto waited = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<int> {
            int woken = 0;
            for (int round = 1; round <= rounds; ++round) {
                reached.store(round);
                if (co_await signal->wait_until(Clock::time_point::max())) ++woken;
            }
            co_return woken;
        },
        asio::use_future);
    bool done = waited.wait_for(hang_limit) == std::future_status::ready;
    stop.store(true);
    notifier.join();
    if (!done) io.stop();  // the waiting task goes with the io_context
    work.reset();
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(done) << "a notification was lost: the strand still waits in round " << reached.load();
    EXPECT_EQ(waited.get(), rounds);
}

// Each case on an io_context of its own that goes as soon as the result is there: the job is let go of on
// the pool's thread afterwards, and touches nothing of the io_context then (the sanitized build sees it).
TEST(LinkWakeSignal, BlockingJobGivesItsResultOrNothingWhenItThrows) {
    struct Case {
        std::string_view name;
        std::function<int()> job;
        std::optional<int> expected;
    };
    const std::vector<Case> cases = {
        {"a result", [] { return 42; }, 42},
        {"a failure", []() -> int { throw std::runtime_error("failed"); }, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::promise<void> let_go;
        std::future<void> gone = let_go.get_future();
        {
            StrandThread io;
            // Told when the last copy of the job goes, which is when the pool lets go of the job.
            std::shared_ptr<void> held(nullptr, [&let_go](void*) { let_go.set_value(); });
            std::function<int()> job = [held, &each] { return each.job(); };
            held.reset();
            auto result = io.run<std::optional<int>>([&]() -> asio::awaitable<std::optional<int>> {
                co_return co_await claude_link_wait::blocking_job<int>(std::move(job));
            });
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, each.expected);
        }
        ASSERT_EQ(gone.wait_for(hang_limit), std::future_status::ready);
    }
}

}  // namespace
