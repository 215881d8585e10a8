// SPDX-License-Identifier: MIT
#include "log_route.hpp"

#include "bno055_impl.hpp"

namespace tarvik_ext {
namespace {

// Python's logging levels of the driver's three.
int pythonLevel(tarvik::LogLevel level) {
    constexpr int PY_INFO = 20;
    constexpr int PY_WARNING = 30;
    constexpr int PY_ERROR = 40;
    switch (level) {
        case tarvik::LogLevel::Info:
            return PY_INFO;
        case tarvik::LogLevel::Warning:
            return PY_WARNING;
        case tarvik::LogLevel::Error:
            return PY_ERROR;
    }
    return PY_ERROR;
}

// The route thread's body, with the interpreter lock: hands over the queued lines until the
// queue is closed and empty.
void drain(LogQueue& queue, const py::object& logger) {
    for (;;) {
        // Released and taken back by hand rather than by a scope guard: an interpreter that
        // is exiting ends this thread inside PyEval_RestoreThread, which must not happen in
        // a destructor.
        PyThreadState* saved = PyEval_SaveThread();
        std::vector<LogQueue::Line> lines = queue.waitAndTake();
        PyEval_RestoreThread(saved);
        if (lines.empty()) {
            return;
        }
        for (const LogQueue::Line& line : lines) {
            try {
                logger.attr("log")(pythonLevel(line.first), "%s", line.second);
            } catch (py::error_already_set& error) {
                // A logger that raises loses this line only.
                error.discard_as_unraisable("tarvik_ext log route");
            }
        }
    }
}

// Closes the queue when the handle's last copy of its logger goes away.
class QueueCloser {
  public:
    explicit QueueCloser(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    ~QueueCloser() { queue_->close(); }
    QueueCloser(const QueueCloser&) = delete;
    QueueCloser& operator=(const QueueCloser&) = delete;
    LogQueue& queue() const { return *queue_; }

  private:
    std::shared_ptr<LogQueue> queue_;
};

}  // namespace

bool LogQueue::push(tarvik::LogLevel level, std::string_view text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return false;
        }
        lines_.emplace_back(level, std::string(text));
    }
    changed_.notify_one();
    return true;
}

std::vector<LogQueue::Line> LogQueue::waitAndTake() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    std::vector<Line> taken(std::make_move_iterator(lines_.begin()),
                            std::make_move_iterator(lines_.end()));
    lines_.clear();
    return taken;
}

void LogQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

void LogRoute::close(double timeout_s) {
    queue_->close();
    thread_.attr("join")(timeout_s);
}

std::unique_ptr<LogRoute> routeLogs(tarvik::BNO055& device, py::object logger) {
    auto queue = std::make_shared<LogQueue>();
    py::object thread =
        py::module_::import("threading")
            .attr("Thread")(py::arg("target") = py::cpp_function(
                                [queue, logger = std::move(logger)] { drain(*queue, logger); }),
                            py::arg("name") = "tarvik-log-route", py::arg("daemon") = true);
    thread.attr("start")();
    auto closer = std::make_shared<QueueCloser>(queue);
    device.setLogger([closer](tarvik::LogLevel level, std::string_view text) {
        if (!closer->queue().push(level, text)) {
            tarvik::detail::logDefaultLine(level, text);
        }
    });
    return std::make_unique<LogRoute>(std::move(queue), std::move(thread));
}

}  // namespace tarvik_ext
