// Holds something on a thread of its own for as long as the object lives:
// `hold` runs on that thread, the constructor returns once it has, and
// `release` runs there when the object goes. For tests of what a thread sees
// while another holds a lock or sits inside an entry.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessaro::test {

class HeldElsewhere {
public:
    template <typename Hold, typename Release>
    HeldElsewhere(Hold hold, Release release) {
        thread_ = std::thread([this, hold, release]() mutable {
            hold();
            {
                std::lock_guard<std::mutex> lock(m_);
                held_ = true;
            }
            cv_.notify_all();
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return released_; });
            }
            release();
        });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return held_; });
    }
    ~HeldElsewhere() {
        {
            std::lock_guard<std::mutex> lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace tessaro::test
