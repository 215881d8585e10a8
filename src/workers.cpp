#include <thread>

#include "bno055_impl.hpp"

namespace tarvik {

void BNO055::Impl::stopWorker(std::atomic<bool>& running, std::thread& thread) {
    running.store(false);
    // A worker cannot join itself: a stop from inside its own callback only clears the flag,
    // and the thread is joined by the next start, stop or destruction.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

}  // namespace tarvik
