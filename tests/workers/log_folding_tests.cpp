// SPDX-License-Identifier: MIT
// Repeated log messages: each written once, then with its count at most once a second. The
// rule on its own with explicit times, and the flood it exists for: three workers on a link
// that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_folding.hpp"
#include "worker_rig.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using tarvik::LogLevel;
using tarvik::detail::LogFolding;

// Feeds messages with made-up times through LogFolding and compares the texts that come out, then
// checks the same folding on live workers whose link is cut. The table in foldingCases() drives
// the parameterised test, which admits each case's messages in order and then drains if the case
// gives a time for it. Because the times are passed in as numbers, cases spanning seconds run
// without sleeping. The flood test does run in real time and judges the log by bounds on its
// number of lines.
struct Message {
    int at_ms;
    LogLevel level;
    std::string text;
};

struct FoldingCase {
    std::string name;
    std::vector<Message> messages;
    // Without a value drain is not called, so a count still held back at the end does not show up
    // in written.
    std::optional<int> drain_at_ms;  // the handle goes away then
    std::vector<std::string> written;
};

constexpr LogLevel W = LogLevel::Warning;
constexpr LogLevel E = LogLevel::Error;
constexpr LogLevel I = LogLevel::Info;

// The last message falls at from_ms + (count - 1) * step_ms: every(0, 100, 11, ...) ends at 1000
// ms, exactly one second after the first.
std::vector<Message> every(int from_ms, int step_ms, int count, LogLevel level,
                           const std::string& text) {
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i) {
        messages.push_back({from_ms + i * step_ms, level, text});
    }
    return messages;
}

// A count includes the copy that releases it and its time runs from the last line written for that
// text. In the flood of 2001 copies, the one at 0 ms is written, those at 1 to 1000 ms give
// "repeated 1000 times", and those at 1001 to 2000 ms give the same again. With "a" at 0 and 100
// ms and "b" at 1500 ms, the count for "a" goes out before "b" and says 1.5 s.
const std::vector<FoldingCase>& foldingCases() {
    static const std::vector<FoldingCase> cases{
        {"ASingleMessageIsWrittenAsItIs", {{0, W, "read failed"}}, 300, {"read failed"}},
        {"CopiesWithinASecondAreCountedThenWrittenWithTheNextCopy",
         every(0, 100, 11, W, "read failed"),
         std::nullopt,
         {"read failed", "read failed (repeated 10 times in the last 1.0 s)"}},
        {"AFloodOfTwoSecondsGivesOneLineASecond",
         every(0, 1, 2001, E, "link gone"),
         std::nullopt,
         {"link gone", "link gone (repeated 1000 times in the last 1.0 s)",
          "link gone (repeated 1000 times in the last 1.0 s)"}},
        {"TextsAndLevelsAreFoldedEachOnTheirOwn",
         {{0, W, "a"}, {10, W, "b"}, {20, E, "a"}, {30, W, "a"}, {40, W, "b"}},
         200,
         {"a", "b", "a", "a (repeated 1 times in the last 0.2 s)",
          "b (repeated 1 times in the last 0.2 s)"}},
        {"InfoMessagesAreNeverFolded",
         every(0, 1, 4, I, "Starting background async reading thread..."),
         std::nullopt,
         {"Starting background async reading thread...",
          "Starting background async reading thread...",
          "Starting background async reading thread...",
          "Starting background async reading thread..."}},
        {"ACountLeftBehindGoesOutWithTheNextMessageAfterItsSecond",
         {{0, W, "a"}, {100, W, "a"}, {1500, W, "b"}},
         std::nullopt,
         {"a", "a (repeated 1 times in the last 1.5 s)", "b"}},
        {"ACountLeftBehindGoesOutWhenTheHandleGoesAway",
         {{0, W, "a"}, {100, W, "a"}, {200, W, "a"}},
         300,
         {"a", "a (repeated 2 times in the last 0.3 s)"}},
        {"AMessageQuietForASecondIsWrittenPlainlyAgain",
         {{0, W, "a"}, {1200, W, "a"}, {5000, W, "a"}},
         6000,
         {"a", "a", "a"}},
    };
    return cases;
}

class LogFoldingRule : public testing::TestWithParam<FoldingCase> {};

TEST_P(LogFoldingRule, WritesWhatTheCaseExpects) {
    LogFolding folding;
    std::vector<std::string> written;
    // One call can yield no line, or several when an older count goes out ahead of the new
    // message. Only the texts are kept, so a warning and an error with the same text look alike in
    // written.
    const auto keep = [&written](const std::vector<LogFolding::Line>& lines) {
        for (const LogFolding::Line& line : lines) {
            written.push_back(line.text);
        }
    };
    for (const Message& message : GetParam().messages) {
        keep(folding.admit(message.level, message.text, milliseconds(message.at_ms)));
    }
    if (GetParam().drain_at_ms) {
        keep(folding.drain(milliseconds(*GetParam().drain_at_ms)));
    }
    EXPECT_EQ(written, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFoldingRule, testing::ValuesIn(foldingCases()),
                         [](const testing::TestParamInfo<FoldingCase>& info) {
                             // GoogleTest builds the test's name from this, so case names must be
                             // unique and free of spaces and punctuation.
                             return info.param.name;
                         });

// Counts lines, not occurrences: a line that holds the part twice adds one.
int linesWith(const LogCapture& log, const std::string& part) {
    int count = 0;
    for (const std::string& line : log.lines()) {
        count += line.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Unfolded, this is about 1,500 lines a second: every attempt of every read of three
// workers fails and says so, and every failed read asks for a reconnection.
TEST(LogFlood, ALinkGoneForFourSecondsUnderThreeWorkersGivesAFewLinesASecond) {
    WorkerRig rig = makeWorkerRig();
    tarvik::BNO055& device = *rig.device;
    std::atomic<int> readings{0};
    for (const WorkerKind& kind : allWorkerKinds()) {
        ASSERT_TRUE(kind.start(device, 200.0, [&] { ++readings; }));
    }
    ASSERT_TRUE(waitUntil([&] { return readings.load() >= 10; }));
    // Clearing once readings flow keeps the workers' start lines out of the bounds below.
    rig.log->clear();

    rig.chip->setLinkPresent(false);
    std::this_thread::sleep_for(4s);
    // The copy is taken before the link returns, so lines logged during the recovery do not count
    // towards the four seconds.
    const std::vector<std::string> during = rig.log->lines();
    rig.chip->setLinkPresent(true);
    const int at_return = readings.load();
    // A failed expectation does not leave the test, so the workers are still stopped below.
    EXPECT_TRUE(waitUntil([&] { return readings.load() >= at_return + 10; }, 20s))
        << "readings did not resume once the link was back";
    for (const WorkerKind& kind : allWorkerKinds()) {
        kind.stop(device);
    }

    RecordProperty("lines_in_4_s", static_cast<int>(during.size()));
    EXPECT_GT(during.size(), 3u);  // the failures are reported
    // 100 lines in 4 s allow about 25 a second for all three workers together.
    EXPECT_LT(during.size(), 100u) << "the failures flood the log";
    // This searches everything logged since the clear, so a count written after the link came back
    // is found too.
    EXPECT_GE(linesWith(*rig.log, "(repeated "), 1);
    // Every message kept its text: the workers' own warning is among the lines.
    EXPECT_GE(linesWith(*rig.log, "Async burst read failed"), 1);
}

}  // namespace
}  // namespace tarvik_test
