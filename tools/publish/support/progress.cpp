/*
 * Shows on the error stream how far long work has come. A caller gets a Progress from
 * startProgress, passes it to advanceProgress with the bytes just done, and ends with
 * finishProgress. A null console means silence: it is set from the start under `quiet` and again
 * on finishing, so later calls write nothing. shownStep holds the last step written, which keeps
 * many small advances from repeating a line.
 */
#include "support/progress.h"

#include <cstdio>

namespace publish::support {

namespace {

// Plain lines for work smaller than this would only repeat the last line.
constexpr std::uint64_t plainLinesFrom = 8 << 20;

int percent(const Progress& progress)
{
    // An unknown or zero total counts as complete, which also keeps the division below from
    // dividing by zero.
    if (!progress.total || *progress.total == 0)
        return 100;
    // Multiplying before dividing keeps the fraction: 3 of 8 bytes gives 300 / 8 = 37, where 3 / 8
    // would be 0.
    return static_cast<int>(progress.done * 100 / *progress.total);
}

void redraw(Progress& progress)
{
    std::string line = "\r" + progress.label + ": ";
    if (progress.total)
        line += std::to_string(percent(progress)) + "% of " + sizeText(*progress.total);
    else
        line += sizeText(progress.done);
    // The escape sequence clears the rest of the row, so a shorter text leaves no tail of a longer
    // one.
    progress.console->err << line << "\033[K" << std::flush;
}

} // namespace

Progress startProgress(support::Console& console, std::string label, std::optional<std::uint64_t> total)
{
    Progress progress{console.quiet ? nullptr : &console, std::move(label), total};
    if (console.terminal && !console.quiet)
        redraw(progress);
    return progress;
}

void advanceProgress(Progress& progress, std::uint64_t bytes)
{
    progress.done += bytes;
    if (!progress.console)
        return;
    if (progress.console->terminal) {
        // Without a total, redraw at every MiB.
        const int step = progress.total ? percent(progress) : static_cast<int>(progress.done >> 20);
        if (step != progress.shownStep) {
            progress.shownStep = step;
            redraw(progress);
        }
        return;
    }
    if (!progress.total || *progress.total < plainLinesFrom)
        return;
    const int tenth = percent(progress) / 10;
    // At 25% the tenth is 2 and "20%" is written. The first call below 10% writes "0%", as
    // shownStep starts at -1. Tenth 10 is left to finishProgress.
    if (tenth != progress.shownStep && tenth < 10) {
        progress.shownStep = tenth;
        progress.console->err << progress.label << ": " << tenth * 10 << "%\n";
    }
}

void finishProgress(Progress& progress)
{
    if (!progress.console)
        return;
    const std::string line = progress.label + ": done, " + sizeText(progress.done);
    if (progress.console->terminal)
        progress.console->err << "\r" << line << "\033[K\n" << std::flush;
    else
        progress.console->err << line << "\n";
    progress.console = nullptr;
}

std::string sizeText(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The limit keeps `unit` inside the array, so larger sizes stay in TiB. 1536 bytes never
    // enters the loop and gives "1.5 KiB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

} // namespace publish::support
