#include "check/report.h"

namespace report {

namespace {

void printOne(const char* kind, const Finding& finding, console::Console& console)
{
    console.out << kind << ": " << finding.file << ": " << finding.problem << "\n";
    if (!finding.fix.empty())
        console.out << "    fix: " << finding.fix << "\n";
}

} // namespace

void add(Report& report, Finding finding)
{
    report.findings.push_back(std::move(finding));
}

void note(Report& report, Finding finding)
{
    report.notes.push_back(std::move(finding));
}

void print(const Report& report, const std::string& location, console::Console& console)
{
    for (const Finding& finding : report.findings)
        printOne("finding", finding, console);
    for (const Finding& finding : report.notes)
        printOne("note", finding, console);
    const std::size_t count = report.findings.size();
    if (count == 0)
        console.out << "check: " << location << " is sound\n";
    else
        console.out << "check: " << count << (count == 1 ? " finding" : " findings") << " in " << location
                    << "\n";
}

int exitStatus(const Report& report)
{
    return report.findings.empty() ? console::exitStatus::sound : console::exitStatus::findings;
}

} // namespace report
