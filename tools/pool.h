// One ordered worker pool: work runs on several threads, results are handed
// back on the calling thread in input order as soon as each and all before
// it are done, so any number of workers prints the same.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

// work(i) -> Result on a worker (it must not throw); report(i, Result&&) in
// order on the caller; idle(done) about every 100 ms while waiting, with the
// number of results finished so far.
template <class Result, class Work, class Report, class Idle>
void run_in_order(std::size_t n, unsigned workers, Work&& work, Report&& report, Idle&& idle) {
    std::vector<Result> results(n);
    std::vector<char> finished(n, 0);
    std::size_t completed = 0;
    std::atomic<std::size_t> next{0};
    std::mutex state;
    std::condition_variable progress_made;
    const auto run = [&] {
        for (std::size_t i = next++; i < n; i = next++) {
            Result result = work(i);
            {
                const std::lock_guard lock(state);
                results[i] = std::move(result);
                finished[i] = 1;
                ++completed;
            }
            progress_made.notify_one();
        }
    };
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < std::min<std::size_t>(std::max(1u, workers), n); ++k) {
        threads.emplace_back(run);
    }
    std::size_t reported = 0;
    std::unique_lock lock(state);
    while (reported < n) {
        progress_made.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return finished[reported] != 0; });
        const std::size_t first = reported;
        while (reported < n && finished[reported] != 0) ++reported;
        const std::size_t done = completed;
        lock.unlock();
        for (std::size_t i = first; i < reported; ++i) {
            report(i, std::move(results[i]));
            results[i] = Result{};  // a large tree's results need not all be kept
        }
        if (reported < n) idle(done);
        lock.lock();
    }
}

}  // namespace cli
