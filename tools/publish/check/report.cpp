/*
 * Collects what the checks find and writes it as text or as one JSON document. The checks append
 * through addFinding and addNote, and each list is printed in the order it was filled. Findings
 * alone decide the summary line, the "sound" field and the exit status, so a report with nothing
 * but notes still counts as sound.
 */
#include "check/report.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace publish::check {

namespace {

void printOne(const char* kind, const Finding& finding, support::Console& console)
{
    support::report(console) << kind << ": " << finding.file << ": " << finding.problem << "\n";
    if (!finding.fix.empty())
        support::report(console) << "    fix: " << finding.fix << "\n";
}

// A text on one line: line breaks become spaces.
std::string oneLine(std::string text)
{
    // Each character is replaced by itself, so a CR LF pair becomes two spaces and the length
    // stays the same.
    std::ranges::replace_if(
        text, [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

} // namespace

void addFinding(Report& report, Finding finding)
{
    report.findings.push_back(std::move(finding));
}

void addNote(Report& report, Finding finding)
{
    report.notes.push_back(std::move(finding));
}

void printReport(const Report& report, const std::string& location, support::Console& console)
{
    // Under --quiet the findings are the result: each on one line, so that a log shows why the
    // check failed.
    if (console.quiet) {
        // Notes and the summary are left out here, so a sound release prints nothing.
        for (const Finding& finding : report.findings)
            console.out << "finding: " << oneLine(finding.file) << ": " << oneLine(finding.problem)
                        << (finding.fix.empty() ? "" : " (fix: " + oneLine(finding.fix) + ")") << "\n";
        return;
    }
    for (const Finding& finding : report.findings)
        printOne("finding", finding, console);
    for (const Finding& finding : report.notes)
        printOne("note", finding, console);
    const std::size_t count = report.findings.size();
    if (count == 0)
        support::report(console) << "check: " << location << " is sound\n";
    else
        support::report(console) << "check: " << count << (count == 1 ? " finding" : " findings") << " in "
                                 << location << "\n";
}

void printReportJson(const Report& report, const std::string& location, support::Console& console)
{
    nlohmann::json findings = nlohmann::json::array();
    // Both lists go into the one array, told apart by "severity". Pointers keep the lists from
    // being copied into the pairs.
    for (const auto& [severity, list] :
        {std::pair{"finding", &report.findings}, std::pair{"note", &report.notes}})
        for (const Finding& finding : *list)
            findings.push_back({{"severity", severity}, {"code", finding.code}, {"what", finding.problem},
                {"where", finding.file}, {"fix", finding.fix}});
    // "sound" is taken from the report and not from the array, which also holds the notes and may
    // be filled for a sound release.
    const nlohmann::json document{
        {"location", location}, {"sound", report.findings.empty()}, {"findings", std::move(findings)}};
    // Texts are passed on as they are; bytes that are not UTF-8 become U+FFFD.
    console.out << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

int reportStatus(const Report& report)
{
    return report.findings.empty() ? support::exitStatus::sound : support::exitStatus::findings;
}

} // namespace publish::check
