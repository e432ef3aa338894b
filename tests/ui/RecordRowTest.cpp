// The control window's Record row: start, the elapsed time and file name
// while it runs, stop, and a recording that the writer ends by itself.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <mutex>

#include "UiTest.h"
#include "recording/SessionRecorder.h"
#include "ui/ControlPanel.h"
#include "ui/RecordRow.h"

namespace {

const std::array<std::string, 6> names = {"a", "b", "c", "d", "e", "f"};

class RecordRowTest : public uitest::Fixture {
  protected:
    // The recorder's last line (it may come from its writer thread).
    std::string last() {
        std::lock_guard<std::mutex> lock(mutex);
        return said;
    }
    SessionRecorder::Say say() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            said = line;
        };
    }
    std::mutex mutex;
    std::string said;
};

TEST_F(RecordRowTest, StartsShowsTheTakeAndStops) {
    testsupport::TempDir dir;
    SessionRecorder recorder(say(), 0.05);
    ControlPanel window(*live);
    auto* row = new RecordRow(recorder, [&] { return recorder.start(dir.path(), names); });
    window.setRecordRow(row);
    // Right above the overlay toggle.
    ASSERT_NE(row->parentWidget(), nullptr);
    QLayout* column = row->parentWidget()->layout();
    EXPECT_EQ(column->indexOf(row) + 1, column->indexOf(window.overlayToggle()));
    EXPECT_EQ(row->button()->text(), QStringLiteral("Record"));
    EXPECT_TRUE(row->status()->text().isEmpty()) << "nothing recorded yet";

    row->button()->click();
    ASSERT_EQ(recorder.state(), SessionRecorder::State::recording) << last();
    const QString name = QString::fromStdString(std::filesystem::path(recorder.path()).filename());
    EXPECT_EQ(row->button()->text(), QStringLiteral("Stop recording"));
    EXPECT_EQ(row->status()->text(), QStringLiteral("\u25CF 0:00:00  ") + name);

    row->button()->click();
    EXPECT_TRUE(uitest::waitUntil([&] {
        return recorder.state() == SessionRecorder::State::idle &&
               row->button()->text() == QStringLiteral("Record");
    }));
    EXPECT_TRUE(row->button()->isEnabled());
    EXPECT_EQ(last().rfind("recording saved: ", 0), 0u) << last();
    EXPECT_EQ(row->status()->text(), QString::fromStdString(last()));

    // A take that the writer ends (here: its ring runs over) shows as ended
    // within a look of the row.
    row->button()->click();
    ASSERT_EQ(recorder.state(), SessionRecorder::State::recording);
    std::vector<float> block(4096);
    const float* voices[6] = {};
    recorder.capture(block.data(), block.data(), voices, 4096);
    EXPECT_TRUE(
        uitest::waitUntil([&] { return row->button()->text() == QStringLiteral("Record"); }));
    EXPECT_EQ(last().rfind("recording stopped: the disk did not keep up", 0), 0u) << last();
    EXPECT_TRUE(
        uitest::waitUntil([&] { return row->status()->text() == QString::fromStdString(last()); }));
}

} // namespace
